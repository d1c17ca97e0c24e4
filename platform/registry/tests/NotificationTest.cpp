/*
 * Tests change notification: a watch is armed on a key handle with an event, something changes,
 * and the event must fire or stay quiet. Changes come from this process, from a child running the
 * registry tool, or from SQL straight into the database. To show that an event stays quiet without
 * a long wait, the tests let a second watch fire first and then look at the quiet one with a
 * timeout of zero. Arming comes before the change, and a watch that has fired must be armed again.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/registry/tests/ChildProcess.h"
#include "platform/registry/tests/RegistryFixture.h"

namespace platform::registry::testing {
namespace {

constexpr const char* kProduct = "SOFTWARE\\Quillomark\\Tandemix";
constexpr std::uint32_t kValues = REG_NOTIFY_CHANGE_LAST_SET;
constexpr std::uint32_t kNames = REG_NOTIFY_CHANGE_NAME;

// Closes the event it holds.
class Event {
public:
    // Auto-reset and unset at first: a wait that succeeds also clears the event, so Fired answers
    // true once for each signal.
    Event() : event_(CreateEventObject(false, false)) {}
    ~Event() { CloseObjectHandle(event_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    operator HANDLE() const { return event_; }
    bool Fired(std::uint32_t timeoutMs) const {
        return WaitForObject(event_, timeoutMs) == WAIT_OBJECT_0;
    }

private:
    HANDLE event_;
};

class NotificationTest : public RegistryFixture {
protected:
    void SetUp() override {
        // The fixture must be set up before the key is created, since the key goes into the store
        // it prepares.
        RegistryFixture::SetUp();
        ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_ALL_ACCESS, product_.Out()),
                  ERROR_SUCCESS);
    }
    Key product_;
};

TEST_F(NotificationTest, AChildProcessChangeFiresWithinASecond) {
    Key watched;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, kProduct, KEY_QUERY_VALUE | KEY_NOTIFY, watched.Out()),
              ERROR_SUCCESS);
    Event event;
    ASSERT_EQ(NotifyChange(watched, false, kValues, event), ERROR_SUCCESS);
    // Arming alone must not signal, or the check after the child's change would prove nothing.
    EXPECT_FALSE(event.Fired(0));
    std::string output;
    // The change is made by another process, so the watch has to learn of it from the store and
    // not from a call in this one.
    ASSERT_EQ(RunProgram({TANDEMIX_REG_TOOL, "set", std::string("HKLM\\") + kProduct, "LogLevel",
                          "dword", "4"},
                         &output),
              0)
        << output;
    EXPECT_TRUE(event.Fired(1000));
    std::uint32_t level = 0;
    EXPECT_EQ(GetDword(watched, "LogLevel", &level), ERROR_SUCCESS);
    EXPECT_EQ(level, 4u);
}

TEST_F(NotificationTest, SubtreeWatchesSeeDeepChangesAndKeyWatchesDoNot) {
    Key deep;
    ASSERT_EQ(CreateKey(product_, "A\\B", 0, KEY_ALL_ACCESS, deep.Out()), ERROR_SUCCESS);
    // Two handles on the same key, since each carries a watch of its own; the empty path opens
    // product_ itself again.
    Key subtreeHandle;
    Key keyHandle;
    ASSERT_EQ(OpenKey(product_, "", KEY_NOTIFY, subtreeHandle.Out()), ERROR_SUCCESS);
    ASSERT_EQ(OpenKey(product_, "", KEY_NOTIFY, keyHandle.Out()), ERROR_SUCCESS);
    Event subtree;
    Event own;
    ASSERT_EQ(NotifyChange(subtreeHandle, true, kValues, subtree), ERROR_SUCCESS);
    // This watch takes both kinds of change, so its silence below is due to the depth of the
    // change and not to the filter.
    ASSERT_EQ(NotifyChange(keyHandle, false, kValues | kNames, own), ERROR_SUCCESS);
    SetDword(deep, "Deep", 1);
    EXPECT_TRUE(subtree.Fired(1000));
    // Both handles are looked at in the same pass, so the other would have fired by now.
    EXPECT_FALSE(own.Fired(0));
    // Shows that the quiet watch was alive all along.
    SetDword(product_, "Own", 1);
    EXPECT_TRUE(own.Fired(1000));
}

TEST_F(NotificationTest, TheFilterChoosesNamesOrValues) {
    Key namesHandle;
    Key valuesHandle;
    ASSERT_EQ(OpenKey(product_, "", KEY_NOTIFY, namesHandle.Out()), ERROR_SUCCESS);
    ASSERT_EQ(OpenKey(product_, "", KEY_NOTIFY, valuesHandle.Out()), ERROR_SUCCESS);
    Event names;
    Event values;
    ASSERT_EQ(NotifyChange(namesHandle, false, kNames, names), ERROR_SUCCESS);
    ASSERT_EQ(NotifyChange(valuesHandle, false, kValues, values), ERROR_SUCCESS);
    SetDword(product_, "Value", 1);
    EXPECT_TRUE(values.Fired(1000));
    EXPECT_FALSE(names.Fired(0));
    // The values watch has fired and must be armed again, or its silence after the child key is
    // created would mean nothing. The names watch is still armed from before.
    ASSERT_EQ(NotifyChange(valuesHandle, false, kValues, values), ERROR_SUCCESS);
    Key child;
    // A new child key counts as a name change of its parent and leaves the parent's values alone.
    ASSERT_EQ(CreateKey(product_, "Child", 0, KEY_READ, child.Out()), ERROR_SUCCESS);
    EXPECT_TRUE(names.Fired(1000));
    EXPECT_FALSE(values.Fired(0));
}

TEST_F(NotificationTest, EachArmingFiresOnceAndChangesInBetweenAreNotLost) {
    Key watched;
    ASSERT_EQ(OpenKey(product_, "", KEY_NOTIFY, watched.Out()), ERROR_SUCCESS);
    // The sentinel has its own handle, so arming it does not arm the watch under test.
    Key sentinelHandle;
    ASSERT_EQ(OpenKey(product_, "", KEY_NOTIFY, sentinelHandle.Out()), ERROR_SUCCESS);
    Event event;
    ASSERT_EQ(NotifyChange(watched, false, kValues, event), ERROR_SUCCESS);
    SetDword(product_, "First", 1);
    ASSERT_TRUE(event.Fired(1000));

    // Not armed now: a change is only remembered, the event stays quiet...
    Event sentinel;
    ASSERT_EQ(NotifyChange(sentinelHandle, false, kValues, sentinel), ERROR_SUCCESS);
    SetDword(product_, "Second", 2);
    // Once the sentinel has fired, the second change is known to have been noticed, and the zero
    // wait on the other event is a fair check.
    ASSERT_TRUE(sentinel.Fired(1000));
    EXPECT_FALSE(event.Fired(0));
    // ...and arming again reports it at once.
    ASSERT_EQ(NotifyChange(watched, false, kValues, event), ERROR_SUCCESS);
    EXPECT_TRUE(event.Fired(0));
}

TEST_F(NotificationTest, ArmingClearsAManualResetEvent) {
    // Manual reset and already set, so the first timeout below can come only from the arming that
    // cleared it.
    const HANDLE manual = CreateEventObject(true, true);
    ASSERT_EQ(NotifyChange(product_, false, kValues, manual), ERROR_SUCCESS);
    EXPECT_EQ(WaitForObject(manual, 0), WAIT_TIMEOUT);
    SetDword(product_, "Value", 1);
    EXPECT_EQ(WaitForObject(manual, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForObject(manual, 0), WAIT_OBJECT_0);  // stays set until armed again
    ASSERT_EQ(NotifyChange(product_, false, kValues, manual), ERROR_SUCCESS);
    EXPECT_EQ(WaitForObject(manual, 0), WAIT_TIMEOUT);
    CloseObjectHandle(manual);
}

TEST_F(NotificationTest, DeletingOrClosingTheKeySignals) {
    Key doomed;
    ASSERT_EQ(CreateKey(product_, "Doomed", 0, KEY_ALL_ACCESS, doomed.Out()), ERROR_SUCCESS);
    Event deleted;
    ASSERT_EQ(NotifyChange(doomed, false, kValues, deleted), ERROR_SUCCESS);
    ASSERT_EQ(DeleteKey(product_, "Doomed"), ERROR_SUCCESS);
    EXPECT_TRUE(deleted.Fired(1000));
    // The handle is still open but its key is gone, so a new watch on it is refused.
    EXPECT_EQ(NotifyChange(doomed, false, kValues, deleted), ERROR_KEY_DELETED);

    Key closing;
    ASSERT_EQ(OpenKey(product_, "", KEY_NOTIFY, closing.Out()), ERROR_SUCCESS);
    Event closed;
    ASSERT_EQ(NotifyChange(closing, true, kValues, closed), ERROR_SUCCESS);
    closing.Reset();
    // No wait is needed here: closing the handle signals the event before Reset returns.
    EXPECT_TRUE(closed.Fired(0));
}

// A rollback journal beside the store means another connection is committing, and the watcher
// keeps out of the way until it is gone; one that stays (its writer died, or one commit follows
// the next) is read through after a short while. Here an empty journal (one SQLite does not roll
// back) stays while another connection changes the key's stamps.
TEST_F(NotificationTest, AJournalThatStaysBesideTheStoreDoesNotSilenceWatches) {
    // The name follows SQLite's rule for journals, the database's path with "-journal" added.
    const std::string journal = MachineDatabase() + "-journal";
    { std::ofstream{journal}; }
    Key watched;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, kProduct, KEY_QUERY_VALUE | KEY_NOTIFY, watched.Out()),
              ERROR_SUCCESS);
    Event event;
    // Armed before the SQL runs, so the new stamps differ from those the watch started with.
    ASSERT_EQ(NotifyChange(watched, false, kValues, event), ERROR_SUCCESS);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(MachineDatabase().c_str(), &db), SQLITE_OK);
    // Does by hand what a registry write leaves for watchers: the sequence goes up by one, then
    // the key's stamps take the new number. The order matters, because stamps copied before the
    // increase would carry the old number.
    const char* change =
        "BEGIN IMMEDIATE;"
        "UPDATE state SET sequence = sequence + 1 WHERE id = 1;"
        "UPDATE keys SET own_values = (SELECT sequence FROM state WHERE id = 1),"
        "  tree_values = (SELECT sequence FROM state WHERE id = 1)"
        "  WHERE name = 'Tandemix' COLLATE NOCASE;"
        "COMMIT;";
    EXPECT_EQ(sqlite3_exec(db, change, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    // Allows two seconds rather than one, since the watcher first holds back for the journal.
    EXPECT_TRUE(event.Fired(2000));
    unlink(journal.c_str());
}

TEST_F(NotificationTest, BadArgumentsAreRefused) {
    Event event;
    // Refused in turn are a missing event, an empty filter and a filter bit outside the known
    // ones. The thread-agnostic flag is accepted beside a real filter.
    EXPECT_EQ(NotifyChange(product_, false, kValues, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NotifyChange(product_, false, 0, event), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NotifyChange(product_, false, 0x100, event), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NotifyChange(product_, false, kValues | REG_NOTIFY_THREAD_AGNOSTIC, event),
              ERROR_SUCCESS);
}

TEST_F(NotificationTest, APredefinedRootCanBeWatched) {
    Event event;
    // The subtree flag is needed, as the new keys lie below HARDWARE. They are kept in the
    // hardware store, so a watch on the machine root has to cover that store as well.
    ASSERT_EQ(NotifyChange(HKEY_LOCAL_MACHINE, true, kNames, event), ERROR_SUCCESS);
    Key created;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_ALL_ACCESS,
                        created.Out()),
              ERROR_SUCCESS);
    EXPECT_TRUE(event.Fired(1000));
}

}  // namespace
}  // namespace platform::registry::testing
