/*
 * Wraps the platform's registry calls so that their error codes reach the caller as separate 0/1
 * flags: failed, not found, key deleted, no more items. A typical call clears its flags, checks
 * its arguments, makes one registry call and hands the error to Sort. Expected outcomes raise a
 * flag quietly, while anything else is logged and raises failed. The larger operations, such as
 * delete_tree and collect_names, are built from the single calls and give them local flags inside
 * their loops, so that one step's outcome can be judged before the caller's flags are touched. The
 * text conversions follow the same scheme, with exceptions in place of error codes.
 */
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

// The three masks are nested: 0x20019 contains 0x20000, and 0x2001F adds 0x06 to that. An
// existence check therefore asks for the least access.
constexpr std::uint32_t kReadControl = 0x20000;
constexpr std::uint32_t kRead = 0x20019;
constexpr std::uint32_t kReadWrite = 0x2001F;
constexpr std::uint32_t kModuleNotFound = 126;  // what loading the policy provider answers
// Room for a value name on the first try; the second fits the longest name the store allows.
constexpr std::uint32_t kShortNameBytes = 256;
// Three bytes per unit are enough for UTF-8: one UTF-16 unit needs at most three, and a surrogate
// pair needs four for its two units. One more byte is added at the end.
constexpr std::uint32_t kLongNameBytes = registry::kMaxValueNameUnits * 3 + 1;

// Flag pointers are optional: a caller passes null for an outcome it does not want to hear about,
// and Clear and Raise then do nothing.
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

