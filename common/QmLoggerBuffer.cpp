/*
 * Appends log pieces to the stem's .txt file and, when a check finds that file larger than
 * m_maxSize, renames it to a numbered piece and starts an empty one. Write passes a piece to Push
 * or straight to Process, depending on m_queued. WritePiece then opens the file if needed, has the
 * size checked at intervals and puts the header first in a fresh file. m_fileLock keeps
 * CloseIfIdle out meanwhile. A piece that cannot be written is dropped, and Process still returns
 * 1.
 */
#include "common/QmLoggerBuffer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// Keeps the final slash, so that a file name can be added directly: "logs/app" gives "logs/". A
// stem without a slash gives an empty string, which callers replace with "." when they need a
// folder to look at.
std::string FolderOf(const std::string& stem) {
    const auto slash = stem.rfind('/');
    return slash == std::string::npos ? std::string() : stem.substr(0, slash + 1);
}

// The number inside "<name>(NN).txt"; false when the part between the brackets is not digits.
bool PieceNumberOf(const std::string& file, std::size_t nameLength, std::uint32_t* number) {
    const std::size_t first = nameLength + 1;
    const std::size_t end = file.size() - 5;  // before ").txt"
    // For the name "app" and the file "app(07).txt", first is 4 and end is 6, which leaves "07".
    // The size test comes first because end wraps for a very short file name. Nine digits at most
    // keep the value within 32 bits.
    if (file.size() < nameLength + 6 || end <= first || end - first > 9) {
        return false;
    }
    std::uint32_t value = 0;
    for (std::size_t i = first; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(file[i]))) {
            return false;
        }
        value = value * 10 + static_cast<std::uint32_t>(file[i] - '0');
    }
    *number = value;
    return true;
}

}  // namespace

std::unique_ptr<CQmLoggerBuffer> CQmLoggerBuffer::Create(Settings settings) {
    std::unique_ptr<CQmLoggerBuffer> writer(new CQmLoggerBuffer(std::move(settings)));
    writer->Start();
    return writer;
}

// m_fileName and m_folder are built from m_stem, as settings.stem has been moved away by then;
// m_stem must therefore be declared before both. A rotation count of 0 becomes 1.
CQmLoggerBuffer::CQmLoggerBuffer(Settings settings)
    : m_stem(std::move(settings.stem)),
      m_fileName(m_stem + ".txt"),
      m_maxSize(settings.maxSize),
      m_fileMode(settings.fileMode),
      m_queued(settings.queued),
      m_lastWriteTick(platform::TickCount()),
      m_rotationCount(settings.rotationCount == 0 ? 1 : settings.rotationCount),
      m_header(std::move(settings.header)),
      m_folder(FolderOf(m_stem)) {}

CQmLoggerBuffer::~CQmLoggerBuffer() {
    // Called before m_fileLock is taken, because writing a piece needs that lock too.
    Stop(0);
    std::lock_guard lock(m_fileLock);
    m_file.Close();
}

std::uint32_t CQmLoggerBuffer::Write(const void* data, std::uint64_t bytes) {
    if (m_queued != 0) {
        return Push(data, bytes, 1);
    }
    return Process(static_cast<const std::uint8_t*>(data), bytes, 1);
}

std::uint32_t CQmLoggerBuffer::Process(const std::uint8_t* data, std::uint64_t size,
                                       std::uint32_t /*last*/) {
    try {
        return WritePiece(data, size);
    } catch (const std::exception&) {
        return 1;  // out of memory for a name: the piece is dropped like any unwritable piece
    }
}

std::uint32_t CQmLoggerBuffer::WritePiece(const std::uint8_t* data, std::uint64_t size) {
    const bool reset = m_resetRequested.load() != 0;
    // The file lock is held until the piece is written, so that an idle close cannot come
    // between opening the file and writing to it.
    std::lock_guard lock(m_fileLock);
    if (!m_file.IsOpen() || reset) {
        bool truncate = false;
        if (reset) {
            m_file.Close();
            m_resetRequested.store(0);
            m_headerDue = 1;
            truncate = true;
        } else {
            // Asked before Open, which may create the file. A file that exists already, such as
            // one closed for idleness, is continued without a second header.
            m_headerDue = platform::PathExists(m_fileName) ? 0 : 1;
        }
        if (IsFolderRedirected()) {
            ReportUnwritable(m_folderRefusal.c_str());
            return 1;
        }
        const std::uint32_t error = m_file.Open(m_fileName, truncate, m_fileMode);
        if (error != platform::ERROR_SUCCESS) {
            ReportUnwritable(error == platform::ERROR_ACCESS_DENIED
                                 ? "it is not a plain file, or access is denied"
                                 : "it cannot be opened");
            return 1;  // the next piece tries again
        }
        m_lastWriteTick = platform::TickCount();
    }
    // Every write goes to the end of the file (append mode), also with other writers on it.
    if (m_writeCounter == 0 && !RotateIfFull()) {
        return 1;
    }
    // The size is checked while the counter is 0, so once per kSizeCheckInterval pieces, and the
    // file may outgrow m_maxSize in between. When RotateIfFull fails, the counter stays 0 and the
    // next piece checks again.
    if (++m_writeCounter == kSizeCheckInterval) {
        m_writeCounter = 0;
    }
    if (m_headerDue != 0) {
        WriteToFile(m_header.data(), m_header.size());
        m_headerDue = 0;
    }
    WriteToFile(data, static_cast<std::size_t>(size));
    return 1;
}

