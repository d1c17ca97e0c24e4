// Helpers of the product engine's case tables: a connection map built from records as the engine
// stores them, and the error an operation threw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/OkvException.h"
#include "src/service/engine/ZelkConnections.h"

namespace tandemix::testing {

// Each pair under both numbers, each loopback (PortNo2 0) under its one.
inline ZelkConnectionMap MapOf(const std::vector<tandemix::protocol::QmZelkPair>& records) {
    CZelkConnections connections;
    for (const tandemix::protocol::QmZelkPair& record : records) {
        if (record.PortNo2 == 0) {
            connections.StoreLoopback(record);
        } else {
            connections.StorePair(record);
        }
    }
    return connections.Map();
}

struct ThrownError {
    std::uint32_t error = 0;  // 0: nothing was thrown
    std::uint32_t line = 0;
    std::string module;
    std::string desc;
};

// Runs the call and answers the error object it threw.
template <class Call>
ThrownError Thrown(Call&& call) {
    try {
        call();
    } catch (COkvException* caught) {
        const auto e = okvlib::OwnException(caught);
        return {e->Error, e->Line, e->Module, e->Desc};
    }
    return {};
}

}  // namespace tandemix::testing
