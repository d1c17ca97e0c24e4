/*
 * Stores a value as a kind plus one of four alternatives. The 32-bit, 64-bit and truth kinds share
 * the 64-bit integer alternative, so only the kind tells them apart, and the factories set both
 * together. ChangeType first reads the source as a number where it can, then builds the target
 * kind from that number, from the object or from nothing.
 */
#include "platform/automation/Variant.h"

#include <charconv>

namespace automation {
namespace {

// String() returns a reference, so the empty text it gives for other kinds must outlive the call.
const std::string& EmptyText() {
    static const std::string text;
    return text;
}

// The whole text must be one decimal number that fits 64 bits: "42" gives 42, while "4x" stops at
// the x and fails. std::from_chars skips no spaces and takes no plus sign, so " 5" and "+5" fail
// too. The value counts only when the result is true, since "4x" has already written 4.
bool ParseInteger(const std::string& text, std::int64_t* value) {
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, *value);
    return error == std::errc() && last == end && !text.empty();
}

// A VarKind made by a cast can hold a number that no enumerator has; such a number falls through
// the switch.
bool IsKnown(VarKind kind) {
    switch (kind) {
        case VarKind::Empty:
        case VarKind::Int32:
        case VarKind::String:
        case VarKind::Dispatch:
        case VarKind::Bool:
        case VarKind::Unknown:
        case VarKind::Int64:
            return true;
    }
    return false;
}

// Empty is left out although it converts to 0, because its text form is "" and not "0".
bool IsNumber(VarKind kind) {
    return kind == VarKind::Int32 || kind == VarKind::Int64 || kind == VarKind::Bool;
}

}  // namespace

const char* VarKindName(VarKind kind) {
    switch (kind) {
        case VarKind::Empty:
            return "VT_EMPTY";
        case VarKind::Int32:
            return "VT_I4";
        case VarKind::String:
            return "VT_BSTR";
        case VarKind::Dispatch:
            return "VT_DISPATCH";
        case VarKind::Bool:
            return "VT_BOOL";
        case VarKind::Unknown:
            return "VT_UNKNOWN";
        case VarKind::Int64:
            return "VT_I8";
    }
    return "VT_?";
}

Variant Variant::FromInt32(std::int32_t value) {
    Variant v;
    v.m_kind = VarKind::Int32;
    v.m_value = std::int64_t{value};
    return v;
}

Variant Variant::FromInt64(std::int64_t value) {
    Variant v;
    v.m_kind = VarKind::Int64;
    v.m_value = value;
    return v;
}

Variant Variant::FromBool(VariantBool value) {
    Variant v;
    v.m_kind = VarKind::Bool;
    v.m_value = std::int64_t{value};
    return v;
}

Variant Variant::FromString(std::string text) {
    Variant v;
    v.m_kind = VarKind::String;
    v.m_value = std::move(text);
    return v;
}

Variant Variant::FromUnknown(Ref<Object> object) {
    Variant v;
    v.m_kind = VarKind::Unknown;
    v.m_value = std::move(object);
    return v;
}

Variant Variant::FromDispatch(Ref<Object> object) {
    Variant v;
    v.m_kind = VarKind::Dispatch;
    v.m_value = std::move(object);
    return v;
}

std::int32_t Variant::Int32() const {
    return static_cast<std::int32_t>(Int64());
}

std::int64_t Variant::Int64() const {
    const auto* number = std::get_if<std::int64_t>(&m_value);
    return number != nullptr ? *number : 0;
}

VariantBool Variant::Bool() const {
    return static_cast<VariantBool>(Int64());
}

const std::string& Variant::String() const {
    const auto* text = std::get_if<std::string>(&m_value);
    return text != nullptr ? *text : EmptyText();
}

Object* Variant::ObjectPtr() const {
    const auto* object = std::get_if<Ref<Object>>(&m_value);
    return object != nullptr ? object->Get() : nullptr;
}

// On failure the result keeps its former value. The result may be this variant itself, because
// each new value is built completely before it is assigned.
HResult Variant::ChangeType(VarKind kind, Variant* result) const {
    if (result == nullptr) {
        return hr::kPointer;
    }
    if (!IsKnown(kind) || !IsKnown(m_kind)) {
        return hr::kDispBadVarType;
    }
    // An equal kind is a plain copy, so a truth value keeps its stored number and is not brought
    // to -1 or 0 here.
    if (kind == m_kind) {
        *result = *this;
        return hr::kOk;
    }
    std::int64_t number = 0;
    bool haveNumber = false;
    if (IsNumber(m_kind)) {
        number = Int64();
        haveNumber = true;
    } else if (m_kind == VarKind::Empty) {
        // The number stays at its initial 0, which is what Empty converts to.
        haveNumber = true;
    } else if (m_kind == VarKind::String) {
        haveNumber = ParseInteger(String(), &number);
    }
    switch (kind) {
        case VarKind::Int32:
            // The upper limit is that of an unsigned 32-bit number, so 4294967295 is accepted and
            // becomes -1 by the cast, while 1 shifted left by 40 is refused.
            if (!haveNumber || number < INT32_MIN || number > UINT32_MAX) {
                return hr::kDispTypeMismatch;
            }
            *result = FromInt32(static_cast<std::int32_t>(number));
            return hr::kOk;
        case VarKind::Int64:
            if (!haveNumber) {
                return hr::kDispTypeMismatch;
            }
            *result = FromInt64(number);
            return hr::kOk;
        case VarKind::Bool:
            // Text passes through the number parser first, so "0" gives false and "2" gives true,
            // but a word such as "true" is a type mismatch.
            if (!haveNumber) {
                return hr::kDispTypeMismatch;
            }
            *result = FromBool(number != 0 ? kVariantTrue : kVariantFalse);
            return hr::kOk;
        case VarKind::String:
            if (m_kind == VarKind::Empty) {
                *result = FromString({});
                return hr::kOk;
            }
            // Only objects are refused here, since equal kinds and Empty have been dealt with. A
            // truth value is written as its number, so true becomes "-1".
            if (!IsNumber(m_kind)) {
                return hr::kDispTypeMismatch;
            }
            *result = FromString(std::to_string(number));
            return hr::kOk;
        case VarKind::Unknown:
            // No interface check is needed in this direction, because every object supports
            // IUnknown; a null object stays null.
            if (m_kind != VarKind::Dispatch) {
                return hr::kDispTypeMismatch;
            }
            *result = FromUnknown(Ref<Object>(ObjectPtr()));
            return hr::kOk;
        case VarKind::Dispatch:
            // An Unknown that is null or lacks IDispatch gives E_NOINTERFACE; a source that holds
            // no object at all gives a type mismatch.
            if (m_kind != VarKind::Unknown || ObjectPtr() == nullptr ||
                !ObjectPtr()->Supports(iid::kDispatch)) {
                return m_kind == VarKind::Unknown ? hr::kNoInterface : hr::kDispTypeMismatch;
            }
            *result = FromDispatch(Ref<Object>(ObjectPtr()));
            return hr::kOk;
        case VarKind::Empty:
            *result = Variant();
            return hr::kOk;
    }
    return hr::kDispBadVarType;
}

// The kind counts as well as the value: a 32-bit 5 differs from a 64-bit 5. Objects are equal only
// when they are the same object.
bool operator==(const Variant& a, const Variant& b) {
    return a.m_kind == b.m_kind && a.m_value == b.m_value;
}

}  // namespace automation
