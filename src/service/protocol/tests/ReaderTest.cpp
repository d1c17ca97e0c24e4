// Readers on both ends: what they take from well-formed packets, and the clear result they give
// for bytes that are not the packet asked for.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/service/protocol/ApiAnswers.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/ApiNotifications.h"
#include "src/service/protocol/ApiRequests.h"

namespace tandemix::protocol {
namespace {

// The two ends of one pair: each record's first two numbers mirror the other's (5, 6 and 6, 5).
// They also differ further on, 77 against 0xFFFFFFFF, so records that come back swapped or mixed
// up fail the comparison.
const QmZelkPortRecord kEnd5{{5, 6, 1, 2, 1, 0}, 0, 0, 1, 1, 77, 0};
const QmZelkPortRecord kEnd6{{6, 5, 1, 2, 1, 0}, 0, 0, 1, 0, 0xFFFFFFFF, 1};

// Copies the first `size` bytes into a buffer of their own, so a reader gets data that really ends
// there, not a short length over longer memory. `size` must not exceed the packet's size: the
// pointer range is not checked.
std::vector<std::uint8_t> Cut(const ApiPacket& packet, std::size_t size) {
    return std::vector<std::uint8_t>(packet.Data(), packet.Data() + size);
}

// Takes the bytes by value and returns the changed copy, so the source image stays as it was and
// calls can be nested to change two words of one packet.
std::vector<std::uint8_t> WithWord(std::vector<std::uint8_t> bytes, std::size_t offset,
                                   std::uint32_t value) {
    // Low byte first: 828 is 0x33C and is stored as 3C 03 00 00. A word that does not fit makes
    // at() throw; the vector does not grow.
    for (int i = 0; i < 4; ++i) {
        bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// The header takes 20 bytes, so 19 and 20 are the two sides of the limit. No argument has to be
// present for a request to be accepted.
TEST(ServiceRequestReader, ShorterThanTheHeaderIsNoRequest) {
    const ApiPacket sent = BuildRequest(QmServiceApi::nServiceGetVersion);
    ApiRequest request;
    EXPECT_EQ(ApiRequest::Read(sent.Data(), 19, &request), PacketResult::eTooShort);
    EXPECT_EQ(ApiRequest::Read(sent.Data(), 0, &request), PacketResult::eTooShort);
    // A null pointer counts as nothing received, even when the size given with it would be enough.
    EXPECT_EQ(ApiRequest::Read(nullptr, 672, &request), PacketResult::eTooShort);
    EXPECT_EQ(ApiRequest::Read(sent.Data(), 20, &request), PacketResult::eOk);
}

// Read pads a short message with zeros up to a full packet, so the accessors can be called without
// first checking how much arrived. One request object serves for all the reads here, so each read
// must also replace what the one before it left.
TEST(ServiceRequestReader, ArgumentsBeyondTheMessageReadAsZero) {
    ApiPacket add = BuildAddPairRequest({5, 6, 1, 2, 1, 1});
    add.SetRequestId(9);
    ApiRequest request;
    // Only the header arrived: the pair reads as zeros, a loopback request for port 0.
    ASSERT_EQ(ApiRequest::Read(add.Data(), 20, &request), PacketResult::eOk);
    EXPECT_EQ(request.Code(), ZelkServiceApi::nServiceAddPair);
    EXPECT_EQ(request.RequestId(), 9u);
    EXPECT_EQ(request.Pair(), QmZelkPair{});
    // The padding does not hide the true length: 20 bytes arrived, while the packet kept for the
    // answer has its full size.
    EXPECT_EQ(request.ReceivedSize(), 20u);
    EXPECT_EQ(request.Packet().Size(), kExtendedPacketSize);
    // Half the pair arrived.
    ASSERT_EQ(ApiRequest::Read(add.Data(), 684, &request), PacketResult::eOk);
    // The pair starts at offset 672, so 684 bytes hold its first three words, 5, 6 and 1. The
    // other three were sent as 2, 1 and 1 but read as 0.
    EXPECT_EQ(request.Pair(), (QmZelkPair{5, 6, 1, 0, 0, 0}));

    // A 672-byte removal carries no port 2: it removes a loopback.
    const ApiPacket remove = BuildRemovePairRequest(7, 8);
    // The first port lies within the 672 bytes and the second beyond them, so 7 survives and 8 is
    // lost.
    ASSERT_EQ(ApiRequest::Read(remove.Data(), 672, &request), PacketResult::eOk);
    EXPECT_EQ(request.Value(), 7u);
    EXPECT_EQ(request.SecondPort(), 0u);

    // A version announced in 672 bytes is all zero.
    const ApiPacket inform = BuildInformApiVersionRequest(QmZelkVersion::ThisProgram());
    // The version lies past byte 672. Cut there, the request is still accepted and only the
    // version is empty; the full packet, read next, gives it back.
    ASSERT_EQ(ApiRequest::Read(inform.Data(), 672, &request), PacketResult::eOk);
    EXPECT_EQ(request.ClientVersion(), QmZelkVersion{});
    ASSERT_EQ(ApiRequest::Read(inform.Data(), inform.Size(), &request), PacketResult::eOk);
    EXPECT_EQ(request.ClientVersion(), QmZelkVersion::ThisProgram());
}

// A request longer than its command needs is neither cut nor refused: the packet keeps the size
// that arrived.
TEST(ServiceRequestReader, LongRequestsKeepEveryByteUntilAnswered) {
    ApiPacket big(1000);
    big.SetHeader({1000, 3, 0, ZelkServiceApi::nServiceRemoveAll, 0});
    // The last word is stored as EF BE AD DE at offsets 996 to 999. A read at 998 therefore takes
    // AD and DE as its two low bytes, which gives 0xDEAD.
    big.SetWord(996, 0xDEADBEEF);
    ApiRequest request;
    ASSERT_EQ(ApiRequest::Read(big.Data(), big.Size(), &request), PacketResult::eOk);
    EXPECT_EQ(request.Packet().Size(), 1000u);
    EXPECT_EQ(request.Packet().Word(996), 0xDEADBEEFu);
    EXPECT_EQ(request.Packet().Word(998), 0xDEADu);  // partly past the end: zeros follow
    EXPECT_EQ(request.Packet().Word(5000), 0u);
}

TEST(VersionText, UnterminatedTextStopsAtItsField) {
    QmZelkVersion version;
    // Fills all 32 characters and leaves no terminator, so the conversion has to stop at the end
    // of the field by itself.
    version.Text.fill('7');
    EXPECT_EQ(VersionTextString(version.Text), std::string(32, '7'));
    // Writing is stricter than reading: of 40 characters 31 are kept, which leaves the last place
    // for the terminator.
    EXPECT_EQ(VersionTextString(MakeVersionText(std::string(40, 'x'))), std::string(31, 'x'));
    EXPECT_EQ(VersionTextString(QmZelkVersion::ThisProgram().Text), "5.9.5");
}

// A write that does not fit is refused as a whole and reported by false; the packet does not grow
// to take it.
TEST(PacketWriter, FieldsOutsideThePacketAreNotWritten) {
    ApiPacket packet(30);
    // A word at 26 ends exactly at 30 and fits; one at 27 would need a 31st byte. The 24-byte pair
    // at 8 would end at 32.
    EXPECT_TRUE(packet.SetWord(26, 1));
    EXPECT_FALSE(packet.SetWord(27, 1));
    EXPECT_FALSE(packet.Put(8, QmZelkPair{1, 2, 3, 4, 5, 6}));
    // Adding 4 to this offset wraps round to 2, so a bounds check that simply adds offset and
    // length would let it through.
    EXPECT_FALSE(packet.SetWord(static_cast<std::size_t>(-2), 1));
    EXPECT_EQ(packet.Size(), 30u);
    // A packet asked for with fewer bytes than a header is enlarged to hold one.
    EXPECT_EQ(ApiPacket(3).Size(), kHeaderSize);
}

// Each packet goes from its builder to its reader. For answers the request is first read as the
// service would read it, then answered in place, so the client's reader gets the same packet the
// request came in.
TEST(ClientReaders, WellFormedPacketsRoundTrip) {
    ApiRequest request;
    const ApiPacket version = BuildRequest(QmServiceApi::nServiceGetVersion);
    ASSERT_EQ(ApiRequest::Read(version.Data(), version.Size(), &request), PacketResult::eOk);
    AnswerServiceVersion(request.Packet());
    QmZelkServiceVersion service;
    ASSERT_EQ(ReadServiceVersionAnswer(request.Packet().Data(), request.Packet().Size(), &service),
              PacketResult::eOk);
    EXPECT_EQ(service, QmZelkServiceVersion::ThisService());

    const ApiPacket state = BuildRequest(QmServiceApi::nServiceGetProgramState);
    ASSERT_EQ(ApiRequest::Read(state.Data(), state.Size(), &request), PacketResult::eOk);
    AnswerProgramState(request.Packet(), 1);
    // Starts at 9 so that the 0 expected below can only come from the reader.
    std::uint32_t enabled = 0, reserved = 9;
    ASSERT_EQ(ReadProgramStateAnswer(request.Packet().Data(), request.Packet().Size(), &enabled,
                                     &reserved),
              PacketResult::eOk);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(reserved, 0u);

    const ApiPacket list = BuildPortListAnswer(BuildRequest(100), {kEnd5, kEnd6});
    std::vector<QmZelkPortRecord> records;
    ASSERT_EQ(ReadPortListAnswer(list.Data(), list.Size(), &records), PacketResult::eOk);
    EXPECT_EQ(records, (std::vector<QmZelkPortRecord>{kEnd5, kEnd6}));

    const ApiPacket inform = BuildInformApiVersionRequest({});
    ASSERT_EQ(ApiRequest::Read(inform.Data(), inform.Size(), &request), PacketResult::eOk);
    AnswerInformApiVersion(request.Packet(), false);
    // Starts at 7, which is neither yes nor no, to show that the reader stores the 0.
    std::uint32_t compatible = 7;
    QmZelkVersion theirs;
    ASSERT_EQ(ReadInformApiVersionAnswer(request.Packet().Data(), request.Packet().Size(),
                                         &compatible, &theirs),
              PacketResult::eOk);
    EXPECT_EQ(compatible, 0u);
    // The request announced an empty version, so what comes back is the answering side's own
    // version and not an echo.
    EXPECT_EQ(theirs, QmZelkVersion::ThisProgram());

    const ApiPacket general = BuildGeneralNotification(104);
    std::uint32_t subtype = 0;
    ASSERT_EQ(ReadGeneralNotification(general.Data(), general.Size(), &subtype), PacketResult::eOk);
    EXPECT_EQ(subtype, 104u);

    // The records go in with port 6 first, the reverse of the list above, so the order must be
    // kept as given and not sorted.
    const ApiPacket device = BuildDeviceNotification(6, true, false, {kEnd6, kEnd5});
    DeviceNotification notification;
    ASSERT_EQ(ReadDeviceNotification(device.Data(), device.Size(), &notification),
              PacketResult::eOk);
    EXPECT_EQ(notification.port, 6u);
    EXPECT_EQ(notification.arrived, 1u);
    EXPECT_EQ(notification.physical, 0u);
    EXPECT_EQ(notification.records, (std::vector<QmZelkPortRecord>{kEnd6, kEnd5}));

    // The variables still hold 1 and 0 from the program state answer. Sending 0 and 5 means that
    // both must be written again for the checks to hold.
    const ApiPacket enable = BuildEnableStateNotification(0, 5);
    ASSERT_EQ(ReadEnableStateNotification(enable.Data(), enable.Size(), &enabled, &reserved),
              PacketResult::eOk);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(reserved, 5u);
}

// One reader over received bytes, its result only.
using Reader = std::function<PacketResult(const std::vector<std::uint8_t>&)>;

// Starts with one record in the output, so a reader that clears or partly fills the vector before
// it finds the packet bad is caught. On success the records themselves are not compared here.
PacketResult ReadList(const std::vector<std::uint8_t>& bytes) {
    std::vector<QmZelkPortRecord> records{kEnd5};
    const PacketResult result = ReadPortListAnswer(bytes.data(), bytes.size(), &records);
    if (result != PacketResult::eOk) {
        EXPECT_EQ(records, std::vector<QmZelkPortRecord>{kEnd5});  // nothing taken
    }
    return result;
}

// Port 42 is a marker that no packet in the table carries. After a failure it must still be there
// and the records still empty, which shows that nothing was stored before the whole packet had
// been checked.
PacketResult ReadDevice(const std::vector<std::uint8_t>& bytes) {
    DeviceNotification notification;
    notification.port = 42;
    const PacketResult result = ReadDeviceNotification(bytes.data(), bytes.size(), &notification);
    if (result != PacketResult::eOk) {
        EXPECT_EQ(notification.port, 42u);
        EXPECT_TRUE(notification.records.empty());
    }
    return result;
}

// Drops the version and passes on the result, since the table compares results only; the values
// are checked in the round trip.
PacketResult ReadVersion(const std::vector<std::uint8_t>& bytes) {
    QmZelkServiceVersion version;
    return ReadServiceVersionAnswer(bytes.data(), bytes.size(), &version);
}

PacketResult ReadState(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t enabled = 0, reserved = 0;
    return ReadProgramStateAnswer(bytes.data(), bytes.size(), &enabled, &reserved);
}

// Needs a longer packet than the other answers without records: 672 bytes are too few and 708 are
// enough.
PacketResult ReadInform(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t compatible = 0;
    QmZelkVersion version;
    return ReadInformApiVersionAnswer(bytes.data(), bytes.size(), &compatible, &version);
}

PacketResult ReadGeneral(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t subtype = 0;
    return ReadGeneralNotification(bytes.data(), bytes.size(), &subtype);
}

PacketResult ReadEnable(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t enabled = 0, reserved = 0;
    return ReadEnableStateNotification(bytes.data(), bytes.size(), &enabled, &reserved);
}

// Runs one table of cut or altered packets through the readers. Three results are told apart: too
// short for the fixed fields, not the packet asked for, and a record count that the received bytes
// cannot hold.
TEST(ClientReaders, MalformedPacketsGiveAClearResult) {
    // The list's count is the word at 672 and its 48-byte records start at 676: 676 + 2 * 48 =
    // 772. The device notification has its count at 680 and records from 684: 684 + 2 * 48 = 780.
    const ApiPacket list = BuildPortListAnswer(BuildRequest(100), {kEnd5, kEnd6});     // 772 bytes
    const ApiPacket device = BuildDeviceNotification(5, true, false, {kEnd5, kEnd6});  // 780
    // A plain request for the list has the right code but ends at 672, just where the count would
    // start, so it stands for an answer that carries no list.
    ApiPacket answeredList = BuildRequest(100);
    answeredList.SetRequestId(4);
    // Bare requests serve as answers here: the readers go by code and length, so the whole one
    // passes although no answer was written into it.
    const ApiPacket version = BuildRequest(0);
    const ApiPacket state = BuildRequest(4);
    const ApiPacket inform = BuildInformApiVersionRequest({});
    const ApiPacket general = BuildGeneralNotification(1);
    const ApiPacket enable = BuildEnableStateNotification(1, 0);
    struct Case {
        std::string name;
        Reader read;
        std::vector<std::uint8_t> bytes;
        PacketResult expected;
    };
    // A count of 3 in the 772-byte list needs 676 + 144 = 820 bytes and overruns; a count of 1
    // needs 724 and passes, the rest being ignored. With 2^32-1 a 32-bit product wraps to -48 and
    // the sum to 628, which would seem to fit, so the check must not wrap. The size word is no
    // proof either: 828 agrees with three device records, but 780 bytes arrived. A notification
    // has request id 0; another id makes it a wrong packet.
    const std::vector<Case> cases = {
        {"12-byte notice", ReadGeneral, Cut(general, 12), PacketResult::eTooShort},
        {"header only", ReadGeneral, Cut(general, 20), PacketResult::eTooShort},
        {"general subtype only", ReadGeneral, Cut(general, 24), PacketResult::eOk},
        {"general with a request id", ReadGeneral, WithWord(Cut(general, 672), 4, 1),
         PacketResult::eWrongCode},
        {"general read as enable state", ReadEnable, Cut(general, 672), PacketResult::eWrongCode},
        {"enable state cut", ReadEnable, Cut(enable, 27), PacketResult::eTooShort},
        {"list whole", ReadList, Cut(list, 772), PacketResult::eOk},
        {"list with trailing bytes", ReadList,
         Cut(BuildPortListAnswer(BuildRequest(100), {kEnd5, kEnd6, kEnd5}), 820),
         PacketResult::eOk},
        {"list cut inside a record", ReadList, Cut(list, 771), PacketResult::eRecordsOverrun},
        {"list without its count", ReadList, Cut(list, 675), PacketResult::eTooShort},
        {"list count beyond the packet", ReadList, WithWord(Cut(list, 772), 672, 3),
         PacketResult::eRecordsOverrun},
        {"list count of 2^32-1", ReadList, WithWord(Cut(list, 772), 672, 0xFFFFFFFF),
         PacketResult::eRecordsOverrun},
        {"list count fewer than sent", ReadList, WithWord(Cut(list, 772), 672, 1),
         PacketResult::eOk},
        {"list answer of another code", ReadList, WithWord(Cut(list, 772), 12, 101),
         PacketResult::eWrongCode},
        {"list failure answer", ReadList, Cut(answeredList, 672), PacketResult::eTooShort},
        {"device whole", ReadDevice, Cut(device, 780), PacketResult::eOk},
        {"device cut inside a record", ReadDevice, Cut(device, 779), PacketResult::eRecordsOverrun},
        {"device of 600 bytes", ReadDevice, Cut(device, 600), PacketResult::eTooShort},
        {"device without its count", ReadDevice, Cut(device, 683), PacketResult::eTooShort},
        {"device count of 2^32-1", ReadDevice, WithWord(Cut(device, 780), 680, 0xFFFFFFFF),
         PacketResult::eRecordsOverrun},
        {"device count beyond, size word agreeing", ReadDevice,
         WithWord(WithWord(Cut(device, 780), 680, 3), 0, 828), PacketResult::eRecordsOverrun},
        {"device answering a request", ReadDevice, WithWord(Cut(device, 780), 4, 8),
         PacketResult::eWrongCode},
        {"version whole", ReadVersion, Cut(version, 672), PacketResult::eOk},
        {"version cut in its block", ReadVersion, Cut(version, 67), PacketResult::eTooShort},
        {"version of another code", ReadVersion, Cut(state, 672), PacketResult::eWrongCode},
        {"state cut", ReadState, Cut(state, 27), PacketResult::eTooShort},
        {"inform in 672 bytes", ReadInform, Cut(inform, 672), PacketResult::eTooShort},
        {"inform whole", ReadInform, Cut(inform, 708), PacketResult::eOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The streamed text is evaluated only when the comparison fails, so the reader then runs a
        // second time, along with the checks inside it.
        EXPECT_EQ(c.read(c.bytes), c.expected) << PacketResultText(c.read(c.bytes));
    }
}

// Each field has its own value, so two fields read in the wrong order would show. 0x80004001 has
// its top bit set and must come back as the same unsigned number.
TEST(ClientReaders, HeaderReadsEveryField) {
    ApiPacket packet(672);
    packet.SetHeader({0x2A0, 0x11223344, 0x80004001, 105, 40});
    std::vector<std::uint8_t> bytes = packet.Bytes();
    // The code is the single byte at offset 12. Read as a wider number it would come out as
    // 0xEE69, or 61033, and not 105.
    bytes[13] = 0xEE;  // the bytes after the code are never read
    ApiPacketHeader header;
    ASSERT_EQ(ReadHeader(bytes.data(), bytes.size(), &header), PacketResult::eOk);
    EXPECT_EQ(header, (ApiPacketHeader{0x2A0, 0x11223344, 0x80004001, 105, 40}));
    EXPECT_EQ(ReadHeader(bytes.data(), 19, &header), PacketResult::eTooShort);
}

// A number without a name gives the text "Unknown" and not a null pointer, so the result can be
// printed without a check.
TEST(Names, CommandsAndKinds) {
    EXPECT_STREQ(CommandName(ZelkServiceApi::nServiceAddPair), "nServiceAddPair");
    EXPECT_STREQ(CommandName(nSetCheckUpdate), "nSetCheckUpdate");
    EXPECT_STREQ(CommandName(50), "Unknown");
    EXPECT_STREQ(NotificationName(eQmZelkDeviceAddRemove), "eQmZelkDeviceAddRemove");
    EXPECT_STREQ(NotificationName(3), "Unknown");
}

}  // namespace
}  // namespace tandemix::protocol
