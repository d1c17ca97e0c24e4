// Plugging and unplugging a virtual port: the plug request, the driver's confirmation with the
// port's driver index, the port device and its read loop, and taking all of it down again.
#include "dep/serlib/public_ptr/VirtualPortBasePtr.h"
#include "platform/driver/Pinout.h"
#include "platform/driver/qmzelapi.h"
#include "platform/errors.h"
#include "platform/io.h"
#include "platform/text.h"

namespace {

// Moves a port through its plugged life by state bits, a driver index and a device handle.
// StartPlug checks the bits and sends the request; CompletePlug takes the answer, stores the index
// and has StartIo open the device and begin reading. Unplug runs the other way: I/O stops and the
// handle closes before the driver is asked to remove the port. SetPortState can refuse a change by
// returning nonzero, and several steps branch on that. The index is kept under m_infoMutex, the
// PortIo under m_ioLock and the settings last pushed to the device under m_deviceSettingsLock.
#define AT(method, line) "CVirtualPortBase::" method ": (" #line ")"

// Marks a port without a driver index; the logs print it with %d, so it shows there as -1.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

}  // namespace

// Sets the bit that StartPlug demands before it plugs and that Unavailable clears again.
std::uint32_t CVirtualPortBase::Available(std::uint32_t) {
    SetPortState(eVirtualPortStateMask_Available, true);
    return 1;
}

// Returns 0 while an answer is still to come, from the driver or to an open query, and 1 when the
// attempt ended here. A nonzero queryError means the plug is not tried at all.
std::uint32_t CVirtualPortBase::StartPlug(std::uint32_t, std::uint32_t, std::uint32_t queryError) {
    Log(4, AT("StartPlug", 2010), "...");
    OnStartPlug();
    std::uint32_t result = 1;
    std::uint32_t plugError = 0;
    bool plugAttempted = false;
    if (queryError != 0) {
        // Connecting is set first if it is missing, so that ConnectError is always entered from a
        // connecting port.
        if ((m_stateMask.load() & eVirtualPortStateMask_Connecting) == 0) {
            SetPortState(eVirtualPortStateMask_Connecting, true);
        }
        const PortInfo info = GetPortInfo(0);
        Log(0, AT("StartPlug", 2020), "pPort: %d -> vPort: %d can't be plugged. Query error: %d.",
            static_cast<int>(info.PortNumber), static_cast<int>(info.VirtualPortNumber),
            static_cast<int>(queryError));
        SetPortState(eVirtualPortStateMask_ConnectError, true);
        ReportConnectFailed();
    } else {
        PortInfo info = GetPortInfo(0);
        // One snapshot serves all the checks below, and the first that matches wins: a port that
        // is both unavailable and disconnecting is logged as unavailable.
        const std::uint32_t mask = m_stateMask.load();
        const int vPort = static_cast<int>(info.VirtualPortNumber);
        if ((mask & eVirtualPortStateMask_Available) == 0) {
            Log(0, AT("StartPlug", 2030), "can't be plugged to vPort: %d; Port is unavailable",
                vPort);
        } else if ((mask & eVirtualPortStateMask_Disconnecting) != 0) {
            Log(2, AT("StartPlug", 2033), "can't be plugged to vPort: %d; port is disconnecting",
                vPort);
        } else if ((mask & eVirtualPortStateMask_Connected) == 0) {
            Log(2, AT("StartPlug", 2036), "can't be plugged to vPort: %d; port not connected yet",
                vPort);
        } else if ((mask & eVirtualPortStateMask_VirtCreated) != 0) {
            // The port already exists at the driver, so no second plug is requested. If it is open
            // too, a successful open query turns the result to 0; otherwise the request ends here
            // with 1.
            ReportPortOccupied(false, true);
            if ((mask & eVirtualPortStateMask_VirtOpened) != 0) {
                Log(2, AT("StartPlug", 2041),
                    "already plugged to vPort: %d and opened. Send open query", vPort);
                if (SendOpenQuery(kNone)) {
                    result = 0;
                }
            } else {
                Log(2, AT("StartPlug", 2047), "already plugged to vPort: %d", vPort);
            }
        } else {
            SetPlugNumbers(GetVirtualPortNumber(), GetPhysicalPortNumber());
            // Read again after SetPlugNumbers, so that the request below carries the numbers as
            // they stand after that call.
            info = GetPortInfo(0);
            // A nonzero return means the state change was refused: no request is sent and the
            // result stays 1.
            if (SetPortState(eVirtualPortStateMask_VirtCreating, true) == 0) {
                OnManagerEvent(-1, 7, kNone);
                PlugRequestPtr request;
                plugError = 0;
                RequestPlug(request, info.SessionId, info.PortNumber, info.VirtualPortNumber,
                            info.Name, info.PlugText1, info.PlugText2, info.PhysicalPortNumber,
                            &plugError);
                // Tells a plug that was tried from one stopped by the checks above. Only a tried
                // plug passes its error on as the thread's last error; a port stopped as
                // unavailable, for instance, leaves 0 there.
                plugAttempted = true;
                if (request) {
                    // The port keeps the pending request until CompletePlug drops it or an unplug
                    // cancels it.
                    SetPlugRequest(std::move(request));
                    result = 0;
                } else {
                    // A port refused for want of pseudo-terminals (112) has its line from the
                    // engine already, with the limit and how to raise it.
                    if (plugError != platform::ERROR_DISK_FULL) {
                        Log(0, AT("StartPlug", 2066), "vPort: %d plug failed (plug GLE: %d)",
                            static_cast<int>(info.VirtualPortNumber), static_cast<int>(plugError));
                    }
                    SetPortState(eVirtualPortStateMask_VirtCreateError, true);
                    OnDisconnecting(0);
                }
            }
        }
    }
    // Every path that leaves nothing pending reports the request as done here; with 0 the report
    // is left to a later step, such as StartIo.
    if (result == 1) {
        OnRequestDone(-1, 0, 0);
    }
    // The handler reads the plug's error from the thread.
    platform::SetLastError(plugAttempted ? plugError : 0);
    return result;
}

