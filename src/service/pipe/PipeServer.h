// The service's pipe server: accepts clients on one pipe and gives each its own message channel.
// It is at once the generic server (accept and hand-over threads) and the channel dispatcher;
// the owner derives from it and handles the messages (OnData).
//
// Life: construct, then ResumeThreads once the most-derived object is complete; to end, call
// StopThreads, then CloseAll, then destroy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/attributes.h"
#include "platform/pipe.h"
#include "src/service/pipe/ChannelDispatcher.h"
#include "src/service/pipe/ServerConnection.h"

namespace okvlib {

class CPipeServer : public CServerConnection, public CChannelDispatcher {
public:
    // The pipe path is kPipePrefix, the configured name and, with the session suffix, ":" and the
    // process's session id. The server owns the security preset (null: owner only). A maximum of
    // 255 instances means no limit, which is what one listening socket gives; the buffer sizes
    // are kept for the record. Raises COkvException.
    CPipeServer(const std::string& configuredName, bool sessionSuffix, std::uint32_t maxInstances,
                COkvSecattr* security, std::uint32_t inputBufferSize,
                std::uint32_t outputBufferSize);
    ~CPipeServer() override;

    const std::string& GetPipePath() const noexcept { return m_path; }

    // Connections served at one time, in all and from one user; a client beyond either is
    // disconnected as soon as it is accepted, before it costs a channel.
    static constexpr std::size_t kMaxConnections = 512;
    static constexpr std::size_t kMaxConnectionsPerUser = 64;
    void SetConnectionLimits(std::size_t total, std::size_t perUser) {
        m_maxConnections = total;
        m_maxPerUser = perUser;
    }

    // Sets up the pipe's socket now, before ResumeThreads, so that an owner learns at once
    // whether clients can reach it (otherwise the accept thread sets it up and retries). A
    // Windows error number (PipeListener::Listen).
    std::uint32_t Listen();

    // A connection closed: its channel leaves the dispatcher.
    void OnConnectionClosed(CConnection* connection) override;
    // Gives the connection its channel; a connection whose channel cannot be set up, or that one
    // of the limits refuses, is closed.
    void AddConnection(CConnection* connection) override;
    CConnection* CreateConnection(platform::PipeStream pipe) override;
    // Waits for the next client in half-second slices, watching the stop event; an end that is
    // not open when the server stops or the pipe could not be set up (after a pause of 100 ms).
    platform::PipeStream Accept() override;
    void StopAccepting() override { m_listener.Close(); }

protected:
    // A client refused by a limit, just before its connection is closed: the connection may still
    // take a last word for the client (CConnection::WriteNow).
    virtual void OnRefused(CConnection* /*connection*/, const platform::PipePeer& /*peer*/,
                           bool /*userLimit*/) {}
    // Deletes the channels of clients that have gone, and gives their memory back.
    bool OnIdle() override;

private:
    bool Admits(CConnection* connection);

    std::string m_path;
    std::size_t m_maxConnections = kMaxConnections;
    std::size_t m_maxPerUser = kMaxConnectionsPerUser;
    std::uint64_t m_lastTrim = 0;  // hand-over thread only
    std::unique_ptr<COkvSecattr> m_security;
    std::uint32_t m_maxInstances;
    platform::PipeListener m_listener;  // used by the accept thread only
    std::uint32_t m_inputBufferSize;
    std::uint32_t m_outputBufferSize;
};

}  // namespace okvlib

using okvlib::CPipeServer;
