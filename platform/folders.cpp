#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/errors.h"
#include "platform/system.h"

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

std::uint32_t EnsureFolder(const std::string& path, unsigned mode) {
    if (path.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    std::size_t pos = 0;
    while ((pos = path.find('/', pos + 1)) != std::string::npos) {
        const std::string parent = path.substr(0, pos);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            return ErrorFromErrno(errno);
        }
    }
    if (mkdir(path.c_str(), mode) != 0) {
        if (errno != EEXIST) {
            return ErrorFromErrno(errno);
        }
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            return ErrorFromErrno(errno);
        }
        if (!S_ISDIR(info.st_mode)) {
            return ERROR_DIRECTORY;
        }
        return ERROR_SUCCESS;
    }
    // mkdir's mode is narrowed by the umask; the folder gets exactly the mode asked for.
    if (chmod(path.c_str(), mode) != 0) {
        return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

}  // namespace platform
