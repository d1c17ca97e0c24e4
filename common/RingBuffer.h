// A fixed-capacity ring of bytes that overwrites its oldest unread bytes when a write does not
// fit, and counts every byte it loses that way.
#pragma once

#include <cstdint>

namespace okvlib {

class CRingBuffer {
public:
    CRingBuffer() = default;  // no storage: every write is lost until Allocate
    ~CRingBuffer();
    CRingBuffer(const CRingBuffer&) = delete;
    CRingBuffer& operator=(const CRingBuffer&) = delete;

    // Replaces the storage with an empty ring of the given capacity. Unread bytes are discarded
    // and counted as lost. 1 on success; 0 when the memory could not be had (the ring then has no
    // storage and capacity 0).
    std::uint32_t Allocate(std::uint32_t capacity);
    // Writes the bytes, overwriting the oldest unread ones where they do not fit, and returns the
    // number overwritten. A write longer than the capacity is dropped whole (all of it lost, and
    // its length returned).
    std::uint32_t Write(const void* data, std::uint32_t length);
    // Reads up to *length bytes, oldest first; *length receives the number read.
    void Read(void* destination, std::uint32_t* length);
    // Unread bytes.
    std::uint32_t GetCount() const noexcept { return m_nCount; }
    // Bytes dropped or overwritten since the last Reset.
    std::uint64_t GetLost() const noexcept { return m_nLost; }
    std::uint32_t GetCapacity() const noexcept { return m_nCapacity; }
    // Empties the ring with capacity 0 and clears the lost count; the storage stays allocated
    // until the next Allocate, and writes before that are lost.
    void Reset();

private:
    // Copies n bytes into the ring at the write position, wrapping at the end.
    void CopyIn(const std::uint8_t* data, std::uint32_t n);
    // Copies n bytes out of the ring from the read position, wrapping at the end.
    void CopyOut(std::uint8_t* destination, std::uint32_t n);

    std::uint32_t m_nCapacity = 0;
    std::uint32_t m_nCount = 0;
    std::uint8_t* m_pBegin = nullptr;
    std::uint8_t* m_pEnd = nullptr;
    std::uint8_t* m_pRead = nullptr;
    std::uint8_t* m_pWrite = nullptr;
    std::uint64_t m_nLost = 0;
};

}  // namespace okvlib
