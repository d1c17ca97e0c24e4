#include "sdk/DLL/Binding/ZelkApiModule.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/module.h"

namespace {

ZelkApiTable g_table;

// Stores the address of one export in its pointer; false when the library lacks it.
template <typename Pointer>
bool Bind(void* module, const char* name, Pointer* slot) {
    void* address = platform::FindModuleSymbol(module, name);
    if (address == nullptr) {
        return false;
    }
    static_assert(sizeof(Pointer) == sizeof(address));
    std::memcpy(slot, &address, sizeof(address));
    return true;
}

bool BindAll(void* module) {
#define ZELK_API_BIND(name)                    \
    if (!Bind(module, #name, &g_table.name)) { \
        return false;                          \
    }
    ZELK_API_EXPORTS(ZELK_API_BIND)
#undef ZELK_API_BIND
    return true;
}

void ClearPointers() {
#define ZELK_API_CLEAR(name) g_table.name = nullptr;
    ZELK_API_EXPORTS(ZELK_API_CLEAR)
#undef ZELK_API_CLEAR
}

}  // namespace

const ZelkApiTable& ZelkApi() {
    return g_table;
}

bool LoadApiModule() {
    return LoadApiModuleFrom(kZelkApiModuleName);
}

bool LoadApiModuleFrom(const std::string& file) {
    if (g_table.module != nullptr) {
        return true;
    }
    g_table.module = platform::LoadModule(file);
    if (g_table.module == nullptr) {
        return false;
    }
    if (BindAll(g_table.module)) {
        return true;
    }
    // The caller sees the error of the failed look-up, not whatever the clean-up leaves.
    platform::LastErrorGuard lookupError;
    UnloadApiModule();
    return false;
}

void UnloadApiModule() {
    ClearPointers();
    platform::FreeModule(g_table.module);
    g_table.module = nullptr;
}
