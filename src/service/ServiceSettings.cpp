/*
 * Loads and saves the pair list as one binary registry value, and copies stored bytes to another
 * value before a save could lose them. Loading parses the bytes, fills the map and notes in a
 * PortsListLoad how far it got; saving takes that note back to decide whether the caller holds the
 * stored list. Both paths share one keep-aside routine, which reuses an identical copy instead of
 * adding another. Results travel as a bool plus the thread's last error.
 */
#include "src/service/ServiceSettings.h"

#include <exception>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "src/service/RegistryKeyHolder.h"

namespace reg = platform::registry;

namespace {

// How many values the kept-aside copies may use under one base name.
constexpr int kMostKeptCopies = 100;

// Copy 1 has the bare name and later ones a number: PortsList.damaged, PortsList.damaged.2, up to
// PortsList.damaged.100.
std::string CopyName(const std::string& baseName, int copy) {
    return copy == 1 ? baseName : platform::Format("%s.%d", baseName.c_str(), copy);
}

// The type counts as well as the bytes: consistent records stored under another type than
// REG_BINARY are loaded, but the value is still treated as damaged.
bool IsWellFormed(std::uint32_t type, const PortsListContent& content) {
    return type == reg::REG_BINARY && !content.Damaged();
}

}  // namespace

CServiceSettings::CServiceSettings(IQmLogger* logger) : CQmServiceSettings(kServiceName, logger) {}

bool CServiceSettings::GetConnections(ZelkConnectionMap& connections, PortsListLoad* load) {
    PortsListLoad local;
    PortsListLoad& report = load != nullptr ? *load : local;
    report = PortsListLoad{};
    try {
        const CRegistryKeyHolder key(OpenServiceKey());
        // The map is emptied only after this check, so on this return it keeps what the caller
        // passed in. The report tells a missing key, where nothing is stored, from one that could
        // not be opened.
        if (!key) {
            report.error = platform::GetLastError();
            report.outcome = report.error == platform::ERROR_FILE_NOT_FOUND
                                 ? PortsListLoad::Outcome::eNoKey
                                 : PortsListLoad::Outcome::eUnreadable;
            return false;
        }
        connections.clear();
        std::uint32_t type = reg::REG_NONE;
        std::vector<std::uint8_t> bytes;
        const std::uint32_t error = reg::ReadValue(key.Get(), kPortsList, &type, &bytes);
        if (error == platform::ERROR_FILE_NOT_FOUND) {
            report.outcome = PortsListLoad::Outcome::eNoValue;
            return true;
        }
        if (error != platform::ERROR_SUCCESS) {
            Log(IQmLogger::kError,
                "CServiceSettings::GetConnections:  (%u): Failed to read PortsList: %u.", __LINE__,
                error);
            // HoldsStoredList() is false for this outcome, so a later save given this report
            // copies a well-formed stored list aside before replacing it.
            report.outcome = PortsListLoad::Outcome::eUnreadable;
            report.error = error;
            platform::SetLastError(error);
            return false;
        }
        PortsListContent content = ParsePortsList(bytes.data(), bytes.size());
        connections = std::move(content.connections);
        report.loadedRecords = content.loadedRecords;
        report.droppedRecords = static_cast<std::uint32_t>(content.dropped.size());
        report.strayBytes = content.strayBytes;
        if (IsWellFormed(type, content)) {
            report.outcome = PortsListLoad::Outcome::eIntact;
            return true;
        }
        report.outcome = PortsListLoad::Outcome::eSalvaged;
        LogDamage(type, bytes.size(), content);
        // A failed copy does not undo the load: the outcome stays eSalvaged with the error beside
        // it. The next save tries the copy again, because GuardStoredList parses the stored value
        // anew.
        report.error = KeepAside(key.Get(), kDamagedName, type, bytes, &report.keptAs);
        // Set last, so that the logging and registry calls above cannot replace the error the
        // caller reads.
        platform::SetLastError(platform::ERROR_INVALID_DATA);
        return false;
    } catch (const std::exception& e) {
        Log(IQmLogger::kError, "CServiceSettings::GetConnections:  (%u): Descr(\"%s\")", __LINE__,
            e.what());
        // An exception can come after the records were moved into the map, so map and report are
        // both reset and the caller gets no half-finished result.
        connections.clear();
        report = PortsListLoad{};
        report.outcome = PortsListLoad::Outcome::eUnreadable;
        report.error = platform::ERROR_NOT_ENOUGH_MEMORY;
        platform::SetLastError(report.error);
        return false;
    }
}

