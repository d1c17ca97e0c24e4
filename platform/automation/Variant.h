// A value of one of the kinds that automation members take and return: nothing, a 32-bit or a
// 64-bit integer, a truth value in the 16-bit form of scripting hosts (-1 true, 0 false), a text
// (UTF-8), or an object seen through IUnknown or IDispatch.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/automation/HResult.h"
#include "platform/automation/Object.h"

namespace automation {

using VariantBool = std::int16_t;
constexpr VariantBool kVariantTrue = -1;
constexpr VariantBool kVariantFalse = 0;

// The kinds, numbered as scripting hosts number them.
enum class VarKind : std::uint16_t {
    Empty = 0,
    Int32 = 3,
    String = 8,
    Dispatch = 9,
    Bool = 11,
    Unknown = 13,
    Int64 = 20,
};

const char* VarKindName(VarKind kind);

class Variant {
public:
    Variant() = default;
    static Variant FromInt32(std::int32_t value);
    static Variant FromInt64(std::int64_t value);
    static Variant FromBool(VariantBool value);
    static Variant FromString(std::string text);
    static Variant FromUnknown(Ref<Object> object);
    static Variant FromDispatch(Ref<Object> object);

    VarKind Kind() const { return m_kind; }
    bool IsEmpty() const { return m_kind == VarKind::Empty; }
    // The value of the kind; a zero value for another kind.
    std::int32_t Int32() const;
    std::int64_t Int64() const;
    VariantBool Bool() const;
    const std::string& String() const;
    Object* ObjectPtr() const;  // the object of Unknown and Dispatch, else null

    void Clear() { *this = Variant(); }

    // The value converted to another kind: integers and truth values into each other (non-zero is
    // true), integers into text, text of a decimal number into integers, Dispatch into Unknown,
    // Unknown into Dispatch when the object implements IDispatch, Empty into zero or empty text.
    // DISP_E_TYPEMISMATCH when no conversion exists, DISP_E_BADVARTYPE for an unknown kind.
    HResult ChangeType(VarKind kind, Variant* result) const;

    friend bool operator==(const Variant& a, const Variant& b);

private:
    VarKind m_kind = VarKind::Empty;
    std::variant<std::monostate, std::int64_t, std::string, Ref<Object>> m_value;
};

}  // namespace automation