void CQmLoggerBuffer::WriteToFile(const void* data, std::size_t size) {
    // WritePiece already holds this lock when it calls, so it must be one that the same thread can
    // take twice.
    std::lock_guard lock(m_fileLock);
    if (!m_file.IsOpen() || size == 0) {
        return;
    }
    m_file.Write(data, size);
    m_lastWriteTick = platform::TickCount();
}

// Returns true when writing can go on, with or without a rotation. False leaves the file closed,
// so the next piece goes through the opening steps in WritePiece again.
bool CQmLoggerBuffer::RotateIfFull() {
    std::uint64_t size = 0;
    const bool known = m_file.IsOpen() ? m_file.Size(&size) : platform::FileSize(m_fileName, &size);
    if (!known || size == 0 || size <= m_maxSize.load()) {
        return true;
    }
    m_file.Close();
    // With a rotation count of 3 and pieces 1 to 3 present, RenumberPieces deletes piece 1,
    // renames 2 and 3 to 1 and 2 and returns 2; the current file then becomes piece 3.
    if (m_pieceNumber >= m_rotationCount.load()) {
        m_pieceNumber = RenumberPieces();
    }
    ++m_pieceNumber;
    const std::string piece = PieceName(m_pieceNumber);
    if (IsFolderRedirected()) {
        return false;
    }
    if (platform::RenameNoReplace(m_fileName, piece) != platform::ERROR_SUCCESS) {
        // The number was not used, so it is given back for the next rotation.
        --m_pieceNumber;
    }
    // Emptied even when the rename failed, so that the size limit holds.
    if (m_file.Open(m_fileName, true, m_fileMode) != platform::ERROR_SUCCESS) {
        return false;
    }
    m_headerDue = 1;
    return true;
}

// Deletes the oldest pieces until fewer than m_rotationCount remain, numbers the rest from 1
// without gaps and returns how many there are. The room left is for the piece that RotateIfFull is
// about to add.
std::uint32_t CQmLoggerBuffer::RenumberPieces() {
    if (IsFolderRedirected()) {
        return 0;
    }
    struct Piece {
        std::uint32_t number;
        std::string name;
    };
    const std::string name = m_stem.substr(m_folder.size());
    std::vector<Piece> pieces;
    for (auto& file : platform::ListFiles(m_folder.empty() ? "." : m_folder,
                                          platform::EscapePattern(name) + "(*).txt")) {
        std::uint32_t number = 0;
        if (PieceNumberOf(file.name, name.size(), &number)) {
            pieces.push_back({number, std::move(file.name)});
        }
    }
    // Oldest first by number: the directory's own order says nothing about age.
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.number < b.number; });
    const std::uint32_t keep = m_rotationCount.load();
    std::size_t first = 0;
    while (pieces.size() - first >= keep) {
        platform::RemoveFile(m_folder + pieces[first].name);
        ++first;
    }
    std::uint32_t count = 0;
    // Ascending order matters, since RenameNoReplace needs a free target: with 5 and 6 left, 5
    // moves to 1 before 6 moves to 2. A piece that already has its name is left alone.
    for (std::size_t i = first; i < pieces.size(); ++i) {
        const std::string from = m_folder + pieces[i].name;
        const std::string to = PieceName(++count);
        if (from != to) {
            platform::RenameNoReplace(from, to);  // a failure leaves a gap the next run closes
        }
    }
    return count;
}

std::string CQmLoggerBuffer::PieceName(std::uint32_t number) const {
    // Two digits are a minimum: 7 gives "(07).txt" and 100 gives "(100).txt", which is why pieces
    // are sorted by number and not by name.
    return m_stem + platform::Format("(%02u).txt", number);
}

void CQmLoggerBuffer::ReportUnwritable(const char* why) {
    // The exchange lets only the first caller through, so a lasting failure prints one message per
    // object, not one per piece.
    if (m_reportedUnwritable.exchange(true)) {
        return;
    }
    std::fprintf(stderr, "%s: the log file %s cannot be written (%s); nothing is logged there.\n",
                 program_invocation_short_name, m_fileName.c_str(), why);
}

bool CQmLoggerBuffer::IsFolderRedirected() {
    const std::uint32_t now = platform::TickCount();
    // Only a refusal is remembered, for kUnsafeFolderRecheckMs; an accepted folder is examined
    // again on each call. The unsigned difference stays right when the tick count wraps.
    if (m_redirectTick != 0 && now - m_redirectTick <= kUnsafeFolderRecheckMs) {
        return true;
    }
    std::string refusal = platform::FolderRefusal(m_folder.empty() ? "." : m_folder);
    if (!refusal.empty()) {
        m_folderRefusal = std::move(refusal);
        // 0 in m_redirectTick means that no refusal is held, so a tick count of 0 is stored as 1.
        m_redirectTick = now != 0 ? now : 1;
        return true;
    }
    m_redirectTick = 0;
    return false;
}

void CQmLoggerBuffer::CloseIfIdle() {
    std::lock_guard lock(m_fileLock);
    // Opening the file also sets m_lastWriteTick, so a file just opened does not count as idle.
    // The next piece opens a closed file again.
    if (m_file.IsOpen() && platform::TickCount() - m_lastWriteTick > kIdleCloseMs) {
        m_file.Close();
    }
}

bool CQmLoggerBuffer::GetFullPath(std::string* out) const {
    if (out == nullptr || m_fileName.empty()) {
        return false;
    }
    *out = platform::AbsolutePath(m_fileName);
    return true;
}
