// QMZELKProgramState: the data of an application-state event (a QmZelkProgramState record);
// its Enabled property is true exactly when the record's first word is 1. set_data and get_data
// are C++ calls only.
#pragma once

#include <cstdint>

#include "platform/automation/DispatchObject.h"
#include "platform/automation/Variant.h"
#include "sdk/DLL/API/qmzelkapi.h"

namespace qmzelkax {

using automation::HResult;

class CQMZELKProgramState : public automation::DispatchObject {
public:
    CQMZELKProgramState();

    HResult get_Enabled(automation::VariantBool* value) const;

    // S_OK when size is the record's (8), S_FALSE otherwise.
    HResult set_data(const void* data, std::int32_t size);
    HResult get_data(void* data, std::int32_t size) const;

protected:
    HResult InvokeMember(const automation::MemberInfo& member, std::span<automation::Variant> args,
                         automation::Variant* result) override;

private:
    QmZelkProgramState m_record{};
};

}  // namespace qmzelkax
