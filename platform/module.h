// Shared libraries loaded while the program runs, and their exported names.
#pragma once

#include <string>

namespace platform {

// Loads a shared library. A plain file name is searched the system's way (LD_LIBRARY_PATH, the
// program's run path, so a library beside the program is found through $ORIGIN, then the system's
// folders), and then in the program's own folder and the lib folder beside it (../lib, where an
// installed program's run path leads); a name with a slash is taken as a path. nullptr
// and ERROR_MOD_NOT_FOUND when it cannot be loaded.
void* LoadModule(const std::string& file) noexcept;

// The address of an exported name of a loaded module; nullptr and ERROR_PROC_NOT_FOUND when the
// module does not export it.
void* FindModuleSymbol(void* module, const char* name) noexcept;

// Releases a module that LoadModule returned; nullptr is ignored. The last error is kept.
void FreeModule(void* module) noexcept;

// True while the library at this path is loaded in the process; asking loads nothing.
bool IsModuleLoaded(const std::string& file) noexcept;

}  // namespace platform
