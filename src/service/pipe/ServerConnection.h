// The generic server: an accept thread that obtains connected pipe ends one after another and a
// hand-over thread that turns each into a connection and announces it.
#pragma once

#include <cstdint>
#include <list>

#include "common/Handle.h"
#include "platform/pipe.h"
#include "src/service/pipe/Connection.h"

namespace okvlib {

class CServerConnection : public CConnectionOwner {
public:
    // Creates the events, the mutex and both threads, suspended; they run once ResumeThreads is
    // called, which the most-derived class does when it is complete. Raises COkvException.
    CServerConnection();
    // Stops both threads; accepted ends that were never handed over are closed.
    ~CServerConnection() override;
    CServerConnection(const CServerConnection&) = delete;
    CServerConnection& operator=(const CServerConnection&) = delete;

    // Announces a new connection (on the hand-over thread).
    virtual void AddConnection(CConnection* connection) = 0;
    // Builds the connection over an accepted end; a failure raises and the end is closed.
    virtual CConnection* CreateConnection(platform::PipeStream pipe) = 0;
    // Waits for the next client; an end that is not open means none this time. Here it only
    // waits half a second.
    virtual platform::PipeStream Accept();
    // On the accept thread, once it stops accepting: no client may connect any more.
    virtual void StopAccepting() {}

    // Accepted ends waiting for the hand-over thread; past this the accept thread waits, so that a
    // storm of clients waits in the socket's small backlog instead of holding descriptors here.
    static constexpr std::size_t kMaxPending = 64;

    void ResumeThreads();
    // No new clients: sets the stop event, lets both threads run in case they never did and waits
    // until both have ended.
    void StopThreads();

protected:
    HANDLE StopEvent() const noexcept { return m_stopEvent.Get(); }
    // Wakes the hand-over thread for OnIdle (any thread).
    void WakeHandOver() { platform::SetEventObject(m_tidyEvent.Get()); }
    // On the hand-over thread, after each wake-up: house-keeping of the derived server. Returns
    // true while more is to be done soon (the thread then looks again within kTidySlice).
    virtual bool OnIdle() { return false; }
    static constexpr std::uint32_t kTidySlice = 20;  // ms

private:
    std::uint32_t AcceptThread();
    std::uint32_t HandOverThread();
    // Hands over the pending ends until none is left or the server stops.
    void HandOverPending();

    CHandle m_stopEvent;
    CHandle m_pendingMutex;
    CHandle m_newConnectionEvent;
    CHandle m_tidyEvent;
    CHandle m_roomEvent;                        // set while the pending list is under kMaxPending
    std::list<platform::PipeStream> m_pending;  // oldest first, guarded by m_pendingMutex
    CHandle m_acceptThread;
    CHandle m_handOverThread;
};

}  // namespace okvlib

using okvlib::CServerConnection;
