// A byte stream that several threads may write and read, reporting how full it is in percent of
// a nominal size.
#pragma once

#include <cstdint>

#include "common/TempBuffer.h"
#include "platform/sync.h"

namespace okvlib {

class CGuardedStreamBuffer {
public:
    CGuardedStreamBuffer();
    CGuardedStreamBuffer(const CGuardedStreamBuffer&) = delete;
    CGuardedStreamBuffer& operator=(const CGuardedStreamBuffer&) = delete;

    // Drops every byte held.
    void Reset();
    // Drops every byte held and sets the nominal size; returns 1.
    std::uint32_t SetLimit(std::uint32_t size);
    // Appends the bytes (the buffer grows as needed) and returns the fill level. Bytes that cannot
    // be kept (no memory, or more than a u32 count can tell) are not counted.
    std::uint32_t Write(const void* data, std::uint32_t length);
    // Reads and drops up to *length bytes, sets *length to the number read and returns the fill
    // level; a null destination reads nothing and leaves *length.
    std::uint32_t Read(void* destination, std::uint32_t* length);
    std::uint32_t GetCount();

private:
    // count x 100 / (nominal + 1), at least 1 while anything is held. Under m_section.
    std::uint32_t FillLevel() const noexcept;

    platform::CriticalSection m_section;
    CTempBuffer m_buffer;
    std::uint32_t m_nNominal = 0;
    std::uint32_t m_nCount = 0;
};

}  // namespace okvlib
