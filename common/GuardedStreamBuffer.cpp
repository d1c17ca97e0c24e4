/*
 * Keeps bytes in a CTempBuffer and counts them in m_nCount, both under m_section, so that the fill
 * level returned by Write and Read matches what the call just did. The nominal size only scales
 * that level; it does not bound the stream.
 */
#include "common/GuardedStreamBuffer.h"

#include <limits>
#include <mutex>

namespace okvlib {

namespace {
constexpr std::uint64_t kInitialCapacity = 20480;
}

CGuardedStreamBuffer::CGuardedStreamBuffer() : m_buffer(kInitialCapacity) {
    Reset();
}

void CGuardedStreamBuffer::Reset() {
    std::lock_guard guard(m_section);
    m_buffer.Reset();
    m_nCount = 0;
}

std::uint32_t CGuardedStreamBuffer::SetLimit(std::uint32_t size) {
    std::lock_guard guard(m_section);
    // Reset takes m_section again while it is held here, so the lock must be recursive.
    Reset();
    m_nNominal = size;
    return 1;
}

std::uint32_t CGuardedStreamBuffer::Write(const void* data, std::uint32_t length) {
    std::lock_guard guard(m_section);
    // Written as a subtraction because m_nCount + length could wrap.
    const bool fits = length <= std::numeric_limits<std::uint32_t>::max() - m_nCount;
    if (data != nullptr && fits && m_buffer.Append(data, length) != 0) {
        m_nCount += length;
    }
    return FillLevel();
}

std::uint32_t CGuardedStreamBuffer::Read(void* destination, std::uint32_t* length) {
    std::lock_guard guard(m_section);
    if (destination != nullptr && length != nullptr) {
        const auto read = static_cast<std::uint32_t>(m_buffer.Read(destination, *length, 1));
        m_nCount -= read;
        *length = read;
    }
    return FillLevel();
}

std::uint32_t CGuardedStreamBuffer::GetCount() {
    std::lock_guard guard(m_section);
    return m_nCount;
}

// With a nominal size of 199, 50 bytes give 5000 / 200 = 25, while 1 byte gives 0 and is raised to
// 1, so that 0 means empty. Above the nominal size the level can pass 100.
std::uint32_t CGuardedStreamBuffer::FillLevel() const noexcept {
    // In 64 bits: neither the product nor the divisor may wrap.
    const std::uint64_t level = std::uint64_t{m_nCount} * 100 / (std::uint64_t{m_nNominal} + 1);
    if (level > 0) {
        return level > std::numeric_limits<std::uint32_t>::max()
                   ? std::numeric_limits<std::uint32_t>::max()
                   : static_cast<std::uint32_t>(level);
    }
    return m_nCount > 0 ? 1 : 0;
}

}  // namespace okvlib
