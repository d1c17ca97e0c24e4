// The exported functions. Each BOOL export that works through the library state returns FALSE
// at once, leaving the last error alone, while the library is not initialised; otherwise it
// leaves 0 or an API error code in the calling thread's last error.
#include <cstdio>
#include <cstring>

#include "sdk/DLL/API/ApiErrors.h"
#include "sdk/DLL/API/ApiLog.h"
#include "sdk/DLL/API/LibraryState.h"
#include "sdk/DLL/API/qmzelkapi.h"
#include "src/service/protocol/ApiRecords.h"

using zelkapi::CZelkApi;
using zelkapi::QmZelkPortRecordMap;
using zelkapi::StateRef;

namespace {

namespace protocol = tandemix::protocol;

// Returns FALSE so that an export can record its error and leave in one statement.
QmZelkBool Fail(std::uint32_t code) {
    zelkapi::SetLastApiError(code);
    return QMZELK_FALSE;
}

// Clears the error of an earlier call, so a successful export does not leave a stale code behind.
QmZelkBool Succeed() {
    zelkapi::SetLastApiError(qmzelkErrorOk);
    return QMZELK_TRUE;
}

void LogEntry(const char* method, std::uint32_t line) {
    zelkapi::ApiLog(IQmLogger::kTrace, "CZelkApi::%s:  (%u): ...", method, line);
}

// The outcome of a request: its status mapped to an API error code, the error line written for
// a failure.
QmZelkBool Finish(std::uint32_t status, const char* method, std::uint32_t line) {
    // The service answers with system status codes, which callers of the API do not expect; they
    // see only the mapped code. The last error is set on both paths, so an export can return this
    // result directly.
    const std::uint32_t code = CZelkApi::ConvertWin32Error(status);
    if (code == qmzelkErrorOk) {
        return Succeed();
    }
    zelkapi::ApiLog(IQmLogger::kError, "CZelkApi::%s: (%u): Internal error: %s.", method, line,
                    zelkapi::QmZelkErrorCodeName(code));
    return Fail(code);
}

// The physical cache, or the failure already finished.
bool ReadPhysical(const StateRef& state, QmZelkPortRecordMap* physical, const char* method,
                  std::uint32_t line) {
    // Null for the second map, since only the physical ports are wanted here. A false result has
    // already been logged and stored as the last error, so callers just return FALSE.
    const std::uint32_t status = state->Service()->GetPorts(physical, nullptr);
    return Finish(status, method, line) != QMZELK_FALSE;
}

// The counterpart of ReadPhysical: the virtual ports go into the second map and the first is null.
bool ReadVirtual(const StateRef& state, QmZelkPortRecordMap* ports, const char* method,
                 std::uint32_t line) {
    const std::uint32_t status = state->Service()->GetPorts(nullptr, ports);
    return Finish(status, method, line) != QMZELK_FALSE;
}

// Reduces a caller's flag to 0 or 1, so that 5 reaches the service as 1.
std::uint32_t Bit(std::uint32_t value) {
    return value != 0 ? 1 : 0;
}

}  // namespace

extern "C" {

// Returns the code itself and not a BOOL, so the caller learns the reason for a failure without
// asking for the last error.
QMZELKAPI_EXPORT uint32_t QmZelkApiInit(QmZelkEventCallback callback, uint64_t context) {
    return zelkapi::ApiInit(callback, context);
}

QMZELKAPI_EXPORT QmZelkBool QmZelkApiUninit(uint64_t context) {
    return zelkapi::ApiUninit(context);
}

QMZELKAPI_EXPORT uint32_t QmZelkGetLastError(void) {
    // Without the library state the other exports fail without storing a code, so a fixed one is
    // returned here instead of whatever the thread last held.
    if (!zelkapi::IsInitialised()) {
        return qmzelkErrorApiInternalError;
    }
    return zelkapi::LastApiError();
}

// Takes no StateRef and leaves the last error alone, so a message can be fetched before
// initialisation or after a failed one.
QMZELKAPI_EXPORT size_t QmZelkGetErrorMessageA(uint32_t code, char* buffer, size_t size) {
    return zelkapi::CopyErrorMessageA(code, buffer, size);
}

QMZELKAPI_EXPORT size_t QmZelkGetErrorMessageW(uint32_t code, wchar_t* buffer, size_t size) {
    return zelkapi::CopyErrorMessageW(code, buffer, size);
}

// The order of checks here recurs in the exports below: library state, entry log line, arguments,
// service, then the request. A call with a bad argument is therefore still logged.
QMZELKAPI_EXPORT QmZelkBool QmZelkGetInfo(QmZelkInfo* info) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    zelkapi::ApiLog(IQmLogger::kInfo, "CZelkApi::GetInfo:  (%u): ...", 232);
    if (info == nullptr) {
        return Fail(qmzelkErrorInvalidParameter);
    }
    // Cleared before the service is asked, so a later failure leaves the caller with zeroes and
    // not with old contents.
    std::memset(info, 0, sizeof(*info));
    if (state->Service() == nullptr) {
        zelkapi::ApiLog(IQmLogger::kError, "CZelkApi::GetInfo:  (%u): Internal error: %d.", 337,
                        qmzelkErrorApiInternalError);
        return Fail(qmzelkErrorApiInternalError);
    }
    protocol::QmZelkServiceVersion version;
    const std::uint32_t code =
        CZelkApi::ConvertWin32Error(state->Service()->GetVersionInfo(&version));
    if (code != qmzelkErrorOk) {
        zelkapi::ApiLog(IQmLogger::kError, "CZelkApi::GetInfo:  (%u): Get version info error: %d.",
                        254, static_cast<int>(code));
        return Fail(code);
    }
    // snprintf cuts a text that is too long and still ends it with a 0. The temporary string lives
    // until the call returns, so its c_str() is valid throughout.
    std::snprintf(info->VersionText, sizeof(info->VersionText), "%s",
                  protocol::VersionTextString(version.Text).c_str());
    return Succeed();
}