// Second half of StartPlug. Returns 0 only when the device is running and the port really ended up
// as VirtCreated; every failure returns 1.
std::uint32_t CVirtualPortBase::CompletePlug(std::uint32_t driverIndex, std::uint32_t plugError) {
    Log(4, AT("CompletePlug", 2100), "port: %s", m_portName.c_str());
    if (plugError != 0) {
        Log(0, AT("CompletePlug", 2103), "Plug failed (plug query error: %d, Port idx: <%d>)",
            static_cast<int>(plugError), static_cast<int>(driverIndex));
        SetPlugRequest(nullptr);
        if (SetPortState(eVirtualPortStateMask_VirtCreateError, true) == 0) {
            OnDisconnecting(0);
        }
        return 1;
    }
    Log(3, AT("CompletePlug", 2111), "Plug virtual index: %d", static_cast<int>(driverIndex));
    Log(3, AT("CompletePlug", 2112), "Plug virtual index: %d (hex: 0x%08x)",
        static_cast<int>(driverIndex), driverIndex);
    {
        // The index has to be in place before StartIo, which builds the device path from it, and
        // before UnplugZELPort, which names the port to the driver by it.
        std::lock_guard guard(m_infoMutex);
        m_portInfo.DriverIndex = driverIndex;
    }
    if (!StartIo()) {
        Log(0, AT("CompletePlug", 2119), "Plug failed (plug query error: %d)",
            static_cast<int>(plugError));
        SetPortState(eVirtualPortStateMask_VirtCreateError, true);
        return 1;
    }
    SetPortState(eVirtualPortStateMask_VirtCreated, true);
    SetPlugRequest(nullptr);
    // The bit is read back because SetPortState may have refused it, for example if the port's
    // state changed while the device was being opened. In that case the plug is undone below
    // instead of being reported as a connection.
    if ((m_stateMask.load() & eVirtualPortStateMask_VirtCreated) != 0) {
        ReportConnectionChange(true);
        return 0;
    }
    Log(0, AT("CompletePlug", 2130),
        "Invalid port state: %s. Absent: eVirtualPortStateMask_VirtCreating",
        PortStateText().c_str());
    OnDisconnecting(0);
    const PortInfo info = GetPortInfo(0);
    Log(3, AT("CompletePlug", 2135),
        "Port idx: <%d>, call QmZelUnplugPort(pPort: %d -> vPort: %d) (index: %d)",
        static_cast<int>(info.DriverIndex), static_cast<int>(info.PortNumber),
        static_cast<int>(info.VirtualPortNumber), static_cast<int>(info.DriverIndex));
    UnplugZELPort();
    return 1;
}

