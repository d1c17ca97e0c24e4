// The product's service settings: the saved pairs and loopbacks (PortsList) beside the enable
// state of CQmServiceSettings.
//
// A stored pair list is never lost: a value that is damaged (a size that is not a multiple of 24,
// another type than REG_BINARY, records with port number 0 or that overlap) is loaded as far as
// its whole, consistent records go and its original bytes are kept in a value of their own
// ("PortsList.damaged", then "PortsList.damaged.2" ...) before anything replaces it; a value that
// cannot be read is never replaced; and a value that the caller never loaded is kept as
// "PortsList.backup" before it is replaced.
#pragma once

#include <cstdint>
#include <string>

#include "src/service/PortsList.h"
#include "src/service/QmServiceSettings.h"

// What loading the pair list found. The engine keeps it with its configuration and hands it to
// every save, so that a save writes only what was loaded plus what the user changed, and never
// replaces a stored list that it does not hold.
struct PortsListLoad {
    enum class Outcome {
        eNotRead,     // not loaded yet
        eNoKey,       // no service key: nothing stored
        eNoValue,     // no PortsList: nothing stored
        eIntact,      // every stored record loaded
        eSalvaged,    // damaged: the whole, consistent records loaded, the value kept aside
        eUnreadable,  // the key or the value could not be read: nothing loaded
    };

    Outcome outcome = Outcome::eNotRead;
    std::uint32_t error = 0;          // eUnreadable: why; eSalvaged: why it was not kept aside
    std::uint32_t loadedRecords = 0;  // records in the map
    std::uint32_t droppedRecords = 0;
    std::uint32_t strayBytes = 0;
    std::string keptAs;  // the value that holds the original bytes, empty when none

    // The map holds everything that is stored, so saving it loses nothing.
    bool HoldsStoredList() const {
        return outcome == Outcome::eNoKey || outcome == Outcome::eNoValue ||
               outcome == Outcome::eIntact || outcome == Outcome::eSalvaged;
    }
};

class CServiceSettings : public CQmServiceSettings {
public:
    static constexpr const char* kServiceName = "qmzelksrv";
    static constexpr const char* kPortsList = "PortsList";
    static constexpr const char* kDamagedName = "PortsList.damaged";
    static constexpr const char* kBackupName = "PortsList.backup";

    explicit CServiceSettings(IQmLogger* logger = nullptr);

    // Fills the map from PortsList (emptied first once the service key is open). True when the
    // value is absent or was loaded whole; false when the key or the value could not be read
    // (the map stays empty) or the value is damaged (the map holds its salvaged records). The
    // reason of a false result is in the thread's last error; `load`, when given, tells the rest.
    bool GetConnections(ZelkConnectionMap& connections, PortsListLoad* load = nullptr);

    // Writes the configuration as PortsList. Before the stored value is replaced it is checked:
    // one that cannot be read is left alone and the write refused; a damaged one, or one that
    // `load` says was not loaded, is kept aside first (and the write refused when that fails).
    // Without `load` the caller is taken to hold the stored list. False, with the Windows error
    // in the thread's last error, when PortsList was not written; on success `load` becomes
    // eIntact for what was written.
    bool SetConnections(const ZelkConnectionMap& connections, PortsListLoad* load = nullptr);

private:
    // Copies a stored value into the first free value named after `baseName`, unless one already
    // holds the same bytes. Returns 0 with the value's name, or the Windows error.
    std::uint32_t KeepAside(platform::registry::HKEY key, const std::string& baseName,
                            std::uint32_t type, const std::vector<std::uint8_t>& bytes,
                            std::string* keptAs);
    // Protects the value that a save is about to replace; 0 when the save may go on.
    std::uint32_t GuardStoredList(platform::registry::HKEY key, const PortsListLoad* load);
    void LogDamage(std::uint32_t type, std::size_t size, const PortsListContent& content);
};
