// A growable byte buffer for scratch work with cheap reuse: data sit between a read and a write
// position inside one malloc'd block, and the room in front of them is reclaimed by moving the
// data down when more is appended.
#pragma once

#include <cstdint>

namespace okvlib {

class CTempBuffer {
public:
    explicit CTempBuffer(std::uint64_t capacity = 0);
    virtual ~CTempBuffer();
    CTempBuffer(CTempBuffer&& other) noexcept;
    CTempBuffer& operator=(CTempBuffer&& other) noexcept;
    CTempBuffer(const CTempBuffer&) = delete;
    CTempBuffer& operator=(const CTempBuffer&) = delete;

    // Makes the capacity at least n, keeping the data (moved to the start of the new block).
    // 1 on success, 0 when the memory could not be had (the buffer is then unchanged).
    std::uint32_t Reserve(std::uint64_t n);
    // Adds n bytes (copied from data, or left for the caller to fill when data is null). 1 on
    // success; 0 when the buffer could not grow, and then nothing changes.
    std::uint32_t Append(const void* data, std::uint64_t n);
    // Adds n bytes of one value; 1 on success, 0 (nothing changed) when it could not grow.
    std::uint32_t AppendFill(std::uint8_t value, std::uint64_t n);
    // Adds n bytes for the caller to fill and returns where they start; null (nothing changed)
    // when the buffer could not grow.
    std::uint8_t* AppendSpace(std::uint64_t n);
    // Copies up to destinationSize bytes from the front; with consume they are dropped too.
    std::uint64_t Read(void* destination, std::uint64_t destinationSize, std::uint32_t consume);
    // Drops up to n bytes from the front.
    void Consume(std::uint64_t n);
    // Moves the data to the start of the block.
    void Compact();
    // Empties the buffer and keeps its storage.
    void Reset();
    // Empties the buffer and frees its storage.
    void Free();

    std::uint8_t* GetData() const noexcept { return m_pRead; }
    std::uint64_t GetSize() const noexcept {
        return static_cast<std::uint64_t>(m_pWrite - m_pRead);
    }
    std::uint64_t GetCapacity() const noexcept {
        return static_cast<std::uint64_t>(m_pEnd - m_pBegin);
    }

private:
    std::uint64_t FreeRoom() const noexcept { return GetCapacity() - GetSize(); }
    // Reserves `extra` bytes beyond the present capacity; 0 when that cannot be had.
    std::uint32_t Grow(std::uint64_t extra);

    std::uint8_t* m_pBegin = nullptr;
    std::uint8_t* m_pEnd = nullptr;
    std::uint8_t* m_pRead = nullptr;
    std::uint8_t* m_pWrite = nullptr;
};

// Makes *buffer a malloc'd block of at least `needed` bytes whose size is in *size: a block that
// is missing or too small is freed and a new one of exactly `needed` bytes taken; with zero set
// the whole block is cleared. 1 on success; 0 for a null argument, or when the memory could not
// be had (then *buffer is null and *size 0).
std::uint32_t EnsureBuffer(void** buffer, std::uint64_t* size, std::uint64_t needed,
                           std::uint32_t zero);

}  // namespace okvlib