// Needs VirtCreating set and VirtDeleting clear. Opens the device, settles its settings, starts
// the PortIo and issues the first read; false from any of these makes CompletePlug mark the plug
// as failed.
bool CVirtualPortBase::StartIo() {
    const std::uint32_t mask = m_stateMask.load();
    if ((mask & eVirtualPortStateMask_VirtCreating) == 0) {
        Log(0, AT("StartIo", 2150),
            "Invalid port state: %s. Absent: eVirtualPortStateMask_VirtCreating",
            PortStateText().c_str());
        OnRequestDone(-1, 0, 0);
        return false;
    }
    if ((mask & eVirtualPortStateMask_VirtDeleting) != 0) {
        Log(3, AT("StartIo", 2157), "Invalid port state: %s. Unplug was started",
            PortStateText().c_str());
        OnRequestDone(-1, 0, 0);
        return false;
    }
    // The request is reported done once the state checks pass, before the device is opened, so a
    // failure further down shows in the return value and not in this report.
    OnRequestDone(-1, 1, 0);
    // A port holds one device at a time. Opening another here would overwrite m_hPort and lose the
    // handle already in it.
    if (platform::IsValidHandle(PortHandle())) {
        return false;
    }
    std::uint32_t index;
    {
        std::lock_guard guard(m_infoMutex);
        index = m_portInfo.DriverIndex;
    }
    // Driver index 3 gives the path \\.\QuillomarkPTY_3.
    const std::string path =
        platform::Format("\\\\.\\%s%d", "QuillomarkPTY_", static_cast<int>(index));
    Log(3, AT("StartIo", 2172), "Attempt to open port <%s>...", path.c_str());
    const platform::HANDLE handle = platform::OpenDevice(path);
    if (!platform::IsValidHandle(handle)) {
        Log(0, AT("StartIo", 2176), "Unable to open port <%s>. GLE = %d", path.c_str(),
            static_cast<int>(platform::GetLastError()));
        return false;
    }
    // From here the handle is closed by StopIo, which takes it out of m_hPort, also when the first
    // read below fails.
    m_hPort = handle;
    Log(2, AT("StartIo", 2181), "Port <%s> opened. Handle = 0x%s", path.c_str(),
        platform::PointerText(handle).c_str());
    // Done before the PortIo starts, so the stored settings reach the device before its first
    // request is read.
    SettleNewDevice(handle);
    // The handler captures this without owning the port, so the port must outlive the PortIo's
    // callbacks; StopIo stops the PortIo for that reason among others.
    auto io = std::make_shared<PortIo>(
        handle,
        PortIo::Handler(
            [this](std::uint32_t result, PortRequestPtr& request, std::uint64_t bytes, PortIo* pool,
                   void*) { return ReadFuncDriverDataCallback(result, request, bytes, pool); }),
        this, m_pLogger, "ZelApi_PortIO");
    // Completions are handled on the driver's I/O thread that delivers them.
    io->RunInline(true);
    io->Start();
    {
        std::lock_guard guard(m_ioLock);
        m_portIo = io;
    }
    // Cleared before the first read, because clearing it afterwards could wipe out a value set by
    // a completion that had already run.
    m_readLoopEnded = false;
    if (ReadDriverRequest(io.get())) {
        Log(2, AT("StartIo", 2199), "process IO... start finished.");
        return true;
    }
    Log(0, AT("StartIo", 2202), "process IO... FAILED.");
    return false;
}

