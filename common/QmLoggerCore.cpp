/*
 * Turns log calls into whole lines for the files they name. A levelled call passes the level check
 * without the lock, gets its text and prefix, and goes piece by piece, under m_lock, to the writer
 * that m_files holds for its file id. The same lock guards the dump buffer, the held entries and
 * the session header. Between HoldEntries and ReleaseHeldEntries, entries stay in memory and are
 * judged by the level only at the release. Size and rotation settings are stored first and then
 * handed to the open writers.
 */
#include "common/QmLoggerCore.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "common/LogText.h"
#include "common/QmLoggerBuffer.h"
#include "common/QmLoggerCleanup.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

// The tag of a levelled entry: the level's name, or "LOGLEVEL:%u" from level 4 (with a blank
// after it for ordinary entries, without one for hex dumps).
struct LevelTag {
    LevelTag(std::uint32_t level, bool trailingBlank) {
        static const char* const kNames[] = {"ERROR", "WARNING", "INFO", "DEBUG"};
        if (level < 4) {
            std::snprintf(text, sizeof(text), "%s", kNames[level]);
        } else {
            std::snprintf(text, sizeof(text), trailingBlank ? "LOGLEVEL:%u " : "LOGLEVEL:%u",
                          level);
        }
    }
    // The longest text is "LOGLEVEL:4294967295 ", 20 characters and the terminator, so 24 bytes
    // never cut a tag.
    char text[24];
};

constexpr char kLineEnd[] = "\r\n";
// What may wait for the first settings before it goes by the level in force.
constexpr std::size_t kMostHeldBytes = 256 * 1024;
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// The event starts out set, so WaitForFirstSettings passes at once unless HoldEntries has reset
// it.
CQmLogger::CQmLogger(std::string folder, unsigned folderMode, std::uint32_t level,
                     std::uint32_t maxFileSize, Clock clock)
    : m_level(level),
      m_processId(platform::ProcessId()),
      m_sessionId(platform::SessionId()),
      m_maxFileSize(maxFileSize),
      m_firstSettingsRead(platform::CreateEventObject(true, true)),
      m_stopEvent(platform::CreateEventObject(false, false)),
      m_folder(std::move(folder)),
      m_folderMode(folderMode),
      m_clock(clock ? std::move(clock) : Clock(&platform::LocalTimeNow)) {}

CQmLogger::~CQmLogger() {
    platform::SetEventObject(m_stopEvent.Get());
    if (m_watcherThread) {
        platform::WaitForObject(m_watcherThread.Get(), platform::INFINITE);
        m_watcherThread.Close();
    }
    // This must come before m_files is cleared, because the release looks up each entry's writer
    // there.
    ReleaseHeldEntries();  // held back still only when the watcher could not start
    {
        std::lock_guard lock(m_lock);
        for (auto& [id, writer] : m_files) {
            writer->Stop(0);  // nothing handed over is lost
            writer.reset();
        }
        m_files.clear();
    }
    DestroyCleanupPool();
    // The exchange closes the system log only when a source was registered, and only once.
    if (m_eventSource.exchange(false)) {
        platform::CloseSystemLog();
    }
}

void CQmLogger::VLog(std::uint32_t level, const char* format, va_list args) {
    LogLevelled(0, level, format, args);
}

void CQmLogger::LogToFile(std::uint32_t fileId, std::uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogLevelled(fileId, level, format, args);
    va_end(args);
}

// The text is formatted before the lock is taken, so a slow format does not hold up other threads.
// It then travels as the argument of "%s": a text such as "50%d" would otherwise be read as a
// format a second time. Empty texts write no line.
void CQmLogger::LogLevelled(std::uint32_t fileId, std::uint32_t level, const char* format,
                            va_list args) {
    if (!Admits(level)) {
        return;
    }
    CLogText text;
    if (!text.AppendV(format, args) || text.Empty()) {
        return;
    }
    const LevelTag tag(level, true);
    WriteEntry(fileId, level, tag.text, "%s", text.CStr());
}

// Level 0 passes any level in force, since the levels are unsigned, so no check is needed here.
void CQmLogger::VLogTag(const char* tag, const char* format, va_list args) {
    CLogText text;
    if (!text.AppendV(format, args) || text.Empty()) {
        return;
    }
    WriteEntry(0, 0, tag, "%s", text.CStr());
}

void CQmLogger::LogDump(std::uint32_t level, const std::uint8_t* data, std::uint32_t size,
                        const char* format, va_list args) {
    WriteDump(0, level, data, size, format, args);
}

