// Connection points: cookies, the growing cookie array, firing in cookie order without the lock
// held, and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/ConnectionPoint.h"
#include "platform/automation/tests/TestObjects.h"

namespace automation::testing {
namespace {

constexpr Guid kEventsId = Guid::Parse("{6F0C1C9A-3C47-4F2E-9C1E-0A5C2D3B4E10}");

// DispatchObject keeps a reference to its interface information, so the table is a static that
// outlives every sink.
const InterfaceInfo& EventsInterface() {
    static const InterfaceInfo info{
        "IEvents",
        kEventsId,
        InterfaceKind::DispInterface,
        "events",
        {{1, "Happened", MemberKind::Method, {}, "h"},
         {2,
          "Carried",
          MemberKind::Method,
          {{"v", ValueType::Variant, ParamDirection::Out, "VARIANT", {}}},
          "c"}}};
    return info;
}

// An event sink that logs each call as name, DISPID and, if there is one, the first argument: sink
// a receiving event 2 with 7 logs "a:2:7". With a null log it records nothing.
class Sink : public DispatchObject {
public:
    Sink(std::vector<std::string>* log, std::string name)
        : DispatchObject(EventsInterface()), m_log(log), m_name(std::move(name)) {}
    std::function<void()> onEvent;

protected:
    HResult InvokeMember(const MemberInfo& member, std::span<Variant> args, Variant*) override {
        if (m_log != nullptr) {
            m_log->push_back(m_name + ":" + std::to_string(member.id) +
                             (args.empty() ? "" : ":" + std::to_string(args[0].Int32())));
        }
        // The handler runs after the log entry is made, so a sink that unadvises itself here still
        // shows the call that did it.
        if (onEvent) {
            onEvent();
        }
        return hr::kOk;
    }

private:
    std::vector<std::string>* m_log;
    std::string m_name;
};

class ConnectionPointTest : public ::testing::Test {
protected:
    // The container is declared before the point, which is given a reference to it: members are
    // built in this order and destroyed in reverse.
    Ref<Calc> container = MakeObject<Calc>();
    ConnectionPoint point{kEventsId, *container};
    std::vector<std::string> log;
};

TEST_F(ConnectionPointTest, TwoSinksAreCalledInCookieOrder) {
    auto a = MakeObject<Sink>(&log, "a");
    auto b = MakeObject<Sink>(&log, "b");
    std::uint32_t cookieA = 0, cookieB = 0;
    ASSERT_EQ(point.Advise(a.Get(), &cookieA), hr::kOk);
    ASSERT_EQ(point.Advise(b.Get(), &cookieB), hr::kOk);
    EXPECT_EQ(cookieA, 1u);
    EXPECT_EQ(cookieB, 2u);
    Variant value = Variant::FromInt32(7);
    EXPECT_EQ(point.Fire(2, std::span(&value, 1)), hr::kOk);
    EXPECT_EQ(point.Fire(1, {}), hr::kOk);
    // Each Fire reaches both sinks before the next one starts, so the entries are grouped by event
    // and then ordered by cookie.
    EXPECT_EQ(log, (std::vector<std::string>{"a:2:7", "b:2:7", "a:1", "b:1"}));

    // A freed slot is taken again first, so a later sink may come before an earlier one.
    ASSERT_EQ(point.Unadvise(cookieA), hr::kOk);
    auto c = MakeObject<Sink>(&log, "c");
    std::uint32_t cookieC = 0;
    ASSERT_EQ(point.Advise(c.Get(), &cookieC), hr::kOk);
    EXPECT_EQ(cookieC, 1u);
    log.clear();
    point.Fire(1, {});
    EXPECT_EQ(log, (std::vector<std::string>{"c:1", "b:1"}));

    std::vector<ConnectionPoint::Connection> connections;
    ASSERT_EQ(point.EnumConnections(&connections), hr::kOk);
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].cookie, 1u);
    EXPECT_EQ(connections[0].sink.Get(), c.Get());
    EXPECT_EQ(connections[1].cookie, 2u);
    EXPECT_EQ(point.EnumConnections(nullptr), hr::kPointer);
}

TEST_F(ConnectionPointTest, FiringWithoutSubscribersSucceeds) {
    EXPECT_EQ(point.Fire(1, {}), hr::kOk);
    // No slots exist before the first Advise.
    EXPECT_EQ(point.SlotCount(), 0u);
    Guid iid;
    EXPECT_EQ(point.GetConnectionInterface(&iid), hr::kOk);
    EXPECT_EQ(iid, kEventsId);
    EXPECT_EQ(point.GetConnectionInterface(nullptr), hr::kPointer);
    EXPECT_EQ(&point.Container(), container.Get());
}

