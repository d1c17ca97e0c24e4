#include "common/reg/HkuSubkey.h"

#include <regex>
#include <string_view>

#include "common/RegLog.h"
#include "platform/text.h"

namespace okvlib::reg {

namespace {

constexpr auto kSyntax = std::regex::ECMAScript | std::regex::icase;
// No key name is longer, and the matcher's work grows with the text: longer texts are never
// handed to it.
constexpr std::size_t kLongestName = 255;

bool Matches(const char* text, const std::regex& pattern) {
    const std::string_view view(text);
    return view.size() <= kLongestName && std::regex_match(view.begin(), view.end(), pattern);
}

const std::regex& UserSid() {
    static const std::regex pattern(R"(^S-1-5-21-(\d+-){0,13}\d+$)", kSyntax);
    return pattern;
}

const std::regex& UserClasses() {
    static const std::regex pattern(R"(^S-1-5-21-(\d+-){0,13}\d+_Classes$)", kSyntax);
    return pattern;
}

const std::regex& AnySid() {
    static const std::regex pattern(R"(^S-\d{1,3}-\d+-(\d+-){0,14}\d+$)", kSyntax);
    return pattern;
}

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
    if (szSubkeyName == nullptr) {
        log(0, "okvlib::reg::get_hku_subkey_type: Pointer to szSubkeyName is NULL");
        return eHKUSubkeyType_None;
    }
    if (*szSubkeyName == '\0') {
        log(0, "okvlib::reg::get_hku_subkey_type: szSubkeyName is empty");
        return eHKUSubkeyType_None;
    }
    if (Matches(szSubkeyName, UserSid())) {
        return eHKUSubkeyType_User;
    }
    if (Matches(szSubkeyName, UserClasses())) {
        return eHKUSubkeyType_UserClasses;
    }
    for (const WellKnown& known : kWellKnown) {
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
    if (!Matches(szUserSid, UserSid())) {
        log(0,
            "okvlib::reg::get_hku_subkey_name: This is not valid user sid string. eType=%s, "
            "UserSid=\"%s\"",
            typeName, szUserSid);
        return std::string();
    }
    if (kind == eHKUSubkeyType_User) {
        return szUserSid;
    }
    if (kind == eHKUSubkeyType_UserClasses) {
        return std::string(szUserSid) + "_Classes";
    }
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
    return text != nullptr && *text != '\0' && Matches(text, AnySid());
}

bool is_valid_sid_string(const std::string& text) {
    return is_valid_sid_string(text.c_str());
}

std::string sid_string_for_uid(std::uint32_t uid) {
    if (uid == 0) {
        return "S-1-5-18";
    }
    return "S-1-5-21-0-0-0-" + std::to_string(uid);
}

}  // namespace okvlib::reg
