/*
 * Keeps a registry record of each DOS device name taken from its device, and settles those records
 * later. An entry is a value named after the port, holding the old target path and the encoded
 * identity of the device found there. Recover walks the stored entries, removes leftover aliases,
 * hands other names to RestoreDisplacedName, and forgets each entry whose outcome is final. The
 * journal object holds just the key path and opens the key anew for each operation, so all lasting
 * state is in the registry.
 */
#include "src/service/portengine/DisplacedNamesJournal.h"

#include "platform/driver/DosNames.h"
#include "platform/errors.h"
#include "platform/registry/Registry.h"
#include "src/service/RegistryKeyHolder.h"

namespace {

namespace reg = platform::registry;
using platform::devices::DeviceIdentity;

constexpr std::string_view kAliasSuffix = "_ZELK_OVL";

// The name must be longer than the suffix, so the bare suffix is not taken for an alias.
bool IsAlias(const std::string& name) {
    return name.size() > kAliasSuffix.size() &&
           name.compare(name.size() - kAliasSuffix.size(), kAliasSuffix.size(), kAliasSuffix) == 0;
}

reg::HKEY OpenJournal(const std::string& keyPath, bool write, std::uint32_t& error) {
    reg::HKEY key = nullptr;
    // Writing creates the key when it is absent, so the first Record needs no setup; reading only
    // opens it, and an absent journal then reads as one without entries.
    error = write ? reg::CreateKey(reg::HKEY_LOCAL_MACHINE, keyPath, 0, reg::KEY_ALL_ACCESS, &key)
                  : reg::OpenKey(reg::HKEY_LOCAL_MACHINE, keyPath, reg::KEY_READ, &key);
    return error == platform::ERROR_SUCCESS ? key : nullptr;
}

// An alias is removed only while it still leads where we made it lead.
ENameRestore RemoveLeftoverAlias(const DisplacedName& entry) {
    // The exact-match flag limits the removal to a definition with this target. The result is not
    // looked at: when the name now leads elsewhere, nothing of ours is left to remove and the
    // entry can go as well.
    platform::DefineDosDevice(platform::DDD_REMOVE_DEFINITION | platform::DDD_EXACT_MATCH_ON_REMOVE,
                              entry.name.c_str(), entry.target.c_str());
    return ENameRestore::eAliasRemoved;
}

}  // namespace

const char* NameRestoreText(ENameRestore result) {
    switch (result) {
        case ENameRestore::eNothingTaken:
            return "nothing taken";
        case ENameRestore::eRestored:
            return "restored";
        case ENameRestore::eNameInUse:
            return "name in use";
        case ENameRestore::eTargetVanished:
            return "device vanished";
        case ENameRestore::eTargetReplaced:
            return "device replaced";
        case ENameRestore::eFailed:
            return "failed";
        case ENameRestore::eAliasRemoved:
            return "alias removed";
    }
    return "unknown";
}

CDisplacedNamesJournal::CDisplacedNamesJournal(std::string keyPath)
    : keyPath_(std::move(keyPath)) {}

std::uint32_t CDisplacedNamesJournal::Record(const DisplacedName& entry) const {
    std::uint32_t error = platform::ERROR_SUCCESS;
    CRegistryKeyHolder key(OpenJournal(keyPath_, true, error));
    if (!key) {
        return error;
    }
    // The order is target first, identity second; Entries relies on it and on there being exactly
    // two strings.
    const std::vector<std::uint8_t> data =
        reg::EncodeMultiString({entry.target, entry.identity.Encode()});
    return reg::SetValue(key.Get(), entry.name, reg::REG_MULTI_SZ, data.data(),
                         static_cast<std::uint32_t>(data.size()));
}

std::uint32_t CDisplacedNamesJournal::Forget(const std::string& name) const {
    std::uint32_t error = platform::ERROR_SUCCESS;
    CRegistryKeyHolder key(OpenJournal(keyPath_, true, error));
    if (!key) {
        return error;
    }
    error = reg::DeleteValue(key.Get(), name);
    // A value that is already gone counts as success, so forgetting the same name twice is
    // harmless.
    return error == platform::ERROR_FILE_NOT_FOUND ? platform::ERROR_SUCCESS : error;
}

