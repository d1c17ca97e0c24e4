// The line settings that a serial node last passed on to its peer. The stream parser reads it for
// its change filter and writes it after each delivery; the port clears it when its peer closes.
#pragma once

#include <cstdint>
#include <mutex>

#include "dep/serlib/stream/ZelDataType.h"

struct SerialSettings {
    std::uint32_t lineControlPresent = 0;
    std::uint8_t lineControl = 0;  // bits 0-6 of the last line-control byte
    std::uint32_t modemControlPresent = 0;
    std::uint8_t modemControl = 0;
    std::uint32_t baudRatePresent = 0;
    std::uint32_t baudRate = 0;
    std::uint32_t handFlowPresent = 0;
    serlib::HandFlowBytes handFlow = {};
    std::uint32_t timeoutsPresent = 0;
    serlib::TimeoutsBytes timeouts = {};
    std::uint32_t specialCharsPresent = 0;
    serlib::SpecialCharsBytes specialChars = {};
};

// Each operation takes the cache lock for its own duration only; a failure to take it raises
// std::system_error.
class CSerialSettingsCache {
public:
    CSerialSettingsCache() = default;
    CSerialSettingsCache(const CSerialSettingsCache&) = delete;
    CSerialSettingsCache& operator=(const CSerialSettingsCache&) = delete;

    // *value = the cached value, *empty = 1 when nothing is cached; null pointers are skipped.
    void GetCachedBaudRate(std::uint32_t* value, std::uint32_t* empty);
    void GetCachedModemControl(std::uint8_t* value, std::uint32_t* empty);

    void SetCachedBaudRate(std::uint32_t value);
    void SetCachedModemControl(std::uint8_t value);
    void SetCachedLineControl(std::uint8_t value);
    void SetCachedHandFlow(const std::uint8_t* bytes);
    void SetCachedTimeouts(const std::uint8_t* bytes);
    void SetCachedSpecialChars(const std::uint8_t* bytes);
    void ClearSettingsCache();

    // A copy of the whole record.
    SerialSettings Snapshot();

private:
    std::mutex m_lock;
    SerialSettings m_settings;
};
