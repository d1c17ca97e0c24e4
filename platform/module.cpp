#include "platform/module.h"

#include <dlfcn.h>

#include "platform/errors.h"

namespace platform {

void* LoadModule(const std::string& file) noexcept {
    void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
    }
    return module;
}

void* FindModuleSymbol(void* module, const char* name) noexcept {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    dlerror();
    void* address = dlsym(module, name);
    if (address == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
    }
    return address;
}

void FreeModule(void* module) noexcept {
    if (module != nullptr) {
        dlclose(module);
    }
}

bool IsModuleLoaded(const std::string& file) noexcept {
    void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) {
        return false;
    }
    dlclose(module);
    return true;
}

}  // namespace platform
