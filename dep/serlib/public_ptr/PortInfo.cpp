/*
 * Numbers and names new port records, and gives a port's API state lock back when the object that
 * guards it is destroyed.
 */
#include "dep/serlib/public_ptr/PortInfo.h"

#include "dep/serlib/public_ptr/SerialObjectPtr.h"
#include "platform/text.h"

namespace {

// Serial numbers of port records; the first port gets 1.
std::atomic<std::uint32_t> g_portInfoId{0};

bool IsUsable(std::uint32_t portNumber) {
    return portNumber != 0 && portNumber != 0xFFFFFFFFu;
}

}  // namespace

PortInfo::PortInfo(std::uint32_t sessionId, std::uint32_t portNumber, const std::string& name,
                   const std::string& noticeText1, const std::string& noticeText2,
                   const std::string& noticeText3, const std::string& plugText1,
                   const std::string& plugText2, const std::string& unplugText)
    : Id(g_portInfoId.fetch_add(1) + 1),
      SessionId(sessionId),
      PortNumber(portNumber),
      Name(name),
      NoticeText1(noticeText1),
      NoticeText2(noticeText2),
      NoticeText3(noticeText3),
      UnplugText(unplugText),
      PlugText1(plugText1),
      PlugText2(plugText2) {
    // With an empty name, port 5 becomes "COM5", while 0 and 0xFFFFFFFF leave the name empty; a
    // given name is kept.
    if (Name.empty() && IsUsable(portNumber)) {
        Name = platform::Format("COM%d", static_cast<int>(portNumber));
    }
}

CApiPortStateUnlocker::~CApiPortStateUnlocker() {
    std::uint32_t expected = 0;
    if (!m_released.compare_exchange_strong(expected, 1)) {
        return;
    }
    // The weak reference does not keep the port alive, so the lock is released only if the port
    // still exists.
    if (auto port = m_port.lock()) {
        port->UnlockApiPortState();
    }
}
