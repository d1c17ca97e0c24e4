#include "src/service/pipe/PipeServer.h"

#include <malloc.h>

#include <exception>

#include "common/OkvException.h"
#include "platform/process.h"
#include "src/service/pipe/PipeConnection.h"
#include "src/service/pipe/PipeName.h"

namespace okvlib {

namespace {

constexpr std::uint32_t kAcceptSlice = 500;  // ms between looks at the stop event
constexpr std::uint32_t kRetryPause = 100;   // ms before another try after a failure

}  // namespace

CPipeServer::CPipeServer(const std::string& configuredName, bool sessionSuffix,
                         std::uint32_t maxInstances, COkvSecattr* security,
                         std::uint32_t inputBufferSize, std::uint32_t outputBufferSize)
    : m_path(PipePath(configuredName)),
      m_security(security),
      m_maxInstances(maxInstances),
      m_inputBufferSize(inputBufferSize),
      m_outputBufferSize(outputBufferSize) {
    if (sessionSuffix) {
        m_path += ":" + std::to_string(platform::SessionId());
    }
}

CPipeServer::~CPipeServer() {
    // Normally done by the owner already; here they find nothing left to do.
    StopThreads();
    CloseAll();
}

void CPipeServer::OnConnectionClosed(CConnection* connection) {
    Close(connection);
    WakeHandOver();  // its channel is deleted as soon as its threads have ended
}

bool CPipeServer::OnIdle() {
    std::size_t left = 0;
    const std::size_t deleted = DeleteStoppedChannels(&left);
    // The queues of a channel are freed on several threads' heaps; without a trim the process
    // keeps what a flood made it grow by. Once a second at most while clients keep going.
    const std::uint64_t now = platform::TickCount64();
    if (deleted != 0 && (left == 0 || now - m_lastTrim >= 1000)) {
        malloc_trim(0);
        m_lastTrim = now;
    }
    return left != 0;
}

bool CPipeServer::Admits(CConnection* connection) {
    platform::PipePeer peer;
    if (!connection->GetPeer(&peer)) {
        return true;  // a connection that cannot tell is counted in all only
    }
    std::size_t ofUser = 0;
    const std::size_t total = CountChannels(peer.userId, &ofUser);
    if (total < m_maxConnections && ofUser < m_maxPerUser) {
        return true;
    }
    OnRefused(connection, peer, ofUser >= m_maxPerUser);
    return false;
}

void CPipeServer::AddConnection(CConnection* connection) {
    // A client that has already gone (and sent nothing) costs no channel; one that a limit
    // refuses reads end-of-file at once.
    if (connection->HasHungUp() || !Admits(connection)) {
        connection->Close();
        return;
    }
    try {
        OnNewConnection(connection);
        return;
    } catch (COkvException* e) {
        auto owned = OwnException(e);  // the client gets no channel: its connection is closed
    } catch (const std::exception&) {
        // as above
    }
    connection->Close();
}

CConnection* CPipeServer::CreateConnection(platform::PipeStream pipe) {
    return new CPipeConnection(this, std::move(pipe));
}

std::uint32_t CPipeServer::Listen() {
    if (m_listener.IsListening()) {
        return platform::ERROR_SUCCESS;
    }
    return m_listener.Listen(PipeSocketPath(m_path), COkvSecattr::GetAttributes(m_security.get()));
}

platform::PipeStream CPipeServer::Accept() {
    if (!m_listener.IsListening()) {
        const std::uint32_t error = Listen();
        if (error != platform::ERROR_SUCCESS) {
            platform::WaitForObject(StopEvent(), kRetryPause);
            return {};
        }
    }
    for (;;) {
        if (platform::WaitForObject(StopEvent(), 0) == platform::WAIT_OBJECT_0) {
            m_listener.Close();  // no new clients from here on
            return {};
        }
        platform::PipeStream client;
        const std::uint32_t error = m_listener.Accept(&client, kAcceptSlice, nullptr);
        if (error == platform::ERROR_SUCCESS) {
            return client;
        }
        if (error != platform::WAIT_TIMEOUT) {
            platform::WaitForObject(StopEvent(), kRetryPause);
            return {};
        }
    }
}

}  // namespace okvlib
