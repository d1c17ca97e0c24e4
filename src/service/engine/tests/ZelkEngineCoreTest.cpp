// The product engine over a recording port engine and a recording API side, with its settings in
// a registry store of its own: each case starts from a stored configuration, enabled or not, runs
// one operation and compares the error, the configuration, the calls that reached the port
// engine, the notifications and the stored PortsList.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/OkvException.h"
#include "common/testing/RecordingLogger.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/registry/Registry.h"
#include "src/service/RegistryKeyHolder.h"
#include "src/service/engine/ZelkEngineCore.h"
#include "src/service/engine/testing/RecordingApiSide.h"
#include "src/service/engine/testing/RecordingPortEngine.h"
#include "src/service/engine/testing/ZelkTestCases.h"

namespace {

namespace reg = platform::registry;
using tandemix::protocol::QmZelkPair;
using tandemix::protocol::QmZelkPortRecord;
using tandemix::testing::MapOf;
using tandemix::testing::RecordingApiSide;
using tandemix::testing::RecordingLogger;
using tandemix::testing::RecordingPortEngine;
using tandemix::testing::Thrown;
using Calls = std::vector<std::string>;
using Numbers = std::vector<std::uint32_t>;

// StoreValue and ReadValue go through this key behind the engine's back. It has to be the key the
// engine loads its settings from, or a seeded PortsList would not show up in Connections().
constexpr const char* kServiceKey = "System\\CurrentControlSet\\Services\\qmzelksrv";
constexpr std::uint32_t kOk = 0;

// The numbers stay in the order given, so P(9, 4) is a different record from P(4, 9); the cases on
// reversed numbers rely on that. The defaults show up in the recorded calls as "Speed n 0" and
// "Pinout n 0 1 0", where the last three numbers are pinout, dcd and ri.
QmZelkPair P(std::uint32_t a, std::uint32_t b, std::uint32_t speed = 0, std::uint32_t pinout = 0,
             std::uint32_t dcd = 1, std::uint32_t ri = 0) {
    return {a, b, speed, pinout, dcd, ri};
}
// A loopback is a record whose second number is 0. Its recorded settings call shows 0 in the
// pinout place: L(9, 1, 0, 1) is expected as "Pinout 9 0 0 1".
QmZelkPair L(std::uint32_t p, std::uint32_t speed = 0, std::uint32_t dcd = 1,
             std::uint32_t ri = 0) {
    return {p, 0, speed, tandemix::protocol::qmzelkPinoutLoopback, dcd, ri};
}

// Packs the records back to back in the given order, which is also the form PortsList is compared
// in. Stray bytes follow the last record and keep the 0xAB fill: two records with stray 7 give 2 *
// kSize + 7 bytes, a length that is no whole number of records.
std::vector<std::uint8_t> Image(const std::vector<QmZelkPair>& records, std::size_t stray = 0) {
    std::vector<std::uint8_t> bytes(QmZelkPair::kSize * records.size() + stray, 0xAB);
    for (std::size_t i = 0; i < records.size(); ++i) {
        tandemix::protocol::Encode(records[i], bytes.data() + QmZelkPair::kSize * i);
    }
    return bytes;
}

// Turns a thrown engine error into its number, so that a refusal and a success are compared the
// same way; a call that throws nothing counts as kOk. The call runs on the calling thread, which
// is why the concurrent tests wrap it inside their own threads.
template <class Call>
std::uint32_t ErrorOf(Call&& call) {
    return Thrown(std::forward<Call>(call)).error;
}

// One product engine with everything around it, in a registry store of its own.
class EngineWorld {
public:
    // The root variable is set before the engine is constructed, so whatever the engine reads or
    // writes lands in this world's folder. The variable belongs to the process, so two worlds must
    // not be alive at the same time.
    EngineWorld() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/tandemix-engine-XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        setenv("TANDEMIX_ROOT", folder, 1);
        // The reader looks up core when it is called, not here. core is still empty at this point,
        // so no notification that needs records may come before the engine has been made below.
        api.SetRecordsReader([this] {
            std::vector<QmZelkPortRecord> records;
            core->FillPortRecords(records);
            return records;
        });
        // Tests that need an engine without an API side clear this pointer again, before Start or
        // before Shutdown.
        pointer.Set(&api);
        core = std::make_unique<CZelkEngineCore>(ports, pointer, logger);
    }
    // The order matters. The pointer is cleared first, so the stop reaches no API side; the engine
    // is shut down and destroyed while the root variable still leads to this world's folder; the
    // folder goes last. For tests that stopped the engine themselves this is a second Shutdown,
    // which must be harmless.
    ~EngineWorld() {
        pointer.Clear();
        core->Shutdown();
        core.reset();
        unsetenv("TANDEMIX_ROOT");
        // The overload that takes an error code does not throw on a failed removal; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Stores the configuration, loads it and enables when asked; then forgets every call.
    void Start(const std::vector<QmZelkPair>& stored, bool enabled) {
        // An empty list writes nothing, so the value stays missing rather than becoming an empty
        // list. It also lets a test store its own damaged bytes first and then call Start({}, ...)
        // without losing them.
        if (!stored.empty()) {
            StoreValue("PortsList", reg::REG_BINARY, Image(stored));
        }
        // Loading comes before enabling, because Enable plugs what has been loaded.
        core->LoadConfiguration();
        if (enabled) {
            core->Enable(1);
        }
        // Without this the plugs and notifications of the setup would be mixed into the lists that
        // a case compares exactly.
        ports.ClearCalls();
        api.ClearCalls();
        logger->Clear();
    }

    // The fatal assertions leave just this helper, not the calling test. A failed store is
    // reported, but the test goes on with the value not written.
    static void StoreValue(const std::string& name, std::uint32_t type,
                           const std::vector<std::uint8_t>& bytes) {
        reg::HKEY key = nullptr;
        ASSERT_EQ(
            reg::CreateKey(reg::HKEY_LOCAL_MACHINE, kServiceKey, 0, reg::KEY_ALL_ACCESS, &key), 0u);
        const CRegistryKeyHolder holder(key);
        ASSERT_EQ(
            reg::SetValue(key, name, type, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
            0u);
    }
    // A missing key or value gives empty bytes, the same as a stored empty list. Pass error to
    // tell the two apart. The value's type is read but not compared.
    static std::vector<std::uint8_t> ReadValue(const std::string& name,
                                               std::uint32_t* error = nullptr) {
        reg::HKEY key = nullptr;
        std::vector<std::uint8_t> bytes;
        std::uint32_t result =
            reg::OpenKey(reg::HKEY_LOCAL_MACHINE, kServiceKey, reg::KEY_READ, &key);
        if (result == 0) {
            // The holder is made only after the open succeeded, so it is not given a null key.
            const CRegistryKeyHolder holder(key);
            std::uint32_t type = 0;
            result = reg::ReadValue(key, name, &type, &bytes);
        }
        if (error != nullptr) {
            *error = result;
        }
        return bytes;
    }
    // Gives -1 for a value that is missing or not four bytes long, so neither can pass for 0 or 1.
    // Otherwise the lowest byte stands for the whole value: {1, 0, 0, 0} gives 1. That is enough
    // while the engine writes just 0 or 1.
    static int EnableStatus() {
        std::uint32_t error = 0;
        const auto bytes = ReadValue("EnableStatus", &error);
        if (error != 0 || bytes.size() != 4) {
            return -1;
        }
        return bytes[0];
    }
    // Both ends of a pair have an entry although they share one node, so pair 5-6 gives {5, 6}.
    // The tests compare with ascending lists, so the order of the map counts too.
    Numbers NodeNumbers() {
        Numbers numbers;
        for (const auto& entry : core->RefreshNodes()) {
            numbers.push_back(entry.first);
        }
        return numbers;
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    RecordingPortEngine ports;
    CZelkApiSidePointer pointer;
    RecordingApiSide api;
    // Constructed from ports and pointer, which it goes on using, so it must be gone before they
    // are; the destructor resets it explicitly.
    std::unique_ptr<CZelkEngineCore> core;

private:
    std::string root_;
};

// One row of a table test. RunCase compares every expected list exactly, so an extra, missing or
// reordered call fails the case. The rows are filled by position, so a new field in the middle
// would shift the values of existing rows.
struct EngineCase {
    const char* name;
    std::vector<QmZelkPair> stored;
    bool enabled;
    // Run once, after Start and prepare; whatever it throws is turned into a number and compared
    // with error.
    std::function<void(CZelkEngineCore&)> operation;
    std::uint32_t error;
    // Calls made after the setup, in order. A call that the port engine refused is listed too, as
    // with "Plug 6" in the rollback cases.
    Calls portCalls;
    Calls notifications;
    std::vector<QmZelkPair> storedAfter;  // PortsList after, in stored order; also the map
    Numbers nodesAfter;                   // numbers in the refresh-node map
    Numbers pluggedAfter;                 // port objects plugged
    // Changes the world between Start and the operation, such as making a plug fail. The port
    // calls it causes are forgotten, but notifications are not, so one sent from here would count
    // as the operation's. The default lets most rows leave it out.
    std::function<void(EngineWorld&)> prepare = nullptr;
};

// Checks one row from every side: the answer, the calls, the map in memory, the stored bytes, the
// rings and the plugged ports. A change that is undone in one of these places but not in another
// is caught this way.
void RunCase(const EngineCase& test) {
    SCOPED_TRACE(test.name);
    EngineWorld world;
    world.Start(test.stored, test.enabled);
    if (test.prepare) {
        test.prepare(world);
        world.ports.ClearCalls();
    }
    EXPECT_EQ(ErrorOf([&] { test.operation(*world.core); }), test.error);
    EXPECT_EQ(world.ports.Calls(), test.portCalls);
    EXPECT_EQ(world.api.Calls(), test.notifications);
    // The map has a record for each end, seen from that end: a stored 4-9 is expected as 4 -> {4,
    // 9} and 9 -> {9, 4}. The stored list holds the pair once.
    EXPECT_EQ(world.core->Connections(), MapOf(test.storedAfter));
    std::uint32_t error = 0;
    const auto stored = EngineWorld::ReadValue("PortsList", &error);
    // A missing value is accepted only if the case began without a list and expects none. An add
    // that was rolled back may leave an empty list instead, which takes the other branch and
    // compares equal to an image of no records.
    if (test.storedAfter.empty() && test.stored.empty() &&
        error == platform::ERROR_FILE_NOT_FOUND) {
        // Nothing was ever stored.
    } else {
        EXPECT_EQ(stored, Image(test.storedAfter));
    }
    EXPECT_EQ(world.NodeNumbers(), test.nodesAfter);
    EXPECT_EQ(world.ports.PluggedNumbers(), test.pluggedAfter);
}

// The record is captured by value, so the address handed to the engine stays valid for as long as
// the case table keeps the operation.
auto AddPair(QmZelkPair r) {
    return [r](CZelkEngineCore& core) { core.AddPair(&r); };
}
auto AddLoopback(QmZelkPair r) {
    return [r](CZelkEngineCore& core) { core.AddLoopback(&r); };
}
// The order of the numbers is passed on as given, because it decides which port is unplugged first
// and which number the notification names.
auto RemovePair(std::uint32_t a, std::uint32_t b) {
    return [a, b](CZelkEngineCore& core) { core.RemovePair(a, b); };
}
auto RemoveLoopback(std::uint32_t p) {
    return [p](CZelkEngineCore& core) { core.RemoveLoopback(p); };
}
auto RemoveAll() {
    return [](CZelkEngineCore& core) { core.RemoveAll(); };
}
// With throws set the port engine raises the error; without it the plug ends with no port object
// and leaves the error. The engine has to answer the same number either way, as the cases with 52
// and 31 show.
auto FailPlug(std::uint32_t number, std::uint32_t error, bool throws) {
    return [=](EngineWorld& world) { world.ports.FailPlug(number, {error, throws}); };
}

const Calls kPlugPair56 = {"Plug 5 name=<null> ovl=0",
                           "Plug 6 name=<null> ovl=0",
                           "Speed 5 0",
                           "Pinout 5 0 1 0",
                           "Speed 6 0",
                           "Pinout 6 0 1 0"};

// Three orders are kept apart here. For AddPair(9, 4) the ports are plugged and set up from the
// lower number, the record is stored as 4-9, and the notification keeps the caller's view, "9 0
// [9-4 4-9]". An update of a live pair plugs nothing and sets the ports in the caller's order.
// Conflicts (52) and bad arguments (87) are refused before the driver is called, so their call
// lists are empty.
TEST(ZelkEngineCoreTest, AddingPairsAndLoopbacks) {
    const std::vector<EngineCase> cases = {
        {"new pair, enabled",
         {},
         true,
         AddPair(P(5, 6, 1, 2, 1, 0)),
         kOk,
         {"Plug 5 name=<null> ovl=0", "Plug 6 name=<null> ovl=0", "Speed 5 1", "Pinout 5 2 1 0",
          "Speed 6 1", "Pinout 6 2 1 0"},
         {"Device 1 5 0 [5-6 6-5]"},
         {P(5, 6, 1, 2, 1, 0)},
         {5, 6},
         {5, 6}},
        {"reversed numbers plug the lower first and store it first",
         {},
         true,
         AddPair(P(9, 4, 0, 1, 0, 0)),
         kOk,
         {"Plug 4 name=<null> ovl=0", "Plug 9 name=<null> ovl=0", "Speed 4 0", "Pinout 4 1 0 0",
          "Speed 9 0", "Pinout 9 1 0 0"},
         {"Device 1 9 0 [9-4 4-9]"},
         {P(4, 9, 0, 1, 0, 0)},
         {4, 9},
         {4, 9}},
        {"the same pair again updates both live ports",
         {P(5, 6)},
         true,
         AddPair(P(5, 6, 1, 1, 0, 1)),
         kOk,
         {"Speed 5 1", "Pinout 5 1 0 1", "Speed 6 1", "Pinout 6 1 0 1"},
         {"Device 1 5 0 [5-6 6-5]"},
         {P(5, 6, 1, 1, 0, 1)},
         {5, 6},
         {5, 6}},
        {"the same pair reversed",
         {P(5, 6)},
         true,
         AddPair(P(6, 5, 1, 1, 0, 1)),
         kOk,
         {"Speed 6 1", "Pinout 6 1 0 1", "Speed 5 1", "Pinout 5 1 0 1"},
         {"Device 1 6 0 [6-5 5-6]"},
         {P(5, 6, 1, 1, 0, 1)},
         {5, 6},
         {5, 6}},
        {"a number of another pair",
         {P(5, 6)},
         true,
         AddPair(P(5, 7)),
         52,
         {},
         {},
         {P(5, 6)},
         {5, 6},
         {5, 6}},
        {"a number of another pair, second",
         {P(5, 6)},
         true,
         AddPair(P(7, 5)),
         52,
         {},
         {},
         {P(5, 6)},
         {5, 6},
         {5, 6}},
        {"a pair over a loopback", {L(6)}, true, AddPair(P(6, 8)), 52, {}, {}, {L(6)}, {6}, {6}},
        {"a zero number, before anything",
         {P(5, 6)},
         true,
         AddPair(P(0, 6)),
         87,
         {},
         {},
         {P(5, 6)},
         {5, 6},
         {5, 6}},
        {"a missing record",
         {},
         true,
         [](CZelkEngineCore& core) { core.AddPair(nullptr); },
         87,
         {},
         {},
         {},
         {},
         {}},
        {"a loopback on a pair end",
         {P(5, 6)},
         true,
         AddLoopback(L(5)),
         52,
         {},
         {},
         {P(5, 6)},
         {5, 6},
         {5, 6}},
        {"a loopback with a partner", {}, true, AddLoopback(P(5, 6)), 87, {}, {}, {}, {}, {}},
        {"a new loopback gets the full pinout",
         {},
         true,
         AddLoopback(L(9, 1, 0, 1)),
         kOk,
         {"Plug 9 name= ovl=0", "Speed 9 1", "Pinout 9 0 0 1"},
         {"Device 1 9 0 [9-0]"},
         {L(9, 1, 0, 1)},
         {9},
         {9}},
        {"the same loopback again",
         {L(9)},
         true,
         AddLoopback(L(9, 1, 0, 0)),
         kOk,
         {"Speed 9 1", "Pinout 9 0 0 0"},
         {"Device 1 9 0 [9-0]"},
         {L(9, 1, 0, 0)},
         {9},
         {9}},
        {"disabled: no driver calls",
         {L(9)},
         false,
         AddPair(P(5, 6)),
         kOk,
         {},
         {"Device 1 5 0 [5-6 6-5]"},
         {P(5, 6), L(9)},
         {},
         {}},
        {"disabled loopback",
         {},
         false,
         AddLoopback(L(9)),
         kOk,
         {},
         {"Device 1 9 0 [9-0]"},
         {L(9)},
         {},
         {}},
        {"a number the system has is plugged overlapped",
         {},
         true,
         AddPair(P(5, 6)),
         kOk,
         {"Plug 5 name=<null> ovl=1", "Plug 6 name=<null> ovl=0", "Speed 5 0", "Pinout 5 0 1 0",
          "Speed 6 0", "Pinout 6 0 1 0"},
         {"Device 1 5 0 [5-6 6-5]"},
         {P(5, 6)},
         {5, 6},
         {5, 6},
         [](EngineWorld& world) {
             // Port 5 now exists in the system, so its plug is expected with ovl=1, while port 6,
             // which the system lacks, keeps ovl=0. The flag is decided for each number and not
             // for the pair.
             world.ports.SetPhysical({{5, 0}});
         }},
    };
    for (const EngineCase& test : cases) {
        RunCase(test);
    }
}

// An add saves beside its plug: where the plug fails, the stored list is also taken back to what
// it was (an empty list where nothing was stored before).
TEST(ZelkEngineCoreTest, FailedPlugsAreRolledBack) {
    // An undo covers just what the call itself did. If 5 is plugged and 6 fails, 5 is unplugged
    // again; if 5 fails, 6 is not tried and there is nothing to unplug. No notification is sent
    // for a failed add. Updating a pair whose ports are gone answers 1168 and does not plug them
    // anew, and the pair keeps its record and its ring entries.
    const std::vector<EngineCase> cases = {
        {"the driver knows the higher number",
         {},
         true,
         AddPair(P(5, 6)),
         52,
         {"Plug 5 name=<null> ovl=0", "Plug 6 name=<null> ovl=0", "Unplug 5"},
         {},
         {},
         {},
         {},
         FailPlug(6, 52, true)},
        {"no port object for the higher number",
         {},
         true,
         AddPair(P(5, 6)),
         31,
         {"Plug 5 name=<null> ovl=0", "Plug 6 name=<null> ovl=0", "Unplug 5"},
         {},
         {},
         {},
         {},
         FailPlug(6, 31, false)},
        {"the lower number fails: nothing to unplug",
         {},
         true,
         AddPair(P(5, 6)),
         52,
         {"Plug 5 name=<null> ovl=0"},
         {},
         {},
         {},
         {},
         FailPlug(5, 52, true)},
        // Port 5 is plugged but belongs to nothing this engine made: it stays.
        {"a port this call did not create is never unplugged",
         {P(1, 2)},
         true,
         AddPair(P(5, 6)),
         52,
         {"Plug 5 name=<null> ovl=0"},
         {},
         {P(1, 2)},
         {1, 2},
         {1, 2, 5},
         [](EngineWorld& world) { world.ports.PlugVirtualPort(5, nullptr, "", "", 0, "", 0); }},
        {"a loopback that cannot be plugged",
         {},
         true,
         AddLoopback(L(9)),
         52,
         {"Plug 9 name= ovl=0"},
         {},
         {},
         {},
         {},
         FailPlug(9, 52, true)},
        {"an update of a pair whose ports are gone",
         {P(5, 6)},
         true,
         AddPair(P(5, 6, 1)),
         1168,
         {},
         {},
         {P(5, 6)},
         {5, 6},
         {},
         [](EngineWorld& world) { world.ports.UnplugAllPorts(); }},
    };
    for (const EngineCase& test : cases) {
        RunCase(test);
    }
}

// Removal works on the configuration first: a pair whose ports have vanished is still removed with
// success. A wrong partner or a number that is no loopback answers 1168, a zero number 87, and
// both leave the ports alone.
TEST(ZelkEngineCoreTest, RemovingPairsAndLoopbacks) {
    // RemoveAll reports each number by itself, both ends of a pair included, with an empty record
    // list. RemovePair differs: it sends one notification, for the number named first.
    const Calls removedAll = {"Device 0 1 0 []", "Device 0 2 0 []", "Device 0 3 0 []",
                              "Device 0 4 0 []", "Device 0 5 0 []", "Device 0 6 0 []",
                              "Device 0 9 0 []"};
    // Three pairs and a loopback make 3 * 2 + 1 = 7 numbers, which is why removedAll has seven
    // entries.
    const std::vector<QmZelkPair> four = {P(1, 2), P(3, 4), P(5, 6), L(9)};
    // The caller's order shows in the unplugs: RemovePair(6, 5) unplugs 6 before 5. While disabled
    // a single removal makes no driver call, but RemoveAll sends "UnplugAll" in both states.
    const std::vector<EngineCase> cases = {
        {"a pair, enabled",
         {P(5, 6), L(9)},
         true,
         RemovePair(5, 6),
         kOk,
         {"Unplug 5", "Unplug 6"},
         {"Device 0 5 0 []"},
         {L(9)},
         {9},
         {9}},
        {"a pair named the other way",
         {P(5, 6)},
         true,
         RemovePair(6, 5),
         kOk,
         {"Unplug 6", "Unplug 5"},
         {"Device 0 6 0 []"},
         {},
         {},
         {}},
        {"a pair, disabled",
         {P(5, 6)},
         false,
         RemovePair(6, 5),
         kOk,
         {},
         {"Device 0 6 0 []"},
         {},
         {},
         {}},
        {"a pair with another partner",
         {P(5, 6)},
         true,
         RemovePair(5, 7),
         1168,
         {},
         {},
         {P(5, 6)},
         {5, 6},
         {5, 6}},
        {"a pair with a zero",
         {P(5, 6)},
         true,
         RemovePair(5, 0),
         87,
         {},
         {},
         {P(5, 6)},
         {5, 6},
         {5, 6}},
        {"a pair whose ports are gone is still removed",
         {P(5, 6)},
         true,
         RemovePair(5, 6),
         kOk,
         {},
         {"Device 0 5 0 []"},
         {},
         {},
         {},
         [](EngineWorld& world) { world.ports.UnplugAllPorts(); }},
        {"a loopback",
         {L(9)},
         true,
         RemoveLoopback(9),
         kOk,
         {"Unplug 9"},
         {"Device 0 9 0 []"},
         {},
         {},
         {}},
        {"a loopback that is a pair end",
         {P(5, 6)},
         true,
         RemoveLoopback(6),
         1168,
         {},
         {},
         {P(5, 6)},
         {5, 6},
         {5, 6}},
        {"a loopback that is not stored", {}, true, RemoveLoopback(6), 1168, {}, {}, {}, {}, {}},
        {"everything, enabled: notified ascending after the save",
         four,
         true,
         RemoveAll(),
         kOk,
         {"UnplugAll"},
         removedAll,
         {},
         {},
         {}},
        {"everything, disabled",
         four,
         false,
         RemoveAll(),
         kOk,
         {"UnplugAll"},
         removedAll,
         {},
         {},
         {}},
    };
    for (const EngineCase& test : cases) {
        RunCase(test);
    }
}

TEST(ZelkEngineCoreTest, EnablingAndDisabling) {
    // Builds an operation from the requested value. The value is copied into the inner lambda,
    // since the parameter is gone by the time the case runs.
    const auto enable = [](std::uint32_t value) {
        return [value](CZelkEngineCore& core) { core.Enable(value); };
    };
    // The loopback's number lies between the two ends on purpose. Going through 2, 5, 7 in order,
    // the engine plugs 2 and 7 together at 2, then 5, and must skip 7 when it comes to it, hence
    // the expected order 2, 7, 5.
    const std::vector<QmZelkPair> stored = {P(2, 7), L(5)};
    // Enabling puts the plugs between "Suspend" and "Resume" and switches the chain on last. A
    // ring that cannot be plugged does not fail the request: it is left out of the nodes and stays
    // stored. Disabling sends just "ChainEnable 0", after which no port is plugged. A repeated
    // enable is silent, while a repeated disable still sends "General -1".
    const std::vector<EngineCase> cases = {
        {"enable plugs each pair once, from its lower number",
         stored,
         false,
         enable(1),
         kOk,
         {"Suspend", "Plug 2 name=<null> ovl=0", "Plug 7 name=<null> ovl=0", "Speed 2 0",
          "Pinout 2 0 1 0", "Speed 7 0", "Pinout 7 0 1 0", "Plug 5 name= ovl=0", "Speed 5 0",
          "Pinout 5 0 1 0", "Resume", "ChainEnable 1"},
         {"Enable 1", "General 101", "General -1"},
         stored,
         {2, 5, 7},
         {2, 5, 7}},
        {"a pair that cannot be plugged is skipped and stays stored",
         stored,
         false,
         enable(1),
         kOk,
         {"Suspend", "Plug 2 name=<null> ovl=0", "Plug 7 name=<null> ovl=0", "Unplug 2",
          "Plug 5 name= ovl=0", "Speed 5 0", "Pinout 5 0 1 0", "Resume", "ChainEnable 1"},
         {"Enable 1", "General 101", "General -1"},
         stored,
         {5},
         {5},
         FailPlug(7, 52, true)},
        // The chain may plug the ports of all rings at once: a refused lower number leaves the
        // higher one untried, a refused loopback the pair as it is.
        {"a pair whose lower number cannot be plugged leaves no port",
         stored,
         false,
         enable(1),
         kOk,
         {"Suspend", "Plug 2 name=<null> ovl=0", "Plug 5 name= ovl=0", "Speed 5 0",
          "Pinout 5 0 1 0", "Resume", "ChainEnable 1"},
         {"Enable 1", "General 101", "General -1"},
         stored,
         {5},
         {5},
         FailPlug(2, 31, false)},
        {"a loopback that cannot be plugged leaves the pair",
         stored,
         false,
         enable(1),
         kOk,
         {"Suspend", "Plug 2 name=<null> ovl=0", "Plug 7 name=<null> ovl=0", "Speed 2 0",
          "Pinout 2 0 1 0", "Speed 7 0", "Pinout 7 0 1 0", "Plug 5 name= ovl=0", "Resume",
          "ChainEnable 1"},
         {"Enable 1", "General 101", "General -1"},
         stored,
         {2, 7},
         {2, 7},
         FailPlug(5, 52, true)},
        {"enable when enabled", stored, true, enable(1), kOk, {}, {}, stored, {2, 5, 7}, {2, 5, 7}},
        {"disable while enabled",
         stored,
         true,
         enable(0),
         kOk,
         {"ChainEnable 0"},
         {"Enable 0", "General 101", "General -1"},
         stored,
         {},
         {}},
        {"disable when disabled",
         stored,
         false,
         enable(0),
         kOk,
         {},
         {"General -1"},
         stored,
         {},
         {}},
        {"enable with 2 keeps 2",
         {},
         false,
         enable(2),
         kOk,
         {"Suspend", "Resume", "ChainEnable 2"},
         {"Enable 2", "General 101", "General -1"},
         {},
         {},
         {}},
    };
    for (const EngineCase& test : cases) {
        RunCase(test);
    }
}

// EnableStatus follows every request, written 1 or 0, except during the stop.
TEST(ZelkEngineCoreTest, EnableStatusFollowsEveryRequest) {
    // Starts disabled and goes through the requests in turn; the expected values build on one
    // another, so the steps cannot be reordered.
    EngineWorld world;
    world.Start({}, false);
    EngineWorld::StoreValue("EnableStatus", reg::REG_DWORD, {0, 0, 0, 0});
    world.core->Enable(0);
    EXPECT_EQ(EngineWorld::EnableStatus(), 0);
    // The two places differ: the port engine is given the 2 as it came, but the setting records
    // just on or off, so 2 is stored as 1.
    world.core->Enable(2);
    EXPECT_EQ(world.ports.GetEnabledFlag(), 2u);
    EXPECT_EQ(EngineWorld::EnableStatus(), 1);
    // Puts a 0 back by hand. The engine is already enabled, so a 1 found afterwards can come only
    // from the next request having written it.
    EngineWorld::StoreValue("EnableStatus", reg::REG_DWORD, {0, 0, 0, 0});
    world.core->Enable(1);  // already enabled: still written
    EXPECT_EQ(EngineWorld::EnableStatus(), 1);
    EXPECT_TRUE(world.core->IsEnabledInSettings());

    // The stop: saved first, no notification, EnableStatus kept.
    const QmZelkPair pair = P(5, 6);
    world.core->AddPair(&pair);
    // The stop is meant to run with no API side. Clearing the pointer leads to the logged line on
    // the pipe server below and to an empty notification list.
    world.pointer.Clear();
    world.ports.ClearCalls();
    world.api.ClearCalls();
    // Empties the stored list behind the engine's back, so that finding pair 5-6 there after the
    // stop proves that Shutdown saved it again.
    EngineWorld::StoreValue("PortsList", reg::REG_BINARY, {});
    world.core->Shutdown();
    EXPECT_EQ(EngineWorld::ReadValue("PortsList"), Image({P(5, 6)}));
    // The stop does switch the chain off, yet the setting stays 1: the user's last request was to
    // enable, and a stop must not overwrite it.
    EXPECT_EQ(EngineWorld::EnableStatus(), 1);
    EXPECT_EQ(world.ports.Calls(), (Calls{"ChainEnable 0", "StopThreads"}));
    EXPECT_TRUE(world.api.Calls().empty());
    EXPECT_TRUE(world.logger->Contains("API pipe server was not yet initialized."));
    EXPECT_TRUE(world.logger->Contains("Skip saving FALSE status of \"Enable\" into registry"));
}

// Follows the links of both kinds of ring. A pair's ring is lower port, refresh node, higher port
// and back; a loopback's ring is port, refresh node, loopback node and back.
TEST(ZelkEngineCoreTest, RingsAreLinkedInOrderAndTakenApart) {
    EngineWorld world;
    world.Start({}, true);
    // Given with the higher number first to show that the ring still begins at port 4.
    const QmZelkPair pair = P(9, 4);
    const QmZelkPair loop = L(7);
    world.core->AddPair(&pair);
    world.core->AddLoopback(&loop);
    // auto makes copies of both maps, so the nodes can still be examined after the engine has
    // dropped its own entries.
    const auto nodes = world.core->RefreshNodes();
    const auto loops = world.core->LoopbackNodes();
    // Three entries but two nodes: 4 and 9 share one, and 7 has its own.
    ASSERT_EQ(nodes.size(), 3u);
    ASSERT_EQ(loops.size(), 1u);
    const auto port4 = world.ports.Port(4);
    const auto port9 = world.ports.Port(9);
    const auto port7 = world.ports.Port(7);
    EXPECT_EQ(nodes.at(4), nodes.at(9));
    EXPECT_EQ(port4->GetNext(), nodes.at(4));
    EXPECT_EQ(nodes.at(4)->GetNext(), port9);
    EXPECT_EQ(port9->GetNext(), port4);
    EXPECT_EQ(port7->GetNext(), nodes.at(7));
    EXPECT_EQ(nodes.at(7)->GetNext(), loops.at(7));
    EXPECT_EQ(loops.at(7)->GetNext(), port7);

    // Takes the rings apart but leaves the configuration: the three records for 4, 7 and 9 are
    // still there at the end. The links must be cut one by one, because nodes that point at each
    // other in a circle would otherwise keep one another alive.
    world.core->PrepareForUnplugAll();
    EXPECT_TRUE(world.core->RefreshNodes().empty());
    EXPECT_TRUE(world.core->LoopbackNodes().empty());
    EXPECT_FALSE(port4->HasNext());
    EXPECT_FALSE(port9->HasNext());
    EXPECT_FALSE(port7->HasNext());
    EXPECT_FALSE(loops.at(7)->HasNext());
    EXPECT_FALSE(nodes.at(4)->HasNext());
    EXPECT_EQ(world.core->Connections().size(), 3u);

    // A ring already broken: its 1168 is logged and the others are still taken apart.
    world.ports.ClearCalls();
    // Switching off and on again plugs the stored pair and loopback afresh, which builds new rings
    // for the second half.
    world.core->Enable(0);
    world.core->Enable(1);
    // Goes straight to the port engine, so the engine core does not learn of it and still has a
    // ring through port 4 when it comes to take the rings apart.
    world.ports.UnplugVirtualPort(0xFFFFFFFF, 4, 0);
    world.core->PrepareForUnplugAll();
    EXPECT_TRUE(world.logger->Contains("CZelkEngine::PrepareForUnplugAll:  ("));
    // The broken ring is still taken apart, so no cycle of its nodes outlives it.
    EXPECT_TRUE(world.core->RefreshNodes().empty());
    EXPECT_TRUE(world.core->LoopbackNodes().empty());
    EXPECT_FALSE(world.ports.Port(9)->HasNext());
    world.core->Enable(0);
}

// A missing API side is no reason to refuse a command: the pair is added and its ring built, and
// the lack shows just in the log.
TEST(ZelkEngineCoreTest, WithoutAnApiSideRingsAreBuiltAndNothingIsSent) {
    EngineWorld world;
    // Cleared before Start, so both the enabling and the add run without an API side.
    world.pointer.Clear();
    world.Start({}, true);
    const QmZelkPair pair = P(5, 6);
    world.core->AddPair(&pair);
    EXPECT_TRUE(world.logger->Contains("CZelkEngine::PlugPair:  ("));
    EXPECT_TRUE(world.logger->Contains(
        "API pipe server not yet initialized. Shell notififcations will not work properly."));
    EXPECT_TRUE(world.logger->Contains("CZelkEngine::SendToApiPortChanged:  ("));
    // One entry for each of the numbers 5 and 6, the same as with an API side.
    EXPECT_EQ(world.core->RefreshNodes().size(), 2u);
    EXPECT_TRUE(world.api.Calls().empty());
}

// Each enumeration is compared with the one before. From {1} to {1, 3} port 3 has come; from {1,
// 3} to {3} port 1 has gone. The first has nothing to compare with and serves as the baseline.
TEST(ZelkEngineCoreTest, PhysicalPortsThatComeAndGoAreReported) {
    EngineWorld world;
    world.Start({P(3, 4)}, false);
    world.ports.SetNextPhysical({{1, 0}});
    world.core->EnumeratePorts();  // the first enumeration reports nothing
    EXPECT_TRUE(world.api.Calls().empty());
    world.ports.SetNextPhysical({{1, 0}, {3, 1}});
    world.core->EnumeratePorts();
    world.ports.SetNextPhysical({{3, 1}});
    world.core->EnumeratePorts();
    // A physical port with the number of a stored virtual one is sent with both virtual records.
    EXPECT_EQ(world.api.Calls(), (Calls{"Device 1 3 1 [3P 3-4 4-3]", "Device 0 1 1 []"}));
    EXPECT_EQ(world.ports.Calls(), (Calls{"Refresh", "Refresh", "Refresh", "Refresh"}));
}

// Looks at the same ports twice, first stored but not plugged, then enabled with one of them open.
TEST(ZelkEngineCoreTest, PortListAndOpenState) {
    EngineWorld world;
    world.Start({P(5, 6), L(9)}, false);
    world.ports.SetPhysical({{1, 0}});
    std::vector<QmZelkPortRecord> records;
    world.core->FillPortRecords(records);
    // The physical port 1 comes first, then the virtual 5, 6 and 9. The loop below starts at index
    // 1 to skip the physical one, and later records[1] is port 5 and records[2] port 6.
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].Enabled, 0u);
        EXPECT_EQ(records[i].PortOpened, 0u);
        // This value stands for no process; a Pid of 0 would look like a real one.
        EXPECT_EQ(records[i].Pid, 0xFFFFFFFFu);
        EXPECT_EQ(records[i].Overlapped, 0u);
    }
    // An arbitrary start value, neither 0 nor 1, so that the check after the failed call shows the
    // output was left alone.
    std::uint32_t opened = 7;
    EXPECT_FALSE(world.core->IsPortOpened(5, &opened));  // stored, not plugged
    EXPECT_EQ(opened, 7u);
    // A refresh for a port that is not plugged is logged and does not throw, since nobody waits
    // for its answer.
    world.core->OnRefreshPort(5);
    EXPECT_TRUE(world.logger->Contains("CZelkEngine::OnRefreshPort:  ("));
    EXPECT_TRUE(world.logger->Contains("IsPortOpened failed."));

