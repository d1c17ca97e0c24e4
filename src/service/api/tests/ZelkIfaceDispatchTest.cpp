// The command dispatch table over the real socket, before the engine is attached: every code
// with short, exact and long packets; product commands only for a client whose own announced
// version matches; unknown codes and refused commands get no answer; a malformed packet closes
// only its own client.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/testing/RecordingLogger.h"
#include "src/service/api/ApiClientVersions.h"
#include "src/service/api/ZelkIface.h"
#include "src/service/api/tests/PacketClient.h"

namespace tandemix::testing {
namespace {

using namespace std::chrono_literals;

// Read from its high byte down, the number spells the text the tests pair with it: 05, 09, 05 is
// "5.9.5". It has to equal the version the service reports, because the version answers are
// compared with it and a client announcing it must be found compatible.
constexpr std::uint32_t kVersion = 0x00050905;

// Each test gets its own root folder and a running service without an engine. A command that
// passes the version and length checks therefore ends in status 1359, which the tests use as proof
// that it reached its handler.
class ZelkIfaceDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/tandemix-iface-XXXXXX";
        // mkdtemp writes the final name over the X's, so the array must be writable. If it fails,
        // SetUp returns here and TearDown still runs, with iface_ null and root_ empty.
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        // mkdtemp creates the folder with mode 0700; this lets other users list and enter it as
        // well.
        chmod(folder, 0755);
        setenv("TANDEMIX_ROOT", folder, 1);
        iface_ = std::make_unique<CZelkIface>(logger_);
        iface_->Run(nullptr);
    }
    void TearDown() override {
        if (iface_) {
            // Stop has to come before the reset: the destructor stops nothing, and destroying a
            // std::thread that is still joinable ends the process.
            iface_->Stop();
            iface_.reset();
        }
        unsetenv("TANDEMIX_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::unique_ptr<PacketClient> Client() {
        auto client = std::make_unique<PacketClient>(CZelkIface::SocketPath());
        // An ASSERT cannot be used in a function that returns a value, so a failed connection is
        // only recorded here and the caller still gets a client, whose sends then fail.
        EXPECT_TRUE(client->Connected());
        return client;
    }
    // Announces the version; the answer says whether it is compatible.
    static std::uint32_t Announce(PacketClient& client, std::uint32_t id, std::uint32_t version,
                                  const std::string& text) {
        EXPECT_TRUE(client.Send(VersionRequest(id, version, text)));
        auto answer = client.Answer(id);
        EXPECT_TRUE(answer.has_value());
        // The word at offset 20 is 1 for a compatible version and 0 for another. 0xFFFFFFFF stands
        // for no answer and equals neither, so a caller's comparison fails too.
        return answer ? answer->Word(20) : 0xFFFFFFFF;
    }
    // True when the request with id `probe`, sent after, is the next thing answered: whatever
    // was sent before it got no answer.
    static bool NextAnswerIs(PacketClient& client, std::uint32_t probe) {
        // Code 0 is answered even for a client that has announced nothing, so it works as a probe
        // after a refused command. Receive is used because Answer would set an unexpected packet
        // aside and hide it: if request 30 were answered, the packet read here would carry 30
        // instead of 31.
        EXPECT_TRUE(client.Send(Request(0, probe)));
        auto next = client.Receive();
        return next && next->RequestId() == probe;
    }

    std::string root_;
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
    std::unique_ptr<CZelkIface> iface_;
};

// The size word is kept apart from the number of bytes received because they can differ: a
// 708-byte version request is answered with 672 bytes whose size word still says 708.
struct AnswerCase {
    const char* name;
    std::vector<std::uint8_t> request;
    std::size_t answerBytes;
    std::uint32_t sizeWord;
    std::uint32_t status;
    std::uint32_t dataLength;
};

TEST_F(ZelkIfaceDispatchTest, EveryCodeIsAnsweredAsTheTableSaysBeforeTheEngineIsAttached) {
    auto client = Client();
    ASSERT_EQ(Announce(*client, 1, kVersion, "5.9.5"), 1u);
    // The value occupies bytes 20 to 23, and Put32 grows a shorter packet to hold it; the second
    // resize restores the requested size.
    auto withValue = [](std::uint8_t code, std::uint32_t id, std::size_t size, std::uint32_t v) {
        auto bytes = Request(code, id, size);
        Put32(bytes, 20, v);
        bytes.resize(size);
        return bytes;
    };
    // Only the bytes sent are shortened; the header keeps its old size word. The pair's 24-byte
    // record spans bytes 672 to 695, so a cut to 692 loses exactly its last word.
    const auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    // Status 87 marks a packet too short for a required argument, 1359 one that got as far as the
    // absent engine. For the update check the limit is 24 bytes, so 23 is refused. A 24-byte
    // remove request holds its first port but not the second, at 672, and is still passed on.
    const AnswerCase cases[] = {
        {"version 672", Request(0, 10), 672, 672, 0, 48},
        {"version 708 keeps its size word", Request(0, 11, 708), 672, 708, 0, 48},
        {"version of 20 bytes", Request(0, 12, 20), 672, 20, 0, 48},
        {"error state", Request(3, 13), 672, 672, 0x80004001, 0},
        {"error state 20 bytes", Request(3, 14, 20), 672, 20, 0x80004001, 0},
        {"program state", Request(4, 15), 672, 672, 1359, 0},
        {"port list", Request(100, 16), 708, 708, 1359, 0},
        {"port list 20 bytes", Request(100, 17, 20), 708, 708, 1359, 0},
        {"enable", withValue(101, 18, 672, 1), 672, 672, 1359, 0},
        {"add pair", AddPairRequest(19, 5, 6), 672, 672, 1359, 0},
        // Cut off before an argument: refused, before the engine is even asked.
        {"add pair 20 bytes", Request(102, 20, 20), 672, 672, 87, 0},
        {"add pair without its last word", cut(AddPairRequest(26, 5, 6), 692), 672, 672, 87, 0},
        {"enable 20 bytes", Request(101, 27, 20), 672, 672, 87, 0},
        {"remove pair 20 bytes", Request(103, 28, 20), 672, 672, 87, 0},
        {"remove pair without its extension", withValue(103, 29, 24, 5), 672, 672, 1359, 0},
        {"remove pair", RemovePairRequest(21, 5, 6), 672, 672, 1359, 0},
        {"remove all", Request(104, 22), 672, 672, 1359, 0},
        {"remove all 1000 bytes", Request(104, 23, 1000), 672, 672, 1359, 0},
        {"update check", withValue(200, 24, 672, 1), 672, 672, 1359, 0},
        {"update check 20 bytes", Request(200, 25, 20), 672, 672, 87, 0},
        {"update check 23 bytes", Request(200, 30, 23), 672, 672, 87, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::uint32_t id = Get32(test.request, 4);
        ASSERT_TRUE(client->Send(test.request));
        // Receive rather than Answer, so that a stray or out-of-order packet fails the case
        // instead of being skipped.
        auto answer = client->Receive();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->RequestId(), id);
        EXPECT_EQ(answer->bytes.size(), test.answerBytes);
        EXPECT_EQ(answer->SizeWord(), test.sizeWord);
        EXPECT_EQ(answer->Status(), test.status);
        EXPECT_EQ(answer->Code(), test.request[12]);
        EXPECT_EQ(answer->DataLength(), test.dataLength);
        // The 48 data bytes are four version words at offsets 20 to 35, then 32 bytes of text from
        // 36.
        if (test.request[12] == 0) {
            for (std::size_t i = 0; i < 4; ++i) {
                EXPECT_EQ(answer->Word(20 + 4 * i), kVersion);
            }
            EXPECT_EQ(answer->Text(36), "5.9.5");
        }
    }
    // A code outside the table: logged, never answered.
    ASSERT_TRUE(client->Send(Request(50, 30)));
    EXPECT_TRUE(NextAnswerIs(*client, 31));
    EXPECT_TRUE(logger_->Contains("Unknown API command 50 received. Skipped."));
    // Announce is the only step here that reads through Answer, so an empty list means nothing
    // arrived ahead of the version answer.
    EXPECT_TRUE(client->Skipped().empty());
}

TEST_F(ZelkIfaceDispatchTest, TheVersionAnswerAndAnExchangeWithoutARecord) {
    auto client = Client();
    ASSERT_TRUE(client->Send(VersionRequest(1, kVersion, "5.9.5")));
    auto answer = client->Answer(1);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->bytes.size(), 708u);
    EXPECT_EQ(answer->SizeWord(), 708u);
    EXPECT_EQ(answer->Status(), 0u);
    // 40 is the 4-byte verdict at offset 20 plus the 36-byte version record at 672, itself a
    // 4-byte number and 32 bytes of text.
    EXPECT_EQ(answer->DataLength(), 40u);
    EXPECT_EQ(answer->Word(20), 1u);
    EXPECT_EQ(answer->Word(672), kVersion);
    EXPECT_EQ(answer->Text(676), "5.9.5");
    // A 672-byte exchange carries no version: it is refused and the version announced before
    // stays, so this client's product commands are still served.
    ASSERT_TRUE(client->Send(Request(105, 2)));
    answer = client->Answer(2);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Status(), 87u);
    EXPECT_EQ(answer->bytes.size(), 672u);
    ASSERT_TRUE(client->Send(Request(100, 3)));
    answer = client->Answer(3);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Status(), 1359u);
    // A silent client's exchange of 672 bytes leaves it without a version of its own.
    auto silent = Client();
    ASSERT_TRUE(silent->Send(Request(105, 1)));
    answer = silent->Answer(1);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Status(), 87u);
    ASSERT_TRUE(silent->Send(Request(100, 2)));
    EXPECT_TRUE(NextAnswerIs(*silent, 3));
    EXPECT_TRUE(logger_->Contains("ERROR: Unknown API version incompatible with service"));
}

