// COM names of overlapped ports: the alias of the displaced device, the taken name given back
// only to the device it was taken from, and the journal that a crashed run leaves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "common/OkvException.h"
#include "platform/driver/DosNames.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/registry/Registry.h"
#include "src/service/portengine/DisplacedComName.h"
#include "src/service/portengine/SerialAlias.h"

namespace {

namespace reg = platform::registry;

// A private TANDEMIX_ROOT (port links and registry store) and a folder below /dev for the devices
// the names lead to (links may lead only below /dev).
class ComNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the path has to be a writable array. The
        // same holds for devices below.
        char root[] = "/tmp/tandemix-comnames-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        root_ = root;
        chmod(root, 0755);
        // Must be set before the first name or registry call, so that these land in the private
        // folder.
        setenv("TANDEMIX_ROOT", root, 1);
        char devices[] = "/dev/shm/tandemix-comnames-XXXXXX";
        if (mkdtemp(devices) == nullptr) {
            // The skip leaves devices_ empty, but TearDown still runs and removes the root; hence
            // its check for an empty devices_.
            GTEST_SKIP() << "no folder below /dev can be made here";
        }
        devices_ = devices;
    }
    void TearDown() override {
        unsetenv("TANDEMIX_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        if (!devices_.empty()) {
            std::filesystem::remove_all(devices_, ignored);
        }
    }

    // A plain file stands in for the device. Removing it and calling this again with the same name
    // gives another file at the same path, which is how the tests replace a device.
    std::string MakeDevice(const std::string& name) {
        const std::string path = devices_ + "/" + name;
        std::ofstream(path) << "device\n";
        return path;
    }
    void RemoveDevice(const std::string& path) { std::filesystem::remove(path); }
    static void Define(const std::string& name, const std::string& target) {
        ASSERT_NE(
            platform::DefineDosName(platform::DDD_RAW_TARGET_PATH, name.c_str(), target.c_str()),
            0);
    }
    // An undefined name gives an empty string, so comparing with "" checks that a name is gone.
    static std::string TargetOf(const std::string& name) {
        std::string target;
        return platform::QueryDosName(name.c_str(), target) != 0 ? target : std::string();
    }
    // The serial-port device map, created where missing.
    static reg::HKEY DeviceMap() {
        reg::HKEY map = nullptr;
        // A fatal assertion cannot be used in a function that returns a value, so the caller has
        // to check for null. The caller also closes the key.
        EXPECT_EQ(reg::CreateKey(reg::HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                                 reg::KEY_ALL_ACCESS, &map),
                  platform::ERROR_SUCCESS);
        return map;
    }
    static std::vector<std::string> Journaled() {
        std::vector<std::string> names;
        // A fresh journal object each time, so the names come from the store and not from an
        // object under test. An entry that cannot be understood is not among them.
        for (const DisplacedName& entry : CDisplacedNamesJournal().Entries()) {
            names.push_back(entry.name);
        }
        return names;
    }

    std::string root_;
    std::string devices_;
};

// ---- the taken name -----------------------------------------------------------------------

struct RestoreCase {
    const char* what;
    bool existing;  // COM5 is defined when the port comes
    int change;     // what happens while the port holds the name
    // What the first Restore must answer; the second one answers eNothingTaken in each case.
    ENameRestore result;
    bool givenBack;  // COM5 leads to the old device afterwards
};
// kReplace covers two steps: the old device is removed, then a new one is made at its path.
enum { kNothing, kVanish, kReplace, kRedefine };

