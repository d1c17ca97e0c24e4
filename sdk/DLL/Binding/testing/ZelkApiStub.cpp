// A scriptable stand-in for libqmzelkapi.so, for the tests of the programs that bind the library
// at run time. Built as a library named libqmzelkapi.so in a test folder of its own, beside a copy
// of the program under test. It talks to no service: the environment says what it answers, and it
// writes one line per call into standard error (the programs under test print only to standard
// output), so a test sees both what the program printed and what it asked of the library.
//
// Environment (read by QmZelkApiInit):
//   ZELKSTUB_INIT_RESULT=<code>          QmZelkApiInit returns this code and stays uninitialised
//   ZELKSTUB_FAIL=<export>=<code>,...    these exports return FALSE with that last error
//   ZELKSTUB_PHYSICAL=<port>,...         the physical ports
//   ZELKSTUB_PAIRS=<p1>,<p2>[,<bitrate>,<pinout>,<dcd>,<ri>,<overlapped1>,<overlapped2>];...
//   ZELKSTUB_EVENTS=<type>:<data>;...    raised on a thread of the library during the first call
//                                        after the init: "0:102", "0:null", "1:<p1>,<p2>,<type>",
//                                        "2:<enabled>", and any other type with one number
//   ZELKSTUB_TEXT_<code>=<UTF-8 text>    the text of an error code; other codes have none
// Built with ZELKSTUB_LACKS_PROGRAM_STATE it does not export QmZelkGetProgramState.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdk/DLL/API/qmzelkapi.h"

namespace {

// Answers the API's calls from a script held in environment variables and logs each call to
// standard error. QmZelkApiInit reads the script into the globals here, which the other exports
// then consult. An export that returns QmZelkBool, apart from QmZelkApiUninit, logs its arguments,
// then passes through Enter, which raises the scripted events once and applies the scripted
// failures. Only after that does it give its own answer. Calls that add, remove or enable leave
// the scripted state as it was.
struct StubPair {
    // The order is that of a ZELKSTUB_PAIRS entry, and QmZelkGetPairInfo relies on it by index.
    // Fields an entry omits stay 0, so "5,6" has bitrate 0.
    std::uint32_t fields[8] = {};  // p1, p2, bitrate, pinout, dcd, ri, overlapped1, overlapped2
};

struct StubFailure {
    std::string name;
    std::uint32_t code = 0;
};

bool g_initialised = false;
QmZelkEventCallback g_callback = nullptr;
std::uint64_t g_context = 0;
// Set by RaiseEventsOnce and cleared by ReadScript, so each init gets its events anew.
bool g_eventsRaised = false;
std::vector<StubFailure> g_failures;
std::vector<std::uint32_t> g_physical;
std::vector<StubPair> g_pairs;
std::string g_events;
// One per thread: calls a callback makes on the event thread do not disturb the last error of the
// thread that is waiting for it.
thread_local std::uint32_t t_lastError = 0;

// The attribute lets the compiler check the arguments against the format as it does for printf.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // The limit of 511 leaves at most 510 characters and a terminator, so the newline appended
    // below still fits into the 512 bytes.
    std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    std::strcat(line, "\n");
    std::fputs(line, stderr);
    std::fflush(stderr);
}

// An unset variable and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string Environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

// Empty text gives no parts at all, but empty parts inside a text are kept: "1,,2" gives three.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    if (text.empty()) {
        return parts;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // At the last part end is npos, and substr cuts the oversized length down to the rest of
        // the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Reads the leading decimal digits and ignores what follows; text without a leading number gives
