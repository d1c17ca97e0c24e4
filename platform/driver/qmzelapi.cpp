/*
 * Maps the flat calls of the driver-control library onto one shared session object and the ports
 * it holds. Calls on a port turn the handle into a port and run there on the port's own I/O
 * thread, either waited for or posted, while plugs and unplugs go to the session. QmZelInitApi has
 * to succeed before the other QmZel calls can do so, and options count only if set before it.
 * Outcomes are reported through the return value together with the thread's last error.
 */
#include "platform/driver/qmzelapi.h"

#include <mutex>

#include "platform/driver/ApplicationFace.h"
#include "platform/driver/DriverPort.h"
#include "platform/driver/DriverSession.h"
#include "platform/driver/PortDevice.h"
#include "platform/driver/PortLinks.h"
#include "platform/driver/PtyBackEnd.h"
#include "platform/errors.h"
#include "platform/text.h"

using namespace platform;
using namespace platform::driver;

namespace {

// The library's one session, as a driver-control library keeps its one driver connection.
struct Library {
    // Guards the two members below. Most calls hold it just long enough to copy the session
    // pointer.
    std::mutex lock;
    DriverOptions options;
    std::shared_ptr<DriverSession> session;

    static Library& Instance() {
        // Allocated once and not deleted, so it is still there for threads and static destructors
        // that call in while the process ends.
        static Library* const library = new Library;
        return *library;
    }
};

// Hands out a shared copy, so a session in use by one call stays alive when QmZelCloseApi drops
// the library's own pointer meanwhile. Null before the init and after the close.
std::shared_ptr<DriverSession> Session() {
    Library& library = Library::Instance();
    std::lock_guard guard(library.lock);
    return library.session;
}

int Result(std::uint32_t error) {
    SetLastError(error);
    return error == ERROR_SUCCESS ? 1 : 0;
}

// The port behind a port-device handle; null with the last error set.
std::shared_ptr<DriverPort> PortOf(HANDLE handle) {
    auto device = std::dynamic_pointer_cast<PortDevice>(FindDevice(handle));
    // An unknown handle and a handle to another kind of device both end here, since the cast gives
    // null for either.
    if (!device) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto port = device->Port();
    // A device object can outlast its port, so a valid handle may have no port behind it any more.
    if (!port) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    }
    return port;
}

// Runs the call on the port's I/O thread and sets the last error from its result.
int OnPort(HANDLE handle, const std::function<std::uint32_t(DriverPort&)>& call) {
    auto port = PortOf(handle);
    auto session = Session();
    if (!port || !session) {
        // Without a port the error PortOf left is passed on; with a port but no session the handle
        // counts as invalid.
        return Result(port ? ERROR_INVALID_HANDLE : GetLastError());
    }
    std::uint32_t error = ERROR_DEVICE_NOT_CONNECTED;
    // The port may be unplugged between the lookup and this point, so Removed is asked again on
    // the loop thread. The error set beforehand stands if the loop does not run the call at all.
    port->Loop().Run([&] { error = port->Removed() ? ERROR_DEVICE_NOT_CONNECTED : call(*port); });
    return Result(error);
}

// A call that only sets state, and fails only for a port that is gone. From the I/O thread of
// another loop (a completion handled there, passing a record of its port's program on to this
// port) it is posted rather than waited for: two loops that waited on each other would stall.
// It still reaches the port after every write that thread posted to it before.
int OnPortPosted(HANDLE handle, std::function<void(DriverPort&)> call) {
    auto port = PortOf(handle);
    if (!port || !Session()) {
        return Result(port ? ERROR_INVALID_HANDLE : GetLastError());
    }
    // A thread that is no loop's thread may wait, and on the port's own loop there is no second
    // loop to wait for, so both take the waited path.
    if (!EventLoop::OnAnyLoopThread() || port->Loop().OnLoopThread()) {
        return OnPort(handle, [&call](DriverPort& p) {
            call(p);
            return ERROR_SUCCESS;
        });
    }
    // The caller's frame may be gone when this runs, so the port is held by a shared pointer and
    // the call is moved in. Success tells only that the call was queued: a port removed before its
    // turn skips it without a word.
    const bool posted = port->Loop().Post([port, call = std::move(call)] {
        if (!port->Removed()) {
            call(*port);
        }
    });
    return Result(posted ? ERROR_SUCCESS : ERROR_DEVICE_NOT_CONNECTED);
}

