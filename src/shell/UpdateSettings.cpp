/*
 * Keeps the update check's values in the current user's registry, under the key path that the
 * settings object supplies. Each call opens the key anew and keeps nothing in between, so a read
 * sees the latest stored value. A failed registry call comes back as false or an empty string.
 */
#include "src/shell/UpdateSettings.h"

#include <cstring>
#include <vector>

#include "platform/registry/Registry.h"
#include "src/shell/RegKeyHolder.h"

namespace zelk {

namespace reg = platform::registry;

bool CUpdateSettings::ReadLastCheckNewVer(std::int64_t* seconds) const {
    CRegKeyHolder key;
    if (reg::OpenKey(reg::HKEY_CURRENT_USER, m_settings.KeyPath(), reg::KEY_READ, key.Out()) != 0) {
        return false;
    }
    std::uint8_t data[8] = {};
    std::uint32_t size = sizeof data;
    // The type is not asked for: a value counts if it is exactly 8 bytes long. On failure *seconds
    // stays untouched.
    if (reg::QueryValue(key.Get(), "LastCheckNewVer", nullptr, data, &size) != 0 ||
        size != sizeof data) {
        return false;
    }
    std::uint64_t value = 0;
    // The lowest byte is stored first, so the loop runs from the top down: bytes 0, 1 and six
    // zeros give 256.
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | data[i];
    }
    *seconds = static_cast<std::int64_t>(value);
    return true;
}

bool CUpdateSettings::WriteLastCheckNewVer(std::int64_t seconds) const {
    CRegKeyHolder key;
    if (reg::CreateKey(reg::HKEY_CURRENT_USER, m_settings.KeyPath(), 0,
                       reg::KEY_READ | reg::KEY_WRITE, key.Out()) != 0) {
        return false;
    }
    const std::vector<std::uint8_t> data = reg::EncodeQword(static_cast<std::uint64_t>(seconds));
    return reg::SetValue(key.Get(), "LastCheckNewVer", reg::REG_BINARY, data.data(),
                         static_cast<std::uint32_t>(data.size())) == 0;
}

std::string CUpdateSettings::ReadString(const char* name) const {
    CRegKeyHolder key;
    if (reg::OpenKey(reg::HKEY_CURRENT_USER, m_settings.KeyPath(), reg::KEY_READ, key.Out()) != 0) {
        return {};
    }
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // A value of another type counts as missing, so its bytes are not decoded as text.
    if (reg::ReadValue(key.Get(), name, &type, &data) != 0 || type != reg::REG_SZ) {
        return {};
    }
    return reg::DecodeString(data.data(), data.size());
}

std::string CUpdateSettings::UpdateInfoAddress() const {
    const std::string address = ReadString("UpdateInfoAddress");
    // A missing key, a wrong type and an empty text all lead to the default.
    return address.empty() ? kDefaultUpdateInfoAddress : address;
}

std::string CUpdateSettings::UpdaterPath() const {
    return ReadString("UpdaterPath");
}

std::string CUpdateSettings::CaFile() const {
    return ReadString("UpdateCaFile");
}

}  // namespace zelk