TEST_F(ConnectionPointTest, TheArrayStartsAtFourSlotsAndDoubles) {
    std::vector<Ref<Sink>> sinks;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 9; ++i) {
        sinks.push_back(MakeObject<Sink>(&log, std::to_string(i)));
        std::uint32_t cookie = 0;
        ASSERT_EQ(point.Advise(sinks.back().Get(), &cookie), hr::kOk);
        EXPECT_EQ(cookie, static_cast<std::uint32_t>(i + 1));
        sizes.push_back(point.SlotCount());
    }
    // Each entry is the slot count after one more Advise: the fifth sink no longer fits in 4 slots
    // and the ninth no longer fits in 8.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 4, 4, 8, 8, 8, 8, 16}));
    point.Fire(1, {});
    EXPECT_EQ(log.size(), 9u);
}

TEST_F(ConnectionPointTest, ASinkThatUnadvisesInsideItsHandlerIsNotCalledAgain) {
    auto a = MakeObject<Sink>(&log, "a");
    auto b = MakeObject<Sink>(&log, "b");
    std::uint32_t cookieA = 0, cookieB = 0;
    ASSERT_EQ(point.Advise(a.Get(), &cookieA), hr::kOk);
    ASSERT_EQ(point.Advise(b.Get(), &cookieB), hr::kOk);
    // The handler runs with no lock held: unadvising there must not deadlock.
    HResult inside = hr::kFail;
    // The variable starts as a failure, so the check below also proves that the handler ran.
    a->onEvent = [&] { inside = point.Unadvise(cookieA); };
    point.Fire(1, {});
    point.Fire(1, {});
    EXPECT_EQ(inside, hr::kOk);
    // The first Fire reaches a, which removes itself, and still goes on to b; the second reaches b
    // alone.
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "b:1"}));
}

TEST_F(ConnectionPointTest, UnadviseOfAnUnknownCookieIsRefused) {
    auto a = MakeObject<Sink>(&log, "a");
    std::uint32_t cookie = 0;
    ASSERT_EQ(point.Advise(a.Get(), &cookie), hr::kOk);
    // With one sink in an array of four slots, 0 is no cookie, 4 names a free slot, and 5 and 1000
    // lie past the end.
    const std::uint32_t refused[] = {0, 5, 4, 1000};
    for (std::uint32_t bad : refused) {
        EXPECT_EQ(point.Unadvise(bad), hr::kConnectNoConnection) << bad;
    }
    EXPECT_EQ(point.Unadvise(cookie), hr::kOk);
    // The cookie was valid a moment ago, but its slot is now empty.
    EXPECT_EQ(point.Unadvise(cookie), hr::kConnectNoConnection);
    // The sink's reference went with the subscription.
    EXPECT_EQ(a->RefCount(), 1u);
}

TEST_F(ConnectionPointTest, ASinkWithoutTheEventInterfaceIsRefusedWithCookieZero) {
    auto notASink = MakeObject<Calc>();
    // Starting from 99 shows that the refusal itself writes the 0.
    std::uint32_t cookie = 99;
    EXPECT_EQ(point.Advise(notASink.Get(), &cookie), hr::kConnectCannotConnect);
    EXPECT_EQ(cookie, 0u);
    // The refused object is left with the test's own reference only.
    EXPECT_EQ(notASink->RefCount(), 1u);
    EXPECT_EQ(point.Advise(nullptr, &cookie), hr::kPointer);
    // This object would also be refused for its missing interface, so E_POINTER shows that the
    // null cookie pointer takes precedence.
    EXPECT_EQ(point.Advise(notASink.Get(), nullptr), hr::kPointer);
}

TEST_F(ConnectionPointTest, ThreadsAdviseAndFireTogether) {
    std::vector<std::thread> threads;
    std::atomic<int> calls{0};
    for (int t = 0; t < 4; ++t) {
        // The number t is captured by value because the loop changes it while the threads are
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Sinks of other threads run here too: they only count.
                auto sink = MakeObject<Sink>(nullptr, "s" + std::to_string(t));
                // The handler is set before Advise, since another thread may fire at the sink as
                // soon as it is subscribed.
                sink->onEvent = [&] { ++calls; };
                std::uint32_t cookie = 0;
                ASSERT_EQ(point.Advise(sink.Get(), &cookie), hr::kOk);
                point.Fire(1, {});
                ASSERT_EQ(point.Unadvise(cookie), hr::kOk);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Each of the 4 times 200 rounds fires while its own sink is subscribed, which gives at least
    // 800 calls. Sinks of other threads that are subscribed at that moment add more, so the exact
    // number varies.
    EXPECT_GE(calls.load(), 800);
    std::vector<ConnectionPoint::Connection> left;
    point.EnumConnections(&left);
    // Every round removed its own subscription, so none may remain once the threads have ended.
    EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace automation::testing
