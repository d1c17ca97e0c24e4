// Rings as the product engine builds them: a pair (lower port, pass-through node, higher port)
// and a loopback (port, pass-through node, loopback node). Records, notices and refreshes travel
// along them to the right receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/testing/RecordingLogger.h"
#include "dep/serlib/public_ptr/SerialLoopbackPtr.h"
#include "dep/serlib/public_ptr/SerialRefreshPtr.h"
#include "dep/serlib/public_ptr/testing/RecordingPortFactory.h"
#include "dep/serlib/public_ptr/testing/RecordingRefreshHelper.h"
#include "dep/serlib/public_ptr/tests/NodeTestSupport.h"
#include "dep/serlib/public_ptr/tests/ProbeNode.h"
#include "platform/text.h"

namespace tandemix::testing {
namespace {

using serlib::ZelRecord;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The three settings blocks hold arbitrary values: the tests only carry them through records and
// never check their content on arrival.
const serlib::HandFlowBytes kHandFlow = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const serlib::TimeoutsBytes kTimeouts = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55};
const serlib::SpecialCharsBytes kSpecialChars = {0x11, 0x13, 0, 0, 0, 0};
// Four bytes, so a data record made from it is 7 bytes long: one kind byte, a two-byte length and
// the data. The tests below pass that 7 as a literal.
const Bytes kData = {'r', 'i', 'n', 'g'};

// Starts each test with two linked rings, 5 -> pass -> 6 -> 5 and 7 -> pass -> loopback -> 7. Both
// pass-through nodes share one helper holder, so clearing it cuts both rings off from the helper
// at once.
class SerialRingTest : public ::testing::Test {
protected:
    SerialRingTest() {
        lower = Plug(5);
        higher = Plug(6);
        loopPort = Plug(7);
        pairPass = std::make_shared<CSerialRefresh_Ptr>(holder, logger);
        loopPass = std::make_shared<CSerialRefresh_Ptr>(holder, logger);
        loop = std::make_shared<CSerialLoopback_Ptr>(logger);
        LinkPair(lower, pairPass, higher);
        LinkLoopback(loopPort, loopPass, loop);
        // Drops whatever plugging and linking logged, so that the log checks see only what the
        // test itself caused.
        logger->Clear();
    }
    // Also runs after a test that unlinked its rings but kept the nodes; unlinking such a pair
    // again finds nothing to undo and returns 0.
    ~SerialRingTest() override {
        if (lower) {  // a test may have dropped its rings already
            // Testing lower alone is enough, because the test that drops its nodes resets all six
            // pointers together. A test that resets only some of them would break this.
            UnlinkPair(lower, pairPass, higher);
            UnlinkLoopback(loopPort, loopPass, loop);
        }
    }

    // As the engine plugs a port of a pair: made by the factory, then its speed and pinout set.
    std::shared_ptr<RecordingSerialPort> Plug(std::uint32_t number) {
        // The null name is deliberate: the factory records it as "<null>", which the link-order
        // test looks for.
        auto port = factory.CreatePortObject(number, nullptr, "", "Quillomark Virtual Serial Port",
                                             "ZELK", 0, "COM%d_ZELK_OVL", 0);
        port->SetRealSpeed(1);
        port->SetPinout(0, 1, 0);
        return port;
    }

    // A stream as a port's driver reader hands it on: from the port, to its next node.
    std::uint32_t Send(const std::shared_ptr<RecordingSerialPort>& port, const Bytes& stream) {
        // The target is read from the ring at the time of the call, so a test that relinks the
        // port sends along the new ring.
        return port->SendZELData(port, stream.data(), static_cast<std::uint32_t>(stream.size()),
                                 port->GetNext());
    }