// Returns 0 when the driver let the port go and 1 otherwise. A queryError is logged but does not
// stop the teardown. Disconnecting is set first, which makes StartPlug turn down a new plug in the
// meantime.
std::uint32_t CVirtualPortBase::Unplug(std::uint32_t queryError) {
    Log(4, AT("Unplug", 2210), "...");
    if ((m_stateMask.load() & eVirtualPortStateMask_Disconnecting) == 0) {
        SetPortState(eVirtualPortStateMask_Disconnecting, true);
    }
    SetPortState(eVirtualPortStateMask_Connected, false);
    if (queryError != 0) {
        Log(0, AT("Unplug", 2216), "Plug failed (unplug query error: %d)",
            static_cast<int>(queryError));
    }
    // This change admits one unplug at a time. When it is refused, the returned bits tell the
    // reason for the log, and the call leaves before it touches the request, the I/O or the
    // driver.
    const std::uint32_t refused = SetPortState(eVirtualPortStateMask_VirtDeleting, true);
    if (refused != 0) {
        if ((refused & (eVirtualPortStateMask_VirtCreated | eVirtualPortStateMask_VirtCreating |
                        eVirtualPortStateMask_VirtCreateError)) != 0) {
            Log(3, AT("Unplug", 2223),
                "Invalid port state: %s. Absent: eVirtualPortStateMask_VirtCreated | "
                "eVirtualPortStateMask_VirtCreating | eVirtualPortStateMask_VirtCreateError",
                PortStateText().c_str());
        }
        if ((refused & eVirtualPortStateMask_VirtDeleting) != 0) {
            Log(3, AT("Unplug", 2229),
                "Invalid port state: %s. Port is unpluging or is already unplugged",
                PortStateText().c_str());
        }
        return 1;
    }
    CancelPlugRequest();
    // Copied before the teardown, so that the failure line below can still name the index the port
    // had.
    const PortInfo info = GetPortInfo(0);
    if (StopIoAndUnplug()) {
        ReportConnectionChange(false);
        SetPortState(eVirtualPortStateMask_Connected, false);
        SetPortState(eVirtualPortStateMask_VirtCreated, false);
        // OnUnplugRequest follows only if the port has also lost its Available bit; a port still
        // available stays ready for another StartPlug.
        if ((m_stateMask.load() & eVirtualPortStateMask_Available) == 0) {
            OnUnplugRequest();
        }
        return 0;
    }
    SetPortState(eVirtualPortStateMask_VirtCreateError, true);
    Log(0, AT("Unplug", 2245), "Plug (index: %d) (QmZelUnplugPort error: %d)",
        static_cast<int>(info.DriverIndex), static_cast<int>(queryError));
    return 1;
}

// I/O is stopped before the driver call, so no read is left running on a device that is being
// removed.
bool CVirtualPortBase::StopIoAndUnplug() {
    Log(4, AT("StopIoAndUnplug", 2260), "%s", GetPortInfo(0).Name.c_str());
    StopIo();
    Log(4, AT("StopIoAndUnplug", 2262), "Driver CbRead stoped.");
    std::uint32_t index;
    {
        std::lock_guard guard(m_infoMutex);
        // Copied because UnplugZELPort resets the member on success: with index 5 the member
        // becomes kNone, while FinallyUnpluged below still gets 5.
        index = m_portInfo.DriverIndex;
    }
    Log(4, AT("StopIoAndUnplug", 2279), "port idx: %d...", static_cast<int>(index));
    // Separates a driver call that failed from one never made for want of an index; both return
    // false, but only the first needs FinallyUnpluged.
    bool called = false;
    const bool unplugged = UnplugZELPort(&called);
    if (called) {
        // Also after a failed call: the driver index is gone for this port either way, and the
        // port must let go of itself.
        platform::LastErrorGuard keep;
        Log(4, AT("StopIoAndUnplug", 2286), "port idx: %d... call FinallyUnpluged()...",
            static_cast<int>(index));
        FinallyUnpluged(index);
        Log(4, AT("StopIoAndUnplug", 2289), "port idx: %d... call FinallyUnpluged()... end.",
            static_cast<int>(index));
    } else {
        Log(4, AT("StopIoAndUnplug", 2292), "port idx: %d... UnplugZELPort() failed.",
            static_cast<int>(index));
    }
    return unplugged;
}

