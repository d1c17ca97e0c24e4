// A loaded shared library, unloaded when the holder is reset or destroyed.
#pragma once

#include <dlfcn.h>

namespace okvlib {

// Owns one dlopen handle and passes it to dlclose when the holder is reset, destroyed or given a
// new handle. Copying is deleted so that two holders do not unload the same handle; null means
// nothing is held, so Reset may be repeated.
class CModuleHolder {
public:
    CModuleHolder() = default;
    explicit CModuleHolder(void* module) : module_(module) {}
    ~CModuleHolder() { Reset(); }
    CModuleHolder(const CModuleHolder&) = delete;
    CModuleHolder& operator=(const CModuleHolder&) = delete;

    void* Get() const noexcept { return module_; }
    explicit operator bool() const noexcept { return module_ != nullptr; }

    void Reset() {
        if (module_ != nullptr) {
            dlclose(module_);
        }
        module_ = nullptr;
    }

    CModuleHolder& operator=(void* module) {
        Reset();
        module_ = module;
        return *this;
    }

private:
    void* module_ = nullptr;
};

}  // namespace okvlib

using okvlib::CModuleHolder;
