// The update information reader on the fixtures in update/: what a document of each kind gives.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "src/shell/UpdateInfoReader.h"

namespace zelk {
namespace {

// A missing fixture is reported by name and read as empty text. EXPECT is used because ASSERT
// cannot stand in a function that returns a value. Binary mode keeps the line breaks as they are
// in the file.
std::string Fixture(const std::string& name) {
    std::ifstream file(std::string(ZELK_UPDATE_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.is_open()) << name;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The start values are ones Parse would not give, so a test that expects "" or 0 also proves that
// Parse wrote the field.
struct ReadResult {
    bool ok = false;
    std::string latest = "unset";
    std::string whatsNew = "unset";
    std::string package = "unset";
    std::uint64_t releaseTime = 99;
    std::string compatible = "unset";
};

// The reader gets a pointer and a length, and the document outlives it here. "msiarm64" is the
// element whose text becomes the package name.
ReadResult Read(const std::string& document, const char* installed = "5.9.5") {
    CUpdateInfoReader reader(document.data(), document.size(), ParseVersionText(installed),
                             "msiarm64");
    ReadResult result;
    result.ok = reader.Parse(&result.latest, &result.whatsNew, &result.package, &result.releaseTime,
                             &result.compatible);
    return result;
}

// Seconds in a day; 20802 * 86400 = 1797292800, the same moment the major-128 test expects as its
// release time.
constexpr std::uint64_t kDay = 86400;
// 2026-12-15, 00:00 UTC.
constexpr std::uint64_t k20261215 = 20802 * kDay;

TEST(ParseVersionText, PacksFourNumbersLowBitsFirstNumberHighest) {
    const struct {
        const char* text;
        std::uint32_t packed;
    } cases[] = {
        {"5.9.5", 0x05090500u},   {"5.9.6.1", 0x05090601u},
        {"5", 0x05000000u},       {"1.2.3.4.5", 0x01020304u},
        {" 5.9", 0x05090000u},    {"", 0u},
        {"v5.9.5", 0u},           {"5.x.5", 0x05000000u},
        {"128.0.1", 0x80000100u}, {"255.255.255.255", 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseVersionText(c.text), c.packed) << c.text;
    }
    // 256 is 0x100 and only its low byte is kept, so the part becomes 0 and nothing carries into
    // the 9.
    EXPECT_EQ(ParseVersionText("5.9.256"), ParseVersionText("5.9.0"));
    EXPECT_GT(ParseVersionText("5.9.6.1"), ParseVersionText("5.9.6"));
    // Unsigned: a major version of 128 or more is newer than 5.9.5.
    EXPECT_GT(ParseVersionText("128.0.1"), ParseVersionText("5.9.5"));
    // 200 packs to 0xC8000000 and the other to 0x7FFFFFFF; compared as signed numbers, the first
    // would be negative and the order reversed.
    EXPECT_GT(ParseVersionText("200"), ParseVersionText("127.255.255.255"));
}

// Both 5.9.7 and 5.9.6 are above the installed 5.9.5. Their texts are joined in document order
// with two empty lines between, while the single values come from the first entry.
TEST(UpdateInfoReader, TwoNewerEntriesGiveTheWhatsNewTextOfBothInOrder) {
    const ReadResult r = Read(Fixture("two-newer.xml"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.latest, "5.9.7");
    EXPECT_EQ(r.whatsNew,
              "Version 5.9.7. 2026-12-15\r\nFaster pairs.\r\nFewer surprises.\r\n\r\n\r\n"
              "Version 5.9.6. 2026-11-01\r\nFirst fixes.");
    EXPECT_EQ(r.package, "tandemix-5.9.7.msi");  // the first applicable entry's
    EXPECT_EQ(r.compatible, "5.9.0");            // the first one read
    EXPECT_EQ(r.releaseTime, k20261215);         // the first date read
}

TEST(UpdateInfoReader, TheFirstVersionNotNewerStopsTheReading) {
    // Installed 5.9.6: 5.9.7 is reported, 5.9.6 stops, the 5.9.8 after it is never read.
    const ReadResult r = Read(Fixture("two-newer.xml"), "5.9.6");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.latest, "5.9.7");
    EXPECT_EQ(r.whatsNew, "Version 5.9.7. 2026-12-15\r\nFaster pairs.\r\nFewer surprises.");
}

// In the last row the first entry, 5.9.7, is already not newer than 5.9.8, so reading stops there
// with nothing to report. The texts must come back empty in the failing row too, not left at
// "unset".
TEST(UpdateInfoReader, NothingNewerIsValidOnlyWithTextDirectlyInProduct) {
    const struct {
        const char* fixture;
        const char* installed;
        bool ok;
    } cases[] = {
        {"up-to-date.xml", "5.9.5", true},
        {"up-to-date-compact.xml", "5.9.5", false},
        {"two-newer.xml", "5.9.8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " over " + c.installed);
        const ReadResult r = Read(Fixture(c.fixture), c.installed);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.latest, "");
        EXPECT_EQ(r.whatsNew, "");
        EXPECT_EQ(r.package, "");
        EXPECT_EQ(r.compatible, "");
    }
    // An installed 5.9.256 reads as 5.9.0: both see 5.9.7 and 5.9.6 as newer.
    const ReadResult over256 = Read(Fixture("two-newer.xml"), "5.9.256");
    EXPECT_EQ(over256.latest, "5.9.7");
    EXPECT_EQ(over256.whatsNew, Read(Fixture("two-newer.xml"), "5.9.0").whatsNew);
}

TEST(UpdateInfoReader, ANewerOriginKeepsTheEntryButGivesNoPackage) {
    const ReadResult r = Read(Fixture("newer-origin.xml"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.latest, "5.9.8");
    // Without a date the entry's text follows the version on the same line; with one, the date and
    // a line break come between.
    EXPECT_EQ(r.whatsNew, "Version 5.9.8. Needs 5.9.6 first.");
    EXPECT_EQ(r.package, "");
    // Installed 5.9.6 is not older than that origin: the package is offered.
    EXPECT_EQ(Read(Fixture("newer-origin.xml"), "5.9.6").package, "tandemix-5.9.8.msi");
}

// The fourth part decides here: 0x05090601 is above 0x05090600.
TEST(UpdateInfoReader, VersionsPastFourPartsAndMajor128AreNewer) {
    const ReadResult dotted = Read(
        "<product>\n<update>\n<version>5.9.6.1</version><whatsnew>patch</whatsnew>"
        "</update></product>",
        "5.9.6");
    EXPECT_TRUE(dotted.ok);
    EXPECT_EQ(dotted.latest, "5.9.6.1");

    const ReadResult major = Read(Fixture("major-128.xml"));
    ASSERT_TRUE(major.ok);
    EXPECT_EQ(major.latest, "128.0.1");
    EXPECT_EQ(major.package, "tandemix-128.msi");
    // The first build time is taken; a second one and a later date change nothing.
    EXPECT_EQ(major.releaseTime, 1797292800u);
    // The text shows the entry's date, 2027-01-01, although the release time stays at the earlier
    // build time.
    EXPECT_EQ(major.whatsNew, "Version 128.0.1. 2027-01-01\r\nA big step.");
}

// Searching backwards from position 0 tests for a prefix. What follows the second date is left
// open, as it depends on how much text the parser hands over before the end.
TEST(UpdateInfoReader, ADocumentThatStopsEarlyIsReadAsFarAsItGoes) {
    const ReadResult r = Read(Fixture("truncated.xml"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.latest, "5.9.7");
    EXPECT_EQ(r.whatsNew.rfind(
                  "Version 5.9.7. 2026-12-15\r\nFaster pairs.\r\nFewer surprises.\r\n\r\n\r\n"
                  "Version 5.9.6. 2026-11-01\r\n",
                  0),
              0u)
        << r.whatsNew;
}

// Unlike a document that merely stops early, broken markup fails the whole reading and gives no
// text, even after a newer version was read, as in the last document with its undefined entity.
TEST(UpdateInfoReader, MalformedMarkupAndEmptyDocumentsFail) {
    const ReadResult malformed = Read(Fixture("malformed.xml"));
    EXPECT_FALSE(malformed.ok);
    EXPECT_EQ(malformed.whatsNew, "");
    for (const char* document : {"", "<product>\n<a></b></product>", "\x01garbage",
                                 "<product>\n<update><version>6.0</version>&bogus;"}) {
        SCOPED_TRACE(document);
        EXPECT_FALSE(Read(document).ok);
    }
}

// Of the 1500 characters 477 are dropped. The entry stands directly in <product>, without
// <update>, and is still read.
TEST(UpdateInfoReader, TextsAreCutAndLineBreaksBecomeCrLf) {
    const std::string longText(1500, 'x');
    const ReadResult r = Read("<product><version>6.0</version><whatsnew>" + longText +
                              "</whatsnew><date>31/2/2026</date></product>");
    ASSERT_TRUE(r.ok);
    // A piece is cut to 1023 bytes; a date that does not exist adds only its line break.
    EXPECT_EQ(r.whatsNew, "Version 6.0. " + std::string(1023, 'x') + "\r\n");
    // 31 February gives no time, so the field is set to 0, not left at 99.
    EXPECT_EQ(r.releaseTime, 0u);
}

// The line break stands in <product>, not in <update>, so the version is reported but its package
// is not.
TEST(UpdateInfoReader, ACompactUpdateWithoutDirectTextOffersNoPackage) {
    const ReadResult r = Read(
        "<product>\n<update><version>6.0</version><msiarm64>p.msi</msiarm64></update></product>");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.latest, "6.0");
    EXPECT_EQ(r.package, "");
}

}  // namespace
}  // namespace zelk