bool CDisplacedNamesJournal::Holds(const std::string& name) const {
    std::uint32_t error = platform::ERROR_SUCCESS;
    CRegistryKeyHolder key(OpenJournal(keyPath_, false, error));
    std::uint32_t type = reg::REG_NONE;
    std::vector<std::uint8_t> data;
    return key && reg::ReadValue(key.Get(), name, &type, &data) == platform::ERROR_SUCCESS;
}

std::vector<DisplacedName> CDisplacedNamesJournal::Entries() const {
    std::vector<DisplacedName> entries;
    std::uint32_t error = platform::ERROR_SUCCESS;
    CRegistryKeyHolder key(OpenJournal(keyPath_, false, error));
    if (!key) {
        return entries;
    }
    std::string name;
    std::uint32_t type = reg::REG_NONE;
    std::vector<std::uint8_t> data;
    // Enumeration ends at the first index that cannot be read. Values of another type or shape are
    // skipped but stay in the registry.
    for (std::uint32_t index = 0;
         reg::EnumerateValueEntry(key.Get(), index, &name, &type, &data) == platform::ERROR_SUCCESS;
         ++index) {
        if (type != reg::REG_MULTI_SZ) {
            continue;
        }
        const std::vector<std::string> fields = reg::DecodeMultiString(data.data(), data.size());
        DisplacedName entry{name, {}, {}};
        // An empty target is refused because it could neither be compared with a live definition
        // nor defined again.
        if (fields.size() != 2 || fields[0].empty() ||
            !DeviceIdentity::Decode(fields[1], entry.identity)) {
            continue;
        }
        entry.target = fields[0];
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<CDisplacedNamesJournal::Recovered> CDisplacedNamesJournal::Recover() const {
    std::vector<Recovered> settled;
    // Entries returns a finished list, so the Forget calls below cannot disturb the enumeration.
    // Deleting value 0 while still enumerating could move value 1 into its place, and the next
    // index would then skip it.
    for (const DisplacedName& entry : Entries()) {
        const ENameRestore result =
            IsAlias(entry.name) ? RemoveLeftoverAlias(entry) : RestoreDisplacedName(entry);
        // A failed entry stays for the next Recover. Every other outcome is final, including a
        // name in use or a device that vanished or was replaced, so those entries are dropped.
        if (result != ENameRestore::eFailed) {
            Forget(entry.name);
        }
        settled.push_back({entry.name, entry.target, result});
    }
    return settled;
}

// Looks first at who holds the name now, then at which device sits at the old path, and defines
// the name only when it is free and the identity matches the recorded one.
ENameRestore RestoreDisplacedName(const DisplacedName& entry) {
    std::string current;
    if (platform::QueryDosName(entry.name.c_str(), current) != 0) {
        DeviceIdentity there;
        // The name may still lead to its old device, for instance when a crash came after Record
        // but before the definition was removed. That counts as restored without defining
        // anything; any other holder keeps the name.
        return current == entry.target &&
                       platform::devices::IdentifyDevice(current, there) ==
                           platform::ERROR_SUCCESS &&
                       there == entry.identity
                   ? ENameRestore::eRestored
                   : ENameRestore::eNameInUse;
    }
    DeviceIdentity now;
    const std::uint32_t error = platform::devices::IdentifyDevice(entry.target, now);
    // Only this error is taken as proof that the device is gone. Other errors answer eFailed,
    // which keeps the journal entry for another try.
    if (error == platform::ERROR_FILE_NOT_FOUND) {
        return ENameRestore::eTargetVanished;
    }
    if (error != platform::ERROR_SUCCESS) {
        return ENameRestore::eFailed;  // cannot tell which device is there: not given back
    }
    // The path alone does not prove it is the same device, since another one may have taken it
    // over since the name was recorded.
    if (!(now == entry.identity)) {
        return ENameRestore::eTargetReplaced;
    }
    // The saved target is the string the name query returned, so it is passed back as a raw path,
    // to be stored as it stands.
    return platform::DefineDosName(platform::DDD_RAW_TARGET_PATH, entry.name.c_str(),
                                   entry.target.c_str()) != 0
               ? ENameRestore::eRestored
               : ENameRestore::eFailed;
}
