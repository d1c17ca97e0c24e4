// Connected pipe ends, the stop signal, and the client's connect.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/pipe.h"
#include "platform/pipe_wait.h"

namespace platform {

// Implements connected ends of Unix stream sockets, the stop signal that ends their waits, and the
// client's connect. Read and Write attempt the transfer without blocking; when the socket is not
// ready they go to WaitForDescriptor, which polls it together with the signal's eventfd, and then
// try again. Write loops around WriteNow, so both share one set of checks and one error mapping.
// ConnectPipe instead blocks in connect under a send time-out, which it clears before handing the
// end over. A stream owns at most one descriptor, -1 when closed, and moving transfers it.
StopSignal::StopSignal() {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
        SetLastErrorFromErrno(errno);
    }
}

StopSignal::~StopSignal() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void StopSignal::Set() noexcept {
    // The exchange lets only the first caller write to the descriptor. The flag goes up before the
    // descriptor becomes readable, and it goes up even when the signal has no descriptor.
    if (set_.exchange(true, std::memory_order_acq_rel) || fd_ < 0) {
        return;
    }
    const std::uint64_t one = 1;
    // The counter is never read, so the descriptor stays readable from now on.
    [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof(one));
}

namespace detail {

// The stop flag is tested before each poll, so a stop that is already set wins over a ready
// descriptor. When both turn up during the same poll, the descriptor wins.
WaitResult WaitForDescriptor(int fd, short events, const StopSignal* stop,
                             std::uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        if (stop != nullptr && stop->IsSet()) {
            return WaitResult::Stopped;
        }
        int wait = -1;
        if (!forever) {
            // The remainder is taken from the fixed deadline on each pass, so interrupting signals
            // do not stretch the total. The cast drops fractions: with 0.4 ms left the wait is 0,
            // and the loop polls again until the clock reaches the deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        // poll skips an entry whose descriptor is negative and leaves its revents 0, so a null
        // stop needs no separate case.
        pollfd fds[2] = {{fd, events, 0},
                         {stop != nullptr ? stop->WaitDescriptor() : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastErrorFromErrno(errno);
            return WaitResult::Failed;
        }
        // Any bit counts, including POLLHUP and POLLERR, which poll reports unasked. The caller's
        // next recv, send or accept then reports the real failure.
        if (fds[0].revents != 0) {
            return WaitResult::Ready;
        }
        if (fds[1].revents != 0) {
            return WaitResult::Stopped;
        }
        if (ready == 0 && !forever && Clock::now() >= deadline) {
            return WaitResult::TimedOut;
        }
    }
}

}  // namespace detail

PipeStream& PipeStream::operator=(PipeStream&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.Release();
    }
    return *this;
}

namespace {

// Failed is read from the thread's last error, so nothing that could change it may run between the
// wait and this call.
std::uint32_t ErrorFromWait(detail::WaitResult result) {
    switch (result) {
        case detail::WaitResult::Ready:
            return ERROR_SUCCESS;
        case detail::WaitResult::Stopped:
            return ERROR_CANCELLED;
        case detail::WaitResult::TimedOut:
            return WAIT_TIMEOUT;
        case detail::WaitResult::Failed:
            return GetLastError();
    }
    return ERROR_GEN_FAILURE;
}

// A peer that went away is a broken pipe, whichever way the socket reports it.
std::uint32_t StreamError(int error) {
    if (error == EPIPE || error == ECONNRESET) {
        return ERROR_BROKEN_PIPE;
    }
    return ErrorFromErrno(error);
}

}  // namespace

