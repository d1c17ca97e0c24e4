// The manager's model: its event table, its re-reads, its lookups, and that a port notification
// arriving while a reconnect event re-reads everything cannot deadlock.
#include "src/shell/tests/ZelkShellIfaceTest.h"

#include <QApplication>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "common/OkvException.h"
#include "src/shell/ShellEvents.h"
#include "src/shell/ZelkShellIface.h"
#include "src/shell/tests/FakeZelkApi.h"
#include "src/shell/tests/ShellTestSupport.h"

namespace zelk::testing {

namespace {

FakeZelkApi& Fake() {
    return FakeZelkApi::Instance();
}

// A model initialised against the fake and read once.
struct ModelFixture {
    // Pending events are delivered and the recorded calls cleared last, so a test that attaches a
    // recorder or checks Called() afterwards sees only what its own steps caused.
    ModelFixture() {
        QVERIFY(model.Init());
        model.OnRefresh();
        QCoreApplication::processEvents();
        Fake().ClearCalls();
    }
    CZelkShellIface model{Fake().Binding()};
};

// Runs what is already queued and waits for nothing more, so a thread that raises a callback has
// to be joined before this is called.
void Deliver() {
    QCoreApplication::sendPostedEvents();
}

}  // namespace

void ZelkShellIfaceTest::init() {
    // The fake is one shared instance. QTest runs init before each test function and each data
    // row, so ports, failures and calls do not carry over.
    Fake().Reset();
}

void ZelkShellIfaceTest::eventTable_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("dataKind");  // 0 null, 1 port info 5-6 pair, 2 physical 3, 3 subtype
    QTest::addColumn<bool>("nullContext");
    QTest::addColumn<bool>("readsAll");
    QTest::addColumn<int>("refreshPorts");
    QTest::addColumn<int>("portSettings");
    QTest::newRow("null context") << 0 << 0 << true << false << 0 << 0;
    // A connection change shows the service unreachable at once, then what the re-read found.
    QTest::newRow("general, reconnect") << 0 << 0 << false << true << 2 << 0;
    QTest::newRow("general, subtype 102") << 0 << 3 << false << true << 1 << 0;
    QTest::newRow("removed pair") << 1 << 1 << false << false << 0 << 1;
    QTest::newRow("physical port") << 1 << 2 << false << false << 0 << 0;
    QTest::newRow("app state") << 2 << 0 << false << true << 1 << 0;
    QTest::newRow("port state") << 4 << 0 << false << true << 1 << 0;
    QTest::newRow("unknown type") << 9 << 3 << false << true << 1 << 0;
}

void ZelkShellIfaceTest::eventTable() {
    QFETCH(int, type);
    QFETCH(int, dataKind);
    QFETCH(bool, nullContext);
    QFETCH(bool, readsAll);
    QFETCH(int, refreshPorts);
    QFETCH(int, portSettings);
    Fake().AddPair(5, 6);
    Fake().physical = {3};
    ModelFixture fixture;
    CZelkShellIface& model = fixture.model;
    PortRecord record;
    // Shows that the pair was in the model before the event. Its absence later can then only come
    // from handling the event.
    QVERIFY(model.GetVirtualRecord(6, &record));
    // The service has removed the pair and the physical port since the model read them.
    Fake().pairs.clear();
    Fake().physical.clear();
    EventRecorder recorder(model.Events());

    const QmZelkPortInfo pair{5, 6, qmzelkPortTypePair};
    const QmZelkPortInfo physical{3, 0, qmzelkPortTypePhysical};
    const std::uint32_t subtype = 102;
    const void* data = dataKind == 1   ? static_cast<const void*>(&pair)
                       : dataKind == 2 ? static_cast<const void*>(&physical)
                       : dataKind == 3 ? static_cast<const void*>(&subtype)
                                       : nullptr;
    // The callback runs on a thread of its own, as the library would call it. The join keeps the
    // stack data valid for the whole call and has the events queued before Deliver.
    std::thread library([&] {
        CZelkShellIface::ServiceEventCallback(
            type, data, nullContext ? 0 : reinterpret_cast<std::uint64_t>(&model));
    });
    library.join();
    Deliver();

    // Listing the pairs is the mark of a full re-read. An event that names one port or pair has to
    // be handled without it.
    QCOMPARE(Fake().Called("QmZelkEnumPairs"), readsAll);
    QCOMPARE(recorder.refreshPorts, refreshPorts);
    QCOMPARE(static_cast<int>(recorder.portSettings.size()), portSettings);
    if (nullContext) {
        QVERIFY(Fake().Calls().empty());
    }
    if (dataKind == 1) {
        // Both numbers of the removed pair are gone, and the pair's item is still refreshed.
        QVERIFY(!model.GetVirtualRecord(5, &record));
        QVERIFY(!model.GetVirtualRecord(6, &record));
        QCOMPARE(recorder.portSettings.front(), std::make_pair(5u, 6u));
    }
    if (dataKind == 2) {
        QVERIFY(!model.GetPortRecord(3, &record));
        // The fake's pairs were cleared above, so a full re-read would have lost port 5. Finding
        // it shows that only physical port 3 was looked up.
        QVERIFY(model.GetVirtualRecord(5, &record));  // the pairs were not read again
    }
}

