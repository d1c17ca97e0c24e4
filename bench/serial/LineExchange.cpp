/*
 * Brings both ends of a serial line into step, moves checked data or single bytes across it, and
 * condenses the timings into figures. LeadHandshake on one end needs FollowHandshake on the other,
 * while LoopbackHandshake serves a line that returns its own bytes. After that, Transfer can run
 * on each end, or PingPong on one end against Echo on the other. The calls share nothing but the
 * descriptor, so a byte one of them leaves unread reaches the next. System call failures and
 * time-outs come back as text in the error string or the result.
 */
#include "bench/serial/LineExchange.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "bench/serial/BytePattern.h"
#include "bench/serial/SerialEnd.h"

namespace tandemix::bench {

namespace {

// The four values must differ from each other, as each end tells the steps apart by value alone.
constexpr std::uint8_t kKnock = 0x01;
constexpr std::uint8_t kKnockAnswer = 0x02;
constexpr std::uint8_t kGo = 0x03;
constexpr std::uint8_t kGoAnswer = 0x04;
// How long the leader waits for an answer before it knocks again.
constexpr int kKnockIntervalMs = 10;

int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool WriteByte(int fd, std::uint8_t byte, std::string& error) {
    for (;;) {
        // Tries first and polls only when the line refuses the byte. The limit is kStallMs for
        // each wait, independent of a handshake's deadline.
        const ssize_t n = ::write(fd, &byte, 1);
        if (n == 1) {
            return true;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error = std::string("write: ") + std::strerror(errno);
            return false;
        }
        if (!WaitReady(fd, POLLOUT, kStallMs)) {
            error = "write: the line does not take a byte";
            return false;
        }
    }
}

// One byte, waited for until the deadline; -1 on a time-out or an error.
int ReadByte(int fd, Clock::time_point deadline, std::string& error) {
    for (;;) {
        std::uint8_t byte = 0;
        // Reading comes before the deadline check, so a byte that has already arrived is still
        // returned when the time is up. Values from 0 to 255 leave -1 free for failure.
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) {
            return byte;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            error = n == 0 ? "read: end of the line" : std::string("read: ") + std::strerror(errno);
            return -1;
        }
        const int left = MsLeft(deadline);
        if (left == 0 || !WaitReady(fd, POLLIN, left)) {
            error = "read: no byte in time";
            return -1;
        }
    }
}

// Reads single bytes (never past the one wanted) until that byte comes.
bool SkipUntil(int fd, std::uint8_t wanted, Clock::time_point deadline, std::string& error) {
    // The deadline is a fixed point in time, so bytes passed over do not extend the search.
    for (;;) {
        const int byte = ReadByte(fd, deadline, error);
        if (byte < 0) {
            return false;
        }
        if (byte == wanted) {
            return true;
        }
    }
}

// Knocks until the answer comes; what else arrives meanwhile is an earlier answer.
bool Knock(int fd, std::uint8_t answer, Clock::time_point deadline, std::string& error) {
    while (MsLeft(deadline) > 0) {
        if (!WriteByte(fd, kKnock, error)) {
            return false;
        }
        // The last wait is cut to the deadline: with a time-out of 25 ms, knocks go out at about
        // 0, 10 and 20 ms and the third waits about 5 ms.
        const auto wait =
            std::min(Clock::now() + std::chrono::milliseconds(kKnockIntervalMs), deadline);
        // A silent interval is normal here and only leads to the next knock, so its text is kept
        // from the caller.
        std::string ignored;
        for (int byte = ReadByte(fd, wait, ignored); byte >= 0;
             byte = ReadByte(fd, wait, ignored)) {
            if (byte == answer) {
                return true;
            }
        }
    }
    error = "no answer from the other end";
    return false;
}

}  // namespace

// The line keeps bytes in order, so the answer to Go is the last handshake byte to arrive. Once it
// is read, nothing is left that Transfer could mistake for data.
bool LeadHandshake(int fd, int timeoutMs, std::string& error) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Once a knock was answered both ends are open and nothing more is dropped; the answers to
    // earlier knocks still on their way are passed over until the answer to Go.
    return Knock(fd, kKnockAnswer, deadline, error) && WriteByte(fd, kGo, error) &&
           SkipUntil(fd, kGoAnswer, deadline, error);
}

bool FollowHandshake(int fd, int timeoutMs, std::string& error) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int byte = ReadByte(fd, deadline, error);
        if (byte < 0) {
            return false;
        }
        // Each knock is answered, repeated ones too, because the leader may have knocked several
        // times before this end was read. Bytes other than a knock or Go are dropped.
        if (byte == kKnock && !WriteByte(fd, kKnockAnswer, error)) {
            return false;
        }
        if (byte == kGo) {
            return WriteByte(fd, kGoAnswer, error);
        }
    }
}

// The line returns what is written, so a knock is its own answer and so is Go. Echoes of extra
// knocks come back ahead of Go and are skipped.
bool LoopbackHandshake(int fd, int timeoutMs, std::string& error) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return Knock(fd, kKnock, deadline, error) && WriteByte(fd, kGo, error) &&
           SkipUntil(fd, kGo, deadline, error);
}

