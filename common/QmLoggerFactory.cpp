/*
 * Builds a ready-to-use logger in steps: a folder id becomes a folder and mode, the logger is
 * constructed, its options are set, its main file is opened and its settings key is read. Options
 * come before the file because CreateWriter copies file mode, queueing, header and size limit into
 * each writer it makes. A step that must succeed and fails returns null, and the unique_ptr
 * destroys the half-built logger. A missing settings key is no such failure. The builders differ
 * mainly in when the key is read and whether a clean-up thread exists.
 */
#include "common/QmLoggerFactory.h"

#include <new>

#include "common/OkvException.h"
#include "platform/errors.h"
#include "platform/folders.h"

namespace {

struct LogPlace {
    // The slash is required: BuildFileName joins folder and name directly, and EnsureLogFolder
    // cuts off the last character before creating the folder.
    std::string folder;  // ending in '/', or empty for the current folder
    unsigned mode = 0755;
};

// The service's logs are readable by every user and written by the service alone; a user's logs
// are that user's alone.
LogPlace PlaceOf(std::uint32_t folderId) {
    switch (folderId) {
        case kLogFolderCommonAppData:
            return {platform::FolderPath(platform::Folder::ServiceLogs) + "/", 0755};
        // Both per-user ids lead to the same folder; mode 0700 keeps other users from listing or
        // entering it.
        case kLogFolderAppData:
        case kLogFolderLocalAppData:
            return {platform::FolderPath(platform::Folder::UserLogs) + "/", 0700};
        default:
            // An unknown id is no error: the empty folder means the current one, which
            // EnsureLogFolder leaves alone, so the mode goes unused there.
            return {};
    }
}

std::unique_ptr<CQmLogger> NewLogger(const LogPlace& place, std::uint32_t level,
                                     std::uint32_t maxFileSize) {
    try {
        return std::make_unique<CQmLogger>(place.folder, place.mode, level, maxFileSize);
    } catch (const std::bad_alloc&) {
        // Only lack of memory becomes a null result; any other exception from the constructor
        // passes on to the caller.
        platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// Opens the main file; false (with the last error set) when its writer cannot be built.
bool OpenMainFile(CQmLogger& logger, const char* baseName, const char* prefixName) {
    try {
        logger.SetLogFile(baseName, prefixName);
        return true;
    } catch (COkvException* caught) {
        // The exception is thrown as a pointer, so it is handed to an owner before its error
        // number is read.
        const auto owned = okvlib::OwnException(caught);
        platform::SetLastError(owned->Error);
    } catch (const std::bad_alloc&) {
        platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    }
    return false;
}

}  // namespace

// Replaces the whole record, so a level size table filled earlier is emptied too. A null pointer
// is ignored.
void InitLoggerSettings(LoggerSettings* settings) {
    if (settings != nullptr) {
        *settings = LoggerSettings{};
    }
}

std::unique_ptr<CQmLogger> CreateLogger(platform::registry::HKEY root, const char* keyPath,
                                        const char* /*makerFolder*/, const char* /*productFolder*/,
                                        const char* baseName, const char* prefixName,
                                        std::uint32_t folderId, std::uint32_t createKey,
                                        std::uint32_t queued, std::uint32_t level) {
    if (root == nullptr || keyPath == nullptr) {
        // This exit leaves the last error as it was.
        return nullptr;
    }
    auto logger = NewLogger(PlaceOf(folderId), level, CQmLogger::kDefaultMaxFileSize);
    if (!logger || !logger->CreateCleanupPool()) {
        return nullptr;
    }
    logger->SetQueuedWrites(queued);
    logger->SetOptions(CQmLogger::kDefaultOptions);
    logger->WriteSessionHeader();
    if (!OpenMainFile(*logger, baseName, prefixName)) {
        return nullptr;
    }
    // The 1 asks for the watcher thread, but OpenSettingsKey returns before starting it when the
    // key cannot be read, so later changes are then not followed. The last error may be set
    // although a logger is returned.
    logger->OpenSettingsKey(root, keyPath, 1, createKey);  // without settings the defaults hold
    return logger;
}

std::unique_ptr<CQmLogger> CreateServiceLogger(platform::registry::HKEY root, const char* keyPath,
                                               const char* makerFolder, const char* productFolder,
                                               const char* baseName, std::uint32_t folderId,
                                               std::uint32_t createKey, std::uint32_t queued,
                                               std::uint32_t level) {
    return CreateLogger(root, keyPath, makerFolder, productFolder, baseName, nullptr, folderId,
                        createKey, queued, level);
}

std::unique_ptr<CQmLogger> CreateLoggerFromSettings(const LoggerSettings* settings) {
    // Only the root and path are checked. A null base name becomes an empty string in SetLogFile,
    // and CleanupWork removes nothing while the base name is empty.
    if (settings == nullptr || settings->settingsRoot == nullptr ||
        settings->settingsPath == nullptr) {
        return nullptr;
    }
    auto logger = NewLogger(PlaceOf(settings->folderId), settings->initialLevel,
                            CQmLogger::kDefaultMaxFileSize);
    if (!logger || !logger->CreateCleanupPool()) {
        return nullptr;
    }
    // Must precede OpenMainFile: the writer gets its mode, 0600 when restricted and 0644
    // otherwise, at creation.
    logger->SetFileAccess(settings->restrictFileAccess, settings->administratorsOnly);
    logger->SetQueuedWrites(settings->queuedWrites);
    logger->SetOptions(CQmLogger::kDefaultOptions);
    // Read before the file is opened, unlike in CreateLogger, so the first writer already starts
    // with the rotation count from the registry.
    logger->OpenSettingsKey(settings->settingsRoot, settings->settingsPath, 1, settings->createKey);
    logger->SetMaxFileSize(settings->maxFileSize);
    logger->SetLevelSizeTable(settings->levelSizeTable);
    logger->WriteSessionHeader();
    if (!OpenMainFile(*logger, settings->baseName, settings->prefixName)) {
        return nullptr;
    }
    return logger;
}

std::unique_ptr<CQmLogger> CreateEmbeddedLogger(EmbeddedLogger which) {
    const LogPlace place = PlaceOf(kLogFolderLocalAppData);
    auto logger = NewLogger(place, 0, CQmLogger::kDefaultMaxFileSize);
    // No clean-up pool is created here, so OpenNamedLogFile finds none to submit to and old files
    // stay.
    if (!logger) {
        return nullptr;
    }
    // Selects both the file name and, further down, whether a missing settings key is created.
    const bool manager = which == EmbeddedLogger::Manager;
    logger->SetQueuedWrites(1);
    logger->SetOptions(CQmLogger::kDefaultOptions);
    logger->WriteSessionHeader();
    // The writer appends ".txt": qmzelkshell.log.txt, qmzelkapi.log.txt.
    if (!OpenMainFile(*logger, manager ? "qmzelkshell.log" : "qmzelkapi.log", nullptr)) {
        return nullptr;
    }
    // Read on the watcher's thread: a program's start does not wait for the registry.
    logger->FollowSettingsKey(platform::registry::HKEY_LOCAL_MACHINE, kProductSettingsKey,
                              manager ? 1 : 0);
    // The watcher thread holds the logger's address; returning the unique_ptr moves the pointer,
    // not the logger, so that address stays valid.
    return logger;
}

// The version is printed in hexadecimal without a prefix: 329989 appears as 50905.
void LogStartLine(IQmLogger* logger, const char* program, std::uint32_t version) {
    IQmLogger::LogTag(logger, "SERVICE", "Start %s. Version program %X. %s", program, version,
                      CQmLogger::BuildDate());
}
