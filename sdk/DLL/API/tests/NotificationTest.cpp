// The service's notifications: the events they raise and what they do to the port caches.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "sdk/DLL/API/tests/ApiTestSupport.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/ApiNotifications.h"
#include "src/service/protocol/LittleEndian.h"

namespace zelkapi::testing {
namespace {

namespace protocol = tandemix::protocol;

constexpr std::uint32_t kMarker = 77;

using PairList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

class Notifications : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        service.SetPorts(
            {PhysicalRecord(1), VirtualRecord(3, 0, 3), VirtualRecord(5, 6), VirtualRecord(6, 5)});
        Init(4);
        std::uint32_t count = 0;
        ASSERT_EQ(QmZelkEnumPairs(&count), QMZELK_TRUE);  // the cache is valid from here
    }

    // The events that one notification raises: those before a marker sent right after it (the
    // arrival of a physical port, which keeps the cache as valid as it was).
    std::vector<Event> EventsOf(const std::vector<std::uint8_t>& notification) {
        EventLog::Instance().Clear();
        service.Broadcast(notification);
        service.Broadcast(
            protocol::BuildDeviceNotification(kMarker, true, true, {PhysicalRecord(kMarker)})
                .Bytes());
        const Event marker = PortSettings(kMarker, 0, qmzelkPortTypePhysical, 4);
        EXPECT_TRUE(
            EventLog::Instance().WaitFor([&](const Event& e) { return e == marker; }, 3000));
        std::vector<Event> events = EventLog::Instance().Events();
        events.pop_back();
        return events;
    }

    std::size_t PortListRequests() const {
        return service.Requests(protocol::ZelkServiceApi::nServiceGetPorts).size();
    }

    PairList CachedPairs() {
        std::uint32_t count = 0;
        EXPECT_EQ(QmZelkEnumPairs(&count), QMZELK_TRUE);
        PairList pairs;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t a = 0, b = 0;
            EXPECT_EQ(QmZelkGetPair(i, &a, &b), QMZELK_TRUE);
            pairs.emplace_back(a, b);
        }
        return pairs;
    }
};

TEST_F(Notifications, DeviceNotificationsUpdateTheCacheInPlace) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::vector<Event> events;
        PairList pairs;  // the cached pairs afterwards, read without a new port list
    };
    const Case cases[] = {
        {"pair added, higher end first",
         protocol::BuildDeviceNotification(8, true, false,
                                           {VirtualRecord(8, 7), VirtualRecord(7, 8)})
             .Bytes(),
         {PortSettings(7, 8, qmzelkPortTypePair, 4)},
         {{3, 3}, {5, 6}, {7, 8}}},
        {"loopback added",
         protocol::BuildDeviceNotification(9, true, false, {VirtualRecord(9, 0, 3)}).Bytes(),
         {PortSettings(9, 9, qmzelkPortTypePair, 4)},
         {{3, 3}, {5, 6}, {7, 8}, {9, 9}}},
        {"pair end removed",
         protocol::BuildDeviceNotification(6, false, false, {}).Bytes(),
         {PortSettings(5, 6, qmzelkPortTypePair, 4)},
         {{3, 3}, {7, 8}, {9, 9}}},
        {"physical port added",
         protocol::BuildDeviceNotification(2, true, true, {PhysicalRecord(2)}).Bytes(),
         {PortSettings(2, 0, qmzelkPortTypePhysical, 4)},
         {{3, 3}, {7, 8}, {9, 9}}},
        {"physical port removed, its virtual port updated",
         protocol::BuildDeviceNotification(1, false, true, {VirtualRecord(3, 0, 3)}).Bytes(),
         {PortSettings(1, 0, qmzelkPortTypePhysical, 4), PortSettings(3, 3, qmzelkPortTypePair, 4)},
         {{3, 3}, {7, 8}, {9, 9}}},
    };
    const std::size_t lists = PortListRequests();
    for (const Case& c : cases) {
        EXPECT_EQ(EventsOf(c.packet), c.events) << c.name;
        EXPECT_EQ(CachedPairs(), c.pairs) << c.name;
    }
    std::uint32_t count = 0;
    ASSERT_EQ(QmZelkEnumPhysical(&count), QMZELK_TRUE);
    EXPECT_EQ(count, 2u);  // port 2 and the marker's
    EXPECT_EQ(PortListRequests(), lists);
}

