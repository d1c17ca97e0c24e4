/*
 * Classifies the names of HKEY_USERS subkeys, builds such names from a kind, and checks or makes
 * SID texts. Classification goes from user SIDs to "_Classes" names to a small table of fixed
 * names, and the same table serves the way back from kind to name. The text checks rest on one
 * scanner that counts groups of digits. Bad input to the two conversions is logged and answered
 * with eHKUSubkeyType_None or an empty string, while the SID check answers false without logging.
 */
#include "common/reg/HkuSubkey.h"

#include <string_view>

#include "common/RegLog.h"
#include "platform/registry/UserSid.h"
#include "platform/text.h"

namespace okvlib::reg {

namespace {

// The groups of digits of a text such as "1-22-333": at least one digit each, one '-' between
// them; true when their number lies within [least, most]. *firstLength receives the length of
// the first group.
bool DigitGroups(std::string_view text, std::size_t least, std::size_t most,
                 std::size_t* firstLength = nullptr) {
    std::size_t groups = 0;
    std::size_t length = 0;
    // The loop runs one step past the last character so that the end of the text closes the last
    // group just as a '-' does. "1-22-333" closes groups at 1, 4 and 8 and counts three.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '-') {
            // A group of no digits means empty text, a '-' at either end, or two in a row.
            if (length == 0) {
                return false;
            }
            if (groups == 0 && firstLength != nullptr) {
                *firstLength = length;
            }
            ++groups;
            length = 0;
            continue;
        }
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        ++length;
    }
    return groups >= least && groups <= most;
}

// "S-1-5-21-" and 1 to 14 more groups, in any case; or a Unix user's "S-1-22-1-<uid>", the name
// of that user's store below HKEY_USERS.
bool IsUserSid(std::string_view text) {
    constexpr std::string_view kPrefix = "S-1-5-21-";
    // The prefix must match before substr, which throws when the start lies beyond the end of the
    // text. "S-1-5-21-0-0-0-1000" leaves "0-0-0-1000", four groups.
    return (platform::StartsWithNoCase(text, kPrefix) &&
            DigitGroups(text.substr(kPrefix.size()), 1, 14)) ||
           platform::registry::IsUserSid(text);
}

// A user SID followed by "_Classes", in any case.
bool IsUserClasses(std::string_view text) {
    constexpr std::string_view kSuffix = "_Classes";
    // The size test comes first because the subtractions below are unsigned and would wrap on a
    // shorter text. "S-1-5-21-7_Classes" hands "S-1-5-21-7" to IsUserSid.
    return text.size() > kSuffix.size() &&
           platform::EqualsNoCase(text.substr(text.size() - kSuffix.size()), kSuffix) &&
           IsUserSid(text.substr(0, text.size() - kSuffix.size()));
}

// "S-", a revision of 1 to 3 digits, an authority, and 1 to 15 sub-authorities.
bool IsSid(std::string_view text) {
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') {
        return false;
    }
    std::size_t revision = 0;
    // The bounds count the revision and the authority too: 3 is 1 + 1 + 1 sub-authority, 17 is 1 +
    // 1 + 15. The revision is limited by its length in digits, not by its value.
    return DigitGroups(text.substr(2), 3, 17, &revision) && revision <= 3;
}

// One row of the table that get_hku_subkey_type reads from name to kind and get_hku_subkey_name
// from kind to name.
struct WellKnown {
    const char* name;
    std::uint32_t kind;
};

// In the order they are tried; each is eight characters long.
constexpr WellKnown kWellKnown[] = {
    {".DEFAULT", eHKUSubkeyType_Default},
    {"S-1-5-18", eHKUSubkeyType_LocalSystem},
    {"S-1-5-19", eHKUSubkeyType_LocalService},
    {"S-1-5-20", eHKUSubkeyType_NetworkService},
};

// Passing a null pointer for %s is undefined, so messages print this text instead.
const char* Shown(const char* text) {
    return text != nullptr ? text : "NULL";
}

}  // namespace

const char* hku_subkey_type_name(std::uint32_t kind) noexcept {
    switch (kind) {
        case eHKUSubkeyType_None:
            return "eHKUSubkeyType_None";
        case eHKUSubkeyType_User:
            return "eHKUSubkeyType_User";
        case eHKUSubkeyType_UserClasses:
            return "eHKUSubkeyType_UserClasses";
        case eHKUSubkeyType_Default:
            return "eHKUSubkeyType_Default";
        case eHKUSubkeyType_LocalSystem:
            return "eHKUSubkeyType_LocalSystem";
        case eHKUSubkeyType_LocalService:
            return "eHKUSubkeyType_LocalService";
        case eHKUSubkeyType_NetworkService:
            return "eHKUSubkeyType_NetworkService";
        default:
            return "Unknown";
    }
}