int Plug(const std::string& name, std::uint32_t* driverIndex, std::uint32_t driverIndexSize,
         std::uint32_t* pending, OVERLAPPED* overlapped, PlugResultInfo* result,
         LogonSessionList** logonSessions) {
    // The outputs are cleared ahead of every check, so an early error return does not leave old
    // values in them.
    if (logonSessions != nullptr) {
        *logonSessions = nullptr;
    }
    if (pending != nullptr) {
        *pending = 0;
    }
    auto session = Session();
    if (!session) {
        return Result(ERROR_INVALID_HANDLE);
    }
    const std::string comName = CanonicalComName(name);
    if (comName.empty()) {
        return Result(ERROR_INVALID_NAME);
    }
    // The index buffer and the OVERLAPPED are needed beyond this call, until the completion, so a
    // plug without them is refused before the session sees it.
    if (driverIndex == nullptr || driverIndexSize < sizeof(std::uint32_t) || pending == nullptr ||
        overlapped == nullptr) {
        return Result(ERROR_INVALID_PARAMETER);
    }
    const std::uint32_t error = session->Plug(comName, driverIndex, overlapped);
    // ERROR_IO_PENDING is the good outcome here and is recorded as status 0 with error 0; another
    // value gives status 1 and the error itself.
    if (result != nullptr) {
        *result = PlugResultInfo{};
        result->Status = error == ERROR_IO_PENDING ? 0 : 1;
        result->LastError = error == ERROR_IO_PENDING ? 0 : error;
    }
    if (error != ERROR_IO_PENDING) {
        return Result(error);
    }
    *pending = 1;
    // Result would turn ERROR_IO_PENDING into a return of 0, so the last error and the 1 are given
    // by hand.
    SetLastError(ERROR_IO_PENDING);
    return 1;
}

}  // namespace

namespace platform::driver {

void SetDriverOptions(DriverOptions options) {
    Library& library = Library::Instance();
    std::lock_guard guard(library.lock);
    library.options = std::move(options);
}

void ExpectPlugs(const std::vector<std::uint32_t>& portNumbers) {
    // Without a session the list is dropped, not kept for a later one.
    if (auto session = Session()) {
        session->ExpectPlugs(portNumbers);
    }
}

std::shared_ptr<ApplicationFace> FindApplicationFace(const std::string& comName) {
    auto session = Session();
    auto port = session ? session->FindPort(CanonicalComName(comName)) : nullptr;
    return port ? port->Face() : nullptr;
}

std::uint64_t DroppedBytes(const std::string& comName) {
    auto session = Session();
    auto port = session ? session->FindPort(CanonicalComName(comName)) : nullptr;
    std::uint64_t dropped = 0;
    if (port) {
        // The count is read on the port's loop thread, and the caller waits for it. The answer
        // stays 0 when no such port is plugged.
        port->Loop().Run([&] { dropped = port->DroppedBytes(); });
    }
    return dropped;
}

}  // namespace platform::driver

HANDLE QmZelInitApi() {
    Library& library = Library::Instance();
    // Held through the whole start, so two inits at once cannot both build a session: the second
    // finds the first one's and gets ERROR_ALREADY_EXISTS.
    std::lock_guard guard(library.lock);
    if (library.session) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    auto backEnd =
        library.options.backEnd ? library.options.backEnd : std::make_shared<PtyBackEnd>();
    auto session = std::make_shared<DriverSession>(std::move(backEnd), library.options.publisher);
    const std::uint32_t error = session->Start();
    if (error != ERROR_SUCCESS) {
        session->Close();
        SetLastError(error);
        return nullptr;
    }
    // Stored only after a good start, so other calls do not meet a half-started session.
    library.session = session;
    SetLastError(ERROR_SUCCESS);
    return session->Bus();
}

int QmZelCloseApi() {
    std::shared_ptr<DriverSession> session;
    {
        Library& library = Library::Instance();
        std::lock_guard guard(library.lock);
        // The pointer is taken out under the lock and closed after it is released. From here new
        // calls find no session, and of two closes at once only one gets it; the other answers
        // ERROR_INVALID_HANDLE.
        session.swap(library.session);
    }
    if (!session) {
        return Result(ERROR_INVALID_HANDLE);
    }
    session->Close();
    return Result(ERROR_SUCCESS);
}

int QmZelSetProductInfo(const char* productCode) {
    auto session = Session();
    if (!session) {
        return Result(ERROR_INVALID_HANDLE);
    }
    if (productCode == nullptr || *productCode == '\0') {
        return Result(ERROR_INVALID_PARAMETER);
    }
    session->SetProductCode(productCode);
    return Result(ERROR_SUCCESS);
}

