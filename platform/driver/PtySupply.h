// The machine's supply of pseudo-terminals, as the kernel counts them: kernel.pty.nr (in use)
// against kernel.pty.max. The driver layer never takes the last part of it, which is kept for
// the machine's own terminals (terminal emulators, tmux, ssh logins): a port is refused once
// taking one more would leave fewer than Reserve(max) free. The counts are read anew at each ask,
// since every other program on the machine takes and returns pseudo-terminals too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::driver {

struct PtyCounts {
    std::uint32_t inUse = 0;  // kernel.pty.nr
    std::uint32_t max = 0;    // kernel.pty.max
};

class PtySupply {
public:
    // The part of the supply kept for the machine: an eighth of it, and never fewer than this.
    static constexpr std::uint32_t kLeastReserve = 64;
    // The variable that names a folder holding "nr" and "max" in place of /proc/sys/kernel/pty,
    // so that a test can make the supply small without taking the machine's terminals.
    static constexpr char kFolderVariable[] = "TANDEMIX_PTY_COUNTS";

    // Reads the counts from folder/nr and folder/max; an empty folder is kFolderVariable's, or
    // /proc/sys/kernel/pty when that is not set.
    explicit PtySupply(std::string folder = {});

    static std::uint32_t Reserve(std::uint32_t max);

    // The counts now; nullopt when they cannot be read.
    std::optional<PtyCounts> Read() const;
    // Whether one more pseudo-terminal may be taken now, leaving the reserve free. True when the
    // counts cannot be read: the kernel's own limit still stands then.
    bool MayTakeOne() const;
    // Whether one more may be kept in hand for a port's next program (a spare): only while at
    // most half of what the reserve leaves is in use, so that spares never keep a port from
    // being plugged.
    bool MayKeepSpare() const;

    // The log line of a port refused for the supply: the counts, the reserve and how to raise
    // the limit.
    std::string RefusalText(const std::string& comName) const;

    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
};

}  // namespace platform::driver
