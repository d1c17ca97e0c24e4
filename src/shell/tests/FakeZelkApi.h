// A fake of the bound client API: a ZelkApiTable whose functions answer from a scripted model
// instead of a service, for the manager's tests. Like the library, every call holds the fake's
// cache lock (a recursive mutex) while it runs, and a test may hold that lock itself while it
// raises an event, as the library's notification thread does. Each call is recorded by name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/shell/ZelkShellIface.h"

namespace zelk::testing {

class FakeZelkApi {
public:
    static FakeZelkApi& Instance();
    // Back to an enabled service with no ports, no failures and no calls.
    void Reset();
    ZelkApiBinding Binding() const;

    // The library's cache lock.
    std::recursive_mutex cacheLock;

    // The script (guarded by cacheLock).
    std::uint32_t enabled = 1;
    std::vector<std::uint32_t> physical;
    std::map<std::uint32_t, std::uint32_t> physicalInfo;
    std::vector<QmZelkPairInfo> pairs;
    std::map<std::string, std::uint32_t> failures;  // export name -> error code
    std::uint32_t initResult = 0;
    // Runs at the start of QmZelkGetProgramState (the first call of a re-read), before the cache
    // lock is taken.
    std::function<void()> beforeReread;
    // Runs at the end of QmZelkGetPairInfo, after the cache lock is released: what the call
    // read is then in the caller's hands.
    std::function<void()> afterPairInfo;

    // A pair (or loopback: equal numbers) with the given state.
    QmZelkPairInfo& AddPair(std::uint32_t port1, std::uint32_t port2, std::uint32_t enabled = 1);

    std::vector<std::string> Calls();
    void ClearCalls();
    bool Called(const std::string& prefix);

    ZelkApiTable table;

    // Used by the fake's functions.
    void Record(std::string call);
    std::vector<std::string> calls;
    std::mutex callsLock;

private:
    FakeZelkApi();
};

}  // namespace zelk::testing
