// The manager's settings in the registry key "Software\Quillomark\Tandemix": per user under
// HKEY_CURRENT_USER and, read-only for the manager, machine-wide under HKEY_LOCAL_MACHINE.
// CQmShellSettings opens the key and reads the one value that may be set machine-wide;
// CProgramSettings adds its writing (for the user directly, machine-wide through the service) and
// the values the windows own. Each call opens and closes its own key.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/DLL/Binding/ZelkApiModule.h"

namespace zelk {

class CQmShellSettings {
public:
    explicit CQmShellSettings(std::string productName);
    virtual ~CQmShellSettings() = default;

    // "CheckForNewVersion": the machine-wide value when it exists, else the user's; any non-zero
    // data reads as 1. False, with the value untouched, when neither exists. fromMachine (may be
    // null) tells which one was found.
    virtual bool ReadCheckForNewVersion(std::uint32_t* value, std::uint32_t* fromMachine) const;
    // The base form writes nothing and reports success.
    virtual bool WriteCheckForNewVersion(std::uint32_t value, std::uint32_t machineWide);

    // "Software\Quillomark\<product>", with "\<subkey>" when one is given.
    std::string KeyPath(const std::string& subkey = {}) const;
    // A REG_DWORD of the user's key (or the machine's); false when absent or not 4 bytes.
    bool ReadDword(const char* name, std::uint32_t* value, bool machineWide = false) const;
    // Creates the user's key when missing and writes a REG_DWORD.
    bool WriteDword(const char* name, std::uint32_t value) const;

private:
    std::string m_productName;
};

class CProgramSettings : public CQmShellSettings {
public:
    // The API table is used for the machine-wide write only.
    explicit CProgramSettings(const ZelkApiTable* api = nullptr);

    // Machine-wide: QmZelkSetCheckUpdate through the service; the service not running gives false
    // quietly, any other failure raises COkvException*. For the user: the user's value.
    bool WriteCheckForNewVersion(std::uint32_t value, std::uint32_t machineWide) override;

    // The highest COM number the add dialogs offer: "MaxPortNo", 256 when absent or unreadable,
    // never above the highest COM number the driver layer accepts.
    std::uint32_t ReadMaxPortNo() const;

private:
    const ZelkApiTable* m_api;
};

}  // namespace zelk