    // The declaration order matters. The factory is built from the logger and the holder from the
    // helper's address, so those come first; the nodes come last and their pointers are released
    // before the holder, helper and factory go.
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    RecordingPortFactory factory{logger};
    RecordingRefreshHelper helper;
    // The holder is given a plain pointer and does not keep the helper alive, so the helper must
    // outlive it or be cleared from it first.
    SerialRefreshHelperHolderPtr holder = std::make_shared<CSerialRefreshHelperHolder>(&helper);
    std::shared_ptr<RecordingSerialPort> lower;
    std::shared_ptr<RecordingSerialPort> higher;
    std::shared_ptr<RecordingSerialPort> loopPort;
    std::shared_ptr<CSerialRefresh_Ptr> pairPass;
    std::shared_ptr<CSerialRefresh_Ptr> loopPass;
    std::shared_ptr<CSerialLoopback_Ptr> loop;
};

// Follows GetNext around both rings. In the pair the pass-through node sits only on the way from
// the lower to the higher port; the way back is direct, which explains the differing paths in the
// tests below.
TEST_F(SerialRingTest, RingsAreLinkedInTheEngineOrder) {
    EXPECT_EQ(lower->GetNext(), pairPass);
    EXPECT_EQ(pairPass->GetNext(), higher);
    EXPECT_EQ(higher->GetNext(), lower);
    EXPECT_EQ(loopPort->GetNext(), loopPass);
    EXPECT_EQ(loopPass->GetNext(), loop);
    EXPECT_EQ(loop->GetNext(), loopPort);
    // A ring of three nodes has three links. Each node has one next and is the next of one other,
    // so each count is 1.
    for (const SerialObjectPtr& node :
         {SerialObjectPtr(lower), SerialObjectPtr(pairPass), SerialObjectPtr(higher),
          SerialObjectPtr(loopPort), SerialObjectPtr(loopPass), SerialObjectPtr(loop)}) {
        EXPECT_EQ(node->AttachCount(), 1u);
    }
    // Requests are kept in the order of the constructor's Plug calls, so index 0 is port 5.
    const auto requests = factory.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].portNumber, 5u);
    EXPECT_EQ(requests[0].portName, "<null>");
    EXPECT_EQ(requests[0].deviceDescription, "Quillomark Virtual Serial Port");
    EXPECT_EQ(requests[0].productCode, "ZELK");
    EXPECT_EQ(requests[0].aliasFormat, "COM%d_ZELK_OVL");
    EXPECT_EQ(lower->GetRealSpeed(), 1u);

    // A linked ring cannot be linked again; it stays as it was.
    ExpectOkvError([&] { LinkPair(lower, pairPass, higher); }, 85, "SerialObjectPtr", 72);
    // The refused link must leave nothing half done: the old next is still there and the
    // pass-through node's count has not grown.
    EXPECT_EQ(lower->GetNext(), pairPass);
    EXPECT_EQ(pairPass->AttachCount(), 1u);
}

// Unlinks both rings, then drops the fixture's pointers and checks that no node is left alive.
TEST_F(SerialRingTest, UnlinkedRingsReleaseEveryNode) {
    // The result is the number of links undone, one for each of the ring's three nodes.
    EXPECT_EQ(UnlinkPair(lower, pairPass, higher), 3u);
    EXPECT_EQ(UnlinkLoopback(loopPort, loopPass, loop), 3u);
    // The list holds its own copies of the pointers, but only until the loop ends, so they cannot
    // keep a node alive for the expiry checks below.
    for (const SerialObjectPtr& node :
         {SerialObjectPtr(lower), SerialObjectPtr(pairPass), SerialObjectPtr(higher),
          SerialObjectPtr(loopPort), SerialObjectPtr(loopPass), SerialObjectPtr(loop)}) {
        EXPECT_EQ(node->AttachCount(), 0u);
        EXPECT_FALSE(node->HasNext());
    }
    EXPECT_EQ(UnlinkPair(lower, pairPass, higher), 0u);  // nothing left to undo
    // Weak pointers watch these nodes without owning them. The ports need none, since the factory
    // counts the live ones.
    std::weak_ptr<CSerialRefresh_Ptr> pass = pairPass;
    std::weak_ptr<CSerialLoopback_Ptr> loopNode = loop;
    lower.reset();
    higher.reset();
    loopPort.reset();
    pairPass.reset();
    loopPass.reset();
    loop.reset();
    EXPECT_EQ(factory.LivePorts(), 0u);
    EXPECT_TRUE(pass.expired());
    EXPECT_TRUE(loopNode.expired());
}

// One record kind and the call it should turn into. op is the name under which the receiving port
// records the call; withSender tells whether that call names the sending port or arrives with a
// null one.
struct KindCase {
    const char* op;
    ZelRecord record;
    bool withSender;
};