// The order matters: the data path, then the PortIo, then what was held for it, and the handle
// last. On a port that never started, or was already stopped, the empty pointer and the invalid
// handle are skipped.
void CVirtualPortBase::StopIo() {
    Log(4, AT("StopIo", 2300), "port: %d ...", static_cast<int>(PortNumber()));
    // A completion handing data to the ring gives up on the receive lock, which an unplug holds
    // while it waits here for the completions.
    StopDataPath();
    std::shared_ptr<PortIo> io;
    {
        std::lock_guard guard(m_ioLock);
        // Moved out under the lock and stopped outside it, so Stop can wait for completions
        // without holding m_ioLock, and others find m_portIo empty meanwhile.
        io = std::move(m_portIo);
    }
    if (io) {
        io->Stop();
        io.reset();
    }
    // Nothing is held for this port any more: the ports that wait for its room go on, and a
    // read of its own that waited for a peer's room is never posted.
    m_writeBacklog = 0;
    ReleaseHeldSenders();
    MarkPlugCompleted();
    {
        std::lock_guard guard(m_readHoldLock);
        m_holdRequested = false;
        m_readHeld = false;
        m_heldRequest.reset();
    }
    // The exchange leaves an invalid handle behind, so one caller gets the real one and closes it
    // once.
    const platform::HANDLE handle = m_hPort.exchange(platform::INVALID_HANDLE_VALUE);
    if (platform::IsValidHandle(handle)) {
        // A later device may get the same handle value: it holds nothing of this one's.
        std::lock_guard guard(m_deviceSettingsLock);
        // PushPinout and PushRealSpeed hold this same lock throughout their driver calls, so the
        // handle is not closed in the middle of one.
        m_deviceSettings = DeviceSettings{};
        platform::CloseObjectHandle(handle);
    }
    Log(4, AT("StopIo", 2313), "port: %d ... end.", static_cast<int>(PortNumber()));
}

// The caller must hold m_deviceSettingsLock for as long as it uses the returned reference. A
// handle other than the recorded one starts an empty record, with nothing counted as held.
CVirtualPortBase::DeviceSettings& CVirtualPortBase::DeviceSettingsOf(platform::HANDLE handle) {
    if (m_deviceSettings.handle != handle) {
        m_deviceSettings = DeviceSettings{};
        m_deviceSettings.handle = handle;
    }
    return m_deviceSettings;
}

// Records the defaults as what a new device already holds, then pushes what the port has stored. A
// stored value equal to its default costs no driver call: a stored real speed of 0 matches the
// recorded 0 and PushRealSpeed returns early.
void CVirtualPortBase::SettleNewDevice(platform::HANDLE handle) {
    {
        const platform::driver::Wiring fresh;
        std::lock_guard guard(m_deviceSettingsLock);
        DeviceSettings& held = DeviceSettingsOf(handle);
        held.pinoutHeld = true;
        held.pinout = fresh.pinout;
        held.dtrToDcd = fresh.dtrToDcd ? 1 : 0;
        held.dtrToRi = fresh.dtrToRi ? 1 : 0;
        held.realSpeedHeld = true;
        held.realSpeed = 0;  // bitrate emulation starts off
    }
    // The lock above is released by now, because both push methods take it themselves.
    if (m_pinoutStored.load()) {
        PushPinout(handle);
    }
    if (m_realSpeedStored.load()) {
        PushRealSpeed(handle);
    }
}

void CVirtualPortBase::PushPinout(platform::HANDLE handle) {
    if (!platform::IsValidHandle(handle)) {
        return;  // no device yet: StartIo hands the stored pinout to it
    }
    std::lock_guard guard(m_deviceSettingsLock);
    DeviceSettings& held = DeviceSettingsOf(handle);
    // Loaded under the lock, so when two pushes overlap, the one that gets the lock last sends the
    // newest values.
    const std::uint32_t pinout = m_pinout.load();
    const std::uint32_t dtrToDcd = m_dtrToDcd.load();
    const std::uint32_t dtrToRi = m_dtrToRi.load();
    if (held.pinoutHeld && held.pinout == pinout && held.dtrToDcd == dtrToDcd &&
        held.dtrToRi == dtrToRi) {
        return;
    }
    // A failed call leaves pinoutHeld false, so the next push with the same values goes to the
    // driver again instead of being taken for a repeat.
    held.pinoutHeld = QmZelPinout(handle, pinout, dtrToDcd, dtrToRi) != 0;
    held.pinout = pinout;
    held.dtrToDcd = dtrToDcd;
    held.dtrToRi = dtrToRi;
}

// Works like PushPinout: an unchanged value is skipped, and one the driver refused is tried again
// on the next push.
void CVirtualPortBase::PushRealSpeed(platform::HANDLE handle) {
    if (!platform::IsValidHandle(handle)) {
        return;
    }
    std::lock_guard guard(m_deviceSettingsLock);
    DeviceSettings& held = DeviceSettingsOf(handle);
    const std::uint32_t realSpeed = m_realSpeed.load();
    if (held.realSpeedHeld && held.realSpeed == realSpeed) {
        return;
    }
    held.realSpeedHeld = QmZelRealSpeed(handle, realSpeed) != 0;
    held.realSpeed = realSpeed;
}

