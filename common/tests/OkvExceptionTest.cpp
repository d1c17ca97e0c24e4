/*
 * Checks the exception that carries an error number, module, line and description, and the two
 * ways it travels: thrown as a heap pointer that the catcher must own, or captured in a record
 * with bounded UTF-16 texts and rethrown from there. The text form of a CLSID is checked here as
 * well.
 */
#include "common/OkvException.h"

#include <gtest/gtest.h>

#include "common/Guid.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace okvlib {
namespace {

TEST(OkvException, ExplicitAndLastErrorForms) {
    const COkvException given(87, "Channel", 120, "bad size");
    EXPECT_EQ(given.Error, 87u);
    EXPECT_EQ(given.Module, "Channel");
    EXPECT_EQ(given.Line, 120u);
    EXPECT_EQ(given.Desc, "bad size");

    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
    // Long texts make building the strings allocate; the error is still the one set before.
    const COkvException fromLast(std::string(300, 'm'), 7, std::string(5000, 'd'));
    EXPECT_EQ(fromLast.Error, platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(fromLast.Line, 7u);

    const COkvException copy(given);
    EXPECT_EQ(copy.Error, 87u);
    EXPECT_EQ(copy.Module, "Channel");
    EXPECT_EQ(copy.Desc, "bad size");
}

TEST(OkvException, OwnershipPassesToTheCatcher) {
    try {
        throw new COkvException(5, "TransferBuffer", 33);
    } catch (COkvException* caught) {
        auto owned =
            OwnException(caught);  // deleted at the end of the block; ASan would see a leak
        EXPECT_EQ(owned->Error, 5u);
        EXPECT_EQ(owned->Desc, "");
    }
}

TEST(OkvExceptionRecord, CutsTextsAt99And999Units) {
    const struct {
        std::size_t moduleLength;
        std::size_t descLength;
        std::size_t expectedModule;
        std::size_t expectedDesc;
    } cases[] = {
        {10, 10, 10, 10},     {99, 999, 99, 999}, {100, 1000, 99, 999},
        {150, 5000, 99, 999}, {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        COkvExceptionRecord record;
        // The exception is a temporary that dies with this statement, so the record must hold its
        // own copies of the texts. Lengths 99 and 999 fit whole; 150 and 5000 are cut to 99 and
        // 999.
        record.Capture(
            COkvException(2, std::string(c.moduleLength, 'M'), 11, std::string(c.descLength, 'D')));
        EXPECT_EQ(std::u16string(record.Module).size(), c.expectedModule);
        EXPECT_EQ(std::u16string(record.Desc).size(), c.expectedDesc);
        try {
            record.Rethrow();
        } catch (COkvException* caught) {
            // The rethrown exception is a pointer too and must be taken over in the same way; its
            // texts are the cut ones.
            auto owned = OwnException(caught);
            EXPECT_EQ(owned->Error, 2u);
            EXPECT_EQ(owned->Line, 11u);
            EXPECT_EQ(owned->Module, std::string(c.expectedModule, 'M'));
            EXPECT_EQ(owned->Desc, std::string(c.expectedDesc, 'D'));
        }
    }
}

// The text has 100 units, and a cut at 99 would keep half of the pair, so only the 98 letters
// remain.
TEST(OkvExceptionRecord, CutNeverSplitsASurrogatePair) {
    // 98 ASCII letters then an emoji (two units): the pair does not fit in 99 units.
    const std::string module = std::string(98, 'a') + "\xF0\x9F\x98\x80";
    COkvExceptionRecord record;
    record.Capture(COkvException(1, module, 1));
    EXPECT_EQ(std::u16string(record.Module), platform::Utf8ToUtf16(std::string(98, 'a')));
}

// The first three fields are printed as numbers and the eight bytes in order with a hyphen after
// the second, all in upper-case hex with leading zeros. That gives 32 digits, 4 hyphens and 2
// braces: 38 characters.
TEST(Clsid, RegistryTextForm) {
    const CLSID clsid{0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    const std::string text = ClsidToString(clsid);
    EXPECT_EQ(text, "{4D36E978-E325-11CE-BFC1-08002BE10318}");
    EXPECT_EQ(text.size(), 38u);
    EXPECT_EQ(ClsidToString(CLSID{}), "{00000000-0000-0000-0000-000000000000}");
}

}  // namespace
}  // namespace okvlib
