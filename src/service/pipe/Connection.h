// A connection: one open byte stream to one peer, with blocking reads and writes that another
// thread can cancel, owned by a connection owner that hears when it closes.
#pragma once

#include <cstdint>

#include "platform/pipe.h"

namespace okvlib {

class CConnection;

// Whoever creates connections: told once, just before a connection it owns is deleted.
class CConnectionOwner {
public:
    virtual ~CConnectionOwner() = default;
    virtual void OnConnectionClosed(CConnection* connection) = 0;
};

class CConnection {
public:
    // Raises COkvException: 87 for a null owner, the last error when the stop signal fails.
    explicit CConnection(CConnectionOwner* owner);
    virtual ~CConnection() = default;
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Reads at most *size bytes and leaves the count in *size; failures raise COkvException.
    virtual void Read(std::uint8_t* buffer, std::uint32_t* size) = 0;
    // Writes at most *size bytes and leaves the count in *size; failures raise COkvException.
    virtual void Write(const std::uint8_t* buffer, std::uint32_t* size) = 0;
    // Writes what the connection takes at once, without waiting, and leaves the count in *size
    // (0 when it takes nothing now); failures raise COkvException. False, with nothing written,
    // for a kind of connection that cannot write without waiting.
    virtual bool WriteNow(const std::uint8_t* /*buffer*/, std::uint32_t* size) {
        *size = 0;
        return false;
    }
    // Pushes buffered output to the peer.
    virtual bool Flush() = 0;
    // Tells the owner, then deletes the connection: nobody may use it afterwards. Call it only
    // while no read or write is in progress.
    virtual void Close();

    // Makes reads and writes give up with 1223: a read as soon as it would have to wait, a write
    // at once. Safe from any thread; never undone.
    void Cancel() { m_stop.Set(); }
    bool IsCancelled() const noexcept { return m_stop.IsSet(); }

    // Reads until size bytes have arrived. False when memory ran out on the way; a COkvException
    // from a read passes through.
    bool ReadAll(std::uint8_t* buffer, std::uint32_t size);
    // Writes until size bytes have gone; a COkvException from a write passes through.
    void WriteAll(const std::uint8_t* buffer, std::uint32_t size);

    CConnectionOwner* Owner() const noexcept { return m_owner; }
    // Who is at the other end, as the system vouches for it; false when this kind of connection
    // cannot tell.
    virtual bool GetPeer(platform::PipePeer* /*peer*/) const { return false; }
    // True when the peer has closed its end and left nothing to read.
    virtual bool HasHungUp() const { return false; }
    // How much of what was written the peer has not taken yet (it falls as the peer takes each
    // write whole); false when this kind of connection cannot tell.
    virtual bool Unread(std::uint64_t* /*bytes*/) const { return false; }

protected:
    platform::StopSignal m_stop;
    CConnectionOwner* const m_owner;
};

}  // namespace okvlib

using okvlib::CConnection;
using okvlib::CConnectionOwner;
