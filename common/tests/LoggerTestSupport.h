// A temporary system root for logger tests, and helpers to read what the logger wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tandemix::testing {

// SetUp points TANDEMIX_ROOT at a fresh directory before each test and TearDown removes it, so
// tests share no log files. The time zone is saved and put back because a test may change TZ.
class TempRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tandemix-log-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        setenv("TANDEMIX_ROOT", root_.c_str(), 1);
        const char* zone = std::getenv("TZ");
        // An unset TZ differs from an empty one, so the flag is kept beside the text.
        hadZone_ = zone != nullptr;
        savedZone_ = hadZone_ ? zone : "";
    }
    void TearDown() override {
        unsetenv("TANDEMIX_ROOT");
        if (hadZone_) {
            setenv("TZ", savedZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        std::error_code ignored;
        // The error code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(root_, ignored);
    }

    static std::string ReadFile(const std::string& path) {
        // Binary mode keeps CR LF as it was written. A file that cannot be opened gives an empty
        // text.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void WriteFile(const std::string& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }

    // The lines of a log file, split at CR LF; a CR or LF alone is kept in its line.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            lines.push_back(text.substr(start, end - start));
        }
        // A last line without CR LF is kept, but a closing CR LF adds no empty line.
        if (start < text.size()) {
            lines.push_back(text.substr(start));
        }
        return lines;
    }

    std::string root_;

private:
    bool hadZone_ = false;
    std::string savedZone_;
};

}  // namespace tandemix::testing