// 0.
std::uint32_t Number(const std::string& text) {
    return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// Each list is cleared before it is filled, so a second init replaces the script rather than
// adding to it.
void ReadScript() {
    g_failures.clear();
    for (const std::string& entry : Split(Environment("ZELKSTUB_FAIL"), ',')) {
        const std::size_t equals = entry.find('=');
        // "QmZelkSetPair=5" splits at 13 into the name and code 5. With no '=' the entire entry is
        // the name, and since npos + 1 is 0 the number is read from that same text.
        g_failures.push_back({entry.substr(0, equals), Number(entry.substr(equals + 1))});
    }
    g_physical.clear();
    for (const std::string& port : Split(Environment("ZELKSTUB_PHYSICAL"), ',')) {
        g_physical.push_back(Number(port));
    }
    g_pairs.clear();
    for (const std::string& entry : Split(Environment("ZELKSTUB_PAIRS"), ';')) {
        StubPair pair;
        const std::vector<std::string> fields = Split(entry, ',');
        // Values beyond the eighth are dropped, which keeps the index inside the array.
        for (std::size_t i = 0; i < fields.size() && i < 8; ++i) {
            pair.fields[i] = Number(fields[i]);
        }
        g_pairs.push_back(pair);
    }
    g_events = Environment("ZELKSTUB_EVENTS");
    g_eventsRaised = false;
}

// Turns one "type:data" entry into a callback. The data pointer refers to a local variable here,
// so it is valid only until the callback returns.
void RaiseEvent(const std::string& entry) {
    const std::size_t colon = entry.find(':');
    const std::uint32_t type = Number(entry.substr(0, colon));
    const std::string data = colon == std::string::npos ? "" : entry.substr(colon + 1);
    if (data == "null") {
        g_callback(type, nullptr, g_context);
        return;
    }
    const std::vector<std::string> fields = Split(data, ',');
    // "1:5,6,1" becomes a port record with 5, 6 and 1. The record is built only from exactly three
    // numbers.
    if (type == qmzelkEventPortSettings && fields.size() == 3) {
        const QmZelkPortInfo info{Number(fields[0]), Number(fields[1]), Number(fields[2])};
        g_callback(type, &info, g_context);
        return;
    }
    if (type == qmzelkEventAppState) {
        const QmZelkProgramState state{Number(data), 0};
        g_callback(type, &state, g_context);
        return;
    }
    const std::uint32_t value = Number(data);
    g_callback(type, &value, g_context);
}

// The scripted events, once, on a thread of their own as the library's notification thread would.
void RaiseEventsOnce() {
    // With no callback the events are not marked as raised.
    if (g_eventsRaised || g_callback == nullptr) {
        return;
    }
    // Set before the thread starts: a callback that calls an export comes back through Enter and
    // must find the events already taken, or it would raise them again without end.
    g_eventsRaised = true;
    std::thread raiser([] {
        for (const std::string& entry : Split(g_events, ';')) {
            RaiseEvent(entry);
        }
    });
    // Waiting here puts all the events before the result of the call that set them off, which
    // keeps the trace order fixed. A callback must therefore not wait for the thread that made
    // this call.
    raiser.join();
}

// The common start of every QmZelkBool export: false when the call is to fail.
bool Enter(const char* name) {
    // No last error is stored here, since QmZelkGetLastError has a fixed answer while the library
    // is uninitialised.
    if (!g_initialised) {
        return false;
    }
    // Comes before the failure check, so even a call scripted to fail raises the events.
    RaiseEventsOnce();
    // Names must match exactly, and the first entry for a name wins.
    for (const StubFailure& failure : g_failures) {
        if (failure.name == name) {
            t_lastError = failure.code;
            return false;
        }
    }
    // Success resets the last error, so an export that then finds its own reason to fail has to
    // call Fail after Enter.
    t_lastError = qmzelkErrorOk;
    return true;
}

QmZelkBool Fail(std::uint32_t code) {
    t_lastError = code;
    return QMZELK_FALSE;
}

// The size counts wide characters, not bytes; a size of 0 counts as all zero.
bool AllZero(const wchar_t* buffer, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (buffer[i] != 0) {
            return false;
        }
    }
    return true;
}

// Decodes UTF-8 (well-formed input only: this is a test double) into wide characters.
std::wstring Widen(const std::string& text) {
    std::wstring wide;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many continuation bytes follow, from none to three.
        const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        // The mask drops the length bits of the lead byte. For C3 A9, extra is 1 and the mask
        // 0x1F, leaving 3; the next byte adds 0x29, and (3 << 6) | 0x29 is 0xE9.
        std::uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        // The second condition stops at the end of the text when a sequence is cut short.
        for (int k = 1; k <= extra && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        wide.push_back(static_cast<wchar_t>(code));
        i += 1 + extra;
    }
    return wide;
}

