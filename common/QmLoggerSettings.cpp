// The logger's settings in the registry (level, rotation count, file size, most files kept) and
// the watcher that follows their changes.
#include <algorithm>
#include <mutex>

#include "common/QmLoggerBuffer.h"
#include "common/QmLoggerCore.h"
#include "platform/errors.h"
#include "platform/registry/Registry.h"

namespace reg = platform::registry;

namespace {

constexpr std::uint32_t kMaxRotationCount = 99;
constexpr std::uint32_t kMaxFileSizeMB = 1000;
constexpr std::uint32_t kBytesPerMB = 1048576;
// When the key stays quiet this long, the watcher closes idle files.
constexpr std::uint32_t kQuietMs = 4000;

constexpr char kLogLevel[] = "LogLevel";
constexpr char kRotationNumber[] = "RotationLogFileNumber";
constexpr char kRotationSize[] = "RotationLogFileSizeMB";
constexpr char kMaxFiles[] = "OverrideLogMaxFiles";

// Closes the key it holds.
class SettingsKey {
public:
    SettingsKey() = default;
    ~SettingsKey() {
        if (key_ != nullptr) {
            reg::CloseKey(key_);
        }
    }
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;
    reg::HKEY* Out() { return &key_; }
    reg::HKEY Get() const { return key_; }

private:
    reg::HKEY key_ = nullptr;
};

// A setting as four bytes: queried into its own zeroed 4-byte buffer, so a shorter value reads
// with zeros above it and a longer one is unreadable (ERROR_MORE_DATA).
struct Setting {
    std::uint32_t error = platform::ERROR_SUCCESS;
    std::uint32_t type = reg::REG_NONE;
    std::uint8_t bytes[4] = {};

    bool Read() const { return error == platform::ERROR_SUCCESS; }
    std::uint32_t AsU32() const {
        return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
               static_cast<std::uint32_t>(bytes[2]) << 16 |
               static_cast<std::uint32_t>(bytes[3]) << 24;
    }
    // The bytes as a UTF-16 text (at most one character and its terminator fit) read as a
    // decimal number: the digits it starts with, 0 without any.
    bool TextNumber(std::uint32_t* value) const {
        const char16_t first = static_cast<char16_t>(bytes[0] | bytes[1] << 8);
        if (first == u'\0') {
            return false;
        }
        *value = first >= u'0' && first <= u'9' ? static_cast<std::uint32_t>(first - u'0') : 0;
        return true;
    }
};

Setting QuerySetting(reg::HKEY key, const char* name) {
    Setting setting;
    std::uint32_t size = sizeof setting.bytes;
    setting.error = reg::QueryValue(key, name, &setting.type, setting.bytes, &size);
    return setting;
}

void WriteLevel(reg::HKEY key, std::uint32_t level) {
    const std::vector<std::uint8_t> data = reg::EncodeDword(level);
    reg::SetValue(key, kLogLevel, reg::REG_DWORD, data.data(),
                  static_cast<std::uint32_t>(data.size()));
}

std::uint32_t ClampedRotationCount(const Setting& setting) {
    if (!setting.Read()) {
        return CQmLogger::kDefaultRotationCount;
    }
    return std::clamp(setting.AsU32(), 1u, kMaxRotationCount);
}

std::uint32_t ClampedFileSize(const Setting& setting) {
    std::uint32_t megabytes = setting.AsU32();
    if (megabytes == 0 || megabytes > kMaxFileSizeMB) {
        megabytes = kMaxFileSizeMB;
    }
    return megabytes * kBytesPerMB;
}

}  // namespace

bool CQmLogger::OpenSettingsKey(HKEY root, const char* path, std::uint32_t startWatcher,
                                std::uint32_t create) {
    if (root == nullptr || path == nullptr) {
        return false;
    }
    NameSettingsKey(root, path);
    const std::uint32_t error = ReadSettingsFrom(root, path, create != 0);
    if (error != platform::ERROR_SUCCESS) {
        platform::SetLastError(error);
        return false;
    }
    if (startWatcher != 0) {
        std::lock_guard lock(m_lock);
        if (!m_watcherThread) {
            m_watcherThread =
                platform::CreateThreadObject([this] { return SettingsWatcher(); }, false);
        }
    }
    return true;
}

bool CQmLogger::FollowSettingsKey(HKEY root, const char* path, std::uint32_t create) {
    if (root == nullptr || path == nullptr) {
        return false;
    }
    NameSettingsKey(root, path);
    {
        std::lock_guard lock(m_lock);
        if (m_watcherThread) {
            return true;  // followed already
        }
        HoldEntries();
        m_watcherThread = platform::CreateThreadObject(
            [this, root, key = std::string(path), create = create != 0] {
                ReadSettingsFrom(root, key.c_str(), create);  // without the key the defaults hold
                const std::uint32_t result = SettingsWatcher();  // releases them once it watches
                ReleaseHeldEntries();                            // or once it could not
                return result;
            },
            false);
        if (m_watcherThread) {
            return true;
        }
        ReleaseHeldLocked();
    }
    // No thread to read them on: read here, as OpenSettingsKey does.
    return OpenSettingsKey(root, path, 0, create);
}

