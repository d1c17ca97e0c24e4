// A connection over one connected end of a pipe: an accepted client of the server, or the client
// library's end towards the service.
#pragma once

#include <cstdint>

#include "platform/pipe.h"
#include "src/service/pipe/Connection.h"

namespace okvlib {

class CPipeConnection : public CConnection {
public:
    // Takes the pipe end over (it is closed if construction fails). Raises COkvException: 87 for
    // a null owner or an end that is not open.
    CPipeConnection(CConnectionOwner* owner, platform::PipeStream pipe);
    ~CPipeConnection() override = default;

    // 1223 when cancelled, the pipe's error otherwise (109 when the peer has closed).
    void Read(std::uint8_t* buffer, std::uint32_t* size) override;
    void Write(const std::uint8_t* buffer, std::uint32_t* size) override;
    bool WriteNow(const std::uint8_t* buffer, std::uint32_t* size) override;
    bool Flush() override;
    // Flushes, disconnects and closes the pipe, then tells the owner and deletes the connection.
    void Close() override;

    // The login session of the process at the other end, 0xFFFFFFFF when it cannot be read.
    std::uint32_t GetClientSessionId() const;
    // The credentials of the process at the other end, as the system vouches for them.
    std::uint32_t GetClientCredentials(platform::PipePeer* peer) const { return m_pipe.Peer(peer); }
    bool HasHungUp() const override { return m_pipe.HasHungUp(); }
    bool Unread(std::uint64_t* bytes) const override {
        return m_pipe.Unread(bytes) == platform::ERROR_SUCCESS;
    }
    bool GetPeer(platform::PipePeer* peer) const override {
        return GetClientCredentials(peer) == platform::ERROR_SUCCESS;
    }

private:
    platform::PipeStream m_pipe;
};

}  // namespace okvlib

using okvlib::CPipeConnection;