void ZelkShellIfaceTest::refreshBuildsBothRecordsOfAPair() {
    QmZelkPairInfo& info = Fake().AddPair(5, 6);
    // The two ends get different values, so a record built from the wrong end shows up: the open
    // state and Pid belong to port 6, Overlapped to port 5, and Pinout to both.
    info.PortOpened2 = 1;
    info.Pid2 = 77;
    info.Overlapped1 = 1;
    info.Pinout = qmzelkPinoutPartialDtr;
    Fake().AddPair(9, 9);
    Fake().physical = {1, 2};
    Fake().physicalInfo[2] = 1;  // one of the system's own ports
    ModelFixture fixture;

    PortRecord first;
    PortRecord second;
    PortRecord loopback;
    QVERIFY(fixture.model.GetVirtualRecord(5, &first));
    QVERIFY(fixture.model.GetVirtualRecord(6, &second));
    QVERIFY(fixture.model.GetVirtualRecord(9, &loopback));
    // Each record is seen from its own port: looked up by 6, the other number is 5 and PortOpened2
    // arrives as PortOpened. The loopback 9-9 reports 0 as its other number.
    QCOMPARE(first.Pair.PortNo2, 6u);
    QCOMPARE(first.Overlapped, 1u);
    QCOMPARE(first.PortOpened, 0u);
    QCOMPARE(second.Pair.PortNo2, 5u);
    QCOMPARE(second.PortOpened, 1u);
    QCOMPARE(second.Pid, 77u);
    QCOMPARE(second.Pair.Pinout, static_cast<std::uint32_t>(qmzelkPinoutPartialDtr));
    QCOMPARE(loopback.Pair.PortNo2, 0u);

    // Physical port 1, then the pair by its lower number, then the loopback.
    const std::vector<PortRecord> list = fixture.model.GetPortList();
    // Two physical ports and two pairs give three entries: port 2 is left out because of its flag,
    // and pair 5-6 is listed once although it has two records.
    QCOMPARE(static_cast<int>(list.size()), 3);
    QCOMPARE(list[0].Pair.PortNo1, 1u);
    QCOMPARE(list[0].Physical, 1u);
    QCOMPARE(list[1].Pair.PortNo1, 5u);
    QCOMPARE(list[2].Pair.PortNo1, 9u);
    QVERIFY(fixture.model.AnyVirtualPortOpened());
    // One open end is enough: only port 6 is open here. For a loopback the second number is 0,
    // which is accepted and does not raise.
    QVERIFY(fixture.model.IsPairOpened(5, 6));
    QVERIFY(!fixture.model.IsPairOpened(9, 0));
}

void ZelkShellIfaceTest::isPairOpenedRaisesForAnUnknownPort() {
    Fake().AddPair(5, 6);
    ModelFixture fixture;
    // Port 7 fails the lookup of the first number. With 5 and 8 the first is found and the second
    // fails. The different lines tell which lookup raised, and a raisedLine of 0 would mean that
    // nothing was thrown.
    for (const auto& [port1, port2, line] : {std::tuple{7u, 0u, 667u}, std::tuple{5u, 8u, 678u}}) {
        std::uint32_t raisedLine = 0;
        try {
            fixture.model.IsPairOpened(port1, port2);
        } catch (COkvException* caught) {
            raisedLine = OwnException(caught)->Line;
        }
        QCOMPARE(raisedLine, line);
    }
}

