// The client API library bound while the program runs. The console utility and the manager do not
// link libqmzelkapi.so: they load it by its plain name (found beside the program through the run
// path) and bind all 24 exports by name, in one fixed order, into one process-wide table. Binding
// is all or nothing: either the module and every pointer are set, or the module is released and
// every pointer is null.
//
// Loading and unloading run on the main thread, before the first call through the table and after
// the last; the table is read without locks by every thread that calls the API.
#pragma once

#include <string>

#include "sdk/DLL/API/qmzelkapi.h"

// Every export of the library, in binding order (also the order in which a missing one is found).
#define ZELK_API_EXPORTS(X)        \
    X(QmZelkApiInit)               \
    X(QmZelkApiUninit)             \
    X(QmZelkGetLastError)          \
    X(QmZelkGetErrorMessageA)      \
    X(QmZelkGetErrorMessageW)      \
    X(QmZelkGetInfo)               \
    X(QmZelkEnumPhysical)          \
    X(QmZelkGetPhysical)           \
    X(QmZelkGetPhysicalInfo)       \
    X(QmZelkEnumPairs)             \
    X(QmZelkGetPair)               \
    X(QmZelkGetPairInfo)           \
    X(QmZelkSetPair)               \
    X(QmZelkSetPairEx)             \
    X(QmZelkSetLoopback)           \
    X(QmZelkRemovePair)            \
    X(QmZelkRemoveLoopback)        \
    X(QmZelkRemoveAll)             \
    X(QmZelkSetCheckUpdate)        \
    X(QmZelkEnable)                \
    X(QmZelkIsEnabled)             \
    X(QmZelkGetApiVersion)         \
    X(QmZelkGetRequiredApiVersion) \
    X(QmZelkGetProgramState)

// The module handle and one pointer per export, typed as the header declares the export.
struct ZelkApiTable {
    void* module = nullptr;
#define ZELK_API_POINTER(name) decltype(&::name) name = nullptr;
    ZELK_API_EXPORTS(ZELK_API_POINTER)
#undef ZELK_API_POINTER
};

// The library's file name.
inline constexpr char kZelkApiModuleName[] = "libqmzelkapi.so";

// The process-wide table; call through it only while LoadApiModule has succeeded.
const ZelkApiTable& ZelkApi();

// Loads kZelkApiModuleName and binds every export. TRUE at once when the table is bound already.
// On failure nothing is bound, the library is released and the last error is that of the failed
// load (ERROR_MOD_NOT_FOUND) or of the first missing name (ERROR_PROC_NOT_FOUND).
bool LoadApiModule();
// The same for a library given by file name or path.
bool LoadApiModuleFrom(const std::string& file);

// Clears every pointer and releases the library; does nothing when nothing is loaded.
void UnloadApiModule();
