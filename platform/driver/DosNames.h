// DOS device names: the COM names under which programs open serial ports. Each name is a link in
// the port-link folder (Folder::PortLinks) to the device behind it, and holds one definition: a
// new definition replaces the old one, a removal leaves the name undefined.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr std::uint32_t DDD_RAW_TARGET_PATH = 0x1;
inline constexpr std::uint32_t DDD_REMOVE_DEFINITION = 0x2;
inline constexpr std::uint32_t DDD_EXACT_MATCH_ON_REMOVE = 0x4;
inline constexpr std::uint32_t DDD_NO_BROADCAST_SYSTEM = 0x8;

// The definition calls underneath, with the thread's last error set as their Windows
// counterparts set it. Names are "COM<n>" or "COM<n>_ZELK_OVL" (ERROR_INVALID_NAME otherwise);
// targets are device paths below /dev/ (ERROR_INVALID_PARAMETER otherwise). A removal of a name
// that is not defined fails with ERROR_FILE_NOT_FOUND; with DDD_EXACT_MATCH_ON_REMOVE only a
// definition with the given target is removed.
bool DefineDosDevice(std::uint32_t flags, const char* name, const char* target);
// Writes the target list (one target, then an empty one) into the buffer and answers the
// characters stored, or 0: ERROR_FILE_NOT_FOUND for an undefined name, ERROR_INSUFFICIENT_BUFFER
// when it does not fit.
std::uint32_t QueryDosDevice(const char* name, char* buffer, std::uint32_t size);

// Defines, replaces or removes a name the way the service does: a raw-target definition first
// clears what the name had, a removal clears up to two definitions. Non-zero on success.
int DefineDosName(std::uint32_t flags, const char* name, const char* target);
// 1 with the name's first target, or 0 with the last error telling why (2 for a free name); the
// out string is left alone on failure.
int QueryDosName(const char* name, std::string& target);

}  // namespace platform
