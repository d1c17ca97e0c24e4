#include "platform/driver/PortLinks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>

#include "platform/driver/PtyInstance.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform::driver {

namespace {

constexpr std::string_view kAliasSuffix = "_ZELK_OVL";
constexpr std::string_view kTempSuffix = ".tmp";

bool ParsePortNumber(std::string_view digits) {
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
    return value >= 1 && value <= 65535;
}

std::uint32_t LastErrno() {
    return ErrorFromErrno(errno);
}

bool ReadLinkAt(const std::string& path, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(buffer)) {
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

bool IsLink(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A temporary link: "." + link name + "." + process id + "." + counter + ".tmp".
bool IsTemporaryLinkName(std::string_view name) {
    if (name.size() < 2 || name[0] != '.' || name.size() <= kTempSuffix.size() ||
        name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) {
        return false;
    }
    const std::size_t dot = name.find('.', 1);
    return dot != std::string_view::npos && !CanonicalLinkName(name.substr(1, dot - 1)).empty();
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
    if (name.size() <= kAliasSuffix.size() ||
        name.substr(name.size() - kAliasSuffix.size()) != kAliasSuffix) {
        return {};
    }
    com = CanonicalComName(name.substr(0, name.size() - kAliasSuffix.size()));
    return com.empty() ? std::string() : com + std::string(kAliasSuffix);
}

bool IsAllowedLinkTarget(std::string_view target) {
    const std::string ptys = PtyInstance::Folder() + "/";
    const bool known = (target.size() > 5 && target.substr(0, 5) == "/dev/") ||
                       (target.size() > ptys.size() && target.substr(0, ptys.size()) == ptys);
    if (!known || target.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t at = 1;
    while (at <= target.size()) {
        std::size_t end = target.find('/', at);
        if (end == std::string_view::npos) {
            end = target.size();
        }
        const std::string_view step = target.substr(at, end - at);
        if (step.empty() || step == "." || step == "..") {
            return false;
        }
        at = end + 1;
    }
    return true;
}

std::uint32_t LinkFolder::Ensure() const {
    const std::uint32_t error = EnsureFolder(path_, 0755);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Refused as a log folder is: a link to elsewhere, or a folder that others may write.
    return IsUnsafeLogFolder(path_) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

std::uint32_t LinkFolder::Create(std::string_view name, const std::string& target) const {
    const std::string link = CanonicalLinkName(name);
    if (link.empty() || link != name) {
        return ERROR_INVALID_NAME;
    }
    if (!IsAllowedLinkTarget(target)) {
        return ERROR_INVALID_PARAMETER;
    }
    static std::atomic<unsigned> counter{0};
    const std::string temporary = path_ + "/" +
                                  Format(".%s.%u.%u%s", link.c_str(), ProcessId(), ++counter,
                                         std::string(kTempSuffix).c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) {
        return LastErrno();
    }
    if (rename(temporary.c_str(), (path_ + "/" + link).c_str()) != 0) {
        const std::uint32_t error = LastErrno();
        unlink(temporary.c_str());
        return error;
    }
    return ERROR_SUCCESS;
}

std::uint32_t LinkFolder::Read(std::string_view name, std::string& target) const {
    const std::string link = CanonicalLinkName(name);
    if (link.empty() || link != name) {
        return ERROR_INVALID_NAME;
    }
    const std::string path = path_ + "/" + link;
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
    if (current != target) {
        return ERROR_ACCESS_DENIED;
    }
    return unlink((path_ + "/" + std::string(name)).c_str()) == 0 ? ERROR_SUCCESS : LastErrno();
}

std::uint32_t LinkFolder::Remove(std::string_view name) const {
    std::string current;
    const std::uint32_t error = Read(name, current);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    return unlink((path_ + "/" + std::string(name)).c_str()) == 0 ? ERROR_SUCCESS : LastErrno();
}

void LinkFolder::SweepStale() const {
    if (IsUnsafeLogFolder(path_)) {
        return;  // not ours to clean
    }
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(path_.c_str()), closedir);
    if (!folder) {
        return;
    }
    while (const dirent* entry = readdir(folder.get())) {
        const std::string name = entry->d_name;
        const std::string path = path_ + "/" + name;
        if (!IsLink(path)) {
            continue;
        }
        if (IsTemporaryLinkName(name)) {
            unlink(path.c_str());
            continue;
        }
        std::string target;
        if (CanonicalLinkName(name) != name || !ReadLinkAt(path, target)) {
            continue;
        }
        struct stat info {};
        if (PtyInstance::IsTerminalPath(target) || stat(path.c_str(), &info) != 0) {
            unlink(path.c_str());
        }
    }
}

}  // namespace platform::driver