TEST_F(ComNamesTest, TakeoverAndRestoreTable) {
    const RestoreCase cases[] = {
        {"no existing name", false, kNothing, ENameRestore::eNothingTaken, false},
        {"an existing name", true, kNothing, ENameRestore::eRestored, true},
        {"a vanished target", true, kVanish, ENameRestore::eTargetVanished, false},
        {"a target replaced by another device", true, kReplace, ENameRestore::eTargetReplaced,
         false},
        {"a name defined again meanwhile", true, kRedefine, ENameRestore::eNameInUse, false},
    };
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both devices are made anew for each case and removed at its end, so no case sees the
        // files of the one before.
        const std::string device = MakeDevice("ttyA");
        const std::string other = MakeDevice("ttyB");
        if (c.existing) {
            Define("COM5", device);
        }
        {
            CDisplacedComName taken("COM5");
            EXPECT_EQ(taken.Taken(), c.existing);
            // The constructor alone takes the name away, and a journal entry appears only if there
            // was something to take.
            EXPECT_EQ(TargetOf("COM5"), "");
            EXPECT_EQ(Journaled(),
                      c.existing ? std::vector<std::string>{"COM5"} : std::vector<std::string>{});
            // The virtual port holds the name for a while, then its link goes.
            Define("COM5", "/dev/pts/100");
            // The virtual port's link must be gone before Restore, since a name that is still
            // defined counts as in use. That is the outcome the kRedefine case brings about on
            // purpose.
            ASSERT_EQ(platform::DefineDosName(platform::DDD_REMOVE_DEFINITION, "COM5", nullptr), 1);
            if (c.change == kVanish || c.change == kReplace) {
                RemoveDevice(device);
            }
            if (c.change == kReplace) {
                MakeDevice("ttyA");
            }
            if (c.change == kRedefine) {
                Define("COM5", other);
            }
            EXPECT_EQ(taken.Restore(), c.result);
            EXPECT_EQ(taken.Restore(), ENameRestore::eNothingTaken);  // once only
        }
        // Three outcomes: ttyA when given back, ttyB when the name was redefined and must be left
        // alone, otherwise undefined. A replaced ttyA has the old path and still does not get
        // COM5.
        EXPECT_EQ(TargetOf("COM5"), c.givenBack ? device : c.change == kRedefine ? other : "");
        EXPECT_TRUE(Journaled().empty());
        // The result is not checked: in three of the five cases COM5 is already undefined here.
        platform::DefineDosName(platform::DDD_REMOVE_DEFINITION, "COM5", nullptr);
        RemoveDevice(devices_ + "/ttyA");
        RemoveDevice(other);
    }
}

TEST_F(ComNamesTest, NameLeadingNowhereIsDroppedAndNeverGivenBack) {
    const std::string device = MakeDevice("ttyA");
    Define("COM5", device);
    // Removed after the definition, so COM5 is still defined but its target is missing.
    RemoveDevice(device);
    {
        CDisplacedComName taken("COM5");
        EXPECT_FALSE(taken.Taken());
        EXPECT_EQ(TargetOf("COM5"), "");
        MakeDevice("ttyA");  // a later device of that path is a stranger
    }
    // The path exists again when the destructor runs, yet the name stays undefined because nothing
    // was recorded as taken.
    EXPECT_EQ(TargetOf("COM5"), "");
    EXPECT_TRUE(Journaled().empty());
}

TEST_F(ComNamesTest, DestructorGivesTheNameBack) {
    const std::string device = MakeDevice("ttyA");
    Define("COM5", device);
    { CDisplacedComName taken("COM5"); }
    // Restore was never called, so the destructor did this at the closing brace.
    EXPECT_EQ(TargetOf("COM5"), device);
}

// ---- the alias ----------------------------------------------------------------------------

void ExpectThrows(const std::function<void()>& make, std::uint32_t error, std::uint32_t line,
                  const std::string& desc) {
    try {
        make();
        ADD_FAILURE() << "no error object";
    } catch (COkvException* e) {
        // The error is thrown as a pointer, so whoever catches it has to take it over. The line
        // number is compared as well, which tells apart the checks within the constructor.
        auto owned = okvlib::OwnException(e);
        EXPECT_EQ(owned->Error, error);
        EXPECT_EQ(owned->Line, line);
        EXPECT_EQ(owned->Module, "SerialAlias");
        EXPECT_EQ(owned->Desc, desc);
    }
}

TEST_F(ComNamesTest, AliasFailures) {
    // COM5 is not defined yet. With a null existing name the constructor forms it from the number,
    // 5 giving "COM5", and reports it as the description.
    ExpectThrows([] { CSerialAlias alias(5, nullptr, "COM5_ZELK_OVL", 0); },
                 platform::ERROR_NO_SUCH_DEVICE, 98, "COM5");
    // Port numbers 0 and 0xFFFFFFFF are refused by the same check, with a null or an empty
    // existing name alike.
    ExpectThrows([] { CSerialAlias alias(0, nullptr, "COM0_ZELK_OVL", 0); },
                 platform::ERROR_INVALID_PARAMETER, 54, "");
    ExpectThrows([] { CSerialAlias alias(0xFFFFFFFF, "", "COM1_ZELK_OVL", 0); },
                 platform::ERROR_INVALID_PARAMETER, 54, "");
    // With COM5 now leading to a real device, the alias name is the only thing left to refuse.
    const std::string device = MakeDevice("ttyA");
    Define("COM5", device);
    ExpectThrows([] { CSerialAlias alias(5, nullptr, "not/a name", 0); },
                 platform::ERROR_INVALID_NAME, 62, "");
    // None of the refused aliases may leave an entry for a later recovery to act on.
    EXPECT_TRUE(Journaled().empty());
}

