// The writer of one log file. The logger hands it the pieces of each entry; the transfer buffer
// queues them and its consumer thread appends them to the file. The writer opens the file when
// needed and closes it when idle, writes the session header at the top of every new file,
// bounds the file's size by rotating it into numbered pieces "<stem>(NN).txt", keeps only a set
// number of pieces, and writes nothing while its folder is unsafe (a link, or writable by
// others than its owner).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/TransferBuffer.h"
#include "platform/files.h"
#include "platform/sync.h"

class CQmLoggerBuffer final : public CTransferBuffer {
public:
    struct Settings {
        std::string stem;  // the file name without ".txt", folder included
        unsigned fileMode = 0644;
        std::uint32_t maxSize = 52428800;
        std::uint32_t queued = 1;
        std::string header;
        std::uint32_t rotationCount = 10;
    };

    // Builds the writer and starts its consumer. Throws COkvException* when the transfer buffer
    // cannot be built.
    static std::unique_ptr<CQmLoggerBuffer> Create(Settings settings);
    // Drains the queue (every piece handed over is written), then closes the file.
    ~CQmLoggerBuffer() override;

    // Queued: pushes the piece to the consumer; otherwise writes it on the caller's thread.
    std::uint32_t Write(const void* data, std::uint64_t bytes);

    void SetMaxSize(std::uint32_t maxSize) { m_maxSize.store(maxSize); }
    // 0 counts as 1.
    void SetRotationCount(std::uint32_t count) { m_rotationCount.store(count == 0 ? 1 : count); }
    // Closes the file when it has not been written for more than 2000 ms.
    void CloseIfIdle();
    // The next piece re-creates the file empty, header first.
    void RequestReset() { m_resetRequested.store(1); }
    // The absolute path of the file.
    bool GetFullPath(std::string* out) const;

    const std::string& FileName() const noexcept { return m_fileName; }

    static constexpr std::uint32_t kSizeCheckInterval = 5000;  // pieces between size checks
    static constexpr std::uint32_t kIdleCloseMs = 2000;
    static constexpr std::uint32_t kUnsafeFolderRecheckMs = 5000;

protected:
    // Appends one piece; the result is always 1 (a piece that cannot be written is dropped).
    std::uint32_t Process(const std::uint8_t* data, std::uint64_t size,
                          std::uint32_t last) override;

private:
    explicit CQmLoggerBuffer(Settings settings);

    bool RotateIfFull();
    std::uint32_t RenumberPieces();
    std::string PieceName(std::uint32_t number) const;
    bool IsFolderRedirected();
    void WriteToFile(const void* data, std::size_t size);
    std::uint32_t WritePiece(const std::uint8_t* data, std::uint64_t size);

    std::uint32_t m_headerDue = 1;
    const std::string m_stem;
    const std::string m_fileName;
    std::atomic<std::uint32_t> m_maxSize;
    std::uint32_t m_pieceNumber = 0xFFFFFFFFu;  // unknown until the first rotation counts them
    platform::AppendFile m_file;
    const unsigned m_fileMode;
    std::atomic<std::uint32_t> m_resetRequested{0};
    const std::uint32_t m_queued;
    std::uint32_t m_lastWriteTick;
    std::uint32_t m_writeCounter = 0;
    std::atomic<std::uint32_t> m_rotationCount;
    const std::string m_header;
    const std::string m_folder;  // the stem up to its last '/', or empty
    mutable platform::CriticalSection m_fileLock;
    std::uint32_t m_redirectTick = 0;
    std::string m_folderRefusal;  // why the folder was last found unsafe
    // Standard error is told once that the file cannot be written.
    void ReportUnwritable(const char* why);
    std::atomic<bool> m_reportedUnwritable{false};
};
