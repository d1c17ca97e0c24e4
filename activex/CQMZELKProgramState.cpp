/*
 * Holds one application-state record and shows its first word as a truth value, by typed getter
 * and by dispatch. Both routes read through kEnabled, so they agree: a word of 2 is false in each.
 */
#include "activex/CQMZELKProgramState.h"

#include "activex/QMZELKTypeLibrary.h"
#include "activex/RecordCopy.h"
#include "activex/RecordFields.h"

namespace qmzelkax {
namespace {
// Id 1 must stay equal to the DISPID in MakeProgramState, or Invoke answers that the member is not
// found.
constexpr FieldRule kEnabled = {1, 0, FieldKind::StrictBool};
}

CQMZELKProgramState::CQMZELKProgramState() : DispatchObject(ProgramStateInterface()) {}

HResult CQMZELKProgramState::get_Enabled(automation::VariantBool* value) const {
    if (value == nullptr) {
        return automation::hr::kPointer;
    }
    *value = GetField(&m_record, kEnabled).Bool();
    return automation::hr::kOk;
}

HResult CQMZELKProgramState::set_data(const void* data, std::int32_t size) {
    return CopyIn(m_record, data, size);
}

HResult CQMZELKProgramState::get_data(void* data, std::int32_t size) const {
    return CopyOut(m_record, data, size);
}

HResult CQMZELKProgramState::InvokeMember(const automation::MemberInfo& member,
                                          std::span<automation::Variant> /*args*/,
                                          automation::Variant* result) {
    if (member.id != kEnabled.id) {
        return automation::hr::kDispMemberNotFound;
    }
    *result = GetField(&m_record, kEnabled);
    return automation::hr::kOk;
}

}  // namespace qmzelkax