    world.core->Enable(1);
    // Enable has just sent notifications of its own, which would otherwise come before the two
    // compared at the end.
    world.api.ClearCalls();
    world.ports.Port(6)->stateMask = IZelkPortEngine::kStateVirtOpened;
    world.ports.Port(6)->processId = 321;
    // The same vector is passed again and filled from the start: records[1], disabled before, now
    // reads as enabled.
    world.core->FillPortRecords(records);
    EXPECT_EQ(records[1].Enabled, 1u);
    EXPECT_EQ(records[1].PortOpened, 0u);
    EXPECT_EQ(records[2].PortOpened, 1u);
    EXPECT_EQ(records[2].Pid, 321u);
    EXPECT_TRUE(world.core->IsPortOpened(6, &opened));
    EXPECT_EQ(opened, 1u);
    // Number 7 is not stored at all. The next line asks for an open port without an output, which
    // is answered with false too instead of being written through.
    EXPECT_FALSE(world.core->IsPortOpened(7, &opened));
    EXPECT_FALSE(world.core->IsPortOpened(6, nullptr));
    world.core->OnRefreshPort(6);
    world.core->OnRefreshPort(5);
    // 4294967295 is 0xFFFFFFFF and marks a changed port, as opposed to 1 for arrived and 0 for
    // gone. Records are listed from the refreshed port's side, so the order inside the brackets
    // turns round between the two calls.
    EXPECT_EQ(world.api.Calls(),
              (Calls{"Device 4294967295 6 0 [6-5 5-6]", "Device 4294967295 5 0 [5-6 6-5]"}));
}