void CQmLogger::Dump(std::uint32_t level, const std::uint8_t* data, std::uint32_t size,
                     const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteDump(0, level, data, size, format, args);
    va_end(args);
}

void CQmLogger::DumpToFile(std::uint32_t fileId, std::uint32_t level, const std::uint8_t* data,
                           std::uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteDump(fileId, level, data, size, format, args);
    va_end(args);
}

// While entries are held back this is true for every level, provided a file is open, because the
// level that will decide is not known yet.
bool CQmLogger::IsEnabled(std::uint32_t level) {
    if (!Admits(level)) {
        return false;
    }
    std::lock_guard lock(m_lock);
    return !m_files.empty();
}

// This can block until the held entries are released, even when out is null; the level is loaded
// only after that wait.
void CQmLogger::GetLevel(std::uint32_t* out) const {
    WaitForFirstSettings();
    if (out != nullptr) {
        *out = m_level.load();
    }
}

void CQmLogger::SetQueuedWrites(std::uint32_t queued) {
    std::lock_guard lock(m_lock);
    m_queued = queued;
}

// This is only a first look, made without the lock. The holding may end before the entry gets the
// lock, so EmitLocked checks the level again.
bool CQmLogger::Admits(std::uint32_t level) const {
    return m_holding.load(std::memory_order_relaxed) ||
           m_level.load(std::memory_order_relaxed) >= level;
}

void CQmLogger::WriteEntry(std::uint32_t fileId, std::uint32_t level, const char* tag,
                           const char* format, ...) {
    const platform::LastErrorGuard keepLastError;
    std::lock_guard lock(m_lock);
    const auto found = m_files.find(fileId);
    if (found == m_files.end()) {
        return;
    }
    CLogText prefix;
    // The prefix is built under the lock, so the clock is read in the order in which these entries
    // reach the file.
    FormatPrefix(prefix, tag);
    CLogText text;
    va_list args;
    va_start(args, format);
    const bool formatted = text.AppendV(format, args);
    va_end(args);
    if (formatted) {
        EmitLocked(*found->second, fileId, level, {prefix.View(), text.View(), kLineEnd});
        return;
    }
    const std::string failure =
        std::string("Error in _vsnwprintf_s() while logging this string. szFormat=\"") + format +
        "\"" + kLineEnd;
    EmitLocked(*found->second, fileId, level, {prefix.View(), failure});
}

void CQmLogger::EmitLocked(CQmLoggerBuffer& writer, std::uint32_t fileId, std::uint32_t level,
                           std::initializer_list<std::string_view> pieces) {
    // HoldEntries and ReleaseHeldLocked change m_holding under this same lock, so a relaxed load
    // is enough here.
    if (!m_holding.load(std::memory_order_relaxed)) {
        if (m_level.load(std::memory_order_relaxed) < level) {
            return;  // admitted while entries were held back, which ended since
        }
        for (const std::string_view piece : pieces) {
            writer.Write(piece.data(), piece.size());
        }
        return;
    }
    // The pieces are views into the caller's local buffers, which are gone after the return, so a
    // held entry needs its own copy.
    HeldEntry held{fileId, level, {}};
    for (const std::string_view piece : pieces) {
        held.text.append(piece);
    }
    m_heldBytes += held.text.size();
    m_held.push_back(std::move(held));
    // The entry that crosses the limit is already in the list and is released with the others:
    // 262100 bytes held and 100 more make 262200, above 262144. Exactly 262144 bytes still wait.
    if (m_heldBytes > kMostHeldBytes) {
        // The settings are slow to come: what waits goes by the level in force until then.
        ReleaseHeldLocked();
    }
}

void CQmLogger::HoldEntries() {
    std::lock_guard lock(m_lock);
    m_holding.store(true);
    platform::ResetEventObject(m_firstSettingsRead.Get());
}

void CQmLogger::ReleaseHeldEntries() {
    std::lock_guard lock(m_lock);
    ReleaseHeldLocked();
}

// Does nothing when no holding is on, so a release forced by the size limit and a later one by
// ReleaseHeldEntries do not clash. The lock is kept throughout, so no new entry can overtake the
// held ones.
void CQmLogger::ReleaseHeldLocked() {
    if (!m_holding.load()) {
        return;
    }
    const std::uint32_t level = m_level.load();
    for (const HeldEntry& held : m_held) {
        // The file may have been closed since the entry was held; the entry is then dropped.
        const auto found = m_files.find(held.fileId);
        if (held.level <= level && found != m_files.end()) {
            found->second->Write(held.text.data(), held.text.size());
        }
    }
    m_held.clear();
    m_held.shrink_to_fit();
    m_heldBytes = 0;
    m_holding.store(false);
    platform::SetEventObject(m_firstSettingsRead.Get());
}