// Sends and receives in one loop, so two ends that both send cannot block each other with full
// buffers. The other end's recvSeed must equal this sendSeed, and the reverse. The chunk must be
// at least 1 when there is data to move.
TransferResult Transfer(int fd, const TransferPlan& plan) {
    TransferResult result;
    BytePattern outgoing(plan.sendSeed);
    BytePattern incoming(plan.recvSeed);
    std::vector<std::uint8_t> out(plan.chunk);
    std::vector<std::uint8_t> in(plan.chunk);
    std::size_t outFilled = 0;
    std::size_t outOffset = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    // A direction with nothing to do is finished at once; the loop would never stamp its time.
    if (plan.sendBytes == 0) {
        result.sent = Clock::now();
    }
    if (plan.recvBytes == 0) {
        result.received = Clock::now();
    }
    while (sent < plan.sendBytes || received < plan.recvBytes) {
        const bool sending = sent < plan.sendBytes;
        // Polls only for unfinished directions. Asking for POLLOUT after the last byte was sent
        // would wake the loop continually while it waits for input. The time-out limits silence on
        // the line, not the whole transfer.
        pollfd entry{
            fd,
            static_cast<short>((received < plan.recvBytes ? POLLIN : 0) | (sending ? POLLOUT : 0)),
            0};
        const int ready = ::poll(&entry, 1, kStallMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            result.error = ready == 0 ? "the line stalled" : std::strerror(errno);
            return result;
        }
        if ((entry.revents & POLLIN) != 0) {
            // Never reads past the planned amount, so later bytes stay on the line for the next
            // call. For 10000 bytes in chunks of 4096, the last full-sized read is followed by one
            // of at most 1808.
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(in.size(), plan.recvBytes - received));
            const ssize_t n = ::read(fd, in.data(), want);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                result.error =
                    n == 0 ? "read: end of the line" : std::string("read: ") + std::strerror(errno);
                return result;
            }
            if (n > 0) {
                // The check moves the pattern on by n bytes, in step with received. The position
                // reported is where this read began, hence "near".
                if (!incoming.Check(in.data(), static_cast<std::size_t>(n))) {
                    result.error = "received bytes differ from what was sent, near byte " +
                                   std::to_string(received);
                    return result;
                }
                received += static_cast<std::uint64_t>(n);
                if (received == plan.recvBytes) {
                    result.received = Clock::now();
                }
            }
        }
        if (sending && (entry.revents & POLLOUT) != 0) {
            // Refills only once the block is fully written, because the pattern cannot go back. If
            // a write takes 1000 of 4096 bytes, the next one offers the remaining 3096.
            if (outOffset == outFilled) {
                outFilled = static_cast<std::size_t>(
                    std::min<std::uint64_t>(out.size(), plan.sendBytes - sent));
                outgoing.Fill(out.data(), outFilled);
                outOffset = 0;
            }
            const ssize_t n = ::write(fd, out.data() + outOffset, outFilled - outOffset);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                result.error = std::string("write: ") + std::strerror(errno);
                return result;
            }
            if (n > 0) {
                outOffset += static_cast<std::size_t>(n);
                sent += static_cast<std::uint64_t>(n);
                if (sent == plan.sendBytes) {
                    result.sent = Clock::now();
                }
            }
        }
        // A hang-up counts only when nothing can be read or written, so data still buffered is
        // taken in first.
        if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (entry.revents & (POLLIN | POLLOUT)) == 0) {
            result.error = "the line hung up";
            return result;
        }
    }
    result.ok = true;
    return result;
}

// The other end must echo trips + warmup bytes. Warm-up trips are checked like the others but not
// recorded.
RoundTrips PingPong(int fd, int trips, int warmup) {
    RoundTrips result;
    result.microseconds.reserve(static_cast<std::size_t>(trips));
    for (int i = 0; i < trips + warmup; ++i) {
        // Runs through 0x20 to 0x7E and starts again at trip 95. Neighbouring trips use different
        // bytes, so a leftover from the trip before is noticed.
        const auto byte = static_cast<std::uint8_t>(0x20 + i % 0x5F);
        const auto start = Clock::now();
        if (!WriteByte(fd, byte, result.error)) {
            return result;
        }
        const int back = ReadByte(fd, start + std::chrono::milliseconds(kStallMs), result.error);
        const auto end = Clock::now();
        if (back < 0) {
            return result;
        }
        if (back != byte) {
            result.error = "round trip " + std::to_string(i) + " brought back another byte";
            return result;
        }
        if (i >= warmup) {
            result.microseconds.push_back(
                std::chrono::duration<double, std::micro>(end - start).count());
        }
    }
    result.ok = true;
    return result;
}

bool Echo(int fd, int count, std::string& error) {
    for (int i = 0; i < count; ++i) {
        // Every byte gets a fresh time limit, so a long run is fine as long as the line does not
        // pause for kStallMs.
        const int byte = ReadByte(fd, Clock::now() + std::chrono::milliseconds(kStallMs), error);
        if (byte < 0 || !WriteByte(fd, static_cast<std::uint8_t>(byte), error)) {
            return false;
        }
    }
    return true;
}

double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    // Nearest rank: the smallest sample with at least that fraction of samples at or below it.
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    // Of 10 samples, 0.5 gives rank 5 and index 4, and 0.99 gives rank 10 and index 9. The
    // fraction must not exceed 1. Only the wanted position is put in order, in the function's own
    // copy.
    const std::size_t index = rank == 0 ? 0 : rank - 1;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index),
                     samples.end());
    return samples[index];
}

// Fairness of the rates: 1 when all are equal, 1/n when one of n gets everything. Rates 3 and 1
// give 16 / (2 * 10) = 0.8. An empty list or all zeros yields 0 and avoids the division.
double JainIndex(const std::vector<double>& rates) {
    double sum = 0;
    double squares = 0;
    for (double rate : rates) {
        sum += rate;
        squares += rate * rate;
    }
    return squares > 0 ? sum * sum / (static_cast<double>(rates.size()) * squares) : 0;
}

}  // namespace tandemix::bench
