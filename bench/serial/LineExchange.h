// What the two programs on a line do during a measurement: agree that both are listening, stream
// a checked byte pattern both ways at once, or ping-pong single bytes. A line is either two ends
// (a pair, each end driven by its own thread) or one end whose output comes back (a loopback).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tandemix::bench {

using Clock = std::chrono::steady_clock;

// How long a line may stay silent before a measurement gives up on it.
inline constexpr int kStallMs = 10000;

// Until both programs have opened, bytes may be dropped (a port that nobody holds drops what
// reaches it, and a program flushes its input when it opens): the leader knocks until the
// follower answers, then both agree on the point after which nothing is dropped. A loopback end
// is its own follower. False when no answer came within the time.
bool LeadHandshake(int fd, int timeoutMs, std::string& error);
bool FollowHandshake(int fd, int timeoutMs, std::string& error);
bool LoopbackHandshake(int fd, int timeoutMs, std::string& error);

// One end's part of a stream: it sends sendBytes of the pattern seeded sendSeed in writes of
// chunk bytes and checks recvBytes of the pattern seeded recvSeed, both at once.
struct TransferPlan {
    std::uint64_t sendBytes = 0;
    std::uint64_t sendSeed = 0;
    std::uint64_t recvBytes = 0;
    std::uint64_t recvSeed = 0;
    std::size_t chunk = 64 * 1024;
};
struct TransferResult {
    bool ok = false;
    std::string error;
    Clock::time_point sent{};      // the last byte was written
    Clock::time_point received{};  // the last byte was read and checked
};
TransferResult Transfer(int fd, const TransferPlan& plan);

// The leader's round trips of one byte each: it writes a byte and waits for it to come back,
// trips times after warmup trips that are not counted. The follower (echo) writes back every
// byte it reads, trips + warmup of them. For a loopback the leader's own byte comes back.
struct RoundTrips {
    bool ok = false;
    std::string error;
    std::vector<double> microseconds;
};
RoundTrips PingPong(int fd, int trips, int warmup);
bool Echo(int fd, int count, std::string& error);

// Figures of a set of samples.
double Percentile(std::vector<double> samples, double fraction);
// Jain's fairness index of the rates: 1 when all are equal, 1/n when one takes everything.
double JainIndex(const std::vector<double>& rates);

}  // namespace tandemix::bench