TEST_F(ComNamesTest, AliasKeepsTheDeviceReachableAndGoesWithTheObject) {
    const std::string device = MakeDevice("ttyA");
    Define("COM5", device);
    Define("COM5_ZELK_OVL", "/dev/pts/100");  // an earlier definition is replaced
    {
        // The alias does not take COM5 itself: only the alias name enters the journal.
        auto alias = std::make_unique<CSerialAlias>(5, nullptr, "COM5_ZELK_OVL", 0);
        EXPECT_EQ(alias->TargetDevice(), device);
        EXPECT_EQ(alias->ExistingName(), "COM5");
        EXPECT_EQ(TargetOf("COM5_ZELK_OVL"), device);
        EXPECT_EQ(Journaled(), std::vector<std::string>{"COM5_ZELK_OVL"});
        // The virtual port's leftover under the existing name goes with the alias.
        Define("COM5", "/dev/pts/101");
    }
    // COM5 led to /dev/pts/101 and no longer to the alias's device when the alias went, so it was
    // removed too. The next test shows the opposite case.
    EXPECT_EQ(TargetOf("COM5_ZELK_OVL"), "");
    EXPECT_EQ(TargetOf("COM5"), "");
    EXPECT_TRUE(Journaled().empty());
}

TEST_F(ComNamesTest, NameGivenBackBeforeTheAliasGoesStays) {
    const std::string device = MakeDevice("ttyA");
    Define("COM5", device);
    // The alias comes first, while COM5 still leads to the device. Once CDisplacedComName has
    // taken COM5, the alias would find no name and throw ERROR_NO_SUCH_DEVICE.
    auto alias = std::make_unique<CSerialAlias>(5, nullptr, "COM5_ZELK_OVL", 0);
    auto taken = std::make_unique<CDisplacedComName>("COM5");
    // A failed construction of the port gives the name back first and drops the alias after.
    EXPECT_EQ(taken->Restore(), ENameRestore::eRestored);
    alias.reset();
    // COM5 leads to the alias's own device again, so the alias removes only its own name.
    EXPECT_EQ(TargetOf("COM5"), device);
    EXPECT_EQ(TargetOf("COM5_ZELK_OVL"), "");
}

TEST_F(ComNamesTest, AliasOfANameLeadingNowhereIsNotMade) {
    const std::string device = MakeDevice("ttyA");
    Define("COM5", device);
    RemoveDevice(device);
    // An undefined name throws, but a defined one with a missing target gives an object without an
    // alias. Even with the last argument 1, nothing is then registered.
    CSerialAlias alias(5, "COM5", "COM5_ZELK_OVL", 1);
    EXPECT_TRUE(alias.AliasName().empty());
    EXPECT_EQ(TargetOf("COM5_ZELK_OVL"), "");
    EXPECT_TRUE(alias.RegistryValueName().empty());
}

TEST_F(ComNamesTest, RegisteredAliasIsInTheSerialPortMapWhileItLives) {
    const std::string device = MakeDevice("ttyA");
    Define("COM5", device);
    reg::HKEY map = DeviceMap();
    ASSERT_NE(map, nullptr);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    {
        // The last argument 1 asks for the registry entry. Its value name is "SerialAlias" plus
        // the port number, and its data is the alias name.
        CSerialAlias alias(5, nullptr, "COM5_ZELK_OVL", 1);
        EXPECT_EQ(alias.RegistryValueName(), "SerialAlias5");
        ASSERT_EQ(reg::ReadValue(map, "SerialAlias5", &type, &data), platform::ERROR_SUCCESS);
        EXPECT_EQ(type, reg::REG_SZ);
        EXPECT_EQ(reg::DecodeString(data.data(), data.size()), "COM5_ZELK_OVL");
    }
    // Read through the key opened before the alias existed; only the value goes, not the map.
    EXPECT_EQ(reg::ReadValue(map, "SerialAlias5", &type, &data), platform::ERROR_FILE_NOT_FOUND);
    reg::CloseKey(map);
}

