// QMZELKPairInfo: a pair's settings and state (a QmZelkPairInfo record) as read-only properties,
// filled by GetPairInfo. It owns a QMZELKPair, which its Pair property hands out after writing
// the record's settings into it. set_data and get_data are C++ calls only.
#pragma once

#include <cstdint>

#include "activex/CQMZELKPair.h"

namespace qmzelkax {

class CQMZELKPairInfo : public automation::DispatchObject {
public:
    CQMZELKPairInfo();

    // The contained pair, refreshed from the record, as VT_DISPATCH.
    HResult get_Pair(automation::Variant* value);
    HResult get_Enabled(VariantBool* value) const;
    HResult get_PortOpened1(VariantBool* value) const;
    HResult get_PortOpened2(VariantBool* value) const;
    HResult get_Pid1(std::int32_t* value) const;
    HResult get_Pid2(std::int32_t* value) const;
    HResult get_Overlapped1(VariantBool* value) const;
    HResult get_Overlapped2(VariantBool* value) const;

    // S_OK when size is the record's (52), S_FALSE otherwise; set_data also stores the first 24
    // bytes into the contained pair.
    HResult set_data(const void* data, std::int32_t size);
    HResult get_data(void* data, std::int32_t size) const;

protected:
    HResult InvokeMember(const automation::MemberInfo& member, std::span<automation::Variant> args,
                         automation::Variant* result) override;

private:
    HResult Word(automation::DispId id, automation::Variant* value) const;

    QmZelkPairInfo m_record;
    automation::Ref<CQMZELKPair> m_pair;
};

}  // namespace qmzelkax
