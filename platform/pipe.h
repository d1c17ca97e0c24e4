// Local pipes between processes. A pipe is a stream socket in a folder: a server listens on it
// and accepts one connected end per client; a client connects to it. Reads and writes block until
// they can make progress and can be cancelled from another thread through a StopSignal. Every
// result is a Windows error number: ERROR_BROKEN_PIPE when the other end has closed,
// ERROR_CANCELLED when the stop signal was set, WAIT_TIMEOUT when a wait ran out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/security.h"

namespace platform {

// A manual-reset signal that blocked pipe operations watch beside their socket. Once set it stays
// set; any thread may set it.
class StopSignal {
public:
    // On failure IsValid() is false and the thread's last error says why.
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool IsValid() const noexcept { return fd_ >= 0; }
    void Set() noexcept;
    bool IsSet() const noexcept { return set_.load(std::memory_order_acquire); }

    // The descriptor that becomes readable when the signal is set (for the layer's own waits).
    int WaitDescriptor() const noexcept { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> set_{false};
};

// Who is at the other end of a connected pipe.
struct PipePeer {
    std::uint32_t processId = 0;
    std::uint32_t userId = 0;
    std::uint32_t groupId = 0;
    std::uint32_t sessionId = 0xFFFFFFFFu;  // the peer's login session, when it can be read
};

// One connected end of a pipe; it owns its descriptor and closes it when destroyed. One thread may
// read while another writes; closing must wait until neither is in progress.
class PipeStream {
public:
    PipeStream() = default;
    ~PipeStream() { Close(); }
    PipeStream(PipeStream&& other) noexcept : fd_(other.Release()) {}
    PipeStream& operator=(PipeStream&& other) noexcept;
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;

    bool IsOpen() const noexcept { return fd_ >= 0; }

    // Reads up to size bytes into buffer, waiting until at least one arrives. Bytes that have
    // already arrived are returned even when stop is set; otherwise a set stop gives
    // ERROR_CANCELLED at once. The other end closing gives ERROR_BROKEN_PIPE.
    std::uint32_t Read(void* buffer, std::uint32_t size, std::uint32_t* got,
                       const StopSignal* stop);

    // Writes up to size bytes, waiting while the other end does not drain the pipe. A set stop
    // gives ERROR_CANCELLED, before anything is written or while waiting. A closed other end gives
    // ERROR_BROKEN_PIPE (never a signal).
    std::uint32_t Write(const void* data, std::uint32_t size, std::uint32_t* put,
                        const StopSignal* stop);

    // Writes what the pipe takes at once, without waiting: ERROR_SUCCESS with *put from 0 (the
    // pipe is full) to size; a closed other end gives ERROR_BROKEN_PIPE (never a signal).
    std::uint32_t WriteNow(const void* data, std::uint32_t size, std::uint32_t* put);

    // Nothing is buffered inside the process: ERROR_SUCCESS while the end is open.
    std::uint32_t Flush() const;

    // The credentials of the process at the other end, as they were when it connected.
    std::uint32_t Peer(PipePeer* peer) const;

    // True when the other end has closed and nothing it sent is left to read.
    bool HasHungUp() const;

    // How much of what was written the other end has not taken yet, in the system's own
    // accounting: it falls as the other end takes each write whole, not byte by byte.
    std::uint32_t Unread(std::uint64_t* bytes) const;

    // Ends both directions: the other end reads end-of-file; the descriptor stays open.
    std::uint32_t Disconnect();

    void Close() noexcept;

private:
    friend class PipeListener;
    friend std::uint32_t ConnectPipe(const std::string&, std::uint32_t, PipeStream*);
    friend std::uint32_t CreatePipePair(PipeStream*, PipeStream*);
    explicit PipeStream(int fd) : fd_(fd) {}
    int Release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    int fd_ = -1;
};

// The listening side of a pipe. Listen prepares the pipe's folder (created 0755, and it must
// belong to the listening user and be writable by nobody else), replaces a stale socket left by an
// earlier run (only a socket that nobody listens on; never another kind of file, never through a
// symbolic link), and gives the new socket the mode, owner and group of the security attributes
// (null: owner only). Closing removes the socket file if it is still this listener's.
class PipeListener {
public:
    PipeListener() = default;
    ~PipeListener() { Close(); }
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // ERROR_ALREADY_EXISTS when another server listens on the path, ERROR_FILE_EXISTS when
    // something other than a socket is in the way, ERROR_FILENAME_EXCED_RANGE for a path too long
    // for a socket, ERROR_ACCESS_DENIED for a folder that others could write.
    std::uint32_t Listen(const std::string& socketPath, const SECURITY_ATTRIBUTES* security);
    bool IsListening() const noexcept { return fd_ >= 0; }

    // Waits up to timeoutMs (INFINITE for no limit) for a client: ERROR_SUCCESS with the connected
    // end in *client, WAIT_TIMEOUT, ERROR_CANCELLED when stop (may be null) is set.
    std::uint32_t Accept(PipeStream* client, std::uint32_t timeoutMs, const StopSignal* stop);

    void Close() noexcept;

private:
    int fd_ = -1;
    std::string path_;
    std::uint64_t device_ = 0;  // identity of the socket file this listener made
    std::uint64_t inode_ = 0;
};

// Opens the pipe at socketPath as a client. ERROR_FILE_NOT_FOUND at once when no server listens
// there; when the server has a backlog of clients, waits up to timeoutMs for room and then gives
// ERROR_SEM_TIMEOUT; ERROR_ACCESS_DENIED when the socket's mode refuses this user.
std::uint32_t ConnectPipe(const std::string& socketPath, std::uint32_t timeoutMs, PipeStream* out);

// Two connected ends with nothing in between, inside this process.
std::uint32_t CreatePipePair(PipeStream* first, PipeStream* second);

}  // namespace platform
