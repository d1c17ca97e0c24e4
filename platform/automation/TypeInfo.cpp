/*
 * Searches the type tables in order and returns the first match, or null when there is none. The
 * results point into the tables' own vectors, so they hold only while the table lives and its
 * vectors are not changed. Member names are compared without regard to case, interface and class
 * names exactly.
 */
#include "platform/automation/TypeInfo.h"

#include <algorithm>

namespace automation {

bool SameName(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::size_t MemberInfo::ArgumentCount() const {
    return static_cast<std::size_t>(std::count_if(params.begin(), params.end(), [](const auto& p) {
        return p.direction != ParamDirection::RetVal;
    }));
}

const ParamInfo* MemberInfo::RetVal() const {
    for (const ParamInfo& param : params) {
        if (param.direction == ParamDirection::RetVal) {
            return &param;
        }
    }
    return nullptr;
}

// The kind is part of the key because the get and the put of a property can share one DISPID.
const MemberInfo* InterfaceInfo::Find(DispId id, MemberKind kind) const {
    for (const MemberInfo& member : members) {
        if (member.id == id && member.kind == kind) {
            return &member;
        }
    }
    return nullptr;
}

const MemberInfo* InterfaceInfo::FindByName(std::string_view wanted) const {
    for (const MemberInfo& member : members) {
        if (SameName(member.name, wanted)) {
            return &member;
        }
    }
    return nullptr;
}

const InterfaceInfo* TypeLibraryInfo::FindInterface(std::string_view wanted) const {
    for (const InterfaceInfo& info : interfaces) {
        if (info.name == wanted) {
            return &info;
        }
    }
    return nullptr;
}

const CoClassInfo* TypeLibraryInfo::FindClass(std::string_view wanted) const {
    for (const CoClassInfo& info : coclasses) {
        if (info.name == wanted) {
            return &info;
        }
    }
    return nullptr;
}

}  // namespace automation