// ---------------------------------------------------------------------------------------------
// Stored pair lists that are damaged, and writes that fail

struct DamageCase {
    const char* name;
    // The raw value as stored, which must later be found unchanged under the name for the damaged
    // copy.
    std::vector<std::uint8_t> bytes;
    // What can still be used of these bytes, with a record for each end of a pair.
    ZelkConnectionMap loaded;
};

// Whatever was stored survives: the whole, consistent records are loaded and written back with
// the user's change, and the original bytes are kept aside.
TEST(ZelkEngineCoreTest, DamagedPortsListLosesNothing) {
    // Cut to one whole record and 10 bytes of the next. Pair 1-2 can be read, but the loopback on
    // 9 is incomplete and is not guessed at.
    std::vector<std::uint8_t> truncated = Image({P(1, 2), L(9)});
    truncated.resize(QmZelkPair::kSize + 10);
    // In the overlapping case number 2 is claimed by 1-2 and then by 2-3. The later record wins,
    // and number 1 goes as well, since its partner now belongs to 3.
    const std::vector<DamageCase> cases = {
        {"truncated", truncated, MapOf({P(1, 2)})},
        {"not a multiple of 24", Image({P(1, 2), L(9)}, 7), MapOf({P(1, 2), L(9)})},
        {"overlapping pairs: the later record wins", Image({P(1, 2), P(2, 3), L(9)}),
         MapOf({P(2, 3), L(9)})},
    };
    for (const DamageCase& test : cases) {
        SCOPED_TRACE(test.name);
        EngineWorld world;
        // Has to come before Start, which loads the list; the empty list passed to Start leaves
        // these bytes in place.
        EngineWorld::StoreValue("PortsList", reg::REG_BINARY, test.bytes);
        world.Start({}, true);
        EXPECT_EQ(world.core->Connections(), test.loaded);
        EXPECT_EQ(world.core->LastLoad().outcome, PortsListLoad::Outcome::eSalvaged);
        // Every loaded pair is plugged consistently, each number once.
        Numbers expected;
        for (const auto& entry : test.loaded) {
            expected.push_back(entry.first);
        }
        EXPECT_EQ(world.ports.PluggedNumbers(), expected);
        EXPECT_EQ(world.NodeNumbers(), expected);

        const QmZelkPair added = P(20, 21);
        world.core->AddPair(&added);
        // The expected map is put together by hand, one record for each end, so the result does
        // not depend on the helper that expands pairs.
        ZelkConnectionMap after = test.loaded;
        after[20] = P(20, 21);
        after[21] = P(21, 20);
        EXPECT_EQ(world.core->Connections(), after);
        // The first save replaces the damaged value with a well-formed list of the salvaged
        // records and the new pair. The check after it makes sure that the old bytes were kept
        // first.
        EXPECT_EQ(EngineWorld::ReadValue("PortsList"), BuildPortsList(after));
        EXPECT_EQ(EngineWorld::ReadValue("PortsList.damaged"), test.bytes);
    }
}