// Answers from constants built into the library, so it needs no service and works while Service()
// is null.
QMZELKAPI_EXPORT QmZelkBool QmZelkGetApiVersion(QmZelkVersion* version) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("GetApiVersion", 1144);
    if (version == nullptr) {
        return Fail(qmzelkErrorInvalidParameter);
    }
    std::memset(version, 0, sizeof(*version));
    version->Version = protocol::kProgramVersion;
    std::snprintf(version->Text, sizeof(version->Text), "%s", protocol::kProgramVersionText);
    return QMZELK_TRUE;  // the last error stays as it was
}

QMZELKAPI_EXPORT QmZelkBool QmZelkGetRequiredApiVersion(QmZelkVersion* version) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("GetApiRequiredVersion", 1163);
    if (version == nullptr) {
        return Fail(qmzelkErrorInvalidParameter);
    }
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    // Starts as this program's version and is passed by address to InformApiVersion; what it holds
    // after a successful call is what the caller receives.
    protocol::QmZelkVersion service = protocol::QmZelkVersion::ThisProgram();
    std::uint32_t compatible = 0;
    const std::uint32_t status = state->Service()->InformApiVersion(&service, &compatible);
    if (status != platform::ERROR_SUCCESS) {
        // A failed request clears the caller's structure, while the earlier failures for a null
        // argument or no service do not write to it.
        std::memset(version, 0, sizeof(*version));
        return Finish(status, "GetApiRequiredVersion", 1191);
    }
    version->Version = service.Version;
    // Copies the full size of the caller's array, so service.Text must be at least that large.
    std::memcpy(version->Text, service.Text.data(), sizeof(version->Text));
    return Succeed();
}

// Asks the service for the physical ports and stores the result in the library state before giving
// the count, so that indexes passed to QmZelkGetPhysical refer to a fixed list. Call this first,
// and again to see changed ports.
QMZELKAPI_EXPORT QmZelkBool QmZelkEnumPhysical(uint32_t* count) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("EnumPhysical", 397);
    if (count == nullptr) {
        return Fail(qmzelkErrorInvalidParameter);
    }
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    QmZelkPortRecordMap physical;
    // The helper has already logged the failure and set the last error; calling Fail here would
    // replace the mapped code.
    if (!ReadPhysical(state, &physical, "EnumPhysical", 440)) {
        return QMZELK_FALSE;
    }
    state->SetPhysicalSnapshot(physical);
    *count = static_cast<std::uint32_t>(physical.size());
    return Succeed();
}

// Reads by index from the library state without asking the service, which is why there is no
// service check. An index past the end gives qmzelkErrorNoMoreItems, so a caller can also loop
// until that code appears.
QMZELKAPI_EXPORT QmZelkBool QmZelkGetPhysical(uint32_t index, uint32_t* portNo) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("GetPhysical", 451);
    if (portNo == nullptr) {
        return Fail(qmzelkErrorInvalidParameter);
    }
    const auto record = state->PhysicalAt(index);
    if (!record) {
        return Fail(qmzelkErrorNoMoreItems);
    }
    *portNo = record->Pair.PortNo1;
    return Succeed();
}

