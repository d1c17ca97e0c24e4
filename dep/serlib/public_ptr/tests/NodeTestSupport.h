// Small helpers shared by the node tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/OkvException.h"
#include "dep/serlib/stream/ZelStream.h"

namespace tandemix::testing {

// Any error number is accepted.
inline constexpr std::uint32_t kAnyError = 0xFFFFFFFFu;

// Runs the call and expects it to throw an error object with the given error, module and line.
template <class Call>
void ExpectOkvError(Call&& call, std::uint32_t error, const std::string& module,
                    std::uint32_t line) {
    try {
        call();
        ADD_FAILURE() << "no error object thrown";
    } catch (COkvException* caught) {
        const auto owned = okvlib::OwnException(caught);
        if (error != kAnyError) {
            EXPECT_EQ(owned->Error, error);
        }
        EXPECT_EQ(owned->Module, module);
        EXPECT_EQ(owned->Line, line);
        EXPECT_EQ(owned->Desc, "");
    }
}

// A stream built from records.
inline std::vector<std::uint8_t> Stream(std::initializer_list<serlib::ZelRecord> records) {
    std::vector<std::uint8_t> stream;
    for (const auto& record : records) {
        EXPECT_TRUE(serlib::AppendRecord(stream, record));
    }
    return stream;
}

}  // namespace tandemix::testing