// Three connections stay open together and take turns for each code, so a version kept for the
// whole service instead of per connection would show up as a wrong answer or a wrong silence.
TEST_F(ZelkIfaceDispatchTest, ProductCommandsAreRefusedPerClientVersion) {
    auto current = Client();
    auto older = Client();
    auto silent = Client();
    ASSERT_EQ(Announce(*current, 1, kVersion, "5.9.5"), 1u);
    // Another client's older version, with control characters in its text that fill all 32
    // bytes, mutes only that client.
    std::string text = "5.9\x1b[2J\n";
    // The literal has 8 characters, so 24 x's fill the field and leave no terminating zero.
    text.resize(32, 'x');
    ASSERT_EQ(Announce(*older, 1, 0x00050904, text), 0u);
    for (std::uint8_t code : {100, 101, 102, 103, 104}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(older->Send(Request(code, 2)));
        EXPECT_TRUE(NextAnswerIs(*older, 3));
        ASSERT_TRUE(silent->Send(Request(code, 2)));
        EXPECT_TRUE(NextAnswerIs(*silent, 3));
        ASSERT_TRUE(current->Send(Request(code, 2)));
        auto answer = current->Receive();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->RequestId(), 2u);
        // A 672-byte add carries no pair: refused as cut short.
        EXPECT_EQ(answer->Status(), code == 102 ? 87u : 1359u);
    }
    // The older client's text is logged cut to its 32 bytes, with no control character.
    std::string refusal;
    // The older client is refused once per code, and the last matching entry is kept. The silent
    // client's refusals begin with "ERROR: Unknown API version" and do not match.
    for (const auto& entry : logger_->Entries()) {
        if (entry.text.find("ERROR: API version ") != std::string::npos) {
            refusal = entry.text;
        }
    }
    const std::string expected =
        "ERROR: API version 5.9?[2J?" + std::string(24, 'x') + " incompatible with service";
    EXPECT_NE(refusal.find(expected), std::string::npos) << refusal;
    EXPECT_TRUE(
        logger_->Contains("Api version [0x50904] is not compatible with service version "
                          "[0x50905]."));
    // Announcing the current version again serves that client again.
    ASSERT_EQ(Announce(*older, 4, kVersion, "5.9.5"), 1u);
    ASSERT_TRUE(older->Send(Request(104, 5)));
    auto answer = older->Answer(5);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Status(), 1359u);
}

