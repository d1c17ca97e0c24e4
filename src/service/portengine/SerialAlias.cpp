/*
 * Gives a device a second link name for as long as the object lives. The constructor resolves the
 * existing name to its target, checks the device's identity, journals the alias, defines it and,
 * if asked, writes it to the registry. The destructor undoes these steps. An empty aliasName_
 * marks that no alias was made, and an empty registryValueName_ that nothing was registered; the
 * clean-up relies on both.
 */
#include "src/service/portengine/SerialAlias.h"

#include "common/OkvException.h"
#include "platform/driver/DosNames.h"
#include "platform/driver/PortLinks.h"
#include "platform/errors.h"
#include "platform/registry/Registry.h"
#include "platform/text.h"
#include "src/service/RegistryKeyHolder.h"

namespace {

namespace reg = platform::registry;

constexpr const char* kModule = "SerialAlias";
using platform::driver::kSerialCommKey;

}  // namespace

CSerialAlias::CSerialAlias(std::uint32_t portNumber, const char* existingName,
                           const std::string& aliasName, std::uint32_t registerFlag,
                           std::string journalKey)
    : portNumber_(portNumber), journal_(std::move(journalKey)) {
    std::string existing = existingName != nullptr ? existingName : "";
    if (existing.empty()) {
        if (portNumber == 0 || portNumber == 0xFFFFFFFF) {
            throw new COkvException(platform::ERROR_INVALID_PARAMETER, kModule, 54);
        }
        // Port number 5 gives "COM5" here; 0 and 0xFFFFFFFF count as no number.
        existing = platform::Format("COM%u", portNumber);
    }
    std::string target;
    if (platform::QueryDosName(existing.c_str(), target) == 0) {
        const std::uint32_t error = platform::GetLastError();
        throw new COkvException(
            error == platform::ERROR_FILE_NOT_FOUND ? platform::ERROR_NO_SUCH_DEVICE : error,
            kModule, 98, existing);
    }
    platform::devices::DeviceIdentity identity;
    // When the device cannot be identified the constructor still succeeds, with no alias, no
    // registry value and an empty TargetDevice().
    if (platform::devices::IdentifyDevice(target, identity) == platform::ERROR_SUCCESS) {
        journal_.Record(DisplacedName{aliasName, target, identity});
        if (platform::DefineDosName(platform::DDD_RAW_TARGET_PATH, aliasName.c_str(),
                                    target.c_str()) == 0) {
            // The error is captured before Forget runs, as that call may change the last error.
            auto failure = std::make_unique<COkvException>(platform::GetLastError(), kModule, 62);
            journal_.Forget(aliasName);
            throw failure.release();
        }
        targetDevice_ = target;
        targetIdentity_ = identity;
        aliasName_ = aliasName;
    }
    existingName_ = existing;
    if (registerFlag != 0 && !aliasName_.empty()) {
        Register();
    }
}

CSerialAlias::~CSerialAlias() {
    if (!aliasName_.empty()) {
        // The exact match leaves the name alone if it has been defined to another target
        // meanwhile.
        platform::DefineDosDevice(
            platform::DDD_REMOVE_DEFINITION | platform::DDD_EXACT_MATCH_ON_REMOVE,
            aliasName_.c_str(), targetDevice_.c_str());
        // Forgotten only after the removal, so a crash between the two leaves an entry for the
        // next start.
        journal_.Forget(aliasName_);
    }
    // What the existing name holds now is the virtual port's leftover, unless the name has been
    // given back to the device already: that stays.
    if (!existingName_.empty() && !DesignatesTarget(existingName_)) {
        platform::DefineDosName(platform::DDD_REMOVE_DEFINITION, existingName_.c_str(), nullptr);
    }
    if (!registryValueName_.empty()) {
        Unregister();
    }
}

bool CSerialAlias::DesignatesTarget(const std::string& name) const {
    std::string current;
    platform::devices::DeviceIdentity identity;
    // The path alone does not suffice, because another device may have taken it; the identity must
    // match too. Without a recorded target the answer is false.
    return !targetDevice_.empty() && platform::QueryDosName(name.c_str(), current) != 0 &&
           current == targetDevice_ &&
           platform::devices::IdentifyDevice(current, identity) == platform::ERROR_SUCCESS &&
           identity == targetIdentity_;
}

void CSerialAlias::Register() {
    reg::HKEY key = nullptr;
    if (reg::OpenKey(reg::HKEY_LOCAL_MACHINE, kSerialCommKey, reg::KEY_ALL_ACCESS, &key) !=
        platform::ERROR_SUCCESS) {
        return;
    }
    CRegistryKeyHolder holder(key);
    // Set only once the key is open, so the destructor does not try to delete a value after a
    // failed open. Port 5 gives "SerialAlias5".
    registryValueName_ = platform::Format("SerialAlias%u", portNumber_);
    const std::vector<std::uint8_t> data = reg::EncodeString(aliasName_);
    reg::SetValue(key, registryValueName_, reg::REG_SZ, data.data(),
                  static_cast<std::uint32_t>(data.size()));
}

void CSerialAlias::Unregister() const {
    reg::HKEY key = nullptr;
    if (reg::OpenKey(reg::HKEY_LOCAL_MACHINE, kSerialCommKey, reg::KEY_ALL_ACCESS, &key) !=
        platform::ERROR_SUCCESS) {
        return;
    }
    CRegistryKeyHolder holder(key);
    reg::DeleteValue(key, registryValueName_);
}
