// The exports against the fake service: before initialisation, the life cycle, the bytes of the
// requests, and the enumerations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "sdk/DLL/API/tests/ApiTestSupport.h"
#include "src/service/protocol/ApiAnswers.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/ApiNotifications.h"
#include "src/service/protocol/ApiPacket.h"
#include "src/service/protocol/LittleEndian.h"

namespace zelkapi::testing {
namespace {

namespace protocol = tandemix::protocol;

// Reads a little-endian word, or gives 0xDEADBEEF when its four bytes do not all lie inside the
// message. A request that is too short therefore fails the comparison instead of being read past
// its end: offset 672 in a 672-byte message gives the marker.
std::uint32_t WordAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return offset + 4 <= bytes.size() ? protocol::LoadLe32(bytes.data() + offset) : 0xDEADBEEF;
}

struct NamedCall {
    const char* name;
    std::function<QmZelkBool()> call;
};

// The arguments are static because the lambdas run after this function has returned and capture
// nothing. Several calls write to the same variables, so this list suits checks of the return
// value and last error, not of the outputs.
std::vector<NamedCall> EveryBoolExport() {
    static std::uint32_t a, b;
    static QmZelkInfo info;
    static QmZelkVersion version;
    static QmZelkPairInfo pairInfo;
    static const QmZelkPair pair{5, 6, 0, 0, 1, 0};
    return {
        {"GetInfo", [] { return QmZelkGetInfo(&info); }},
        {"GetApiVersion", [] { return QmZelkGetApiVersion(&version); }},
        {"GetRequiredApiVersion", [] { return QmZelkGetRequiredApiVersion(&version); }},
        {"EnumPhysical", [] { return QmZelkEnumPhysical(&a); }},
        {"GetPhysical", [] { return QmZelkGetPhysical(0, &a); }},
        {"GetPhysicalInfo", [] { return QmZelkGetPhysicalInfo(1, &a); }},
        {"EnumPairs", [] { return QmZelkEnumPairs(&a); }},
        {"GetPair", [] { return QmZelkGetPair(0, &a, &b); }},
        {"GetPairInfo", [] { return QmZelkGetPairInfo(5, 6, &pairInfo); }},
        {"SetPair", [] { return QmZelkSetPair(5, 6); }},
        {"SetPairEx", [] { return QmZelkSetPairEx(&pair); }},
        {"SetLoopback", [] { return QmZelkSetLoopback(7); }},
        {"RemovePair", [] { return QmZelkRemovePair(5, 6); }},
        {"RemoveLoopback", [] { return QmZelkRemoveLoopback(7); }},
        {"RemoveAll", [] { return QmZelkRemoveAll(); }},
        {"Enable", [] { return QmZelkEnable(1); }},
        {"IsEnabled", [] { return QmZelkIsEnabled(&a); }},
        {"GetProgramState", [] { return QmZelkGetProgramState(&a, &b); }},
        {"SetCheckUpdate", [] { return QmZelkSetCheckUpdate(1); }},
    };
}

// The arguments are valid and the service is listening, so the missing initialisation is what
// makes the calls fail. The empty request list at the end shows that they fail before anything is
// sent. The library must be uninitialised when this test begins.
TEST(ExportsBeforeInit, EveryExportFailsWithTheInternalError) {
    FakeService service;  // running, so that nothing fails for want of a service
    ASSERT_EQ(service.Start(), 0u);
    for (const NamedCall& call : EveryBoolExport()) {
        EXPECT_EQ(call.call(), QMZELK_FALSE) << call.name;
        EXPECT_EQ(QmZelkGetLastError(), 3u) << call.name;
    }
    EXPECT_EQ(QmZelkApiUninit(7), QMZELK_FALSE);
    EXPECT_TRUE(service.Requests().empty());
}

using LifeCycle = ApiFixture;

// Walks through registrations and their removal. Last error 3 after a step is the sign that the
// library is uninitialised again, as in the test before initialisation.
TEST_F(LifeCycle, InitAndUninitMatrix) {
    EXPECT_EQ(QmZelkApiInit(nullptr, 1), 4u);
    EXPECT_EQ(QmZelkGetLastError(), 3u);

    // Two registrations of one callback: the later context is the one events carry.
    EXPECT_EQ(QmZelkApiInit(&RecordEvent, 7), 0u);
    EXPECT_EQ(QmZelkApiInit(&RecordEvent, 8), 0u);
    // Sent without a request, so the event has to come through the client's own reading of the
    // pipe. The 8 in the expected event is the context of the second registration.
    service.Broadcast(protocol::BuildEnableStateNotification(0, 9).Bytes());
    EXPECT_TRUE(
        EventLog::Instance().WaitFor([](const Event& e) { return e == AppState(0, 9, 8); }, 3000));
    // Context 7 still counts as registered although events now carry 8, and removing it alone
    // takes the whole library down.
    EXPECT_EQ(QmZelkApiUninit(7), QMZELK_TRUE);
    EXPECT_EQ(QmZelkGetLastError(), 3u);

    // Another callback than the registered one fails and leaves the library uninitialised.
    EXPECT_EQ(QmZelkApiInit(&RecordEvent, 1), 0u);
    EXPECT_EQ(QmZelkApiInit(&OtherCallback, 2), 5u);
    EXPECT_EQ(QmZelkGetLastError(), 3u);

    // A context never registered, and context 0, both uninitialise and return FALSE.
    EXPECT_EQ(QmZelkApiInit(&RecordEvent, 1), 0u);
    EXPECT_EQ(QmZelkApiUninit(5), QMZELK_FALSE);
    EXPECT_EQ(QmZelkGetLastError(), 3u);
    EXPECT_EQ(QmZelkApiInit(&RecordEvent, 1), 0u);
    EXPECT_EQ(QmZelkApiUninit(0), QMZELK_FALSE);
    EXPECT_EQ(QmZelkGetLastError(), 3u);
    // The call with context 0 has already taken the library down, so even the context that was
    // registered now gives FALSE.
    EXPECT_EQ(QmZelkApiUninit(1), QMZELK_FALSE);

    // Each state made one version exchange on its connection and no other request.
    EXPECT_EQ(service.Requests(protocol::ZelkServiceApi::nServiceInformApiVersion).size(), 4u);
}

TEST_F(LifeCycle, AnIncompatibleServiceFailsTheInit) {
    // A service that says incompatible fails the init even when its version number matches.
    service.SetCompatible(false);
    EXPECT_EQ(QmZelkApiInit(&RecordEvent, 1), 203u);
    EXPECT_EQ(QmZelkGetLastError(), 3u);
    // So does a service of another version.
    service.SetCompatible(true);
    service.SetScript(protocol::ZelkServiceApi::nServiceInformApiVersion,
                      [](const protocol::ApiRequest& request) {
                          // The script receives a const request, so the answer is built in a copy
                          // of it.
                          protocol::ApiRequest answer = request;
                          protocol::AnswerInformApiVersion(answer.Packet(), true);
                          // Overwrites the version after the helper has filled in a compatible
                          // answer. The flag still says compatible, so the version 0x00050800
                          // alone must cause error 203; the library's own version is 0x00050905.
                          answer.Packet().SetWord(672, 0x00050800);
                          return std::vector<std::vector<std::uint8_t>>{answer.Packet().Bytes()};
                      });
    EXPECT_EQ(QmZelkApiInit(&RecordEvent, 1), 203u);
    EXPECT_EQ(QmZelkGetLastError(), 3u);
}

// The service's status 1359 comes back from the init as 2, the same translation that ordinary
// requests get.
TEST_F(LifeCycle, AFailingVersionAnswerIsMapped) {
    service.SetScript(protocol::ZelkServiceApi::nServiceInformApiVersion,
                      [](const protocol::ApiRequest& request) {
                          protocol::ApiRequest answer = request;
                          protocol::AnswerShort(answer.Packet(), 1359);
                          return std::vector<std::vector<std::uint8_t>>{answer.Packet().Bytes()};
                      });
    EXPECT_EQ(QmZelkApiInit(&RecordEvent, 1), 2u);
}

TEST(LifeCycleWithoutService, InitFailsWithServiceUnavailable) {
    // Neither a fixture nor a FakeService sets the root here, so the test does it itself. The
    // library then looks for the pipe in the temporary folder and not in the system's real ones.
    UseTestRoot();
    EXPECT_EQ(QmZelkApiInit(&RecordEvent, 1), 1u);
    EXPECT_EQ(QmZelkGetLastError(), 3u);
}

using Requests = ApiFixture;

// Checks the raw layout of each request: total size at offset 0, id at 4, zero at 8, command code
// at 12, data length at 16, and the arguments from 20 or 672 onwards.
TEST_F(Requests, BytesOfTheProductRequests) {
    Init();
    // The third and last fields are 5 and 2 on purpose: both must reach the service as 1, at
    // offsets 680 and 692, which shows that flags are normalised before sending.
    const QmZelkPair pair{5, 6, 5, qmzelkPinoutPartialDtr, 0, 2};
    // words holds pairs of byte offset and expected value; offsets left out of a row are not
    // checked.
    struct Case {
        const char* name;
        std::function<QmZelkBool()> call;
        std::uint8_t code;
        std::size_t size;
        std::uint32_t dataLength;
        std::vector<std::pair<std::size_t, std::uint32_t>> words;
    };
    // SetPair(7, 7) is sent as a loopback: port 7, partner 0 and pinout 3. Removing splits its two
    // arguments, the first at offset 20 and the second at 672, where a loopback has 0. Enable(5)
    // passes its 5 through unchanged, unlike the flags of SetPairEx.
    const Case cases[] = {
        {"SetPairEx",
         [&] { return QmZelkSetPairEx(&pair); },
         102,
         708,
         24,
         {{672, 5}, {676, 6}, {680, 1}, {684, 2}, {688, 0}, {692, 1}}},
        {"SetPair",
         [] { return QmZelkSetPair(5, 6); },
         102,
         708,
         24,
         {{672, 5}, {676, 6}, {680, 0}, {684, 0}, {688, 1}, {692, 0}}},
        {"SetPair equal",
         [] { return QmZelkSetPair(7, 7); },
         102,
         708,
         24,
         {{672, 7}, {676, 0}, {680, 0}, {684, 3}, {688, 1}, {692, 0}}},
        {"RemoveLoopback",
         [] { return QmZelkRemoveLoopback(7); },
         103,
         708,
         8,
         {{20, 7}, {672, 0}}},
        {"RemovePair", [] { return QmZelkRemovePair(5, 6); }, 103, 708, 8, {{20, 5}, {672, 6}}},
        {"RemoveAll", [] { return QmZelkRemoveAll(); }, 104, 672, 0, {}},
        {"Enable", [] { return QmZelkEnable(5); }, 101, 672, 0, {{20, 5}}},
        {"SetCheckUpdate", [] { return QmZelkSetCheckUpdate(0); }, 200, 672, 0, {{20, 0}}},
    };
    std::uint32_t lastId = 0;
    for (const Case& c : cases) {
        const std::size_t before = service.Requests().size();
        EXPECT_EQ(c.call(), QMZELK_TRUE) << c.name;
        EXPECT_EQ(QmZelkGetLastError(), 0u) << c.name;
        const auto requests = service.Requests();
        // Each call must add exactly one request. No waiting is needed, because the fake records a
        // request before it answers, and the call returns only after the answer.
        ASSERT_EQ(requests.size(), before + 1) << c.name;
        const auto& bytes = requests.back();
        EXPECT_EQ(bytes.size(), c.size) << c.name;
        EXPECT_EQ(WordAt(bytes, 0), c.size) << c.name;
        // Ids must rise strictly from one request to the next; lastId starts at 0, so the first id
        // cannot be 0 either.
        EXPECT_GT(WordAt(bytes, 4), lastId) << c.name;
        lastId = WordAt(bytes, 4);
        EXPECT_EQ(WordAt(bytes, 8), 0u) << c.name;
        EXPECT_EQ(bytes[12], c.code) << c.name;
        EXPECT_EQ(WordAt(bytes, 16), c.dataLength) << c.name;
        for (const auto& [offset, value] : c.words) {
            EXPECT_EQ(WordAt(bytes, offset), value) << c.name << " at " << offset;
        }
    }
}

TEST_F(Requests, ServiceStatusesBecomeApiErrors) {
    Init();
    // Several statuses share one API error, as 1359 and 8 both give 2. The order matters at the
    // end: the last row leaves error 1 behind, which the check after GetApiVersion relies on.
    const std::pair<std::uint32_t, std::uint32_t> statuses[] = {
        {52, 201}, {87, 4}, {1168, 202}, {1359, 2}, {8, 2}, {259, 200}, {2, 1}};
    for (const auto& [status, code] : statuses) {
        service.SetStatus(protocol::ZelkServiceApi::nServiceAddPair, status);
        EXPECT_EQ(QmZelkSetPair(5, 6), QMZELK_FALSE) << status;
        EXPECT_EQ(QmZelkGetLastError(), code) << status;
    }
    QmZelkVersion version;
    // The 0x55 fill makes bytes the library does not write visible, so the zero at Text[31] proves
    // that the space after the short string was cleared too.
    std::memset(&version, 0x55, sizeof(version));
    EXPECT_EQ(QmZelkGetApiVersion(&version), QMZELK_TRUE);
    EXPECT_EQ(QmZelkGetLastError(), 1u);  // left as the failure before it
    EXPECT_EQ(version.Version, 0x00050905u);
    EXPECT_STREQ(version.Text, "5.9.5");
    EXPECT_EQ(version.Text[31], 0);
    EXPECT_EQ(QmZelkSetPairEx(nullptr), QMZELK_FALSE);
    EXPECT_EQ(QmZelkGetLastError(), 4u);
}

TEST_F(Requests, VersionsAndProgramState) {
    Init();
    QmZelkInfo info;
    // Filled with non-zero bytes first, so that the zeros found in Reserved must have been written
    // by the call.
    std::memset(&info, 0x55, sizeof(info));
    EXPECT_EQ(QmZelkGetInfo(&info), QMZELK_TRUE);
    EXPECT_STREQ(info.VersionText, "5.9.5");
    EXPECT_EQ(info.Reserved[0], 0);
    EXPECT_EQ(info.Reserved[587], 0);
    QmZelkVersion required;
    EXPECT_EQ(QmZelkGetRequiredApiVersion(&required), QMZELK_TRUE);
    EXPECT_EQ(required.Version, 0x00050905u);
    // Starting at 7 tells a value that was written from one left alone, since the expected results
    // are 1 and 0.
    std::uint32_t enabled = 7, reserved = 7;
    EXPECT_EQ(QmZelkGetProgramState(&enabled, &reserved), QMZELK_TRUE);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(QmZelkGetProgramState(&enabled, nullptr), QMZELK_FALSE);
    EXPECT_EQ(QmZelkGetLastError(), 4u);
    // Reset so that the 1 checked below must come from QmZelkIsEnabled and not from the earlier
    // call.
    enabled = 0;
    EXPECT_EQ(QmZelkIsEnabled(&enabled), QMZELK_TRUE);
    EXPECT_EQ(enabled, 1u);
}

TEST_F(Requests, AShortAnswerReadsAsZeros) {
    // The program state answered with the header only: the words it lacks are zero.
    service.SetScript(protocol::QmServiceApi::nServiceGetProgramState,
                      [](const protocol::ApiRequest& request) {
                          auto bytes = request.Packet().Bytes();
                          // Cuts the answer after its first 20 bytes. The frame around it is built
                          // from the shortened size, so the client receives a complete but short
                          // message and not a broken stream.
                          bytes.resize(20);
                          return std::vector<std::vector<std::uint8_t>>{bytes};
                      });
    Init();
    std::uint32_t enabled = 7, reserved = 7;
    EXPECT_EQ(QmZelkGetProgramState(&enabled, &reserved), QMZELK_TRUE);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(reserved, 0u);
}

using Enumeration = ApiFixture;

// Seven records become three pairs. Ports 5 and 6 each have a record, yet the pair is listed once
// with the lower port first; port 3 with partner 0 is a loopback and reads as 3, 3. The higher
// numbers 3, 6 and 8 set the order, so 2, 8 comes last although 2 is the lowest port.
TEST_F(Enumeration, PairsAreListedByTheirHigherNumber) {
    service.SetPorts({PhysicalRecord(1, 0), PhysicalRecord(4, 1), VirtualRecord(2, 8),
                      VirtualRecord(3, 0, 3), VirtualRecord(5, 6), VirtualRecord(6, 5),
                      VirtualRecord(8, 2)});
    Init();
    std::uint32_t count = 0;
    ASSERT_EQ(QmZelkEnumPairs(&count), QMZELK_TRUE);
    ASSERT_EQ(count, 3u);
    const std::pair<std::uint32_t, std::uint32_t> expected[] = {{3, 3}, {5, 6}, {2, 8}};
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t port1 = 0, port2 = 0;
        EXPECT_EQ(QmZelkGetPair(i, &port1, &port2), QMZELK_TRUE);
        EXPECT_EQ(std::make_pair(port1, port2), expected[i]) << i;
    }
    std::uint32_t port1 = 0, port2 = 0;
    // Valid indexes run from 0 to count - 1; the count itself gives 200, the code that ends an
    // enumeration.
    EXPECT_EQ(QmZelkGetPair(count, &port1, &port2), QMZELK_FALSE);
    EXPECT_EQ(QmZelkGetLastError(), 200u);
    EXPECT_EQ(QmZelkGetPair(0, &port1, nullptr), QMZELK_FALSE);
    EXPECT_EQ(QmZelkGetLastError(), 4u);

