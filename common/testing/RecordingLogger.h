// A logger for tests: keeps every entry it would write, in order, and filters by level as the
// real one does.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/QmLogger.h"
#include "platform/text.h"

namespace tandemix::testing {

class RecordingLogger : public IQmLogger {
public:
    struct Entry {
        std::uint32_t level;  // kTagged for tagged entries
        std::string tag;
        std::string text;
    };
    static constexpr std::uint32_t kTagged = 0xFFFFFFFFu;

    explicit RecordingLogger(std::uint32_t level = 10) : level_(level) {}

    void VLog(std::uint32_t level, const char* format, va_list args) override {
        if (level > level_) {
            return;
        }
        Add(level, "", Format(format, args));
    }
    void VLogTag(const char* tag, const char* format, va_list args) override {
        Add(kTagged, tag != nullptr ? tag : "", Format(format, args));
    }
    void LogDump(std::uint32_t level, const std::uint8_t* data, std::uint32_t size, const char* format,
                 va_list args) override {
        if (level > level_) {
            return;
        }
        std::string text = Format(format, args);
        for (std::uint32_t i = 0; i < size; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), " %.2x", data[i]);
            text += hex;
        }
        Add(level, "", text);
    }
    bool IsEnabled(std::uint32_t level) override { return level <= level_; }

    void SetLevel(std::uint32_t level) { level_ = level; }

    std::vector<Entry> Entries() const {
        std::lock_guard guard(mutex_);
        return entries_;
    }
    // Whether any entry's text contains the fragment.
    bool Contains(const std::string& fragment) const {
        std::lock_guard guard(mutex_);
        for (const auto& entry : entries_) {
            if (entry.text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void Clear() {
        std::lock_guard guard(mutex_);
        entries_.clear();
    }

private:
    // Unlike the real logger it cuts nothing, so tests see exactly what the caller sent.
    static std::string Format(const char* format, va_list args) { return platform::FormatV(format, args); }
    void Add(std::uint32_t level, std::string tag, std::string text) {
        std::lock_guard guard(mutex_);
        entries_.push_back({level, std::move(tag), std::move(text)});
    }

    std::atomic<std::uint32_t> level_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace tandemix::testing