// Stores a damaged PortsList (its salvage holds pair 5-6) with every name for a copy of it taken,
// so that no save can replace it; the stored image.
std::vector<std::uint8_t> StoreListThatCannotBeKeptAside() {
    // Three stray bytes are enough to count as damage, while the one whole record can still be
    // loaded.
    const std::vector<std::uint8_t> damaged = Image({P(5, 6)}, 3);
    EngineWorld::StoreValue("PortsList", reg::REG_BINARY, damaged);
    EngineWorld::StoreValue("PortsList.damaged", reg::REG_BINARY, {1});
    // With the plain name taken above, this makes 100 names in use. The bound has to cover every
    // name the engine tries: if it went on to a copy 101, the save would succeed and the tests
    // that need it to fail would break.
    for (int copy = 2; copy <= 100; ++copy) {
        EngineWorld::StoreValue("PortsList.damaged." + std::to_string(copy), reg::REG_BINARY,
                                {static_cast<std::uint8_t>(copy)});
    }
    return damaged;
}

// A damaged list that cannot be kept aside is never replaced: every change is refused with the
// write's error, and nothing changes, on the driver either.
TEST(ZelkEngineCoreTest, FailedWritesAreAnsweredAndChangeNothing) {
    // The five commands run in a row on one world, each starting from what the refused one before
    // it left, so an incomplete undo would also upset the next.
    EngineWorld world;
    const std::vector<std::uint8_t> damaged = StoreListThatCannotBeKeptAside();
    world.Start({}, true);
    ASSERT_EQ(world.core->Connections(), MapOf({P(5, 6)}));

    const QmZelkPair pair = P(7, 8);
    // All four settings differ from the stored defaults, so the calls that put them back can be
    // told from the update: "Pinout 5 2 0 1" first, then "Pinout 5 0 1 0".
    const QmZelkPair update = P(5, 6, 1, 2, 0, 1);
    const QmZelkPair loop = L(9);
    EXPECT_EQ(ErrorOf([&] { world.core->AddPair(&pair); }), platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ErrorOf([&] { world.core->AddPair(&update); }), platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ErrorOf([&] { world.core->AddLoopback(&loop); }), platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ErrorOf([&] { world.core->RemovePair(5, 6); }), platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ErrorOf([&] { world.core->RemoveAll(); }), platform::ERROR_ALREADY_EXISTS);

    // The adds and the update reach the driver and are undone when the save fails. The two
    // removals leave no trace here, because they save before they unplug anything: a refused save
    // ends them with the ports still in place.
    EXPECT_EQ(world.ports.Calls(),
              (Calls{"Plug 7 name=<null> ovl=0", "Plug 8 name=<null> ovl=0", "Speed 7 0",
                     "Pinout 7 0 1 0", "Speed 8 0", "Pinout 8 0 1 0", "Unplug 7", "Unplug 8",
                     // the update, then its settings put back
                     "Speed 5 1", "Pinout 5 2 0 1", "Speed 6 1", "Pinout 6 2 0 1", "Speed 5 0",
                     "Pinout 5 0 1 0", "Speed 6 0", "Pinout 6 0 1 0", "Plug 9 name= ovl=0",
                     "Speed 9 0", "Pinout 9 0 1 0", "Unplug 9"}));
    EXPECT_TRUE(world.api.Calls().empty());
    EXPECT_EQ(world.core->Connections(), MapOf({P(5, 6)}));
    EXPECT_EQ(world.NodeNumbers(), (Numbers{5, 6}));
    EXPECT_EQ(world.ports.PluggedNumbers(), (Numbers{5, 6}));
    EXPECT_EQ(EngineWorld::ReadValue("PortsList"), damaged);
}

