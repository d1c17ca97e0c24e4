// The control against the real qmzelksrv under a private root: every member's conversions and
// result rule, its events on the control's own apartment, the shared API initialisation of two
// controls, and ending a control while events are on their way.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "activex/ApiSession.h"
#include "activex/CQMZELKControl.h"
#include "activex/CQMZELKPair.h"
#include "activex/CQMZELKPairInfo.h"
#include "activex/CQMZELKPortInfo.h"
#include "activex/QMZELKTypeLibrary.h"
#include "platform/automation/ErrorInfo.h"
#include "src/service/testing/ServiceProcess.h"

namespace qmzelkax {
namespace {

using automation::InvokeKind;
using automation::kVariantFalse;
using automation::kVariantTrue;
using automation::MakeObject;
using automation::Ref;
using automation::Variant;
namespace hr = automation::hr;

// Drives a control against a live service process, by member name through dispatch as well as by
// direct calls, and checks the outcome, the error information and the output arguments. The
// service runs before the fixture makes its control, and events wait in the control's apartment
// until the test runs it, so a test that expects an event runs the apartment until its sink's log
// shows it. Sinks append to logs owned by the tests, on the thread that runs the apartment, so the
// logs need no lock. The last two tests work without a service process and look at how API
// failures become error information.
constexpr const char* kAlreadyExists = "This port (or ports pair) is already exists.";
constexpr const char* kNoMoreItems = "There is no item (possible reason: index is too high).";
// Limits the waits for events and state changes, and also serves as the bound that ending a
// control must stay under.
constexpr auto kDeadline = std::chrono::seconds(20);

// One event as a sink received it.
struct Seen {
    std::string sink;
    automation::DispId id = 0;
    // Filled in the order of the argument object's member table, so port settings read as first
    // port, second port, type. Stays empty for an event without an argument.
    std::vector<std::int32_t> fields;  // the argument object's properties
    // Compared with the test's own thread to show that delivery happens where the apartment is
    // run.
    std::thread::id thread;
};

// Takes the events interface as its type information, so an event arrives as an ordinary dispatch
// call with the event's id. The log is borrowed: it must outlive each delivery to this sink.
class RecordingSink : public automation::DispatchObject {
public:
    RecordingSink(std::vector<Seen>* log, std::string name)
        : DispatchObject(ControlEventsInterface()), m_log(log), m_name(std::move(name)) {}
    // Runs after the event has been logged, so a handler that disconnects its own sink still
    // leaves that one event in the log.
    std::function<void()> onEvent;

protected:
    HResult InvokeMember(const automation::MemberInfo& member, std::span<Variant> args,
                         Variant*) override {
        Seen seen{m_name, member.id, {}, std::this_thread::get_id()};
        if (!args.empty()) {
            // The argument comes as an Unknown value, not a Dispatch one, so the cast is what
            // gives access to its type information and properties.
            auto* object = dynamic_cast<automation::DispatchObject*>(args[0].ObjectPtr());
            EXPECT_EQ(args[0].Kind(), automation::VarKind::Unknown);
            // Reading through the object's own member table lets one sink record different
            // argument classes without knowing their fields.
            for (const auto& property : object->TypeInformation().members) {
                Variant value;
                object->Invoke(property.id, InvokeKind::PropertyGet, {}, &value);
                // Booleans are flattened to numbers here as well, which is why a disabled
                // application state is later looked up as the single field 0.
                seen.fields.push_back(value.Int32());
            }
        }
        m_log->push_back(seen);
        if (onEvent) {
            onEvent();
        }
        return hr::kOk;
    }

private:
    std::vector<Seen>* m_log;
    std::string m_name;
};

// Gives each test a fresh service, an apartment that the test itself must run, and one control
// living in that apartment.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the control is made: a control created with no service behind it
        // still exists, but its API is not initialised and its calls fail.
        ASSERT_TRUE(service.Start()) << service.OutputPath();
        control = CQMZELKControl::Create(apartment);
        ASSERT_TRUE(control->ApiInitialised());
    }
    void TearDown() override {
        // The order matters: the control goes first, then the apartment drains what was queued for
        // it, and the service stops last, when the control no longer uses it. A non-zero exit
        // status fails the test and prints the service log.
        control = nullptr;
        apartment.RunPending();
        EXPECT_EQ(service.Stop(), 0) << service.LogText();
    }

