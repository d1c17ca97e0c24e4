// QMZELKPortInfo: the data of a port-settings event (a QmZelkPortInfo record) as read-only
// properties. set_data and get_data are C++ calls only.
#pragma once

#include <cstdint>

#include "platform/automation/DispatchObject.h"
#include "sdk/DLL/API/qmzelkapi.h"

namespace qmzelkax {

using automation::HResult;

class CQMZELKPortInfo : public automation::DispatchObject {
public:
    CQMZELKPortInfo();

    HResult get_PortNo1(std::int32_t* value) const;
    HResult get_PortNo2(std::int32_t* value) const;
    HResult get_PortType(std::int32_t* value) const;

    // S_OK when size is the record's (12), S_FALSE otherwise.
    HResult set_data(const void* data, std::int32_t size);
    HResult get_data(void* data, std::int32_t size) const;

protected:
    HResult InvokeMember(const automation::MemberInfo& member, std::span<automation::Variant> args,
                         automation::Variant* result) override;

private:
    QmZelkPortInfo m_record{};
};

}  // namespace qmzelkax
