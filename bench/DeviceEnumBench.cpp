// One Ports-class enumeration as the serial-port engine runs it after every change of the
// serial-port map, over a fake device tree: 4 UARTs (2 of them absent), 8 USB adapters and 16
// ports of our own, with every COM number already kept.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/devices/testing/FakeDeviceTree.h"
#include "src/service/InstallDriver.h"

namespace {

void BM_EnumeratePorts(benchmark::State& state) {
    platform::devices::testing::FakeDeviceTree tree;
    for (int i = 0; i < 64; ++i) {
        tree.AddVirtualTerminal("tty" + std::to_string(i));
    }
    for (int i = 0; i < 4; ++i) {
        tree.AddUart("ttyS" + std::to_string(i), i, i < 2 ? 4 : 0);
    }
    for (int i = 0; i < 8; ++i) {
        tree.AddUsbSerial("ttyUSB" + std::to_string(i), "1-" + std::to_string(i + 1), "0403",
                          "6001", "SN" + std::to_string(i), "FT232R USB UART");
    }
    for (int i = 0; i < 16; ++i) {
        tree.AddOwnPort("COM" + std::to_string(20 + i), i);
    }
    CInstallDriver devices(tree.Roots());
    std::vector<ClassDeviceEntry> results;
    devices.EnumerateClassDevices("Ports", "PortName", "QUILLOMARK\\", results, false, 1);
    for (auto _ : state) {
        devices.EnumerateClassDevices("Ports", "PortName", "QUILLOMARK\\", results, false, 1);
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["ports"] = static_cast<double>(results.size());
}
BENCHMARK(BM_EnumeratePorts)->Unit(benchmark::kMillisecond);

}  // namespace