// A string_view must not be built from a null pointer, so null becomes an empty view here. The
// value calls thereby treat a null name like an empty one, which in the registry means the key's
// default value.
std::string_view TextOf(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// How a name is shown in messages.
const char* Shown(const char* text) {
    // A null pointer must not reach a %s in the log format, hence the placeholder.
    return text != nullptr ? text : "<NULL>";
}

// Returns a string by value. The callers take c_str() of it inside the log call itself, where the
// temporary lives until the whole call has ended; keeping that pointer longer would leave it
// dangling.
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

// Clears the outcome flags of a call on a key and a subkey; with arguments that are not
// `valid`, logs and raises failed. True when the call may go on.
bool BeginKeyCall(const char* op, bool valid, HKEY hKey, const char* subkey, std::uint32_t mapping,
                  std::uint32_t* pFailed, std::uint32_t* pNotFound, std::uint32_t* pKeyDeleted) {
    // The flags are cleared before the arguments are judged, so a rejected call leaves failed as
    // the only raised flag and nothing remains from an earlier use of the same variables.
    Clear(pFailed);
    Clear(pNotFound);
    Clear(pKeyDeleted);
    if (valid) {
        return true;
    }
    LogInvalidKey(op, hKey, subkey, mapping);
    Raise(pFailed);
    return false;
}

// A key handle given to an enumeration; none is logged and raises failed.
bool HasEnumKey(const char* op, HKEY hKey, std::uint32_t* pFailed) {
    if (hKey != nullptr) {
        return true;
    }
    log(0, "okvlib::reg::api::%s: Invalid parameter. hKey=%s(%s)", op, Pointer(hKey).c_str(),
        root_key_name(hKey));
    Raise(pFailed);
    return false;
}

void LogEnumCall(const char* op, const char* call, std::uint32_t error, HKEY hKey) {
    log(0, "okvlib::reg::api::%s: Failed to call %s(&cbName). Error=%u, hKey=%s(%s)", op, call,
        error, Pointer(hKey).c_str(), root_key_name(hKey));
}

// A key handle given to a call on a value; none is logged and raises failed.
bool HasValueKey(const char* op, HKEY hKey, const char* valueName, std::uint32_t* pFailed) {
    if (hKey != nullptr) {
        return true;
    }
    log(0, "okvlib::reg::api::%s: hKey is NULL. Value=\"%s\"", op, Shown(valueName));
    Raise(pFailed);
    return false;
}

void LogValueCall(const char* op, const char* call, std::uint32_t error, HKEY hKey,
                  const char* valueName) {
    log(0, "okvlib::reg::api::%s: Failed to call %s(). Error=%u, hKey=%s(%s), Value=\"%s\"", op,
        call, error, Pointer(hKey).c_str(), root_key_name(hKey), Shown(valueName));
}

// For Sort: a call whose only reported outcome besides success is a deleted key.
constexpr std::uint32_t kNoOutcome = ERROR_SUCCESS;

// Sorts a call's result into the flags: true when it succeeded or was a reported outcome (the
// error `outcome` raising `pOutcome`, or a deleted key); false for a failure, which the caller
// logs with its own message.
bool Sort(std::uint32_t error, std::uint32_t outcome, std::uint32_t* pOutcome,
          std::uint32_t* pKeyDeleted) {
    // Success has to be tested first. kNoOutcome has the same value as success, so a caller that
    // passes it can never match the next test, and only a deleted key is left as a reported
    // outcome.
    if (error == ERROR_SUCCESS) {
        return true;
    }
    // pOutcome may be null, and the error then counts as handled without any flag. The existence
    // checks use this: "not found" leaves both exists and failed at 0.
    if (error == outcome) {
        Raise(pOutcome);
        return true;
    }
    if (error == ERROR_KEY_DELETED) {
        Raise(pKeyDeleted);
        return true;
    }
    return false;
}

void OpenWith(const char* op, std::uint32_t access, HKEY hKey, const char* subkey,
              std::uint32_t mapping, HKEY* phKey, std::uint32_t* pFailed, std::uint32_t* pNotFound,
              std::uint32_t* pKeyDeleted) {
    // The handle is nulled before the checks, so a rejected call also returns null. It is nulled
    // again after a failed OpenKey, which lets callers test the handle alone, as delete_tree does.
    if (phKey != nullptr) {
        *phKey = nullptr;
    }
    if (!BeginKeyCall(op, hKey != nullptr && phKey != nullptr && is_valid_x64_mapping(mapping),
                      hKey, subkey, mapping, pFailed, pNotFound, pKeyDeleted)) {
        return;
    }
    // An empty subkey of a predefined root gives back the root handle itself, not a newly opened
    // one. Neither the access mask nor the mapping plays a part then.
    if (IsEmpty(subkey) && is_predefined_root(hKey)) {
        *phKey = hKey;
        return;
    }
    // The mapping is a set of bits joined to the access mask, which is why BeginKeyCall has to
    // refuse an invalid one before this point.
    const std::uint32_t error = registry::OpenKey(hKey, TextOf(subkey), access | mapping, phKey);
    if (error == ERROR_SUCCESS) {
        return;
    }
    *phKey = nullptr;
    if (!Sort(error, ERROR_FILE_NOT_FOUND, pNotFound, pKeyDeleted)) {
        LogKeyCall(op, "RegOpenKeyExW", error, hKey, subkey, mapping);
        Raise(pFailed);
    }
}

// Runs a conversion and turns whatever it throws, including a failed allocation, into a log line
// and the failed flag, so no exception from the conversion reaches the caller. The callable runs
// before this returns, so lambdas may capture their locals by reference.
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
    if (!BeginKeyCall("check_key_existence", hKey != nullptr && is_valid_x64_mapping(x64Mapping),
                      hKey, subkey, x64Mapping, pFailed, nullptr, pKeyDeleted)) {
        return;
    }
    // A predefined root counts as existing without asking the registry.
    if (IsEmpty(subkey) && is_predefined_root(hKey)) {
        Raise(pExists);
        return;
    }
    // Opening the key is the test; the handle serves no other purpose and stays in this local
    // holder.
    reg_key_holder opened;
    const std::uint32_t error =
        registry::OpenKey(hKey, TextOf(subkey), kReadControl | x64Mapping, opened.out());
    // A missing key raises nothing, so the caller sees exists = 0 and failed = 0. Only an
    // unexpected error raises failed, and exists = 0 must then not be read as "missing".
    if (error == ERROR_SUCCESS) {
        Raise(pExists);
    } else if (!Sort(error, ERROR_FILE_NOT_FOUND, nullptr, pKeyDeleted)) {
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
    if (phKey != nullptr) {
        *phKey = nullptr;
    }
    // Unlike open_key, a null subkey is refused here, and the dereference below depends on that.
    // An empty subkey passes: on a root it returns the root, on another key it goes on to
    // CreateKey.
    if (!BeginKeyCall("create_key",
                      hKey != nullptr && subkey != nullptr && phKey != nullptr &&
                          is_valid_x64_mapping(x64Mapping),
                      hKey, subkey, x64Mapping, pFailed, nullptr, pKeyDeleted)) {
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
    // There is no "not found" flag for creation, so ERROR_FILE_NOT_FOUND is logged and raises
    // failed like any other unexpected error.
    if (!Sort(error, kNoOutcome, nullptr, pKeyDeleted)) {
        LogKeyCall("create_key", "RegCreateKeyExW", error, hKey, subkey, x64Mapping);
        Raise(pFailed);
    }
}

void api::delete_key(HKEY hKey, const char* subkey, std::uint32_t x64Mapping,
                     std::uint32_t* pFailed, std::uint32_t* pNotFound, std::uint32_t* pKeyDeleted) {
    // An empty subkey is refused, whereas open_key accepts one, so a deletion has to name a key
    // below hKey and cannot fall on hKey itself.
    if (!BeginKeyCall("delete_key",
                      hKey != nullptr && !IsEmpty(subkey) && is_valid_x64_mapping(x64Mapping), hKey,
                      subkey, x64Mapping, pFailed, pNotFound, pKeyDeleted)) {
        return;
    }
    const std::uint32_t error = __RegDeleteKeyW(hKey, subkey, x64Mapping);
    if (!Sort(error, ERROR_FILE_NOT_FOUND, pNotFound, pKeyDeleted)) {
        LogKeyCall("delete_key", "__RegDeleteKeyW", error, hKey, subkey, x64Mapping);
        Raise(pFailed);
    }
}

// Deletes depth first: opens the key, empties it by calling itself for each child, then removes
// the key with delete_key. A failure stops the walk at once, and subkeys deleted up to then stay
// deleted.
void api::delete_tree(HKEY hKey, const char* subkey, std::uint32_t x64Mapping,
                      std::uint32_t* pFailed, std::uint32_t* pNotFound,
                      std::uint32_t* pKeyDeleted) {
    if (!BeginKeyCall("delete_tree",
                      hKey != nullptr && !IsEmpty(subkey) && is_valid_x64_mapping(x64Mapping), hKey,
                      subkey, x64Mapping, pFailed, pNotFound, pKeyDeleted)) {
        return;
    }
    {
        // The block ends the holder's life before delete_key below runs on the same key.
        reg_key_holder opened;
        // The caller's flags go straight to open_key, so when the handle comes back null they
        // already say why and nothing needs to be added.
        open_key(hKey, subkey, x64Mapping, opened.out(), pFailed, pNotFound, pKeyDeleted);
        if (opened.get() == nullptr) {
            return;
        }
        // Always the first remaining subkey: each one is gone before the next is asked for.
        std::string gone;  // a child reported missing; listed again, it would never end
        // With children A and B, index 0 gives A; once A is gone, B has moved to index 0. A rising
        // index would skip it.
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
            // The key being emptied vanished during the listing. For the caller that is a subkey
            // not found; pKeyDeleted is kept for hKey itself, as open_key and delete_key report
            // it.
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
            // In the recursive call the opened key plays the part of hKey, so its "deleted" means
            // that this key has gone, not the child.
            if (deleted != 0) {
                Raise(pNotFound);
                return;
            }
            // One miss is tolerated, since the child may have been removed between listing and
            // opening. If X is missed, gone becomes "X"; when the next turn lists X and misses it
            // again, the loop gives up with failed.
            if (notFound != 0 && child == gone) {
                log(0,
                    "okvlib::reg::api::delete_tree: Subkey is listed but cannot be opened. "
                    "hKey=%s(%s), Subkey=\"%s\", Child=\"%s\"",
                    Pointer(hKey).c_str(), root_key_name(hKey), subkey, child.c_str());
                Raise(pFailed);
                return;
            }
            // A turn that deletes its child resets this, so only two misses of the same name in
            // direct succession count.
            gone = notFound != 0 ? child : std::string();
        }
    }
    // This clears the flags once more and sets the final outcome. The key can still turn out to be
    // missing here if it was removed after the loop ended.
    delete_key(hKey, subkey, x64Mapping, pFailed, pNotFound, pKeyDeleted);
}

void api::enum_key(HKEY hKey, std::uint32_t index, std::string& name, std::uint32_t* pNoMoreItems,
                   std::uint32_t* pFailed, std::uint32_t* pKeyDeleted) {
    Clear(pNoMoreItems);
    Clear(pFailed);
    Clear(pKeyDeleted);
    name.clear();
    if (!HasEnumKey("enum_key", hKey, pFailed)) {
        return;
    }
    const std::uint32_t error = registry::EnumerateKeyName(hKey, index, &name);
    if (error == ERROR_SUCCESS) {
        return;
    }
    // A failed call may have left text in the name, so it is emptied again; the caller gets either
    // a full name or an empty one.
    name.clear();
    if (!Sort(error, ERROR_NO_MORE_ITEMS, pNoMoreItems, pKeyDeleted)) {
        LogEnumCall("enum_key", "RegEnumKeyExW", error, hKey);
        Raise(pFailed);
    }
}

void api::enum_key_names(HKEY hKey, std::list<std::string>& names, std::uint32_t* pFailed,
                         std::uint32_t* pKeyDeleted) {
    // enum_key and enum_value_name have the same parameter list, which lets one loop serve both
    // kinds of listing. A new enumeration call must keep that signature to be used here.
    collect_names(&api::enum_key, hKey, names, pFailed, pKeyDeleted);
}

void api::check_value_existence(HKEY hKey, const char* valueName, std::uint32_t* pExists,
                                std::uint32_t* pFailed, std::uint32_t* pKeyDeleted) {
    Clear(pExists);
    Clear(pFailed);
    Clear(pKeyDeleted);
    if (!HasValueKey("check_value_existence", hKey, valueName, pFailed)) {
        return;
    }
    // Type, data and size are all left out because only the returned error matters.
    const std::uint32_t error =
        registry::QueryValue(hKey, TextOf(valueName), nullptr, nullptr, nullptr);
    if (error == ERROR_SUCCESS) {
        Raise(pExists);
    } else if (!Sort(error, ERROR_FILE_NOT_FOUND, nullptr, pKeyDeleted)) {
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
    if (!HasValueKey("query_value", hKey, valueName, pFailed)) {
        return;
    }
    // A buffer without its size cannot be used. The reverse, a size pointer without a buffer, is
    // let through to the registry call.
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
    // ERROR_MORE_DATA is not among the reported outcomes, so a buffer that is too small is logged
    // and raises failed, just like a real error.
    if (!Sort(error, ERROR_FILE_NOT_FOUND, pNotFound, pKeyDeleted)) {
        LogValueCall("query_value", "RegQueryValueExW", error, hKey, valueName);
        Raise(pFailed);
    }
}

void api::set_value(HKEY hKey, const char* valueName, std::uint32_t type, const std::uint8_t* pData,
                    std::uint32_t cbData, std::uint32_t* pFailed, std::uint32_t* pKeyDeleted) {
    Clear(pFailed);
    Clear(pKeyDeleted);
    if (!HasValueKey("set_value", hKey, valueName, pFailed)) {
        return;
    }
    // Null data is accepted with a size of 0, which stores an empty value; a size above 0 would
    // promise bytes that are not there.
    if (pData == nullptr && cbData != 0) {
        log(0,
            "okvlib::reg::api::set_value: pData is NULL but cbData is not NULL. hKey=%s(%s), "
            "Value=\"%s\", cbData=%u",
            Pointer(hKey).c_str(), root_key_name(hKey), Shown(valueName), cbData);
        Raise(pFailed);
        return;
    }
    const std::uint32_t error = registry::SetValue(hKey, TextOf(valueName), type, pData, cbData);
    if (!Sort(error, kNoOutcome, nullptr, pKeyDeleted)) {
        LogValueCall("set_value", "RegSetValueExW", error, hKey, valueName);
        Raise(pFailed);
    }
}

void api::delete_value(HKEY hKey, const char* valueName, std::uint32_t* pFailed,
                       std::uint32_t* pNotFound, std::uint32_t* pKeyDeleted) {
    Clear(pFailed);
    Clear(pNotFound);
    Clear(pKeyDeleted);
    if (!HasValueKey("delete_value", hKey, valueName, pFailed)) {
        return;
    }
    const std::uint32_t error = registry::DeleteValue(hKey, TextOf(valueName));
    // A missing value raises pNotFound without a log line, so deleting a value that may be absent
    // does not fill the log.
    if (!Sort(error, ERROR_FILE_NOT_FOUND, pNotFound, pKeyDeleted)) {
        LogValueCall("delete_value", "RegDeleteValueW", error, hKey, valueName);
        Raise(pFailed);
    }
}

void api::enum_value_name(HKEY hKey, std::uint32_t index, std::string& name,
                          std::uint32_t* pNoMoreItems, std::uint32_t* pFailed,
                          std::uint32_t* pKeyDeleted) {
    // With no data pointer and no size pointer, the buffer check in enum_value passes and its
    // retry has no size to restore.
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
    if (!HasEnumKey("enum_value", hKey, pFailed)) {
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
    // The first try uses a stack buffer, so a name that fits into 256 bytes needs no allocation
    // for the call.
    char shortName[kShortNameBytes];
    std::uint32_t nameSize = kShortNameBytes;
    std::uint32_t error =
        registry::EnumerateValue(hKey, index, shortName, &nameSize, pType, pData, pcbData);
    if (error == ERROR_SUCCESS) {
        // The length comes from nameSize as the call updated it, not from a search for a
        // terminator.
        name.assign(shortName, nameSize);
        return;
    }
    // This error can mean a short name buffer or a short data buffer, and the code alone does not
    // tell which. The retry cures only the first; if the data does not fit, the second try ends in
    // ERROR_MORE_DATA again and raises failed below.
    if (error == ERROR_MORE_DATA) {
        // A long name: once more with room for the longest one, from the caller's size again.
        if (pcbData != nullptr) {
            *pcbData = capacity;
        }
        // The nothrow form turns a failed allocation into an error code, which then takes the
        // common path to the log and the failed flag.
        const std::unique_ptr<char[]> longName(new (std::nothrow) char[kLongNameBytes]);
        // Set anew because the first call may have changed it.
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
    if (!Sort(error, kNoOutcome, nullptr, pKeyDeleted)) {
        LogEnumCall("enum_value", "RegEnumValueW", error, hKey);
        Raise(pFailed);
    }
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
    // Nothing is removed here, so the index rises by one each turn, unlike in delete_tree, and the
    // loop ends only through one of the three flags.
    for (std::uint32_t index = 0;; ++index) {
        std::string name;
        std::uint32_t noMore = 0;
        std::uint32_t failed = 0;
        std::uint32_t deleted = 0;
        (this->*call)(hKey, index, name, &noMore, &failed, &deleted);
        if (noMore != 0) {
            return;
        }
        // Names gathered before a failure stay in the list, so it may be incomplete; pFailed has
        // to be checked before the list is used.
        if (failed != 0) {
            Raise(pFailed);
            return;
        }
        // A deleted key, by contrast, empties the list, since the names belonged to a key that no
        // longer exists.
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
    // Only a deleted key is reported quietly. Other errors get a message of their own, because the
    // shared log helpers have no place for the filter, the event and the subtree switch.
    if (!Sort(error, kNoOutcome, nullptr, pKeyDeleted)) {
        log(0,
            "okvlib::reg::api::notify_change: Failed to call RegNotifyChangeKeyValue(). "
            "Error=%u, hKey=%s(%s), bWatchSubtree=%s, dwNotifyFilter=%#x, hEvent=%s",
            error, Pointer(hKey).c_str(), root_key_name(hKey), watchSubtree ? "TRUE" : "FALSE",
            filter, Pointer(hEvent).c_str());
        Raise(pFailed);
    }
}

// Ends in failed with a null handle on every call, so callers have to cope without the section. A
// caller that passes no pFailed can tell only by the handle.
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
    // A null handle is what lock_policy_section hands out. Both paths raise failed, and only the
    // logged message differs.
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
    // The two strings have different types, so emptying the output first cannot touch the input.
    // It also means that a conversion that throws leaves the output empty.
    out.clear();
    if (in.empty()) {
        return;
    }
    // Without a NUL, find returns npos and substr takes the whole text. With "ab", a NUL and "cd",
    // find returns 2 and only "ab" is converted.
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
    // The input is cut at its first NUL just as in wstring_to_string, so both directions agree on
    // where a text ends.
    Convert(
        "string_to_wstring",
        [&] { out = platform::Utf8ToUtf16(std::string_view(in).substr(0, in.find('\0'))); },
        pFailed);
}

}  // namespace okvlib::reg
