// Type information as data: the interfaces with their members (DISPID, name, kind, parameters,
// help text), the classes, the enumerations and the library that holds them. Dispatch by DISPID
// and by name, and any publication of the objects elsewhere, read the same tables.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/Guid.h"

namespace automation {

using DispId = std::int32_t;

// The types of parameters and results.
enum class ValueType {
    Void,
    Long,     // 32-bit signed integer (also enumerations)
    Bool,     // 16-bit truth value
    String,   // text
    Variant,  // any value; objectInterface names the object it carries
    LongPtr,  // 64-bit integer
};

enum class ParamDirection { In, Out, InOut, RetVal };

struct ParamInfo {
    std::string_view name;
    ValueType type = ValueType::Long;
    ParamDirection direction = ParamDirection::In;
    std::string_view typeName;         // the declared type's name ("long", "QMZELKErrorCode")
    std::string_view objectInterface;  // for Variant: the interface of the object it carries
};

enum class MemberKind { Method, PropertyGet, PropertyPut };

struct MemberInfo {
    DispId id = 0;
    std::string_view name;
    MemberKind kind = MemberKind::Method;
    std::vector<ParamInfo> params;
    std::string_view help;

    // The parameters a caller passes as arguments: all but the [out, retval] one.
    std::size_t ArgumentCount() const;
    // The [out, retval] parameter, or null.
    const ParamInfo* RetVal() const;
};

enum class InterfaceKind { Dual, DispInterface };

struct InterfaceInfo {
    std::string_view name;
    Guid iid;
    InterfaceKind kind = InterfaceKind::Dual;
    std::string_view help;
    std::vector<MemberInfo> members;

    // The member of that DISPID and kind, or null.
    const MemberInfo* Find(DispId id, MemberKind kind) const;
    // The first member of that name, compared without regard to case (as scripting hosts do).
    const MemberInfo* FindByName(std::string_view name) const;
};

struct EnumInfo {
    std::string_view name;   // the enumeration ("_QmZelk_ErrorCode")
    std::string_view alias;  // its alias ("QMZELKErrorCode")
    Guid aliasGuid;
    std::string_view help;
    std::vector<std::pair<std::string_view, std::int32_t>> values;
};

struct CoClassInfo {
    std::string_view name;
    Guid clsid;
    std::string_view help;
    std::string_view defaultInterface;
    std::string_view sourceInterface;  // empty when it raises no events
    std::string_view progId;
    std::string_view versionIndependentProgId;
    std::string_view description;
    bool control = false;
};

struct TypeLibraryInfo {
    std::string_view name;
    Guid guid;
    std::uint16_t majorVersion = 1;
    std::uint16_t minorVersion = 0;
    std::uint32_t locale = 0;
    std::string_view help;
    std::vector<InterfaceInfo> interfaces;
    std::vector<CoClassInfo> coclasses;
    std::vector<EnumInfo> enums;

    const InterfaceInfo* FindInterface(std::string_view name) const;
    const CoClassInfo* FindClass(std::string_view name) const;
};

// Case-insensitive equality of two ASCII names.
bool SameName(std::string_view a, std::string_view b);

}  // namespace automation
