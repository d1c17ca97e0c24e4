// The logger's file table: naming and opening its files, and the clean-up of old per-name files.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/QmLoggerBuffer.h"
#include "common/QmLoggerCleanup.h"
#include "common/QmLoggerCore.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
// A per-name file of the same session and process written within this time is continued.
constexpr std::int64_t kContinueWithin = 3600 * kNanosecondsPerSecond;
// Rotated pieces of per-name files older than this are deleted.
constexpr std::int64_t kPieceLifetime = 90LL * 24 * 3600 * kNanosecondsPerSecond;

// The log folder as a prefix of file names: ending in '/', the current folder when empty.
std::string ListableFolder(const std::string& folder) {
    return folder.empty() ? std::string("./") : folder;
}

// Whether a file name ends in "(<digits>).txt", the name of a rotated piece.
bool IsRotatedPiece(const std::string& name) {
    constexpr std::string_view kEnd = ").txt";
    if (name.size() < kEnd.size() + 2 ||
        name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
        return false;
    }
    std::size_t i = name.size() - kEnd.size();
    const std::size_t digitsEnd = i;
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1])) != 0) {
        --i;
    }
    return i < digitsEnd && i > 0 && name[i - 1] == '(';
}

}  // namespace

void CQmLogger::EnsureLogFolder() {
    if (!m_folder.empty()) {
        platform::EnsureFolder(m_folder.substr(0, m_folder.size() - 1), m_folderMode);
    }
}

std::string CQmLogger::BuildFileName(const char* extraName, bool unique) {
    EnsureLogFolder();
    std::string named;  // the name's start, without the folder
    if (!m_prefixName.empty()) {
        named += m_prefixName + "-";
    }
    if (extraName != nullptr) {
        named += std::string(extraName) + "-";
    }
    named += m_baseName;
    if (!unique) {
        return m_folder + named;
    }
    const std::string ids =
        platform::Format("-%d-%d", static_cast<int>(m_sessionId), static_cast<int>(m_processId));
    auto files = platform::ListFiles(ListableFolder(m_folder),
                                     platform::EscapePattern(named + ids) + "*.txt");
    // A rotated piece is never continued as if it were the file itself.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const auto& file) { return IsRotatedPiece(file.name); }),
                files.end());
    const auto newest = std::max_element(
        files.begin(), files.end(),
        [](const auto& a, const auto& b) { return a.lastWriteTime < b.lastWriteTime; });
    if (newest != files.end() &&
        newest->lastWriteTime > platform::WallClockNow() - kContinueWithin) {
        return m_folder + newest->name.substr(0, newest->name.size() - 4);
    }
    const platform::LocalTime now = m_clock();
    return m_folder + named + ids +
           platform::Format("_%04d-%02d-%02d-%02d%02d%02d", now.year, now.month, now.day, now.hour,
                            now.minute, now.second);
}

std::unique_ptr<CQmLoggerBuffer> CQmLogger::CreateWriter(const std::string& stem) {
    CQmLoggerBuffer::Settings settings;
    settings.stem = stem;
    settings.fileMode = m_fileMode;
    settings.maxSize = m_maxFileSize.load();
    settings.queued = m_queued;
    settings.header = m_header;
    settings.rotationCount = m_rotationCount.load();
    return CQmLoggerBuffer::Create(std::move(settings));
}

void CQmLogger::SetLogFile(const char* baseName, const char* prefixName) {
    std::lock_guard lock(m_lock);
    m_baseName = baseName != nullptr ? baseName : "";
    m_prefixName = prefixName != nullptr ? prefixName : "";
    auto writer = CreateWriter(BuildFileName(nullptr, false));
    m_files[m_nextFileId++] = std::move(writer);
}

std::uint32_t CQmLogger::OpenNamedLogFile(const char* name, std::uint32_t replaceMain) {
    if (m_cleanup) {
        m_cleanup->Submit();
    }
    std::lock_guard lock(m_lock);
    auto writer = CreateWriter(BuildFileName(name, name != nullptr));
    if (replaceMain != 0) {
        m_files.erase(0);  // the old main file is drained and closed
        m_files[0] = std::move(writer);
        m_nextFileId = std::max<std::uint32_t>(m_nextFileId, 1);
        return 0;
    }
    const std::uint32_t id = m_nextFileId++;
    m_files[id] = std::move(writer);
    return id;
}

std::uint32_t CQmLogger::AddLogFile(const char* name) {
    return OpenNamedLogFile(name, 0);
}

