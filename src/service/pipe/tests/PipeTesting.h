// Helpers shared by the transport's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/OkvException.h"

namespace okvlib::testing {

// The error object a call raised, or null.
template <typename F>
std::unique_ptr<COkvException> Raised(F&& call) {
    try {
        call();
    } catch (COkvException* e) {
        return OwnException(e);
    }
    return nullptr;
}

// Puts the whole system under a temporary folder for the life of a test.
class TemporaryRoot {
public:
    TemporaryRoot() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tandemix-pipe-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
            setenv("TANDEMIX_ROOT", path_.c_str(), 1);
        }
    }
    ~TemporaryRoot() {
        unsetenv("TANDEMIX_ROOT");
        if (!path_.empty()) {
            std::filesystem::remove_all(path_);
        }
    }
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace okvlib::testing
