/*
 * Answers questions about the operating system, its users and the running program, and passes text
 * to syslog. The query functions keep no state and report failure as an empty string, nullopt or
 * false; CurrentUserName is FindUser applied to the effective user. The log functions share one
 * source string, which opening and closing change under a lock because syslog holds a pointer into
 * it.
 */
#include "platform/system.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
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

std::optional<UserRecord> FindUser(std::uint32_t userId) {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no size to suggest, so the search then starts with 4096 bytes.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // A larger entry is retried with more room.
    while ((error = getpwuid_r(static_cast<uid_t>(userId), &entry, buffer.data(), buffer.size(),
                               &found)) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
        // From 4096 bytes, eight doublings reach the limit of 1 MiB; an entry that still does not
        // fit ends as nullopt.
        buffer.resize(buffer.size() * 2);
    }
    // An unknown user is no error to getpwuid_r: it returns 0 and leaves found null, so both are
    // tested.
    if (error != 0 || found == nullptr) {
        return std::nullopt;
    }
    // The fields point into buffer, so they are copied into the record before buffer is freed.
    return UserRecord{found->pw_name != nullptr ? found->pw_name : "",
                      found->pw_dir != nullptr ? found->pw_dir : "",
                      static_cast<std::uint32_t>(found->pw_gid)};
}

bool CurrentUserName(std::string* name) {
    const std::optional<UserRecord> user = FindUser(static_cast<std::uint32_t>(geteuid()));
    if (!user) {
        return false;
    }
    *name = user->name;
    return true;
}

std::string ExecutablePath() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    // readlink adds no terminator and cuts a long path without an error, so a result that fills
    // the buffer counts as a failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return {};
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

void OpenSystemLog(const std::string& source) {
    std::lock_guard guard(g_systemLogLock);
    // Closed before the assignment, which may free the text that syslog still points to.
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
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    syslog(priority, "%s", text.c_str());
}

void CloseSystemLog() {
    std::lock_guard guard(g_systemLogLock);
    closelog();
    g_systemLogSource.clear();
}

}  // namespace platform