TEST_F(Notifications, NotificationsThatCannotBeAppliedInvalidateTheCache) {
    auto overrun = protocol::BuildDeviceNotification(6, true, false, {VirtualRecord(6, 5)}).Bytes();
    protocol::StoreLe32(overrun.data() + 680, 5);
    auto shortened = protocol::BuildDeviceNotification(6, true, false, {}).Bytes();
    shortened.resize(600);
    const std::vector<std::uint8_t> cases[] = {
        shortened,
        overrun,
        protocol::BuildDeviceNotification(6, true, false, {}).Bytes(),    // added, no records
        protocol::BuildDeviceNotification(12, false, false, {}).Bytes(),  // unknown virtual port
        protocol::BuildDeviceNotification(12, false, true, {}).Bytes(),   // unknown physical port
        protocol::BuildDeviceNotification(6, false, false, {VirtualRecord(5, 6)}).Bytes(),
        protocol::BuildDeviceNotification(1, false, true, {VirtualRecord(12, 0)}).Bytes(),
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::uint32_t count = 0;
        ASSERT_EQ(QmZelkEnumPairs(&count), QMZELK_TRUE);  // valid before
        const std::size_t lists = PortListRequests();
        EXPECT_EQ(EventsOf(cases[i]), std::vector<Event>{}) << i;
        ASSERT_EQ(QmZelkEnumPairs(&count), QMZELK_TRUE);
        EXPECT_EQ(PortListRequests(), lists + 1) << i << ": the list is read again";
    }
}

TEST_F(Notifications, GeneralAndEnableNotifications) {
    const std::size_t lists = PortListRequests();
    // On a valid cache, the enable and remove-all subtypes raise nothing.
    EXPECT_EQ(EventsOf(protocol::BuildGeneralNotification(101).Bytes()), std::vector<Event>{});
    EXPECT_EQ(EventsOf(protocol::BuildGeneralNotification(104).Bytes()), std::vector<Event>{});
    std::uint32_t count = 0;
    ASSERT_EQ(QmZelkEnumPairs(&count), QMZELK_TRUE);
    EXPECT_EQ(PortListRequests(), lists);
    // An add invalidates it and is passed on; so is anything while it is invalid.
    EXPECT_EQ(EventsOf(protocol::BuildGeneralNotification(102).Bytes()),
              std::vector<Event>{General(102, 4)});
    EXPECT_EQ(EventsOf(protocol::BuildGeneralNotification(104).Bytes()),
              std::vector<Event>{General(104, 4)});
    EXPECT_EQ(EventsOf(protocol::BuildGeneralNotification(0xFFFFFFFF).Bytes()),
              std::vector<Event>{General(0xFFFFFFFF, 4)});
    ASSERT_EQ(QmZelkEnumPairs(&count), QMZELK_TRUE);
    EXPECT_EQ(PortListRequests(), lists + 1);
    EXPECT_EQ(EventsOf(protocol::BuildGeneralNotification(103).Bytes()),
              std::vector<Event>{General(103, 4)});
    // The enable state is passed on as it came, and the ports are listed afresh after it (their
    // records say whether they are plugged); unknown kinds and short packets are ignored.
    ASSERT_EQ(QmZelkEnumPairs(&count), QMZELK_TRUE);
    const std::size_t beforeEnable = PortListRequests();
    EXPECT_EQ(EventsOf(protocol::BuildEnableStateNotification(0, 5).Bytes()),
              std::vector<Event>{AppState(0, 5, 4)});
    ASSERT_EQ(QmZelkEnumPairs(&count), QMZELK_TRUE);
    EXPECT_EQ(PortListRequests(), beforeEnable + 1);
    auto unknown = protocol::BuildGeneralNotification(1).Bytes();
    unknown[12] = 3;
    EXPECT_EQ(EventsOf(unknown), std::vector<Event>{});
    auto header = protocol::BuildGeneralNotification(1).Bytes();
    header.resize(19);
    EXPECT_EQ(EventsOf(header), std::vector<Event>{});
}

TEST_F(Notifications, TheCallbackForAPortChangeMayListThePorts) {
    // The callback runs under the cache lock and reads the cache again on the same thread. It
    // holds what it writes: a later event (until the fixture takes the action away) may still
    // call it once this test's body has returned.
    const auto seen = std::make_shared<std::atomic<std::uint32_t>>(0);
    EventLog::Instance().SetAction([seen](const Event& event) {
        if (event.type == qmzelkEventPortSettings) {
            std::uint32_t count = 0;
            if (QmZelkEnumPairs(&count) == QMZELK_TRUE) {
                *seen = count;
            }
        }
    });
    EventsOf(protocol::BuildDeviceNotification(9, true, false, {VirtualRecord(9, 0, 3)}).Bytes());
    EXPECT_EQ(seen->load(), 3u);
}

}  // namespace
}  // namespace zelkapi::testing
