// A scriptable stand-in for the service: it listens on the service's pipe, answers requests as
// the service does (or as a test scripts it), records every request it received and sends
// notifications and raw messages to its clients.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "src/service/protocol/ApiPacket.h"
#include "src/service/protocol/ApiRequests.h"

namespace zelkapi::testing {

// Points every folder of the system at a fresh temporary folder, once per process.
void UseTestRoot();

class FakeService {
public:
    // What to send for a request: any number of messages, in order (none: no answer).
    using Script = std::function<std::vector<std::vector<std::uint8_t>>(
        const tandemix::protocol::ApiRequest& request)>;

    FakeService();
    ~FakeService();

    // Listens on the service's pipe; 0 or the pipe's error.
    std::uint32_t Start();
    // Stops listening and closes every client's connection.
    void Stop();

    // Replaces the answer to one command code; a script returning nothing leaves it unanswered.
    void SetScript(std::uint8_t code, Script script);
    // The port list that request 100 answers with.
    void SetPorts(std::vector<tandemix::protocol::QmZelkPortRecord> ports);
    // Whether request 105 is answered as compatible.
    void SetCompatible(bool compatible);
    // The status that the short answers of codes 101 to 104 and 200 carry.
    void SetStatus(std::uint8_t code, std::uint32_t status);

    // Sends the bytes as one message to every connected client.
    void Broadcast(const std::vector<std::uint8_t>& message);

    // Every request received so far, in order, as received.
    std::vector<std::vector<std::uint8_t>> Requests() const;
    // The requests of one code received so far.
    std::vector<std::vector<std::uint8_t>> Requests(std::uint8_t code) const;
    // Waits until `count` requests of the code have arrived; false when the time ran out.
    bool WaitForRequests(std::uint8_t code, std::size_t count, std::uint32_t timeoutMs) const;
    // Waits until `count` clients are connected.
    bool WaitForClients(std::size_t count, std::uint32_t timeoutMs) const;
    std::size_t ClientCount() const;

    // The default answer of the service to a request.
    std::vector<std::vector<std::uint8_t>> DefaultAnswer(
        const tandemix::protocol::ApiRequest& request);

private:
    struct Client {
        platform::PipeStream stream;
        std::unique_ptr<platform::StopSignal> stop;
        std::mutex writeLock;
        std::thread reader;
        std::atomic<bool> ended{false};
    };

    void AcceptLoop();
    void ReadLoop(Client* client);
    void Write(Client* client, const std::vector<std::uint8_t>& message);
    bool ReadExactly(Client* client, std::uint8_t* buffer, std::uint32_t size);

    platform::PipeListener m_listener;
    std::unique_ptr<platform::StopSignal> m_stop;
    std::thread m_acceptor;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::unique_ptr<Client>> m_clients;
    std::vector<std::vector<std::uint8_t>> m_requests;
    std::map<std::uint8_t, Script> m_scripts;
    std::map<std::uint8_t, std::uint32_t> m_statuses;
    std::vector<tandemix::protocol::QmZelkPortRecord> m_ports;
    bool m_compatible = true;
};

// Port records as the service reports them.
tandemix::protocol::QmZelkPortRecord VirtualRecord(std::uint32_t port, std::uint32_t partner,
                                                   std::uint32_t pinout = 0);
tandemix::protocol::QmZelkPortRecord PhysicalRecord(std::uint32_t port, std::uint32_t info = 0);

}  // namespace zelkapi::testing
