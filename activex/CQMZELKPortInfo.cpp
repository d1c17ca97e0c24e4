/*
 * Holds one port-settings record and shows its words both through typed getters and through
 * dispatch. set_data fills the record, which starts zeroed, and both routes read that same copy,
 * so a getter called before it gives 0.
 */
#include "activex/CQMZELKPortInfo.h"

#include <cstddef>

#include "activex/QMZELKTypeLibrary.h"
#include "activex/RecordCopy.h"
#include "activex/RecordFields.h"

namespace qmzelkax {
namespace {

// The ids must equal the DISPIDs that MakePortInfo gives the same properties, because InvokeMember
// finds the field by id alone.
constexpr FieldRule kRules[] = {
    {1, offsetof(QmZelkPortInfo, PortNo1), FieldKind::Long},
    {2, offsetof(QmZelkPortInfo, PortNo2), FieldKind::Long},
    {3, offsetof(QmZelkPortInfo, PortType), FieldKind::Long},
};

// Hands out the unsigned word as a signed long with its bits unchanged, so 0xFFFFFFFF comes out as
// -1.
HResult Give(std::int32_t* out, std::uint32_t word) {
    if (out == nullptr) {
        return automation::hr::kPointer;
    }
    *out = static_cast<std::int32_t>(word);
    return automation::hr::kOk;
}

}  // namespace

CQMZELKPortInfo::CQMZELKPortInfo() : DispatchObject(PortInfoInterface()) {}

HResult CQMZELKPortInfo::get_PortNo1(std::int32_t* value) const {
    return Give(value, m_record.PortNo1);
}
HResult CQMZELKPortInfo::get_PortNo2(std::int32_t* value) const {
    return Give(value, m_record.PortNo2);
}
HResult CQMZELKPortInfo::get_PortType(std::int32_t* value) const {
    return Give(value, m_record.PortType);
}

HResult CQMZELKPortInfo::set_data(const void* data, std::int32_t size) {
    return CopyIn(m_record, data, size);
}

HResult CQMZELKPortInfo::get_data(void* data, std::int32_t size) const {
    return CopyOut(m_record, data, size);
}

HResult CQMZELKPortInfo::InvokeMember(const automation::MemberInfo& member,
                                      std::span<automation::Variant> /*args*/,
                                      automation::Variant* result) {
    const FieldRule* rule = FindRule(kRules, member.id);
    if (rule == nullptr) {
        return automation::hr::kDispMemberNotFound;
    }
    *result = GetField(&m_record, *rule);
    return automation::hr::kOk;
}

}  // namespace qmzelkax