bool CServiceSettings::SetConnections(const ZelkConnectionMap& connections, PortsListLoad* load) {
    try {
        const CRegistryKeyHolder key(CreateServiceKey());
        if (!key) {
            const std::uint32_t error = platform::GetLastError();
            Log(IQmLogger::kError,
                "CServiceSettings::SetConnections:  (%u): Failed to open the service key: %s.",
                __LINE__,
                reg::StoreWriteError(error, reg::MachineStoreFile(ServiceKeyPath())).c_str());
            platform::SetLastError(error);
            return false;
        }
        // Must come before SetValue: the old bytes can be copied only while they are still stored.
        std::uint32_t error = GuardStoredList(key.Get(), load);
        if (error != platform::ERROR_SUCCESS) {
            platform::SetLastError(error);
            return false;
        }
        const std::vector<std::uint8_t> image = BuildPortsList(connections);
        error = reg::SetValue(key.Get(), kPortsList, reg::REG_BINARY, image.data(),
                              static_cast<std::uint32_t>(image.size()));
        if (error != platform::ERROR_SUCCESS) {
            Log(IQmLogger::kError,
                "CServiceSettings::SetConnections:  (%u): Failed to save PortsList: %s.", __LINE__,
                reg::StoreWriteError(error, reg::MachineStoreFile(ServiceKeyPath())).c_str());
            platform::SetLastError(error);
            return false;
        }
        // The caller now holds what is stored, so its next save needs no backup while the value
        // stays well-formed. The count comes from the bytes written: 72 bytes at 24 a record give
        // 3.
        if (load != nullptr) {
            *load = PortsListLoad{};
            load->outcome = PortsListLoad::Outcome::eIntact;
            load->loadedRecords =
                static_cast<std::uint32_t>(image.size() / tandemix::protocol::QmZelkPair::kSize);
        }
        return true;
    } catch (const std::exception& e) {
        Log(IQmLogger::kError, "CServiceSettings::SetConnections:  (%u): Descr(\"%s\")", __LINE__,
            e.what());
        platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

// Reads the value again instead of relying on the load report alone, since the value may have
// changed after it was loaded.
std::uint32_t CServiceSettings::GuardStoredList(reg::HKEY key, const PortsListLoad* load) {
    std::uint32_t type = reg::REG_NONE;
    std::vector<std::uint8_t> bytes;
    std::uint32_t error = reg::ReadValue(key, kPortsList, &type, &bytes);
    if (error == platform::ERROR_FILE_NOT_FOUND) {
        return platform::ERROR_SUCCESS;
    }
    if (error != platform::ERROR_SUCCESS) {
        Log(IQmLogger::kError,
            "CServiceSettings::SetConnections:  (%u): PortsList not saved: the stored value could "
            "not be read: %u.",
            __LINE__, error);
        return error;
    }
    // An empty value holds no records, so it is replaced without a copy, whatever its type.
    if (bytes.empty()) {
        return platform::ERROR_SUCCESS;
    }
    const PortsListContent content = ParsePortsList(bytes.data(), bytes.size());
    const char* baseName = nullptr;
    // Damage is tested first and needs a copy whatever the report says. For a well-formed list,
    // eNotRead or eUnreadable picks the backup name, while eIntact or a null report leaves
    // baseName null and the value is replaced without a copy.
    if (!IsWellFormed(type, content)) {
        baseName = kDamagedName;
    } else if (load != nullptr && !load->HoldsStoredList()) {
        baseName = kBackupName;
    }
    if (baseName == nullptr) {
        return platform::ERROR_SUCCESS;
    }
    std::string keptAs;
    error = KeepAside(key, baseName, type, bytes, &keptAs);
    if (error != platform::ERROR_SUCCESS) {
        Log(IQmLogger::kError,
            "CServiceSettings::SetConnections:  (%u): PortsList not saved: the stored value could "
            "not be kept aside: %u.",
            __LINE__, error);
    }
    return error;
}

// Tries the names in order until one is free or already holds the same type and bytes; a name with
// other content is passed over, not overwritten. If PortsList.damaged holds other bytes and
// PortsList.damaged.2 is absent, the copy goes to the second name, and a repeated call finds it
// there and writes nothing.
std::uint32_t CServiceSettings::KeepAside(reg::HKEY key, const std::string& baseName,
                                          std::uint32_t type,
                                          const std::vector<std::uint8_t>& bytes,
                                          std::string* keptAs) {
    for (int copy = 1; copy <= kMostKeptCopies; ++copy) {
        const std::string name = CopyName(baseName, copy);
        std::uint32_t storedType = reg::REG_NONE;
        std::vector<std::uint8_t> stored;
        std::uint32_t error = reg::ReadValue(key, name, &storedType, &stored);
        if (error == platform::ERROR_SUCCESS) {
            if (storedType == type && stored == bytes) {
                *keptAs = name;
                return platform::ERROR_SUCCESS;
            }
            continue;
        }
        // Only a name reported as missing is written. Another read error skips the write and ends
        // the search below, since that name may hold an older copy.
        if (error == platform::ERROR_FILE_NOT_FOUND) {
            error = reg::SetValue(key, name, type, bytes.data(),
                                  static_cast<std::uint32_t>(bytes.size()));
        }
        if (error != platform::ERROR_SUCCESS) {
            Log(IQmLogger::kError,
                "CServiceSettings::KeepAside:  (%u): Failed to keep the stored PortsList as "
                "\"%s\": %u.",
                __LINE__, name.c_str(), error);
            return error;
        }
        Log(IQmLogger::kWarning,
            "CServiceSettings::KeepAside:  (%u): The stored PortsList (%zu bytes) was kept as "
            "\"%s\".",
            __LINE__, bytes.size(), name.c_str());
        *keptAs = name;
        return platform::ERROR_SUCCESS;
    }
    // All 100 names hold different content. During a save this error passes through
    // GuardStoredList and the save is refused, rather than an older copy being given up.
    Log(IQmLogger::kError,
        "CServiceSettings::KeepAside:  (%u): No free value left to keep the stored PortsList in.",
        __LINE__);
    return platform::ERROR_ALREADY_EXISTS;
}

// After the summary, each dropped record is logged with its field values and reason, so the log
// shows what the map lacks.
void CServiceSettings::LogDamage(std::uint32_t type, std::size_t size,
                                 const PortsListContent& content) {
    Log(IQmLogger::kError,
        "CServiceSettings::GetConnections:  (%u): PortsList is damaged: %zu bytes of type %u, %u "
        "whole records, %u stray bytes; %u records loaded, %zu not loaded.",
        __LINE__, size, type, content.wholeRecords, content.strayBytes, content.loadedRecords,
        content.dropped.size());
    for (const PortsListDroppedRecord& dropped : content.dropped) {
        const tandemix::protocol::QmZelkPair& r = dropped.record;
        Log(IQmLogger::kError,
            "CServiceSettings::GetConnections:  (%u): Record %u {%u, %u, %u, %u, %u, %u} not "
            "loaded: %s.",
            __LINE__, dropped.index, r.PortNo1, r.PortNo2, r.BitrateEmulation, r.Pinout, r.DtrToDcd,
            r.DtrToRi, dropped.reason.c_str());
    }
}
