// QMZELKPair: a pair's settings (a QmZelkPair record) as properties, the argument of
// SetPairEx. set_data and get_data copy the whole record from or to an address of this process;
// they are C++ calls only and are reached neither by dispatch nor from the bus.
#pragma once

#include <cstdint>

#include "platform/automation/DispatchObject.h"
#include "sdk/DLL/API/qmzelkapi.h"

namespace qmzelkax {

using automation::HResult;
using automation::VariantBool;

class CQMZELKPair : public automation::DispatchObject {
public:
    CQMZELKPair();

    HResult get_PortNo1(std::int32_t* value) const;
    HResult put_PortNo1(std::int32_t value);
    HResult get_PortNo2(std::int32_t* value) const;
    HResult put_PortNo2(std::int32_t value);
    HResult get_BitrateEmulation(VariantBool* value) const;
    HResult put_BitrateEmulation(VariantBool value);
    HResult get_Pinout(std::int32_t* value) const;
    HResult put_Pinout(std::int32_t value);
    HResult get_DtrToDcd(VariantBool* value) const;
    HResult put_DtrToDcd(VariantBool value);
    HResult get_DtrToRi(VariantBool* value) const;
    HResult put_DtrToRi(VariantBool value);

    // S_OK when size is the record's (24), S_FALSE (nothing copied) otherwise.
    HResult set_data(const void* data, std::int32_t size);
    HResult get_data(void* data, std::int32_t size) const;

protected:
    HResult InvokeMember(const automation::MemberInfo& member, std::span<automation::Variant> args,
                         automation::Variant* result) override;

private:
    QmZelkPair m_record;
};

}  // namespace qmzelkax
