/*
 * Two threads pass clients along a queue: the accept thread appends each open end from Accept to
 * m_pending, and the hand-over thread takes it off, builds a connection and announces it. The
 * mutex guards the list and keeps the events for work and room in step with it. The stop event
 * ends both loops; the threads must have ended before a derived part is destroyed, because they
 * call its virtual methods.
 */
#include "src/service/pipe/ServerConnection.h"

#include <exception>

#include "common/AutoLocker.h"
#include "common/OkvException.h"

namespace okvlib {

CServerConnection::CServerConnection() {
    // Manual reset: once set it stays set, so both threads and later waits see the stop.
    m_stopEvent = platform::CreateEventObject(true, false);
    if (!m_stopEvent) {
        throw new COkvException("ServerConnection", 98);
    }
    m_newConnectionEvent = platform::CreateEventObject(true, false);
    if (!m_newConnectionEvent) {
        throw new COkvException("ServerConnection", 104);
    }
    // The tidy event resets itself on waking the hand-over thread; the room event starts set
    // because the list starts empty.
    m_tidyEvent = platform::CreateEventObject(false, false);
    m_roomEvent = platform::CreateEventObject(true, true);
    if (!m_tidyEvent || !m_roomEvent) {
        throw new COkvException("ServerConnection", 104);
    }
    m_pendingMutex = platform::CreateMutexObject(false);
    if (!m_pendingMutex) {
        throw new COkvException("ServerConnection", 110);
    }
    m_acceptThread = platform::CreateThreadObject([this] { return AcceptThread(); }, true);
    if (!m_acceptThread) {
        throw new COkvException("ServerConnection", 118);
    }
    m_handOverThread = platform::CreateThreadObject([this] { return HandOverThread(); }, true);
    if (!m_handOverThread) {
        auto* error = new COkvException("ServerConnection", 131);
        // A constructor that throws gets no destructor call, so the suspended accept thread, which
        // holds this, is ended here.
        StopThreads();
        throw error;
    }
}

CServerConnection::~CServerConnection() {
    StopThreads();
}

platform::PipeStream CServerConnection::Accept() {
    platform::WaitForObject(m_stopEvent.Get(), 500);
    return {};
}

void CServerConnection::ResumeThreads() {
    platform::ResumeThreadObject(m_acceptThread.Get());
    platform::ResumeThreadObject(m_handOverThread.Get());
}

void CServerConnection::StopThreads() {
    platform::SetEventObject(m_stopEvent.Get());
    // A thread still suspended could never end, and the wait below would hang. With the stop event
    // set first, it starts and leaves its loop.
    for (const CHandle* thread : {&m_acceptThread, &m_handOverThread}) {
        if (thread->IsValid()) {
            platform::ResumeThreadObject(thread->Get());
        }
    }
    for (const CHandle* thread : {&m_acceptThread, &m_handOverThread}) {
        if (thread->IsValid()) {
            platform::WaitForObject(thread->Get(), platform::INFINITE);
        }
    }
}

std::uint32_t CServerConnection::AcceptThread() {
    const HANDLE room[] = {m_stopEvent.Get(), m_roomEvent.Get()};
    while (platform::WaitForObject(m_stopEvent.Get(), 0) != platform::WAIT_OBJECT_0) {
        // While the hand-over thread is behind, clients wait in the socket's backlog.
        if (platform::WaitForAnyObject(room, 2, platform::INFINITE) !=
            platform::WAIT_OBJECT_0 + 1) {
            break;
        }
        platform::PipeStream client = Accept();
        if (!client.IsOpen()) {
            continue;
        }
        __auto_locker lock(m_pendingMutex);
        lock.lock();
        m_pending.push_back(std::move(client));
        // The 64th waiting end clears the room event and the next one taken sets it again, both
        // under the mutex, so event and list agree.
        if (m_pending.size() >= kMaxPending) {
            platform::ResetEventObject(m_roomEvent.Get());
        }
        platform::SetEventObject(m_newConnectionEvent.Get());
    }
    // The stop may come between two accepts, where Accept never sees it.
    StopAccepting();
    return 0;
}

std::uint32_t CServerConnection::HandOverThread() {
    const HANDLE events[] = {m_stopEvent.Get(), m_newConnectionEvent.Get(), m_tidyEvent.Get()};
    bool busy = false;
    for (;;) {
        const std::uint32_t woken = platform::WaitForAnyObject(events, 3, busy ? kTidySlice : 1000);
        if (woken == platform::WAIT_OBJECT_0 + 1) {
            HandOverPending();
        } else if (woken != platform::WAIT_TIMEOUT && woken != platform::WAIT_OBJECT_0 + 2) {
            return 0;  // stopped (or the wait itself failed)
        }
        busy = OnIdle();
    }
}

void CServerConnection::HandOverPending() {
    __auto_locker lock(m_pendingMutex);
    lock.lock();
    while (!m_pending.empty() &&
           platform::WaitForObject(m_stopEvent.Get(), 0) != platform::WAIT_OBJECT_0) {
        platform::PipeStream pipe = std::move(m_pending.front());
        m_pending.pop_front();
        platform::SetEventObject(m_roomEvent.Get());
        // Building and announcing run without the lock, so the accept thread can add ends
        // meanwhile.
        lock.unlock();
        CConnection* connection = nullptr;
        try {
            connection = CreateConnection(std::move(pipe));
        } catch (COkvException* e) {
            auto owned = OwnException(e);  // the client is dropped; its end is closed
        } catch (const std::exception&) {
            // as above: the client is dropped
        }
        if (connection != nullptr) {
            AddConnection(connection);
        }
        lock.lock();
    }
    // The lock has been held since the list was found empty, so an end added later sets the event
    // again and is not missed.
    platform::ResetEventObject(m_newConnectionEvent.Get());
}

}  // namespace okvlib
