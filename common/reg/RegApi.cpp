#include "common/reg/RegApi.h"

#include <exception>
#include <memory>
#include <new>
#include <string_view>

#include "common/RegLog.h"
#include "platform/errors.h"
#include "platform/registry/Registry.h"
#include "platform/text.h"

namespace okvlib::reg {

namespace registry = platform::registry;
using platform::ERROR_FILE_NOT_FOUND;
using platform::ERROR_INSUFFICIENT_BUFFER;
using platform::ERROR_KEY_DELETED;
using platform::ERROR_MORE_DATA;
using platform::ERROR_NO_MORE_ITEMS;
using platform::ERROR_SUCCESS;

namespace {

constexpr std::uint32_t kReadControl = 0x20000;
constexpr std::uint32_t kRead = 0x20019;
constexpr std::uint32_t kReadWrite = 0x2001F;
constexpr std::uint32_t kModuleNotFound = 126;  // what loading the policy provider answers
// Room for a value name on the first try; the second fits the longest name the store allows.
constexpr std::uint32_t kShortNameBytes = 256;
constexpr std::uint32_t kLongNameBytes = registry::kMaxValueNameUnits * 3 + 1;

void Clear(std::uint32_t* flag) {
    if (flag != nullptr) {
        *flag = 0;
    }
}

void Raise(std::uint32_t* flag) {
    if (flag != nullptr) {
        *flag = 1;
    }
}

bool IsEmpty(const char* text) {
    return text == nullptr || *text == '\0';
}

std::string_view TextOf(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// How a name is shown in messages.
const char* Shown(const char* text) {
    return text != nullptr ? text : "<NULL>";
}

std::string Pointer(const void* pointer) {
    return platform::PointerText(pointer);
}

void LogInvalidKey(const char* op, HKEY hKey, const char* subkey, std::uint32_t mapping) {
    log(0,
        "okvlib::reg::api::%s: Invalid parameter. hKey=%s(%s), Subkey=\"%s\", "
        "dwX64Mapping=%#x(%s)",
        op, Pointer(hKey).c_str(), root_key_name(hKey), Shown(subkey), mapping,
        x64_mapping_name(mapping));
}

void LogKeyCall(const char* op, const char* call, std::uint32_t error, HKEY hKey,
                const char* subkey, std::uint32_t mapping) {
    log(0,
        "okvlib::reg::api::%s: Failed to call %s(). Error=%u, hKey=%s(%s), Subkey=\"%s\", "
        "dwX64Mapping=%#x(%s)",
        op, call, error, Pointer(hKey).c_str(), root_key_name(hKey), Shown(subkey), mapping,
        x64_mapping_name(mapping));
}

void LogNullKeyValue(const char* op, const char* valueName) {
    log(0, "okvlib::reg::api::%s: hKey is NULL. Value=\"%s\"", op, Shown(valueName));
}

void LogValueCall(const char* op, const char* call, std::uint32_t error, HKEY hKey,
                  const char* valueName) {
    log(0, "okvlib::reg::api::%s: Failed to call %s(). Error=%u, hKey=%s(%s), Value=\"%s\"", op,
        call, error, Pointer(hKey).c_str(), root_key_name(hKey), Shown(valueName));
}

// Sorts a call's result into the flags: true when it succeeded or was a reported outcome (a
// missing value where `pNotFound` is given, a deleted key); false for a failure, which the
// caller logs with its own message.
bool Sort(std::uint32_t error, std::uint32_t* pNotFound, bool notFoundIsOutcome,
          std::uint32_t* pKeyDeleted) {
    if (error == ERROR_FILE_NOT_FOUND && notFoundIsOutcome) {
        Raise(pNotFound);
        return true;
    }
    if (error == ERROR_KEY_DELETED) {
        Raise(pKeyDeleted);
        return true;
    }
    return error == ERROR_SUCCESS;
}

void OpenWith(const char* op, std::uint32_t access, HKEY hKey, const char* subkey,
              std::uint32_t mapping, HKEY* phKey, std::uint32_t* pFailed, std::uint32_t* pNotFound,
              std::uint32_t* pKeyDeleted) {
    Clear(pFailed);
    Clear(pNotFound);
    Clear(pKeyDeleted);
    if (phKey != nullptr) {
        *phKey = nullptr;
    }
    if (hKey == nullptr || phKey == nullptr || !is_valid_x64_mapping(mapping)) {
        LogInvalidKey(op, hKey, subkey, mapping);
        Raise(pFailed);
        return;
    }
    if (IsEmpty(subkey) && is_predefined_root(hKey)) {
        *phKey = hKey;
        return;
    }
    const std::uint32_t error = registry::OpenKey(hKey, TextOf(subkey), access | mapping, phKey);
    if (error == ERROR_SUCCESS) {
        return;
    }
    *phKey = nullptr;
    if (error == ERROR_FILE_NOT_FOUND) {
        Raise(pNotFound);
    } else if (error == ERROR_KEY_DELETED) {
        Raise(pKeyDeleted);
    } else {
        LogKeyCall(op, "RegOpenKeyExW", error, hKey, subkey, mapping);
        Raise(pFailed);
    }
}

template <typename Body>
void Convert(const char* op, Body convert, std::uint32_t* pFailed) {
    try {
        convert();
    } catch (const std::exception& e) {
        log(0, "okvlib::reg::api::%s: std::exception occurred. What=\"%s\"", op, e.what());
        Raise(pFailed);
    } catch (...) {
        log(0, "okvlib::reg::api::%s: Some exception occurred", op);
        Raise(pFailed);
    }
}

}  // namespace

api::~api() = default;

void api::check_key_existence(HKEY hKey, const char* subkey, std::uint32_t x64Mapping,
                              std::uint32_t* pExists, std::uint32_t* pFailed,
                              std::uint32_t* pKeyDeleted) {
    Clear(pExists);
    Clear(pFailed);
    Clear(pKeyDeleted);
    if (hKey == nullptr || !is_valid_x64_mapping(x64Mapping)) {
        LogInvalidKey("check_key_existence", hKey, subkey, x64Mapping);
        Raise(pFailed);
        return;
    }
    if (IsEmpty(subkey) && is_predefined_root(hKey)) {
        Raise(pExists);
        return;
    }
    reg_key_holder opened;
    const std::uint32_t error =
        registry::OpenKey(hKey, TextOf(subkey), kReadControl | x64Mapping, opened.out());
    if (error == ERROR_SUCCESS) {
        Raise(pExists);
    } else if (error == ERROR_KEY_DELETED) {
        Raise(pKeyDeleted);
    } else if (error != ERROR_FILE_NOT_FOUND) {
        LogKeyCall("check_key_existence", "RegOpenKeyExW", error, hKey, subkey, x64Mapping);
        Raise(pFailed);
    }
}

void api::open_key(HKEY hKey, const char* subkey, std::uint32_t x64Mapping, HKEY* phKey,
                   std::uint32_t* pFailed, std::uint32_t* pNotFound, std::uint32_t* pKeyDeleted) {
    OpenWith("open_key", kRead, hKey, subkey, x64Mapping, phKey, pFailed, pNotFound, pKeyDeleted);
}

void api::open_key_rw(HKEY hKey, const char* subkey, std::uint32_t x64Mapping, HKEY* phKey,
                      std::uint32_t* pFailed, std::uint32_t* pNotFound,
                      std::uint32_t* pKeyDeleted) {
    OpenWith("open_key_rw", kReadWrite, hKey, subkey, x64Mapping, phKey, pFailed, pNotFound,
             pKeyDeleted);
}

void api::create_key(HKEY hKey, const char* subkey, std::uint32_t x64Mapping, HKEY* phKey,
                     std::uint32_t* pFailed, std::uint32_t* pKeyDeleted) {
    Clear(pFailed);
    Clear(pKeyDeleted);
    if (phKey != nullptr) {
        *phKey = nullptr;
    }
    if (hKey == nullptr || subkey == nullptr || phKey == nullptr ||
        !is_valid_x64_mapping(x64Mapping)) {
        LogInvalidKey("create_key", hKey, subkey, x64Mapping);
        Raise(pFailed);
        return;
    }
    if (*subkey == '\0' && is_predefined_root(hKey)) {
        *phKey = hKey;
        return;
    }
    const std::uint32_t error = registry::CreateKey(hKey, subkey, registry::REG_OPTION_NON_VOLATILE,
                                                    kReadWrite | x64Mapping, phKey, nullptr);
    if (error == ERROR_SUCCESS) {
        return;
    }
    *phKey = nullptr;
    if (error == ERROR_KEY_DELETED) {
        Raise(pKeyDeleted);
        return;
    }
    LogKeyCall("create_key", "RegCreateKeyExW", error, hKey, subkey, x64Mapping);
    Raise(pFailed);
}

void api::delete_key(HKEY hKey, const char* subkey, std::uint32_t x64Mapping,
                     std::uint32_t* pFailed, std::uint32_t* pNotFound, std::uint32_t* pKeyDeleted) {
    Clear(pFailed);
    Clear(pNotFound);
    Clear(pKeyDeleted);
    if (hKey == nullptr || IsEmpty(subkey) || !is_valid_x64_mapping(x64Mapping)) {
        LogInvalidKey("delete_key", hKey, subkey, x64Mapping);
        Raise(pFailed);
        return;
    }
    const std::uint32_t error = __RegDeleteKeyW(hKey, subkey, x64Mapping);
    if (error == ERROR_SUCCESS) {
        return;
    }
    if (error == ERROR_FILE_NOT_FOUND) {
        Raise(pNotFound);
    } else if (error == ERROR_KEY_DELETED) {
        Raise(pKeyDeleted);
    } else {
        LogKeyCall("delete_key", "__RegDeleteKeyW", error, hKey, subkey, x64Mapping);
        Raise(pFailed);
    }
}

void api::delete_tree(HKEY hKey, const char* subkey, std::uint32_t x64Mapping,
                      std::uint32_t* pFailed, std::uint32_t* pNotFound,
                      std::uint32_t* pKeyDeleted) {
    Clear(pFailed);
    Clear(pNotFound);
    Clear(pKeyDeleted);
    if (hKey == nullptr || IsEmpty(subkey) || !is_valid_x64_mapping(x64Mapping)) {
        LogInvalidKey("delete_tree", hKey, subkey, x64Mapping);
        Raise(pFailed);
        return;
    }
    {
        reg_key_holder opened;
        open_key(hKey, subkey, x64Mapping, opened.out(), pFailed, pNotFound, pKeyDeleted);
        if (opened.get() == nullptr) {
            return;
        }
        // Always the first remaining subkey: each one is gone before the next is asked for.
        std::string gone;  // a child reported missing; listed again, it would never end
        for (;;) {
            std::string child;
            std::uint32_t noMore = 0;
            std::uint32_t failed = 0;
            std::uint32_t deleted = 0;
            enum_key(opened.get(), 0, child, &noMore, &failed, &deleted);
            if (failed != 0) {
                Raise(pFailed);
                return;
            }
            if (deleted != 0) {
                Raise(pNotFound);
                return;
            }
            if (noMore != 0) {
                break;
            }
            std::uint32_t notFound = 0;
            delete_tree(opened.get(), child.c_str(), x64Mapping, &failed, &notFound, &deleted);
            if (failed != 0) {
                Raise(pFailed);
                return;
            }
            if (deleted != 0) {
                Raise(pNotFound);
                return;
            }
            if (notFound != 0 && child == gone) {
                log(0,
                    "okvlib::reg::api::delete_tree: Subkey is listed but cannot be opened. "
                    "hKey=%s(%s), Subkey=\"%s\", Child=\"%s\"",
                    Pointer(hKey).c_str(), root_key_name(hKey), subkey, child.c_str());
                Raise(pFailed);
                return;
            }
            gone = notFound != 0 ? child : std::string();
        }
    }
    delete_key(hKey, subkey, x64Mapping, pFailed, pNotFound, pKeyDeleted);
}

void api::enum_key(HKEY hKey, std::uint32_t index, std::string& name, std::uint32_t* pNoMoreItems,
                   std::uint32_t* pFailed, std::uint32_t* pKeyDeleted) {
    Clear(pNoMoreItems);
    Clear(pFailed);
    Clear(pKeyDeleted);
    name.clear();
    if (hKey == nullptr) {
        log(0, "okvlib::reg::api::enum_key: Invalid parameter. hKey=%s(%s)", Pointer(hKey).c_str(),
            root_key_name(hKey));
        Raise(pFailed);
        return;
    }
    const std::uint32_t error = registry::EnumerateKeyName(hKey, index, &name);
    if (error == ERROR_SUCCESS) {
        return;
    }
    name.clear();
    if (error == ERROR_NO_MORE_ITEMS) {
        Raise(pNoMoreItems);
    } else if (error == ERROR_KEY_DELETED) {
        Raise(pKeyDeleted);
    } else {
        log(0,
            "okvlib::reg::api::enum_key: Failed to call RegEnumKeyExW(&cbName). Error=%u, "
            "hKey=%s(%s)",
            error, Pointer(hKey).c_str(), root_key_name(hKey));
        Raise(pFailed);
    }
}

void api::enum_key_names(HKEY hKey, std::list<std::string>& names, std::uint32_t* pFailed,
                         std::uint32_t* pKeyDeleted) {
    collect_names(&api::enum_key, hKey, names, pFailed, pKeyDeleted);
}

void api::check_value_existence(HKEY hKey, const char* valueName, std::uint32_t* pExists,
                                std::uint32_t* pFailed, std::uint32_t* pKeyDeleted) {
    Clear(pExists);
    Clear(pFailed);
    Clear(pKeyDeleted);
    if (hKey == nullptr) {
        LogNullKeyValue("check_value_existence", valueName);
        Raise(pFailed);
        return;
    }
    const std::uint32_t error =
        registry::QueryValue(hKey, TextOf(valueName), nullptr, nullptr, nullptr);
    if (error == ERROR_SUCCESS) {
        Raise(pExists);
    } else if (error == ERROR_KEY_DELETED) {
        Raise(pKeyDeleted);
    } else if (error != ERROR_FILE_NOT_FOUND) {
        LogValueCall("check_value_existence", "RegQueryValueExW", error, hKey, valueName);
        Raise(pFailed);
    }
}

void api::query_value(HKEY hKey, const char* valueName, std::uint32_t* pType, std::uint8_t* pData,
                      std::uint32_t* pcbData, std::uint32_t* pFailed, std::uint32_t* pNotFound,
                      std::uint32_t* pKeyDeleted) {
    Clear(pType);
    Clear(pFailed);
    Clear(pNotFound);
    Clear(pKeyDeleted);
    if (hKey == nullptr) {
        LogNullKeyValue("query_value", valueName);
        Raise(pFailed);
        return;
    }
    if (pData != nullptr && pcbData == nullptr) {
        log(0,
            "okvlib::reg::api::query_value: pcbData is NULL but pData is not NULL. "
            "hKey=%s(%s), Value=\"%s\"",
            Pointer(hKey).c_str(), root_key_name(hKey), Shown(valueName));
        Raise(pFailed);
        return;
    }
    const std::uint32_t error =
        registry::QueryValue(hKey, TextOf(valueName), pType, pData, pcbData);
    if (!Sort(error, pNotFound, true, pKeyDeleted)) {
        LogValueCall("query_value", "RegQueryValueExW", error, hKey, valueName);
        Raise(pFailed);
    }
}

void api::set_value(HKEY hKey, const char* valueName, std::uint32_t type, const std::uint8_t* pData,
                    std::uint32_t cbData, std::uint32_t* pFailed, std::uint32_t* pKeyDeleted) {
    Clear(pFailed);
    Clear(pKeyDeleted);
    if (hKey == nullptr) {
        LogNullKeyValue("set_value", valueName);
        Raise(pFailed);
        return;
    }
    if (pData == nullptr && cbData != 0) {
        log(0,
            "okvlib::reg::api::set_value: pData is NULL but cbData is not NULL. hKey=%s(%s), "
            "Value=\"%s\", cbData=%u",
            Pointer(hKey).c_str(), root_key_name(hKey), Shown(valueName), cbData);
        Raise(pFailed);
        return;
    }
    const std::uint32_t error = registry::SetValue(hKey, TextOf(valueName), type, pData, cbData);
    if (!Sort(error, nullptr, false, pKeyDeleted)) {
        LogValueCall("set_value", "RegSetValueExW", error, hKey, valueName);
        Raise(pFailed);
    }
}

void api::delete_value(HKEY hKey, const char* valueName, std::uint32_t* pFailed,
                       std::uint32_t* pNotFound, std::uint32_t* pKeyDeleted) {
    Clear(pFailed);
    Clear(pNotFound);
    Clear(pKeyDeleted);
    if (hKey == nullptr) {
        LogNullKeyValue("delete_value", valueName);
        Raise(pFailed);
        return;
    }
    const std::uint32_t error = registry::DeleteValue(hKey, TextOf(valueName));
    if (!Sort(error, pNotFound, true, pKeyDeleted)) {
        LogValueCall("delete_value", "RegDeleteValueW", error, hKey, valueName);
        Raise(pFailed);
    }
}

void api::enum_value_name(HKEY hKey, std::uint32_t index, std::string& name,
                          std::uint32_t* pNoMoreItems, std::uint32_t* pFailed,
                          std::uint32_t* pKeyDeleted) {
    enum_value(hKey, index, name, nullptr, nullptr, nullptr, pNoMoreItems, pFailed, pKeyDeleted);
}

void api::enum_value(HKEY hKey, std::uint32_t index, std::string& name, std::uint32_t* pType,
                     std::uint8_t* pData, std::uint32_t* pcbData, std::uint32_t* pNoMoreItems,
                     std::uint32_t* pFailed, std::uint32_t* pKeyDeleted) {
    name.clear();
    Clear(pType);
    Clear(pNoMoreItems);
    Clear(pFailed);
    Clear(pKeyDeleted);
    if (hKey == nullptr) {
        log(0, "okvlib::reg::api::enum_value: Invalid parameter. hKey=%s(%s)",
            Pointer(hKey).c_str(), root_key_name(hKey));
        Raise(pFailed);
        return;
    }
    if (pData != nullptr && pcbData == nullptr) {
        log(0, "okvlib::reg::api::enum_value: pcbData is NULL but pData is not NULL. hKey=%s(%s)",
            Pointer(hKey).c_str(), root_key_name(hKey));
        Raise(pFailed);
        return;
    }
    // The caller's buffer size: a try that ends in ERROR_MORE_DATA may overwrite it.
    const std::uint32_t capacity = pcbData != nullptr ? *pcbData : 0;
    char shortName[kShortNameBytes];
    std::uint32_t nameSize = kShortNameBytes;
    std::uint32_t error =
        registry::EnumerateValue(hKey, index, shortName, &nameSize, pType, pData, pcbData);
    if (error == ERROR_SUCCESS) {
        name.assign(shortName, nameSize);
        return;
    }
    if (error == ERROR_MORE_DATA) {
        // A long name: once more with room for the longest one, from the caller's size again.
        if (pcbData != nullptr) {
            *pcbData = capacity;
        }
        const std::unique_ptr<char[]> longName(new (std::nothrow) char[kLongNameBytes]);
        nameSize = kLongNameBytes;
        error = longName == nullptr ? ERROR_INSUFFICIENT_BUFFER
                                    : registry::EnumerateValue(hKey, index, longName.get(),
                                                               &nameSize, pType, pData, pcbData);
        if (error == ERROR_SUCCESS) {
            name.assign(longName.get(), nameSize);
            return;
        }
    } else if (error == ERROR_NO_MORE_ITEMS) {
        Raise(pNoMoreItems);
        return;
    }
    if (error == ERROR_KEY_DELETED) {
        Raise(pKeyDeleted);
        return;
    }
    log(0,
        "okvlib::reg::api::enum_value: Failed to call RegEnumValueW(&cbName). Error=%u, "
        "hKey=%s(%s)",
        error, Pointer(hKey).c_str(), root_key_name(hKey));
    Raise(pFailed);
}

void api::enum_value_names(HKEY hKey, std::list<std::string>& names, std::uint32_t* pFailed,
                           std::uint32_t* pKeyDeleted) {
    collect_names(&api::enum_value_name, hKey, names, pFailed, pKeyDeleted);
}

void api::collect_names(EnumCall call, HKEY hKey, std::list<std::string>& names,
                        std::uint32_t* pFailed, std::uint32_t* pKeyDeleted) {
    Clear(pFailed);
    Clear(pKeyDeleted);
    names.clear();
    for (std::uint32_t index = 0;; ++index) {
        std::string name;
        std::uint32_t noMore = 0;
        std::uint32_t failed = 0;
        std::uint32_t deleted = 0;
        (this->*call)(hKey, index, name, &noMore, &failed, &deleted);
        if (noMore != 0) {
            return;
        }
        if (failed != 0) {
            Raise(pFailed);
            return;
        }
        if (deleted != 0) {
            names.clear();
            Raise(pKeyDeleted);
            return;
        }
        names.push_back(std::move(name));
    }
}

void api::notify_change(HKEY hKey, bool watchSubtree, std::uint32_t filter, HANDLE hEvent,
                        std::uint32_t* pFailed, std::uint32_t* pKeyDeleted) {
    Clear(pFailed);
    Clear(pKeyDeleted);
    const std::uint32_t error = registry::NotifyChange(hKey, watchSubtree, filter, hEvent);
    if (!Sort(error, nullptr, false, pKeyDeleted)) {
        log(0,
            "okvlib::reg::api::notify_change: Failed to call RegNotifyChangeKeyValue(). "
            "Error=%u, hKey=%s(%s), bWatchSubtree=%s, dwNotifyFilter=%#x, hEvent=%s",
            error, Pointer(hKey).c_str(), root_key_name(hKey), watchSubtree ? "TRUE" : "FALSE",
            filter, Pointer(hEvent).c_str());
        Raise(pFailed);
    }
}

void api::lock_policy_section(bool /*machine*/, HANDLE* phSection, std::uint32_t* pFailed) {
    Clear(pFailed);
    if (phSection != nullptr) {
        *phSection = nullptr;
    }
    // No provider of the section exists here, so nothing is cached and the next call looks
    // for it again, as it would after a failed load.
    log(0, "okvlib::reg::api::lock_policy_section: Failed to call LoadLibraryW(). Error=%u",
        kModuleNotFound);
    Raise(pFailed);
}

void api::unlock_policy_section(HANDLE hSection, std::uint32_t* pFailed) {
    Clear(pFailed);
    if (hSection == nullptr) {
        log(0, "okvlib::reg::api::unlock_policy_section: Handle is NULL");
        Raise(pFailed);
        return;
    }
    log(0,
        "okvlib::reg::api::unlock_policy_section: Pointer to LeaveCriticalPolicySection "
        "function is NULL");
    Raise(pFailed);
}

void api::wstring_to_string(const std::u16string& in, std::string& out, std::uint32_t* pFailed) {
    Clear(pFailed);
    out.clear();
    if (in.empty()) {
        return;
    }
    Convert(
        "wstring_to_string",
        [&] {
            // Up to the first NUL, as a terminated text would end there.
            out = platform::Utf16ToUtf8(std::u16string_view(in).substr(0, in.find(u'\0')));
        },
        pFailed);
}

void api::string_to_wstring(const std::string& in, std::u16string& out, std::uint32_t* pFailed) {
    Clear(pFailed);
    out.clear();
    if (in.empty()) {
        return;
    }
    Convert(
        "string_to_wstring",
        [&] { out = platform::Utf8ToUtf16(std::string_view(in).substr(0, in.find('\0'))); },
        pFailed);
}

}  // namespace okvlib::reg
