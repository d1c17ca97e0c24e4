// Creating the process's logger: the service's factory, the factory from a settings record, and
// the fixed creation of the client library and the manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "common/QmLoggerCore.h"
#include "platform/registry/RegistryTypes.h"

// Folder ids of the factories. The common application-data folder holds the service's logs;
// the per-user ones hold the logs of programs that run in users' sessions.
inline constexpr std::uint32_t kLogFolderCommonAppData = 35;
inline constexpr std::uint32_t kLogFolderAppData = 26;
inline constexpr std::uint32_t kLogFolderLocalAppData = 28;

struct LoggerSettings {
    platform::registry::HKEY settingsRoot = nullptr;
    const char* settingsPath = nullptr;
    const char* makerFolder = nullptr;
    const char* productFolder = nullptr;
    const char* baseName = nullptr;
    const char* prefixName = nullptr;
    std::uint32_t folderId = kLogFolderCommonAppData;
    std::uint32_t createKey = 1;
    std::uint32_t queuedWrites = 1;
    std::uint32_t maxFileSize = CQmLogger::kDefaultMaxFileSize;
    std::uint32_t restrictFileAccess = 0;
    std::uint32_t administratorsOnly = 0;
    std::map<std::uint32_t, std::uint32_t> levelSizeTable;
    std::uint32_t initialLevel = 0;
};

// Fills the record with the defaults above.
void InitLoggerSettings(LoggerSettings* settings);

// The logger with its main file "<folder><prefix name>-<base name>.txt" (without prefix name:
// "<folder><base name>.txt") and its settings key opened. The maker and product folder names are
// part of the log folders already (platform's folder table) and are not added again. Null when
// the root or the key path is missing, or when the logger or its first file cannot be built (the
// last error then tells why).
std::unique_ptr<CQmLogger> CreateLogger(platform::registry::HKEY root, const char* keyPath,
                                        const char* makerFolder, const char* productFolder,
                                        const char* baseName, const char* prefixName,
                                        std::uint32_t folderId, std::uint32_t createKey,
                                        std::uint32_t queued, std::uint32_t level);
// CreateLogger without prefix name. The service calls it as (HKEY_LOCAL_MACHINE,
// "SOFTWARE\\Quillomark\\Tandemix", "Quillomark", "Tandemix", "qmzelksvc", 35, 1, 1, 0).
std::unique_ptr<CQmLogger> CreateServiceLogger(platform::registry::HKEY root, const char* keyPath,
                                               const char* makerFolder, const char* productFolder,
                                               const char* baseName, std::uint32_t folderId,
                                               std::uint32_t createKey, std::uint32_t queued,
                                               std::uint32_t level);
std::unique_ptr<CQmLogger> CreateLoggerFromSettings(const LoggerSettings* settings);

// The loggers that the client library and the manager build at their start: level 0, the user's
// log folder, the fixed files qmzelkapi.log.txt and qmzelkshell.log.txt, and the product key
// (the manager creates it when missing; the client library only opens it).
enum class EmbeddedLogger { ClientLibrary, Manager };
std::unique_ptr<CQmLogger> CreateEmbeddedLogger(EmbeddedLogger which);

// A program's first line, tagged "SERVICE": "Start <program>. Version program <version in hex>. "
// and the program's build date ("Start API. Version program 50905. Oct  1 2025").
void LogStartLine(IQmLogger* logger, const char* program, std::uint32_t version);

inline constexpr char kProductSettingsKey[] = "SOFTWARE\\Quillomark\\Tandemix";
