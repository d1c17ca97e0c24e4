// The registry: a hierarchical store of keys and typed values with the registry's rules. Key and
// value names compare without regard to ASCII case and keep the case they were created with;
// values are kept as their Windows byte images; every call answers a Windows error number.
//
// HKEY_LOCAL_MACHINE lives in the machine state folder and is written by root only (every user
// may read it), every commit synced to the disk; its HARDWARE tree lives apart in the runtime
// folder, not synced, since the service rebuilds it at every start. HKEY_CURRENT_USER lives in
// the user's configuration folder. A watch of the machine root's subtree covers HARDWARE too. Other
// processes see every committed change, and change notifications reach across processes.
//
// Handles are never reused: a closed handle answers ERROR_INVALID_HANDLE, and a handle whose key
// was deleted meanwhile answers ERROR_KEY_DELETED. Every call may be made from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/RegistryTypes.h"
#include "platform/sync.h"

namespace platform::registry {

// Rights beyond the key rights of RegistryTypes.h.
inline constexpr std::uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr std::uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr std::uint32_t KEY_DELETE = 0x10000;  // the standard DELETE right
inline constexpr std::uint32_t READ_CONTROL = 0x20000;
inline constexpr std::uint32_t WRITE_DAC = 0x40000;
inline constexpr std::uint32_t WRITE_OWNER = 0x80000;
inline constexpr std::uint32_t MAXIMUM_ALLOWED = 0x02000000;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;

// Dispositions of CreateKey.
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// Accepted beside the REG_NOTIFY_CHANGE_* filter bits; every notification here is agnostic of
// the thread that armed it.
inline constexpr std::uint32_t REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// Longest key name component and value name, in UTF-16 code units, and deepest key.
inline constexpr std::size_t kMaxKeyNameUnits = 255;
inline constexpr std::size_t kMaxValueNameUnits = 16383;
inline constexpr std::size_t kMaxKeyDepth = 512;

// Keys.
//
// A subkey path is relative to `parent` (a predefined root or an open key), its components
// separated by backslashes; a trailing backslash is ignored and an empty path names `parent`
// itself. Keys are created as needed; REG_OPTION_VOLATILE makes new keys volatile (removed by
// ClearVolatileKeys). Keys below HKEY_LOCAL_MACHINE\HARDWARE are always volatile. `disposition`
// (optional) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
std::uint32_t CreateKey(HKEY parent, std::string_view subkey, std::uint32_t options,
                        std::uint32_t access, HKEY* key, std::uint32_t* disposition = nullptr);
// Opens an existing key: ERROR_FILE_NOT_FOUND when it does not exist, ERROR_ACCESS_DENIED when
// write access is asked of a store this process cannot write.
std::uint32_t OpenKey(HKEY parent, std::string_view subkey, std::uint32_t access, HKEY* key);
// Closing a predefined root does nothing. Notifications armed on the handle are signalled.
std::uint32_t CloseKey(HKEY key);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some); an empty subkey deletes
// `parent` itself.
std::uint32_t DeleteKey(HKEY parent, std::string_view subkey);
// Deletes a key with all its subkeys and values; an empty subkey empties `parent` instead.
std::uint32_t DeleteTree(HKEY parent, std::string_view subkey);
// Every commit is durable when it returns; this only checks the handle.
std::uint32_t FlushKey(HKEY key);

// Enumeration by index.
//
// Subkeys in name order, values in the order they were first set. `nameSize` is the capacity of
// `name` in chars (UTF-8 bytes) with room for the terminating NUL; on success it receives the
// length without the NUL. A name that does not fit gives ERROR_MORE_DATA and leaves `nameSize`
// as it was. An index past the end gives ERROR_NO_MORE_ITEMS.
std::uint32_t EnumerateKey(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize);
// Data as QueryValue; type, data and dataSize are optional.
std::uint32_t EnumerateValue(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize,
                             std::uint32_t* type, std::uint8_t* data, std::uint32_t* dataSize);

