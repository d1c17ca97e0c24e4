/*
 * Finds the COM number for a device by its instance ID, first among the values kept under one
 * registry key and then by a search for the lowest free number. The read that looks for the
 * device's own value also gathers the numbers of the others, which the search skips together with
 * the caller's `taken` set. A new number is written back through a second handle, unless the
 * device already has a value that cannot be used.
 */
#include "platform/devices/ComNumberTable.h"

#include <vector>

#include "platform/errors.h"
#include "platform/registry/Registry.h"

namespace platform::devices {

namespace {

using namespace platform::registry;

// Closes the key when the scope ends, on the early returns too. Out() hands over the bare slot, so
// it is meant for one open per holder: a second would overwrite a key without closing it.
class KeyHolder {
public:
    KeyHolder() = default;
    ~KeyHolder() {
        if (key_ != nullptr) {
            CloseKey(key_);
        }
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    HKEY* Out() { return &key_; }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// A kept number, or 0 for a value that is not one.
std::uint32_t NumberOf(std::uint32_t type, const std::vector<std::uint8_t>& data) {
    std::uint32_t number = 0;
    if (type != REG_DWORD || data.size() != 4 || !DecodeDword(data.data(), data.size(), &number)) {
        return 0;
    }
    // The limit itself is accepted: 4096 stays, 4097 becomes 0 like a value of the wrong type or
    // size.
    return number <= kHighestComNumber ? number : 0;
}

}  // namespace

ComNumberTable::ComNumberTable(std::string keyPath) : keyPath_(std::move(keyPath)) {}

std::uint32_t ComNumberTable::NumberFor(const std::string& instanceId,
                                        const std::set<std::uint32_t>& taken) {
    std::set<std::uint32_t> kept;
    bool damaged = false;
    KeyHolder key;
    if (OpenKey(HKEY_LOCAL_MACHINE, keyPath_, KEY_READ, key.Out()) == ERROR_SUCCESS) {
        std::uint32_t type = REG_NONE;
        std::vector<std::uint8_t> data;
        if (ReadValue(key.Get(), instanceId, &type, &data) == ERROR_SUCCESS) {
            const std::uint32_t number = NumberOf(type, data);
            if (number != 0) {
                // A kept number is answered without a look at `taken`.
                return number;
            }
            damaged = true;  // kept as it is: a number is answered but not stored over it
        }
        std::string name;
        for (std::uint32_t index = 0;
             EnumerateValueEntry(key.Get(), index, &name, &type, &data) == ERROR_SUCCESS; ++index) {
            // Unusable values go in as 0, which does no harm because the search starts at 1.
            kept.insert(NumberOf(type, data));
        }
    }
    std::uint32_t number = 1;
    // With 1 and 2 taken and 4 kept for another device, the search stops at 3.
    while (number <= kHighestComNumber && (taken.count(number) != 0 || kept.count(number) != 0)) {
        ++number;
    }
    if (number > kHighestComNumber) {
        return 0;
    }
    KeyHolder writable;
    // Write access is asked for only when there is a new number to keep, so looking up a known
    // device needs read access alone.
    if (!damaged && CreateKey(HKEY_LOCAL_MACHINE, keyPath_, 0, KEY_ALL_ACCESS, writable.Out()) ==
                        ERROR_SUCCESS) {
        const std::vector<std::uint8_t> data = EncodeDword(number);
        SetValue(writable.Get(), instanceId, REG_DWORD, data.data(),
                 static_cast<std::uint32_t>(data.size()));
    }
    return number;
}

}  // namespace platform::devices
