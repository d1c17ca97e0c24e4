// The alias of an overlapped port: before a virtual port takes the COM name of an existing
// device, that device gets a second name (the alias, "COM5_ZELK_OVL"), so that it stays
// reachable while the virtual port holds its name. Names are the links of the port-link folder.
// The alias is journaled before it is made, so one that a crash leaves behind is removed at the
// next start; a name that leads nowhere gets no alias, since the next device to take its path
// would be a stranger.
#pragma once

#include <cstdint>
#include <string>

#include "common/RefCountObj.h"
#include "platform/devices/DeviceIdentity.h"
#include "src/service/portengine/DisplacedNamesJournal.h"

class CSerialAlias : public CRefCountObj {
public:
    // The existing name is the given one, or "COM<port number>" when none is given. Throws a
    // COkvException pointer (module "SerialAlias"): 87 (line 54) with neither a name nor a usable
    // number, 433 or the look-up's error (line 98, the name as description) when the existing
    // name is not defined, the definition's error (line 62) when the alias cannot be made. With
    // the register flag the alias name is also written to "SerialAlias<n>" under
    // HARDWARE\DEVICEMAP\SERIALCOMM.
    CSerialAlias(std::uint32_t portNumber, const char* existingName, const std::string& aliasName,
                 std::uint32_t registerFlag, std::string journalKey = kDisplacedNamesKey);
    // Removes the alias (while it still leads to the device), the existing name's definition
    // unless it designates that device again, and the registry value.
    ~CSerialAlias() override;

    const std::string& TargetDevice() const { return targetDevice_; }  // empty: no alias made
    const std::string& AliasName() const { return aliasName_; }
    const std::string& RegistryValueName() const { return registryValueName_; }
    const std::string& ExistingName() const { return existingName_; }
    std::uint32_t PortNumber() const { return portNumber_; }

private:
    void Register();
    void Unregister() const;
    bool DesignatesTarget(const std::string& name) const;

    std::string targetDevice_;
    std::string aliasName_;
    std::string registryValueName_;
    std::string existingName_;
    std::uint32_t portNumber_;
    platform::devices::DeviceIdentity targetIdentity_;
    CDisplacedNamesJournal journal_;
};