int QmZelPluginPortEx(const char* portName, const char*, const char*, const void*, const void*,
                      const void*, std::uint32_t, std::uint32_t, std::uint32_t* driverIndex,
                      std::uint32_t driverIndexSize, std::uint32_t* pending, OVERLAPPED* overlapped,
                      void*, PlugResultInfo* result, LogonSessionList** logonSessions,
                      std::uint32_t) {
    // A std::string cannot be built from a null pointer, so a null name goes on as an empty one.
    return Plug(portName != nullptr ? portName : "", driverIndex, driverIndexSize, pending,
                overlapped, result, logonSessions);
}

int QmZelPluginPort(std::uint32_t portNumber, const char*, const char*, const void*, const void*,
                    const void*, std::uint32_t, std::uint32_t, std::uint32_t* driverIndex,
                    std::uint32_t driverIndexSize, std::uint32_t* pending, OVERLAPPED* overlapped,
                    void*, PlugResultInfo* result, LogonSessionList** logonSessions,
                    std::uint32_t) {
    return Plug(Format("COM%u", portNumber), driverIndex, driverIndexSize, pending, overlapped,
                result, logonSessions);
}

int QmZelUnplugPortEx(std::uint32_t driverIndex, const char*, std::uint32_t) {
    auto session = Session();
    if (!session) {
        return Result(ERROR_INVALID_HANDLE);
    }
    return Result(session->Unplug(driverIndex));
}

std::uint32_t QmZelGetPortIndex(std::uint32_t portNumber) {
    auto session = Session();
    if (!session) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    const std::uint32_t index = session->IndexOf(Format("COM%u", portNumber));
    // The last error tells the two failures apart: ERROR_NOT_FOUND when the port is not plugged,
    // ERROR_INVALID_HANDLE when there is no session.
    SetLastError(index == 0xFFFFFFFFu ? ERROR_NOT_FOUND : ERROR_SUCCESS);
    return index;
}

int QmZelOpenStatus(HANDLE port, std::uint32_t status) {
    // Waited for rather than posted, because the port itself decides the error that the caller
    // gets back.
    return OnPort(port, [status](DriverPort& p) {
        std::uint32_t error = ERROR_SUCCESS;
        p.OpenStatus(status, error);
        return error;
    });
}

int QmZelCloseAccepted(HANDLE port) {
    return OnPort(port, [](DriverPort& p) {
        std::uint32_t error = ERROR_SUCCESS;
        p.CloseAccepted(error);
        return error;
    });
}

int QmZelRequestState(HANDLE port) {
    return OnPortPosted(port, [](DriverPort& p) { p.RequestState(); });
}

int QmZelLineStatus(HANDLE port, std::uint8_t lineStatus) {
    return OnPortPosted(port, [lineStatus](DriverPort& p) { p.SetLineStatus(lineStatus); });
}

int QmZelModemStatus(HANDLE port, std::uint8_t modemStatus) {
    return OnPortPosted(port, [modemStatus](DriverPort& p) { p.SetModemStatus(modemStatus); });
}

int QmZelPinout(HANDLE port, std::uint32_t pinout, std::uint32_t dtrToDcd, std::uint32_t dtrToRi) {
    return OnPort(port, [=](DriverPort& p) {
        std::uint32_t error = ERROR_SUCCESS;
        p.SetPinout(pinout, dtrToDcd, dtrToRi, error);
        return error;
    });
}

int QmZelRealSpeed(HANDLE port, std::uint32_t on) {
    return OnPort(port, [on](DriverPort& p) {
        p.SetRealSpeed(on != 0);
        return ERROR_SUCCESS;
    });
}

// The fixed settings and the time-out multiplier are taken and have no effect: nothing in the
// service sets them.
int QmZelFixedBaudRate(HANDLE port, std::uint32_t, std::uint32_t) {
    // The empty call still goes through the port, so a bad handle or a removed port is reported as
    // for the other calls.
    return OnPort(port, [](DriverPort&) { return ERROR_SUCCESS; });
}

int QmZelFixedLineControl(HANDLE port, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    return OnPort(port, [](DriverPort&) { return ERROR_SUCCESS; });
}

int QmZelFixedFlowControl(HANDLE port, std::uint32_t, std::uint32_t) {
    return OnPort(port, [](DriverPort&) { return ERROR_SUCCESS; });
}

int QmZelTimeoutsMul(HANDLE port, std::uint32_t) {
    return OnPort(port, [](DriverPort&) { return ERROR_SUCCESS; });
}