TEST_F(ZelkIfaceDispatchTest, AMalformedPacketClosesOnlyItsClient) {
    auto good = Client();
    ASSERT_EQ(Announce(*good, 1, kVersion, "5.9.5"), 1u);
    struct Malformed {
        const char* name;
        std::vector<std::uint8_t> raw;
    };
    std::vector<std::uint8_t> shortFrame;
    Put32(shortFrame, 0, 19);
    // 19 bytes is one short of the 20-byte header.
    shortFrame.resize(4 + 19, 0x41);
    std::vector<std::uint8_t> hugeFrame;
    // The frame promises about 2 GiB but only 60 bytes follow. The service has to close on the
    // length alone; if it waited for the rest, WaitClosed would time out.
    Put32(hugeFrame, 0, 0x7FFFFFF0);
    hugeFrame.resize(64, 0);
    std::vector<std::uint8_t> garbage;
    for (int i = 0; i < 64; ++i) {
        // The first four bytes come out as F7, D2, BD, 98, which read as a little-endian frame
        // length give 0x98BDD2F7, again far too large.
        garbage.push_back(static_cast<std::uint8_t>(0xF7 ^ (i * 37)));
    }
    const Malformed cases[] = {
        {"19-byte packet", shortFrame},
        {"huge frame length", hugeFrame},
        {"garbage", garbage},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto bad = Client();
        ASSERT_TRUE(bad->SendRaw(test.raw));
        EXPECT_TRUE(bad->WaitClosed());
        // Code 4 is answered with 1359 without an engine, so this status shows that the other
        // connection is still being served.
        ASSERT_TRUE(good->Send(Request(4, 2)));
        auto answer = good->Answer(2);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->Status(), 1359u);
    }
    EXPECT_TRUE(logger_->Contains("Wrong packet received from API ("));
}