void ZelkShellIfaceTest::freePortsAreClamped() {
    Fake().physical = {1, 2, 300};
    Fake().physicalInfo[2] = 1;
    Fake().AddPair(5, 6);
    ModelFixture fixture;

    // With a limit of 0 no number comes from the range, yet the physical ports 1 and 300 are still
    // offered, with the value 1. Port 2 is missing because of its flag.
    const auto none = fixture.model.FreePorts(0);
    QCOMPARE(static_cast<int>(none.size()), 2);
    QCOMPARE(none.at(1), 1u);
    QCOMPARE(none.at(300), 1u);

    const auto upTo256 = fixture.model.FreePorts(256);
    QCOMPARE(static_cast<int>(upTo256.size()), 256 - 3 + 1);  // 1..256 less 2, 5, 6, plus 300
    // The value tells the two kinds apart: 0 for a number that has no port yet, 1 for an existing
    // physical port.
    QCOMPARE(upTo256.at(3), 0u);
    QVERIFY(upTo256.count(2) == 0 && upTo256.count(5) == 0 && upTo256.count(6) == 0);

    // A huge MaxPortNo stops at the highest COM number a port can have.
    const auto huge = fixture.model.FreePorts(0xFFFFFFFF);
    QCOMPARE(huge.rbegin()->first, kHighestComNumber);
    // The numbers 2, 5 and 6 are taken away. Port 300 now lies inside the range, so it adds no
    // extra entry as it did with 256.
    QCOMPARE(static_cast<std::uint32_t>(huge.size()), kHighestComNumber - 3);
}

void ZelkShellIfaceTest::addLoopbackUsesSetPairEx() {
    ModelFixture fixture;
    QVERIFY(fixture.model.AddLoopbackPort(9, 0, 1, 0));
    QVERIFY(Fake().Called("QmZelkSetPairEx 9 0 pinout 3"));
    QVERIFY(!Fake().Called("QmZelkSetLoopback"));

    // AddPair goes through the same library function as the loopback, so one injected failure
    // covers it. The code has to arrive unchanged in the exception; error starts at 0, so a call
    // that does not throw fails the last comparison.
    Fake().failures["QmZelkSetPairEx"] = qmzelkErrorPortAlreadyExists;
    std::uint32_t error = 0;
    try {
        fixture.model.AddPair(5, 6, 0, 0, 1, 0);
    } catch (COkvException* caught) {
        const auto owned = OwnException(caught);
        error = owned->Error;
        QCOMPARE(owned->Module, std::string("ZelkShellIface"));
        QCOMPARE(owned->Line, 850u);
    }
    QCOMPARE(error, static_cast<std::uint32_t>(qmzelkErrorPortAlreadyExists));
}

void ZelkShellIfaceTest::portNotificationDuringReconnectFinishes() {
    Fake().AddPair(5, 6);
    ModelFixture fixture;
    CZelkShellIface& model = fixture.model;
    const auto context = reinterpret_cast<std::uint64_t>(&model);

    // The reconnect thread re-reads everything; the notification thread, holding the library's
    // cache lock, delivers a port change at the moment the re-read is about to ask the library.
    std::mutex gate;
    std::condition_variable changed;
    bool rereadWaiting = false;
    bool notified = false;
    Fake().beforeReread = [&] {
        std::unique_lock lock(gate);
        rereadWaiting = true;
        changed.notify_all();
        // Waiting frees the gate, so the other thread can set notified. If the model kept its
        // mutex during this call, the notification would block on it, and after the ten seconds
        // the re-read would want the cache lock that thread holds. Once notified is true, further
        // calls of the hook pass straight through.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return notified; });
    };
    auto notification = std::async(std::launch::async, [&] {
        std::lock_guard cache(Fake().cacheLock);
        {
            // This lock ends with its block, before the callback: the gate is taken again below,
            // and a std::mutex must not be locked twice by one thread.
            std::unique_lock lock(gate);
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return rereadWaiting; });
        }
        const QmZelkPortInfo info{5, 6, qmzelkPortTypePair};
        CZelkShellIface::ServiceEventCallback(qmzelkEventPortSettings, &info, context);
        std::lock_guard lock(gate);
        notified = true;
        changed.notify_all();
    });
    auto reconnect = std::async(std::launch::async, [&] {
        CZelkShellIface::ServiceEventCallback(qmzelkEventGeneral, nullptr, context);
    });
    // Longer than the ten-second waits inside the threads, so a wait that merely ran out can still
    // end before the verdict.
    const auto deadline = std::chrono::seconds(20);
    const bool finished = notification.wait_for(deadline) == std::future_status::ready &&
                          reconnect.wait_for(deadline) == std::future_status::ready;
    if (!finished) {
        // Aborts instead of failing the check: the destructor of a future from std::async waits
        // for its task, so returning from a deadlocked test would hang.
        qFatal("deadlock: a port notification during a reconnect did not finish");
    }
    QVERIFY(notified);
    PortRecord record;
    QVERIFY(model.GetVirtualRecord(6, &record));
    // The hook captures locals of this test by reference and the fake outlives them, so it is
    // removed before they go.
    Fake().beforeReread = nullptr;
}