// Asks the service afresh and does not use the stored snapshot, so it takes a port number, not an
// index, and works without a prior QmZelkEnumPhysical.
QMZELKAPI_EXPORT QmZelkBool QmZelkGetPhysicalInfo(uint32_t portNo, uint32_t* info) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("GetPhysicalInfo", 484);
    if (info == nullptr) {
        return Fail(qmzelkErrorInvalidParameter);
    }
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    QmZelkPortRecordMap physical;
    if (!ReadPhysical(state, &physical, "GetPhysicalInfo", 523)) {
        return QMZELK_FALSE;
    }
    // The map is keyed by port number. ReadPhysical has set the last error to success by now, so a
    // missing port must go through Fail to replace it.
    const auto found = physical.find(portNo);
    if (found == physical.end()) {
        zelkapi::ApiLog(IQmLogger::kError,
                        "CZelkApi::GetPhysicalInfo: (%u): Can't found the port whith number(%u).",
                        510, portNo);
        return Fail(qmzelkErrorNoSuchPort);
    }
    *info = found->second.PhysicalInfo;
    return Succeed();
}

// Works like QmZelkEnumPhysical for virtual ports, but the records are first turned into pairs by
// PairsOf, and the count is of those pairs, not of ports.
QMZELKAPI_EXPORT QmZelkBool QmZelkEnumPairs(uint32_t* count) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("EnumPairs", 533);
    if (count == nullptr) {
        return Fail(qmzelkErrorInvalidParameter);
    }
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    QmZelkPortRecordMap ports;
    if (!ReadVirtual(state, &ports, "EnumPairs", 557)) {
        return QMZELK_FALSE;
    }
    const auto pairs = zelkapi::PairsOf(ports);
    state->SetPairSnapshot(pairs);
    *count = static_cast<std::uint32_t>(pairs.size());
    return Succeed();
}

// The pair comes from the library state, filled by QmZelkEnumPairs. Both pointers are checked
// before either is written, so a failed call changes neither.
QMZELKAPI_EXPORT QmZelkBool QmZelkGetPair(uint32_t index, uint32_t* portNo1, uint32_t* portNo2) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("GetPair", 598);
    if (portNo1 == nullptr || portNo2 == nullptr) {
        return Fail(qmzelkErrorInvalidParameter);
    }
    const auto pair = state->PairAt(index);
    if (!pair) {
        return Fail(qmzelkErrorNoMoreItems);
    }
    *portNo1 = pair->PortNo1;
    *portNo2 = pair->PortNo2;
    return Succeed();
}

QMZELKAPI_EXPORT QmZelkBool QmZelkGetPairInfo(uint32_t portNo1, uint32_t portNo2,
                                              QmZelkPairInfo* info) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("GetPairInfo", 633);
    if (info == nullptr) {
        return Fail(qmzelkErrorInvalidParameter);
    }
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    protocol::QmZelkPortRecord r1;
    protocol::QmZelkPortRecord r2;
    bool found = false;
    const std::uint32_t status =
        state->Service()->GetVirtualPair(portNo1, portNo2, &r1, &r2, &found);
    if (Finish(status, "GetPairInfo", 695) == QMZELK_FALSE) {
        return QMZELK_FALSE;
    }
    // The request can succeed without a match. Finish has then already recorded success, so it is
    // called again with a not-found status to log the failure and overwrite that.
    if (!found) {
        return Finish(platform::ERROR_NOT_FOUND, "GetPairInfo", 695);
    }
    // Each record names its own port as PortNo1, so the second port comes from r2.Pair.PortNo1.
    // The pair's settings and Enabled are read from r1 alone; the open state, Pid and Overlapped
    // are per port and come from both records.
    info->PortNo1 = r1.Pair.PortNo1;
    info->PortNo2 = r2.Pair.PortNo1;
    info->BitrateEmulation = r1.Pair.BitrateEmulation;
    info->Pinout = r1.Pair.Pinout;
    info->DtrToDcd = r1.Pair.DtrToDcd;
    info->DtrToRi = r1.Pair.DtrToRi;
    info->Enabled = r1.Enabled;
    info->PortOpened1 = r1.PortOpened;
    info->PortOpened2 = r2.PortOpened;
    info->Pid1 = r1.Pid;
    info->Pid2 = r2.Pid;
    info->Overlapped1 = r1.Overlapped;
    info->Overlapped2 = r2.Overlapped;
    return Succeed();
}

// A loopback is stored as a pair whose second port is 0. The other arguments are, in order, bit
// rate emulation off, the loopback pinout, DtrToDcd on and DtrToRi off.
QMZELKAPI_EXPORT QmZelkBool QmZelkSetLoopback(uint32_t portNo) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("SetLoopback", 780);
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    const std::uint32_t status =
        state->Service()->AddPair(portNo, 0, 0, qmzelkPinoutLoopback, 1, 0);
    return Finish(status, "SetLoopback", 793);
}

