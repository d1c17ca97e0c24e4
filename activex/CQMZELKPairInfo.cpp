/*
 * Holds a pair's settings and state in one record and serves them as values that dispatch can only
 * read. Typed getters and dispatch both go through Word, which looks the field up in kRules; the
 * settings part is offered as a contained pair object instead. That object is a copy: set_data and
 * get_Pair write the record into it, and nothing flows back.
 */
#include "activex/CQMZELKPairInfo.h"

#include <cstddef>

#include "activex/QMZELKTypeLibrary.h"
#include "activex/RecordCopy.h"
#include "activex/RecordFields.h"

namespace qmzelkax {
namespace {

using automation::Variant;
using automation::hr::kOk;
using automation::hr::kPointer;

// Kept out of kRules because its value is an object built from several fields, not a single field
// of the record.
constexpr automation::DispId kPairId = 1;

constexpr FieldRule kRules[] = {
    {2, offsetof(QmZelkPairInfo, Enabled), FieldKind::Bool},
    {3, offsetof(QmZelkPairInfo, PortOpened1), FieldKind::Bool},
    {4, offsetof(QmZelkPairInfo, PortOpened2), FieldKind::Bool},
    {5, offsetof(QmZelkPairInfo, Pid1), FieldKind::Long},
    {6, offsetof(QmZelkPairInfo, Pid2), FieldKind::Long},
    {7, offsetof(QmZelkPairInfo, Overlapped1), FieldKind::Bool},
    {8, offsetof(QmZelkPairInfo, Overlapped2), FieldKind::Bool},
};

// Unpacks a variant by the kind it holds, so one template serves the Boolean getters and the
// process id getters alike.
template <typename T>
HResult FromWord(const Variant& word, T* out) {
    if (out == nullptr) {
        return kPointer;
    }
    *out = word.Kind() == automation::VarKind::Bool ? static_cast<T>(word.Bool())
                                                    : static_cast<T>(word.Int32());
    return kOk;
}

}  // namespace

// The contained pair is made once and kept, so every read of the Pair property hands out the same
// object.
CQMZELKPairInfo::CQMZELKPairInfo()
    : DispatchObject(PairInfoInterface()),
      m_record{0, 0, 0, qmzelkPinoutFull, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      m_pair(automation::MakeObject<CQMZELKPair>()) {}

HResult CQMZELKPairInfo::get_Pair(Variant* value) {
    if (value == nullptr) {
        return kPointer;
    }
    // Rewrites all six settings at each read. A script that still holds the pair from an earlier
    // read sees the new values, and changes it made there are lost.
    m_pair->put_PortNo1(static_cast<std::int32_t>(m_record.PortNo1));
    m_pair->put_PortNo2(static_cast<std::int32_t>(m_record.PortNo2));
    m_pair->put_Pinout(static_cast<std::int32_t>(m_record.Pinout));
    m_pair->put_DtrToRi(LowBool(m_record.DtrToRi));
    m_pair->put_DtrToDcd(LowBool(m_record.DtrToDcd));
    m_pair->put_BitrateEmulation(LowBool(m_record.BitrateEmulation));
    *value = Variant::FromDispatch(m_pair);
    return kOk;
}

// The lookup is used without a null test, so id must be one listed in kRules, 2 to 8. The getters
// pass fixed ids from that range.
HResult CQMZELKPairInfo::Word(automation::DispId id, Variant* value) const {
    *value = GetField(&m_record, *FindRule(kRules, id));
    return kOk;
}

// The field is read into a variant first and the output pointer is tested afterwards in FromWord;
// the other getters below work alike.
HResult CQMZELKPairInfo::get_Enabled(VariantBool* value) const {
    Variant word;
    Word(2, &word);
    return FromWord(word, value);
}
HResult CQMZELKPairInfo::get_PortOpened1(VariantBool* value) const {
    Variant word;
    Word(3, &word);
    return FromWord(word, value);
}
HResult CQMZELKPairInfo::get_PortOpened2(VariantBool* value) const {
    Variant word;
    Word(4, &word);
    return FromWord(word, value);
}
HResult CQMZELKPairInfo::get_Pid1(std::int32_t* value) const {
    Variant word;
    Word(5, &word);
    return FromWord(word, value);
}
HResult CQMZELKPairInfo::get_Pid2(std::int32_t* value) const {
    Variant word;
    Word(6, &word);
    return FromWord(word, value);
}
HResult CQMZELKPairInfo::get_Overlapped1(VariantBool* value) const {
    Variant word;
    Word(7, &word);
    return FromWord(word, value);
}
HResult CQMZELKPairInfo::get_Overlapped2(VariantBool* value) const {
    Variant word;
    Word(8, &word);
    return FromWord(word, value);
}

HResult CQMZELKPairInfo::set_data(const void* data, std::int32_t size) {
    const HResult copied = CopyIn(m_record, data, size);
    if (copied != kOk) {
        return copied;
    }
    // The same address serves both copies, which requires the larger record to begin with the
    // pair's fields in the same layout. A wrong size has already returned above, leaving the
    // contained pair unchanged.
    return m_pair->set_data(data, static_cast<std::int32_t>(sizeof(QmZelkPair)));
}

HResult CQMZELKPairInfo::get_data(void* data, std::int32_t size) const {
    // Copies the record alone, so edits made to the contained pair do not appear in the result.
    return CopyOut(m_record, data, size);
}

HResult CQMZELKPairInfo::InvokeMember(const automation::MemberInfo& member,
                                      std::span<Variant> /*args*/, Variant* result) {
    if (member.id == kPairId) {
        return get_Pair(result);
    }
    // This test must come before Word, which relies on the id being listed.
    if (FindRule(kRules, member.id) == nullptr) {
        return automation::hr::kDispMemberNotFound;
    }
    return Word(member.id, result);
}

}  // namespace qmzelkax
