// The registry library over the store: one value read through a key object, and a setting read
// by precedence when only the last of its four sources holds the value (four source reads).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/reg/RegKey.h"
#include "common/reg/Setting.h"

using namespace okvlib::reg;

namespace {

void PrivateRoot() {
    static const bool done = [] {
        char folder[] = "/tmp/tandemix-reglib-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            std::abort();
        }
        setenv("TANDEMIX_ROOT", folder, 1);
        static const std::string removed = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        return true;
    }();
    benchmark::DoNotOptimize(done);
}

void KeyGetValue(benchmark::State& state) {
    PrivateRoot();
    const key product(HKEY_LOCAL_MACHINE, 0, "Software\\Quillomark\\Tandemix");
    if (!product.set_value("LogLevel", data(std::uint32_t{3}), nullptr)) {
        std::abort();
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(product.get_value("LogLevel", nullptr, nullptr, nullptr));
    }
}
BENCHMARK(KeyGetValue);

void SettingGetFromLastSource(benchmark::State& state) {
    PrivateRoot();
    const setting s(0xF, 0, "Quillomark\\Bench", nullptr, "Level", data(std::uint32_t{0}), nullptr,
                    1);
    if (!s.set(eSource_Local_HKCU, nullptr, nullptr, data(std::uint32_t{2}))) {
        std::abort();
    }
    for (auto _ : state) {
        std::uint32_t source = 0;
        benchmark::DoNotOptimize(s.get(&source, nullptr, nullptr, nullptr, nullptr));
    }
}
BENCHMARK(SettingGetFromLastSource);

}  // namespace

BENCHMARK_MAIN();
