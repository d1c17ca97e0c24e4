// Why the service turns this user away, when it does: a connection of its own to the service's
// socket and the service's word on it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zelkcmd {

enum class Refusal {
    UserLimit,  // this user has as many connections open as the service takes from one user
    AllLimit,   // the service has as many connections open as it takes in all
};

// The limit for which the service at socketPath turns a new connection away; nothing when it
// cannot be reached, takes the connection, or says nothing within `wait`.
std::optional<Refusal> ConnectionRefusal(const std::string& socketPath,
                                         std::chrono::milliseconds wait);

}  // namespace zelkcmd