std::uint32_t PipeStream::Read(void* buffer, std::uint32_t size, std::uint32_t* got,
                               const StopSignal* stop) {
    if (got != nullptr) {
        *got = 0;
    }
    if (fd_ < 0) {
        return ERROR_INVALID_HANDLE;
    }
    // This must come before recv: a read of 0 bytes can return 0, which below means that the other
    // end has closed.
    if (size == 0) {
        return ERROR_SUCCESS;
    }
    if (buffer == nullptr || got == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    for (;;) {
        // MSG_DONTWAIT keeps the call from blocking where a stop could not reach it, whatever the
        // descriptor's own mode. The stop is looked at only in the wait below, which is why bytes
        // already here are still delivered after it is set.
        const ssize_t n = recv(fd_, buffer, size, MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<std::uint32_t>(n);
            return ERROR_SUCCESS;
        }
        if (n == 0) {
            return ERROR_BROKEN_PIPE;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return StreamError(errno);
        }
        const std::uint32_t waited =
            ErrorFromWait(detail::WaitForDescriptor(fd_, POLLIN, stop, INFINITE));
        if (waited != ERROR_SUCCESS) {
            return waited;
        }
    }
}

// Returns as soon as some bytes are taken, so the caller must send the rest: if the socket takes
// 4096 of 10000 bytes, the result is ERROR_SUCCESS with *put at 4096.
std::uint32_t PipeStream::Write(const void* data, std::uint32_t size, std::uint32_t* put,
                                const StopSignal* stop) {
    if (put != nullptr) {
        *put = 0;
    }
    // A closed stream skips this test, so WriteNow reports ERROR_INVALID_HANDLE for it even when
    // stop is set.
    if (fd_ >= 0 && stop != nullptr && stop->IsSet()) {
        return ERROR_CANCELLED;
    }
    // Each pass writes what the socket takes at once; it waits only while it takes nothing.
    for (;;) {
        const std::uint32_t error = WriteNow(data, size, put);
        // The order matters: a null put gets past WriteNow without an error only when size is 0,
        // so *put is never read through a null pointer.
        if (error != ERROR_SUCCESS || size == 0 || *put != 0) {
            return error;
        }
        const std::uint32_t waited =
            ErrorFromWait(detail::WaitForDescriptor(fd_, POLLOUT, stop, INFINITE));
        if (waited != ERROR_SUCCESS) {
            return waited;
        }
    }
}

std::uint32_t PipeStream::WriteNow(const void* data, std::uint32_t size, std::uint32_t* put) {
    if (put != nullptr) {
        *put = 0;
    }
    if (fd_ < 0) {
        return ERROR_INVALID_HANDLE;
    }
    if (size == 0) {
        return ERROR_SUCCESS;
    }
    if (data == nullptr || put == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    for (;;) {
        // MSG_NOSIGNAL replaces SIGPIPE, which by default ends the process, with EPIPE, and
        // StreamError turns that into ERROR_BROKEN_PIPE.
        const ssize_t n = send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            *put = static_cast<std::uint32_t>(n);
            return ERROR_SUCCESS;
        }
        if (errno == EINTR) {
            continue;
        }
        // A full socket is a success with *put still 0; Write takes exactly that pair as its cue
        // to wait.
        return errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_SUCCESS : StreamError(errno);
    }
}

std::uint32_t PipeStream::Flush() const {
    return fd_ >= 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

std::uint32_t PipeStream::Peer(PipePeer* peer) const {
    if (fd_ < 0) {
        return ERROR_INVALID_HANDLE;
    }
    if (peer == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return ErrorFromErrno(errno);
    }
    peer->processId = static_cast<std::uint32_t>(credentials.pid);
    peer->userId = credentials.uid;
    peer->groupId = credentials.gid;
    // getsid(0) would return the caller's own session, so a pid of 0 must not reach it. The
    // session is looked up now, unlike the credentials, and a failed lookup gives 0xFFFFFFFF.
    const pid_t session = credentials.pid > 0 ? getsid(credentials.pid) : -1;
    peer->sessionId = session >= 0 ? static_cast<std::uint32_t>(session) : 0xFFFFFFFFu;
    return ERROR_SUCCESS;
}

bool PipeStream::HasHungUp() const {
    if (fd_ < 0) {
        return true;
    }
    char byte = 0;
    // The peek leaves a waiting byte for the next Read. An open but empty pipe gives -1 here and
    // so counts as not hung up.
    return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::uint32_t PipeStream::Unread(std::uint64_t* bytes) const {
    if (fd_ < 0) {
        return ERROR_INVALID_HANDLE;
    }
    int count = 0;
    if (ioctl(fd_, SIOCOUTQ, &count) != 0) {
        return ErrorFromErrno(errno);
    }
    *bytes = static_cast<std::uint64_t>(count);
    return ERROR_SUCCESS;
}

std::uint32_t PipeStream::Disconnect() {
    if (fd_ < 0) {
        return ERROR_INVALID_HANDLE;
    }
    if (shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

void PipeStream::Close() noexcept {
    if (fd_ >= 0) {
        close(fd_);
        // Resetting to -1 makes a second Close, such as the destructor's, do nothing instead of
        // closing a number the system may have given out again.
        fd_ = -1;
    }
}

namespace detail {

bool FillSocketAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux, so the longest path accepted is 107; the byte after it
    // stays zero from the memset and ends the name.
    if (path.empty() || path.size() >= sizeof(address->sun_path)) {
        return false;
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

}  // namespace detail

namespace {

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. INFINITE
// leaves both at zero, which lifts the limit.
bool SetSendTimeout(int fd, std::uint32_t timeoutMs) {
    timeval limit{};
    if (timeoutMs != INFINITE) {
        limit.tv_sec = static_cast<time_t>(timeoutMs / 1000);
        limit.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
        if (limit.tv_sec == 0 && limit.tv_usec == 0) {
            limit.tv_usec = 1;  // zero would mean no limit
        }
    }
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

}  // namespace

std::uint32_t ConnectPipe(const std::string& socketPath, std::uint32_t timeoutMs, PipeStream* out) {
    if (out == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    sockaddr_un address{};
    if (!detail::FillSocketAddress(socketPath, &address)) {
        return socketPath.empty() ? ERROR_INVALID_NAME : ERROR_FILENAME_EXCED_RANGE;
    }
    // The socket stays in blocking mode so that connect itself waits for room in the backlog,
    // bounded by the send time-out. The stream owns it from here, so each early return closes it.
    PipeStream stream(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!stream.IsOpen()) {
        return ErrorFromErrno(errno);
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs == INFINITE ? 0 : timeoutMs);
    for (;;) {
        std::uint32_t left = INFINITE;
        if (timeoutMs != INFINITE) {
            const auto rest =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            left = rest.count() > 0 ? static_cast<std::uint32_t>(rest.count()) : 0;
        }
        // Set anew on each pass: with 5000 ms allowed and a signal after 2000, the next connect
        // gets about 3000.
        if (!SetSendTimeout(stream.fd_, left)) {
            return ErrorFromErrno(errno);
        }
        if (connect(stream.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
            0) {
            SetSendTimeout(stream.fd_, INFINITE);
            *out = std::move(stream);
            return ERROR_SUCCESS;
        }
        switch (errno) {
            case EINTR:
                // With nothing left, connect still runs with a limit of 1 us, so this test is what
                // stops repeated signals from keeping the loop going.
                if (left == 0) {
                    return ERROR_SEM_TIMEOUT;
                }
                continue;
            case ENOENT:
            case ECONNREFUSED:
                return ERROR_FILE_NOT_FOUND;  // no server listens on that name
            case EAGAIN:
                return ERROR_SEM_TIMEOUT;  // every place in the backlog stayed taken
            default:
                return ErrorFromErrno(errno);
        }
    }
}

// Assigning the new ends closes whatever the two streams held before; on failure both are left as
// they were.
std::uint32_t CreatePipePair(PipeStream* first, PipeStream* second) {
    if (first == nullptr || second == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return ErrorFromErrno(errno);
    }
    *first = PipeStream(fds[0]);
    *second = PipeStream(fds[1]);
    return ERROR_SUCCESS;
}

}  // namespace platform
