/*
 * Builds exact-size transfers from the partial Read and Write that subclasses supply, and ends a
 * connection through its owner.
 */
#include "src/service/pipe/Connection.h"

#include <new>

#include "common/OkvException.h"

namespace okvlib {

CConnection::CConnection(CConnectionOwner* owner) : m_owner(owner) {
    if (owner == nullptr) {
        throw new COkvException(platform::ERROR_INVALID_PARAMETER, "Connection", 17);
    }
    if (!m_stop.IsValid()) {
        throw new COkvException("Connection", 23);
    }
}

void CConnection::Close() {
    // Told while the object is still whole; the delete needs it to come from new.
    m_owner->OnConnectionClosed(this);
    delete this;
}

bool CConnection::ReadAll(std::uint8_t* buffer, std::uint32_t size) {
    std::uint32_t done = 0;
    while (done < size) {
        // If 4 of 10 bytes arrive, the next pass asks for 6 at buffer + 4; size 0 never reads.
        std::uint32_t count = size - done;
        try {
            Read(buffer + done, &count);
        } catch (const std::bad_alloc&) {
            return false;
        }
        done += count;
    }
    return true;
}

void CConnection::WriteAll(const std::uint8_t* buffer, std::uint32_t size) {
    std::uint32_t done = 0;
    while (done < size) {
        std::uint32_t count = size - done;
        Write(buffer + done, &count);
        done += count;
    }
}

}  // namespace okvlib