void ZelkShellIfaceTest::anOlderRereadNeverReplacesALaterOne_data() {
    QTest::addColumn<bool>("singlePort");  // the older re-read: one pair, else everything
    QTest::newRow("everything") << false;
    QTest::newRow("one pair") << true;
}

void ZelkShellIfaceTest::anOlderRereadNeverReplacesALaterOne() {
    QFETCH(bool, singlePort);
    Fake().AddPair(5, 6, 0);
    ModelFixture fixture;
    CZelkShellIface& model = fixture.model;
    // The older re-read has read the disabled pair and is held before it applies it; meanwhile
    // the service enables it and a later re-read reads it enabled.
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    Fake().afterPairInfo = [&] {
        // Only the first re-read is held; exchange returns true once. The later one has to pass,
        // and a second set_value on the promise would throw.
        if (first.exchange(false)) {
            holding.set_value();
            released.wait();
        }
    };
    std::thread older([&] {
        const QmZelkPortInfo info{5, 6, qmzelkPortTypePair};
        if (singlePort) {
            model.apiUpdatePort(&info);
        } else {
            model.OnRefresh();
        }
    });
    holding.get_future().wait();
    {
        // The older re-read is parked in the hook at this point, so the fake must call
        // afterPairInfo without holding cacheLock; otherwise this line would never get the lock.
        std::lock_guard lock(Fake().cacheLock);
        Fake().pairs[0].Enabled = 1;
    }
    // Starts and finishes while the older re-read is still held. When that one is released it
    // brings Enabled 0, read before the change, and the model has to keep the 1 read here.
    model.OnRefresh();
    release.set_value();
    older.join();
    Fake().afterPairInfo = nullptr;
    for (const std::uint32_t port : {5u, 6u}) {
        PortRecord record;
        QVERIFY(model.GetVirtualRecord(port, &record));
        QCOMPARE(record.Enabled, 1u);
    }
    // A single-port re-read that starts after the full one is applied.
    {
        // Guards against refusing too much: after a stale result was dropped, a fresh single-port
        // re-read must still count, seen here by the newly opened port 5.
        std::lock_guard lock(Fake().cacheLock);
        Fake().pairs[0].PortOpened1 = 1;
    }
    const QmZelkPortInfo info{5, 6, qmzelkPortTypePair};
    QVERIFY(model.apiUpdatePort(&info));
    QVERIFY(model.AnyVirtualPortOpened());
}

void ZelkShellIfaceTest::unreachableServiceIsShownUntilARereadSucceeds_data() {
    QTest::addColumn<int>("subtype");  // -1: the connection-lost event (no data)
    QTest::addColumn<QString>("failing");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("unreachable");
    const int unavailable = qmzelkErrorServiceUnavailable;
    QTest::newRow("connection lost") << -1 << "QmZelkGetProgramState" << unavailable << true;
    QTest::newRow("lost, then the list fails") << -1 << "QmZelkEnumPhysical" << unavailable << true;
    QTest::newRow("refresh, state unavailable")
        << 102 << "QmZelkGetProgramState" << unavailable << true;
    QTest::newRow("refresh, list unavailable") << 102 << "QmZelkEnumPairs" << unavailable << true;
    // Any other failure keeps the last picture, as far as the re-read got.
    QTest::newRow("refresh, internal error")
        << 102 << "QmZelkGetProgramState" << int(qmzelkErrorServiceInternalError) << false;
}

