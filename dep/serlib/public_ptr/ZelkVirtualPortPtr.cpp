#include "dep/serlib/public_ptr/ZelkVirtualPortPtr.h"

#include "common/SyncObj.h"

CZelkVirtualPort::CZelkVirtualPort(std::uint32_t portNumber, const char* plugText1,
                                   const char* plugText2, const char* unplugText,
                                   std::uint32_t overlapped, const char* aliasNameFormat,
                                   QmLoggerPtr logger, std::uint32_t)
    : CVirtualPort(std::move(logger), portNumber, nullptr, plugText1, plugText2, unplugText,
                   overlapped, aliasNameFormat, 0, 0, 0, 0xFFFFFFFFu, 0, 0) {
    // The engine builds a ring around every port it plugs, right after the plug: an open that
    // comes in between is answered once the ring is there.
    AwaitRing();
}

CZelkVirtualPort::~CZelkVirtualPort() {
    StopSignalHandler(false);
    StopIo();
    StopDataPath();
}

void CZelkVirtualPort::RefreshState(std::uint32_t value) {
    okvlib::CMutexObj mutex(NodeMutex());
    okvlib::CSyncLocker locker(&mutex);
    if (locker.Lock(1) == 0) {
        return;  // busy linking or forwarding: this refresh is lost
    }
    const SerialObjectPtr next = GetNext();
    if (next) {
        next->RefreshState(value);
    }
}

std::uint32_t CZelkVirtualPort::SendZELData(SerialObjectPtr from, const std::uint8_t* data,
                                            std::uint32_t length, SerialObjectPtr to) {
    const SerialObjectPtr target = to ? std::move(to) : GetNext();
    if (!target) {
        return 0;
    }
    if (dynamic_cast<CZelkVirtualPort*>(target.get()) != nullptr) {
        return CVirtualPort::SendZELData(std::move(from), data, length, nullptr);
    }
    return target->SendZELData(std::move(from), data, length, nullptr);
}

std::uint32_t CZelkVirtualPort::OnPortStatusChanged(const PortInfo& info) {
    RefreshState(info.VirtualPortNumber);
    return 1;
}
