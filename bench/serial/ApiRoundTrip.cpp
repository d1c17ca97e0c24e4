// The client library against a running service (TANDEMIX_ROOT points at its tree): each round
// initialises the library, reads the list of pairs, which goes to the service because a fresh
// session has no list yet, reads it a second time (from the session's copy), and ends the session.
// Prints one line of key=value figures; exits 1, with the reason on stderr, when a call failed.
//
//   api_roundtrip_bench [--rounds N] [--warmup N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/DLL/API/qmzelkapi.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kContext = 1;

void IgnoreEvent(std::uint32_t, const void*, std::uint64_t) {}

double Microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Takes a copy so that sorting leaves the caller's order alone. The index is rounded down: of 200
// values, 0.5 gives 99.5 and so index 99, and 0.99 gives index 197. The values must not be empty,
// since size() - 1 would wrap around.
double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

struct Round {
    double init = 0;
    double list = 0;
    double cached = 0;
    double uninit = 0;
    std::uint32_t pairs = 0;
};

// Neighbouring steps share a time stamp, so the four durations add up to the whole round. A failed
// init returns at once, without the uninit call; after a failed listing the session is still
// ended.
bool RunRound(Round& round, std::string& error) {
    const auto start = Clock::now();
    const std::uint32_t initError = QmZelkApiInit(&IgnoreEvent, kContext);
    const auto initialised = Clock::now();
    if (initError != 0) {
        error = "QmZelkApiInit failed with " + std::to_string(initError);
        return false;
    }
    std::uint32_t count = 0;
    const bool listed = QmZelkEnumPairs(&count) != QMZELK_FALSE;
    const auto fetched = Clock::now();
    std::uint32_t again = 0;
    const bool relisted = QmZelkEnumPairs(&again) != QMZELK_FALSE;
    const auto cached = Clock::now();
    if (!listed || !relisted) {
        // The error code is fetched before the uninit call, while the session that produced it
        // still exists.
        error = "QmZelkEnumPairs failed with " + std::to_string(QmZelkGetLastError());
    }
    QmZelkApiUninit(kContext);
    const auto ended = Clock::now();
    round.init = Microseconds(initialised - start);
    round.list = Microseconds(fetched - initialised);
    round.cached = Microseconds(cached - fetched);
    round.uninit = Microseconds(ended - cached);
    round.pairs = count;
    return listed && relisted;
}

// The first match wins, and a name without a value after it is ignored. Text that is not a number
// yields 0, not the fallback.
std::uint64_t Option(int argc, char** argv, const char* name, std::uint64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    // At least one round is forced, because measured.back() and Percentile below need a sample.
    const auto rounds =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, Option(argc, argv, "--rounds", 200)));
    const auto warmup = static_cast<std::size_t>(Option(argc, argv, "--warmup", 5));
    std::vector<Round> measured;
    measured.reserve(rounds);
    // By default 205 rounds run and the first five are dropped. A failure in a warm-up round ends
    // the program as well, and the round number printed counts the warm-up.
    for (std::size_t i = 0; i < warmup + rounds; ++i) {
        Round round;
        std::string error;
        if (!RunRound(round, error)) {
            std::fprintf(stderr, "api_roundtrip_bench: round %zu: %s\n", i + 1, error.c_str());
            return 1;
        }
        if (i >= warmup) {
            measured.push_back(round);
        }
    }
    // Picks one figure out of all measured rounds; the member pointer says which, so every
    // duration shares the same percentile code.
    const auto column = [&](double Round::*field) {
        std::vector<double> values;
        values.reserve(measured.size());
        for (const Round& round : measured) {
            values.push_back(round.*field);
        }
        return values;
    };
    const std::vector<double> list = column(&Round::list);
    std::printf(
        "api ok=1 rounds=%zu pairs=%u list_median_us=%.1f list_p99_us=%.1f init_median_us=%.1f "
        "cached_median_us=%.2f uninit_median_us=%.1f\n",
        measured.size(), measured.back().pairs, Percentile(list, 0.5), Percentile(list, 0.99),
        Percentile(column(&Round::init), 0.5), Percentile(column(&Round::cached), 0.5),
        Percentile(column(&Round::uninit), 0.5));
    return 0;
}
