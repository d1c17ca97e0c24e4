/*
 * Checks how the base logger builds an entry, using a recording logger that stores the text uncut.
 * An entry is the place, the object's description and the formatted text, joined by colons. The
 * tests also cover a missing logger, a filtered level and overlong text.
 */
#include "common/BaseLogger.h"

#include <gtest/gtest.h>

#include "common/testing/RecordingLogger.h"
#include "platform/text.h"

namespace CommonHelper::QmLogger {
namespace {

using tandemix::testing::RecordingLogger;

class Described : public CBaseLogger {
public:
    explicit Described(QmLoggerPtr logger) { m_pLogger = std::move(logger); }
    std::string GetDescription() override {
        // Counting the calls lets a test prove that no description is built when there is no
        // logger to receive it.
        ++descriptions;
        return PlainDescription(this);
    }
    int descriptions = 0;
};

TEST(CBaseLogger, PrefixesWhereAndDescription) {
    auto logger = std::make_shared<RecordingLogger>();
    Described object(logger);
    object.Log(2, "CPoolThread<int>::CPoolThread: (53)", "Constructor start... %d", 7);
    object.Log(2, "X::Y: (1)", "%s", "");
    const auto entries = logger->Entries();
    ASSERT_EQ(entries.size(), 2u);
    const std::string description = "[object: 0x" + platform::PointerText(&object) + "]";
    EXPECT_EQ(entries[0].text,
              "CPoolThread<int>::CPoolThread: (53): " + description + ": Constructor start... 7");
    EXPECT_EQ(entries[1].text, "X::Y: (1): " + description + ": ");  // empty text still logged
}

TEST(CBaseLogger, WithoutLoggerNothingIsDescribed) {
    Described object(nullptr);
    object.Log(0, "X::Y: (1)", "text");
    EXPECT_EQ(object.descriptions, 0);
}

TEST(CBaseLogger, FilteredTraceWritesNothingAndLongTextIsCut) {
    auto logger = std::make_shared<RecordingLogger>(3);
    Described object(logger);
    object.Log(4, "X::Y: (1)", "trace");
    EXPECT_TRUE(logger->Entries().empty());
    object.Log(0, "W", "%s", std::string(5000, 'x').c_str());
    const auto entries = logger->Entries();
    ASSERT_EQ(entries.size(), 1u);
    // The two searches together fix the cut exactly: 4095 of the 5000 characters are kept, not one
    // more. The cut must come from CBaseLogger, as the recording logger makes none.
    EXPECT_NE(entries[0].text.find(std::string(4095, 'x')), std::string::npos);
    EXPECT_EQ(entries[0].text.find(std::string(4096, 'x')), std::string::npos);
}

}  // namespace
}  // namespace CommonHelper::QmLogger
