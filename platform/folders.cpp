#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folder_access.h"
#include "platform/system.h"
#include "platform/text.h"

namespace platform {

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string HomeFolder() {
    std::string home = Environment("HOME");
    return home.empty() ? std::string("/") : home;
}

std::string XdgFolder(const char* variable, const char* fallbackUnderHome) {
    std::string base = Environment(variable);
    if (base.empty() || base[0] != '/') {
        base = HomeFolder() + "/" + fallbackUnderHome;
    }
    return base + "/tandemix";
}

// A step of a path, opened as a place only: never through a link, never read.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The mode of a step made on the way to a folder (narrowed by the umask).
constexpr unsigned kStepMode = 0755;

std::string Described(const std::string& path, const struct stat& info) {
    return Format("%s (owner %u, mode %04o)", path.c_str(), static_cast<unsigned>(info.st_uid),
                  static_cast<unsigned>(info.st_mode & 07777));
}

FolderWalk Refused(std::uint32_t error, std::string refusal) {
    FolderWalk walk;
    walk.error = error;
    walk.refusal = std::move(refusal);
    return walk;
}

FolderWalk Missing() {
    FolderWalk walk;
    walk.error = ERROR_PATH_NOT_FOUND;
    walk.missing = true;
    return walk;
}

// Why the step at the name, which openat could not open as a folder (openError), is refused.
FolderWalk NotAFolder(int at, const std::string& name, const std::string& path, int openError) {
    struct stat info {};
    if (fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) {
            return Refused(ERROR_ACCESS_DENIED,
                           path + " is a symbolic link, which is not followed");
        }
        if (!S_ISDIR(info.st_mode)) {
            return Refused(ERROR_DIRECTORY, path + " is not a folder");
        }
    }
    return Refused(ErrorFromErrno(openError),
                   Format("%s cannot be opened (errno %d)", path.c_str(), openError));
}

// The names between the slashes of an absolute path, empty ones and "." left out.
std::vector<std::string> Steps(const std::string& path) {
    std::vector<std::string> steps;
    std::size_t from = 0;
    while (from < path.size()) {
        std::size_t end = path.find('/', from);
        end = end == std::string::npos ? path.size() : end;
        if (end > from && path.compare(from, end - from, ".") != 0) {
            steps.push_back(path.substr(from, end - from));
        }
        from = end + 1;
    }
    return steps;
}

std::string Joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? folder + name : folder + "/" + name;
}

// The folder a walk has reached: open, with its fstat and its path.
struct Reached {
    Descriptor at;
    struct stat info;
    std::string path;
};

// Takes the walk one step on, to the name in the folder reached, when no other user may change
// that folder's entries (or it is sticky and the entry is root's or ours): made first with
// create (mode; exactly that mode with exact), then opened without following a link. Nothing
// when the step is taken; otherwise the refusal, or with create off a missing step.
std::optional<FolderWalk> Advance(Reached& reached, const std::string& name, bool create,
                                  unsigned mode, bool exact) {
    const std::string next = Joined(reached.path, name);
    const FolderJudgement parent = WhoMayChange(reached.at.Get(), reached.info);
    if (parent.changes == FolderChanges::eOthers) {
        return Refused(ERROR_ACCESS_DENIED, Format("%s may be changed by %s, who could replace %s",
                                                   Described(reached.path, reached.info).c_str(),
                                                   parent.who.c_str(), next.c_str()));
    }
    const int at = reached.at.Get();
    // Opened first: a folder that is there already (every port's plug walks to the link folder)
    // is not made again.
    Descriptor step(openat(at, name.c_str(), kStepFlags));
    bool made = false;
    if (!step.Valid() && errno == ENOENT && create) {
        made = mkdirat(at, name.c_str(), mode) == 0;
        if (!made && errno != EEXIST) {
            const int error = errno;
            return Refused(ErrorFromErrno(error),
                           Format("%s cannot be made (errno %d)", next.c_str(), error));
        }
        step = Descriptor(openat(at, name.c_str(), kStepFlags));
    }
    if (!step.Valid()) {
        const int error = errno;
        return error == ENOENT && !create ? Missing() : NotAFolder(at, name, next, error);
    }
    // mkdir's mode is narrowed by the umask; the folder gets exactly the mode asked for. The
    // name still holds what was made: no other user may change the folder above.
    struct stat info {};
    if ((made && exact && fchmodat(at, name.c_str(), mode, 0) != 0) ||
        fstat(step.Get(), &info) != 0) {
        const int error = errno;
        return Refused(ErrorFromErrno(error),
                       Format("%s cannot be set up (errno %d)", next.c_str(), error));
    }
    if (parent.changes == FolderChanges::eOwnEntries && !IsTrustedUser(info.st_uid)) {
        return Refused(
            ERROR_ACCESS_DENIED,
            Format("%s in the sticky %s belongs to user %u", Described(next, info).c_str(),
                   reached.path.c_str(), static_cast<unsigned>(info.st_uid)));
    }
    reached = Reached{std::move(step), info, next};
    return std::nullopt;
}