// Values.
//
// The empty name is the key's default value. `type` and `dataSize` are optional; a null `data`
// with a `dataSize` asks for the size only. A buffer too small gives ERROR_MORE_DATA with the
// size needed in `dataSize`.
std::uint32_t QueryValue(HKEY key, std::string_view name, std::uint32_t* type, std::uint8_t* data,
                         std::uint32_t* dataSize);
// Stores the bytes as they are, of any type; an existing value keeps the case of its name.
std::uint32_t SetValue(HKEY key, std::string_view name, std::uint32_t type,
                       const std::uint8_t* data, std::uint32_t size);
std::uint32_t DeleteValue(HKEY key, std::string_view name);

// Change notification.
//
// Arms a notification that sets `event` once when the key (or, with watchSubtree, anything
// below it) changes as `filter` says (REG_NOTIFY_CHANGE_NAME: subkeys added or deleted;
// REG_NOTIFY_CHANGE_LAST_SET: values set or deleted), in this process or any other, or when the
// key is deleted or the handle closed. Arming clears the event first. Changes keep being
// recorded for the handle between two calls: arming again after a change that nobody was armed
// for sets the event at once.
std::uint32_t NotifyChange(HKEY key, bool watchSubtree, std::uint32_t filter, HANDLE event);

// Service start.
//
// Removes every volatile key of HKEY_LOCAL_MACHINE with its values and leaves the empty
// HARDWARE\DEVICEMAP behind; a HARDWARE store found damaged is made anew. The service calls it
// once as it starts. On failure *failedFile (when given) names the database file that failed.
std::uint32_t ClearVolatileKeys(std::string* failedFile = nullptr);

// The database file that holds HKEY_LOCAL_MACHINE's key at `path` (the hardware store for
// HARDWARE and below it, the machine store otherwise), for messages that name it.
std::string MachineStoreFile(std::string_view path);
// Why a write to the database file failed, for a message: "the store FILE is busy: another
// process holds a lock on it (error 170)", or the error's number.
std::string StoreWriteError(std::uint32_t error, const std::string& file);

// Convenience forms over the calls above.
std::uint32_t ReadValue(HKEY key, std::string_view name, std::uint32_t* type,
                        std::vector<std::uint8_t>* data);
std::uint32_t EnumerateKeyName(HKEY key, std::uint32_t index, std::string* name);
std::uint32_t EnumerateValueEntry(HKEY key, std::uint32_t index, std::string* name,
                                  std::uint32_t* type, std::vector<std::uint8_t>* data);

// Byte images.
//
// REG_SZ: UTF-16LE with one terminating NUL ("ab" is 6 bytes).
std::vector<std::uint8_t> EncodeString(std::string_view text);
// REG_MULTI_SZ: each string with its NUL, then one more NUL; an empty list is a single NUL.
std::vector<std::uint8_t> EncodeMultiString(const std::vector<std::string>& items);
std::vector<std::uint8_t> EncodeDword(std::uint32_t value);
std::vector<std::uint8_t> EncodeQword(std::uint64_t value);
// The text up to the first NUL, or all of it when unterminated; an odd last byte is ignored.
std::string DecodeString(const std::uint8_t* data, std::size_t size);
// The strings up to the empty one that ends the list, or to the end of the data.
std::vector<std::string> DecodeMultiString(const std::uint8_t* data, std::size_t size);
// Little-endian; fewer bytes than the width are extended with zeros, more give false.
bool DecodeDword(const std::uint8_t* data, std::size_t size, std::uint32_t* value);
bool DecodeQword(const std::uint8_t* data, std::size_t size, std::uint64_t* value);

// "REG_SZ", "REG_DWORD" ... and "Unknown" for other types.
const char* ValueTypeName(std::uint32_t type);

}  // namespace platform::registry