void ZelkShellIfaceTest::unreachableServiceIsShownUntilARereadSucceeds() {
    QFETCH(int, subtype);
    QFETCH(QString, failing);
    QFETCH(int, code);
    QFETCH(bool, unreachable);
    QmZelkPairInfo& pair = Fake().AddPair(5, 6);
    pair.PortOpened1 = 1;
    ModelFixture fixture;
    CZelkShellIface& model = fixture.model;
    const auto context = reinterpret_cast<std::uint64_t>(&model);
    QVERIFY(model.Reachable());
    EventRecorder recorder(model.Events());
    // Captures subtype by reference, so setting it to -1 further down turns the next raise into
    // the event without data. For -1 the converted word is never passed on.
    const auto raise = [&] {
        const std::uint32_t word = static_cast<std::uint32_t>(subtype);
        std::thread library([&] {
            CZelkShellIface::ServiceEventCallback(qmzelkEventGeneral, subtype < 0 ? nullptr : &word,
                                                  context);
        });
        library.join();
        Deliver();
    };

    // The failure stays in place until failures is cleared, so the second raise below fails in the
    // same way.
    Fake().failures[failing.toStdString()] = static_cast<std::uint32_t>(code);
    raise();
    QCOMPARE(!model.Reachable(), unreachable);
    if (!unreachable) {
        // For another error code nothing is announced and the earlier values stand: Enabled 1 and
        // port 5 open.
        QCOMPARE(recorder.refreshPorts, 0);
        QCOMPARE(model.Enabled(), 1u);
        QVERIFY(model.AnyVirtualPortOpened());
        return;
    }
    QVERIFY(recorder.refreshPorts >= 1);  // the window is told
    QCOMPARE(model.Enabled(), 0u);
    PortRecord record;
    QVERIFY(model.GetVirtualRecord(5, &record));  // the pairs stay, shown unplugged and closed
    QCOMPARE(record.Enabled, 0u);
    QVERIFY(!model.AnyVirtualPortOpened());

    // Another failure keeps the service unreachable; the connection back brings its state.
    raise();
    QVERIFY(!model.Reachable());
    // The fake's pair was never changed, so a successful re-read alone has to bring back both
    // Enabled and the open port.
    Fake().failures.clear();
    subtype = -1;
    raise();
    QVERIFY(model.Reachable());
    QCOMPARE(model.Enabled(), 1u);
    QVERIFY(model.GetVirtualRecord(5, &record));
    QCOMPARE(record.Enabled, 1u);
    QVERIFY(model.AnyVirtualPortOpened());
}

void ZelkShellIfaceTest::lookupsDoNotWaitForTheLibrary() {
    Fake().AddPair(5, 6);
    ModelFixture fixture;
    CZelkShellIface& model = fixture.model;
    // A re-read stuck in the library (a lost connection) does not hold the model mutex.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Fake().beforeReread = [&] {
        // A second set_value would throw, so this relies on the hook running once during the
        // re-read.
        entered.set_value();
        released.wait();
    };
    std::thread reread([&] { model.OnRefresh(); });
    entered.get_future().wait();
    // Asked on another thread with a deadline, so a lookup that blocks on the model mutex gives a
    // failed check and not a hanging test.
    auto lookup = std::async(std::launch::async, [&] { return model.VirtualPortCount(); });
    const bool answered = lookup.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released and joined before any check: a failing QVERIFY returns at once, and destroying a
    // thread that is still joinable ends the program.
    release.set_value();
    reread.join();
    Fake().beforeReread = nullptr;
    QVERIFY(answered);
    // The pair counts as two, one for each of its port numbers.
    QCOMPARE(lookup.get(), std::size_t{2});
}

void ZelkShellIfaceTest::uninitEndsTheApiBeforeTheEventsObjectGoes() {
    std::vector<std::string> calls;
    {
        // Built in a block of its own, without the fixture, so that its destructor runs before the
        // checks. Qt drops events still posted to an object when that object is destroyed.
        CZelkShellIface model(Fake().Binding());
        QVERIFY(model.Init());
        model.Events()->Post(kRefreshPortsEvent);  // pending when the model goes
    }
    QCoreApplication::sendPostedEvents();  // nothing is delivered to the destroyed object
    calls = Fake().Calls();
    // Being the last recorded call shows that the model asks nothing more of the library once it
    // has ended the API.
    QCOMPARE(calls.back(), std::string("QmZelkApiUninit"));
}

}  // namespace zelk::testing
