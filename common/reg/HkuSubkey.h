// What a subkey of HKEY_USERS names: a user's SID, that user's _Classes key, .DEFAULT, or one of
// the three service accounts; and whether a text is a SID at all.
//
// On this system a user is known by its uid. The SID that stands for a uid is
// sid_string_for_uid's: uid 0 (root, the account the service runs as) is the local system
// account "S-1-5-18", and every other uid N is the user SID "S-1-5-21-0-0-0-N" (this machine's
// domain, with the uid as the last part), which classifies as eHKUSubkeyType_User. No uid
// stands for the local or network service accounts.
#pragma once

#include <cstdint>
#include <string>

namespace okvlib::reg {

enum eHKUSubkeyType : std::uint32_t {
    eHKUSubkeyType_None = 0x000,
    eHKUSubkeyType_User = 0x001,
    eHKUSubkeyType_UserClasses = 0x002,
    eHKUSubkeyType_Default = 0x100,
    eHKUSubkeyType_LocalSystem = 0x200,
    eHKUSubkeyType_LocalService = 0x400,
    eHKUSubkeyType_NetworkService = 0x800,
};

// "eHKUSubkeyType_User" ... for each kind, "Unknown" for any other value.
const char* hku_subkey_type_name(std::uint32_t kind) noexcept;

// The kind of an HKEY_USERS subkey name; 0 (logged) for null, empty or unknown names.
std::uint32_t get_hku_subkey_type(const char* szSubkeyName);
std::uint32_t get_hku_subkey_type(const std::string& subkeyName);

// The HKEY_USERS subkey name of a kind; the user kinds need a user SID. Empty (logged) when the
// name cannot be made.
std::string get_hku_subkey_name(std::uint32_t kind, const char* szUserSid);
std::string get_hku_subkey_name(std::uint32_t kind, const std::string& userSid);

// "S-", a revision of 1 to 3 digits, an authority and 1 to 15 sub-authorities (digits only;
// the letter S in either case).
bool is_valid_sid_string(const char* text);
bool is_valid_sid_string(const std::string& text);

// The SID that stands for a uid (see above).
std::string sid_string_for_uid(std::uint32_t uid);

}  // namespace okvlib::reg