// Thirteen kinds. The two write notices at the end are the ones delivered without a sender.
std::vector<KindCase> EveryKind() {
    return {
        {"OnSerialData", ZelRecord::Data(kData), true},
        {"OnLineStatus", ZelRecord::Byte(serlib::SerialLineStatus, 0x10), true},
        {"OnModemStatus", ZelRecord::Byte(serlib::SerialModemStatus, 0x30), true},
        {"OnBaudRate", ZelRecord::Word(serlib::SerialBaudRate, 57600), true},
        {"OnHandFlow", ZelRecord::HandFlow(kHandFlow), true},
        {"OnPurge", ZelRecord::Byte(serlib::SerialPurge, 0x0F), true},
        {"OnLineControl", ZelRecord::Byte(serlib::SerialLineControl, 0x03), true},
        {"OnModemControl", ZelRecord::Byte(serlib::SerialModemControl, 0x03), true},
        {"OnTimeouts", ZelRecord::Timeouts(kTimeouts), true},
        {"OnSpecialChars", ZelRecord::SpecialChars(kSpecialChars), true},
        {"OnEscape", ZelRecord::Byte(serlib::SerialEscape, 0x07), true},
        {"OnWriteLength", ZelRecord::Word(serlib::SerialWriteLength, 4096), false},
        {"OnWriteUnexpectedEnd", ZelRecord::WriteUnexpectedEnd(), false},
    };
}

// Sends each kind down each road, 39 sends in all, and checks that one port gets one matching call
// while the other two get none.
TEST_F(SerialRingTest, EveryKindFromEveryPortReachesTheRightReceiver) {
    struct Road {
        const char* name;
        std::shared_ptr<RecordingSerialPort> sender;
        std::shared_ptr<RecordingSerialPort> receiver;
        std::shared_ptr<RecordingSerialPort> parsedAt;  // null: parsed by another node
    };
    // From the lower port and the loopback port the stream is parsed by a later node. The higher
    // port's next is a port, so it parses the stream itself, and only that road sets parsedAt.
    const Road roads[] = {
        {"pair, lower port", lower, higher, nullptr},
        {"pair, higher port", higher, lower, higher},
        {"loopback port", loopPort, loopPort, nullptr},
    };
    const std::shared_ptr<RecordingSerialPort> ports[] = {lower, higher, loopPort};
    for (const auto& road : roads) {
        for (const auto& kind : EveryKind()) {
            for (const auto& port : ports) {
                // All three are cleared, not just the receiver, because the check below also needs
                // the other ports to be empty.
                port->ClearCalls();
            }
            // The activity counter runs on through the whole test, so only its growth over this
            // one send is compared.
            const std::uint64_t activity = road.sender->DataActivity();
            EXPECT_EQ(Send(road.sender, Stream({kind.record})), 1u) << road.name << kind.op;
            const auto calls = road.receiver->CallsOf(kind.op);
            ASSERT_EQ(calls.size(), 1u) << road.name << " " << kind.op;
            EXPECT_EQ(calls[0].from, kind.withSender ? road.sender.get() : nullptr)
                << road.name << " " << kind.op;
            // On the pair's roads this includes the sender, which must not get its own record
            // back; on the loopback road sender and receiver are the same port.
            for (const auto& port : ports) {
                if (port != road.receiver) {
                    EXPECT_TRUE(port->Calls().empty()) << road.name << " " << kind.op;
                }
            }
            // Parsed exactly once: the serial-data activity shows on the parsing port only.
            if (kind.record.kind == serlib::SerialData) {
                // For data from the higher port the counter grows by 1; from port 5 or 7 it stays,
                // so the difference is 0.
                EXPECT_EQ(road.sender->DataActivity() - activity, road.parsedAt ? 1u : 0u)
                    << road.name;
            }
        }
    }
    // Covers all the sends above: a refused delivery would be logged with this word even where the
    // send still returned 1.
    EXPECT_FALSE(logger->Contains("Failed"));
}