// An add whose plug and save both fail answers the plug's error and leaves the store and the
// driver as they were.
TEST(ZelkEngineCoreTest, AnAddWhosePlugAndSaveBothFailAnswersThePlugsError) {
    EngineWorld world;
    const std::vector<std::uint8_t> damaged = StoreListThatCannotBeKeptAside();
    world.Start({}, true);
    // Set after Start, so that just the new pair is affected. Port 7 can be plugged and 8 cannot,
    // while the save is bound to fail because of the names taken above.
    world.ports.FailPlug(8, {52, true});
    world.ports.ClearCalls();

    const QmZelkPair pair = P(7, 8);
    // The save alone would have answered ERROR_ALREADY_EXISTS, as in the test before; 52 shows
    // that the plug's error takes precedence. Port 7 is still unplugged.
    EXPECT_EQ(ErrorOf([&] { world.core->AddPair(&pair); }), 52u);
    EXPECT_EQ(world.ports.Calls(),
              (Calls{"Plug 7 name=<null> ovl=0", "Plug 8 name=<null> ovl=0", "Unplug 7"}));
    EXPECT_TRUE(world.api.Calls().empty());
    EXPECT_EQ(world.core->Connections(), MapOf({P(5, 6)}));
    EXPECT_EQ(world.ports.PluggedNumbers(), (Numbers{5, 6}));
    EXPECT_EQ(EngineWorld::ReadValue("PortsList"), damaged);
}

