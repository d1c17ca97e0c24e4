/*
 * Keeps the symbolic links that lead from COM names to devices, treating the folder on disk as the
 * only state: an object holds just its path, so each call examines the directory afresh. Making or
 * reading a link requires a name already in canonical form, and making one also requires an
 * allowed target. A link is built under a temporary name and renamed into place, in one call or
 * staged ahead, with the caller holding the temporary path in between. Removal reads the link
 * first and then unlinks it, while the sweeps walk the folder and judge entries by name and
 * target.
 */
#include "platform/driver/PortLinks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/driver/PtyInstance.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/registry/Registry.h"
#include "platform/text.h"

namespace platform::driver {

namespace {

constexpr std::string_view kAliasSuffix = "_ZELK_OVL";
constexpr std::string_view kTempSuffix = ".tmp";

bool ParsePortNumber(std::string_view digits) {
    // Refusing a leading zero gives each port one spelling, so "COM05" cannot stand beside "COM5".
    // Five digits bound the sum at 99999, so it cannot overflow.
    if (digits.empty() || digits.size() > 5 || digits[0] == '0') {
        return false;
    }
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The length test still lets 65536 to 99999 through, such as "70000"; they end here.
    return value >= 1 && value <= 65535;
}

std::uint32_t LastErrno() {
    return ErrorFromErrno(errno);
}

bool ReadLinkAt(const std::string& path, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer));
    // readlink cuts a long target silently and adds no terminator, so a count that fills the
    // buffer may be a truncated path and counts as a failure.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(buffer)) {
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

bool IsLink(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself, so one whose target is gone still counts as a link.
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A temporary link: "." + link name + "." + process id + "." + counter + ".tmp".
bool IsTemporaryLinkName(std::string_view name) {
    if (name.size() < 2 || name[0] != '.' || name.size() <= kTempSuffix.size() ||
        name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) {
        return false;
    }
    // In ".COM5.812.3.tmp" the second dot is at 5, so the four characters from 1 give "COM5". The
    // part between that name and the suffix is not examined.
    const std::size_t dot = name.find('.', 1);
    return dot != std::string_view::npos && !CanonicalLinkName(name.substr(1, dot - 1)).empty();
}

// An absolute path whose every step is a name: no empty, "." or ".." step.
bool HasPlainSteps(std::string_view path) {
    if (path.size() < 2 || path[0] != '/') {
        return false;
    }
    std::size_t at = 1;
    // "<=" gives a trailing slash one more round: for "/dev/" the last step starts at 5, is empty,
    // and the path is refused.
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view step = path.substr(at, end - at);
        if (step.empty() || step == "." || step == "..") {
            return false;
        }
        at = end + 1;
    }
    return true;
}

// TANDEMIX_ROOT when it is an absolute path of plain steps, else empty.
std::string TestRoot() {
    std::string root = SystemRoot();
    return HasPlainSteps(root) ? root : std::string();
}

// A link of that canonical name to that target may be made.
std::uint32_t CheckNewLink(std::string_view name, const std::string& target) {
    // The name must already be canonical: "com5" is refused, not corrected to "COM5".
    if (CanonicalLinkName(name).empty() || CanonicalLinkName(name) != name) {
        return ERROR_INVALID_NAME;
    }
    return IsAllowedLinkTarget(target) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// Calls visit(name) for each entry of the folder until it answers true; false when none did
// (or the folder cannot be read).
template <typename Visit>
bool AnyEntry(const std::string& folder, Visit visit) {
    std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(folder.c_str()), closedir);
    if (!entries) {
        return false;
    }
    // The walk also yields "." and "..", so visitors have to reject these by name or type.
    while (const dirent* entry = readdir(entries.get())) {
        if (visit(std::string(entry->d_name))) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string CanonicalComName(std::string_view name) {
    if (name.size() < 4 || !StartsWithNoCase(name, "COM") || !ParsePortNumber(name.substr(3))) {
        return {};
    }
    return "COM" + std::string(name.substr(3));
}

std::string CanonicalLinkName(std::string_view name) {
    std::string com = CanonicalComName(name);
    if (!com.empty()) {
        return com;
    }
    // The suffix is compared exactly although the COM letters are not: "com5_ZELK_OVL" gives
    // "COM5_ZELK_OVL", while "COM5_zelk_ovl" gives an empty text.
    if (name.size() <= kAliasSuffix.size() ||
        name.substr(name.size() - kAliasSuffix.size()) != kAliasSuffix) {
        return {};
    }
    com = CanonicalComName(name.substr(0, name.size() - kAliasSuffix.size()));
    return com.empty() ? std::string() : com + std::string(kAliasSuffix);
}

bool IsAllowedLinkTarget(std::string_view target) {
    // Targets reach the system calls as C strings; an embedded NUL would end the path early, and
    // the link would lead somewhere other than the path checked here.
    if (target.find('\0') != std::string_view::npos || !HasPlainSteps(target)) {
        return false;
    }
    const auto below = [&target](const std::string& folder) {
        // The slash test keeps a mere common prefix out: "/device/x" begins with "/dev" but has
        // 'i' at position 4. An empty folder, as TestRoot may answer, allows nothing.
        return !folder.empty() && target.size() > folder.size() + 1 &&
               target.substr(0, folder.size()) == folder && target[folder.size()] == '/';
    };
    return below("/dev") || below(PtyInstance::Folder()) || below(TestRoot());
}

std::uint32_t LinkFolder::Ensure() const {
    // Refused on a link anywhere on the way, and where another user may change a step.
    return EnsureFolder(path_, 0755);
}

bool LinkFolder::IsOwnFolder() const {
    return FolderRefusal(path_).empty();
}

// Both steps through the folder one walk opened: a plug makes a link for each port.
std::uint32_t LinkFolder::Create(std::string_view name, const std::string& target) const {
    const FolderWalk walk = WalkToFolder(path_, false, 0);
    if (!walk.refusal.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    if (!walk.folder.Valid()) {
        return ErrorFromErrno(ENOENT);
    }
    const std::uint32_t refused = CheckNewLink(name, target);
    if (refused != ERROR_SUCCESS) {
        return refused;
    }
    // Both calls below work relative to this descriptor, so they stay in the folder that was
    // checked even if its path comes to name another one meanwhile.
    const int folder = walk.folder.Get();
    const std::string temporary = TemporaryName(name);
    if (symlinkat(target.c_str(), folder, temporary.c_str()) != 0) {
        return LastErrno();
    }
    if (renameat(folder, temporary.c_str(), folder, std::string(name).c_str()) != 0) {
        // The error is taken before the cleanup, since unlinkat may overwrite errno.
        const std::uint32_t error = LastErrno();
        unlinkat(folder, temporary.c_str(), 0);
        return error;
    }
    return ERROR_SUCCESS;
}

std::string LinkFolder::TemporaryName(std::string_view name) {
    // One counter serves all LinkFolder objects of the process, so threads making links for the
    // same name at once get different temporary names; the process id separates processes.
    static std::atomic<unsigned> counter{0};
    return Format(".%s.%u.%u%s", std::string(name).c_str(), ProcessId(), ++counter,
                  std::string(kTempSuffix).c_str());
}

std::uint32_t LinkFolder::Stage(std::string_view name, const std::string& target,
                                std::string& temporary) const {
    const std::uint32_t refused = IsOwnFolder() ? CheckNewLink(name, target) : ERROR_ACCESS_DENIED;
    if (refused != ERROR_SUCCESS) {
        return refused;
    }
    std::string path = path_ + "/" + TemporaryName(name);
    if (symlink(target.c_str(), path.c_str()) != 0) {
        return LastErrno();
    }
    // Set only on success, and as a full path, which is the form Commit and Discard expect.
    temporary = std::move(path);
    return ERROR_SUCCESS;
}

std::uint32_t LinkFolder::Commit(const std::string& temporary, std::string_view name) const {
    // Checked again because the folder may have changed since Stage. A refusal here leaves the
    // temporary link in place, whereas a failed rename removes it.
    if (!IsOwnFolder()) {
        return ERROR_ACCESS_DENIED;
    }
    if (rename(temporary.c_str(), (path_ + "/" + std::string(name)).c_str()) != 0) {
        const std::uint32_t error = LastErrno();
        unlink(temporary.c_str());
        return error;
    }
    return ERROR_SUCCESS;
}

void LinkFolder::Discard(const std::string& temporary) const {
    if (IsOwnFolder()) {
        unlink(temporary.c_str());
    }
}

std::uint32_t LinkFolder::CreateNew(std::string_view name, const std::string& target) const {
    const std::uint32_t refused = IsOwnFolder() ? CheckNewLink(name, target) : ERROR_ACCESS_DENIED;
    if (refused != ERROR_SUCCESS) {
        return refused;
    }
    const std::string link(name);
    // symlink never replaces: a name taken meanwhile stays as its owner left it.
    if (symlink(target.c_str(), (path_ + "/" + link).c_str()) != 0) {
        return errno == EEXIST ? ERROR_ALREADY_EXISTS : LastErrno();
    }
    return ERROR_SUCCESS;
}

std::uint32_t LinkFolder::Read(std::string_view name, std::string& target) const {
    const std::string link = CanonicalLinkName(name);
    if (link.empty() || link != name) {
        return ERROR_INVALID_NAME;
    }
    const std::string path = path_ + "/" + link;
    // A plain file or folder of that name is reported as not found, which also keeps
    // RemoveIfTarget and Remove from unlinking it.
    if (!IsLink(path)) {
        return ERROR_FILE_NOT_FOUND;
    }
    return ReadLinkAt(path, target) ? ERROR_SUCCESS : LastErrno();
}

std::uint32_t LinkFolder::RemoveIfTarget(std::string_view name, const std::string& target) const {
    std::string current;
    const std::uint32_t error = Read(name, current);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Targets are compared as text, so another path to the same device counts as a different
    // target.
    if (current != target || !IsOwnFolder()) {
        return ERROR_ACCESS_DENIED;
    }
    return unlink((path_ + "/" + std::string(name)).c_str()) == 0 ? ERROR_SUCCESS : LastErrno();
}

std::uint32_t LinkFolder::Remove(std::string_view name) const {
    // Remove needs Read only for its checks of the name and the link; the target is not used.
    std::string current;
    const std::uint32_t error = Read(name, current);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (!IsOwnFolder()) {
        return ERROR_ACCESS_DENIED;
    }
    return unlink((path_ + "/" + std::string(name)).c_str()) == 0 ? ERROR_SUCCESS : LastErrno();
}

// Run this before any port is linked: it cannot tell this run's pseudo-terminal links or staged
// links from old ones, and would remove them too.
void LinkFolder::SweepStale() const {
    if (!IsOwnFolder()) {
        return;  // not ours to clean
    }
    AnyEntry(path_, [this](const std::string& name) {
        const std::string path = path_ + "/" + name;
        if (!IsLink(path)) {
            return false;
        }
        if (IsTemporaryLinkName(name)) {
            unlink(path.c_str());
            return false;
        }
        std::string target;
        if (CanonicalLinkName(name) != name || !ReadLinkAt(path, target)) {
            return false;
        }
        struct stat info {};
        // A link to a terminal goes even if that terminal exists. For others stat follows the
        // link, and any failure counts as leading nowhere.
        if (PtyInstance::IsTerminalPath(target) || stat(path.c_str(), &info) != 0) {
            unlink(path.c_str());
        }
        return false;
    });
}

bool LinkFolder::HasDeviceLinks() const {
    return AnyEntry(path_, [this](const std::string& name) {
        std::string target;
        return !CanonicalComName(name).empty() && CanonicalComName(name) == name &&
               ReadLinkAt(path_ + "/" + name, target) && !PtyInstance::IsTerminalPath(target);
    });
}

void LinkFolder::SweepAliases() const {
    if (!IsOwnFolder()) {
        return;
    }
    AnyEntry(path_, [this](const std::string& name) {
        // Only an alias passes both name tests: "COM5" is canonical too, but CanonicalComName
        // answers it with a text, so it stays.
        if (CanonicalLinkName(name) == name && CanonicalComName(name).empty() &&
            IsLink(path_ + "/" + name)) {
            unlink((path_ + "/" + name).c_str());
        }
        return false;
    });
}

void RemoveRecordedSystemLinks(const LinkFolder& folder) {
    if (!folder.HasDeviceLinks()) {
        return;  // nothing to look up: the store is not opened (a stop has removed them already)
    }
    namespace reg = platform::registry;
    reg::HKEY key = nullptr;
    if (reg::OpenKey(reg::HKEY_LOCAL_MACHINE, kSerialCommKey, reg::KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    // The pairs are collected first so that the key is closed before any link is touched.
    std::vector<std::pair<std::string, std::string>> recorded;
    std::string node;
    std::uint32_t type = reg::REG_NONE;
    std::vector<std::uint8_t> data;
    for (std::uint32_t index = 0;
         reg::EnumerateValueEntry(key, index, &node, &type, &data) == ERROR_SUCCESS; ++index) {
        const std::string comName =
            type == reg::REG_SZ ? CanonicalComName(reg::DecodeString(data.data(), data.size()))
                                : std::string();
        // The driver's own ports are recorded under "\Device\..." names: not links of this kind.
        if (!comName.empty() && IsAllowedLinkTarget(node)) {
            recorded.emplace_back(comName, node);
        }
    }
    reg::CloseKey(key);
    for (const auto& [comName, target] : recorded) {
        // The result is ignored on purpose: a link that is gone or leads elsewhere now is left,
        // and the remaining ones are still handled.
        folder.RemoveIfTarget(comName, target);
    }
}

}  // namespace platform::driver
