/*
 * Builds the registry image of a run of port pairs and the text lines that describe the same
 * pairs. StorePairs packs 32-bit words into a byte list and writes it with the status word under
 * one service key. PairLines derives its numbers from count and first in the same way, so equal
 * arguments to both describe the same pairs.
 */
#include "src/service/testing/StoredPairs.h"

#include <vector>

#include "platform/errors.h"
#include "platform/registry/Registry.h"

namespace tandemix::testing {

namespace {

namespace reg = platform::registry;

constexpr char kServiceKey[] = "System\\CurrentControlSet\\Services\\qmzelksrv";

// Appends the value low byte first, whatever the byte order of the host: 0x01020304 becomes 04 03
// 02 01.
void PutWord(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

bool StorePairs(std::uint32_t count, std::uint32_t first, bool enabled) {
    // Six words make a record of 24 bytes. StorePairs(2, 5, true) stores 5, 6, 0, 0, 1, 0 and then
    // 7, 8, 0, 0, 1, 0, which is 48 bytes.
    std::vector<std::uint8_t> list;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The two numbers, bitrate emulation off, full pinout, DTR to DCD on, DTR to RI off.
        for (const std::uint32_t word : {first + 2 * i, first + 2 * i + 1, 0u, 0u, 1u, 0u}) {
            PutWord(list, word);
        }
    }
    std::vector<std::uint8_t> status;
    PutWord(status, enabled ? 1 : 0);
    reg::HKEY key = nullptr;
    if (reg::CreateKey(reg::HKEY_LOCAL_MACHINE, kServiceKey, reg::REG_OPTION_NON_VOLATILE,
                       reg::KEY_ALL_ACCESS, &key) != platform::ERROR_SUCCESS) {
        return false;
    }
    // The && skips EnableStatus when PortsList could not be written. The reverse is not undone: a
    // failure of the second value leaves the new list in place. The key is closed in both cases.
    const bool stored =
        reg::SetValue(key, "PortsList", reg::REG_BINARY, list.data(),
                      static_cast<std::uint32_t>(list.size())) == platform::ERROR_SUCCESS &&
        reg::SetValue(key, "EnableStatus", reg::REG_DWORD, status.data(),
                      static_cast<std::uint32_t>(status.size())) == platform::ERROR_SUCCESS;
    reg::CloseKey(key);
    return stored;
}

std::string PairLines(std::uint32_t count, std::uint32_t first) {
    std::string lines;
    for (std::uint32_t i = 0; i < count; ++i) {
        lines += "COM" + std::to_string(first + 2 * i) + " <--> COM" +
                 std::to_string(first + 2 * i + 1) + "\n";
    }
    return lines;
}

}  // namespace tandemix::testing
