// A private TANDEMIX_ROOT for each test, and a logger installed in the registry library's hook
// that keeps every message.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/RegLog.h"
#include "platform/text.h"

namespace okvlib::reg::testing {

// Each access to entries_ takes the mutex, and Entries hands out a copy, so a test can walk the
// messages while others are still being written.
class MessageLog : public ILog {
public:
    struct Entry {
        std::uint32_t level;
        std::string text;
    };

    void write(std::uint32_t level, const char* format, va_list args) override {
        // The text is formatted before the lock is taken, so the lock covers only the append.
        std::string text = platform::FormatV(format, args);
        std::lock_guard guard(mutex_);
        entries_.push_back({level, std::move(text)});
    }

    std::vector<Entry> Entries() const {
        std::lock_guard guard(mutex_);
        return entries_;
    }
    bool Contains(const std::string& fragment) const {
        std::lock_guard guard(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::size_t Count() const {
        std::lock_guard guard(mutex_);
        return entries_.size();
    }
    void Clear() {
        std::lock_guard guard(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Installs a MessageLog for the test (tests may install none to show that nothing needs one).
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override { log_hook().set(&log_); }
    // The hook holds the address of a member of this fixture, so it must be cleared before the
    // fixture is destroyed.
    void TearDown() override { log_hook().set(nullptr); }

    MessageLog log_;
};

class RegFixture : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // array; afterwards folder holds the real path.
        char folder[] = "/tmp/tandemix-reglib-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        setenv("TANDEMIX_ROOT", folder, 1);
    }
    void TearDown() override {
        unsetenv("TANDEMIX_ROOT");
        // With an error_code, remove_all does not throw on a file system error, so the logger is
        // still taken out of the hook below.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        LogFixture::TearDown();
    }

    std::string root_;
};

}  // namespace okvlib::reg::testing