// A store that cannot be read is never written, not even by the stop.
TEST(ZelkEngineCoreTest, UnreadableStoreIsNeverWritten) {
    EngineWorld world;
    // Asked for after the world was made, so that the path lies under its root folder.
    const std::string folder = platform::FolderPath(platform::Folder::MachineState);
    std::filesystem::create_directories(folder);
    const std::string database = folder + "/registry.db";
    const std::string garbage(8192, '\x5A');
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // Start reads them.
    std::ofstream(database, std::ios::binary) << garbage;
    world.Start({}, true);
    EXPECT_EQ(world.core->LastLoad().outcome, PortsListLoad::Outcome::eUnreadable);
    const QmZelkPair pair = P(7, 8);
    // Just a refusal is required, not a certain error number, as that depends on how the store
    // fails to open.
    EXPECT_NE(ErrorOf([&] { world.core->AddPair(&pair); }), kOk);
    EXPECT_TRUE(world.ports.PluggedNumbers().empty());
    // Stopped here and not just by the world's destructor, so that the file can be read back after
    // the stop had its chance to write.
    world.core->Shutdown();
    std::ifstream in(database, std::ios::binary);
    // The extra parentheses round the first iterator keep this from being read as the declaration
    // of a function.
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, garbage);
}

TEST(ZelkEngineCoreTest, CheckForNewVersionIsWrittenOrItsErrorRaised) {
    {
        // The braces end this world before the next one begins. Both use the same root variable,
        // and the second needs a store in which the key does not exist yet.
        EngineWorld world;
        // The 7 is stored as 1, since the setting records just on or off. The second argument asks
        // for the key to be created if it is missing.
        world.core->SetCheckForNewVersion(7, 1);
        reg::HKEY key = nullptr;
        ASSERT_EQ(reg::OpenKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomark\\Tandemix",
                               reg::KEY_READ, &key),
                  0u);
        const CRegistryKeyHolder holder(key);
        std::uint32_t type = 0;
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(reg::ReadValue(key, "CheckForNewVersion", &type, &bytes), 0u);
        EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 0, 0, 0}));
        // Without create the missing key is an error, not a success.
    }
    {
        EngineWorld world;
        EXPECT_EQ(ErrorOf([&] { world.core->SetCheckForNewVersion(1, 0); }),
                  platform::ERROR_FILE_NOT_FOUND);
    }
}

