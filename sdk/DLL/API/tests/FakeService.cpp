/*
 * Listens on the service's pipe with one accepting thread and gives each connection a reader
 * thread of its own. A reader takes a framed request apart, records it, then answers with the
 * script set for its code or else with the default answer. Tests change scripts, ports and
 * statuses from their own thread, so these, the request log and the client list are guarded by
 * m_lock. New requests and connections signal m_changed, which the waiting methods sleep on. Stop
 * must end the accepting thread before it ends the readers.
 */
#include "sdk/DLL/API/tests/FakeService.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "src/service/pipe/PipeName.h"
#include "src/service/protocol/ApiAnswers.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/LittleEndian.h"

namespace zelkapi::testing {

namespace protocol = tandemix::protocol;

namespace {

std::string ServiceSocket() {
    return okvlib::PipeSocketPath(okvlib::PipePath(okvlib::kServicePipeName));
}

// Returns a copy, so the answer stays valid after the packet it was built in is gone.
std::vector<std::uint8_t> BytesOf(const protocol::ApiPacket& packet) {
    return packet.Bytes();
}

}  // namespace

void UseTestRoot() {
    // The initialiser of a local static runs once even when several threads arrive together, so
    // later calls keep the first folder.
    static const bool done = [] {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tandemix-api-XXXXXX";
        const char* root = mkdtemp(pattern);
        if (root != nullptr) {
            // The slash makes the value usable as a prefix, and the 1 replaces a value already set
            // in the environment. If no folder could be made, the environment stays unchanged.
            setenv("TANDEMIX_ROOT", (std::string(root) + "/").c_str(), 1);
        }
        return root != nullptr;
    }();
    static_cast<void>(done);
}

FakeService::FakeService() = default;

FakeService::~FakeService() {
    // The threads use this object and must be joined before its members go; destroying a joinable
    // std::thread would also end the process.
    Stop();
}

std::uint32_t FakeService::Start() {
    // Comes before ServiceSocket() is evaluated, so that the root is already set when the path is
    // built.
    UseTestRoot();
    // A fresh signal for each start, because the one from an earlier Stop stays with the accept
    // loop it ended. Requests, scripts and statuses are kept across a restart.
    m_stop = std::make_unique<platform::StopSignal>();
    const std::uint32_t error = m_listener.Listen(ServiceSocket(), nullptr);
    if (error != platform::ERROR_SUCCESS) {
        return error;
    }
    m_acceptor = std::thread([this] { AcceptLoop(); });
    return platform::ERROR_SUCCESS;
}

void FakeService::Stop() {
    if (m_stop) {
        m_stop->Set();
    }
    if (m_acceptor.joinable()) {
        // After this join no further client can be added, so the swap below catches them all.
        m_acceptor.join();
    }
    m_listener.Close();
    std::vector<std::unique_ptr<Client>> clients;
    {
        std::lock_guard lock(m_lock);
        // Takes the list out under the lock but joins outside it: a reader needs m_lock to record
        // a request and to build a default answer, and joining with the lock held could wait for
        // ever.
        clients.swap(m_clients);
    }
    for (auto& client : clients) {
        // Wakes a reader blocked in a read or write. The stream is closed only after the join,
        // when the reader no longer uses it.
        client->stop->Set();
        if (client->reader.joinable()) {
            client->reader.join();
        }
        client->stream.Close();
    }
    m_changed.notify_all();
}

void FakeService::AcceptLoop() {
    for (;;) {
        platform::PipeStream stream;
        // Waits without a time limit; the stop signal or any other error ends the loop.
        const std::uint32_t error = m_listener.Accept(&stream, platform::INFINITE, m_stop.get());
        if (error != platform::ERROR_SUCCESS) {
            return;
        }
        auto client = std::make_unique<Client>();
        client->stream = std::move(stream);
        client->stop = std::make_unique<platform::StopSignal>();
        // The Client lives on the heap, so this pointer stays good when the vector grows and moves
        // its unique_ptrs.
        Client* raw = client.get();
        {
            std::lock_guard lock(m_lock);
            m_clients.push_back(std::move(client));
            // Started under the same lock that lists the client, so whoever finds the client in
            // the list also finds its reader set.
            raw->reader = std::thread([this, raw] { ReadLoop(raw); });
        }
        m_changed.notify_all();
    }
}

// A read may deliver fewer bytes than asked for, so it repeats until size is reached. False means
// an error or a stop, and the buffer may then be partly filled.
bool FakeService::ReadExactly(Client* client, std::uint8_t* buffer, std::uint32_t size) {
    std::uint32_t done = 0;
    while (done < size) {
        std::uint32_t got = 0;
        if (client->stream.Read(buffer + done, size - done, &got, client->stop.get()) !=
            platform::ERROR_SUCCESS) {
            return false;
        }
        done += got;
    }
    return true;
}

void FakeService::ReadLoop(Client* client) {
    for (;;) {
        std::uint8_t length[4];
        if (!ReadExactly(client, length, sizeof(length))) {
            break;
        }
        // The stream carries a little-endian length of four bytes, which does not count itself,
        // and then that many bytes of message.
        std::vector<std::uint8_t> message(protocol::LoadLe32(length));
        if (!ReadExactly(client, message.data(), static_cast<std::uint32_t>(message.size()))) {
            break;
        }
        protocol::ApiRequest request;
        if (protocol::ApiRequest::Read(message.data(), message.size(), &request) !=
            protocol::PacketResult::eOk) {
            // A message that does not parse is neither recorded nor answered, and the connection
            // goes on with the next frame.
            continue;
        }
        Script script;
        {
            std::lock_guard lock(m_lock);
            m_requests.push_back(message);
            auto found = m_scripts.find(request.Code());
            if (found != m_scripts.end()) {
                // Copied so that it can run after the lock is released. A script may then call
                // this object's own methods, and DefaultAnswer can take m_lock itself.
                script = found->second;
            }
        }
        m_changed.notify_all();
        const auto answers = script ? script(request) : DefaultAnswer(request);
        for (const auto& answer : answers) {
            Write(client, answer);
        }
    }
    // The client stays in the list until Stop; this flag keeps it out of broadcasts and of the
    // client counts.
    client->ended = true;
    m_changed.notify_all();
}

void FakeService::Write(Client* client, const std::vector<std::uint8_t>& message) {
    // The reader's answers and a Broadcast from a test thread can meet on one connection; without
    // this lock their partial writes could mix within a frame.
    std::lock_guard lock(client->writeLock);
    // Length and message go into one buffer: a 672-byte message becomes a frame of 676 bytes. If a
    // write fails, the rest is dropped without a report.
    std::vector<std::uint8_t> frame(4 + message.size());
    protocol::StoreLe32(frame.data(), static_cast<std::uint32_t>(message.size()));
    std::copy(message.begin(), message.end(), frame.begin() + 4);
    std::uint32_t done = 0;
    while (done < frame.size()) {
        std::uint32_t put = 0;
        if (client->stream.Write(frame.data() + done,
                                 static_cast<std::uint32_t>(frame.size()) - done, &put,
                                 client->stop.get()) != platform::ERROR_SUCCESS) {
            return;
        }
        done += put;
    }
}

std::vector<std::vector<std::uint8_t>> FakeService::DefaultAnswer(
    const protocol::ApiRequest& request) {
    // The answer is made by altering a copy of the request. The lock covers the whole switch,
    // since the cases read m_ports, m_compatible and m_statuses.
    protocol::ApiRequest working = request;
    protocol::ApiPacket& packet = working.Packet();
    std::lock_guard lock(m_lock);
    switch (request.Code()) {
        case protocol::QmServiceApi::nServiceGetVersion:
            protocol::AnswerServiceVersion(packet);
            return {BytesOf(packet)};
        case protocol::QmServiceApi::nServiceGetProgramState:
            protocol::AnswerProgramState(packet, 1);
            return {BytesOf(packet)};
        case protocol::ZelkServiceApi::nServiceGetPorts:
            return {BytesOf(protocol::BuildPortListAnswer(packet, m_ports))};
        case protocol::ZelkServiceApi::nServiceInformApiVersion:
            protocol::AnswerInformApiVersion(packet, m_compatible);
            return {BytesOf(packet)};
        case protocol::ZelkServiceApi::nServiceEnablePorts:
        case protocol::ZelkServiceApi::nServiceAddPair:
        case protocol::ZelkServiceApi::nServiceRemovePair:
        case protocol::ZelkServiceApi::nServiceRemoveAll:
        case protocol::nSetCheckUpdate: {
            auto status = m_statuses.find(request.Code());
            // A code without a status set by the test is answered with 0, success.
            protocol::AnswerShort(packet, status != m_statuses.end() ? status->second : 0);
            return {BytesOf(packet)};
        }
        default:
            return {};
    }
}

void FakeService::SetScript(std::uint8_t code, Script script) {
    std::lock_guard lock(m_lock);
    // Takes effect from the next request whose script is looked up; one already being answered
    // keeps the old script.
    m_scripts[code] = std::move(script);
}

void FakeService::SetPorts(std::vector<protocol::QmZelkPortRecord> ports) {
    std::lock_guard lock(m_lock);
    m_ports = std::move(ports);
}

void FakeService::SetCompatible(bool compatible) {
    std::lock_guard lock(m_lock);
    m_compatible = compatible;
}

void FakeService::SetStatus(std::uint8_t code, std::uint32_t status) {
    std::lock_guard lock(m_lock);
    m_statuses[code] = status;
}

void FakeService::Broadcast(const std::vector<std::uint8_t>& message) {
    // Picks the clients under the lock and writes outside it, so a slow client does not block the
    // readers. The pointers last only until Stop, so a broadcast must be over before then. A
    // connection not yet accepted gets nothing, which is what WaitForClients is for.
    std::vector<Client*> clients;
    {
        std::lock_guard lock(m_lock);
        for (auto& client : m_clients) {
            if (!client->ended) {
                clients.push_back(client.get());
            }
        }
    }
    for (Client* client : clients) {
        Write(client, message);
    }
}

std::vector<std::vector<std::uint8_t>> FakeService::Requests() const {
    std::lock_guard lock(m_lock);
    return m_requests;
}

std::vector<std::vector<std::uint8_t>> FakeService::Requests(std::uint8_t code) const {
    std::vector<std::vector<std::uint8_t>> chosen;
    std::lock_guard lock(m_lock);
    for (const auto& request : m_requests) {
        // The size is checked first, so a message too short to have a code is skipped.
        if (request.size() > protocol::kCodeOffset && request[protocol::kCodeOffset] == code) {
            chosen.push_back(request);
        }
    }
    return chosen;
}

bool FakeService::WaitForRequests(std::uint8_t code, std::size_t count,
                                  std::uint32_t timeoutMs) const {
    std::unique_lock lock(m_lock);
    // Waiting releases the lock so that readers can record. The count covers all requests since
    // the object was made, not since this call, so a test must add those it has already seen.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t seen = 0;
        for (const auto& request : m_requests) {
            if (request.size() > protocol::kCodeOffset && request[protocol::kCodeOffset] == code) {
                ++seen;
            }
        }
        return seen >= count;
    });
}

