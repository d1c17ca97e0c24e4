// The info record of a virtual port: who it is (session, numbers, driver index), the status pair
// derived from its state mask, and its texts. The port keeps one under its info mutex; everybody
// else works on copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "src/service/portengine/PoolTypeName.h"

class CSerialObject_Ptr;
class CApiPortStateUnlocker;

struct PortInfo {
    // A record made without a port: every number unknown, status pair (1, 1), empty texts.
    PortInfo() = default;
    // The record of a new port: the next serial number, no virtual port number or driver index
    // yet, the name or "COM%d" of a usable number when the name is empty.
    PortInfo(std::uint32_t sessionId, std::uint32_t portNumber, const std::string& name,
             const std::string& noticeText1, const std::string& noticeText2,
             const std::string& noticeText3, const std::string& plugText1,
             const std::string& plugText2, const std::string& unplugText);

    std::uint32_t Id = 0xFFFFFFFFu;
    std::uint32_t SessionId = 0xFFFFFFFFu;
    std::uint32_t PortNumber = 0xFFFFFFFFu;
    std::uint32_t VirtualPortNumber = 0xFFFFFFFFu;
    std::uint32_t DriverIndex = 0xFFFFFFFFu;
    std::uint32_t PhysicalPortNumber = 0;
    std::uint32_t Reserved = 0;
    std::uint32_t Status = 1;
    std::uint32_t ErrorStatus = 1;
    std::string Name;
    std::string NoticeText1;
    std::string NoticeText2;
    std::string NoticeText3;
    std::string UnplugText;
    std::string PlugText1;
    std::string PlugText2;
    std::string SpareText;
    // Set only in a copy handed out with the API state lock; copies of that copy share it.
    std::shared_ptr<CApiPortStateUnlocker> StateUnlocker;
};

// Releases one API state lock of a port when the last copy of the record that carries it goes.
class CApiPortStateUnlocker {
public:
    explicit CApiPortStateUnlocker(std::weak_ptr<CSerialObject_Ptr> port)
        : m_port(std::move(port)) {}
    ~CApiPortStateUnlocker();
    CApiPortStateUnlocker(const CApiPortStateUnlocker&) = delete;
    CApiPortStateUnlocker& operator=(const CApiPortStateUnlocker&) = delete;

private:
    std::weak_ptr<CSerialObject_Ptr> m_port;
    std::atomic<std::uint32_t> m_released{0};
};

template <>
struct PoolStructName<PortInfo> {
    static constexpr const char* value = "PortInfo";
};
