// A port factory for tests, with the product engine's port-creation signature: it keeps the
// arguments of every call and makes recording port nodes. Beside it, the ring orders of the
// product engine, so rings are built and torn down as the service does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dep/serlib/public_ptr/SerialLoopbackPtr.h"
#include "dep/serlib/public_ptr/SerialRefreshPtr.h"
#include "dep/serlib/public_ptr/testing/RecordingSerialPort.h"

namespace tandemix::testing {

class RecordingPortFactory {
public:
    struct Request {
        std::uint32_t portNumber;
        std::string portName;  // "<null>" when none was given
        std::string plugText1;
        std::string deviceDescription;
        std::string productCode;
        std::uint32_t overlapped;
        std::string aliasFormat;  // "<null>" when none was given
        std::uint32_t creatorWord;
    };

    explicit RecordingPortFactory(QmLoggerPtr logger) : m_logger(std::move(logger)) {}

    // Never empty; the port name is not passed on, so the port is named by its number.
    std::shared_ptr<RecordingSerialPort> CreatePortObject(
        std::uint32_t portNumber, const char* portName, const char* plugText1,
        const char* deviceDescription, const char* productCode, std::uint32_t overlapped,
        const char* aliasFormat, std::uint32_t creatorWord) {
        auto port = std::make_shared<RecordingSerialPort>(portNumber, m_logger);
        std::lock_guard guard(m_mutex);
        m_requests.push_back(Request{portNumber, Text(portName), Text(plugText1),
                                     Text(deviceDescription), Text(productCode), overlapped,
                                     Text(aliasFormat), creatorWord});
        m_ports.push_back(port);
        return port;
    }

    std::vector<Request> Requests() const {
        std::lock_guard guard(m_mutex);
        return m_requests;
    }
    // The ports made so far that are still alive.
    std::size_t LivePorts() const {
        std::lock_guard guard(m_mutex);
        std::size_t live = 0;
        for (const auto& port : m_ports) {
            live += port.expired() ? 0 : 1;
        }
        return live;
    }

private:
    static std::string Text(const char* text) { return text != nullptr ? text : "<null>"; }

    QmLoggerPtr m_logger;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::vector<std::weak_ptr<RecordingSerialPort>> m_ports;
};

// A pair: lower port, pass-through node, higher port, back to the lower port.
inline void LinkPair(const SerialObjectPtr& lower, const SerialObjectPtr& passThrough,
                     const SerialObjectPtr& higher) {
    lower->Attach(passThrough);
    passThrough->Attach(higher);
    higher->Attach(lower);
}

// Each node detached from its next, in ring order; answers how many links were undone.
inline std::uint32_t UnlinkPair(const SerialObjectPtr& lower, const SerialObjectPtr& passThrough,
                                const SerialObjectPtr& higher) {
    return lower->Detach(passThrough) + passThrough->Detach(higher) + higher->Detach(lower);
}

// A loopback: port, pass-through node, loopback node, back to the port.
inline void LinkLoopback(const SerialObjectPtr& port, const SerialObjectPtr& passThrough,
                         const SerialObjectPtr& loopback) {
    port->Attach(passThrough);
    passThrough->Attach(loopback);
    loopback->Attach(port);
}

inline std::uint32_t UnlinkLoopback(const SerialObjectPtr& port, const SerialObjectPtr& passThrough,
                                    const SerialObjectPtr& loopback) {
    return port->Detach(passThrough) + passThrough->Detach(loopback) + loopback->Detach(port);
}

}  // namespace tandemix::testing