// Returns true only if the driver reported success. The optional called becomes true once the
// driver was asked, whatever it answered, and stays false for a port without an index.
bool CVirtualPortBase::UnplugZELPort(bool* called) {
    if (called != nullptr) {
        *called = false;
    }
    PortInfo info = GetPortInfo(0);
    Log(4, AT("UnplugZELPort", 2320), "portObj index: %d...", static_cast<int>(info.DriverIndex));
    if (info.DriverIndex == kNone) {
        Log(4, AT("UnplugZELPort", 2322), "... failed. [Idx: -1]");
        return false;
    }
    Log(3, AT("UnplugZELPort", 2325), "call QmZelUnplugPortEx(Vport: %d [%s])...",
        static_cast<int>(info.PortNumber), info.Name.c_str());
    const int result = QmZelUnplugPortEx(info.DriverIndex, info.UnplugText.c_str(), 0);
    // Taken right after the driver call, so that the error it left survives the locking and
    // logging below.
    platform::LastErrorGuard keep;
    // The index is forgotten only on success; a repeated unplug then stops at the kNone check and
    // does not name a port the driver may have given to someone else.
    if (result != 0) {
        std::lock_guard guard(m_infoMutex);
        m_portInfo.DriverIndex = kNone;
    }
    Log(3, AT("UnplugZELPort", 2333), "call QmZelUnplugPortEx(Vport: %d [%s])... result: %d.",
        static_cast<int>(info.PortNumber), info.Name.c_str(), result);
    if (called != nullptr) {
        *called = true;
    }
    return result != 0;
}

// Decides by state whether the port may be unplugged now. An opening port has its open aborted and
// goes on to AsyncUnplug, as does an idle created one; ports that are not created, closing or
// opened stop here. continueOut may be null and otherwise receives that decision.
std::uint32_t CVirtualPortBase::Unavailable(bool* continueOut) {
    Log(3, AT("Unavailable", 2350), "...");
    SetPortState(eVirtualPortStateMask_Available, false);
    bool proceed = true;
    std::uint32_t result = 0;
    const std::uint32_t mask = m_stateMask.load();
    if ((mask & eVirtualPortStateMask_VirtCreated) == 0) {
        Log(3, AT("Unavailable", 2356), "removing... not marked as Created.");
        result = platform::ERROR_OPERATION_ABORTED;
        proceed = false;
    } else if ((mask & eVirtualPortStateMask_VirtOpening) != 0) {
        ConfirmOpen(0, platform::ERROR_OPERATION_ABORTED);
    } else if ((mask & eVirtualPortStateMask_VirtClosing) != 0) {
        // A zero from ConfirmClose gives result 0 and a done report of 1; anything else gives
        // ERROR_OPERATION_ABORTED and a report of 0.
        const std::uint32_t closed = ConfirmClose(0);
        result = closed != 0 ? platform::ERROR_OPERATION_ABORTED : 0;
        OnRequestDone(-1, closed == 0 ? 1 : 0, 0);
        proceed = false;
    } else if ((mask & eVirtualPortStateMask_VirtOpened) != 0) {
        // The virtual port is still in use, so it stays plugged; its modem status is set to 0 and
        // it is reported as a port without its physical side.
        QmZelModemStatus(PortHandle(), 0);
        ReservedA();
        ReportPortOccupied(true, false);
        Log(3, AT("Unavailable", 2370), "port physically unplugged ... Do not unplug opened.");
        OnRequestDone(-1, 1, 0);
        proceed = false;
    }
    if (continueOut != nullptr) {
        *continueOut = proceed;
    }
    // Runs in every case, also for a port not yet created, whose plug request may still be waiting
    // for the driver.
    if (CancelPlugRequest()) {
        Log(3, AT("Unavailable", 2378), "Driver PlugRequest cancelled.");
    }
    if (proceed && result == 0) {
        result = AsyncUnplug(0, nullptr) ? 1 : 0;
    }
    Log(3, AT("Unavailable", 2383), "...end. bContinue: %d", proceed ? 1 : 0);
    return result;
}
