// The logger's settings in the registry (level, rotation count, file size, most files kept) and
// the watcher that follows their changes.
//
// The registry store is not part of the build yet. Until it is, the logger works with its
// defaults: opening the settings key only remembers where the settings live and reports that
// they cannot be read, and no watcher runs.
#include <mutex>

#include "common/QmLoggerCore.h"
#include "platform/errors.h"

bool CQmLogger::OpenSettingsKey(HKEY root, const char* path, std::uint32_t /*startWatcher*/,
                                std::uint32_t /*create*/) {
    if (root == nullptr || path == nullptr) {
        return false;
    }
    {
        std::lock_guard lock(m_lock);
        m_settingsRoot = root;
        m_settingsPath = path;
    }
    platform::SetLastError(platform::ERROR_NOT_SUPPORTED);
    return false;
}

void CQmLogger::ReadSettings(HKEY /*key*/, bool /*writeBack*/) {}

void CQmLogger::SetLevel(std::uint32_t level) {
    m_level.store(level);
}

void CQmLogger::ReadMaxFilesSetting(std::uint32_t defaultValue) {
    m_maxFiles.store(defaultValue);
}

std::uint32_t CQmLogger::SettingsWatcher() {
    return 0;
}
