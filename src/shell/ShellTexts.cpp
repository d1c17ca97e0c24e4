/*
 * Looks up the manager's texts by number in one constant table and returns them as QString. The
 * public functions differ only in the kind of entry they ask for and in whether they take the
 * whole text or one line of it. All of them go through Find, which turns an unknown number into an
 * empty string, so callers get no error for a wrong one.
 */
#include "src/shell/ShellTexts.h"

#include <string_view>

#include "src/shell/DialogTexts.h"

namespace zelk {

namespace {

// Part of the lookup key beside the number: a string and a menu text may share a number without
// hiding each other.
enum class Kind { String, Menu };

// The text is a UTF-8 literal that lives as long as the program, so Find can hand out the pointer
// without copying.
struct TextEntry {
    Kind kind;
    std::uint32_t id;
    const char* text;
};

// Every text the manager shows, in English.
constexpr TextEntry kTexts[] = {
    {Kind::String, 32773, "Enable/Disable Program\nEnable/Disable Program"},
    {Kind::String, 32774, "UI to Service communication API is not loaded."},
    {Kind::String, 32776, "Add Virtual Port Pair\nAdd Virtual Port Pair"},
    {Kind::String, 32777, "Remove Virtual Port/Loopback Pair\nRemove Virtual Port/Loopback Pair"},
    {Kind::String, 32780, "Show Help\nShow Help"},
    {Kind::String, 32788,
     "Edit Virtual Port Pair/Loopback Properties\nEdit Virtual Port Pair/Loopback Properties"},
    {Kind::String, 32789, "Remove All Virtual Ports\nRemove All Virtual Ports"},
    {Kind::String, 61217, "This program is designed for Windows Vista/XP/2000/NT."},
    {Kind::String, 61224, "My Computer"},
    {Kind::String, 61225, "Virtual Connection: %s to %s"},
    {Kind::String, 61234, "COM%u"},
    {Kind::String, 61235, "Are you sure you want to remove virtual port pair?"},
    {Kind::String, 61236, "Cannot add virtual port pair."},
    {Kind::String, 61237, "Cannot remove virtual port pair."},
    {Kind::String, 61241, "Are you sure you want to remove all virtual ports?"},
    {Kind::String, 61250, "Cannot enable/disable virtual ports."},
    {Kind::String, 61253,
     "Cannot remove this virtual port pair because some of ports are in use by some program.\n"
     "You must release these ports before removing."},
    {Kind::String, 61254,
     "Cannot disable program because some of virtual ports are in use by some program.\n"
     "You must release these ports before disabling."},
    {Kind::String, 61255,
     "Cannot remove all virtual ports because some of them are in use by some program.\n"
     "You must release these ports before removing."},
    {Kind::String, 61256, " - Disabled"},
    {Kind::String, 61259, "Cannot add virtual port."},
    {Kind::String, 61261, "Virtual Loopback Plug: COM%u"},
    {Kind::String, 61263, "COM%u (Overlapped)"},
    {Kind::String, 61265, "Virtual Loopback Plug: COM%u (Overlapped)"},
    {Kind::String, 62217, "The newer version of %s is available."},
    {Kind::String, 62259, "Error (%d). Module: %s (%d).\n%s"},
    {Kind::String, 62260, "Incorrect version of program service is installed.\nReinstall %s."},
    {Kind::String, 62262, "Program cannot start because of the following error:\n"},
    {Kind::String, 62271, "Your version is up-to-date.\nCheck for new version later."},
    {Kind::String, 62272, "Cannot connect to web site."},
    {Kind::String, 62273, "Cannot open help file."},
    {Kind::String, 62282,
     "\n\nProblem troubleshooting ways:\n- Restart Windows and try again\n- Reinstall program "
     "and try again\n- Contact support team"},
    {Kind::String, 62283, "\n\nReason: program service is not running or not responding."},
    {Kind::String, 62398, "API is not initialized"},
    {Kind::String, 62399, "Service is not running"},
    {Kind::String, 62436,
     "New %s version is incompatible with installed %s. For correct program operation, you "
     "should update %s on all computers where it is installed."},
    {Kind::String, 62437, "Possible version mismatch"},
    {Kind::Menu, kMenuProgram, "Progr&am"},
    {Kind::Menu, kMenuPort, "&Port"},
    {Kind::Menu, kMenuSettings, "&Settings"},
    {Kind::Menu, kMenuHelp, "&Help"},
    {Kind::Menu, kMenuContext, "Context"},
    {Kind::Menu, kMenuCheckNewVersion, "Check for New &Version"},
    {Kind::Menu, kMenuExit, "E&xit"},
    {Kind::Menu, kMenuAddPair, "&Add Pair..."},
    {Kind::Menu, kMenuAddLoopback, "Add &Loopback Plug..."},
    {Kind::Menu, kMenuRemove, "&Remove"},
    {Kind::Menu, kMenuRemoveAll, "Remove Al&l"},
    {Kind::Menu, kMenuProperties, "&Properties"},
    {Kind::Menu, kMenuPortsEnabled, "Ports are &Enabled"},
    {Kind::Menu, kMenuPortsDisabled, "Ports are &Disabled"},
    {Kind::Menu, kMenuPreferences, "&Preferences..."},
    {Kind::Menu, kMenuContents, "&Contents"},
    {Kind::Menu, kMenuOnlineForum, "Online &Forum"},
    {Kind::Menu, kMenuOnTheWeb, "&on the Web"},
    {Kind::Menu, kMenuAbout, "&About"},
};

// Searches from the top and returns the first entry whose kind and number both match, so a second
// entry with the same pair would never be found. Only strings fall back to the dialog texts, which
// means that a number present in both places gives the text of this table.
const char* Find(Kind kind, std::uint32_t id) {
    for (const TextEntry& entry : kTexts) {
        if (entry.kind == kind && entry.id == id) {
            return entry.text;
        }
    }
    // The dialogs keep their texts in a part of the table of their own.
    const char* dialogText = kind == Kind::String ? FindDialogText(id) : nullptr;
    // Never returns null, so the callers can convert the result without a check.
    return dialogText != nullptr ? dialogText : "";
}

// Splits a command's text at its line breaks, counting parts from 0. For 32776, parts 0 and 1 are
// both "Add Virtual Port Pair"; for 61224, which has no line break, part 0 is "My Computer" and
// part 1 is empty.
QString PromptPart(std::uint32_t id, int part) {
    const QString prompt = QString::fromUtf8(Find(Kind::String, id));
    return prompt.section(QLatin1Char('\n'), part, part);
}

}  // namespace

// Returns the whole text with line breaks and placeholders as they stand: 61234 gives "COM%u", and
// the caller has to fill in the number. The arguments must fit the placeholders in type and order,
// so changing a text can mean changing its callers.
QString ShellText(std::uint32_t id) {
    return QString::fromUtf8(Find(Kind::String, id));
}

// Takes the part before the first line break. A text without one comes back whole, so a missing
// tip does not affect it.
QString CommandText(std::uint32_t id) {
    return PromptPart(id, 0);
}

// Takes the second line, so a new command needs both parts in its table entry; with only one, the
// tip is empty.
QString CommandTip(std::uint32_t id) {
    return PromptPart(id, 1);
}

// Keeps the ampersand, which Qt menus read as the mark of the shortcut letter: "E&xit" is shown as
// Exit with x as its key. Used elsewhere, the text would need the mark removed.
QString MenuText(MenuTextId id) {
    return QString::fromUtf8(Find(Kind::Menu, id));
}

}  // namespace zelk