// Holds the first thread that reaches it until released.
class Latch {
public:
    // The first caller is held until Release; later ones pass straight through. While it waits the
    // lock is given up, so Reached and Release can be called from the test's thread.
    void Reach() {
        std::unique_lock guard(m_lock);
        if (m_used) {
            return;
        }
        m_used = true;
        m_reached = true;
        m_changed.notify_all();
        // The predicate guards against wakeups without a release. It also means that a Release
        // that came earlier lets the first caller through at once.
        m_changed.wait(guard, [this] { return m_released; });
    }
    // False means that the time ran out. The state is kept, so a thread that arrived before the
    // question was asked is still seen.
    bool Reached(std::chrono::milliseconds wait) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, wait, [this] { return m_reached; });
    }
    void Release() {
        std::lock_guard guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    // Serves both waits, for the arrival and for the release, so notify_all is used and each
    // waiter checks its own flag.
    std::condition_variable m_changed;
    bool m_used = false;
    bool m_reached = false;
    bool m_released = false;
};

// For steps that must happen. It is generous because a run that succeeds does not wait it out;
// just a failure takes this long.
constexpr auto kDeadline = std::chrono::seconds(10);
// How long a command that must wait is given to finish anyway.
constexpr auto kNotYet = std::chrono::milliseconds(100);

// The virtual ports a port list shows.
Numbers ListedVirtualPorts(CZelkEngineCore& core) {
    std::vector<QmZelkPortRecord> records;
    core.FillPortRecords(records);
    Numbers numbers;
    for (const QmZelkPortRecord& record : records) {
        // The physical ports are left out. Each virtual number has a record with itself as first
        // number, so a pair contributes both its ends.
        if (record.Physical == 0) {
            numbers.push_back(record.Pair.PortNo1);
        }
    }
    return numbers;
}

