/*
 * Tests how nodes link into chains and rings, how calls travel from a node to its next, how the
 * node mutex behaves, and how the static builders cut data into records. Attach makes its argument
 * the next of the called node, and Detach with that same node undoes it, answering 1 on success
 * and 0 when there was nothing to undo. A link shares ownership of the next node, so a ring stays
 * alive until it is detached. The fixture's nodes write to one recording logger, which lets a test
 * check both what a neighbour received and what was logged.
 */
#include "dep/serlib/public_ptr/SerialObjectPtr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "common/OkvException.h"
#include "common/testing/RecordingLogger.h"
#include "dep/serlib/public_ptr/tests/NodeTestSupport.h"
#include "dep/serlib/public_ptr/tests/ProbeNode.h"

namespace tandemix::testing {
namespace {

class SerialObjectPtrTest : public ::testing::Test {
protected:
    // Nodes come from make_shared because Detach, and parsing without a sender, need a node that
    // is owned by a shared pointer.
    std::shared_ptr<ProbeNode> Node() { return std::make_shared<ProbeNode>(logger); }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

TEST_F(SerialObjectPtrTest, SecondAttachOnTheSameNodeFailsAndKeepsTheFirstLink) {
    auto a = Node();
    auto b = Node();
    auto c = Node();
    a->Attach(b);
    // Error 85 means the calling node already has a next. The refusal must leave c untouched,
    // hence its count of 0 below.
    ExpectOkvError([&] { a->Attach(c); }, 85, "SerialObjectPtr", 72);
    EXPECT_EQ(a->GetNext(), b);
    EXPECT_EQ(c->AttachCount(), 0u);
    EXPECT_EQ(b->AttachCount(), 1u);
    EXPECT_EQ(a->Detach(b), 1u);
}

TEST_F(SerialObjectPtrTest, ANodeIsTheNextOfOneNodeAtATime) {
    auto a = Node();
    auto b = Node();
    auto third = Node();
    a->Attach(third);
    // Here b is free to link, but third is already the next of a, so the error is 170 and not 85.
    ExpectOkvError([&] { b->Attach(third); }, 170, "SerialObjectPtr", 75);
    EXPECT_FALSE(b->HasNext());
    EXPECT_FALSE(third->IsFree());
    EXPECT_EQ(a->Detach(third), 1u);
    EXPECT_TRUE(third->IsFree());
    b->Attach(third);
    EXPECT_EQ(b->GetNext(), third);
    EXPECT_EQ(b->Detach(third), 1u);
}

TEST_F(SerialObjectPtrTest, DetachOfANodeThatIsNotTheNextChangesNothing) {
    auto a = Node();
    auto b = Node();
    auto other = Node();
    EXPECT_EQ(a->Detach(b), 0u);  // nothing linked
    a->Attach(b);
    // Gives other a link of its own, so the next check uses a node that is linked, just not to a.
    // The new node is kept alive by this link alone.
    other->Attach(Node());
    EXPECT_EQ(a->Detach(other), 0u);
    EXPECT_EQ(a->Detach(nullptr), 0u);
    EXPECT_EQ(b->AttachCount(), 1u);
    EXPECT_EQ(a->GetNext(), b);
    EXPECT_EQ(a->Detach(b), 1u);
    EXPECT_EQ(a->Detach(b), 0u);  // already undone
    other->Detach(other->GetNext());
}

TEST_F(SerialObjectPtrTest, ARingOfThreeDetachedInAnyOrderIsFreeAndDestroyed) {
    // Must start sorted: next_permutation stops after the last ordering, so only a sorted start
    // gives all 3! = 6 orders.
    std::array<int, 3> order = {0, 1, 2};
    do {
        std::array<std::shared_ptr<ProbeNode>, 3> nodes = {Node(), Node(), Node()};
        for (int i = 0; i < 3; ++i) {
            // The modulo closes the ring: 0 -> 1, 1 -> 2, 2 -> 0.
            nodes[i]->Attach(nodes[(i + 1) % 3]);
        }
        for (const auto& node : nodes) {
            EXPECT_EQ(node->AttachCount(), 1u);
        }
        for (int i : order) {
            EXPECT_EQ(nodes[i]->Detach(nodes[(i + 1) % 3]), 1u);
        }
        std::array<std::weak_ptr<ProbeNode>, 3> watched;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(nodes[i]->AttachCount(), 0u);
            EXPECT_FALSE(nodes[i]->HasNext());
            // Weak pointers are taken before the resets, because a link left behind would keep its
            // node alive and show up as a pointer that has not expired.
            watched[i] = nodes[i];
        }
        for (auto& node : nodes) {
            node.reset();
        }
        for (const auto& node : watched) {
            EXPECT_TRUE(node.expired());
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(SerialObjectPtrTest, ALinkedNodeReleasesItsNextWhenDestroyed) {
    auto a = Node();
    // The lambda limits the life of next, so once it returns the link from a is the only owner.
    std::weak_ptr<ProbeNode> b = [&] {
        auto next = Node();
        a->Attach(next);
        return std::weak_ptr<ProbeNode>(next);
    }();
    EXPECT_FALSE(b.expired());
    a.reset();
    EXPECT_TRUE(b.expired());
}

TEST_F(SerialObjectPtrTest, ANodeWithoutNextEndsEveryCall) {
    auto a = Node();
    a->Refresh();
    a->RefreshState(7);
    a->NotifyOpened(a);
    a->NotifyClosed(a);
    // At the end of the chain the two calls answer differently: ReservedH says 1, ForwardZELData
    // says 0.
    EXPECT_EQ(a->ReservedH(a, 3), 1u);
    EXPECT_EQ(a->ForwardZELData(a, nullptr, 0), 0u);
    EXPECT_FALSE(a->HasNext());
    EXPECT_EQ(a->GetNext(), nullptr);
    EXPECT_TRUE(logger->Entries().empty());
}

TEST_F(SerialObjectPtrTest, NoticesAndReservedHTravelToTheNextNode) {
    auto a = Node();
    auto b = Node();
    a->Attach(b);
    a->NotifyOpened(a);
    a->NotifyClosed(a);
    a->Refresh();
    a->RefreshState(9);
    EXPECT_EQ(b->notifiedOpened, 1);
    EXPECT_EQ(b->notifiedClosed, 1);
    EXPECT_EQ(b->refreshes, 1);
    EXPECT_EQ(b->stateRefreshes, 1);
    EXPECT_EQ(a->ReservedH(a, 3), 1u);
    EXPECT_EQ(b->reservedHFrom, nullptr);  // passed on with an empty sender
    EXPECT_EQ(b->reservedHValue, 3u);
    a->Detach(b);
}

TEST_F(SerialObjectPtrTest, RefreshOnABusyNodeIsSkippedAfterOneMillisecond) {
    auto a = Node();
    auto b = Node();
    a->Attach(b);
    // The promises fix the order: held reports that the mutex is taken, done keeps it taken until
    // both refresh calls have returned. The holder must be another thread, since the recursive
    // mutex would let this one in.
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder([&] {
        a->Lock();
        held.set_value();
        done.get_future().wait();
        a->Unlock();
    });
    held.get_future().wait();
    a->Refresh();
    a->RefreshState(4);
    done.set_value();
    holder.join();

    EXPECT_EQ(b->refreshes, 0);
    EXPECT_EQ(b->stateRefreshes, 0);
    const auto entries = logger->Entries();
    ASSERT_EQ(entries.size(), 1u);  // the skipped state refresh writes nothing
    EXPECT_EQ(entries[0].level, IQmLogger::kError);
    EXPECT_EQ(entries[0].text, "CSerialObject_Ptr::Refresh: (230): " + a->GetDescription() +
                                   ": : Skip REFRESH for unknown reason...");
    a->Refresh();  // free again
    EXPECT_EQ(b->refreshes, 1);
    a->Detach(b);
}

TEST_F(SerialObjectPtrTest, TheNodeMutexIsRecursive) {
    auto a = Node();
    auto b = Node();
    // With the mutex held here, a lock that was not recursive would make the Attach below block on
    // its own thread.
    ASSERT_TRUE(a->Lock());
    a->Attach(b);  // takes the mutex again on the same thread
    a->Refresh();
    EXPECT_EQ(b->refreshes, 1);
    EXPECT_EQ(a->Unlock(), 1);
    EXPECT_EQ(a->Detach(b), 1u);
}

TEST_F(SerialObjectPtrTest, ANodeNotOwnedBySharedPointerCannotDetachOrParseAlone) {
    // A stack object has no shared owner, so asking it for a shared pointer to itself throws
    // bad_weak_ptr. Attach does not need one and succeeds.
    ProbeNode plain(logger);
    auto next = Node();
    plain.Attach(next);
    EXPECT_THROW(plain.Detach(next), std::bad_weak_ptr);
    const std::uint8_t purge[] = {serlib::SerialPurge, 1};
    // The null sender matters: the parsing node then has to name itself as the sender, which needs
    // the shared pointer.
    EXPECT_THROW(plain.SendZELDataAfterParsing(nullptr, purge, sizeof(purge), nullptr),
                 std::bad_weak_ptr);
    // The failed calls left the mutex free.
    std::async(std::launch::async, [&] {
        // Checked from another thread, because the recursive mutex would accept this thread even
        // if a failed call had left it locked.
        EXPECT_TRUE(plain.Lock());
        plain.Unlock();
    }).get();
}

TEST_F(SerialObjectPtrTest, LineControlByteBecomesFourSettingsOnTheSameNode) {
    using Settings = std::vector<std::pair<std::string, std::uint32_t>>;
    // Bits 0-1 plus 5 give the data bits, bit 2 the stop bits, bits 3-5 the parity and bit 6 the
    // break. 0x2E is 0010 1110: 2 + 5 = 7 data bits, stop bits 2, parity bits 101 -> 3. With 5
    // data bits, as in 0x04, bit 2 gives stop bits 1 instead of 2. Parity bits 010, as in 0x13,
    // set no parity at all.
    const std::pair<std::uint8_t, Settings> cases[] = {
        {0x1F, {{"SetBreak", 0}, {"SetDataBits", 8}, {"SetParity", 2}, {"SetStopBits", 2}}},
        {0x04, {{"SetBreak", 0}, {"SetDataBits", 5}, {"SetParity", 0}, {"SetStopBits", 1}}},
        {0x43, {{"SetBreak", 1}, {"SetDataBits", 8}, {"SetParity", 0}, {"SetStopBits", 0}}},
        {0x13, {{"SetBreak", 0}, {"SetDataBits", 8}, {"SetStopBits", 0}}},
        {0x2E, {{"SetBreak", 0}, {"SetDataBits", 7}, {"SetParity", 3}, {"SetStopBits", 2}}},
        {0x39, {{"SetBreak", 0}, {"SetDataBits", 6}, {"SetParity", 4}, {"SetStopBits", 0}}},
    };
    for (const auto& [byte, expected] : cases) {
        auto node = Node();
        EXPECT_EQ(node->OnLineControl(nullptr, byte), 1u);
        EXPECT_EQ(node->Settings(), expected) << int(byte);
    }
}

TEST_F(SerialObjectPtrTest, DefaultReceiversAnswerAsTheNodeInterfaceSays) {
    auto a = Node();
    const std::uint8_t block[20] = {};
    EXPECT_EQ(a->OnWriteLength(a, 1), 1u);
    EXPECT_EQ(a->OnWriteUnexpectedEnd(a, nullptr, 0), 1u);
    EXPECT_EQ(a->ReservedE(a), 1u);
    EXPECT_EQ(a->ReservedF(a), 1u);
    // The one receiver in this list that answers 0.
    EXPECT_EQ(a->ReservedG(0, 0), 0u);
    EXPECT_EQ(a->OnLineStatus(a, 1), 1u);
    EXPECT_EQ(a->OnModemControl(a, 1), 1u);
    EXPECT_EQ(a->OnModemStatus(a, 1), 1u);
    EXPECT_EQ(a->OnBaudRate(a, 9600), 1u);
    EXPECT_EQ(a->OnHandFlow(a, block), 1u);
    EXPECT_EQ(a->OnPurge(a, 1), 1u);
    EXPECT_EQ(a->OnTimeouts(a, block), 1u);
    EXPECT_EQ(a->OnSpecialChars(a, block), 1u);
    EXPECT_EQ(a->OnEscape(a, 1), 1u);
    EXPECT_EQ(a->ResetPortEvent(a), 1u);
    EXPECT_EQ(a->SetPortEvent(a), 1u);
    EXPECT_EQ(a->Start(), 1u);
    EXPECT_EQ(a->Stop(), 1u);
}

TEST_F(SerialObjectPtrTest, RecordBuildersMakeWholeRecords) {
    std::vector<std::uint8_t> data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The pattern repeats only every 256 bytes, and 1086 is no multiple of that, so swapped or
        // shifted pieces would not match.
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    const auto records = CSerialObject_Ptr::SplitSerialData(data.data(), 3000);
    ASSERT_EQ(records.size(), 3u);
    std::vector<std::uint8_t> joined;
    // A data record carries at most 1086 bytes: 1086 + 1086 + 828 = 3000.
    const std::size_t counts[] = {1086, 1086, 828};
    std::size_t i = 0;
    for (const auto& record : records) {
        EXPECT_EQ(record->kind, serlib::SerialData);
        // The count is stored low byte first: 1086 is 0x043E, so the payload begins 0x3E, 0x04 and
        // the data follows at offset 2.
        const std::size_t count = record->payload[0] | (record->payload[1] << 8);
        EXPECT_EQ(count, counts[i++]);
        joined.insert(joined.end(), record->payload + 2, record->payload + 2 + count);
    }
    EXPECT_EQ(joined, data);

    // The limit from both sides: 1086 bytes fill one record, one byte more starts a second.
    EXPECT_EQ(CSerialObject_Ptr::MakeZELDataList(0, data.data(), 1086).size(), 1u);
    EXPECT_EQ(CSerialObject_Ptr::MakeZELDataList(0, data.data(), 1087).size(), 2u);
    // Null data, a zero length, or 1089 bytes for a kind that is not split give an empty list, not
    // an error.
    EXPECT_TRUE(CSerialObject_Ptr::MakeZELDataList(3, nullptr, 4).empty());
    EXPECT_TRUE(CSerialObject_Ptr::MakeZELDataList(3, data.data(), 0).empty());
    EXPECT_TRUE(CSerialObject_Ptr::MakeZELDataList(4, data.data(), 1089).empty());
    // 9600 is 0x2580, low byte first.
    const std::uint8_t baud[] = {0x80, 0x25, 0, 0};
    const auto list = CSerialObject_Ptr::MakeZELDataList(serlib::SerialBaudRate, baud, 4);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front()->kind, serlib::SerialBaudRate);
    EXPECT_TRUE(std::equal(baud, baud + 4, list.front()->payload));
}

}  // namespace
}  // namespace tandemix::testing
