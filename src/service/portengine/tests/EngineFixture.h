// A private TANDEMIX_ROOT with the serial-port device map, and a serial ports engine that counts
// its enumerations and records its hooks.
#pragma once

#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/testing/RecordingLogger.h"
#include "platform/devices/testing/FakeDeviceTree.h"
#include "platform/driver/DosNames.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/registry/Registry.h"
#include "platform/tests/PoolTestSupport.h"
#include "src/service/InstallDriver.h"
#include "src/service/portengine/SerialPortsEngine.h"

namespace tandemix::testing {

inline constexpr const char* kSerialCommPath = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

class EngineRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // A private TANDEMIX_ROOT that also holds a fake device tree.
        tree_ = std::make_unique<platform::devices::testing::FakeDeviceTree>();
        logger_ = std::make_shared<RecordingLogger>();
    }
    void TearDown() override { tree_.reset(); }

    // Sets a value under SERIALCOMM (creating the key), as a device layer announces a port.
    static void AnnounceSerialPort(const std::string& device, const std::string& comName) {
        using namespace platform::registry;
        HKEY key = nullptr;
        ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, kSerialCommPath, 0, KEY_ALL_ACCESS, &key), 0u);
        const std::vector<std::uint8_t> data = EncodeString(comName);
        EXPECT_EQ(
            SetValue(key, device, REG_SZ, data.data(), static_cast<std::uint32_t>(data.size())),
            0u);
        CloseKey(key);
    }
    static void CreateSerialComm() {
        using namespace platform::registry;
        HKEY key = nullptr;
        ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, kSerialCommPath, 0, KEY_ALL_ACCESS, &key), 0u);
        CloseKey(key);
    }
    // A COM name that exists as a DOS name only.
    static void DefineComLink(std::uint32_t number) {
        ASSERT_NE(platform::DefineDosName(platform::DDD_RAW_TARGET_PATH,
                                          ("COM" + std::to_string(number)).c_str(), "/dev/null"),
                  0);
    }

    std::unique_ptr<platform::devices::testing::FakeDeviceTree> tree_;
    std::shared_ptr<RecordingLogger> logger_;
};

// Counts enumerations and records the hooks; HasPort answers from a set the test fills.
class CountingEngine : public CSerialPortsEngine {
public:
    CountingEngine(QmLoggerPtr logger, const platform::devices::DeviceRoots& roots)
        : CSerialPortsEngine("qmzelksrv", 0x00050905, std::move(logger), "QUILLOMARK\\", 1) {
        SetDeviceEnumerator(std::make_unique<CInstallDriver>(roots));
    }
    ~CountingEngine() override { StopThreads(); }

    void EnumeratePorts(const std::string& skipPattern) override {
        ++calls;
        const int seen = beforeEnumeration ? beforeEnumeration() : 0;
        CSerialPortsEngine::EnumeratePorts(skipPattern);
        enumerated.Add(seen);
    }
    void Enable(std::uint32_t enable) override {
        CSerialPortsEngine::Enable(enable);
        enables.Add(enable);
    }
    void OnPortListed(std::uint32_t number) override { listed.Add(number); }
    void OnPortUnlisted(std::uint32_t number) override { unlisted.Add(number); }
    std::uint32_t HasPort(std::uint32_t number) override {
        if (beforeHasPort) {
            beforeHasPort(number);
        }
        std::lock_guard guard(lock_);
        if (number == 1) {
            // ProbeDosNames asks for 1 first and 16 last: nothing else may run in between.
            if (++inside > 1) {
                overlapped = true;
            }
        }
        const std::uint32_t result = own_.count(number) != 0 ? 1 : 0;
        if (number == 16) {
            --inside;
            ++finished;
        }
        return result;
    }
    void SetOwn(std::set<std::uint32_t> own) {
        std::lock_guard guard(lock_);
        own_ = std::move(own);
    }
    // Enumerations that ran to the end (not those refused while suspended).
    int Finished() {
        std::lock_guard guard(lock_);
        return finished;
    }

    using CSerialPortsEngine::NoteOwnPortsChanged;

    // Runs on the enumerating thread before each HasPort answer; set it before the pass starts.
    std::function<void(std::uint32_t)> beforeHasPort;
    // Runs on the enumerating thread as each pass begins, set before the engine runs; what it
    // answers is added to `enumerated` once the pass has ended.
    std::function<int()> beforeEnumeration;
    Journal<int> enumerated;
    std::atomic<int> calls{0};
    Journal<std::uint32_t> enables;
    Journal<std::uint32_t> listed;
    Journal<std::uint32_t> unlisted;
    bool overlapped = false;

private:
    std::mutex lock_;
    std::set<std::uint32_t> own_;
    int inside = 0;
    int finished = 0;
};

}  // namespace tandemix::testing
