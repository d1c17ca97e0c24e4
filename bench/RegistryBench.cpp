// Registry store: reading a value, writing a value (a durable transaction), and how soon an armed
// notification wakes its waiter after a change.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "platform/registry/Registry.h"
#include "platform/sync.h"

using namespace platform;
using namespace platform::registry;

namespace {

// A private TANDEMIX_ROOT for the whole run, and the key every benchmark uses.
HKEY BenchKey() {
    static const HKEY key = [] {
        char folder[] = "/tmp/tandemix-registry-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            std::abort();
        }
        setenv("TANDEMIX_ROOT", folder, 1);
        static const std::string made = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        HKEY created = nullptr;
        if (CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomark\\Tandemix", 0, KEY_ALL_ACCESS,
                      &created) != ERROR_SUCCESS) {
            std::abort();
        }
        return created;
    }();
    return key;
}

void SetLevel(HKEY key, std::uint32_t level) {
    const auto data = EncodeDword(level);
    if (SetValue(key, "LogLevel", REG_DWORD, data.data(), 4) != ERROR_SUCCESS) {
        std::abort();
    }
}

void BM_QueryValue(benchmark::State& state) {
    const HKEY key = BenchKey();
    SetLevel(key, 3);
    for (auto _ : state) {
        std::uint32_t value = 0;
        std::uint32_t size = sizeof value;
        std::uint32_t type = 0;
        benchmark::DoNotOptimize(
            QueryValue(key, "LogLevel", &type, reinterpret_cast<std::uint8_t*>(&value), &size));
    }
}
BENCHMARK(BM_QueryValue);

void BM_OpenQueryClose(benchmark::State& state) {
    SetLevel(BenchKey(), 3);
    for (auto _ : state) {
        HKEY key = nullptr;
        OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomark\\Tandemix", KEY_QUERY_VALUE, &key);
        std::uint32_t value = 0;
        std::uint32_t size = sizeof value;
        benchmark::DoNotOptimize(
            QueryValue(key, "LogLevel", nullptr, reinterpret_cast<std::uint8_t*>(&value), &size));
        CloseKey(key);
    }
}
BENCHMARK(BM_OpenQueryClose);

void BM_SetValue(benchmark::State& state) {
    const HKEY key = BenchKey();
    std::uint32_t level = 0;
    for (auto _ : state) {
        SetLevel(key, ++level & 7);
    }
}
BENCHMARK(BM_SetValue)->Unit(benchmark::kMicrosecond);

// What the driver layer does for each plug and unplug: a value of the serial-port device map in
// the hardware store (volatile, not synced) written through a key created on the way, then
// deleted again.
void BM_HardwarePublishUnpublish(benchmark::State& state) {
    BenchKey();
    const auto data = EncodeString("COM101");
    for (auto _ : state) {
        HKEY key = nullptr;
        if (CreateKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", REG_OPTION_VOLATILE,
                      KEY_SET_VALUE, &key) != ERROR_SUCCESS ||
            SetValue(key, "\\Device\\qmserial1", REG_SZ, data.data(),
                     static_cast<std::uint32_t>(data.size())) != ERROR_SUCCESS) {
            std::abort();
        }
        CloseKey(key);
        if (OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", KEY_SET_VALUE, &key) !=
                ERROR_SUCCESS ||
            DeleteValue(key, "\\Device\\qmserial1") != ERROR_SUCCESS) {
            std::abort();
        }
        CloseKey(key);
    }
}
BENCHMARK(BM_HardwarePublishUnpublish)->Unit(benchmark::kMicrosecond);

// From the return of the committing write to the waiter's wake-up.
void BM_NotificationAfterCommit(benchmark::State& state) {
    const HKEY key = BenchKey();
    const HANDLE event = CreateEventObject(false, false);
    std::uint32_t level = 0;
    for (auto _ : state) {
        NotifyChange(key, false, REG_NOTIFY_CHANGE_LAST_SET, event);
        SetLevel(key, ++level & 7);
        const auto start = std::chrono::steady_clock::now();
        if (WaitForObject(event, 5000) != WAIT_OBJECT_0) {
            state.SkipWithError("no notification");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    CloseObjectHandle(event);
}
BENCHMARK(BM_NotificationAfterCommit)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Arming, the write and the wake-up together.
void BM_WriteAndNotify(benchmark::State& state) {
    const HKEY key = BenchKey();
    const HANDLE event = CreateEventObject(false, false);
    std::uint32_t level = 0;
    for (auto _ : state) {
        NotifyChange(key, false, REG_NOTIFY_CHANGE_LAST_SET, event);
        SetLevel(key, ++level & 7);
        if (WaitForObject(event, 5000) != WAIT_OBJECT_0) {
            state.SkipWithError("no notification");
            break;
        }
    }
    CloseObjectHandle(event);
}
BENCHMARK(BM_WriteAndNotify)->Unit(benchmark::kMicrosecond);

}  // namespace
