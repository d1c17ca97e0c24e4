// Logger throughput: lines per second written into a file from four threads, and the cost of an
// entry that the level filter drops. Everything is written under a temporary TANDEMIX_ROOT.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/QmLoggerFactory.h"

namespace {

std::unique_ptr<CQmLogger> ServiceLogger(std::uint32_t level) {
    return CreateServiceLogger(platform::registry::HKEY_LOCAL_MACHINE, kProductSettingsKey,
                               "Quillomark", "Tandemix", "qmzelksvc", kLogFolderCommonAppData, 1, 1,
                               level);
}

// Four threads log `perThread` lines each; the time runs until the logger has written every line
// to the file and closed it.
void BM_LinesIntoFileFromFourThreads(benchmark::State& state) {
    const int perThread = static_cast<int>(state.range(0));
    constexpr int kThreads = 4;
    for (auto _ : state) {
        auto logger = ServiceLogger(2);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&logger, perThread, t] {
                for (int i = 0; i < perThread; ++i) {
                    IQmLogger::Log(logger.get(), 2,
                                   "CBench::Run:  (%u): thread %d line %d of the benchmark text.",
                                   42u, t, i);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        logger.reset();  // drains the queue into the file
    }
    state.SetItemsProcessed(state.iterations() * kThreads * perThread);
}
BENCHMARK(BM_LinesIntoFileFromFourThreads)
    ->Arg(25000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The cost on the caller's thread of one line, with four threads logging at once (the writer
// catches up afterwards).
CQmLogger* g_shared = nullptr;

void BM_LogCallFromFourThreads(benchmark::State& state) {
    for (auto _ : state) {
        IQmLogger::Log(g_shared, 2, "CBench::Run:  (%u): a line of the benchmark text.", 42u);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogCallFromFourThreads)->Threads(4)->Iterations(50000)->UseRealTime();

// An entry above the configured level: dropped before any formatting or locking.
void BM_FilteredOutEntry(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        IQmLogger::Log(g_shared, 4, "CBench::Run:  (%u): trace %d that nobody reads.", 42u, ++i);
    }
}
BENCHMARK(BM_FilteredOutEntry);

}  // namespace

int main(int argc, char** argv) {
    std::string root = (std::filesystem::temp_directory_path() / "tandemix-bench-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) {
        return 1;
    }
    setenv("TANDEMIX_ROOT", root.c_str(), 1);
    int result = 0;
    {
        auto shared = ServiceLogger(2);
        g_shared = shared.get();
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            result = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
        g_shared = nullptr;
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return result;
}
