// The process's logger: filters entries by level, builds the line prefix from the option bits and
// hands each entry, piece by piece, to the writer of its file. Entries of all threads reach a
// file whole and in the order in which they took the logger's lock.
//
// Log files are UTF-8 with CR LF line ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Handle.h"
#include "common/QmLogger.h"
#include "platform/process.h"
#include "platform/registry/RegistryTypes.h"
#include "platform/sync.h"

class CLogText;
class CQmLoggerBuffer;
class CQmLoggerCleanup;

class CQmLogger : public IQmLogger {
public:
    using HKEY = platform::registry::HKEY;
    // The clock of the line prefix and of file names; the logger reads it once per prefix.
    using Clock = std::function<platform::LocalTime()>;

    // Option bits of the line prefix, written in this order.
    static constexpr std::uint32_t kOptionDate = 0x1;
    static constexpr std::uint32_t kOptionTime = 0x2;
    static constexpr std::uint32_t kOptionUtcOffset = 0x40;
    static constexpr std::uint32_t kOptionProcessId = 0x8;
    static constexpr std::uint32_t kOptionThreadId = 0x4;
    static constexpr std::uint32_t kOptionSessionId = 0x10;
    static constexpr std::uint32_t kOptionUserName = 0x20;
    static constexpr std::uint32_t kOptionTag = 0x8000;
    static constexpr std::uint32_t kDefaultOptions = 0x804F;

    static constexpr std::uint32_t kDefaultMaxFileSize = 52428800;
    static constexpr std::uint32_t kDefaultRotationCount = 10;
    static constexpr std::uint32_t kDefaultMaxFiles = 300;

    // `folder` is the log folder ending in '/', or empty for the current folder; it is created
    // with `folderMode` when the first file is opened.
    CQmLogger(std::string folder, unsigned folderMode, std::uint32_t level,
              std::uint32_t maxFileSize, Clock clock = {});
    // Stops the settings watcher, drains and closes every file, ends the clean-up.
    ~CQmLogger() override;
    CQmLogger(const CQmLogger&) = delete;
    CQmLogger& operator=(const CQmLogger&) = delete;

    // IQmLogger. Logging never changes the caller's last error, except that a hex dump that
    // fails leaves its result there (ERROR_NOT_FOUND, ERROR_INVALID_PARAMETER).
    void VLog(std::uint32_t level, const char* format, va_list args) override
        __attribute__((format(printf, 3, 0)));
    void VLogTag(const char* tag, const char* format, va_list args) override
        __attribute__((format(printf, 3, 0)));
    void LogDump(std::uint32_t level, const std::uint8_t* data, std::uint32_t size,
                 const char* format, va_list args) override __attribute__((format(printf, 5, 0)));
    bool IsEnabled(std::uint32_t level) override;