// Must not be called with m_lock held: the release that sets the event needs that lock, and the
// wait has no time limit.
void CQmLogger::WaitForFirstSettings() const {
    if (m_holding.load() && m_firstSettingsRead) {
        platform::WaitForObject(m_firstSettingsRead.Get(), platform::INFINITE);
    }
}

void CQmLogger::WriteDump(std::uint32_t fileId, std::uint32_t level, const std::uint8_t* data,
                          std::uint32_t size, const char* format, va_list args) {
    if (!Admits(level)) {
        return;
    }
    const std::uint32_t saved = platform::GetLastError();
    CLogText prefix;
    FormatLevelPrefix(prefix, level);
    std::uint32_t result = platform::ERROR_SUCCESS;
    {
        std::lock_guard lock(m_lock);
        const auto found = m_files.find(fileId);
        CLogText caption;
        // The file is checked before the caption, so an unknown file id gives ERROR_NOT_FOUND even
        // when the caption is bad as well.
        if (found == m_files.end()) {
            result = platform::ERROR_NOT_FOUND;
        } else if (!caption.AppendV(format, args) || caption.Empty()) {
            result = platform::ERROR_INVALID_PARAMETER;
        } else {
            std::string_view bytes;
            if (size != 0) {
                // Each byte takes a blank and two digits: 4 bytes need 13 characters, 12 of them
                // used. The cast comes before the multiplication, since in 32 bits a size of
                // 1431655765 would wrap to 0.
                const std::size_t needed = static_cast<std::size_t>(size) * 3 + 1;
                // The buffer is kept for later dumps and only grows. After a failed allocation the
                // capacity is 0, so the next dump with bytes tries again.
                if (m_dumpCapacity < needed) {
                    m_dumpText.reset(new (std::nothrow) char[needed]);
                    m_dumpCapacity = m_dumpText ? needed : 0;
                }
                if (m_dumpText) {  // without memory the bytes are left out
                    char* out = m_dumpText.get();
                    for (std::uint32_t i = 0; i < size; ++i) {
                        *out++ = ' ';
                        *out++ = kHexDigits[data[i] >> 4];
                        *out++ = kHexDigits[data[i] & 0xF];
                    }
                    // The view carries its length, so no terminator is written: bytes 0x0A and
                    // 0xFF give " 0a ff", 6 characters.
                    bytes = std::string_view(m_dumpText.get(), static_cast<std::size_t>(size) * 3);
                }
            }
            EmitLocked(*found->second, fileId, level,
                       {prefix.View(), caption.View(), bytes, kLineEnd});
        }
    }
    // Comes last, after the lock is released, so that no call in between can change the number
    // left for the caller. A dump whose bytes were left out for lack of memory still counts as a
    // success.
    platform::SetLastError(result != platform::ERROR_SUCCESS ? result : saved);
}

void CQmLogger::FormatLevelPrefix(CLogText& prefix, std::uint32_t level) {
    const LevelTag tag(level, false);
    FormatPrefix(prefix, tag.text);
}

