/*
 * Answers the client API's calls from one shared FakeZelkApi object, so the code under test gets
 * scripted data through a function table and needs no service. The constructor puts the free
 * functions below into that table, and Binding hands it out with load and unload functions that do
 * nothing. A typical call records itself, looks for a scripted failure under its export name and
 * only then reads the model, leaving its error code for QmZelkGetLastError on the same thread. The
 * object lives on from test to test, so Reset has to run before each one.
 */
#include "src/shell/tests/FakeZelkApi.h"

#include <algorithm>

namespace zelk::testing {

namespace {

// Kept per thread, so a call on another thread cannot replace the code before its owner reads it.
thread_local std::uint32_t t_lastError = 0;

FakeZelkApi& Fake() {
    return FakeZelkApi::Instance();
}

// The common start of a call: true when it is to succeed.
bool Enter(const char* name, std::string call = {}) {
    // Recorded before the failure lookup, so a call scripted to fail is still seen by Called. The
    // lookup uses the bare name: an entry for QmZelkRemovePair fails the call recorded as
    // "QmZelkRemovePair 5 6" and that for any other pair.
    Fake().Record(call.empty() ? name : call);
    const auto failure = Fake().failures.find(name);
    if (failure != Fake().failures.end()) {
        // The entry stays in the map, so the call goes on failing until the test removes it.
        t_lastError = failure->second;
        return false;
    }
    t_lastError = 0;
    return true;
}

// For errors found after Enter has succeeded. It has to come later, because Enter sets the code
// back to 0.
QmZelkBool Fail(std::uint32_t code) {
    t_lastError = code;
    return QMZELK_FALSE;
}

// The result points into the pairs vector, so it holds only under the cache lock and until the
// vector changes.
const QmZelkPairInfo* FindPair(std::uint32_t port1, std::uint32_t port2) {
    for (const QmZelkPairInfo& info : Fake().pairs) {
        // A stored second number of 0 means a loopback. Both {9, 0} and {9, 9} are found by (9, 9)
        // and by (9, 0), while {5, 6} is not found by (5, 0) or (6, 5).
        const std::uint32_t second = info.PortNo2 == 0 ? info.PortNo1 : info.PortNo2;
        if (info.PortNo1 == port1 && (second == port2 || (port2 == 0 && second == port1))) {
            return &info;
        }
    }
    return nullptr;
}

// The callback is dropped, so the fake raises no events by itself. The outcome is initResult; the
// failures map is not consulted.
uint32_t ApiInit(QmZelkEventCallback, uint64_t) {
    Fake().Record("QmZelkApiInit");
    return Fake().initResult;
}
QmZelkBool ApiUninit(uint64_t) {
    Fake().Record("QmZelkApiUninit");
    return QMZELK_TRUE;
}
uint32_t GetLastError() {
    return t_lastError;
}
size_t GetErrorMessageA(uint32_t, char*, size_t) {
    return 0;
}
size_t GetErrorMessageW(uint32_t, wchar_t*, size_t) {
    return 0;
}
QmZelkBool GetInfo(QmZelkInfo*) {
    return Enter("QmZelkGetInfo");
}
QmZelkBool EnumPhysical(uint32_t* count) {
    std::lock_guard lock(Fake().cacheLock);
    if (!Enter("QmZelkEnumPhysical")) {
        return QMZELK_FALSE;
    }
    *count = static_cast<uint32_t>(Fake().physical.size());
    return QMZELK_TRUE;
}
QmZelkBool GetPhysical(uint32_t index, uint32_t* port) {
    std::lock_guard lock(Fake().cacheLock);
    if (!Enter("QmZelkGetPhysical")) {
        return QMZELK_FALSE;
    }
    // A list that shrinks after it was counted ends here: with a count of 2 and one port gone
    // since, index 1 gives this error.
    if (index >= Fake().physical.size()) {
        return Fail(qmzelkErrorNoMoreItems);
    }
    *port = Fake().physical[index];
    return QMZELK_TRUE;
}
QmZelkBool GetPhysicalInfo(uint32_t port, uint32_t* info) {
    std::lock_guard lock(Fake().cacheLock);
    if (!Enter("QmZelkGetPhysicalInfo", "QmZelkGetPhysicalInfo " + std::to_string(port))) {
        return QMZELK_FALSE;
    }
    // The physical list alone decides whether the port exists. A listed port without a
    // physicalInfo entry reads as 0.
    if (std::find(Fake().physical.begin(), Fake().physical.end(), port) == Fake().physical.end()) {
        return Fail(qmzelkErrorNoSuchPort);
    }
    *info = Fake().physicalInfo[port];
    return QMZELK_TRUE;
}
QmZelkBool EnumPairs(uint32_t* count) {
    std::lock_guard lock(Fake().cacheLock);
    if (!Enter("QmZelkEnumPairs")) {
        return QMZELK_FALSE;
    }
    *count = static_cast<uint32_t>(Fake().pairs.size());
    return QMZELK_TRUE;
}
QmZelkBool GetPair(uint32_t index, uint32_t* port1, uint32_t* port2) {
    std::lock_guard lock(Fake().cacheLock);
    if (!Enter("QmZelkGetPair")) {
        return QMZELK_FALSE;
    }
    if (index >= Fake().pairs.size()) {
        return Fail(qmzelkErrorNoMoreItems);
    }
    const QmZelkPairInfo& info = Fake().pairs[index];
    *port1 = info.PortNo1;
    *port2 = info.PortNo2 == 0 ? info.PortNo1 : info.PortNo2;
    return QMZELK_TRUE;
}
// Separate from GetPairInfo so that the lock guard ends before the hook runs.
QmZelkBool ReadPairInfo(uint32_t port1, uint32_t port2, QmZelkPairInfo* info) {
    std::lock_guard lock(Fake().cacheLock);
    if (!Enter("QmZelkGetPairInfo",
               "QmZelkGetPairInfo " + std::to_string(port1) + " " + std::to_string(port2))) {
        return QMZELK_FALSE;
    }
    const QmZelkPairInfo* found = FindPair(port1, port2);
    if (found == nullptr) {
        return Fail(qmzelkErrorNoSuchPort);
    }
    *info = *found;
    return QMZELK_TRUE;
}
QmZelkBool GetPairInfo(uint32_t port1, uint32_t port2, QmZelkPairInfo* info) {
    const QmZelkBool result = ReadPairInfo(port1, port2, info);
    // The hook runs after a failed read too, and cannot change the result, which is already taken.
    if (Fake().afterPairInfo) {
        Fake().afterPairInfo();
    }
    return result;
}
// The calls that would change the service, from here to Enable, leave the model as it is. A test
// that wants their effect edits the model itself.
QmZelkBool SetPair(uint32_t, uint32_t) {
    return Enter("QmZelkSetPair");
}
QmZelkBool SetPairEx(const QmZelkPair* pair) {
    // The pair is read to build the text before any failure is looked up, so it must not be null.
    return Enter("QmZelkSetPairEx",
                 "QmZelkSetPairEx " + std::to_string(pair->PortNo1) + " " +
                     std::to_string(pair->PortNo2) + " pinout " + std::to_string(pair->Pinout) +
                     " bitrate " + std::to_string(pair->BitrateEmulation) + " dcd " +
                     std::to_string(pair->DtrToDcd) + " ri " + std::to_string(pair->DtrToRi));
}
QmZelkBool SetLoopback(uint32_t) {
    return Enter("QmZelkSetLoopback");
}
QmZelkBool RemovePair(uint32_t port1, uint32_t port2) {
    return Enter("QmZelkRemovePair",
                 "QmZelkRemovePair " + std::to_string(port1) + " " + std::to_string(port2));
}
QmZelkBool RemoveLoopback(uint32_t) {
    return Enter("QmZelkRemoveLoopback");
}
QmZelkBool RemoveAll() {
    return Enter("QmZelkRemoveAll");
}
QmZelkBool SetCheckUpdate(uint32_t check) {
    return Enter("QmZelkSetCheckUpdate", "QmZelkSetCheckUpdate " + std::to_string(check));
}
QmZelkBool Enable(uint32_t enable) {
    return Enter("QmZelkEnable", "QmZelkEnable " + std::to_string(enable));
}
QmZelkBool IsEnabled(uint32_t* enabled) {
    std::lock_guard lock(Fake().cacheLock);
    *enabled = Fake().enabled;
    return Enter("QmZelkIsEnabled");
}
QmZelkBool GetApiVersion(QmZelkVersion*) {
    return Enter("QmZelkGetApiVersion");
}
QmZelkBool GetRequiredApiVersion(QmZelkVersion*) {
    return Enter("QmZelkGetRequiredApiVersion");
}
QmZelkBool GetProgramState(uint32_t* enabled, uint32_t* reserved) {
    // Run without the lock, so the hook can wait for another thread that needs it, and can still
    // change what this call reads.
    if (Fake().beforeReread) {
        Fake().beforeReread();
    }
    std::lock_guard lock(Fake().cacheLock);
    if (!Enter("QmZelkGetProgramState")) {
        return QMZELK_FALSE;
    }
    *enabled = Fake().enabled;
    *reserved = 0;
    return QMZELK_TRUE;
}

bool Load() {
    return true;
}
void Unload() {}

}  // namespace

FakeZelkApi::FakeZelkApi() {
    table.module = this;
    table.QmZelkApiInit = &ApiInit;
    table.QmZelkApiUninit = &ApiUninit;
    table.QmZelkGetLastError = &GetLastError;
    table.QmZelkGetErrorMessageA = &GetErrorMessageA;
    table.QmZelkGetErrorMessageW = &GetErrorMessageW;
    table.QmZelkGetInfo = &GetInfo;
    table.QmZelkEnumPhysical = &EnumPhysical;
    table.QmZelkGetPhysical = &GetPhysical;
    table.QmZelkGetPhysicalInfo = &GetPhysicalInfo;
    table.QmZelkEnumPairs = &EnumPairs;
    table.QmZelkGetPair = &GetPair;
    table.QmZelkGetPairInfo = &GetPairInfo;
    table.QmZelkSetPair = &SetPair;
    table.QmZelkSetPairEx = &SetPairEx;
    table.QmZelkSetLoopback = &SetLoopback;
    table.QmZelkRemovePair = &RemovePair;
    table.QmZelkRemoveLoopback = &RemoveLoopback;
    table.QmZelkRemoveAll = &RemoveAll;
    table.QmZelkSetCheckUpdate = &SetCheckUpdate;
    table.QmZelkEnable = &Enable;
    table.QmZelkIsEnabled = &IsEnabled;
    table.QmZelkGetApiVersion = &GetApiVersion;
    table.QmZelkGetRequiredApiVersion = &GetRequiredApiVersion;
    table.QmZelkGetProgramState = &GetProgramState;
}

// The table holds plain function pointers with no object argument, so they need this one instance
// to find their script.
FakeZelkApi& FakeZelkApi::Instance() {
    static FakeZelkApi fake;
    return fake;
}

void FakeZelkApi::Reset() {
    std::lock_guard lock(cacheLock);
    enabled = 1;
    physical.clear();
    physicalInfo.clear();
    pairs.clear();
    failures.clear();
    initResult = 0;
    beforeReread = nullptr;
    afterPairInfo = nullptr;
    // Takes callsLock inside cacheLock, the same order as in the calls above.
    ClearCalls();
}

ZelkApiBinding FakeZelkApi::Binding() const {
    return ZelkApiBinding{&table, &Load, &Unload};
}

// The reference is good only until pairs next changes, as another AddPair may move the elements.
QmZelkPairInfo& FakeZelkApi::AddPair(std::uint32_t port1, std::uint32_t port2,
                                     std::uint32_t isEnabled) {
    QmZelkPairInfo info{};
    info.PortNo1 = port1;
    info.PortNo2 = port2;
    info.Enabled = isEnabled;
    info.Pid1 = 0xFFFFFFFF;
    info.Pid2 = 0xFFFFFFFF;
    pairs.push_back(info);
    return pairs.back();
}

void FakeZelkApi::Record(std::string call) {
    std::lock_guard lock(callsLock);
    calls.push_back(std::move(call));
}

// Returns a copy, so the caller can walk it while other threads record.
std::vector<std::string> FakeZelkApi::Calls() {
    std::lock_guard lock(callsLock);
    return calls;
}

void FakeZelkApi::ClearCalls() {
    std::lock_guard lock(callsLock);
    calls.clear();
}

bool FakeZelkApi::Called(const std::string& prefix) {
    std::lock_guard lock(callsLock);
    // Matches from the first character only. "QmZelkSetPair" therefore also finds a recorded
    // QmZelkSetPairEx, and "QmZelkRemovePair 5 6" would find a removal of 5 and 60.
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
}

}  // namespace zelk::testing