// ---- after a crash ------------------------------------------------------------------------

// Builds an object that is never destroyed, as a run that dies leaves its objects.
template <typename T, typename... Args>
void Abandon(Args&&... args) {
    // Each combination of type and argument types has its own eight slots and its own counter.
    // Slots are never given back, so a ninth object fails the assertion before it is built.
    constexpr std::size_t kSlot = 512;
    static_assert(sizeof(T) <= kSlot);
    // 512 is a multiple of the strictest standard alignment, so aligning the array aligns each
    // slot in it.
    alignas(std::max_align_t) static unsigned char slots[8][kSlot];
    static std::size_t used = 0;
    ASSERT_LT(used, 8u);
    new (slots[used++]) T(std::forward<Args>(args)...);
}

TEST_F(ComNamesTest, NextStartSettlesWhatACrashedRunLeft) {
    const std::string kept = MakeDevice("ttyA");
    const std::string replaced = MakeDevice("ttyB");
    Define("COM5", kept);
    Define("COM6", replaced);
    // A run takes both names over, gives both devices aliases and dies without cleaning up.
    Abandon<CSerialAlias>(5, nullptr, "COM5_ZELK_OVL", 0);
    Abandon<CDisplacedComName>("COM5");
    Abandon<CSerialAlias>(6, nullptr, "COM6_ZELK_OVL", 0);
    Abandon<CDisplacedComName>("COM6");
    EXPECT_EQ(TargetOf("COM5"), "");
    EXPECT_EQ(TargetOf("COM5_ZELK_OVL"), kept);
    // Two entries for each port: the taken name and the alias.
    EXPECT_EQ(Journaled().size(), 4u);

    // Meanwhile the second device goes and another takes its path.
    RemoveDevice(replaced);
    MakeDevice("ttyB");
    // A damaged entry is left as it is.
    reg::HKEY journal = nullptr;
    // The key already exists here, so this opens it. It stays open to look at the damaged entry
    // after the recovery.
    ASSERT_EQ(reg::CreateKey(reg::HKEY_LOCAL_MACHINE, kDisplacedNamesKey, 0, reg::KEY_ALL_ACCESS,
                             &journal),
              platform::ERROR_SUCCESS);
    const std::vector<std::uint8_t> junk = reg::EncodeString("junk");
    ASSERT_EQ(reg::SetValue(journal, "COM9", reg::REG_SZ, junk.data(),
                            static_cast<std::uint32_t>(junk.size())),
              platform::ERROR_SUCCESS);

    std::map<std::string, ENameRestore> results;
    // A new journal object knows only what is stored, as at the next start of the service.
    for (const auto& settled : CDisplacedNamesJournal().Recover()) {
        results[settled.name] = settled.result;
    }
    // The whole map is compared, so this also proves that the damaged COM9 entry is not reported
    // as settled.
    EXPECT_EQ(results, (std::map<std::string, ENameRestore>{
                           {"COM5", ENameRestore::eRestored},
                           {"COM5_ZELK_OVL", ENameRestore::eAliasRemoved},
                           {"COM6", ENameRestore::eTargetReplaced},
                           {"COM6_ZELK_OVL", ENameRestore::eAliasRemoved},
                       }));
    EXPECT_EQ(TargetOf("COM5"), kept);
    // ttyB exists again but is another device, so COM6 is not given back. Its alias goes all the
    // same.
    EXPECT_EQ(TargetOf("COM6"), "");
    EXPECT_EQ(TargetOf("COM5_ZELK_OVL"), "");
    EXPECT_EQ(TargetOf("COM6_ZELK_OVL"), "");
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // The junk value is still stored, although Entries does not list it and the journal therefore
    // counts as empty below.
    EXPECT_EQ(reg::ReadValue(journal, "COM9", &type, &data), platform::ERROR_SUCCESS);
    EXPECT_TRUE(Journaled().empty());
    reg::CloseKey(journal);
}

}  // namespace