// While one add waits for its plug, a second add of one of its numbers waits for it and is then
// refused; a port list and a command on other numbers do not wait, and the list does not show the
// pair before its add is done.
TEST(ZelkEngineCoreTest, TwoAddsOfOneNumberAtOnceLetOnlyOneSucceed) {
    EngineWorld world;
    world.Start({}, true);
    Latch plugOfFive;
    // Runs on the thread that plugs, so holding it there stops the first add in the middle of its
    // plug.
    world.ports.SetPlugHook([&](std::uint32_t number) {
        if (number == 5) {
            plugOfFive.Reach();
        }
    });
    auto first = std::async(std::launch::async,
                            [&] { return ErrorOf([&] { AddPair(P(5, 6))(*world.core); }); });
    // The second add may start only now, when the first is known to have its numbers; otherwise
    // either of them could win.
    ASSERT_TRUE(plugOfFive.Reached(kDeadline));
    // Shares just number 5 with the first add, and names it second, so a wait that looked at the
    // first number alone would be noticed.
    auto second = std::async(std::launch::async,
                             [&] { return ErrorOf([&] { AddPair(P(7, 5))(*world.core); }); });
    EXPECT_EQ(second.wait_for(kNotYet), std::future_status::timeout);
    EXPECT_EQ(ListedVirtualPorts(*world.core), Numbers{});
    const QmZelkPair other = P(8, 9);
    // Called on the test's own thread: if this add had to wait for the first, the test would hang
    // here, since the latch is released further down.
    EXPECT_EQ(ErrorOf([&] { world.core->AddPair(&other); }), kOk);
    EXPECT_EQ(ListedVirtualPorts(*world.core), (Numbers{8, 9}));
    plugOfFive.Release();
    EXPECT_EQ(first.get(), kOk);
    // The second add is judged after its wait, against the configuration that the first one left,
    // and so meets number 5 in use.
    EXPECT_EQ(second.get(), platform::ERROR_DUP_NAME);
    EXPECT_EQ(world.core->Connections(), MapOf({P(5, 6), P(8, 9)}));
    EXPECT_EQ(world.NodeNumbers(), (Numbers{5, 6, 8, 9}));
    EXPECT_EQ(world.ports.PluggedNumbers(), (Numbers{5, 6, 8, 9}));
    EXPECT_EQ(EngineWorld::ReadValue("PortsList"), Image({P(5, 6), P(8, 9)}));
}

// While a remove waits for an unplug, a port list answers at once without the pair (it is saved
// away already), and an add of the same pair waits until the remove is done.
TEST(ZelkEngineCoreTest, AListDuringARemoveNoLongerShowsThePair) {
    EngineWorld world;
    world.Start({P(5, 6), L(9)}, true);
    Latch unplugOfFive;
    world.ports.SetUnplugHook([&](std::uint32_t number) {
        if (number == 5) {
            unplugOfFive.Reach();
        }
    });
    auto removal = std::async(std::launch::async,
                              [&] { return ErrorOf([&] { RemovePair(5, 6)(*world.core); }); });
    ASSERT_TRUE(unplugOfFive.Reached(kDeadline));
    // Port 5 is still being unplugged, but its pair has already left the list, the map and the
    // stored value. That order is what makes the next three checks hold.
    EXPECT_EQ(ListedVirtualPorts(*world.core), Numbers{9});
    EXPECT_EQ(world.core->Connections(), MapOf({L(9)}));
    EXPECT_EQ(EngineWorld::ReadValue("PortsList"), Image({L(9)}));
    // The pair is no longer in the configuration, so nothing but the claim on its numbers holds
    // this add back. If it went ahead, it would plug 5 and 6 while they are still being taken
    // away.
    auto again = std::async(std::launch::async,
                            [&] { return ErrorOf([&] { AddPair(P(5, 6))(*world.core); }); });
    EXPECT_EQ(again.wait_for(kNotYet), std::future_status::timeout);
    unplugOfFive.Release();
    EXPECT_EQ(removal.get(), kOk);
    EXPECT_EQ(again.get(), kOk);
    EXPECT_EQ(world.core->Connections(), MapOf({P(5, 6), L(9)}));
    EXPECT_EQ(world.ports.PluggedNumbers(), (Numbers{5, 6, 9}));
    EXPECT_EQ(world.NodeNumbers(), (Numbers{5, 6, 9}));
}

}  // namespace

namespace {

// Commands, enable requests, enumerations and port-list reads from several threads at once: each
// runs whole under the engine mutex, so the configuration stays consistent and every live ring
// belongs to a stored pair or loopback.
TEST(ZelkEngineCoreTest, ConcurrentCallersKeepTheConfigurationConsistent) {
    EngineWorld world;
    world.Start({P(1, 2)}, true);
    // Must stay even: the enabling thread sends 0 in even rounds and 1 in odd ones, so its last
    // round, 11, leaves the engine enabled as the checks at the end expect.
    constexpr int kRounds = 12;
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 2; ++t) {
        threads.emplace_back([&world, t] {
            // Gives the threads numbers of their own, 10, 11 and 15 for the first and 20, 21 and
            // 25 for the second, so they do not refuse each other.
            const std::uint32_t base = 10 + 10 * t;
            for (int round = 0; round < kRounds; ++round) {
                const QmZelkPair pair = P(base, base + 1, round % 2);
                const QmZelkPair loop = L(base + 5);
                ErrorOf([&] { world.core->AddPair(&pair); });
                ErrorOf([&] { world.core->AddLoopback(&loop); });
                // Named with the higher number first. As the last step of a round it leaves no
                // pair behind, while the loopback stays and is updated in later rounds.
                ErrorOf([&] { world.core->RemovePair(base + 1, base); });
            }
        });
    }
    threads.emplace_back([&world] {
        for (int round = 0; round < kRounds; ++round) {
            world.core->Enable(round % 2 == 0 ? 0 : 1);
        }
    });
    threads.emplace_back([&world] {
        for (int round = 0; round < kRounds; ++round) {
            // Goes through 3, 4 and 5, none of them a virtual number here. Each enumeration after
            // the first finds one port gone and another come, so notifications mix with the other
            // commands.
            world.ports.SetNextPhysical({{static_cast<std::uint32_t>(round % 3 + 3), 0}});
            world.core->EnumeratePorts();
            std::vector<QmZelkPortRecord> records;
            world.core->FillPortRecords(records);
            std::uint32_t opened = 0;
            world.core->IsPortOpened(1, &opened);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The enable thread ended enabled; every stored number is plugged in a ring of its own.
    const ZelkConnectionMap map = world.core->Connections();
    EXPECT_EQ(map, MapOf({P(1, 2), L(15), L(25)}));
    for (const auto& [number, record] : map) {
        EXPECT_EQ(record.PortNo1, number);
        if (record.PortNo2 != 0) {
            // The partner's record must point back. at throws if the partner has no record, so
            // half a pair fails the test as well.
            EXPECT_EQ(map.at(record.PortNo2).PortNo2, number);
        }
    }
    EXPECT_EQ(world.NodeNumbers(), (Numbers{1, 2, 15, 25}));
    EXPECT_EQ(world.ports.PluggedNumbers(), (Numbers{1, 2, 15, 25}));
    EXPECT_EQ(EngineWorld::ReadValue("PortsList"), Image({P(1, 2), L(15), L(25)}));
}

}  // namespace
