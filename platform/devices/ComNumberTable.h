// The COM numbers given to serial terminals that have no fixed number (USB adapters, modems and
// the like), kept in the registry store so that a device gets the same COM name every time it
// comes back. One value per device: its name is the device's instance ID, its data the number
// (REG_DWORD).
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace platform::devices {

inline constexpr const char* kComNumberTableKey =
    "SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter\\Devices";
inline constexpr std::uint32_t kHighestComNumber = 4096;

class ComNumberTable {
public:
    // A key below HKEY_LOCAL_MACHINE.
    explicit ComNumberTable(std::string keyPath = kComNumberTableKey);

    // The number kept for the device; a device seen for the first time gets the lowest number
    // that is neither in `taken` nor kept for another device, and keeps it from then on. A
    // process that cannot write the store still answers that number, without keeping it. 0 when
    // every number is used.
    std::uint32_t NumberFor(const std::string& instanceId, const std::set<std::uint32_t>& taken);

private:
    const std::string keyPath_;
};

}  // namespace platform::devices
