#include "platform/module.h"

#include <dlfcn.h>

#include <new>

#include "platform/errors.h"
#include "platform/system.h"

namespace platform {

namespace {

void* Open(const std::string& file) noexcept {
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The program's own folder, where its run path ($ORIGIN) points.
std::string ProgramFolder() {
    const std::string program = ExecutablePath();
    const std::size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
}

}  // namespace

void* LoadModule(const std::string& file) noexcept {
    void* module = Open(file);
    // The loader searches the run path of the object that called dlopen. Where a runtime that
    // wraps dlopen stands between (the sanitizers do), that is not the program, so a plain name
    // is looked for where the program's run path leads as well: beside the program, and in the
    // lib folder beside its bin folder once installed ($ORIGIN, $ORIGIN/../lib).
    if (module == nullptr && file.find('/') == std::string::npos) {
        try {
            const std::string folder = ProgramFolder();
            for (const char* below : {"", "../lib/"}) {
                if (module == nullptr && !folder.empty()) {
                    module = Open(folder + below + file);
                }
            }
        } catch (const std::bad_alloc&) {
            module = nullptr;
        }
    }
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
