// The automation layer: variants and their conversions, reference counting, per-thread error
// information, dispatch by DISPID and by name, and apartments.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/automation/Apartment.h"
#include "platform/automation/ErrorInfo.h"
#include "platform/automation/tests/TestObjects.h"

namespace automation::testing {
namespace {

TEST(Guid, ParsesTheRegistryFormAndRefusesMalformedText) {
    // Being constexpr, this also requires that Parse can run at compile time.
    constexpr Guid id = Guid::Parse("{8f6b809a-a776-48b0-94c0-a9880469ddb5}");
    EXPECT_EQ(id.Text(), "{8F6B809A-A776-48B0-94C0-A9880469DDB5}");
    EXPECT_EQ(Guid::Parse("8F6B809A-A776-48B0-94C0-A9880469DDB5"), id);
    // One wrong digit at the very end empties the whole identifier, not just its last byte.
    EXPECT_TRUE(Guid::Parse("{8F6B809A-A776-48B0-94C0-A9880469DDBZ}").Empty());
    // Without the dashes the text has 32 characters, so the length check refuses it.
    EXPECT_TRUE(Guid::Parse("8F6B809AA77648B094C0A9880469DDB5").Empty());
    EXPECT_FALSE(id.Empty());
}

TEST(HResult, NumbersAndText) {
    // S_FALSE is 1, and success covers every number that is not negative.
    EXPECT_TRUE(Succeeded(hr::kFalse));
    EXPECT_TRUE(Failed(hr::kDispException));
    EXPECT_EQ(HResultText(hr::kDispException), "0x80020009");
    EXPECT_EQ(static_cast<std::uint32_t>(hr::kConnectCannotConnect), 0x80040202u);
    EXPECT_EQ(static_cast<std::uint32_t>(hr::kPointer), 0x80004003u);
}

// One row of the conversion table; expected is compared only when result is S_OK, so the failing
// rows leave it empty.
struct Conversion {
    Variant from;
    VarKind to;
    HResult result;
    Variant expected;
};

TEST(Variant, ConvertsBetweenTheKindsTheMembersUse) {
    Ref<Calc> calc = MakeObject<Calc>();
    const Conversion cases[] = {
        {Variant::FromInt32(5), VarKind::Bool, hr::kOk, Variant::FromBool(kVariantTrue)},
        {Variant::FromInt32(0), VarKind::Bool, hr::kOk, Variant::FromBool(kVariantFalse)},
        {Variant::FromBool(kVariantTrue), VarKind::Int32, hr::kOk, Variant::FromInt32(-1)},
        {Variant::FromString("42"), VarKind::Int32, hr::kOk, Variant::FromInt32(42)},
        {Variant::FromString("4x"), VarKind::Int32, hr::kDispTypeMismatch, {}},
        {Variant::FromInt32(7), VarKind::String, hr::kOk, Variant::FromString("7")},
        {Variant(), VarKind::Int32, hr::kOk, Variant::FromInt32(0)},
        {Variant::FromInt64(1LL << 40), VarKind::Int32, hr::kDispTypeMismatch, {}},
        {Variant::FromDispatch(calc), VarKind::Unknown, hr::kOk, Variant::FromUnknown(calc)},
        {Variant::FromUnknown(calc), VarKind::Dispatch, hr::kOk, Variant::FromDispatch(calc)},
        {Variant::FromInt32(1), VarKind::Unknown, hr::kDispTypeMismatch, {}},
        {Variant::FromString("x"), VarKind::Dispatch, hr::kDispTypeMismatch, {}},
        {Variant::FromInt32(1), static_cast<VarKind>(99), hr::kDispBadVarType, {}},
    };
    for (const Conversion& c : cases) {
        // VarKindName gives "VT_?" for the made-up kind 99, so the trace works for that row as
        // well.
        SCOPED_TRACE(std::string(VarKindName(c.from.Kind())) + " to " + VarKindName(c.to));
        Variant result;
        EXPECT_EQ(c.from.ChangeType(c.to, &result), c.result);
        if (c.result == hr::kOk) {
            EXPECT_EQ(result, c.expected);
        }
    }
}

TEST(Object, CountsReferencesAndRunsFinalReleaseOnce) {
    bool released = false;
    {
        Ref<Calc> calc = MakeObject<Calc>(&released);
        // MakeObject wraps the new object, whose count starts at 0, in a Ref that takes the first
        // reference.
        EXPECT_EQ(calc->RefCount(), 1u);
        Variant held = Variant::FromDispatch(calc);
        // Converting to Ref<Object> takes one new reference, and from there it is moved into the
        // variant, so the count rises by exactly one.
        EXPECT_EQ(calc->RefCount(), 2u);
        Ref<Object> asUnknown;
        EXPECT_EQ(calc->QueryInterface(kCalcId, &asUnknown), hr::kOk);
        EXPECT_EQ(calc->RefCount(), 3u);
        // A refused query also clears the holder passed in, which drops the third reference taken
        // above.
        EXPECT_EQ(calc->QueryInterface(kOtherId, &asUnknown), hr::kNoInterface);
        EXPECT_FALSE(asUnknown);
        EXPECT_EQ(calc->QueryInterface(kCalcId, nullptr), hr::kPointer);
        EXPECT_TRUE(calc->Supports(iid::kDispatch));
        EXPECT_TRUE(calc->Supports(iid::kUnknown));
        EXPECT_FALSE(released);
    }
    // Leaving the block destroyed held and calc, and with them the last two references.
    EXPECT_TRUE(released);
}

TEST(ErrorInfo, BelongsToTheThreadAndIsTakenOnce) {
    SetErrorInfo(ErrorInfo{{}, "Src", "here", {}});
    std::optional<ErrorInfo> other;
    // The join finishes the thread's write to other before it is read below. That thread has its
    // own empty slot, so it gets nothing and leaves this thread's record in place.
    std::thread([&] { other = TakeErrorInfo(); }).join();
    EXPECT_FALSE(other);
    const auto mine = TakeErrorInfo();
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->description, "here");
    EXPECT_EQ(mine->source, "Src");
    // The first take emptied the slot, so the second finds nothing.
    EXPECT_FALSE(TakeErrorInfo());
}

TEST(Dispatch, FindsMembersByNameWithoutRegardToCase) {
    Ref<Calc> calc = MakeObject<Calc>();
    DispId id = 0;
    EXPECT_EQ(calc->GetIdOfName("add", &id), hr::kOk);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(calc->GetIdOfName("NAME", &id), hr::kOk);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(calc->GetIdOfName("Subtract", &id), hr::kDispUnknownName);
    // The name exists, so only the null pointer can be the cause of the failure.
    EXPECT_EQ(calc->GetIdOfName("Add", nullptr), hr::kPointer);
}

TEST(Dispatch, ChecksArgumentsAndConvertsThemBeforeTheMemberRuns) {
    Ref<Calc> calc = MakeObject<Calc>();
    struct Case {
        DispId id;
        InvokeKind kind;
        std::vector<Variant> args;
        HResult result;
        Variant expected;
    };
    // The rows cover a converted text argument, a missing argument, a text that is no number, an
    // unknown DISPID and a put on a DISPID that has only a method. The failing rows expect an
    // Empty result.
    const Case cases[] = {
        {1,
         InvokeKind::Method,
         {Variant::FromInt32(2), Variant::FromString("3")},
         hr::kOk,
         Variant::FromInt32(5)},
        {1, InvokeKind::Method, {Variant::FromInt32(2)}, hr::kDispBadParamCount, {}},
        {1,
         InvokeKind::Method,
         {Variant::FromInt32(2), Variant::FromString("x")},
         hr::kDispTypeMismatch,
         {}},
        {9, InvokeKind::Method, {}, hr::kDispMemberNotFound, {}},
        {2, InvokeKind::PropertyPut, {Variant::FromInt32(1)}, hr::kDispMemberNotFound, {}},
        // A get of a method's DISPID calls the method, as hosts do for "x = obj.Add(1, 2)".
        {1,
         InvokeKind::PropertyGet,
         {Variant::FromInt32(1), Variant::FromInt32(1)},
         hr::kOk,
         Variant::FromInt32(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Invoke takes a span of mutable variants, which a const case cannot supply, so each case
        // runs on its own copy.
        std::vector<Variant> args = c.args;
        Variant result;
        EXPECT_EQ(calc->Invoke(c.id, c.kind, args, &result), c.result);
        EXPECT_EQ(result, c.expected);
    }
    // A truth value arrives as VT_BOOL whatever number was passed.
    std::vector<Variant> flag = {Variant::FromInt32(3)};
    EXPECT_EQ(calc->Invoke(2, InvokeKind::Method, flag, nullptr), hr::kOk);
    // The 3 is not zero, so the conversion yields -1; comparing with kVariantTrue would fail if
    // the 3 were passed on as it was.
    EXPECT_EQ(calc->lastArgs.at(0), Variant::FromBool(kVariantTrue));
}

TEST(Dispatch, WritesOutArgumentsInPlaceAndKeepsPropertyValues) {
    Ref<Calc> calc = MakeObject<Calc>();
    // Only the first argument carries a value; the two Empty ones are places for the member to
    // write to. With 1234 they come back as 12 and 34, and no result variant is needed.
    std::vector<Variant> split = {Variant::FromInt32(1234), Variant(), Variant()};
    ASSERT_EQ(calc->Invoke(4, InvokeKind::Method, split, nullptr), hr::kOk);
    EXPECT_EQ(split[1], Variant::FromInt32(12));
    EXPECT_EQ(split[2], Variant::FromInt32(34));

    std::vector<Variant> name = {Variant::FromString("COM5")};
    ASSERT_EQ(calc->Invoke(3, InvokeKind::PropertyPut, name, nullptr), hr::kOk);
    Variant read;
    // The same DISPID 3 serves the put above and this get; the kind selects the member. The get
    // takes no arguments and returns its value through the result.
    ASSERT_EQ(calc->Invoke(3, InvokeKind::PropertyGet, {}, &read), hr::kOk);
    EXPECT_EQ(read, Variant::FromString("COM5"));
}

TEST(Apartment, RunsWorkPostedFromOtherThreadsOnItsOwnThread) {
    Apartment apartment;
    const std::thread::id home = std::this_thread::get_id();
    std::atomic<int> ran{0};
    // A plain bool is enough as long as the work runs on this thread alone, which is just what the
    // test checks.
    bool allHome = true;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            // The work refers to locals of the test, so they must live until all 100 pieces have
            // run; the loop below waits for that.
            apartment.Post([&] {
                allHome = allHome && std::this_thread::get_id() == home;
                ++ran;
            });
        }
    });
    // The loop counts finished work and not calls, so it does not matter how many pieces one call
    // runs. The ten-second limit turns a lost post into a failure instead of an endless wait.
    while (ran < 100) {
        ASSERT_TRUE(apartment.WaitAndRun(std::chrono::seconds(10)));
    }
    poster.join();
    EXPECT_TRUE(allHome);
    // All 100 pieces have run, so nothing is pending, and a short wait ends without having run
    // anything.
    EXPECT_EQ(apartment.RunPending(), 0u);
    EXPECT_FALSE(apartment.WaitAndRun(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace automation::testing
