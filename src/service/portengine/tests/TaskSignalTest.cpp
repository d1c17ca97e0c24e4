/*
 * Checks the parts of a signal that sender and handler depend on, and the holder that wraps
 * handler callables, without a queue or pool. A signal is followed through its name, its payload
 * buffer and its one-time result channel, including what becomes of the waiting side when the
 * signal is dropped or its task part is moved. The holder tests use weak pointers and call results
 * to show who keeps a target alive.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "src/service/portengine/CallbackHolder.h"
#include "src/service/portengine/VirtualPortSignal.h"

namespace {

TEST(VirtualPortSignal, NamesEveryValueAndUnknownOnes) {
    struct Case {
        std::int32_t value;
        const char* name;
    };
    // The unknown values sit right beside the named ones: -2 before -1, 14 after 13, and 99 and
    // 102 on either side of 100 and 101.
    const Case cases[] = {
        {-1, "ePortSignal_Default"},    {0, "ePortSignal_TelnetData"},
        {5, "ePortSignal_StartPlug"},   {12, "ePortSignal_ForceDisconnect"},
        {100, "ePortIO_DataReceived"},  {101, "ePortIO_DataSent"},
        {13, "ePortSignal_RingClosed"}, {-2, "Port_UnknownSignal"},
        {14, "Port_UnknownSignal"},     {99, "Port_UnknownSignal"},
        {102, "Port_UnknownSignal"},
    };
    for (const Case& c : cases) {
        const auto signal =
            std::make_shared<VirtualPortSignal>(static_cast<VIRTUAL_PORT_SIGNAL>(c.value));
        EXPECT_STREQ(signal->m_pszName, c.name) << c.value;
        // The number is kept as given even when it has no name, so an unknown signal can still be
        // told apart by its value.
        EXPECT_EQ(signal->m_eSignal, c.value);
    }
}

TEST(TaskError, NamesKnownValuesAndUnknownOnes) {
    EXPECT_STREQ(Signal::TaskErrorName(Signal::eTaskError_Success), "eTaskError_Success");
    EXPECT_STREQ(Signal::TaskErrorName(-1), "eTaskError_DefaultValue");
    EXPECT_STREQ(Signal::TaskErrorName(6), "eTaskError_ObjectAlreadyExists");
    // The named values are not contiguous: 3 is unknown although 6 has a name.
    EXPECT_STREQ(Signal::TaskErrorName(3), "Unknown TASK_ERROR");
    EXPECT_STREQ(Signal::TaskErrorName(7), "Unknown TASK_ERROR");
}

TEST(TaskSignal, BuffersAreZeroFilledCopiedOrEmpty) {
    VirtualPortSignal zeroed(ePortIO_DataReceived, 1168);
    ASSERT_EQ(zeroed.m_buffer.Size, 1168u);
    const auto* bytes = static_cast<const unsigned char*>(zeroed.m_buffer.Data);
    EXPECT_EQ(bytes[0], 0);
    // Index 1167 is the last of the 1168 bytes, so the filling is checked at both ends.
    EXPECT_EQ(bytes[1167], 0);

    const char text[] = "abc";
    // The length 3 leaves out the terminating zero, so the content has to be compared by length
    // and not as a string.
    VirtualPortSignal copied(ePortIO_DataSent, text, 3);
    ASSERT_EQ(copied.m_buffer.Size, 3u);
    EXPECT_EQ(std::memcmp(copied.m_buffer.Data, "abc", 3), 0);

    // The size decides, not the pointer: with size 0 nothing is held even though the source
    // pointer is valid.
    VirtualPortSignal empty(ePortIO_DataSent, text, 0);
    EXPECT_EQ(empty.m_buffer.Size, 0u);
    EXPECT_EQ(empty.m_buffer.Data, nullptr);

    // Growing keeps nothing of the old bytes but what Set copies; size 0 frees.
    EXPECT_TRUE(copied.m_buffer.Set(nullptr, 16));
    EXPECT_EQ(copied.m_buffer.Size, 16u);
    EXPECT_EQ(static_cast<const unsigned char*>(copied.m_buffer.Data)[15], 0);
    EXPECT_TRUE(copied.m_buffer.Set(nullptr, 0));
    EXPECT_EQ(copied.m_buffer.Data, nullptr);
}

TEST(TaskSignal, ResultReachesTheSenderOnceAndADroppedSignalBreaksItsPromise) {
    auto signal = std::make_shared<VirtualPortSignal>(ePortSignal_Unplug);
    auto result = signal->m_result.get_future();
    EXPECT_THROW(signal->m_result.get_future(), std::future_error);  // taken once
    signal->m_result.set_value(Signal::eTaskError_Success);
    EXPECT_THROW(signal->m_result.set_value(Signal::eTaskError_Failed), std::future_error);
    // The refused second set leaves the first result in place.
    EXPECT_EQ(result.get(), Signal::eTaskError_Success);

    // A result set before anyone asked for it (its channel is made only then) is still there,
    // and still set only once.
    auto early = std::make_shared<VirtualPortSignal>(ePortIO_DataSent);
    early->m_result.set_value(Signal::eTaskError_Failed);
    EXPECT_THROW(early->m_result.set_value(Signal::eTaskError_Success), std::future_error);
    EXPECT_EQ(early->m_result.get_future().get(), Signal::eTaskError_Failed);
    EXPECT_THROW(early->m_result.get_future(), std::future_error);

    auto dropped = std::make_shared<VirtualPortSignal>(ePortSignal_StartPlug);
    auto orphan = dropped->m_result.get_future();
    // This was the only reference, so the unset promise is destroyed here and the future gets an
    // error instead of waiting forever.
    dropped.reset();
    try {
        orphan.get();
        FAIL() << "no broken promise";
    } catch (const std::future_error& error) {
        // The code is compared because the same exception type also reports other misuse, such as
        // taking the future twice.
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
}

TEST(TaskSignal, MovingTheTaskPartTransfersNameAndResultChannel) {
    VirtualPortSignal source(ePortSignal_ConfirmOpen);
    auto waiting = source.m_result.get_future();
    VirtualPortSignal target(ePortIO_DataReceived, 8);
    // Only the task part moves. The target takes over the name and the channel that the waiting
    // future belongs to, but keeps its own buffer of 8 bytes.
    target.MoveTaskFrom(source);
    EXPECT_STREQ(target.m_pszName, "ePortSignal_ConfirmOpen");
    EXPECT_EQ(target.m_buffer.Size, 8u);
    target.m_result.set_value(Signal::eTaskError_Failed);
    EXPECT_EQ(waiting.get(), Signal::eTaskError_Failed);
    auto fresh = source.m_result.get_future();  // the source has a new, unset channel
    // A timeout after a zero wait means the new channel is neither answered nor broken; in both of
    // those cases the future would be ready.
    EXPECT_EQ(fresh.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

struct Target {
    int Add(int a, int b) { return a + b + offset; }
    int Take(std::shared_ptr<int> value) { return *value; }
    // Added to each sum, so a result tells which object was called: with 10, Add(1, 2) gives 13.
    int offset = 0;
};

TEST(CCallbackHolder, CopiesCloneAndSharedTargetsStayAlive) {
    using Holder = CCallbackHolder<int(int, int)>;
    Holder empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_TRUE(Holder(empty).IsEmpty());

    Target plain{10};
    Holder bound(std::bind(&Target::Add, &plain, std::placeholders::_1, std::placeholders::_2));
    Holder copy = bound;
    EXPECT_EQ(copy(1, 2), 13);

    auto shared = std::make_shared<Target>();
    shared->offset = 100;
    // Observes the target without owning it, so it expires as soon as the last holder lets go.
    std::weak_ptr<Target> watch = shared;
    Holder owning = Holder::FromMember(shared, &Target::Add);
    shared.reset();
    {
        Holder second = owning;
        // Clearing the original must not touch the copy made from it, which still calls the target
        // and returns 1 + 1 + 100.
        owning = Holder();
        EXPECT_FALSE(watch.expired());  // the copy holds it
        EXPECT_EQ(second(1, 1), 102);
    }
    EXPECT_TRUE(watch.expired());

    auto raw = std::make_shared<Target>();
    std::weak_ptr<Target> rawWatch = raw;
    // Binding a raw pointer does not extend the target's life, so this holder must not be called
    // after the reset below.
    Holder notOwning = Holder::FromMember(raw.get(), &Target::Add);
    // Changed after the binding, and the call still sees it (2 + 3 + 1), so the holder refers to
    // the object and not to a copy.
    raw->offset = 1;
    EXPECT_EQ(notOwning(2, 3), 6);
    raw.reset();
    EXPECT_TRUE(rawWatch.expired());

    // A by-value parameter bound to a by-reference signature.
    CCallbackHolder<int(std::shared_ptr<int>&)> byRef(
        std::bind(&Target::Take, &plain, std::placeholders::_1));
    auto value = std::make_shared<int>(42);
    EXPECT_EQ(byRef(value), 42);
    // The by-value parameter was a copy that ended with the call. Had the caller's pointer been
    // moved from, the count would be 0.
    EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
