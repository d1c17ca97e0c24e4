// The driver-control library: the calls through which the service plugs virtual COM ports,
// answers the opens and closes of the programs that use them, and sets their modem lines,
// pinout and bitrate emulation. Text is UTF-8; results are non-zero on success, with the
// thread's last error set as Windows sets it (ERROR_INVALID_HANDLE for a handle that is not a
// port device).
//
// The session (QmZelInitApi) answers a bus handle, an IoDevice of platform/io: a plug call takes
// an OVERLAPPED, returns TRUE with the pending word set, and its completion comes later through
// the bus handle's completion sink with the driver index written to the caller's buffer; a
// cancel (CancelDeviceIo on the bus handle) before that completion rolls the port back and
// completes it with ERROR_OPERATION_ABORTED. Each plugged port is the device
// "\\.\QuillomarkPTY_<index>" (platform::OpenDevice): its reads of 1168 bytes always pend and each
// completes with as many whole driver packets as it holds (DriverPacket.h), in the order they
// came: a program's data ahead of its close, a close ahead of the next program's open; its writes
// carry SerialData records toward the program, and those sent for a program whose close was
// taken are dropped. Each program's session has a pseudo-terminal of its own (PtyTerminal.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/driver/BackEnd.h"
#include "platform/io.h"

// The result record a plug call fills in (its status 0 is success).
struct PlugResultInfo {
    std::uint32_t Status;
    std::uint32_t LastError;
    std::uint32_t NumberOfProcesses;
    std::uint32_t InitBufLen;
    std::uint32_t FinalBufLen;
    std::uint32_t NumberOfAttempts;
    std::uint32_t CommonBufLen;
    std::uint32_t LogonSessionCount;
};
static_assert(sizeof(PlugResultInfo) == 32);

// Logon-session details of a plug. This library never hands a list out: the out pointer is
// always set to null.
struct LogonSessionList;

platform::HANDLE QmZelInitApi();
int QmZelCloseApi();
int QmZelSetProductInfo(const char* productCode);

int QmZelPluginPortEx(const char* portName, const char* deviceDescription, const char* plugText,
                      const void* reserved1, const void* reserved2, const void* reserved3,
                      std::uint32_t sessionId, std::uint32_t isolation, std::uint32_t* driverIndex,
                      std::uint32_t driverIndexSize, std::uint32_t* pending,
                      platform::OVERLAPPED* overlapped, void* performance, PlugResultInfo* result,
                      LogonSessionList** logonSessions, std::uint32_t flags);
// As above for a port known by its COM number only; it is plugged as "COM<number>".
int QmZelPluginPort(std::uint32_t portNumber, const char* deviceDescription, const char* plugText,
                    const void* reserved1, const void* reserved2, const void* reserved3,
                    std::uint32_t sessionId, std::uint32_t isolation, std::uint32_t* driverIndex,
                    std::uint32_t driverIndexSize, std::uint32_t* pending,
                    platform::OVERLAPPED* overlapped, void* performance, PlugResultInfo* result,
                    LogonSessionList** logonSessions, std::uint32_t flags);
int QmZelUnplugPortEx(std::uint32_t driverIndex, const char* productCode, std::uint32_t flags);
// The driver index of the plugged port COM<number>, or 0xFFFFFFFF.
std::uint32_t QmZelGetPortIndex(std::uint32_t portNumber);

int QmZelOpenStatus(platform::HANDLE port, std::uint32_t status);
int QmZelCloseAccepted(platform::HANDLE port);
int QmZelRequestState(platform::HANDLE port);
int QmZelLineStatus(platform::HANDLE port, std::uint8_t lineStatus);
int QmZelModemStatus(platform::HANDLE port, std::uint8_t modemStatus);
int QmZelPinout(platform::HANDLE port, std::uint32_t pinout, std::uint32_t dtrToDcd,
                std::uint32_t dtrToRi);
int QmZelRealSpeed(platform::HANDLE port, std::uint32_t on);
int QmZelFixedBaudRate(platform::HANDLE port, std::uint32_t value1, std::uint32_t value2);
int QmZelFixedLineControl(platform::HANDLE port, std::uint32_t value1, std::uint32_t value2,
                          std::uint32_t value3, std::uint32_t value4);
int QmZelFixedFlowControl(platform::HANDLE port, std::uint32_t value1, std::uint32_t value2);
int QmZelTimeoutsMul(platform::HANDLE port, std::uint32_t multiplier);

namespace platform::driver {

class ApplicationFace;

struct DriverOptions {
    std::shared_ptr<IBackEnd> backEnd;          // null: pseudo-terminals
    std::shared_ptr<IPortPublisher> publisher;  // null: ports are not published
};

// Taken by the next QmZelInitApi.
void SetDriverOptions(DriverOptions options);

// The numbers of ports about to be plugged together (an enable's stored pairs), so that the
// session spreads its I/O threads for the whole batch; an empty list once they are plugged. The
// latest list holds; without one each port is placed as it comes.
void ExpectPlugs(const std::vector<std::uint32_t>& portNumbers);

// The application face of a plugged port, by COM name; null when no such port is plugged.
std::shared_ptr<ApplicationFace> FindApplicationFace(const std::string& comName);
// Bytes the service wrote to the port while its program did not read them and that were dropped.
std::uint64_t DroppedBytes(const std::string& comName);

}  // namespace platform::driver