    ASSERT_EQ(QmZelkEnumPhysical(&count), QMZELK_TRUE);
    EXPECT_EQ(count, 2u);
    // info starts at 9 so that the 1 from the record of port 4 is recognisable.
    std::uint32_t port = 0, info = 9;
    EXPECT_EQ(QmZelkGetPhysical(1, &port), QMZELK_TRUE);
    EXPECT_EQ(port, 4u);
    EXPECT_EQ(QmZelkGetPhysical(2, &port), QMZELK_FALSE);
    EXPECT_EQ(QmZelkGetLastError(), 200u);
    EXPECT_EQ(QmZelkGetPhysicalInfo(4, &info), QMZELK_TRUE);
    EXPECT_EQ(info, 1u);
    // Looked up by port number and not by index, so a miss gives 202 (no such port) instead of
    // 200.
    EXPECT_EQ(QmZelkGetPhysicalInfo(9, &info), QMZELK_FALSE);
    EXPECT_EQ(QmZelkGetLastError(), 202u);

    // The port list was fetched once: the rest came from the cache.
    EXPECT_EQ(service.Requests(protocol::ZelkServiceApi::nServiceGetPorts).size(), 1u);
}

// Ports 5 and 9 belong to different pairs, and the call still succeeds: it looks up each port on
// its own and does not require them to be partners.
TEST_F(Enumeration, PairInfoDescribesEachPortsOwnState) {
    auto five = VirtualRecord(5, 6);
    five.PortOpened = 1;
    five.Pid = 4321;
    five.Pair.BitrateEmulation = 1;
    auto nine = VirtualRecord(9, 10);
    nine.Overlapped = 1;
    service.SetPorts({five, VirtualRecord(6, 5), nine, VirtualRecord(10, 9)});
    Init();
    QmZelkPairInfo info;
    ASSERT_EQ(QmZelkGetPairInfo(5, 9, &info), QMZELK_TRUE);
    EXPECT_EQ(info.PortNo1, 5u);
    EXPECT_EQ(info.PortNo2, 9u);
    // Comes from the record of port 5; port 9 was left without bitrate emulation, so the shared
    // settings follow the first port.
    EXPECT_EQ(info.BitrateEmulation, 1u);
    EXPECT_EQ(info.DtrToDcd, 1u);
    EXPECT_EQ(info.Enabled, 1u);
    EXPECT_EQ(info.PortOpened1, 1u);
    EXPECT_EQ(info.PortOpened2, 0u);
    EXPECT_EQ(info.Pid1, 4321u);
    // Port 9 is not open, and its process id reads as all ones, not as 0.
    EXPECT_EQ(info.Pid2, 0xFFFFFFFFu);
    EXPECT_EQ(info.Overlapped1, 0u);
    EXPECT_EQ(info.Overlapped2, 1u);
    // Port 5 exists but 7 does not; one missing port is enough to fail the call.
    EXPECT_EQ(QmZelkGetPairInfo(5, 7, &info), QMZELK_FALSE);
    EXPECT_EQ(QmZelkGetLastError(), 202u);
}

TEST_F(Enumeration, APortListWhoseCountOverrunsTheAnswerIsRefused) {
    service.SetScript(
        protocol::ZelkServiceApi::nServiceGetPorts, [](const protocol::ApiRequest& request) {
            auto bytes =
                protocol::BuildPortListAnswer(request.Packet(), {VirtualRecord(3, 0)}).Bytes();
            // The answer carries one record but now claims 1000. Trusting the count would read far
            // past the end of the message, so the library must compare it with the size received.
            protocol::StoreLe32(bytes.data() + 672, 1000);
            return std::vector<std::vector<std::uint8_t>>{bytes};
        });
    Init();
    std::uint32_t count = 99;
    EXPECT_EQ(QmZelkEnumPairs(&count), QMZELK_FALSE);
    EXPECT_EQ(QmZelkGetLastError(), 2u);
    // A failed enumeration leaves the caller's variable as it was.
    EXPECT_EQ(count, 99u);
}

}  // namespace
}  // namespace zelkapi::testing