    // Calls a member by name through dispatch, the way a script does.
    HResult Call(const char* name, std::vector<Variant> args = {}, Variant* result = nullptr,
                 std::vector<Variant>* written = nullptr) {
        // Goes the script's way: name to id, then an invoke by id. The kind has to be looked up
        // too, since some members are property gets and others are methods.
        automation::DispId id = 0;
        EXPECT_EQ(control->GetIdOfName(name, &id), hr::kOk) << name;
        // Clears what an earlier call left, so error information found afterwards belongs to this
        // call. It also means that a further Call, including the one inside LastError, discards a
        // description not yet read.
        automation::SetErrorInfo(std::nullopt);
        const automation::MemberInfo* member = ControlInterface().FindByName(name);
        const InvokeKind kind = member->kind == automation::MemberKind::PropertyGet
                                    ? InvokeKind::PropertyGet
                                    : InvokeKind::Method;
        Variant ignored;
        // The arguments are this function's own copies, and output parameters are written into
        // them in place. A caller that passes no result still gets a valid place for one.
        const HResult outcome = control->Invoke(id, kind, args, result ? result : &ignored);
        // Handed back after a failure as well, which lets a test see that a refused call left its
        // output arguments alone.
        if (written != nullptr) {
            *written = args;
        }
        return outcome;
    }

    // Uses Call, which clears the error information, so Description must be read before this and
    // not after.
    std::int32_t LastError() {
        Variant error;
        EXPECT_EQ(Call("GetLastError", {}, &error), hr::kOk);
        return error.Int32();
    }

    // The fallback text differs from the messages the tests expect, so absent error information
    // shows up as a plain mismatch instead of a read of an empty optional.
    std::string Description() {
        const auto info = automation::TakeErrorInfo();
        return info ? info->description : "<none>";
    }