// Calls each receiver on the pass-through node directly, without a stream, and checks that the
// call, its sender and the answer all pass through unchanged.
TEST_F(SerialRingTest, ThePassThroughNodeForwardsEveryReceiverWithItsAnswer) {
    // The calls that take a bare pointer get no length with it, so this buffer has to cover
    // whatever block a receiver reads.
    const std::uint8_t block[20] = {4, 3, 2, 1};
    using Forward = std::function<std::uint32_t(CSerialObject_Ptr&, SerialObjectPtr)>;
    // The lambdas see the node as its base class, so the calls go through the common interface as
    // they would from a neighbouring node.
    const std::pair<const char*, Forward> receivers[] = {
        {"OnPeerOpened", [](auto& n, auto from) { return n.OnPeerOpened(from); }},
        {"OnSerialData", [&](auto& n, auto from) { return n.OnSerialData(from, block, 4); }},
        {"OnLineControl", [](auto& n, auto from) { return n.OnLineControl(from, 3); }},
        {"OnLineStatus", [](auto& n, auto from) { return n.OnLineStatus(from, 3); }},
        {"OnModemControl", [](auto& n, auto from) { return n.OnModemControl(from, 3); }},
        {"OnModemStatus", [](auto& n, auto from) { return n.OnModemStatus(from, 3); }},
        {"OnBaudRate", [](auto& n, auto from) { return n.OnBaudRate(from, 3); }},
        {"OnHandFlow", [&](auto& n, auto from) { return n.OnHandFlow(from, block); }},
        {"OnPurge", [](auto& n, auto from) { return n.OnPurge(from, 3); }},
        {"OnTimeouts", [&](auto& n, auto from) { return n.OnTimeouts(from, block); }},
        {"OnSpecialChars", [&](auto& n, auto from) { return n.OnSpecialChars(from, block); }},
        {"OnEscape", [](auto& n, auto from) { return n.OnEscape(from, 3); }},
        {"SetDataBits", [](auto& n, auto from) { return n.SetDataBits(from, 3); }},
        {"SetParity", [](auto& n, auto from) { return n.SetParity(from, 3); }},
        {"SetStopBits", [](auto& n, auto from) { return n.SetStopBits(from, 3); }},
        {"SetBreak", [](auto& n, auto from) { return n.SetBreak(from, 3); }},
    };
    for (const auto& [op, forward] : receivers) {
        higher->ClearCalls();
        EXPECT_EQ(forward(*pairPass, lower), 1u) << op;
        const auto calls = higher->CallsOf(op);
        ASSERT_EQ(calls.size(), 1u) << op;
        EXPECT_EQ(calls[0].from, lower.get()) << op;
        // An answer of 1 could also be a constant of the pass-through node. Making the higher port
        // refuse shows that the answer really comes from there.
        higher->Refuse(op);
        EXPECT_EQ(forward(*pairPass, lower), 0u) << op;  // the next node's answer
        higher->AcceptAll();
    }
    // Kept out of the table because there is no answer to compare; its arrival is the whole check.
    pairPass->OnPeerClosed(lower);
    EXPECT_EQ(higher->CallsOf("OnPeerClosed").size(), 1u);

    // Without a next node every one of them answers 0.
    UnlinkPair(lower, pairPass, higher);
    for (const auto& [op, forward] : receivers) {
        EXPECT_EQ(forward(*pairPass, lower), 0u) << op;
    }
    // These two only have to return normally when there is no next node.
    pairPass->OnPeerClosed(lower);
    pairPass->ReservedD();
    const Bytes stream = Stream({ZelRecord::Data(kData)});
    // With a null target and no next node the 7-byte stream has nowhere to go, so the result is 0.
    EXPECT_EQ(pairPass->SendZELData(lower, stream.data(), 7, nullptr), 0u);
    LinkPair(lower, pairPass, higher);
}