// The order of the ports counts: a script with "5,6" is not found as 6 and 5. The pointer is good
// until ReadScript next clears the list.
const StubPair* FindPair(std::uint32_t portNo1, std::uint32_t portNo2) {
    for (const StubPair& pair : g_pairs) {
        if (pair.fields[0] == portNo1 && pair.fields[1] == portNo2) {
            return &pair;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

QMZELKAPI_EXPORT uint32_t QmZelkApiInit(QmZelkEventCallback callback, uint64_t context) {
    Trace("QmZelkApiInit %llu", static_cast<unsigned long long>(context));
    // Runs ahead of the result check, so the script is read even when this init is told to fail.
    ReadScript();
    const std::string result = Environment("ZELKSTUB_INIT_RESULT");
    // A result of "0" is treated like an unset one, and the init succeeds.
    if (!result.empty() && Number(result) != 0) {
        return Number(result);
    }
    g_initialised = true;
    g_callback = callback;
    g_context = context;
    return qmzelkErrorOk;
}

// The context is only logged, not compared with the one given to the init. The script stays loaded
// until the next init replaces it.
QMZELKAPI_EXPORT QmZelkBool QmZelkApiUninit(uint64_t context) {
    Trace("QmZelkApiUninit %llu", static_cast<unsigned long long>(context));
    if (!g_initialised) {
        return QMZELK_FALSE;
    }
    g_initialised = false;
    g_callback = nullptr;
    return QMZELK_TRUE;
}

QMZELKAPI_EXPORT uint32_t QmZelkGetLastError(void) {
    Trace("QmZelkGetLastError");
    // Before the init and after the uninit the answer is this fixed code, whatever the thread
    // stored earlier.
    return g_initialised ? t_lastError : static_cast<std::uint32_t>(qmzelkErrorApiInternalError);
}

QMZELKAPI_EXPORT size_t QmZelkGetErrorMessageA(uint32_t code, char* buffer, size_t size) {
    Trace("QmZelkGetErrorMessageA %u %zu", code, size);
    (void)buffer;
    return 0;
}

QMZELKAPI_EXPORT size_t QmZelkGetErrorMessageW(uint32_t code, wchar_t* buffer, size_t size) {
    // Looked at before anything is written, so the trace shows whether the caller cleared its
    // buffer. A size above 4096 is reported as dirty without being read.
    const bool zeroed = buffer != nullptr && size <= 4096 && AllZero(buffer, size);
    Trace("QmZelkGetErrorMessageW %u %zu %s", code, size, zeroed ? "zeroed" : "dirty");
    // Room enough: 14 characters of prefix, up to 10 digits and the terminator make 25.
    char name[32];
    std::snprintf(name, sizeof name, "ZELKSTUB_TEXT_%u", code);
    const std::string text = Environment(name);
    if (buffer == nullptr || size == 0 || text.empty()) {
        return 0;
    }
    const std::wstring wide = Widen(text);
    // One place is kept for the terminator: with size 8 and a text of 10 characters, 7 are copied
    // and buffer[7] becomes 0.
    const std::size_t copied = wide.size() < size - 1 ? wide.size() : size - 1;
    wide.copy(buffer, copied);
    buffer[copied] = 0;
    // The full length, not the copied one, so a caller can tell that its text was cut when the
    // result is not below size.
    return wide.size();
}

// Answers success or the scripted failure only; the record is left as the caller passed it, as in
// the two version calls below.
QMZELKAPI_EXPORT QmZelkBool QmZelkGetInfo(QmZelkInfo* info) {
    Trace("QmZelkGetInfo");
    (void)info;
    return Enter("QmZelkGetInfo") ? QMZELK_TRUE : QMZELK_FALSE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkGetApiVersion(QmZelkVersion* version) {
    Trace("QmZelkGetApiVersion");
    (void)version;
    return Enter("QmZelkGetApiVersion") ? QMZELK_TRUE : QMZELK_FALSE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkGetRequiredApiVersion(QmZelkVersion* version) {
    Trace("QmZelkGetRequiredApiVersion");
    (void)version;
    return Enter("QmZelkGetRequiredApiVersion") ? QMZELK_TRUE : QMZELK_FALSE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkEnumPhysical(uint32_t* count) {
    Trace("QmZelkEnumPhysical");
    // Leaving before the write means a failed call does not touch the caller's count.
    if (!Enter("QmZelkEnumPhysical")) {
        return QMZELK_FALSE;
    }
    *count = static_cast<std::uint32_t>(g_physical.size());
    return QMZELK_TRUE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkGetPhysical(uint32_t index, uint32_t* portNo) {
    Trace("QmZelkGetPhysical %u", index);
    if (!Enter("QmZelkGetPhysical")) {
        return QMZELK_FALSE;
    }
    // Indexes start at 0, so with two scripted ports index 2 is the first to report the end of the
    // list.
    if (index >= g_physical.size()) {
        return Fail(qmzelkErrorNoMoreItems);
    }
    *portNo = g_physical[index];
    return QMZELK_TRUE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkGetPhysicalInfo(uint32_t portNo, uint32_t* info) {
    Trace("QmZelkGetPhysicalInfo %u", portNo);
    (void)info;
    return Enter("QmZelkGetPhysicalInfo") ? QMZELK_TRUE : QMZELK_FALSE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkEnumPairs(uint32_t* count) {
    Trace("QmZelkEnumPairs");
    if (!Enter("QmZelkEnumPairs")) {
        return QMZELK_FALSE;
    }
    *count = static_cast<std::uint32_t>(g_pairs.size());
    return QMZELK_TRUE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkGetPair(uint32_t index, uint32_t* portNo1, uint32_t* portNo2) {
    Trace("QmZelkGetPair %u", index);
    if (!Enter("QmZelkGetPair")) {
        return QMZELK_FALSE;
    }
    if (index >= g_pairs.size()) {
        return Fail(qmzelkErrorNoMoreItems);
    }
    *portNo1 = g_pairs[index].fields[0];
    *portNo2 = g_pairs[index].fields[1];
    return QMZELK_TRUE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkGetPairInfo(uint32_t portNo1, uint32_t portNo2,
                                              QmZelkPairInfo* info) {
    Trace("QmZelkGetPairInfo %u %u", portNo1, portNo2);
    if (!Enter("QmZelkGetPairInfo")) {
        return QMZELK_FALSE;
    }
    const StubPair* pair = FindPair(portNo1, portNo2);
    // Reached also when the ports are given in the opposite order to the script.
    if (pair == nullptr) {
        return Fail(qmzelkErrorNoSuchPort);
    }
    *info = QmZelkPairInfo{};
    // The record was zeroed first, so fields not assigned below, such as Enabled, are 0.
    info->PortNo1 = pair->fields[0];
    info->PortNo2 = pair->fields[1];
    info->BitrateEmulation = pair->fields[2];
    info->Pinout = pair->fields[3];
    info->DtrToDcd = pair->fields[4];
    info->DtrToRi = pair->fields[5];
    info->Overlapped1 = pair->fields[6];
    info->Overlapped2 = pair->fields[7];
    // Both Pid fields get a fixed value, since a script entry has no place for them.
    info->Pid1 = 0xFFFFFFFFu;
    info->Pid2 = 0xFFFFFFFFu;
    return QMZELK_TRUE;
}

// The pair is logged but not added to g_pairs, so a later QmZelkEnumPairs still counts what the
// script holds.
QMZELKAPI_EXPORT QmZelkBool QmZelkSetPair(uint32_t portNo1, uint32_t portNo2) {
    Trace("QmZelkSetPair %u %u", portNo1, portNo2);
    return Enter("QmZelkSetPair") ? QMZELK_TRUE : QMZELK_FALSE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkSetPairEx(const QmZelkPair* pair) {
    // The record is read before Enter runs, so pair must point to one even for a call that is
    // going to fail.
    Trace("QmZelkSetPairEx %u %u bitrate %u pinout %u dcd %u ri %u", pair->PortNo1, pair->PortNo2,
          pair->BitrateEmulation, pair->Pinout, pair->DtrToDcd, pair->DtrToRi);
    return Enter("QmZelkSetPairEx") ? QMZELK_TRUE : QMZELK_FALSE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkSetLoopback(uint32_t portNo) {
    Trace("QmZelkSetLoopback %u", portNo);
    return Enter("QmZelkSetLoopback") ? QMZELK_TRUE : QMZELK_FALSE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkRemovePair(uint32_t portNo1, uint32_t portNo2) {
    Trace("QmZelkRemovePair %u %u", portNo1, portNo2);
    return Enter("QmZelkRemovePair") ? QMZELK_TRUE : QMZELK_FALSE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkRemoveLoopback(uint32_t portNo) {
    Trace("QmZelkRemoveLoopback %u", portNo);
    return Enter("QmZelkRemoveLoopback") ? QMZELK_TRUE : QMZELK_FALSE;
}

// g_pairs keeps its entries; a test sees the request in the trace, not in a shorter list.
QMZELKAPI_EXPORT QmZelkBool QmZelkRemoveAll(void) {
    Trace("QmZelkRemoveAll");
    return Enter("QmZelkRemoveAll") ? QMZELK_TRUE : QMZELK_FALSE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkEnable(uint32_t enable) {
    Trace("QmZelkEnable %u", enable);
    return Enter("QmZelkEnable") ? QMZELK_TRUE : QMZELK_FALSE;
}

QMZELKAPI_EXPORT QmZelkBool QmZelkIsEnabled(uint32_t* enabled) {
    Trace("QmZelkIsEnabled");
    (void)enabled;
    return Enter("QmZelkIsEnabled") ? QMZELK_TRUE : QMZELK_FALSE;
}

#ifndef ZELKSTUB_LACKS_PROGRAM_STATE
// Last in the binding order of ZELK_API_EXPORTS: when it is left out, LoadApiModule binds the
// other names first, then fails and clears them all.
QMZELKAPI_EXPORT QmZelkBool QmZelkGetProgramState(uint32_t* enabled, uint32_t* reserved) {
    Trace("QmZelkGetProgramState");
    (void)enabled;
    (void)reserved;
    return Enter("QmZelkGetProgramState") ? QMZELK_TRUE : QMZELK_FALSE;
}
#endif

QMZELKAPI_EXPORT QmZelkBool QmZelkSetCheckUpdate(uint32_t check) {
    Trace("QmZelkSetCheckUpdate %u", check);
    return Enter("QmZelkSetCheckUpdate") ? QMZELK_TRUE : QMZELK_FALSE;
}

}  // extern "C"
