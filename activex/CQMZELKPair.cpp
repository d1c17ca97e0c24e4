/*
 * Keeps a pair's settings in one record and gives access to it by typed accessors, by whole-record
 * copies and by dispatch. Dispatch does not call the accessors: it finds the member's id in kRules
 * and works on the field at the listed offset, so both ways see the same data. Nothing here calls
 * the API; changes reach it when the record is passed on.
 */
#include "activex/CQMZELKPair.h"

#include <cstddef>

#include "activex/QMZELKTypeLibrary.h"
#include "activex/RecordCopy.h"
#include "activex/RecordFields.h"

namespace qmzelkax {
namespace {

using automation::hr::kOk;
using automation::hr::kPointer;

// Each row ties a dispatch id to a field's place and kind. The ids must agree with those of the
// pair's interface, and a property without a row here is answered as not found.
constexpr FieldRule kRules[] = {
    {1, offsetof(QmZelkPair, PortNo1), FieldKind::Long},
    {2, offsetof(QmZelkPair, PortNo2), FieldKind::Long},
    {3, offsetof(QmZelkPair, BitrateEmulation), FieldKind::Bool},
    {4, offsetof(QmZelkPair, Pinout), FieldKind::Long},
    {5, offsetof(QmZelkPair, DtrToDcd), FieldKind::Bool},
    {6, offsetof(QmZelkPair, DtrToRi), FieldKind::Bool},
};

// Gives the getters their common null rule: E_POINTER for a null output, otherwise the value and
// S_OK.
template <typename T>
HResult Give(T* out, T value) {
    if (out == nullptr) {
        return kPointer;
    }
    *out = value;
    return kOk;
}

}  // namespace

// Every field gets a starting value, so the record can be read or passed on before a property is
// set.
CQMZELKPair::CQMZELKPair()
    : DispatchObject(PairInterface()), m_record{0, 0, 0, qmzelkPinoutFull, 1, 0} {}

HResult CQMZELKPair::get_PortNo1(std::int32_t* value) const {
    return Give(value, static_cast<std::int32_t>(m_record.PortNo1));
}
HResult CQMZELKPair::put_PortNo1(std::int32_t value) {
    // Stored as given, without a range check. A negative number survives the round trip: -1 is
    // kept as 4294967295 and read back as -1.
    m_record.PortNo1 = static_cast<std::uint32_t>(value);
    return kOk;
}
HResult CQMZELKPair::get_PortNo2(std::int32_t* value) const {
    return Give(value, static_cast<std::int32_t>(m_record.PortNo2));
}
HResult CQMZELKPair::put_PortNo2(std::int32_t value) {
    m_record.PortNo2 = static_cast<std::uint32_t>(value);
    return kOk;
}
HResult CQMZELKPair::get_BitrateEmulation(VariantBool* value) const {
    return Give(value, LowBool(m_record.BitrateEmulation));
}
HResult CQMZELKPair::put_BitrateEmulation(VariantBool value) {
    m_record.BitrateEmulation = StoredBool(value);
    return kOk;
}
HResult CQMZELKPair::get_Pinout(std::int32_t* value) const {
    return Give(value, static_cast<std::int32_t>(m_record.Pinout));
}
HResult CQMZELKPair::put_Pinout(std::int32_t value) {
    m_record.Pinout = static_cast<std::uint32_t>(value);
    return kOk;
}
HResult CQMZELKPair::get_DtrToDcd(VariantBool* value) const {
    return Give(value, LowBool(m_record.DtrToDcd));
}
HResult CQMZELKPair::put_DtrToDcd(VariantBool value) {
    m_record.DtrToDcd = StoredBool(value);
    return kOk;
}
HResult CQMZELKPair::get_DtrToRi(VariantBool* value) const {
    return Give(value, LowBool(m_record.DtrToRi));
}
HResult CQMZELKPair::put_DtrToRi(VariantBool value) {
    m_record.DtrToRi = StoredBool(value);
    return kOk;
}

HResult CQMZELKPair::set_data(const void* data, std::int32_t size) {
    return CopyIn(m_record, data, size);
}

HResult CQMZELKPair::get_data(void* data, std::int32_t size) const {
    return CopyOut(m_record, data, size);
}

HResult CQMZELKPair::InvokeMember(const automation::MemberInfo& member,
                                  std::span<automation::Variant> args,
                                  automation::Variant* result) {
    const FieldRule* rule = FindRule(kRules, member.id);
    if (rule == nullptr) {
        return automation::hr::kDispMemberNotFound;
    }
    // A put needs its value in args[0] and leaves result untouched; any other kind of access to a
    // known id is treated as a read.
    if (member.kind == automation::MemberKind::PropertyPut) {
        PutField(&m_record, *rule, args[0]);
        return kOk;
    }
    *result = GetField(&m_record, *rule);
    return kOk;
}

}  // namespace qmzelkax
