/*
 * Decides from two small count files, read afresh on every call, whether another pseudo-terminal
 * may be taken or kept spare, with both answers resting on the same Reserve and turning to yes
 * when either count is unreadable.
 */
#include "platform/driver/PtySupply.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/text.h"

namespace platform::driver {

namespace {

constexpr char kKernelFolder[] = "/proc/sys/kernel/pty";

std::optional<std::uint32_t> ReadCount(const std::string& path) {
    std::ifstream file(path);
    unsigned long long value = 0;
    // A value past 32 bits counts as unreadable rather than being cut to a small, wrong count.
    if (!(file >> value) || value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

PtySupply::PtySupply(std::string folder) : folder_(std::move(folder)) {
    if (!folder_.empty()) {
        return;
    }
    const char* named = std::getenv(kFolderVariable);
    // A variable set to an empty string counts as unset.
    folder_ = named != nullptr && *named != '\0' ? named : kKernelFolder;
}

std::uint32_t PtySupply::Reserve(std::uint32_t max) {
    return std::max(max / 8, kLeastReserve);
}

std::optional<PtyCounts> PtySupply::Read() const {
    const auto inUse = ReadCount(folder_ + "/nr");
    const auto max = ReadCount(folder_ + "/max");
    if (!inUse || !max) {
        return std::nullopt;
    }
    return PtyCounts{*inUse, *max};
}

bool PtySupply::MayTakeOne() const {
    const auto counts = Read();
    if (!counts) {
        return true;
    }
    // Summed in 64 bits so that a huge count cannot wrap round to a small one. With max 4096 the
    // reserve is 512, so the last yes comes at 3583 in use.
    return std::uint64_t{counts->inUse} + 1 + Reserve(counts->max) <= counts->max;
}

bool PtySupply::MayKeepSpare() const {
    const auto counts = Read();
    if (!counts) {
        return true;
    }
    // The reserve can exceed max, and the min keeps the unsigned subtraction from wrapping: max 40
    // leaves 0 usable, so no spare. With max 4096, 3584 are usable and spares stop once 1792 are
    // in use.
    const std::uint64_t usable = counts->max - std::min(counts->max, Reserve(counts->max));
    return (std::uint64_t{counts->inUse} + 1) * 2 <= usable;
}

std::string PtySupply::RefusalText(const std::string& comName) const {
    // Read again here, so the numbers told may differ from those an earlier MayTakeOne saw.
    const auto counts = Read();
    if (!counts) {
        return Format(
            "%s not plugged: the kernel has no pseudo-terminal left (kernel.pty.max); raise the "
            "limit with \"sysctl -w kernel.pty.max=<number>\".",
            comName.c_str());
    }
    return Format(
        "%s not plugged: %u of the machine's %u pseudo-terminals (kernel.pty.max) are in use, and "
        "the last %u are kept for its own terminals; raise the limit with \"sysctl -w "
        "kernel.pty.max=<number>\" (the service keeps an eighth of it, at least %u).",
        comName.c_str(), counts->inUse, counts->max, Reserve(counts->max), kLeastReserve);
}

}  // namespace platform::driver