TEST(ApiClientVersionsTest, TextsAreBoundedAndPrintable) {
    tandemix::protocol::QmZelkVersion version;
    EXPECT_EQ(CApiClientVersions::PrintableText(version), "");
    // With no zero in the field, the text has to end at the 32-byte bound.
    const std::string full(32, '\x07');
    std::memcpy(version.Text.data(), full.data(), 32);
    EXPECT_EQ(CApiClientVersions::PrintableText(version), std::string(32, '?'));
    const char withNul[] = "5.9.5\0hidden";
    version.Text = {};
    std::memcpy(version.Text.data(), withNul, sizeof withNul);
    EXPECT_EQ(CApiClientVersions::PrintableText(version), "5.9.5");
    version.Text = {};
    // The check goes byte by byte: the two bytes of one UTF-8 letter become two question marks,
    // and the delete character 0x7F a third.
    std::memcpy(version.Text.data(), "v\xc3\xa9\x7f", 4);
    EXPECT_EQ(CApiClientVersions::PrintableText(version), "v???");

    CApiClientVersions versions;
    versions.Store(1, {0x00050905, {}});
    versions.Store(2, {0x00050904, {}});
    EXPECT_EQ(versions.Get(1).Version, 0x00050905u);
    EXPECT_EQ(versions.Get(2).Version, 0x00050904u);
    versions.Forget(2);
    // A forgotten connection reads as version 0, and the count below shows that asking for it does
    // not add an entry again.
    EXPECT_EQ(versions.Get(2).Version, 0u);
    EXPECT_EQ(versions.Count(), 1u);
}

}  // namespace
}  // namespace tandemix::testing
