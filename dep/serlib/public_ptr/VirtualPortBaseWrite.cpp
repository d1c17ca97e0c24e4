// What a virtual port hands to its own driver: the peer's serial data, line and modem status,
// break, pin mapping and bitrate emulation, and the confirmation of an application's close.
#include <cstring>

#include "dep/serlib/public_ptr/VirtualPortBasePtr.h"
#include "dep/serlib/stream/LittleEndian.h"
#include "platform/driver/qmzelapi.h"
#include "platform/errors.h"
#include "platform/io.h"
#include "platform/text.h"

namespace {

#define AT(method, line) "CVirtualPortBase::" method ": (" #line ")"

}  // namespace

// An attached port opens only when its peer returns nonzero from this call, so a virtual port
// acting as the peer lets the open through whatever the state request returns.
std::uint32_t CVirtualPortBase::OnPeerOpened(SerialObjectPtr) {
    QmZelRequestState(PortHandle());
    return 1;
}

void CVirtualPortBase::OnConnect() {
    ClearSettingsCache();
    if (!CanConnect()) {
        SetPortState(eVirtualPortStateMask_Connecting, true);
        SetPortState(eVirtualPortStateMask_Connected, true);
    }
    if (IsOpened()) {
        QmZelRequestState(PortHandle());
    }
}

void CVirtualPortBase::OnDisconnect() {
    // Disconnecting is raised before Connected is cleared, so a reader between the two calls
    // already sees the disconnect coming. ConfirmClose takes a cleared Connected bit as leave to
    // unplug the port once it is closed.
    SetPortState(eVirtualPortStateMask_Disconnecting, true);
    SetPortState(eVirtualPortStateMask_Connected, false);
}

std::uint32_t CVirtualPortBase::OnSerialData(SerialObjectPtr from, const std::uint8_t* data,
                                             std::uint32_t length) {
    return WriteSerialDataFrom(from, data, length);
}

// The records that become driver calls follow the serial data gathered before them.
std::uint32_t CVirtualPortBase::OnLineStatus(SerialObjectPtr, std::uint8_t value) {
    FlushGatheredWrites();
    return static_cast<std::uint32_t>(QmZelLineStatus(PortHandle(), value));
}

std::uint32_t CVirtualPortBase::OnModemStatus(SerialObjectPtr, std::uint8_t value) {
    return SendModemStatus(value);
}

std::uint32_t CVirtualPortBase::SendModemStatus(std::uint8_t value) {
    FlushGatheredWrites();
    return static_cast<std::uint32_t>(QmZelModemStatus(PortHandle(), value));
}

// Only the start of a break is passed on, as a line status value through the same driver call
// OnLineStatus uses. The end of a break sends nothing and returns 0.
std::uint32_t CVirtualPortBase::SetBreak(SerialObjectPtr, std::uint32_t on) {
    if (on == 0) {
        return 0;
    }
    FlushGatheredWrites();
    return static_cast<std::uint32_t>(QmZelLineStatus(PortHandle(), 0x10));
}

std::uint32_t CVirtualPortBase::SetPinout(std::uint32_t pinout, std::uint32_t dtrToDcd,
                                          std::uint32_t dtrToRi) {
    // The values are kept as well as pushed, and the flag records that they have been set. The
    // result is 1 whatever the push does, so it does not tell whether the driver took them.
    m_pinout = pinout;
    m_dtrToDcd = dtrToDcd;
    m_dtrToRi = dtrToRi;
    m_pinoutStored = true;
    PushPinout(PortHandle());
    return 1;
}

std::uint32_t CVirtualPortBase::ApplyRealSpeed(std::uint32_t value) {
    m_realSpeed = value;
    m_realSpeedStored = true;
    PushRealSpeed(PortHandle());
    return 1;
}

// Returns 0 both when there is no valid handle, in which case the driver is not called, and when
// the driver refuses; ConfirmClose treats the two alike.
std::uint32_t CVirtualPortBase::CloseAccepted() {
    const platform::HANDLE handle = PortHandle();
    if (!platform::IsValidHandle(handle)) {
        return 0;
    }
    return static_cast<std::uint32_t>(QmZelCloseAccepted(handle));
}

// Builds one data record: a zero byte, the length as a 16-bit little-endian number, then the
// bytes. For a count of 300 (0x012C) the record takes 303 bytes and starts 00 2C 01. A count of 0
// may come with a null pointer and gives the bare three-byte header.
std::uint32_t CVirtualPortBase::WriteSerialData(const std::uint8_t* data, std::uint32_t count) {
    if (count > 0xFFFF || (data == nullptr && count != 0)) {
        return 0;  // one record carries at most 65535 bytes
    }
    auto signal = std::make_shared<VirtualPortSignal>(ePortIO_DataSent, count + 3);
    // Without a buffer of the full size, the header and the copy below would write past its end.
    if (signal->m_buffer.Size != count + 3) {
        return 0;
    }
    auto* bytes = static_cast<std::uint8_t*>(signal->m_buffer.Data);
    bytes[0] = 0;
    serlib::StoreLe16(bytes + 1, static_cast<std::uint16_t>(count));
    if (count != 0) {
        std::memcpy(bytes + 3, data, count);
    }
    return WriteToPort(std::make_shared<PortIo::Request>(signal));
}

