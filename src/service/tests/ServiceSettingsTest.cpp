// The service settings in a registry store of their own (a private TANDEMIX_ROOT per test).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/testing/RecordingLogger.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/registry/Registry.h"
#include "src/service/RegistryKeyHolder.h"
#include "src/service/ServiceSettings.h"

namespace {

namespace reg = platform::registry;
using tandemix::protocol::QmZelkPair;
using tandemix::testing::RecordingLogger;
using Outcome = PortsListLoad::Outcome;

constexpr const char* kServiceKey = "System\\CurrentControlSet\\Services\\qmzelksrv";
constexpr const char* kProductKey = "SOFTWARE\\Quillomark\\Tandemix";

// Builds the value as it should be stored, one encoded record after another, then the stray bytes,
// which keep the filler 0xAB. A record takes 24 bytes, so two records and 2 stray bytes make the
// 50 bytes of the damage cases below.
std::vector<std::uint8_t> Image(const std::vector<QmZelkPair>& records, std::size_t stray = 0) {
    std::vector<std::uint8_t> bytes(QmZelkPair::kSize * records.size() + stray, 0xAB);
    for (std::size_t i = 0; i < records.size(); ++i) {
        tandemix::protocol::Encode(records[i], bytes.data() + QmZelkPair::kSize * i);
    }
    return bytes;
}

// Works on its own copy, so the caller's bytes stay whole. Cutting two records from 48 to 40 bytes
// leaves one whole record and 16 bytes of the second.
std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// Builds the map form of a list: a pair is entered under both of its ports, the second time with
// the two port numbers swapped and the other fields unchanged. {5, 6, ...} gives entries 5 and 6;
// {9, 0, ...} has no second port and gives entry 9 alone. A later record replaces an earlier one
// that has the same port.
ZelkConnectionMap PairsOf(const std::vector<QmZelkPair>& records) {
    ZelkConnectionMap map;
    // Taken by value, since the swap below changes it.
    for (QmZelkPair record : records) {
        map[record.PortNo1] = record;
        if (record.PortNo2 != 0) {
            std::swap(record.PortNo1, record.PortNo2);
            map[record.PortNo1] = record;
        }
    }
    return map;
}

// Error 0 with no bytes means an empty value is stored, which the tests must tell apart from
// ERROR_FILE_NOT_FOUND, where there is none.
struct StoredValue {
    std::uint32_t error = 0;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
};

// The helpers write and read the registry directly, around the settings object, so a test can
// plant bytes that the object would not write itself and can check exactly what it stored.
class ServiceSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/tandemix-settings-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        setenv("TANDEMIX_ROOT", folder, 1);
    }
    void TearDown() override {
        unsetenv("TANDEMIX_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    static void Store(const char* path, const std::string& name, std::uint32_t type,
                      const std::vector<std::uint8_t>& bytes) {
        reg::HKEY key = nullptr;
        ASSERT_EQ(reg::CreateKey(reg::HKEY_LOCAL_MACHINE, path, 0, reg::KEY_ALL_ACCESS, &key), 0u);
        // The holder gets the key before the next ASSERT, which returns from this function when it
        // fails.
        const CRegistryKeyHolder holder(key);
        ASSERT_EQ(
            reg::SetValue(key, name, type, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
            0u);
    }
    // The type can be chosen because a list stored under another type than REG_BINARY counts as
    // damaged, even when its bytes are good.
    static void StorePortsList(const std::vector<std::uint8_t>& bytes,
                               std::uint32_t type = reg::REG_BINARY) {
        Store(kServiceKey, "PortsList", type, bytes);
    }
    // The error comes from the first call that fails, so a missing key and a missing value look
    // the same to the caller.
    static StoredValue Read(const char* path, const std::string& name) {
        StoredValue value;
        reg::HKEY key = nullptr;
        value.error = reg::OpenKey(reg::HKEY_LOCAL_MACHINE, path, reg::KEY_READ, &key);
        if (value.error == 0) {
            const CRegistryKeyHolder holder(key);
            value.error = reg::ReadValue(key, name, &value.type, &value.bytes);
        }
        return value;
    }
    static StoredValue Service(const std::string& name) { return Read(kServiceKey, name); }

    // Makes the machine store unusable for writing: its folder is a plain file, so only an empty
    // read-only stand-in can be opened.
    void BlockMachineStore() {
        const std::string folder = platform::FolderPath(platform::Folder::MachineState);
        // The parent alone is created; the last part of the path must stay free for the plain
        // file.
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
        std::ofstream(folder) << "not a folder";
    }

    std::string root_;
    RecordingLogger logger_;
};

TEST_F(ServiceSettingsTest, NothingStored) {
    CServiceSettings settings(&logger_);
    // The map starts with entries so that the test can tell "left alone" from "emptied": without
    // the key they stay, with the key but no list they are removed.
    ZelkConnectionMap map = PairsOf({{1, 2, 0, 0, 0, 0}});
    PortsListLoad load;
    EXPECT_FALSE(settings.GetConnections(map, &load));  // no service key
    EXPECT_EQ(load.outcome, Outcome::eNoKey);
    // With no key there is no stored list that a save could lose, so the caller counts as holding
    // it.
    EXPECT_TRUE(load.HoldsStoredList());
    EXPECT_EQ(map.size(), 2u);  // left as it was
    EXPECT_TRUE(settings.IsEnabled());

    // Any value will do here: it brings the key into being while PortsList is still missing, which
    // moves the outcome from eNoKey to eNoValue.
    Store(kServiceKey, "Other", reg::REG_DWORD, reg::EncodeDword(1));
    EXPECT_TRUE(settings.GetConnections(map, &load));
    EXPECT_EQ(load.outcome, Outcome::eNoValue);
    EXPECT_TRUE(map.empty());
}

TEST_F(ServiceSettingsTest, RoundTrips) {
    const QmZelkPair p56{5, 6, 0, 0, 1, 0};
    // The second port is 0, so this is a single port and not a pair.
    const QmZelkPair l9{9, 0, 0, 3, 1, 0};
    StorePortsList(Image({p56, l9}));
    CServiceSettings settings(&logger_);
    ZelkConnectionMap map;
    PortsListLoad load;
    ASSERT_TRUE(settings.GetConnections(map, &load));
    EXPECT_EQ(load.outcome, Outcome::eIntact);
    EXPECT_EQ(load.loadedRecords, 2u);
    EXPECT_EQ(map, PairsOf({p56, l9}));
    // The map has three entries, 5, 6 and 9, yet two records must come out: the save has to write
    // a pair once and not once for each of its ports.
    ASSERT_TRUE(settings.SetConnections(map, &load));
    EXPECT_EQ(Service("PortsList").bytes, Image({p56, l9}));
    EXPECT_EQ(Service("PortsList").type, reg::REG_BINARY);

    // A pair added with its higher number first is stored lower number first.
    map = PairsOf({l9, {6, 5, 1, 2, 1, 0}});
    ASSERT_TRUE(settings.SetConnections(map, &load));
    // Records are stored in order of port number, not in the order they were added: l9 was given
    // first and comes last.
    EXPECT_EQ(Service("PortsList").bytes, Image({{5, 6, 1, 2, 1, 0}, l9}));

    // An empty configuration is an empty value, which reads back as no pairs.
    ASSERT_TRUE(settings.SetConnections({}, &load));
    const StoredValue empty = Service("PortsList");
    EXPECT_EQ(empty.error, 0u);
    EXPECT_TRUE(empty.bytes.empty());
    // Filled again so that the empty map below proves that loading an empty value clears old
    // entries.
    map = PairsOf({p56});
    EXPECT_TRUE(settings.GetConnections(map));
    EXPECT_TRUE(map.empty());

    // Nothing was kept aside on the way.
    EXPECT_EQ(Service("PortsList.damaged").error, platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Service("PortsList.backup").error, platform::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(logger_.Contains("damaged"));
}

// Unlike SetCheckForNewVersion, which makes its key only when asked to, saving connections makes a
// missing service key by itself.
TEST_F(ServiceSettingsTest, SavingCreatesTheServiceKey) {
    CServiceSettings settings(&logger_);
    ASSERT_TRUE(settings.SetConnections(PairsOf({{3, 4, 0, 0, 0, 0}})));
    EXPECT_EQ(Service("PortsList").bytes, Image({{3, 4, 0, 0, 0, 0}}));
}

TEST_F(ServiceSettingsTest, EnableStatus) {
    CServiceSettings settings(&logger_);
    // Without a stored state the service counts as enabled.
    EXPECT_TRUE(settings.IsEnabled());
    struct Case {
        std::string name;
        std::uint32_t type;
        std::vector<std::uint8_t> bytes;
        bool enabled;
    };
    // One to four bytes are read as a number, and 0 disables whatever the type. A value with no
    // bytes, or with more than four, is not taken as a number and leaves the service enabled, even
    // if its bytes are all zero.
    const std::vector<Case> cases = {
        {"0", reg::REG_DWORD, {0, 0, 0, 0}, false},
        {"1", reg::REG_DWORD, {1, 0, 0, 0}, true},
        {"2", reg::REG_DWORD, {2, 0, 0, 0}, true},
        {"0 as binary", reg::REG_BINARY, {0, 0, 0, 0}, false},
        {"longer than 4 bytes", reg::REG_QWORD, {0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"no bytes", reg::REG_DWORD, {}, true},
        {"one byte 0", reg::REG_BINARY, {0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store(kServiceKey, "EnableStatus", c.type, c.bytes);
        EXPECT_EQ(settings.IsEnabled(), c.enabled);
    }
    ASSERT_TRUE(settings.Enable(false));
    EXPECT_EQ(Service("EnableStatus").bytes, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_FALSE(settings.IsEnabled());
    // Any value other than 0 is stored as 1, so 5 must come back as 01 00 00 00.
    ASSERT_TRUE(settings.Enable(5));
    const StoredValue written = Service("EnableStatus");
    EXPECT_EQ(written.type, reg::REG_DWORD);
    EXPECT_EQ(written.bytes, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    // Entries about the enable state carry the prefix CQmServiceSettings although the object is a
    // CServiceSettings; those about the list carry CServiceSettings.
    EXPECT_TRUE(logger_.Contains("CQmServiceSettings::Enable:  ("));
    EXPECT_TRUE(logger_.Contains("): Save enabled state: 1."));
}

TEST_F(ServiceSettingsTest, CheckForNewVersion) {
    CServiceSettings settings(&logger_);
    // Without the product key and without create: nothing is written, and that is an error.
    EXPECT_EQ(settings.SetCheckForNewVersion(1, 0), platform::ERROR_FILE_NOT_FOUND);
    // The log gives the error as a decimal number; 2 is ERROR_FILE_NOT_FOUND.
    EXPECT_TRUE(logger_.Contains("Failed to open the product key: 2."));
    EXPECT_EQ(Read(kProductKey, "CheckForNewVersion").error, platform::ERROR_FILE_NOT_FOUND);
    // With create the key is made; any value not 0 is stored as 1.
    EXPECT_EQ(settings.SetCheckForNewVersion(7, 1), 0u);
    StoredValue value = Read(kProductKey, "CheckForNewVersion");
    EXPECT_EQ(value.type, reg::REG_DWORD);
    EXPECT_EQ(value.bytes, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    // This works without create because the call before it made the key, so the order of the two
    // matters.
    EXPECT_EQ(settings.SetCheckForNewVersion(0, 0), 0u);
    EXPECT_EQ(Read(kProductKey, "CheckForNewVersion").bytes,
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// Damaged values: every whole, consistent record is loaded, the original bytes are kept as
// PortsList.damaged, and the next save writes the salvage plus the user's change.
TEST_F(ServiceSettingsTest, DamagedPortsListIsSalvagedAndKept) {
    const QmZelkPair p56{5, 6, 0, 0, 1, 0};
    const QmZelkPair l9{9, 0, 0, 3, 1, 0};
    struct Case {
        std::string name;
        std::uint32_t type;
        std::vector<std::uint8_t> bytes;
        ZelkConnectionMap salvaged;
        std::string logged;
    };
    // What counts as damage and what survives it. A cut or overlong value keeps its whole records:
    // 40 bytes are 24 + 16, so one record loads. A wrong type is damage by itself, though whole
    // records in it still load; the DWORD is shorter than one record and gives none. Where 5-6 and
    // 6-7 both claim port 6, the later record wins and the earlier is dropped whole, so port 5 is
    // not left with a partner that points elsewhere. A first port of 0 is refused, while a second
    // port of 0 is a single port.
    const std::vector<Case> cases = {
        {"truncated", reg::REG_BINARY, Cut(Image({p56, l9}), 40), PairsOf({p56}),
         "40 bytes of type 3, 1 whole records, 16 stray bytes"},
        {"50 bytes", reg::REG_BINARY, Image({p56, l9}, 2), PairsOf({p56, l9}),
         "PortsList is damaged: 50 bytes of type 3, 2 whole records, 2 stray bytes"},
        {"a stray byte after one record", reg::REG_BINARY, Image({l9}, 1), PairsOf({l9}),
         "1 stray bytes"},
        {"stored as a DWORD", reg::REG_DWORD, {1, 0, 0, 0}, {}, "4 bytes of type 4"},
        {"stored as text", reg::REG_SZ, Image({p56, l9}), PairsOf({p56, l9}), "of type 1"},
        {"overlapping pairs", reg::REG_BINARY, Image({p56, {6, 7, 0, 0, 0, 0}, l9}),
         PairsOf({{6, 7, 0, 0, 0, 0}, l9}),
         "Record 0 {5, 6, 0, 0, 1, 0} not loaded: replaced by record 1."},
        {"port number 0", reg::REG_BINARY, Image({{0, 3, 0, 0, 0, 0}, l9}), PairsOf({l9}),
         "not loaded: port number 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for this case: a PortsList.damaged left by the case before would push this
        // one's copy to another name.
        TearDown();
        SetUp();
        // The logger outlives the cases, so an old entry could otherwise satisfy the checks below.
        logger_.Clear();
        StorePortsList(c.bytes, c.type);
        CServiceSettings settings(&logger_);
        ZelkConnectionMap map;
        PortsListLoad load;
        const std::vector<std::uint8_t>& original = c.bytes;
        // False does not mean that nothing was loaded. It says the list was not whole; the outcome
        // and the map show what was saved from it.
        EXPECT_FALSE(settings.GetConnections(map, &load));
        EXPECT_EQ(load.outcome, Outcome::eSalvaged);
        EXPECT_TRUE(load.HoldsStoredList());
        EXPECT_EQ(load.keptAs, "PortsList.damaged");
        EXPECT_EQ(map, c.salvaged);
        EXPECT_TRUE(logger_.Contains("CServiceSettings::GetConnections:  ("));
        EXPECT_TRUE(logger_.Contains("PortsList is damaged"));
        EXPECT_TRUE(logger_.Contains(c.logged));
        StoredValue kept = Service("PortsList.damaged");
        EXPECT_EQ(kept.type, c.type);
        EXPECT_EQ(kept.bytes, original);
        // Loading alone changes nothing that was stored.
        EXPECT_EQ(Service("PortsList").bytes, original);

        // The user adds 20-21; the save writes the salvage and the change, in good form.
        map[20] = {20, 21, 0, 0, 0, 0};
        // A change has to enter both directions, as the loader does, since the map holds a pair
        // under both of its ports.
        map[21] = {21, 20, 0, 0, 0, 0};
        // Passing the same load tells the save what the caller knows about the stored list. Once
        // written, map and store agree and the outcome becomes eIntact.
        ASSERT_TRUE(settings.SetConnections(map, &load));
        EXPECT_EQ(load.outcome, Outcome::eIntact);
        EXPECT_EQ(Service("PortsList").bytes, BuildPortsList(map));
        EXPECT_EQ(Service("PortsList").type, reg::REG_BINARY);
        kept = Service("PortsList.damaged");
        EXPECT_EQ(kept.bytes, original);
        // The save meets the same damaged bytes that the load has already kept, and must not keep
        // them twice.
        EXPECT_EQ(Service("PortsList.damaged.2").error, platform::ERROR_FILE_NOT_FOUND);
        // The next load is whole again.
        ZelkConnectionMap again;
        // True now, where the first load of this case returned false: the saved list needs no more
        // repair.
        EXPECT_TRUE(settings.GetConnections(again, &load));
        EXPECT_EQ(again, map);
    }
}

TEST_F(ServiceSettingsTest, EveryDifferentDamageIsKeptInAValueOfItsOwn) {
    CServiceSettings settings(&logger_);
    ZelkConnectionMap map;
    // 27 bytes here and 29 in the next list, so the two differ in length as well as in content.
    const std::vector<std::uint8_t> first = Image({{5, 6, 0, 0, 0, 0}}, 3);
    const std::vector<std::uint8_t> second = Image({{7, 8, 0, 0, 0, 0}}, 5);
    StorePortsList(first);
    settings.GetConnections(map);
    settings.GetConnections(map);  // the same damage again: kept once
    StorePortsList(second);
    PortsListLoad load;
    settings.GetConnections(map, &load);
    // The first copy has no number and the second gets .2; the earlier copy is not overwritten.
    EXPECT_EQ(load.keptAs, "PortsList.damaged.2");
    EXPECT_EQ(Service("PortsList.damaged").bytes, first);
    EXPECT_EQ(Service("PortsList.damaged.2").bytes, second);
    EXPECT_EQ(Service("PortsList.damaged.3").error, platform::ERROR_FILE_NOT_FOUND);
}

// A value damaged behind the loader's back (or loaded by someone who never looked) is kept aside
// by the save itself.
TEST_F(ServiceSettingsTest, SaveKeepsADamagedValueItIsAboutToReplace) {
    // One whole record and 7 stray bytes, 31 in all.
    const std::vector<std::uint8_t> damaged = Image({{5, 6, 0, 0, 0, 0}}, 7);
    StorePortsList(damaged);
    CServiceSettings settings(&logger_);
    // No load is passed, so the save has to look at the stored value itself. It goes to
    // PortsList.damaged and not to PortsList.backup, which is for whole lists.
    ASSERT_TRUE(settings.SetConnections(PairsOf({{1, 2, 0, 0, 0, 0}})));
    EXPECT_EQ(Service("PortsList.damaged").bytes, damaged);
    EXPECT_EQ(Service("PortsList").bytes, Image({{1, 2, 0, 0, 0, 0}}));
}

// An engine that never loaded the list (or could not) still saves: the stored list is kept as
// PortsList.backup first, once.
TEST_F(ServiceSettingsTest, SaveWithoutALoadKeepsTheStoredList) {
    // The stored list is whole here; what is at stake is that the caller does not know it.
    const std::vector<std::uint8_t> stored = Image({{5, 6, 0, 0, 0, 0}, {9, 0, 0, 3, 0, 0}});
    for (const Outcome outcome : {Outcome::eNotRead, Outcome::eUnreadable}) {
        SCOPED_TRACE(static_cast<int>(outcome));
        TearDown();
        SetUp();
        StorePortsList(stored);
        CServiceSettings settings(&logger_);
        PortsListLoad load;
        // Set by hand with no GetConnections call, to stand for an engine that starts saving
        // without knowing the stored list.
        load.outcome = outcome;
        ASSERT_TRUE(settings.SetConnections(PairsOf({{11, 12, 0, 0, 0, 0}}), &load));
        EXPECT_EQ(Service("PortsList.backup").bytes, stored);
        EXPECT_EQ(Service("PortsList").bytes, Image({{11, 12, 0, 0, 0, 0}}));
        EXPECT_EQ(load.outcome, Outcome::eIntact);
        // From now on the engine holds what is stored: no further copies.
        ASSERT_TRUE(settings.SetConnections({}, &load));
        EXPECT_EQ(Service("PortsList.backup.2").error, platform::ERROR_FILE_NOT_FOUND);
        EXPECT_TRUE(Service("PortsList").bytes.empty());
    }
}

TEST_F(ServiceSettingsTest, FailedWritesAreReportedAndWriteNothing) {
    BlockMachineStore();
    CServiceSettings settings(&logger_);
    // Cleared first, so that the error read after the call was set by it.
    platform::SetLastError(0);
    EXPECT_FALSE(settings.SetConnections(PairsOf({{5, 6, 0, 0, 0, 0}})));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(logger_.Contains("CServiceSettings::SetConnections:  ("));
    // 5 is ERROR_ACCESS_DENIED, the error that the caller also gets from GetLastError.
    EXPECT_TRUE(logger_.Contains("Failed to open the service key: 5."));
    EXPECT_FALSE(settings.Enable(true));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(settings.SetCheckForNewVersion(1, 1), platform::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(logger_.Contains("CQmServiceSettings::SetCheckForNewVersion:  ("));
    // A store that cannot be used gives the same answer as one with no stored state: enabled.
    EXPECT_TRUE(settings.IsEnabled());
    ZelkConnectionMap map;
    PortsListLoad load;
    EXPECT_FALSE(settings.GetConnections(map, &load));
    // Not eNoKey as in NothingStored: there the absence of a list is certain, here it is not.
    // Hence HoldsStoredList is false, and a later save would know that the caller may be missing
    // stored pairs.
    EXPECT_EQ(load.outcome, Outcome::eUnreadable);
    EXPECT_FALSE(load.HoldsStoredList());
    EXPECT_TRUE(map.empty());
}

// A store that cannot be read at all is never written over.
TEST_F(ServiceSettingsTest, UnreadableStoreIsLeftAlone) {
    const std::string folder = platform::FolderPath(platform::Folder::MachineState);
    std::filesystem::create_directories(folder);
    const std::string database = folder + "/registry.db";
    const std::string garbage(8192, '\x5A');
    // The stream is a temporary and closes with this statement, so the bytes are in the file
    // before the settings object opens it.
    std::ofstream(database, std::ios::binary) << garbage;
    CServiceSettings settings(&logger_);
    ZelkConnectionMap map;
    PortsListLoad load;
    EXPECT_FALSE(settings.GetConnections(map, &load));
    EXPECT_EQ(load.outcome, Outcome::eUnreadable);
    EXPECT_NE(load.error, 0u);
    // The save must fail rather than replace the file with a new store, which would destroy
    // whatever might still be recovered from it.
    EXPECT_FALSE(settings.SetConnections(PairsOf({{5, 6, 0, 0, 0, 0}}), &load));
    EXPECT_NE(platform::GetLastError(), 0u);
    EXPECT_FALSE(settings.Enable(false));
    // Comparing the whole file shows that neither the load nor the two attempted writes changed a
    // byte.
    std::ifstream in(database, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, garbage);
}

}  // namespace