std::uint32_t get_hku_subkey_type(const char* szSubkeyName) {
    // Null must be caught before the next test reads through the pointer and before the checks
    // below turn it into a string_view.
    if (szSubkeyName == nullptr) {
        log(0, "okvlib::reg::get_hku_subkey_type: Pointer to szSubkeyName is NULL");
        return eHKUSubkeyType_None;
    }
    if (*szSubkeyName == '\0') {
        log(0, "okvlib::reg::get_hku_subkey_type: szSubkeyName is empty");
        return eHKUSubkeyType_None;
    }
    if (IsUserSid(szSubkeyName)) {
        return eHKUSubkeyType_User;
    }
    if (IsUserClasses(szSubkeyName)) {
        return eHKUSubkeyType_UserClasses;
    }
    for (const WellKnown& known : kWellKnown) {
        // Only the start of the name is compared, so "S-1-5-18_Classes" also gives
        // eHKUSubkeyType_LocalSystem.
        if (platform::StartsWithNoCase(szSubkeyName, known.name)) {
            return known.kind;
        }
    }
    log(1, "okvlib::reg::get_hku_subkey_type: Unknown HKU subkey type. Subkey=\"%s\"",
        szSubkeyName);
    return eHKUSubkeyType_None;
}

std::uint32_t get_hku_subkey_type(const std::string& subkeyName) {
    return get_hku_subkey_type(subkeyName.c_str());
}

std::string get_hku_subkey_name(std::uint32_t kind, const char* szUserSid) {
    if (kind == eHKUSubkeyType_None) {
        log(0,
            "okvlib::reg::get_hku_subkey_name: HKU subkey type is not specified. "
            "UserSid=\"%s\"",
            Shown(szUserSid));
        return std::string();
    }
    // The fixed names are tried before the SID is looked at, so for these kinds szUserSid may be
    // null or anything else.
    for (const WellKnown& known : kWellKnown) {
        if (kind == known.kind) {
            return known.name;
        }
    }
    const char* const typeName = hku_subkey_type_name(kind);
    if (szUserSid == nullptr) {
        log(0, "okvlib::reg::get_hku_subkey_name: Pointer to UserSid is NULL. eType=%s", typeName);
        return std::string();
    }
    if (*szUserSid == '\0') {
        log(0, "okvlib::reg::get_hku_subkey_name: UserSid is empty. eType=%s", typeName);
        return std::string();
    }
    if (!IsUserSid(szUserSid)) {
        log(0,
            "okvlib::reg::get_hku_subkey_name: This is not valid user sid string. eType=%s, "
            "UserSid=\"%s\"",
            typeName, szUserSid);
        return std::string();
    }
    // The SID is returned as it was given, its letter case unchanged.
    if (kind == eHKUSubkeyType_User) {
        return szUserSid;
    }
    if (kind == eHKUSubkeyType_UserClasses) {
        return std::string(szUserSid) + "_Classes";
    }
    // Reached with a valid SID but a kind outside the enumeration. Kinds are compared whole and
    // not as flags, so 0x003 ends here.
    log(0,
        "okvlib::reg::get_hku_subkey_name: Unknown HKU subkey type. eType=%s(%u), "
        "UserSid=\"%s\"",
        typeName, kind, szUserSid);
    return std::string();
}

std::string get_hku_subkey_name(std::uint32_t kind, const std::string& userSid) {
    return get_hku_subkey_name(kind, userSid.c_str());
}

bool is_valid_sid_string(const char* text) {
    // The null test must precede the call, which builds a string_view from the pointer.
    return text != nullptr && *text != '\0' && IsSid(text);
}

bool is_valid_sid_string(const std::string& text) {
    return is_valid_sid_string(text.c_str());
}

std::string sid_string_for_uid(std::uint32_t uid) {
    if (uid == 0) {
        return "S-1-5-18";
    }
    // Uid 1000 gives "S-1-5-21-0-0-0-1000", which IsUserSid accepts, so the result can go straight
    // into get_hku_subkey_name.
    return "S-1-5-21-0-0-0-" + std::to_string(uid);
}

}  // namespace okvlib::reg