// Starts an overlapped write. 1 means the driver has the request, finished or pending, and a
// completion will follow; 0 means none will. The driver uses the overlapped structure and the
// buffer until then, so the request is registered with the port's I/O before the write starts.
std::uint32_t CVirtualPortBase::WriteToPort(const PortRequestPtr& request) {
    std::shared_ptr<PortIo> io;
    {
        // The pointer is copied under the lock and used outside it, so the I/O object lives
        // through this call even if the port drops its own pointer, and the lock is not held
        // during the driver call.
        std::lock_guard guard(m_ioLock);
        io = m_portIo;
    }
    if (!io || !request) {
        return 0;
    }
    if (!io->AddRequest(request)) {
        return 0;  // the port's I/O is stopping: nothing is written
    }
    struct {
        const void* data;
        std::uint32_t size;
    } const buffer{request->m_signal->m_buffer.Data, request->m_signal->m_buffer.Size};
    // Held by the driver until its program has room; its completion takes it off again.
    m_writeBacklog += buffer.size;
    // A completion can run before this call returns, so the backlog has to be raised beforehand;
    // otherwise the completion could subtract a size not yet added.
    if (platform::WriteDevice(PortHandle(), buffer.data, buffer.size, &request->m_overlapped)) {
        std::uint32_t index;
        {
            std::lock_guard guard(m_infoMutex);
            index = m_portInfo.DriverIndex;
        }
        // The completion still comes and resolves the request.
        Log(0, AT("WriteToPort", 2500),
            "Port idx: %d: WriteFile(pBuff = 0x%s, BufLength = %d, request = 0x%s) return TRUE",
            static_cast<int>(index), platform::PointerText(buffer.data).c_str(),
            static_cast<int>(buffer.size), platform::PointerText(request.get()).c_str());
        return 1;
    }
    // Read at once, because the locking and logging below may overwrite the thread's last error.
    const std::uint32_t error = platform::GetLastError();
    if (error == platform::ERROR_IO_PENDING) {
        if (m_pLogger && m_pLogger->IsEnabled(3)) {
            Log(3, AT("WriteToPort", 2509),
                "WriteFile(pBuff = 0x%s, BufLength = %d, request = 0x%s)... ERROR_IO_PENDING...",
                platform::PointerText(buffer.data).c_str(), static_cast<int>(buffer.size),
                platform::PointerText(request.get()).c_str());
        }
        return 1;
    }
    std::uint32_t index;
    {
        std::lock_guard guard(m_infoMutex);
        index = m_portInfo.DriverIndex;
    }
    Log(0, AT("WriteToPort", 2520),
        "Port idx: %d: WriteFile(pBuff = 0x%s, BufLength = %d, request = 0x%s)...Error. GLE = "
        "%u.",
        static_cast<int>(index), platform::PointerText(buffer.data).c_str(),
        static_cast<int>(buffer.size), platform::PointerText(request.get()).c_str(), error);
    try {
        // A promise takes one value and throws on a second, so the exception is caught to let the
        // cleanup below run even when the request was resolved elsewhere.
        request->m_signal->m_result.set_value(Signal::eTaskError_Failed);
    } catch (const std::future_error& failure) {
        Log(4, AT("WriteToPort", 2528), "request already resolved: %s", failure.what());
    }
    io->Cancel(request, true);
    WriteDone(buffer.size);  // no completion comes for it
    return 0;
}

// For an open port this answers the driver, clears VirtOpened and calls itself once more, which
// relies on IsOpened being false from then on. The call that finds the port closed goes straight
// to the unplug decision.
std::uint32_t CVirtualPortBase::ConfirmClose(std::uint32_t queryError) {
    Log(3, AT("ConfirmClose", 2600), "(query error: %d)", static_cast<int>(queryError));
    SerialObjectPtr self = shared_from_this();
    OnPeerClosed(self);
    ReleaseOwnReference(self);
    std::uint32_t result;
    if (IsOpened()) {
        m_dataSeen = 0;
        // ConfirmOpen waits for this flag to be zero, so the next open depends on the reset.
        ResetFirstDataFlag();
        // On failure VirtOpened stays set and the unplug decision is skipped.
        if (CloseAccepted() == 0) {
            Log(0, AT("ConfirmClose", 2607), "QmZelCloseAccepted failed; GLE=%d",
                static_cast<int>(platform::GetLastError()));
            return 1;
        }
        Log(3, AT("ConfirmClose", 2611), "QmZelCloseAccepted ret = %d", 1);
        SetPortState(eVirtualPortStateMask_VirtOpened, false);
        result = ConfirmClose(queryError);
    } else {
        Log(2, AT("ConfirmClose", 2615), "already closed");
        result = 1;
    }
    if ((m_stateMask.load() & eVirtualPortStateMask_Connected) != 0) {
        return result;
    }
    // Reached only by a port that is closed and not connected; either condition is enough to keep
    // it plugged.
    if (!IsStateRuleWaived() && !KeepPluggedAfterClose()) {
        Log(3, AT("ConfirmClose", 2622), "Unplug disconnected port...");
        return Unplug(0);
    }
    Log(4, AT("ConfirmClose", 2625), "Do not unplug port after closing.");
    return 0;
}
