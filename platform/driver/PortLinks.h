// The port-link folder: each COM name is a symbolic link there to the terminal device behind it.
// Names are checked before any path is built from them, links are made atomically (a link under a
// temporary name renamed over the final one), and a link is removed only when it still points
// where its owner left it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::driver {

// "COM<n>" with n from 1 to 65535 written without leading zeros; the letters in any case. Answers
// the name as links carry it ("COM5"), or an empty text when the name is not of that form.
std::string CanonicalComName(std::string_view name);
// A COM name, or the alias an overlapped port gives the device it displaces: "COM<n>_ZELK_OVL".
std::string CanonicalLinkName(std::string_view name);

class LinkFolder {
public:
    explicit LinkFolder(std::string path) : path_(std::move(path)) {}

    const std::string& Path() const { return path_; }

    // Creates the folder where it is missing; refused (ERROR_ACCESS_DENIED) where a step of the
    // way is a link or may be changed by another user, as every change below is. Windows error
    // numbers throughout.
    std::uint32_t Ensure() const;
    // Points the name at the target, replacing any link of that name in one step.
    std::uint32_t Create(std::string_view name, const std::string& target) const;
    // Create in two steps, so that the slow one can be done ahead: Stage makes the link under a
    // temporary name (in temporary), Commit renames it over the name in one step, Discard
    // removes one that is not needed.
    std::uint32_t Stage(std::string_view name, const std::string& target,
                        std::string& temporary) const;
    std::uint32_t Commit(const std::string& temporary, std::string_view name) const;
    void Discard(const std::string& temporary) const;
    // Points a free name at the target: ERROR_ALREADY_EXISTS when the name is taken (by anything),
    // which is then left as it is.
    std::uint32_t CreateNew(std::string_view name, const std::string& target) const;
    // Removes the link when it points at the target: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when
    // there is no such link, ERROR_ACCESS_DENIED when it points elsewhere (and is kept).
    std::uint32_t RemoveIfTarget(std::string_view name, const std::string& target) const;
    // Removes the link whatever it points at; ERROR_FILE_NOT_FOUND when there is none.
    std::uint32_t Remove(std::string_view name) const;
    // The link's target.
    std::uint32_t Read(std::string_view name, std::string& target) const;
    // Removes what an earlier run left behind: COM links to pseudo-terminals or to nothing, and
    // temporary links of an interrupted creation. Links to other devices stay.
    void SweepStale() const;
    // True when a COM link leads to something other than a pseudo-terminal (a device node).
    bool HasDeviceLinks() const;
    // Removes every alias ("COM<n>_ZELK_OVL"): only an overlapped port of ours makes one.
    void SweepAliases() const;

private:
    // Whether no other user may change the folder or a step to it, and no link is on the way
    // (FolderRefusal): nothing is made, renamed or removed in it otherwise (ERROR_ACCESS_DENIED).
    bool IsOwnFolder() const;
    // ".<name>.<process>.<counter>.tmp": a temporary link's name.
    static std::string TemporaryName(std::string_view name);

    std::string path_;
};

// A target a link may point at: an absolute path without "." or ".." steps below /dev/, below
// the service's own devpts instance (PtyInstance::Folder), or below TANDEMIX_ROOT (where the
// whole system, a test's device tree included, may live).
bool IsAllowedLinkTarget(std::string_view target);

// The serial-port device map. Besides the driver's ports it records the COM link the device layer
// gives each serial port of the machine: the value name is the device node ("/dev/ttyS0"), the
// data its COM name ("COM1").
inline constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Removes the COM links that the device map records for the machine's serial ports, each only
// while it still leads to its node. The values stay (the next start rebuilds the map).
void RemoveRecordedSystemLinks(const LinkFolder& folder);

}  // namespace platform::driver
