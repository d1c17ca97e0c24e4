// The serial node that stands for one COM port: its number, its per-port settings and a port
// event. It ends two notices of the ring: a close notice is accepted here, and a notice that the
// peer closed empties the settings cache. The driver calls are made by the virtual port built on
// it; this node only stores and validates.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/Handle.h"
#include "dep/serlib/public_ptr/SerialObjectPtr.h"

class CSerialPort_Ptr : public CSerialObject_Ptr {
public:
    // Takes the number from a non-empty name ("COM%u", or "COM%u-%04u" for extended numbers)
    // when it holds one; a name without a number and an unusable number (0 or 0xFFFFFFFF) give
    // the next synthetic number. Throws COkvException when no usable number is found.
    CSerialPort_Ptr(std::uint32_t portNumber, const char* portName, QmLoggerPtr logger);
    ~CSerialPort_Ptr() override;

    std::string GetDescription() override;
    std::uint32_t Start() override;
    std::uint32_t Stop() override;

    void OnPeerClosed(SerialObjectPtr from) override;
    void NotifyClosed(SerialObjectPtr from) override;
    std::uint32_t ResetPortEvent(SerialObjectPtr from) override;
    std::uint32_t SetPortEvent(SerialObjectPtr from) override;

    virtual std::uint32_t SetPinout(std::uint32_t pinout, std::uint32_t dtrToDcd,
                                    std::uint32_t dtrToRi);
    virtual std::uint32_t GetPinout() { return 0; }
    virtual std::uint32_t GetRealSpeed() { return m_realSpeed.load(); }
    virtual std::uint32_t GetDtrToDcd() { return 0; }
    virtual std::uint32_t GetDtrToRi() { return 0; }
    // Throws COkvException 87 for a rate above 256000 (the rate is then left at 256000 and
    // enabled as asked).
    virtual void SetFixedBaudRate(std::uint32_t enabled, std::uint32_t rate);
    // Throws COkvException 87 for data bits outside 5 .. 8, parity above 4 or stop bits above 2;
    // nothing is stored then.
    virtual void SetFixedLineControl(std::uint32_t enabled, std::uint32_t dataBits,
                                     std::uint32_t parity, std::uint32_t stopBits);
    // Throws COkvException 87 for a mode above 2; nothing is stored then.
    virtual void SetFixedFlowControl(std::uint32_t enabled, std::uint32_t mode);
    virtual std::uint32_t SetPortOption(std::uint32_t option);
    virtual std::uint32_t SetRealSpeed(std::uint32_t realSpeed);
    virtual std::uint32_t SetPhysicalSide(std::uint32_t physicalSide);
    virtual std::uint32_t GetPortNumber() = 0;

    // The fixed settings as they are stored.
    struct FixedSettings {
        std::uint32_t baudRateEnabled;
        std::uint32_t baudRate;
        std::uint32_t lineControlEnabled;
        std::uint32_t dataBits;
        std::uint32_t parity;
        std::uint32_t stopBits;
        std::uint32_t flowControlEnabled;
        std::uint32_t flowControlMode;
        std::uint32_t portOption;
    };
    FixedSettings GetFixedSettings();

    std::uint32_t IsStarted() const noexcept { return m_started.load(); }
    std::uint32_t GetPhysicalSide() const noexcept { return m_physicalSide.load(); }
    // The port event: manual reset, signalled at creation.
    platform::HANDLE PortEvent() const noexcept { return m_hPortEvent.Get(); }

protected:
    std::uint32_t PortNumber() const noexcept { return m_portNumber; }

    // First-data event; nothing in this system enables the wait on it.
    std::mutex m_firstDataMutex;
    std::condition_variable m_firstDataCondition;
    std::uint32_t m_firstDataFlag = 0;
    std::atomic<std::uint32_t> m_dataSeen{0};
    std::uint32_t m_firstDataWaitEnabled = 0;
    std::uint32_t m_firstDataWaitTime = 0;
    std::atomic<std::uint32_t> m_portOpened{0};
    // Zeroed and kept for the classes built on the port.
    std::array<std::uint8_t, 20> m_reserved = {};

private:
    // Both locations of a log line of the constructor share this prefix.
    void LogConstruction(const char* portName);
    void ChoosePortNumber(std::uint32_t portNumber, const char* portName);

    // Written under the node mutex.
    std::uint32_t m_fixedBaudRateEnabled = 0;
    std::uint32_t m_fixedLineControlEnabled = 0;
    std::uint32_t m_fixedDataBits = 8;
    std::uint32_t m_fixedParity = 0;
    std::uint32_t m_fixedStopBits = 0;
    std::uint32_t m_fixedFlowControlEnabled = 0;
    std::uint32_t m_fixedFlowControlMode = 2;
    std::uint32_t m_portOption = 0;

    okvlib::CHandle m_hPortEvent;
    std::uint32_t m_portNumber = 0;
    std::atomic<std::uint32_t> m_realSpeed{0};
    std::atomic<std::uint32_t> m_physicalSide{0};
    std::atomic<std::uint32_t> m_started{0};
};
