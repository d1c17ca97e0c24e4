// The pass-through node: it stands between the two ports of a pair, and between a loopback port
// and its loopback node. Everything it passes on it passes under its node mutex, one call at a
// time; it decides where a raw stream is parsed; and it hands the ring's status refreshes to the
// service's API side through the refresh helper holder.
#pragma once

#include "dep/serlib/public_ptr/SerialObjectPtr.h"
#include "dep/serlib/public_ptr/SerialRefreshHelper.h"

class CSerialRefresh_Ptr : public CSerialObject_Ptr {
public:
    // An empty holder, or one without a helper, drops the status refreshes.
    CSerialRefresh_Ptr(SerialRefreshHelperHolderPtr helper, QmLoggerPtr logger);

    std::string GetDescription() override { return {}; }

    void Refresh() override;
    void RefreshState(std::uint32_t value) override;
    std::uint32_t OnPeerOpened(SerialObjectPtr from) override;
    void OnPeerClosed(SerialObjectPtr from) override;
    void ReservedD() override;
    std::uint32_t OnSerialData(SerialObjectPtr from, const std::uint8_t* data,
                               std::uint32_t length) override;
    std::uint32_t OnLineControl(SerialObjectPtr from, std::uint8_t value) override;
    std::uint32_t OnLineStatus(SerialObjectPtr from, std::uint8_t value) override;
    std::uint32_t OnModemControl(SerialObjectPtr from, std::uint8_t value) override;
    std::uint32_t OnModemStatus(SerialObjectPtr from, std::uint8_t value) override;
    std::uint32_t OnBaudRate(SerialObjectPtr from, std::uint32_t value) override;
    std::uint32_t OnHandFlow(SerialObjectPtr from, const std::uint8_t* value) override;
    std::uint32_t OnPurge(SerialObjectPtr from, std::uint8_t value) override;
    std::uint32_t OnTimeouts(SerialObjectPtr from, const std::uint8_t* value) override;
    std::uint32_t OnSpecialChars(SerialObjectPtr from, const std::uint8_t* value) override;
    std::uint32_t OnEscape(SerialObjectPtr from, std::uint8_t value) override;
    std::uint32_t SetDataBits(SerialObjectPtr from, std::uint32_t value) override;
    std::uint32_t SetParity(SerialObjectPtr from, std::uint32_t value) override;
    std::uint32_t SetStopBits(SerialObjectPtr from, std::uint32_t value) override;
    std::uint32_t SetBreak(SerialObjectPtr from, std::uint32_t value) override;
    // Parses the stream here when its target is a port; otherwise hands it on raw.
    std::uint32_t SendZELData(SerialObjectPtr from, const std::uint8_t* data, std::uint32_t length,
                              SerialObjectPtr to) override;

private:
    SerialRefreshHelperHolderPtr m_pHelper;
};
