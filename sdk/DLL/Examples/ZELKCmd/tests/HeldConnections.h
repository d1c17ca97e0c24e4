// For tests at the service's connection limit for one user: that many connections of the test's
// own user, held open, and the wait until the service turns the next one away for it.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "sdk/DLL/Examples/ZELKCmd/ServiceRefusal.h"
#include "src/service/api/tests/PacketClient.h"
#include "src/service/testing/ServiceProcess.h"

namespace zelkcmd::testing {

// The connections a user may have open at once.
constexpr int kPerUserLimit = 64;

// Opens kPerUserLimit connections into *held (64 leaked clients, say) and waits until the
// service refuses one more for this user's limit; false when a connection failed or the refusal
// did not come before the deadline.
inline bool FillTheUsersLimit(tandemix::testing::ServiceProcess& service,
                              std::vector<std::unique_ptr<tandemix::testing::PacketClient>>* held,
                              std::chrono::milliseconds deadline) {
    for (int i = 0; i < kPerUserLimit; ++i) {
        held->push_back(std::make_unique<tandemix::testing::PacketClient>(service.SocketPath()));
        if (!held->back()->Connected()) {
            return false;
        }
    }
    return service.WaitUntil(
        [&] {
            return ConnectionRefusal(service.SocketPath(), std::chrono::seconds(2)) ==
                   Refusal::UserLimit;
        },
        deadline);
}

}  // namespace zelkcmd::testing
