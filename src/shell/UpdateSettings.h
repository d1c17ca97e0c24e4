// CUpdateSettings: the update check's values in the manager's key of the user: when the last
// check succeeded ("LastCheckNewVer", REG_BINARY, 8 bytes of seconds since 1970 UTC), where the
// update information is fetched ("UpdateInfoAddress"), the updater program to start
// ("UpdaterPath", none by default) and the certificates to trust instead of the system's
// ("UpdateCaFile", for tests).
#pragma once

#include <cstdint>
#include <string>

#include "src/shell/ProgramSettings.h"

namespace zelk {

// The update information document on the product's web host.
inline constexpr char kDefaultUpdateInfoAddress[] = "https://tandemix.quillomark.example/zelk.xml";

class CUpdateSettings {
public:
    explicit CUpdateSettings(const CQmShellSettings& settings) : m_settings(settings) {}

    // False when absent or not 8 bytes.
    bool ReadLastCheckNewVer(std::int64_t* seconds) const;
    bool WriteLastCheckNewVer(std::int64_t seconds) const;

    std::string UpdateInfoAddress() const;
    std::string UpdaterPath() const;
    std::string CaFile() const;

private:
    // A REG_SZ of the user's key; empty when absent or of another type.
    std::string ReadString(const char* name) const;

    const CQmShellSettings& m_settings;
};

}  // namespace zelk
