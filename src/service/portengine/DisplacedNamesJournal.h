// The journal of COM names that overlapped virtual ports took from other devices, and of the
// aliases they gave those devices. Each entry is written before the link it describes changes and
// removed once the name is back (or can no longer be given back), so that after a crash the next
// start finds what was displaced and puts it right: leftover aliases go, and a name goes back only
// to the very device it was taken from.
//
// Entries are values of a key below HKEY_LOCAL_MACHINE: the value name is the link name ("COM5",
// "COM5_ZELK_OVL"), the data a REG_MULTI_SZ of the target path and its device identity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/devices/DeviceIdentity.h"

inline constexpr const char* kDisplacedNamesKey = "SOFTWARE\\Quillomark\\Tandemix\\DisplacedNames";

struct DisplacedName {
    std::string name;    // the link name
    std::string target;  // the device it designated
    platform::devices::DeviceIdentity identity;
};

// What became of a displaced name, or of an alias, when it was handed back.
enum class ENameRestore {
    eNothingTaken,    // the name was free when the port came: nothing to give back
    eRestored,        // the name designates its device again
    eNameInUse,       // the name was defined again meanwhile and is left as it is
    eTargetVanished,  // the device is gone: the name stays free
    eTargetReplaced,  // another device has the path now: the name stays free
    eFailed,        // the device could not be checked or the link not made (the entry stays for the
                    // next start)
    eAliasRemoved,  // a leftover alias was removed
};

const char* NameRestoreText(ENameRestore result);

class CDisplacedNamesJournal {
public:
    explicit CDisplacedNamesJournal(std::string keyPath = kDisplacedNamesKey);

    // Durable when it answers ERROR_SUCCESS; a Windows error number otherwise.
    std::uint32_t Record(const DisplacedName& entry) const;
    std::uint32_t Forget(const std::string& name) const;
    // True while the journal has an entry of that name: the name is taken over, or being given
    // back, by an overlapped port (or waits for the next start to settle it).
    bool Holds(const std::string& name) const;
    // Well-formed entries; damaged ones are left in the store untouched.
    std::vector<DisplacedName> Entries() const;

    // For the service's start, after the driver session has swept the links of an earlier run:
    // removes the aliases that run left, gives its taken names back where the device there is
    // still the one they were taken from, and forgets each entry it settled.
    struct Recovered {
        std::string name;
        std::string target;
        ENameRestore result;
    };
    std::vector<Recovered> Recover() const;

    const std::string& KeyPath() const { return keyPath_; }

private:
    const std::string keyPath_;
};

// Gives a displaced name back: defines it to its old target when the name is free and the target
// is still the device recorded (checked with stat, never by opening it).
ENameRestore RestoreDisplacedName(const DisplacedName& entry);
