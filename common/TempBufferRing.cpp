#include "common/TempBufferRing.h"

namespace okvlib {

CTempBufferRing::CTempBufferRing(std::uint32_t slots) : m_nSlots(slots) {
    m_slots.resize(slots);
}

void CTempBufferRing::Put(const void* data, std::uint32_t length) {
    if (m_nSlots == 0 || data == nullptr || length == 0) {
        return;
    }
    CTempBuffer& slot = m_slots[m_nWrite];
    slot.Reset();
    slot.Append(data, length);  // without memory the slot stays empty, as a dropped message
    m_nWrite = Next(m_nWrite);
    if (m_nWrite == m_nRead) {
        m_slots[m_nRead].Reset();
        m_nRead = Next(m_nRead);
    }
}

void CTempBufferRing::Get(const void** data, std::uint32_t* length) {
    if (length == nullptr) {
        return;
    }
    *length = 0;
    if (m_nSlots == 0) {
        return;
    }
    CTempBuffer& slot = m_slots[m_nRead];
    *length = static_cast<std::uint32_t>(slot.GetSize());
    if (*length == 0) {
        return;
    }
    if (data != nullptr) {
        *data = slot.GetData();
    }
    slot.Reset();  // the bytes stay where they are until the slot is written again
    m_nRead = Next(m_nRead);
}

void CTempBufferRing::Reset() {
    m_nWrite = 0;
    m_nRead = 0;
    m_slots.clear();
    m_slots.resize(m_nSlots);
}

}  // namespace okvlib