std::size_t FakeService::ClientCount() const {
    std::lock_guard lock(m_lock);
    std::size_t count = 0;
    for (const auto& client : m_clients) {
        count += client->ended ? 0 : 1;
    }
    return count;
}

bool FakeService::WaitForClients(std::size_t count, std::uint32_t timeoutMs) const {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t live = 0;
        for (const auto& client : m_clients) {
            // Counts live connections only, so a client that left and came back counts once.
            live += client->ended ? 0 : 1;
        }
        return live >= count;
    });
}

// Describes one end of a pair; a complete pair needs a second record with the ports swapped, such
// as 5, 6 and 6, 5. Partner 0 with pinout 3 describes a loopback.
protocol::QmZelkPortRecord VirtualRecord(std::uint32_t port, std::uint32_t partner,
                                         std::uint32_t pinout) {
    protocol::QmZelkPortRecord record;
    record.Pair = protocol::QmZelkPair{port, partner, 0, pinout, 1, 0};
    record.Enabled = 1;
    return record;
}

protocol::QmZelkPortRecord PhysicalRecord(std::uint32_t port, std::uint32_t info) {
    protocol::QmZelkPortRecord record;
    record.Physical = 1;
    record.PhysicalInfo = info;
    // A physical port also carries its number in the Pair, with no partner set.
    record.Pair.PortNo1 = port;
    record.Pid = protocol::QmZelkPortRecord::kNoProcess;
    return record;
}

}  // namespace zelkapi::testing
