/*
 * Keeps the last line settings under one mutex, each value beside a flag that tells whether it was
 * ever stored. Setters write flag and value in one locked step, so getters and snapshots never see
 * one without the other.
 */
#include "dep/serlib/public_ptr/SerialSettingsCache.h"

#include <algorithm>

void CSerialSettingsCache::GetCachedBaudRate(std::uint32_t* value, std::uint32_t* empty) {
    std::lock_guard guard(m_lock);
    if (value != nullptr) {
        *value = m_settings.baudRate;
    }
    // An uncached rate reads as 0, just like a cached 0; only this inverted flag tells them apart.
    if (empty != nullptr) {
        *empty = m_settings.baudRatePresent == 0 ? 1 : 0;
    }
}

void CSerialSettingsCache::GetCachedModemControl(std::uint8_t* value, std::uint32_t* empty) {
    std::lock_guard guard(m_lock);
    if (value != nullptr) {
        *value = m_settings.modemControl;
    }
    if (empty != nullptr) {
        *empty = m_settings.modemControlPresent == 0 ? 1 : 0;
    }
}

void CSerialSettingsCache::SetCachedBaudRate(std::uint32_t value) {
    std::lock_guard guard(m_lock);
    m_settings.baudRatePresent = 1;
    m_settings.baudRate = value;
}

void CSerialSettingsCache::SetCachedModemControl(std::uint8_t value) {
    std::lock_guard guard(m_lock);
    m_settings.modemControlPresent = 1;
    m_settings.modemControl = value;
}

void CSerialSettingsCache::SetCachedLineControl(std::uint8_t value) {
    std::lock_guard guard(m_lock);
    // A byte of 0x83 is stored as 0x03, so a comparison with the cached value must mask bit 7 too.
    m_settings.lineControlPresent = 1;
    // Word length, stop bits, parity and break; bit 7 has no meaning here.
    m_settings.lineControl = static_cast<std::uint8_t>(value & 0x7F);
}

void CSerialSettingsCache::SetCachedHandFlow(const std::uint8_t* bytes) {
    std::lock_guard guard(m_lock);
    m_settings.handFlowPresent = 1;
    // The array's size sets the count, so the caller must supply at least that many bytes.
    std::copy_n(bytes, m_settings.handFlow.size(), m_settings.handFlow.begin());
}

void CSerialSettingsCache::SetCachedTimeouts(const std::uint8_t* bytes) {
    std::lock_guard guard(m_lock);
    m_settings.timeoutsPresent = 1;
    std::copy_n(bytes, m_settings.timeouts.size(), m_settings.timeouts.begin());
}

void CSerialSettingsCache::SetCachedSpecialChars(const std::uint8_t* bytes) {
    std::lock_guard guard(m_lock);
    m_settings.specialCharsPresent = 1;
    std::copy_n(bytes, m_settings.specialChars.size(), m_settings.specialChars.begin());
}

void CSerialSettingsCache::ClearSettingsCache() {
    std::lock_guard guard(m_lock);
    // A fresh record resets the present flags along with the values, so nothing counts as cached.
    m_settings = SerialSettings{};
}

SerialSettings CSerialSettingsCache::Snapshot() {
    std::lock_guard guard(m_lock);
    // The copy is made before the guard unlocks; later changes do not reach it.
    return m_settings;
}