TEST_F(SerialRingTest, OpenAndCloseNoticesEndAtTheRightPort) {
    // Pair, lower port: through the pass-through node to the higher port.
    lower->SetCachedBaudRate(9600);
    // Both ports hold a cached rate, so that a peer-closed notice can be seen to clear one side
    // and leave the other.
    higher->SetCachedBaudRate(9600);
    EXPECT_EQ(lower->GetNext()->OnPeerOpened(lower), 1u);
    lower->GetNext()->NotifyOpened(lower);
    lower->GetNext()->NotifyClosed(lower);
    lower->GetNext()->OnPeerClosed(lower);
    const char* notices[] = {"OnPeerOpened", "NotifyOpened", "NotifyClosed", "OnPeerClosed"};
    for (const char* op : notices) {
        const auto calls = higher->CallsOf(op);
        ASSERT_EQ(calls.size(), 1u) << op;
        EXPECT_EQ(calls[0].from, lower.get()) << op;
    }
    EXPECT_EQ(higher->GetCachedSettings().baudRatePresent, 0u);  // its peer closed
    EXPECT_EQ(lower->GetCachedSettings().baudRatePresent, 1u);
    // The lower port sent the notices and must not hear them itself. Its empty record also means
    // that the counts of 1 below come from the higher port's calls alone.
    EXPECT_TRUE(lower->Calls().empty());

    // Pair, higher port: straight to the lower port.
    higher->GetNext()->OnPeerOpened(higher);
    higher->GetNext()->NotifyClosed(higher);
    higher->GetNext()->OnPeerClosed(higher);
    EXPECT_EQ(lower->CallsOf("OnPeerOpened").size(), 1u);
    EXPECT_EQ(lower->CallsOf("NotifyClosed").size(), 1u);
    EXPECT_EQ(lower->GetCachedSettings().baudRatePresent, 0u);

    // Loopback: round the ring to the port itself; the open query arrives without a sender and
    // the peer-closed notice stops at the loopback node.
    loopPort->SetCachedBaudRate(9600);
    EXPECT_EQ(loopPort->GetNext()->OnPeerOpened(loopPort), 1u);
    loopPort->GetNext()->NotifyOpened(loopPort);
    loopPort->GetNext()->NotifyClosed(loopPort);
    loopPort->GetNext()->OnPeerClosed(loopPort);
    const auto opened = loopPort->CallsOf("OnPeerOpened");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].from, nullptr);
    EXPECT_EQ(loopPort->CallsOf("NotifyOpened").size(), 1u);
    EXPECT_EQ(loopPort->CallsOf("NotifyClosed").size(), 1u);
    EXPECT_TRUE(loopPort->CallsOf("OnPeerClosed").empty());
    // The port keeps its cached rate because the peer-closed notice never got back to it, unlike
    // the pair's ports above.
    EXPECT_EQ(loopPort->GetCachedSettings().baudRatePresent, 1u);

    loopPort->Refuse("OnPeerOpened");
    // The port's own refusal comes back through the loopback node and the pass-through node to the
    // caller.
    EXPECT_EQ(loopPort->GetNext()->OnPeerOpened(loopPort), 0u);
}

// Port 6 has port 5 as its next, so its refresh gets to the pass-through node by way of port 5.
// The list is compared in order, without waiting, as the calls reach the helper before they
// return.
TEST_F(SerialRingTest, RefreshesTravelToThePassThroughNodeAndTheHelper) {
    lower->Refresh();
    higher->RefreshState(6);
    loopPort->RefreshState(7);
    loopPort->Refresh();
    const std::vector<std::uint32_t> expected = {RecordingRefreshHelper::kRefreshAll, 6, 7,
                                                 RecordingRefreshHelper::kRefreshAll};
    EXPECT_EQ(helper.Calls(), expected);
}

TEST_F(SerialRingTest, ThePassThroughNodeKeepsRefreshesToItself) {
    // The probe stands as the next node and counts any refresh passed on to it. A one-way link is
    // enough here, so no ring is built.
    auto probe = std::make_shared<ProbeNode>(logger);
    auto pass = std::make_shared<CSerialRefresh_Ptr>(holder, logger);
    pass->Attach(probe);
    pass->RefreshState(7);
    pass->Refresh();
    const std::vector<std::uint32_t> expected = {7, RecordingRefreshHelper::kRefreshAll};
    EXPECT_EQ(helper.Calls(), expected);
    EXPECT_EQ(probe->stateRefreshes, 0);
    EXPECT_EQ(probe->refreshes, 0);
    pass->Detach(probe);
    EXPECT_EQ(pass->GetDescription(), "");
}

TEST_F(SerialRingTest, WithoutAHelperRefreshesAreDroppedAndDataStillFlows) {
    // The two ways of having no helper: no holder at all, and a holder that holds null.
    for (const auto& empty :
         {SerialRefreshHelperHolderPtr(), std::make_shared<CSerialRefreshHelperHolder>(nullptr)}) {
        // Needs its own ports and node, since the fixture's rings are tied to a holder with a live
        // helper.
        auto a = factory.CreatePortObject(10, nullptr, "", "", "", 0, nullptr, 0);
        auto b = factory.CreatePortObject(11, nullptr, "", "", "", 0, nullptr, 0);
        auto pass = std::make_shared<CSerialRefresh_Ptr>(empty, logger);
        LinkPair(a, pass, b);
        a->Refresh();
        a->RefreshState(10);
        EXPECT_EQ(Send(a, Stream({ZelRecord::Data(kData)})), 1u);
        EXPECT_EQ(b->CallsOf("OnSerialData").size(), 1u);
        // The fixture's destructor knows only its own rings, so this one is undone here.
        UnlinkPair(a, pass, b);
    }
    EXPECT_EQ(helper.CallCount(), 0u);
}