    void SetOptions(std::uint32_t mask) { m_options.store(mask); }
    void GetLevel(std::uint32_t* out) const;
    void SetQueuedWrites(std::uint32_t queued);
    void LogToFile(std::uint32_t fileId, std::uint32_t level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void Dump(std::uint32_t level, const std::uint8_t* data, std::uint32_t size, const char* format,
              ...) __attribute__((format(printf, 5, 6)));
    void DumpToFile(std::uint32_t fileId, std::uint32_t level, const std::uint8_t* data,
                    std::uint32_t size, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    // "Error %u: %s" with the system's text for a Windows error number, cut to `size` bytes with
    // the terminator. Error 0 gives "" and true; a number without a text gives "" and false. The
    // last error is left as it was.
    static bool FormatSystemError(std::uint32_t error, char* buffer, std::uint32_t size);

    // The session header, "\r\n<prefix tagged SERVICE>Build <date>. <system text>\r\n", written
    // at the top of every new file; built once while the logger is created.
    void WriteSessionHeader();
    std::string Header() const;
    // The description of the running system in the session header.
    static std::string GetWindowsVersionText();
    // The program's build date, as "Oct  1 2025".
    static const char* BuildDate();

    // Files. Id 0 is the main file.
    void SetLogFile(const char* baseName, const char* prefixName);
    std::uint32_t OpenNamedLogFile(const char* name, std::uint32_t replaceMain);
    std::uint32_t AddLogFile(const char* name);
    std::uint32_t OpenModuleLogFile();
    std::uint32_t OpenUserLogFile();
    void ResetLogFile(std::uint32_t fileId);
    void CloseLogFile(std::uint32_t fileId);
    bool GetLogFilePath(std::string* out);
    void SetFileAccess(std::uint32_t restrict, std::uint32_t adminsOnly);
    void ChangeFileAccess(std::uint32_t restrict, std::uint32_t adminsOnly);
    bool CreateCleanupPool();
    void DestroyCleanupPool();
    // Waits for the clean-up runs submitted so far (for tests and orderly shutdowns).
    void WaitForCleanup();

    // Settings, from the registry key given to OpenSettingsKey and followed by its watcher.
    bool OpenSettingsKey(HKEY root, const char* path, std::uint32_t startWatcher,
                         std::uint32_t create);
    // As OpenSettingsKey with its watcher, but the settings are first read on the watcher's
    // thread, so the caller does not wait for the registry. Until they are read, entries of
    // every level are held back in the order they came; then those the level read admits are
    // written. False only for a missing root or path.
    bool FollowSettingsKey(HKEY root, const char* path, std::uint32_t create);
    // The holding of entries around a first read of the settings (FollowSettingsKey uses them):
    // after HoldEntries, entries of every level wait; ReleaseHeldEntries writes those the level
    // then in force admits, in their order, and ends the holding.
    void HoldEntries();
    void ReleaseHeldEntries();
    void ReadSettings(HKEY key, bool writeBack);
    void SetLevelSizeTable(const std::map<std::uint32_t, std::uint32_t>& table);
    void ApplyLevelSize();
    void ApplyMaxFileSize();
    void ApplyRotationCount();
    void SetLevel(std::uint32_t level);
    void ReadMaxFilesSetting(std::uint32_t defaultValue);
    void SetMaxFileSize(std::uint32_t bytes);
    void SetRotationCount(std::uint32_t count);
    void SetMaxFiles(std::uint32_t count) { m_maxFiles.store(count); }
    // The settings in force.
    std::uint32_t MaxFileSize() const { return m_maxFileSize.load(); }
    std::uint32_t RotationCount() const { return m_rotationCount.load(); }
    std::uint32_t MaxFiles() const { return m_maxFiles.load(); }

    // Event log: entries go to the system log once a source is registered.
    void InitEventLogging(const char* sourceName);
    static std::uint32_t InstallEventSource(const char* sourceName);
    void EventLog(std::uint32_t level, std::uint32_t eventId, const void* user, const char* format,
                  ...) __attribute__((format(printf, 5, 6)));
    static std::uint16_t EventTypeOfLevel(std::uint32_t level);

private:
    // An entry logged while the settings were not read yet, whole, with its level (0 for a
    // tagged entry, which every level admits).
    struct HeldEntry {
        std::uint32_t fileId;
        std::uint32_t level;
        std::string text;
    };

    // Whether an entry of `level` is wanted: by the level in force, or all while held back.
    bool Admits(std::uint32_t level) const;
    void WriteEntry(std::uint32_t fileId, std::uint32_t level, const char* tag, const char* format,
                    ...) __attribute__((format(printf, 5, 6)));
    // Under the lock: the pieces of one entry to the file's writer, or held back whole.
    void EmitLocked(CQmLoggerBuffer& writer, std::uint32_t fileId, std::uint32_t level,
                    std::initializer_list<std::string_view> pieces);
    void ReleaseHeldLocked();
    void WriteDump(std::uint32_t fileId, std::uint32_t level, const std::uint8_t* data,
                   std::uint32_t size, const char* format, va_list args)
        __attribute__((format(printf, 6, 0)));
    void LogLevelled(std::uint32_t fileId, std::uint32_t level, const char* format, va_list args)
        __attribute__((format(printf, 4, 0)));
    void FormatPrefix(CLogText& prefix, const char* tag);
    void FormatLevelPrefix(CLogText& prefix, std::uint32_t level);
    std::uint32_t WidenPrefix(std::uint32_t width);

    // Under the lock.
    std::string BuildFileName(const char* extraName, bool unique);
    std::unique_ptr<CQmLoggerBuffer> CreateWriter(const std::string& stem);
    void EnsureLogFolder();
    void CleanupWork();
    void DeleteOldPieces(const std::string& folder, const std::string& baseName);
    void PruneOldFiles(const std::string& folder, const std::string& baseName,
                       const std::string& mainStem);

    std::uint32_t SettingsWatcher();
    // The key the settings come from, for the watcher and for later writes of the level.
    void NameSettingsKey(HKEY root, const char* path);
    // Opens (or creates) the key, read only when the caller may not write it, and reads the
    // settings from it; a Windows error when it cannot be opened.
    std::uint32_t ReadSettingsFrom(HKEY root, const char* path, bool create);
    // Until the held-back entries are released: a caller that reads or sets the level waits.
    void WaitForFirstSettings() const;
    // The key OpenSettingsKey named, opened again (or created) with `access`; a Windows error,
    // ERROR_INVALID_HANDLE while no key is named.
    std::uint32_t ReopenSettingsKey(std::uint32_t access, bool create, HKEY* key);

    std::atomic<std::uint32_t> m_level;
    const std::uint32_t m_processId;
    const std::uint32_t m_sessionId;
    std::atomic<std::uint32_t> m_options{0};
    mutable platform::CriticalSection m_lock;
    std::unique_ptr<char[]> m_dumpText;
    std::size_t m_dumpCapacity = 0;
    std::atomic<std::uint32_t> m_maxFileSize;
    std::map<std::uint32_t, std::uint32_t> m_levelSizeTable;
    okvlib::CHandle m_watcherThread;
    HKEY m_settingsRoot = nullptr;
    std::string m_settingsPath;
    // Entries held back until the first settings are read (under the lock), and their size.
    std::atomic<bool> m_holding{false};
    std::vector<HeldEntry> m_held;
    std::size_t m_heldBytes = 0;
    // Set while nothing is held back.
    okvlib::CHandle m_firstSettingsRead;
    okvlib::CHandle m_stopEvent;
    const std::string m_folder;
    const unsigned m_folderMode;
    std::uint32_t m_queued = 1;
    std::string m_header;
    std::atomic<std::uint32_t> m_rotationCount{kDefaultRotationCount};
    std::atomic<bool> m_eventSource{false};
    std::atomic<std::uint32_t> m_maxFiles{kDefaultMaxFiles};
    std::uint32_t m_nextFileId = 0;
    std::map<std::uint32_t, std::unique_ptr<CQmLoggerBuffer>> m_files;
    std::string m_baseName;
    std::string m_prefixName;
    unsigned m_fileMode = 0644;
    std::uint32_t m_restrictedFileAccess = 0;
    std::unique_ptr<CQmLoggerCleanup> m_cleanup;
    // The widest prefix written so far; texts of all lines start in the same column once it has
    // been seen. Zero until the first prefix.
    std::atomic<std::uint32_t> m_prefixWidth{0};
    const Clock m_clock;
};