    // Runs the apartment until the condition holds.
    bool RunUntil(const std::function<bool()>& condition) {
        // A steady clock keeps the limit unaffected by changes to the system time.
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        // The condition is tested before the clock and before anything is run, so one that already
        // holds returns true without delivering further events.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            // The 100 ms limit brings the loop back to the condition and the deadline even when
            // nothing is queued. State that changes without an event, such as IsEnabled, is polled
            // at this pace.
            apartment.WaitAndRun(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Members are destroyed in reverse order, so the control would go before the apartment it
    // lives in, and the apartment before the service, even without TearDown.
    tandemix::testing::ServiceProcess service;
    automation::Apartment apartment;
    Ref<CQMZELKControl> control;
};

TEST_F(ControlTest, AConflictingPairIsAnExceptionWithTheApiText) {
    EXPECT_EQ(Call("SetPair", {Variant::FromInt32(5), Variant::FromInt32(6)}), hr::kOk);
    EXPECT_EQ(LastError(), 0);
    // Port 5 is already taken by the pair 5 and 6, so asking for 5 and 7 conflicts although port 7
    // is free.
    EXPECT_EQ(Call("SetPair", {Variant::FromInt32(5), Variant::FromInt32(7)}), hr::kDispException);
    // Taken before LastError, whose own dispatch call would clear it.
    const auto info = automation::TakeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description, kAlreadyExists);
    EXPECT_EQ(info->source, "QMZELK.QMZELKControl.2");
    EXPECT_TRUE(info->interface.Empty());
    EXPECT_EQ(LastError(), 201);
    EXPECT_EQ(control->InterfaceSupportsErrorInfo(guids::kIControl), hr::kOk);
    // Asking about another interface is answered with kFalse, not with an error.
    EXPECT_EQ(control->InterfaceSupportsErrorInfo(guids::kIPair), hr::kFalse);
}

TEST_F(ControlTest, EachMemberConvertsItsArgumentsAndResults) {
    Variant result;
    // Numbers given as text convert, as a script's would.
    ASSERT_EQ(Call("SetPair", {Variant::FromString("5"), Variant::FromInt32(6)}), hr::kOk);
    // A loopback counts as an entry of its own: the pair 5 and 6 plus the loopback on 9 make the 2
    // that EnumPairs returns below.
    ASSERT_EQ(Call("SetLoopback", {Variant::FromInt32(9)}), hr::kOk);
    ASSERT_EQ(Call("EnumPairs", {}, &result), hr::kOk);
    EXPECT_EQ(result, Variant::FromInt32(2));

    std::vector<Variant> written;
    // Indexes start at 0, so index 1 is the second entry, the loopback, which reports its one port
    // in both outputs.
    ASSERT_EQ(Call("GetPair", {Variant::FromInt32(1), Variant(), Variant()}, nullptr, &written),
              hr::kOk);
    EXPECT_EQ(written[1], Variant::FromInt32(9));
    EXPECT_EQ(written[2], Variant::FromInt32(9));
    // With two entries, index 2 is the first one past the end. The outputs start as 41 and 42 so
    // that a write by the failing call would show.
    EXPECT_EQ(
        Call("GetPair", {Variant::FromInt32(2), Variant::FromInt32(41), Variant::FromInt32(42)},
             nullptr, &written),
        hr::kDispException);
    EXPECT_EQ(Description(), kNoMoreItems);
    EXPECT_EQ(written[1], Variant::FromInt32(41));
    EXPECT_EQ(LastError(), 200);

    // GetPhysical past the end leaves its output alone.
    ASSERT_EQ(Call("EnumPhysical", {}, &result), hr::kOk);
    std::int32_t port = 77;
    EXPECT_EQ(control->GetPhysical(result.Int32() + 5, &port), hr::kDispException);
    EXPECT_EQ(port, 77);
    EXPECT_EQ(Description(), kNoMoreItems);
    EXPECT_EQ(LastError(), 200);

    // Enable passes 1 for any true value; IsEnabled is true exactly for 1.
    // The service applies an enable on a thread of its own: IsEnabled follows a moment later.
    auto reportsEnabled = [&](automation::VariantBool wanted) {
        // Polls instead of asking once, because Enable returns before the service has applied the
        // change. Both the call's success and the value have to match.
        return RunUntil([&] {
            return Call("IsEnabled", {}, &result) == hr::kOk && result == Variant::FromBool(wanted);
        });
    };
    ASSERT_EQ(Call("Enable", {Variant::FromBool(kVariantFalse)}), hr::kOk);
    EXPECT_TRUE(reportsEnabled(kVariantFalse));
    // The number 5 goes through the conversion to a truth value first, so IsEnabled reports true
    // afterwards and not some other non-zero value.
    ASSERT_EQ(Call("Enable", {Variant::FromInt32(5)}), hr::kOk);
    EXPECT_TRUE(reportsEnabled(kVariantTrue));

    // Texts.
    ASSERT_EQ(Call("ApiVersion", {}, &result), hr::kOk);
    EXPECT_EQ(result, Variant::FromString(QMZELK_API_VERSION_TEXT));
    ASSERT_EQ(Call("Version", {}, &result), hr::kOk);
    EXPECT_EQ(result.Kind(), automation::VarKind::String);
    EXPECT_FALSE(result.String().empty());
    ASSERT_EQ(Call("RequiredApiVersion", {}, &result), hr::kOk);
    EXPECT_FALSE(result.String().empty());

    // Removing.
    EXPECT_EQ(Call("RemoveLoopback", {Variant::FromInt32(9)}), hr::kOk);
    EXPECT_EQ(Call("RemovePair", {Variant::FromInt32(5), Variant::FromInt32(6)}), hr::kOk);
    // The same removal a second time finds nothing to remove and fails, where RemoveAll below
    // succeeds on a list that is already empty.
    EXPECT_EQ(Call("RemovePair", {Variant::FromInt32(5), Variant::FromInt32(6)}),
              hr::kDispException);
    EXPECT_EQ(Description(), "There is no such port (or ports pair).");
    EXPECT_EQ(Call("RemoveAll"), hr::kOk);
    ASSERT_EQ(Call("EnumPairs", {}, &result), hr::kOk);
    EXPECT_EQ(result, Variant::FromInt32(0));

    // Wrong argument counts and kinds never reach the API.
    EXPECT_EQ(Call("SetPair", {Variant::FromInt32(5)}), hr::kDispBadParamCount);
    // Text converts only when it holds a number: "5" was accepted for a port above, while "COM5"
    // is a type mismatch.
    EXPECT_EQ(Call("SetLoopback", {Variant::FromString("COM5")}), hr::kDispTypeMismatch);
}

TEST_F(ControlTest, SetPairExAndGetPairInfoCarryTheDataObjects) {
    auto pair = MakeObject<CQMZELKPair>();
    pair->put_PortNo1(8);
    pair->put_PortNo2(9);
    pair->put_BitrateEmulation(kVariantTrue);
    pair->put_Pinout(qmzelkPinoutPartialDtr);
    // DtrToDcd never set: it goes as 1.
    ASSERT_EQ(Call("SetPairEx", {Variant::FromDispatch(pair)}), hr::kOk);

    auto info = MakeObject<CQMZELKPairInfo>();
    // The holder refers to the same object as info, so what GetPairInfo fills in through the
    // holder can be read through info.
    Variant holder = Variant::FromDispatch(info);
    std::vector<Variant> written;
    ASSERT_EQ(Call("GetPairInfo", {Variant::FromInt32(8), Variant::FromInt32(9), holder}, nullptr,
                   &written),
              hr::kOk);
    EXPECT_EQ(written[2], holder);  // the caller's VARIANT is unchanged; its object is filled
    QmZelkPairInfo record{};
    ASSERT_EQ(info->get_data(&record, sizeof(record)), hr::kOk);
    EXPECT_EQ(record.PortNo1, 8u);
    EXPECT_EQ(record.PortNo2, 9u);
    EXPECT_EQ(record.BitrateEmulation, 1u);
    EXPECT_EQ(record.Pinout, static_cast<std::uint32_t>(qmzelkPinoutPartialDtr));
    EXPECT_EQ(record.DtrToDcd, 1u);
    EXPECT_EQ(record.DtrToRi, 0u);
    // Nothing in this test has opened port 8, and the process id then comes back with all bits
    // set.
    EXPECT_EQ(record.Pid1, 0xFFFFFFFFu);
    Variant settings;
    ASSERT_EQ(info->get_Pair(&settings), hr::kOk);
    // The Pair property yields a plain variant, so the cast both checks the object's class and
    // gives access to its typed getters.
    auto* shown = dynamic_cast<CQMZELKPair*>(settings.ObjectPtr());
    ASSERT_NE(shown, nullptr);
    std::int32_t number = 0;
    shown->get_PortNo2(&number);
    EXPECT_EQ(number, 9);

    // Holds a call as a function so that the table can mix different members and the loop can make
    // the calls one after another, naming the row that fails.
    struct Refusal {
        const char* what;
        std::function<HResult()> call;
        HResult expected;
    };
    auto portInfo = MakeObject<CQMZELKPortInfo>();
    // Three kinds of refusal are told apart: a value that is no object is a type mismatch, an
    // object of the wrong class or a null object is an invalid argument, and a null output pointer
    // is a pointer error.
    const Refusal refusals[] = {
        {"SetPairEx with a number", [&] { return control->SetPairEx(Variant::FromInt32(5)); },
         hr::kDispTypeMismatch},
        {"SetPairEx with another object",
         [&] { return control->SetPairEx(Variant::FromUnknown(portInfo)); }, hr::kInvalidArg},
        {"SetPairEx with nothing", [&] { return control->SetPairEx(Variant::FromUnknown({})); },
         hr::kInvalidArg},
        {"GetPairInfo into a pair",
         [&] {
             Variant wrong = Variant::FromDispatch(pair);
             return control->GetPairInfo(8, 9, &wrong);
         },
         hr::kInvalidArg},
        {"GetPairInfo into nothing", [&] { return control->GetPairInfo(8, 9, nullptr); },
         hr::kPointer},
        {"IsEnabled into nothing", [&] { return control->IsEnabled(nullptr); }, hr::kPointer},
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_EQ(refusal.call(), refusal.expected) << refusal.what;
    }
    // None of them reached the service: the pair is as it was.
    ASSERT_EQ(control->GetPairInfo(8, 9, &holder), hr::kOk);
    // The record is read out again because get_data copies: the earlier copy would not show what
    // the repeated GetPairInfo put into the object.
    info->get_data(&record, sizeof(record));
    EXPECT_EQ(record.PortNo1, 8u);
    EXPECT_EQ(control->RemoveAll(), hr::kOk);
}

TEST_F(ControlTest, EventsReachTwoSinksInCookieOrderOnTheControlsThread) {
    std::vector<Seen> log;
    auto first = MakeObject<RecordingSink>(&log, "first");
    auto second = MakeObject<RecordingSink>(&log, "second");
    automation::ConnectionPoint* point = nullptr;
    ASSERT_EQ(control->FindConnectionPoint(guids::kControlEvents, &point), hr::kOk);
    // This refused lookup is given the same pointer variable, so the valid connection point is
    // fetched again before it is used.
    EXPECT_EQ(control->FindConnectionPoint(guids::kIPair, &point), hr::kConnectNoConnection);
    ASSERT_EQ(control->FindConnectionPoint(guids::kControlEvents, &point), hr::kOk);
    std::uint32_t cookies[2] = {};
    ASSERT_EQ(point->Advise(first.Get(), &cookies[0]), hr::kOk);
    ASSERT_EQ(point->Advise(second.Get(), &cookies[1]), hr::kOk);

    ASSERT_EQ(control->SetPair(5, 6), hr::kOk);
    // Searches the whole log rather than its end, since other events may arrive before or after
    // the wanted one.
    auto seenPort = [&](const std::string& sink, std::vector<std::int32_t> fields) {
        for (const Seen& seen : log) {
            if (seen.sink == sink && seen.id == dispid::kOnEventPortSettings &&
                seen.fields == fields) {
                return true;
            }
        }
        return false;
    };
    // Waiting for the second sink is enough: the first is called before it for the same event, so
    // its entry must already be there and is checked without another wait.
    ASSERT_TRUE(RunUntil([&] { return seenPort("second", {5, 6, qmzelkPortTypePair}); }));
    EXPECT_TRUE(seenPort("first", {5, 6, qmzelkPortTypePair}));

    ASSERT_EQ(control->Enable(kVariantFalse), hr::kOk);
    // The service's own enable at its start may still be on its way: look for the disable.
    auto seenState = [&](const std::string& sink) {
        // A disabled state has the single field 0, which keeps an event that reports the enabled
        // state from satisfying the search.
        return std::any_of(log.begin(), log.end(), [&](const Seen& seen) {
            return seen.sink == sink && seen.id == dispid::kOnEventAppState &&
                   seen.fields == std::vector<std::int32_t>{0};
        });
    };
    ASSERT_TRUE(RunUntil([&] { return seenState("second"); }));
    EXPECT_TRUE(seenState("first"));

    // Every event reached "first" and then "second", on this (the control's) thread; general
    // events carry no argument.
    ASSERT_EQ(log.size() % 2, 0u);
    bool sawGeneral = false;
    // Each event leaves two neighbouring entries, one per sink, so entries 0 and 1 describe one
    // event, 2 and 3 the next. The same id and fields in both show that the sinks were told the
    // same thing.
    for (std::size_t i = 0; i < log.size(); i += 2) {
        EXPECT_EQ(log[i].sink, "first");
        EXPECT_EQ(log[i + 1].sink, "second");
        EXPECT_EQ(log[i].id, log[i + 1].id);
        EXPECT_EQ(log[i].fields, log[i + 1].fields);
        EXPECT_EQ(log[i].thread, std::this_thread::get_id());
        if (log[i].id == dispid::kOnEventGeneral) {
            sawGeneral = true;
            EXPECT_TRUE(log[i].fields.empty());
        }
    }
    EXPECT_TRUE(sawGeneral);

    // A sink that unadvises inside its handler hears nothing more.
    first->onEvent = [&] { point->Unadvise(cookies[0]); };
    ASSERT_EQ(control->Enable(kVariantTrue), hr::kOk);
    // Taken before the apartment runs again, so events caused by the Enable above land behind this
    // mark even if they are already queued.
    const std::size_t before = log.size();
    // Two further events at the second sink are needed: the first sink logs one and disconnects in
    // its handler, and the other gives it the chance to be called wrongly again.
    ASSERT_TRUE(RunUntil([&] {
        return std::count_if(log.begin() + static_cast<long>(before), log.end(),
                             [](const Seen& s) { return s.sink == "second"; }) >= 2;
    }));
    EXPECT_EQ(std::count_if(log.begin() + static_cast<long>(before), log.end(),
                            [](const Seen& s) { return s.sink == "first"; }),
              1);
    // The handler has already used up this cookie, so it names no connection now, while the second
    // sink's cookie is still good.
    EXPECT_EQ(point->Unadvise(cookies[0]), hr::kConnectNoConnection);
    EXPECT_EQ(point->Unadvise(cookies[1]), hr::kOk);
    EXPECT_EQ(control->RemoveAll(), hr::kOk);
}

TEST_F(ControlTest, TwoControlsShareOneInitialisationThatTheLastEnds) {
    // Has its own queue, so running the fixture's apartment does not deliver the second control's
    // events, although both are run on the test's thread.
    automation::Apartment otherApartment;
    Ref<CQMZELKControl> other = CQMZELKControl::Create(otherApartment);
    ASSERT_TRUE(other->ApiInitialised());
    EXPECT_EQ(ApiSession::Instance().Members(), 2u);

    // Both controls hear the events.
    std::vector<Seen> log;
    std::vector<Seen> otherLog;
    std::uint32_t cookie = 0;
    // The temporary reference ends with this statement, so from here on the connection is what
    // keeps the sink alive.
    ASSERT_EQ(other->Events().Advise(MakeObject<RecordingSink>(&otherLog, "other").Get(), &cookie),
              hr::kOk);
    ASSERT_EQ(control->Events().Advise(MakeObject<RecordingSink>(&log, "this").Get(), &cookie),
              hr::kOk);
    ASSERT_EQ(control->SetPair(5, 6), hr::kOk);
    auto heard = [](const std::vector<Seen>& seen) {
        return std::any_of(seen.begin(), seen.end(),
                           [](const Seen& s) { return s.id == dispid::kOnEventPortSettings; });
    };
    ASSERT_TRUE(RunUntil([&] { return heard(log); }));
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // RunUntil works on the fixture's apartment only, so the other one needs a loop of its own
    // with the same limit.
    while (!heard(otherLog) && std::chrono::steady_clock::now() < end) {
        otherApartment.WaitAndRun(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(heard(otherLog));

    // The first control's end leaves the API to the other.
    control = nullptr;
    EXPECT_EQ(ApiSession::Instance().Members(), 1u);
    // The pair was set through the control that is now gone, so removing it here also shows that
    // its settings outlived it.
    EXPECT_EQ(other->RemovePair(5, 6), hr::kOk);
    // Starts at -1 so that the expected 0 must have been written by the call.
    std::int32_t count = -1;
    EXPECT_EQ(other->EnumPairs(&count), hr::kOk);
    EXPECT_EQ(count, 0);
    other = nullptr;
    EXPECT_EQ(ApiSession::Instance().Members(), 0u);
    // Asked of the library directly, as no control is left: after the last member's end it answers
    // as if uninitialised.
    EXPECT_EQ(QmZelkGetLastError(), static_cast<std::uint32_t>(qmzelkErrorApiInternalError));
    otherApartment.RunPending();
}

TEST_F(ControlTest, EndingAControlWithEventsOnTheWayDoesNotWaitForThem) {
    std::vector<Seen> log;
    std::uint32_t cookie = 0;
    ASSERT_EQ(control->Events().Advise(MakeObject<RecordingSink>(&log, "sink").Get(), &cookie),
              hr::kOk);
    // Events pile up for the control's thread, which does not look at them.
    for (std::uint32_t port = 10; port < 20; ++port) {
        ASSERT_EQ(control->SetLoopback(port), hr::kOk);
    }
    ASSERT_EQ(control->RemoveAll(), hr::kOk);
    // The descriptor becomes readable once work is queued. Polling it proves that events are
    // waiting without running them, which WaitAndRun would do.
    pollfd queued{apartment.Descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, 20000), 1);
    // The end runs on the control's thread while the library still delivers; it must not wait
    // for that thread.
    const auto started = std::chrono::steady_clock::now();
    // Drops the last reference on the very thread the queued events are meant for. An end that
    // waited for their delivery would wait for itself.
    control = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline);
    // What was queued finds the control gone.
    apartment.RunPending();
    // Shows that the queued events were dropped and did not reach the sink after its control had
    // gone.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(ApiSession::Instance().Members(), 0u);
}

TEST(ControlErrors, AControlMadeWithoutTheServiceExistsAndReportsTheApiFailure) {
    // A root where no service listens.
    char pattern[] = "/tmp/tandemix-noservice-XXXXXX";
    // The template has to be a writable array, because mkdtemp replaces its trailing X characters
    // with the name of the directory it made.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Set before the control is created, since creation is when the control tries to initialise
    // the API.
    setenv("TANDEMIX_ROOT", pattern, 1);
    automation::Apartment apartment;
    automation::SetErrorInfo(std::nullopt);
    Ref<CQMZELKControl> control = CQMZELKControl::Create(apartment);
    ASSERT_TRUE(control);
    EXPECT_FALSE(control->ApiInitialised());
    // A failed initialisation is not counted as a member, so there is nothing for this control to
    // give back when it ends.
    EXPECT_EQ(ApiSession::Instance().Members(), 0u);
    // The library reports itself uninitialised.
    EXPECT_EQ(control->SetPair(5, 6), hr::kDispException);
    const auto info = automation::TakeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description, "Critical error! Internal API error.");
    std::int32_t code = 0;
    EXPECT_EQ(control->GetLastError(&code), hr::kOk);
    EXPECT_EQ(code, qmzelkErrorApiInternalError);
    // The 5 must become 0: a failing EnumPairs still writes its count, unlike GetPhysical, which
    // leaves its output as it was.
    std::int32_t count = 5;
    EXPECT_EQ(control->EnumPairs(&count), hr::kDispException);
    EXPECT_EQ(count, 0);
    control = nullptr;
    std::filesystem::remove_all(pattern);
}

TEST(ControlErrors, TheDescriptionFallsBackWhenTheApiHasNoText) {
    automation::SetErrorInfo(std::nullopt);
    // Code 6 has no message in the API, so the fixed fallback text is used, while the result is
    // the same dispatch exception as for codes with a text.
    EXPECT_EQ(CQMZELKControl::MapApiError(6), hr::kDispException);
    auto info = automation::TakeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description, "!!!Error calling QmZelkGetErrorMessage API function!!!");
    EXPECT_EQ(CQMZELKControl::MapApiError(202), hr::kDispException);
    info = automation::TakeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description, "There is no such port (or ports pair).");
    EXPECT_EQ(CQMZELKControl::MapApiError(1), hr::kDispException);
    EXPECT_EQ(automation::TakeErrorInfo()->description,
              "Critical error! Service is not available.\nIt seems it has not been started "
              "successfully or been stopped.");
}

}  // namespace
}  // namespace qmzelkax
