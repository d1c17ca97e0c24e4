/*
 * Keeps the bytes in one malloc'd block, copying in at a write position and out at a read
 * position; both go back to the start on reaching the end. The positions are equal when the ring
 * is full as well as when it is empty, so the unread count tells the two apart. No lock is taken
 * here: threads sharing a ring must serialize their calls.
 */
#include "common/RingBuffer.h"

#include <cstdlib>
#include <cstring>

namespace okvlib {

CRingBuffer::~CRingBuffer() {
    std::free(m_pBegin);
}

std::uint32_t CRingBuffer::Allocate(std::uint32_t capacity) {
    std::free(m_pBegin);
    // The fields describe a ring without storage before malloc is tried, so a failure can simply
    // return.
    m_pBegin = nullptr;
    m_pEnd = nullptr;
    m_pRead = nullptr;
    m_pWrite = nullptr;
    m_nCapacity = 0;
    // What was unread lived in the old block: it is gone, never read from the new one.
    m_nLost += m_nCount;
    m_nCount = 0;
    if (capacity == 0) {
        return 1;
    }
    m_pBegin = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (m_pBegin == nullptr) {
        return 0;
    }
    m_pEnd = m_pBegin + capacity;
    m_pRead = m_pBegin;
    m_pWrite = m_pBegin;
    m_nCapacity = capacity;
    return 1;
}

std::uint32_t CRingBuffer::Write(const void* data, std::uint32_t length) {
    // With capacity 0 every nonempty write ends here, so CopyIn never runs without storage.
    if (length > m_nCapacity) {
        m_nLost += length;
        return length;
    }
    if (data == nullptr || length == 0) {
        return 0;
    }
    // With capacity 8, 6 unread and 5 to write, room is 2: 3 old bytes are overwritten and the
    // count becomes 6 + 5 - 3 = 8.
    const std::uint32_t room = m_nCapacity - m_nCount;
    const std::uint32_t overwritten = length > room ? length - room : 0;
    CopyIn(static_cast<const std::uint8_t*>(data), length);
    if (overwritten != 0) {
        m_pRead = m_pWrite;  // the oldest byte left is the one right after those written
    }
    m_nCount += length - overwritten;
    m_nLost += overwritten;
    return overwritten;
}

void CRingBuffer::Read(void* destination, std::uint32_t* length) {
    if (length == nullptr) {
        return;
    }
    if (destination == nullptr) {
        *length = 0;
        return;
    }
    const std::uint32_t n = m_nCount < *length ? m_nCount : *length;
    CopyOut(static_cast<std::uint8_t*>(destination), n);
    *length = n;
    m_nCount -= n;
}

void CRingBuffer::Reset() {
    m_pRead = m_pBegin;
    m_pWrite = m_pBegin;
    m_nCapacity = 0;
    m_nCount = 0;
    m_nLost = 0;
}

void CRingBuffer::CopyIn(const std::uint8_t* data, std::uint32_t n) {
    const auto toEnd = static_cast<std::uint32_t>(m_pEnd - m_pWrite);
    const std::uint32_t first = n < toEnd ? n : toEnd;
    std::memcpy(m_pWrite, data, first);
    std::memcpy(m_pBegin, data + first, n - first);
    // A copy that ends exactly at m_pEnd wraps too, so the position always stays inside the block.
    m_pWrite = first == toEnd ? m_pBegin + (n - first) : m_pWrite + first;
}

void CRingBuffer::CopyOut(std::uint8_t* destination, std::uint32_t n) {
    // Without storage the pointers are null and must not reach memcpy.
    if (n == 0) {
        return;
    }
    const auto toEnd = static_cast<std::uint32_t>(m_pEnd - m_pRead);
    const std::uint32_t first = n < toEnd ? n : toEnd;
    std::memcpy(destination, m_pRead, first);
    std::memcpy(destination + first, m_pBegin, n - first);
    m_pRead = first == toEnd ? m_pBegin + (n - first) : m_pRead + first;
}

}  // namespace okvlib