void CQmLogger::FormatPrefix(CLogText& prefix, const char* tag) {
    prefix.Clear();
    // The options are read once, so a SetOptions call on another thread cannot change the fields
    // halfway through a prefix.
    const std::uint32_t options = m_options.load(std::memory_order_relaxed);
    // One reading of the clock gives the date, the time and the offset from UTC together.
    const platform::LocalTime now = m_clock();
    if ((options & kOptionDate) != 0) {
        prefix.Append("%.4d.%.2d.%.2d ", now.year, now.month, now.day);
    }
    if ((options & kOptionTime) != 0) {
        prefix.Append("%.2d:%.2d:%.2d.%.3d ", now.hour, now.minute, now.second, now.millisecond);
    }
    if ((options & kOptionUtcOffset) != 0) {
        // The sign stands apart, so that an offset below one hour west of UTC keeps its minus.
        const int offset = now.utcOffsetMinutes;
        // For example, -210 minutes gives "(-03:30)" and -30 gives "(-00:30)", where -30 / 60
        // alone would be 0 without a sign.
        const int magnitude = offset < 0 ? -offset : offset;
        prefix.Append("(%c%02d:%02d) ", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    }
    if ((options & kOptionProcessId) != 0) {
        prefix.Append("[%u] ", m_processId);
    }
    if ((options & kOptionThreadId) != 0) {
        prefix.Append("[%u] ", platform::ThreadId());
    }
    if ((options & kOptionSessionId) != 0) {
        prefix.Append("[%u] ", m_sessionId);
    }
    if ((options & kOptionUserName) != 0) {
        std::string user;
        // When the name cannot be found, the field is left out and the line is still written.
        if (platform::CurrentUserName(&user)) {
            prefix.Append("[%s] ", user.c_str());
        }
    }
    if ((options & kOptionTag) != 0 && tag != nullptr) {
        prefix.Append("[%s]", tag);
    }
    if (!prefix.Empty()) {
        prefix.AppendText(": ");
    }
    // The width includes the closing ": ". If the widest so far is 40, a prefix of 37 gets 3
    // blanks, while one of 42 gets none and makes 42 the new widest.
    const auto width = static_cast<std::uint32_t>(prefix.Characters());
    const std::uint32_t widest = WidenPrefix(width);
    if (width < widest) {
        prefix.AppendBlanks(widest - width);
    }
}

// Raises the shared maximum without a lock, because WriteDump builds its prefix before it takes
// m_lock. A failed exchange reloads widest, so the loop ends once another thread has stored a
// value at least as large.
std::uint32_t CQmLogger::WidenPrefix(std::uint32_t width) {
    std::uint32_t widest = m_prefixWidth.load();
    while (widest < width && !m_prefixWidth.compare_exchange_weak(widest, width)) {
    }
    // A successful exchange leaves widest at the old value: with 30 stored and a width of 34,
    // widest is still 30 here and 34 is returned.
    return widest < width ? width : widest;
}

void CQmLogger::WriteSessionHeader() {
    std::lock_guard lock(m_lock);
    CLogText prefix;
    // This prefix counts towards the common width too, so later lines are padded to at least its
    // length.
    FormatPrefix(prefix, "SERVICE");
    CLogText header;
    header.Append("\r\n%sBuild %s. %s\r\n", prefix.CStr(), BuildDate(),
                  GetWindowsVersionText().c_str());
    m_header.assign(header.View());
}

std::string CQmLogger::Header() const {
    std::lock_guard lock(m_lock);
    return m_header;
}

std::string CQmLogger::GetWindowsVersionText() {
    // The Windows build named the Windows version and edition here. On Linux the header names
    // the running system with uname's text instead: system name, release, version, machine.
    std::string text = platform::SystemVersionText();
    return text.empty() ? std::string("uname failed.") : text;
}

const char* CQmLogger::BuildDate() {
    return __DATE__;
}

void CQmLogger::SetLevelSizeTable(const std::map<std::uint32_t, std::uint32_t>& table) {
    {
        std::lock_guard lock(m_lock);
        // The caller may pass the member itself, which then needs no copy.
        if (&table != &m_levelSizeTable) {
            m_levelSizeTable = table;
        }
    }
    // ApplyLevelSize takes the lock itself, so the block above ends first.
    ApplyLevelSize();
}

void CQmLogger::ApplyLevelSize() {
    std::lock_guard lock(m_lock);
    const auto found = m_levelSizeTable.find(m_level.load());
    // A level without a row in the table leaves the size as it was.
    if (found != m_levelSizeTable.end()) {
        m_maxFileSize.store(found->second);  // open files keep theirs until ApplyMaxFileSize
    }
}

void CQmLogger::ApplyMaxFileSize() {
    std::lock_guard lock(m_lock);
    for (auto& [id, writer] : m_files) {
        writer->SetMaxSize(m_maxFileSize.load());
    }
}

void CQmLogger::ApplyRotationCount() {
    std::lock_guard lock(m_lock);
    for (auto& [id, writer] : m_files) {
        writer->SetRotationCount(m_rotationCount.load());
    }
}

void CQmLogger::SetMaxFileSize(std::uint32_t bytes) {
    // The value is stored first because ApplyMaxFileSize hands the stored one to the writers.
    m_maxFileSize.store(bytes);
    ApplyMaxFileSize();
}

void CQmLogger::SetRotationCount(std::uint32_t count) {
    m_rotationCount.store(count == 0 ? 1 : count);
    ApplyRotationCount();
}
