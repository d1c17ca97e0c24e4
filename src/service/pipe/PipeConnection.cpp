/*
 * Carries a connection's reads and writes over a pipe, turning the pipe's error codes into raised
 * COkvExceptions. The blocking calls hand the inherited stop signal to the pipe, so a cancel from
 * another thread can end them, while the non-waiting write tests it itself. Closing shuts the pipe
 * before the base class tells the owner and deletes the object.
 */
#include "src/service/pipe/PipeConnection.h"

#include "common/OkvException.h"

namespace okvlib {

CPipeConnection::CPipeConnection(CConnectionOwner* owner, platform::PipeStream pipe)
    : CConnection(owner), m_pipe(std::move(pipe)) {
    if (!m_pipe.IsOpen()) {
        throw new COkvException(platform::ERROR_INVALID_PARAMETER, "PipeConnection", 20);
    }
}

void CPipeConnection::Read(std::uint8_t* buffer, std::uint32_t* size) {
    std::uint32_t got = 0;
    const std::uint32_t error = m_pipe.Read(buffer, *size, &got, &m_stop);
    if (error == platform::ERROR_CANCELLED) {
        throw new COkvException(platform::ERROR_CANCELLED, "PipeConnection", 71);
    }
    if (error != platform::ERROR_SUCCESS) {
        throw new COkvException(error, "PipeConnection", 77);
    }
    *size = got;
}

void CPipeConnection::Write(const std::uint8_t* buffer, std::uint32_t* size) {
    std::uint32_t put = 0;
    const std::uint32_t error = m_pipe.Write(buffer, *size, &put, &m_stop);
    if (error == platform::ERROR_CANCELLED) {
        throw new COkvException(platform::ERROR_CANCELLED, "PipeConnection", 108);
    }
    if (error != platform::ERROR_SUCCESS) {
        throw new COkvException(error, "PipeConnection", 98);
    }
    *size = put;
}

bool CPipeConnection::WriteNow(const std::uint8_t* buffer, std::uint32_t* size) {
    // Saved before *size is zeroed, so that a raise leaves the caller with 0 written, unlike
    // Write, which then leaves *size as it was.
    const std::uint32_t wanted = *size;
    *size = 0;
    if (m_stop.IsSet()) {
        throw new COkvException(platform::ERROR_CANCELLED, "PipeConnection", 108);
    }
    std::uint32_t put = 0;
    const std::uint32_t error = m_pipe.WriteNow(buffer, wanted, &put);
    if (error != platform::ERROR_SUCCESS) {
        throw new COkvException(error, "PipeConnection", 98);
    }
    *size = put;
    return true;
}

bool CPipeConnection::Flush() {
    return m_pipe.Flush() == platform::ERROR_SUCCESS;
}

void CPipeConnection::Close() {
    // The result is ignored: a failed flush does not stop the close.
    m_pipe.Flush();
    m_pipe.Disconnect();
    m_pipe.Close();
    // Comes last because it deletes this object, m_pipe included.
    CConnection::Close();
}

std::uint32_t CPipeConnection::GetClientSessionId() const {
    platform::PipePeer peer;
    if (m_pipe.Peer(&peer) != platform::ERROR_SUCCESS) {
        return 0xFFFFFFFFu;
    }
    return peer.sessionId;
}

}  // namespace okvlib
