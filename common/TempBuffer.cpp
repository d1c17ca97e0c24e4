/*
 * Manages one malloc'd block in which the unread data lie between the read and write positions.
 * The append methods first make sure that enough room follows the data, either by sliding the data
 * down or by moving them to a larger block through Grow and Reserve, and then advance the write
 * position. Reading advances the read position and rewinds both once nothing is left. Appending
 * may therefore move the data, so pointers obtained earlier must not be used afterwards.
 */
#include "common/TempBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace okvlib {

CTempBuffer::CTempBuffer(std::uint64_t capacity) {
    Reserve(capacity);
}

CTempBuffer::~CTempBuffer() {
    Free();
}

CTempBuffer::CTempBuffer(CTempBuffer&& other) noexcept
    : m_pBegin(std::exchange(other.m_pBegin, nullptr)),
      m_pEnd(std::exchange(other.m_pEnd, nullptr)),
      m_pRead(std::exchange(other.m_pRead, nullptr)),
      m_pWrite(std::exchange(other.m_pWrite, nullptr)) {}

CTempBuffer& CTempBuffer::operator=(CTempBuffer&& other) noexcept {
    // On self-assignment Free would release the very block that is to be kept.
    if (this != &other) {
        Free();
        m_pBegin = std::exchange(other.m_pBegin, nullptr);
        m_pEnd = std::exchange(other.m_pEnd, nullptr);
        m_pRead = std::exchange(other.m_pRead, nullptr);
        m_pWrite = std::exchange(other.m_pWrite, nullptr);
    }
    return *this;
}

std::uint32_t CTempBuffer::Reserve(std::uint64_t n) {
    if (GetCapacity() >= n) {
        return 1;
    }
    if (n > std::numeric_limits<std::size_t>::max()) {
        return 0;
    }
    auto* block = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(n)));
    // The old block is still untouched here, which is what keeps the buffer unchanged on failure.
    if (block == nullptr) {
        return 0;
    }
    const std::uint64_t copied = GetSize();  // less than n: the capacity was
    if (copied != 0) {
        std::memcpy(block, m_pRead, static_cast<std::size_t>(copied));
    }
    std::free(m_pBegin);
    m_pBegin = block;
    m_pEnd = block + n;
    m_pRead = block;
    m_pWrite = block + copied;
    return 1;
}

std::uint32_t CTempBuffer::Grow(std::uint64_t extra) {
    // The sum could wrap to a small number, which Reserve would accept as already satisfied.
    if (extra > std::numeric_limits<std::uint64_t>::max() - GetCapacity()) {
        return 0;
    }
    return Reserve(GetCapacity() + extra);
}

// The source must not lie inside this buffer, because its bytes may be moved or freed before they
// are copied.
std::uint32_t CTempBuffer::Append(const void* data, std::uint64_t n) {
    // Room counts the consumed space in front as well. With capacity 10 and 4 bytes at offset 5,
    // room is 6: appending 6 only slides the data down, while appending 8 grows the block by 2 to
    // 12.
    const std::uint64_t room = FreeRoom();
    if (room >= n) {
        Compact();
    } else if (Grow(n - room) == 0) {
        return 0;
    }
    if (data != nullptr && n != 0) {
        std::memcpy(m_pWrite, data, static_cast<std::size_t>(n));
    }
    m_pWrite += n;
    return 1;
}

std::uint32_t CTempBuffer::AppendFill(std::uint8_t value, std::uint64_t n) {
    if (FreeRoom() > n) {
        Compact();
    } else if (Grow(n) == 0) {
        return 0;
    }
    if (n != 0) {
        std::memset(m_pWrite, value, static_cast<std::size_t>(n));
    }
    m_pWrite += n;
    return 1;
}

// Growth adds the full n to the capacity, not just the shortfall as Append does, so spare room
// remains. For n of 0 on a buffer without storage the result is null although nothing failed.
std::uint8_t* CTempBuffer::AppendSpace(std::uint64_t n) {
    if (FreeRoom() >= n) {
        Compact();
    } else if (Grow(n) == 0) {
        return nullptr;
    }
    std::uint8_t* const start = m_pWrite;
    m_pWrite += n;
    return start;
}

std::uint64_t CTempBuffer::Read(void* destination, std::uint64_t destinationSize,
                                std::uint32_t consume) {
    if (destination == nullptr) {
        return 0;
    }
    const std::uint64_t size = GetSize();
    const std::uint64_t k = size < destinationSize ? size : destinationSize;
    if (k != 0) {
        std::memcpy(destination, m_pRead, static_cast<std::size_t>(k));
    }
    if (consume != 0) {
        Consume(k);
    }
    return k;
}

void CTempBuffer::Consume(std::uint64_t n) {
    const std::uint64_t size = GetSize();
    m_pRead += n < size ? n : size;
    // Rewinding an emptied buffer lets the next append use the whole block without moving
    // anything.
    if (m_pRead == m_pWrite) {
        m_pRead = m_pBegin;
        m_pWrite = m_pBegin;
    }
}

void CTempBuffer::Compact() {
    if (m_pRead == m_pBegin) {
        return;
    }
    const std::uint64_t size = GetSize();
    if (size != 0) {
        // The ranges may overlap, as when 4 bytes move from offset 2 to 0, so memcpy would not do.
        std::memmove(m_pBegin, m_pRead, static_cast<std::size_t>(size));
    }
    m_pRead = m_pBegin;
    m_pWrite = m_pBegin + size;
}

void CTempBuffer::Reset() {
    m_pRead = m_pBegin;
    m_pWrite = m_pBegin;
}

void CTempBuffer::Free() {
    Reset();
    std::free(m_pBegin);
    m_pBegin = nullptr;
    m_pEnd = nullptr;
    m_pRead = nullptr;
    m_pWrite = nullptr;
}

// An existing block must come from malloc, since it may be freed here. Its contents are not
// carried over to a replacement.
std::uint32_t EnsureBuffer(void** buffer, std::uint64_t* size, std::uint64_t needed,
                           std::uint32_t zero) {
    if (buffer == nullptr || size == nullptr) {
        return 0;
    }
    // A block that is large enough is kept with its size: with 100 bytes present and 40 needed,
    // the size stays 100 and zeroing clears all 100.
    if (*buffer == nullptr || needed > *size) {
        std::free(*buffer);
        *buffer = nullptr;
        *size = 0;  // no block: nothing may believe one of the old size is there
        if (needed > std::numeric_limits<std::size_t>::max()) {
            return 0;
        }
        // A block of no bytes is still a block the caller may free.
        *buffer = std::malloc(needed != 0 ? static_cast<std::size_t>(needed) : 1);
        if (*buffer == nullptr) {
            return 0;
        }
        *size = needed;
    }
    if (zero != 0 && *size != 0) {
        std::memset(*buffer, 0, static_cast<std::size_t>(*size));
    }
    return 1;
}

}  // namespace okvlib
