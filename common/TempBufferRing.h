// A ring of temporary buffers that keeps the newest messages: with N slots it holds at most N - 1
// of them, and a message pushed out is never handed back.
#pragma once

#include <cstdint>
#include <vector>

#include "common/TempBuffer.h"

namespace okvlib {

class CTempBufferRing {
public:
    explicit CTempBufferRing(std::uint32_t slots);

    // Stores a copy of the message, dropping the oldest one when the ring is full. An empty
    // message (or a null one) stores nothing: an empty slot is where reading stops.
    void Put(const void* data, std::uint32_t length);
    // The oldest message: *data points to its bytes, valid until its slot is written again, and
    // *length is its size; 0 when the ring is empty.
    void Get(const void** data, std::uint32_t* length);
    // Drops every message and frees every slot's storage.
    void Reset();

private:
    std::uint32_t Next(std::uint32_t index) const noexcept {
        return index + 1 < m_nSlots ? index + 1 : 0;
    }

    std::uint32_t m_nSlots;
    std::uint32_t m_nWrite = 0;
    std::uint32_t m_nRead = 0;
    std::vector<CTempBuffer> m_slots;
};

}  // namespace okvlib