QMZELKAPI_EXPORT QmZelkBool QmZelkSetPair(uint32_t portNo1, uint32_t portNo2) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("SetPair", 706);
    // Equal ports mean a loopback: (5, 5) reaches the service as port 5 with 0 and the loopback
    // pinout. The state reference is still held while QmZelkSetLoopback takes its own, so one
    // thread must be able to hold two at once.
    if (portNo1 == portNo2) {
        return QmZelkSetLoopback(portNo1);
    }
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    // The same defaults as for a loopback, except for the full pinout: no bit rate emulation,
    // DtrToDcd on, DtrToRi off.
    const std::uint32_t status =
        state->Service()->AddPair(portNo1, portNo2, 0, qmzelkPinoutFull, 1, 0);
    return Finish(status, "SetPair", 722);
}

QMZELKAPI_EXPORT QmZelkBool QmZelkSetPairEx(const QmZelkPair* pair) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("SetPairEx", 737);
    if (pair == nullptr) {
        return Fail(qmzelkErrorInvalidParameter);
    }
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    // The three flags are reduced to 0 or 1, while the pinout is a value and goes through
    // unchanged. Equal ports are not turned into a loopback here; the service gets them as given.
    const std::uint32_t status =
        state->Service()->AddPair(pair->PortNo1, pair->PortNo2, Bit(pair->BitrateEmulation),
                                  pair->Pinout, Bit(pair->DtrToDcd), Bit(pair->DtrToRi));
    return Finish(status, "SetPairEx", 765);
}

// Both port numbers go to the service as given, and a refusal comes back through Finish as an API
// code.
QMZELKAPI_EXPORT QmZelkBool QmZelkRemovePair(uint32_t portNo1, uint32_t portNo2) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("RemovePair", 809);
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    return Finish(state->Service()->RemovePair(portNo1, portNo2), "RemovePair", 822);
}

QMZELKAPI_EXPORT QmZelkBool QmZelkRemoveLoopback(uint32_t portNo) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("RemoveLoopback", 837);
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    // Port 0 as the second number matches the way QmZelkSetLoopback added the loopback.
    return Finish(state->Service()->RemovePair(portNo, 0), "RemoveLoopback", 850);
}

QMZELKAPI_EXPORT QmZelkBool QmZelkRemoveAll(void) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("RemoveAll", 863);
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    return Finish(state->Service()->RemoveAll(), "RemoveAll", 876);
}

// The value is passed on as given, without being reduced by Bit.
QMZELKAPI_EXPORT QmZelkBool QmZelkSetCheckUpdate(uint32_t check) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("SetCheckUpdate", 891);
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    return Finish(state->Service()->SetCheckUpdate(check), "SetCheckUpdate", 904);
}

// Takes no port number: the switch goes to the service as one request, with the value unchanged.
QMZELKAPI_EXPORT QmZelkBool QmZelkEnable(uint32_t enable) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("Enable", 919);
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    return Finish(state->Service()->EnablePorts(enable), "Enable", 932);
}

QMZELKAPI_EXPORT QmZelkBool QmZelkIsEnabled(uint32_t* enabled) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("IsEnabled", 947);
    if (enabled == nullptr) {
        return Fail(qmzelkErrorInvalidParameter);
    }
    if (state->Service() == nullptr) {
        return Fail(qmzelkErrorApiInternalError);
    }
    // The service call fills two values; the second is needed only to make the call and is
    // dropped. QmZelkGetProgramState returns both.
    std::uint32_t reserved = 0;
    const std::uint32_t status = state->Service()->GetProgramState(enabled, &reserved);
    return Finish(status, "IsEnabled", 968);
}

QMZELKAPI_EXPORT QmZelkBool QmZelkGetProgramState(uint32_t* enabled, uint32_t* reserved) {
    StateRef state;
    if (!state) {
        return QMZELK_FALSE;
    }
    LogEntry("GetProgramState", 1207);
    // The outcome is collected in one variable instead of returning early, so that the closing log
    // line covers all three ways to fail. A failed request thus writes two error lines, one from
    // Finish and one below.
    QmZelkBool result = QMZELK_FALSE;
    if (enabled == nullptr || reserved == nullptr) {
        result = Fail(qmzelkErrorInvalidParameter);
    } else if (state->Service() == nullptr) {
        result = Fail(qmzelkErrorApiInternalError);
    } else {
        const std::uint32_t status = state->Service()->GetProgramState(enabled, reserved);
        result = Finish(status, "GetProgramState", 1230);
    }
    if (result == QMZELK_FALSE) {
        zelkapi::ApiLog(IQmLogger::kError, "QmZelkGetProgramState:  (%u): Failed.", 915);
    }
    return result;
}

}  // extern "C"
