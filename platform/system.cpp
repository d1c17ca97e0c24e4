#include "platform/system.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// openlog keeps the pointer it is given, so the name lives here for as long as the log is open.
std::mutex g_systemLogLock;
std::string g_systemLogSource;

}  // namespace

std::string SystemVersionText() {
    struct utsname names {};
    if (uname(&names) != 0) {
        return {};
    }
    std::string text = names.sysname;
    text += ' ';
    text += names.release;
    text += ' ';
    text += names.version;
    text += ", ";
    text += names.machine;
    return text;
}

bool CurrentUserName(std::string* name) {
    const uid_t uid = geteuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        return false;
    }
    *name = result->pw_name;
    return true;
}

std::string ExecutablePath() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return {};
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

void OpenSystemLog(const std::string& source) {
    std::lock_guard guard(g_systemLogLock);
    closelog();
    g_systemLogSource = source;
    openlog(g_systemLogSource.c_str(), LOG_PID, LOG_DAEMON);
}

void WriteSystemLog(SystemLogKind kind, const std::string& text) {
    int priority = LOG_INFO;
    switch (kind) {
        case SystemLogKind::Error:
            priority = LOG_ERR;
            break;
        case SystemLogKind::Warning:
            priority = LOG_WARNING;
            break;
        case SystemLogKind::Information:
            priority = LOG_INFO;
            break;
    }
    syslog(priority, "%s", text.c_str());
}

void CloseSystemLog() {
    std::lock_guard guard(g_systemLogLock);
    closelog();
    g_systemLogSource.clear();
}

}  // namespace platform