void CQmLogger::NameSettingsKey(HKEY root, const char* path) {
    std::lock_guard lock(m_lock);
    m_settingsRoot = root;
    m_settingsPath = path;
}

std::uint32_t CQmLogger::ReadSettingsFrom(HKEY root, const char* path, bool create) {
    const std::uint32_t access = reg::KEY_QUERY_VALUE | reg::KEY_SET_VALUE;
    SettingsKey key;
    std::uint32_t error =
        create ? reg::CreateKey(root, path, reg::REG_OPTION_NON_VOLATILE, access, key.Out())
               : reg::OpenKey(root, path, access, key.Out());
    bool readOnly = false;
    if (error == platform::ERROR_ACCESS_DENIED) {
        readOnly = true;
        error = reg::OpenKey(root, path, reg::KEY_QUERY_VALUE, key.Out());
    }
    if (error == platform::ERROR_SUCCESS) {
        ReadSettings(key.Get(), create && !readOnly);
    }
    return error;
}

void CQmLogger::ReadSettings(HKEY key, bool writeBack) {
    const Setting level = QuerySetting(key, kLogLevel);
    if (level.Read()) {
        std::uint32_t value = 0;
        if (level.type == reg::REG_DWORD) {
            m_level.store(level.AsU32());
        } else if (level.type == reg::REG_SZ && level.TextNumber(&value)) {
            m_level.store(value);
        }
        ApplyLevelSize();
    } else if (level.error == platform::ERROR_FILE_NOT_FOUND && writeBack) {
        WriteLevel(key, m_level.load());
    }

    m_rotationCount.store(ClampedRotationCount(QuerySetting(key, kRotationNumber)));
    ApplyRotationCount();

    const Setting size = QuerySetting(key, kRotationSize);
    if (size.Read()) {
        m_maxFileSize.store(ClampedFileSize(size));
        ApplyMaxFileSize();
    }

    const Setting maxFiles = QuerySetting(key, kMaxFiles);
    if (maxFiles.Read()) {
        m_maxFiles.store(maxFiles.AsU32());  // 0 turns pruning off
    }
}

void CQmLogger::SetLevel(std::uint32_t level) {
    WaitForFirstSettings();  // else the first reading could undo this level
    m_level.store(level);
    SettingsKey key;
    if (ReopenSettingsKey(reg::KEY_SET_VALUE, true, key.Out()) == platform::ERROR_SUCCESS) {
        WriteLevel(key.Get(), level);
    }
}

std::uint32_t CQmLogger::ReopenSettingsKey(std::uint32_t access, bool create, HKEY* key) {
    HKEY root = nullptr;
    std::string path;
    {
        std::lock_guard lock(m_lock);
        root = m_settingsRoot;
        path = m_settingsPath;
    }
    if (root == nullptr) {
        return platform::ERROR_INVALID_HANDLE;
    }
    return create ? reg::CreateKey(root, path, reg::REG_OPTION_NON_VOLATILE, access, key)
                  : reg::OpenKey(root, path, access, key);
}

void CQmLogger::ReadMaxFilesSetting(std::uint32_t defaultValue) {
    SettingsKey key;
    if (ReopenSettingsKey(reg::KEY_QUERY_VALUE, false, key.Out()) == platform::ERROR_SUCCESS) {
        const Setting maxFiles = QuerySetting(key.Get(), kMaxFiles);
        if (maxFiles.Read()) {
            m_maxFiles.store(maxFiles.AsU32());
            return;
        }
    }
    m_maxFiles.store(defaultValue);
}

// Follows the settings key: every change is read at once; while the key stays quiet, idle files
// are closed every few seconds. Ends with the logger's stop event. Entries held back until the
// settings are read (FollowSettingsKey) go once the watch has begun and the key was read again:
// a SetLevel, which waits for them, then comes after every reading that could undo it.
std::uint32_t CQmLogger::SettingsWatcher() {
    SettingsKey key;
    if (ReopenSettingsKey(reg::KEY_QUERY_VALUE | reg::KEY_NOTIFY, false, key.Out()) !=
        platform::ERROR_SUCCESS) {
        return 1;
    }
    const okvlib::CHandle changed(platform::CreateEventObject(true, false));
    if (!changed) {
        return 1;
    }
    const platform::HANDLE events[] = {m_stopEvent.Get(), changed.Get()};
    bool armed = false;
    while (reg::NotifyChange(key.Get(), true, reg::REG_NOTIFY_CHANGE_LAST_SET, changed.Get()) ==
           platform::ERROR_SUCCESS) {
        if (!armed) {
            // A change made after the first reading and before this watch began is reported by
            // nobody: read once more now that every later change is.
            armed = true;
            ReadSettings(key.Get(), false);
            ReleaseHeldEntries();
        }
        std::uint32_t result = platform::WAIT_TIMEOUT;
        while ((result = platform::WaitForAnyObject(events, 2, kQuietMs)) ==
               platform::WAIT_TIMEOUT) {
            std::lock_guard lock(m_lock);
            for (auto& [id, writer] : m_files) {
                writer->CloseIfIdle();
            }
        }
        if (result != platform::WAIT_OBJECT_0 + 1) {
            break;  // stopped, or the wait failed
        }
        ReadSettings(key.Get(), false);
    }
    return 0;
}