TEST_F(SerialRingTest, AClearedHolderKeepsRefreshesFromAGoneHelper) {
    auto gone = std::make_unique<RecordingRefreshHelper>();
    auto own = std::make_shared<CSerialRefreshHelperHolder>(gone.get());
    auto pass = std::make_shared<CSerialRefresh_Ptr>(own, logger);
    // Shows first that the path to the helper works; otherwise the silence after the clear would
    // prove nothing.
    pass->RefreshState(3);
    EXPECT_EQ(gone->CallCount(), 1u);
    own->Clear();  // as the service does before it deletes its API side
    gone.reset();
    pass->Refresh();  // would reach freed memory without the holder
    pass->RefreshState(3);
    EXPECT_FALSE(own->IsSet());
    // With the helper cleared, the holder reports false to say that no call was made.
    EXPECT_FALSE(own->OnRefreshAll());
}

// Clear must not return while a call is inside the helper, or the owner could delete the helper
// under that call. Three threads act this out: one held in the helper, one clearing and the test
// itself.
TEST_F(SerialRingTest, ClearingTheHolderWaitsForACallInsideTheHelper) {
    helper.Hold();
    auto refresher = std::async(std::launch::async, [&] { lower->RefreshState(5); });
    // Without this wait the clear could run before the refresh entered the helper, and would then
    // have nothing to wait for.
    ASSERT_TRUE(helper.WaitInside(10s));
    auto clearer = std::async(std::launch::async, [&] { holder->Clear(); });
    // The clear cannot end while the call is inside the helper.
    EXPECT_EQ(clearer.wait_for(50ms), std::future_status::timeout);
    helper.Release();
    ASSERT_EQ(clearer.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(refresher.wait_for(10s), std::future_status::ready);
    // The holder is empty now, so this refresh is dropped and the count stays at the one held
    // call.
    lower->RefreshState(5);
    EXPECT_EQ(helper.CallCount(), 1u);
}

TEST_F(SerialRingTest, APassThroughNodeBeforeALoopbackNodeHandsTheStreamOnRaw) {
    const Bytes stream = Stream({ZelRecord::Word(serlib::SerialBaudRate, 1200)});
    // A null target means the node's own next, here the loopback node. The 5 bytes are the kind
    // byte and the four-byte rate.
    EXPECT_EQ(loopPass->SendZELData(loopPort, stream.data(), 5, nullptr), 1u);
    const auto calls = loopPort->CallsOf("OnBaudRate");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].from, loopPort.get());
    // An explicit target that is a port makes the pass-through node parse.
    higher->ClearCalls();
    // The result is 1 although nothing is delivered: a repeated rate of 1200 is filtered out, and
    // that does not count as a failure.
    EXPECT_EQ(loopPass->SendZELData(loopPort, stream.data(), 5, higher), 1u);
    EXPECT_EQ(loopPort->CallsOf("OnBaudRate").size(), 1u);  // filtered: already sent
    EXPECT_TRUE(higher->Calls().empty());
}

TEST_F(SerialRingTest, TheLoopbackNodeRefusesSerialDataDeliveredToIt) {
    const Bytes stream = Stream({ZelRecord::Data(kData)});
    // Names the loopback node as the target of the parsed record, in place of its usual raw
    // stream. The node refuses the data, yet the call returns 1, so the refusal shows only in the
    // log.
    EXPECT_EQ(loopPass->SendZELDataAfterParsing(loopPort, stream.data(), 7, loop), 1u);
    // The log prints base-class addresses, hence the casts: a pointer to a derived class need not
    // have the same value. The count of 4 is the data alone, without the record's 3 leading bytes.
    EXPECT_TRUE(logger->Contains(
        "Failed to send SerialData to next obj [lpFrom: 0x" +
        platform::PointerText(static_cast<CSerialObject_Ptr*>(loopPort.get())) + " -> lpTo: 0x" +
        platform::PointerText(static_cast<CSerialObject_Ptr*>(loop.get())) + ", cnt:4]."));
    EXPECT_EQ(loop->QueryLoopbackA(), 1u);
    EXPECT_EQ(loop->QueryLoopbackB(), 1u);
    EXPECT_EQ(
        loop->GetDescription(),
        "[object: 0x" + platform::PointerText(static_cast<CSerialObject_Ptr*>(loop.get())) + "]");
}

}  // namespace
}  // namespace tandemix::testing
