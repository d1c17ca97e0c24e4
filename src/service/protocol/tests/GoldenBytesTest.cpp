// Every request, answer and notification layout against bytes written out by hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/service/protocol/ApiAnswers.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/ApiNotifications.h"
#include "src/service/protocol/ApiRequests.h"
#include "src/service/protocol/tests/PacketImage.h"

namespace tandemix::protocol {
namespace {

using testing::FirstDifference;
using testing::PacketImage;

// The four bytes all differ, so a swapped byte order or a shifted field shows up in every image
// that contains the id.
constexpr std::uint32_t kId = 0x01020304;  // request id of every request below
const std::initializer_list<std::uint8_t> kIdBytes = {0x04, 0x03, 0x02, 0x01};
// The packed version 0x00050905 with its lowest byte first.
const std::initializer_list<std::uint8_t> kVersionBytes = {0x05, 0x09, 0x05, 0x00};

// The records used in lists, and their images.
const QmZelkPortRecord kEnd5{{5, 6, 1, 2, 1, 0}, 0, 0, 1, 1, 0x1234, 0};
// The other end of the same pair, closed, so its process id is the no-process value 0xFFFFFFFF.
const QmZelkPortRecord kEnd6{{6, 5, 1, 2, 1, 0}, 0, 0, 1, 0, 0xFFFFFFFF, 0};
// An enumerated port without a partner: both physical words are 1 and the words for virtual ports
// keep their unfilled values.
const QmZelkPortRecord kPhysical3{{3, 0, 0, 0, 0, 0}, 1, 1, 0, 0, 0xFFFFFFFF, 0};
// The first row is the 24-byte pair and the second the six state words. The process id 0x1234
// appears as 0x34, 0x12 in the fifth word of the second row.
const std::initializer_list<std::uint8_t> kEnd5Bytes = {
    5, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1,    0,    0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0};
const std::initializer_list<std::uint8_t> kEnd6Bytes = {
    6, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1,    0,    0,    0,    0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
const std::initializer_list<std::uint8_t> kPhysical3Bytes = {
    3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0,
    1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};

// One packet to build and the bytes it must have. The packet is built by a function so that this
// happens inside the loop, where a failure is reported with the name of its case.
struct Case {
    std::string name;
    std::function<ApiPacket()> build;
    PacketImage expected;
};

void ExpectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiPacket packet = c.build();
        // Both checks are non-fatal, so one wrong layout does not hide the results of the cases
        // after it.
        EXPECT_EQ(packet.Size(), c.expected.Bytes().size());
        // FirstDifference reports a position, with -1 standing for equal, so a failure points at
        // the offset of the wrong byte and does not print hundreds of them.
        EXPECT_EQ(FirstDifference(packet.Bytes(), c.expected.Bytes()), -1);
    }
}

// The builders leave the request id 0, as the sender has to set it; this plays the sender's part.
ApiPacket WithId(ApiPacket packet) {
    packet.SetRequestId(kId);
    return packet;
}

// A 672-byte request without arguments.
PacketImage PlainRequest(std::uint8_t code) {
    // The size word is 672 = 0x02A0, hence 0xA0, 0x02. Cases with arguments or a status add their
    // bytes to this image.
    return PacketImage(672).At(0, {0xA0, 0x02, 0, 0}).At(4, kIdBytes).At(12, {code});
}

// Checks the client's builders. Requests with an extension have 708 = 0x02C4 bytes and a data
// length that counts their arguments: 24 for a pair, 8 for two ports, 36 for a version. Codes are
// written as plain numbers in the expected images, so a changed constant fails here as well.
TEST(GoldenBytes, Requests) {
    ExpectCases({
        {"nServiceGetVersion",
         [] { return WithId(BuildRequest(QmServiceApi::nServiceGetVersion)); }, PlainRequest(0)},
        {"nServiceGetErrorState",
         [] { return WithId(BuildRequest(QmServiceApi::nServiceGetErrorState)); }, PlainRequest(3)},
        {"nServiceGetProgramState",
         [] { return WithId(BuildRequest(QmServiceApi::nServiceGetProgramState)); },
         PlainRequest(4)},
        {"nServiceGetPorts", [] { return WithId(BuildRequest(ZelkServiceApi::nServiceGetPorts)); },
         PlainRequest(100)},
        {"nServiceRemoveAll",
         [] { return WithId(BuildRequest(ZelkServiceApi::nServiceRemoveAll)); }, PlainRequest(104)},
        {"nServiceEnablePorts", [] { return WithId(BuildEnablePortsRequest(0x11223344)); },
         PlainRequest(101).At(20, {0x44, 0x33, 0x22, 0x11})},
        {"nServiceAddPair",
         [] {
             // The last member has four different bytes, which shows both its byte order and its
             // place at the end of the pair.
             return WithId(BuildAddPairRequest({5, 6, 1, 2, 1, 0x0A0B0C0D}));
         },
         PacketImage(708)
             .At(0, {0xC4, 0x02, 0, 0})
             .At(4, kIdBytes)
             .At(12, {102})
             .At(16, {24, 0, 0, 0})
             .At(672, {5, 0, 0, 0, 6, 0, 0, 0, 1,    0,    0,    0,
                       2, 0, 0, 0, 1, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A})},
        {"nServiceRemovePair", [] { return WithId(BuildRemovePairRequest(5, 0x106)); },
         PacketImage(708)
             .At(0, {0xC4, 0x02, 0, 0})
             .At(4, kIdBytes)
             .At(12, {103})
             .At(16, {8, 0, 0, 0})
             .At(20, {5, 0, 0, 0})
             .At(672, {0x06, 0x01, 0, 0})},
        {"nServiceInformApiVersion",
         [] { return WithId(BuildInformApiVersionRequest(QmZelkVersion::ThisProgram())); },
         PacketImage(708)
             .At(0, {0xC4, 0x02, 0, 0})
             .At(4, kIdBytes)
             .At(12, {105})
             .At(16, {36, 0, 0, 0})
             .At(672, kVersionBytes)
             .Text(676, "5.9.5")},
        {"nSetCheckUpdate", [] { return WithId(BuildSetCheckUpdateRequest(7)); },
         PlainRequest(200).At(20, {7, 0, 0, 0})},
    });
}

// The service's working packet for a request as the client library sends it, or as given.
ApiRequest Received(const ApiPacket& sent) {
    ApiRequest request;
    // An ASSERT macro cannot be used here, because it returns without a value and this function
    // returns a request.
    EXPECT_EQ(ApiRequest::Read(sent.Data(), sent.Size(), &request), PacketResult::eOk);
    return request;
}

ApiPacket Answered(const ApiPacket& sent, const std::function<void(ApiPacket&)>& answer) {
    // The id is set before the request is read, so an expected image containing it shows that the
    // answer kept the id of its request.
    ApiRequest request = Received(WithId(sent));
    answer(request.Packet());
    // Returns a copy, since the request holding the working packet ends with this function.
    return request.Packet();
}

// A request of `size` bytes with `code`, its size word 708 or as the client would write it.
ApiPacket OddRequest(std::uint8_t code, std::size_t size, std::uint32_t sizeWord) {
    ApiPacket packet(size);
    // The size word is given separately from the real size, so a case can tell whether an answer
    // keeps it or rewrites it. The request id is 0 until Answered sets it.
    packet.SetHeader({sizeWord, 0, 0, code, 0});
    return packet;
}

// Checks the service's answers as written over a received request. What an answer does not
// overwrite stays from the request, so several images still show the argument at offset 20. The
// answers differ in length: short ones and the service version have 672 bytes, while a failed port
// list and the answer to the client's version have 708.
TEST(GoldenBytes, Answers) {
    // The version block starts at offset 20 with four equal numbers, followed by the text at 20 +
    // 16 = 36; 48 is its data length. The case after the plain one reuses this image and changes
    // only the size word, which stays 708 although the answer is cut to 672 bytes.
    const PacketImage serviceVersion = PacketImage(672)
                                           .At(0, {0xA0, 0x02, 0, 0})
                                           .At(4, kIdBytes)
                                           .At(12, {0})
                                           .At(16, {48, 0, 0, 0})
                                           .At(20, kVersionBytes)
                                           .At(24, kVersionBytes)
                                           .At(28, kVersionBytes)
                                           .At(32, kVersionBytes)
                                           .Text(36, "5.9.5");
    ExpectCases({
        {"nServiceGetVersion", [] { return Answered(BuildRequest(0), AnswerServiceVersion); },
         serviceVersion},
        {"nServiceGetVersion from 708 bytes keeps its size word",
         [] { return Answered(OddRequest(0, 708, 708), AnswerServiceVersion); },
         PacketImage(serviceVersion).At(0, {0xC4, 0x02, 0, 0})},
        {"nServiceGetErrorState", [] { return Answered(BuildRequest(3), AnswerErrorState); },
         PlainRequest(3).At(8, {0x01, 0x40, 0x00, 0x80})},
        {"nServiceGetProgramState",
         [] { return Answered(BuildRequest(4), [](ApiPacket& p) { AnswerProgramState(p, 1); }); },
         PlainRequest(4).At(16, {8, 0, 0, 0}).At(20, {1, 0, 0, 0})},
        {"nServiceGetProgramState without an engine",
         [] { return Answered(BuildRequest(4), AnswerProgramStateUnavailable); },
         PlainRequest(4).At(8, {0x4F, 0x05, 0, 0})},
        {"nServiceEnablePorts accepted",
         [] {
             // The status is 0, so apart from the header only the argument word 1 from the request
             // remains to be seen.
             return Answered(BuildEnablePortsRequest(1), [](ApiPacket& p) { AnswerShort(p, 0); });
         },
         PlainRequest(101).At(20, {1, 0, 0, 0})},
        {"nServiceAddPair refused",
         [] {
             // The request had 708 bytes and a data length of 24. The refusal is cut to 672 bytes,
             // which drops the pair, and the data length goes back to 0.
             return Answered(BuildAddPairRequest({7, 7, 0, 0, 0, 0}),
                             [](ApiPacket& p) { AnswerShort(p, 87); });
         },
         PlainRequest(102).At(8, {87, 0, 0, 0})},
        {"nServiceRemovePair not stored",
         [] {
             // The status 1168 is 0x0490, and port 9 is still there from the request.
             return Answered(BuildRemovePairRequest(9, 0),
                             [](ApiPacket& p) { AnswerShort(p, 1168); });
         },
         PlainRequest(103).At(8, {0x90, 0x04, 0, 0}).At(20, {9, 0, 0, 0})},
        {"nServiceRemoveAll of 1000 bytes",
         [] {
             // The request is longer than any the client builds. Its answer is cut to 672 bytes,
             // and the size word changes from 1000 to 672 with it.
             return Answered(OddRequest(104, 1000, 1000), [](ApiPacket& p) { AnswerShort(p, 0); });
         },
         PlainRequest(104)},
        {"nSetCheckUpdate",
         [] {
             return Answered(BuildSetCheckUpdateRequest(1),
                             [](ApiPacket& p) { AnswerShort(p, 5); });
         },
         PlainRequest(200).At(8, {5, 0, 0, 0}).At(20, {1, 0, 0, 0})},
        {"nServiceGetPorts failed",
         [] {
             // The request had 672 bytes, but the answer has the full 708 of the padded working
             // packet. The status 1359 is 0x054F.
             return Answered(BuildRequest(100),
                             [](ApiPacket& p) { AnswerPortListFailure(p, 1359); });
         },
         PacketImage(708)
             .At(0, {0xC4, 0x02, 0, 0})
             .At(4, kIdBytes)
             .At(8, {0x4F, 0x05, 0, 0})
             .At(12, {100})},
        {"nServiceGetPorts with no ports",
         [] { return BuildPortListAnswer(WithId(BuildRequest(100)), {}); },
         PacketImage(676)
             .At(0, {0xA4, 0x02, 0, 0})
             .At(4, kIdBytes)
             .At(12, {100})
             .At(16, {4, 0, 0, 0})},
        {"nServiceGetPorts with three ports",
         [] {
             // The record count is at 672 and the records follow at 676, 724 and 772 in the order
             // given. That makes 676 + 3 * 48 = 820 = 0x0334 bytes and a data length of 4 + 144 =
             // 148. An empty list still carries its count word, hence 676 bytes and a data length
             // of 4.
             return BuildPortListAnswer(WithId(BuildRequest(100)), {kPhysical3, kEnd5, kEnd6});
         },
         PacketImage(820)
             .At(0, {0x34, 0x03, 0, 0})
             .At(4, kIdBytes)
             .At(12, {100})
             .At(16, {148, 0, 0, 0})
             .At(672, {3, 0, 0, 0})
             .At(676, kPhysical3Bytes)
             .At(724, kEnd5Bytes)
             .At(772, kEnd6Bytes)},
        {"nServiceInformApiVersion compatible",
         [] {
             // The client states 5.9.4, so finding 5.9.5 at offset 672 shows that the answer
             // replaced the client's version with the service's own. The data length of 40 is the
             // word at 20 plus the 36-byte version.
             return Answered(BuildInformApiVersionRequest({0x50904, MakeVersionText("5.9.4")}),
                             [](ApiPacket& p) { AnswerInformApiVersion(p, true); });
         },
         PacketImage(708)
             .At(0, {0xC4, 0x02, 0, 0})
             .At(4, kIdBytes)
             .At(12, {105})
             .At(16, {40, 0, 0, 0})
             .At(20, {1, 0, 0, 0})
             .At(672, kVersionBytes)
             .Text(676, "5.9.5")},
    });
}

// Checks the three kinds of notification, with codes 0, 1 and 2 at offset 12. No image names the
// bytes at offset 4, so the request id has to be 0.
TEST(GoldenBytes, Notifications) {
    ExpectCases({
        {"general, everything", [] { return BuildGeneralNotification(kGeneralRefreshAll); },
         PacketImage(672).At(0, {0xA0, 0x02, 0, 0}).At(20, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"general, pair added", [] { return BuildGeneralNotification(102); },
         PacketImage(672).At(0, {0xA0, 0x02, 0, 0}).At(20, {102, 0, 0, 0})},
        {"device, pair added",
         [] {
             // Arrival, physical flag and record count are at 672, 676 and 680, and the records
             // start at 684. Two records give 684 + 96 = 780 = 0x030C bytes. The data length is
             // the count word and the records, 4 + 96 = 100, and leaves out the two flags. A
             // removal has no records and therefore a data length of 4.
             return BuildDeviceNotification(5, true, false, {kEnd5, kEnd6});
         },
         PacketImage(780)
             .At(0, {0x0C, 0x03, 0, 0})
             .At(12, {1})
             .At(16, {100, 0, 0, 0})
             .At(20, {5, 0, 0, 0})
             .At(672, {1, 0, 0, 0})
             .At(676, {0, 0, 0, 0})
             .At(680, {2, 0, 0, 0})
             .At(684, kEnd5Bytes)
             .At(732, kEnd6Bytes)},
        {"device, pair end removed", [] { return BuildDeviceNotification(5, false, false, {}); },
         PacketImage(684)
             .At(0, {0xAC, 0x02, 0, 0})
             .At(12, {1})
             .At(16, {4, 0, 0, 0})
             .At(20, {5, 0, 0, 0})},
        {"device, physical port arrived",
         [] { return BuildDeviceNotification(3, true, true, {kPhysical3}); },
         PacketImage(732)
             .At(0, {0xDC, 0x02, 0, 0})
             .At(12, {1})
             .At(16, {52, 0, 0, 0})
             .At(20, {3, 0, 0, 0})
             .At(672, {1, 0, 0, 0})
             .At(676, {1, 0, 0, 0})
             .At(680, {1, 0, 0, 0})
             .At(684, kPhysical3Bytes)},
        {"enable state", [] { return BuildEnableStateNotification(1, 0); },
         PacketImage(672)
             .At(0, {0xA0, 0x02, 0, 0})
             .At(12, {2})
             .At(16, {8, 0, 0, 0})
             .At(20, {1, 0, 0, 0})},
    });
}

// Checks the pair image on its own, without a packet around it, because the stored pair list uses
// the same bytes. A change that breaks this test would also make lists stored earlier read
// differently.
TEST(GoldenBytes, StoredPairRecord) {
    std::uint8_t image[QmZelkPair::kSize];
    // A loopback on port 9: the second port is 0 and the pinout is 3.
    Encode(QmZelkPair{9, 0, 0, 3, 1, 0}, image);
    const std::vector<std::uint8_t> expected = {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(image, image + sizeof image), expected);
    // Decoding starts from the handwritten bytes and not from the encoded image, so a mistake made
    // the same way in both directions cannot cancel out.
    EXPECT_EQ(DecodePair(expected.data()), (QmZelkPair{9, 0, 0, 3, 1, 0}));
}

}  // namespace
}  // namespace tandemix::protocol
