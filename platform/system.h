// Facts about the running system and program, and the system log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The operating system's own description from uname: system name, release, version and machine,
// as "Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01), x86_64".
// Empty when uname fails.
std::string SystemVersionText();

// A user's entry in the user database.
struct UserRecord {
    std::string name;
    std::string home;
    std::uint32_t groupId = 0;  // the login group
};

// The user's entry; nothing when the system does not know the user.
std::optional<UserRecord> FindUser(std::uint32_t userId);

// The name of the user the calling thread runs as; false when it cannot be found.
bool CurrentUserName(std::string* name);

// The full path of the running program; empty when it cannot be read.
std::string ExecutablePath();

// The system log (syslog). Opening names the source of every later entry; the name is copied.
enum class SystemLogKind { Error, Warning, Information };
void OpenSystemLog(const std::string& source);
void WriteSystemLog(SystemLogKind kind, const std::string& text);
void CloseSystemLog();

}  // namespace platform