std::uint32_t CQmLogger::OpenModuleLogFile() {
    std::string name = platform::ExecutablePath();
    name = name.substr(name.rfind('/') + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos) {
        name.resize(dot);
    }
    return OpenNamedLogFile(name.c_str(), 1);
}

std::uint32_t CQmLogger::OpenUserLogFile() {
    std::string user;
    platform::CurrentUserName(&user);
    return OpenNamedLogFile(user.c_str(), 1);
}

void CQmLogger::ResetLogFile(std::uint32_t fileId) {
    const std::uint32_t saved = platform::GetLastError();
    std::lock_guard lock(m_lock);
    const auto found = m_files.find(fileId);
    if (found == m_files.end()) {
        platform::SetLastError(platform::ERROR_NOT_FOUND);
        return;
    }
    found->second->RequestReset();
    platform::SetLastError(saved);
}

void CQmLogger::CloseLogFile(std::uint32_t fileId) {
    std::lock_guard lock(m_lock);
    m_files.erase(fileId);
}

bool CQmLogger::GetLogFilePath(std::string* out) {
    std::lock_guard lock(m_lock);
    const auto found = m_files.find(0);
    return found != m_files.end() && found->second->GetFullPath(out);
}

void CQmLogger::SetFileAccess(std::uint32_t restrict, std::uint32_t adminsOnly) {
    // Files are readable by everyone unless restricted; a restricted file is its owner's alone.
    std::lock_guard lock(m_lock);
    m_fileMode = restrict != 0 ? 0600 : 0644;
    m_restrictedFileAccess = adminsOnly;
}

void CQmLogger::ChangeFileAccess(std::uint32_t restrict, std::uint32_t adminsOnly) {
    SetFileAccess(restrict, adminsOnly);
    std::lock_guard lock(m_lock);
    m_files.clear();  // every writer is drained and closed
    m_nextFileId = 0;
    const std::string baseName = m_baseName;
    const std::string prefixName = m_prefixName;
    SetLogFile(baseName.c_str(), prefixName.c_str());
}

bool CQmLogger::CreateCleanupPool() {
    try {
        m_cleanup = std::make_unique<CQmLoggerCleanup>([this] { CleanupWork(); });
        return true;
    } catch (const std::exception&) {
        m_cleanup.reset();
        return false;  // no thread for the clean-up: the logger cannot be built
    }
}

void CQmLogger::DestroyCleanupPool() {
    m_cleanup.reset();
}

void CQmLogger::WaitForCleanup() {
    if (m_cleanup) {
        m_cleanup->WaitIdle();
    }
}

void CQmLogger::CleanupWork() {
    std::string folder, baseName, mainStem;
    {
        std::lock_guard lock(m_lock);
        folder = ListableFolder(m_folder);
        baseName = m_baseName;
        mainStem = m_prefixName.empty() ? m_baseName : m_prefixName + "-" + m_baseName;
    }
    // Nothing is removed from a folder that another user may change (or that is reached through
    // a link): what is there may not be the log's.
    if (baseName.empty() || !platform::FolderRefusal(folder).empty()) {
        return;
    }
    try {
        DeleteOldPieces(folder, baseName);
        PruneOldFiles(folder, baseName, mainStem);
    } catch (const std::exception&) {
        return;  // out of memory for the listing: the next run tries again
    }
}

void CQmLogger::DeleteOldPieces(const std::string& folder, const std::string& baseName) {
    const std::int64_t threshold = platform::WallClockNow() - kPieceLifetime;
    const std::string pattern = "*-" + platform::EscapePattern(baseName) + "-*).txt";
    for (const auto& file : platform::ListFiles(folder, pattern)) {
        if (file.lastWriteTime < threshold) {
            platform::RemoveFile(folder + file.name);
        }
    }
}

void CQmLogger::PruneOldFiles(const std::string& folder, const std::string& baseName,
                              const std::string& mainStem) {
    const std::uint32_t maxFiles = m_maxFiles.load();
    if (maxFiles == 0) {
        return;
    }
    std::vector<platform::FileEntry> files;
    for (auto& file :
         platform::ListFiles(folder, "*-" + platform::EscapePattern(baseName) + "-*.txt")) {
        if (file.name.rfind(mainStem) == 0 || file.name.find(baseName) == std::string::npos) {
            continue;
        }
        files.push_back(std::move(file));
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.creationTime < b.creationTime; });
    std::size_t first = 0;
    while (files.size() - first >= maxFiles) {
        platform::RemoveFile(folder + files[first].name);  // a failure counts the file as gone
        ++first;
    }
}