std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

std::string SystemRoot() {
    return Trimmed(Environment("TANDEMIX_ROOT"));
}

std::string FolderPath(Folder folder) {
    const std::string root = SystemRoot();
    if (!root.empty()) {
        switch (folder) {
            case Folder::MachineState:
                return root + "/var/lib/tandemix";
            case Folder::ServiceLogs:
                return root + "/var/log/tandemix";
            case Folder::UserLogs:
                return root + "/home/log";
            case Folder::UserConfig:
                return root + "/home/config";
            case Folder::Runtime:
                return root + "/run/tandemix";
            case Folder::PortLinks:
                return root + "/dev";
        }
    }
    switch (folder) {
        case Folder::MachineState:
            return "/var/lib/tandemix";
        case Folder::ServiceLogs:
            return "/var/log/tandemix";
        case Folder::UserLogs:
            return XdgFolder("XDG_STATE_HOME", ".local/state");
        case Folder::UserConfig:
            return XdgFolder("XDG_CONFIG_HOME", ".config");
        case Folder::Runtime:
            return "/run/tandemix";
        case Folder::PortLinks:
            return "/dev/tandemix";
    }
    return {};
}

std::string UserConfigFolderOf(unsigned uid) {
    const std::optional<UserRecord> user = FindUser(uid);
    if (!user) {
        return {};
    }
    if (!SystemRoot().empty()) {
        return FolderPath(Folder::UserConfig);
    }
    if (user->home.empty() || user->home[0] != '/') {
        return {};
    }
    return Trimmed(user->home) + "/.config/tandemix";
}

FolderWalk WalkToFolder(const std::string& path, bool create, unsigned mode) {
    if (path.empty()) {
        return Refused(ERROR_INVALID_PARAMETER, "an empty path names no folder");
    }
    const std::string folder = AbsolutePath(path);
    const std::vector<std::string> steps = Steps(folder);
    for (const std::string& name : steps) {
        if (name == "..") {
            return Refused(ERROR_ACCESS_DENIED, folder + " has a \"..\" step");
        }
    }
    Reached reached{Descriptor(open("/", kStepFlags)), {}, "/"};
    if (!reached.at.Valid() || fstat(reached.at.Get(), &reached.info) != 0) {
        const int error = errno;
        return Refused(ErrorFromErrno(error), Format("/ cannot be opened (errno %d)", error));
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool last = i + 1 == steps.size();
        std::optional<FolderWalk> stopped =
            Advance(reached, steps[i], create, last ? mode : kStepMode, last);
        if (stopped) {
            return std::move(*stopped);
        }
    }
    const FolderJudgement self = WhoMayChange(reached.at.Get(), reached.info);
    if (self.changes != FolderChanges::eNobody) {
        return Refused(ERROR_ACCESS_DENIED,
                       Format("%s may be changed by %s",
                              Described(reached.path, reached.info).c_str(), self.who.c_str()));
    }
    FolderWalk walk;
    walk.folder = std::move(reached.at);
    walk.error = ERROR_SUCCESS;
    return walk;
}

std::string FolderRefusal(const std::string& path) {
    return WalkToFolder(path, false, 0).refusal;
}

std::uint32_t EnsureFolder(const std::string& path, unsigned mode, std::string* refusal) {
    const FolderWalk walk = WalkToFolder(path, true, mode);
    if (refusal != nullptr) {
        *refusal = walk.refusal;
    }
    return walk.error;
}

}  // namespace platform
