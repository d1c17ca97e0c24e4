// A private TANDEMIX_ROOT for each test, and small helpers over the registry calls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/registry/Registry.h"

namespace platform::registry::testing {

// The machine store's database, which only its writers reach, and the copy of it that every
// other user reads; the same of the hardware store.
inline std::string MachineDatabase() {
    return FolderPath(Folder::MachineState) + "/private/registry.db";
}
inline std::string MachineCopy() {
    return FolderPath(Folder::MachineState) + "/registry.db";
}
inline std::string HardwareDatabase() {
    return FolderPath(Folder::Runtime) + "/private/hardware.db";
}
inline std::string HardwareCopy() {
    return FolderPath(Folder::Runtime) + "/hardware.db";
}

// Closes the key it holds.
class Key {
public:
    Key() = default;
    ~Key() { Reset(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* Out() {
        Reset();
        return &key_;
    }
    HKEY Get() const { return key_; }
    operator HKEY() const { return key_; }
    void Reset() {
        if (key_ != nullptr) {
            CloseKey(key_);
            key_ = nullptr;
        }
    }

private:
    HKEY key_ = nullptr;
};

class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/tandemix-registry-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        // Other users' test processes must reach the machine store below it.
        ASSERT_EQ(chmod(folder, 0755), 0);
        setenv("TANDEMIX_ROOT", folder, 1);
    }
    void TearDown() override {
        unsetenv("TANDEMIX_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    static void SetDword(HKEY key, const std::string& name, std::uint32_t value) {
        const std::vector<std::uint8_t> data = EncodeDword(value);
        ASSERT_EQ(SetValue(key, name, REG_DWORD, data.data(), 4), ERROR_SUCCESS);
    }
    static std::uint32_t GetDword(HKEY key, const std::string& name, std::uint32_t* value) {
        std::uint32_t type = REG_NONE;
        std::vector<std::uint8_t> data;
        const std::uint32_t error = ReadValue(key, name, &type, &data);
        if (error == ERROR_SUCCESS &&
            (type != REG_DWORD || !DecodeDword(data.data(), data.size(), value))) {
            return ERROR_INVALID_DATA;
        }
        return error;
    }

    std::string root_;
};

}  // namespace platform::registry::testing
