/*
 * Reads and writes DWORD settings under a product's registry key, for the user or for the whole
 * machine. ReadDword and WriteDword open the key through a CRegKeyHolder, so each return path
 * closes it, and report failure as false. The update-check setting is looked up machine-wide
 * first; writing it for the machine goes through the API table instead of the registry calls here.
 * ReadMaxPortNo adds a default and an upper limit.
 */
#include "src/shell/ProgramSettings.h"

#include <algorithm>

#include "common/OkvException.h"
#include "platform/registry/Registry.h"
#include "src/shell/RegKeyHolder.h"
#include "src/shell/ShellTexts.h"
#include "src/shell/ZelkShellIface.h"

namespace zelk {

namespace reg = platform::registry;

namespace {

constexpr std::uint32_t kDefaultMaxPortNo = 256;

}  // namespace

CQmShellSettings::CQmShellSettings(std::string productName)
    : m_productName(std::move(productName)) {}

std::string CQmShellSettings::KeyPath(const std::string& subkey) const {
    std::string path = "Software\\Quillomark\\" + m_productName;
    // The limit covers the base path only; a subkey is appended afterwards and can make the result
    // longer than 1040 characters.
    if (path.size() > 1040) {
        path.resize(1040);
    }
    if (!subkey.empty()) {
        path += "\\" + subkey;
    }
    return path;
}

bool CQmShellSettings::ReadDword(const char* name, std::uint32_t* value, bool machineWide) const {
    CRegKeyHolder key;
    if (reg::OpenKey(machineWide ? reg::HKEY_LOCAL_MACHINE : reg::HKEY_CURRENT_USER, KeyPath(),
                     reg::KEY_READ, key.Out()) != 0) {
        return false;
    }
    std::uint32_t data = 0;
    // Holds the buffer size on the way in and the data's size on return, so a 2-byte value leaves
    // 2 here and is refused below.
    std::uint32_t size = sizeof data;
    // Asked into 4 bytes without its type: a longer value counts as absent.
    if (reg::QueryValue(key.Get(), name, nullptr, reinterpret_cast<std::uint8_t*>(&data), &size) !=
            0 ||
        size != sizeof data) {
        return false;
    }
    *value = data;
    return true;
}

bool CQmShellSettings::WriteDword(const char* name, std::uint32_t value) const {
    CRegKeyHolder key;
    // Creates the key if it is missing, so a first write works for a user who has no settings yet.
    if (reg::CreateKey(reg::HKEY_CURRENT_USER, KeyPath(), 0, reg::KEY_READ | reg::KEY_WRITE,
                       key.Out()) != 0) {
        return false;
    }
    return reg::SetValue(key.Get(), name, reg::REG_DWORD,
                         reinterpret_cast<const std::uint8_t*>(&value), sizeof value) == 0;
}

bool CQmShellSettings::ReadCheckForNewVersion(std::uint32_t* value,
                                              std::uint32_t* fromMachine) const {
    if (fromMachine != nullptr) {
        *fromMachine = 0;
    }
    // The machine's value wins even when it is 0: with 0 for the machine and 1 for the user, the
    // result is 0 and fromMachine becomes 1.
    for (const bool machineWide : {true, false}) {
        std::uint32_t data = 0;
        if (!ReadDword("CheckForNewVersion", &data, machineWide)) {
            continue;
        }
        *value = data != 0 ? 1 : 0;
        if (machineWide && fromMachine != nullptr) {
            *fromMachine = 1;
        }
        return true;
    }
    return false;
}

bool CQmShellSettings::WriteCheckForNewVersion(std::uint32_t, std::uint32_t) {
    return true;
}

CProgramSettings::CProgramSettings(const ZelkApiTable* api)
    : CQmShellSettings(kProductName), m_api(api) {}

bool CProgramSettings::WriteCheckForNewVersion(std::uint32_t value, std::uint32_t machineWide) {
    if (machineWide == 0) {
        return WriteDword("CheckForNewVersion", value);
    }
    // Without a table or this entry the machine-wide write fails quietly, just as when the service
    // is unavailable.
    if (m_api == nullptr || m_api->QmZelkSetCheckUpdate == nullptr) {
        return false;
    }
    if (m_api->QmZelkSetCheckUpdate(value)) {
        return true;
    }
    // Fetched straight after the failed call, before another API call could replace the code.
    const std::uint32_t code = m_api->QmZelkGetLastError();
    if (code == qmzelkErrorServiceUnavailable) {
        return false;
    }
    // Thrown as a pointer, so a handler must catch COkvException*; one for the object itself does
    // not match.
    throw new COkvException(code, "ZelkShellIface", 901);
}

std::uint32_t CProgramSettings::ReadMaxPortNo() const {
    std::uint32_t value = kDefaultMaxPortNo;
    if (!ReadDword("MaxPortNo", &value)) {
        return kDefaultMaxPortNo;
    }
    // Only a stored value is capped; nothing is written back to the registry.
    return std::min(value, kHighestComNumber);
}

}  // namespace zelk
