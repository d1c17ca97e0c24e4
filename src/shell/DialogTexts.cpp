/*
 * Looks up the dialogs' texts by id and builds their title font. The raw lookup walks a constant
 * table and yields a literal or null, while both QString forms go through ShellText and so take
 * ids from outside this table too. The font is sized in two passes, since its real height is known
 * only after a first size has been set and measured.
 */
#include "src/shell/DialogTexts.h"

#include <QFontMetrics>
#include <algorithm>

#include "src/shell/DisplayUtils.h"
#include "src/shell/ShellTexts.h"

namespace zelk {

namespace {

struct DialogTextEntry {
    std::uint32_t id;
    const char* text;
};

// The order of the entries is free, since the search is linear. If an id stood here twice, the
// first entry would win.
constexpr DialogTextEntry kDialogTexts[] = {
    {kTextPreferences, "Preferences"},
    {kTextPortPairProperties, "Virtual Port Pair Properties"},
    {kTextPinoutFull, "Full"},
    {kTextPinoutPartial1, "Partial 1"},
    {kTextPinoutPartial2, "Partial 2"},
    {kTextPinoutLoopback, "Loopback"},
    {kTextCannotApplyPortProperties, "Cannot apply virtual port properties."},
    {kTextPortProperties, "Virtual Port Properties"},
    {kTextCannotApplyPairProperties, "Cannot apply virtual port pair properties."},
    {kTextNone, "none"},
    {kTextCheckEveryDays, "Check for new program version every %u days"},
    {kTextCannotSavePreferences, "Cannot save the preferences."},
    {kTextPreferencesNotSaved,
     "Not saved: the program service is not running. Press Apply again when it runs."},
    {kTextCopyright, "Copyright \u00a9 2025"},
    {kTextAllRightsReserved, "All rights reserved."},
    {kTextAddPortsTitle, "Add Virtual Serial Ports"},
    {kTextAddLoopbackTitle, "Add Serial Loopback Plug"},
    {kTextAddPortsCaption, "Add Virtual Serial Ports"},
    {kTextAddLoopbackCaption, "Add Virtual Serial Loopback Plug"},
    {kTextPort1Label, "Virtual Serial Port 1:"},
    {kTextPort2Label, "Virtual Serial Port 2:"},
    {kTextPortLabel, "Virtual Serial Port:"},
    {kTextAdvanced, "Advanced..."},
    {kTextGeneralPage, "General"},
    {kTextPinoutPage, "Pinout"},
    {kTextVirtualConnectionLabel, "Virtual Connection:"},
    {kTextBitrateEmulation, "Enable bitrate emulation"},
    {kTextHandshake, "Handshake"},
    {kTextDtrToRi, "DTR to RI"},
    {kTextDtrToDcd, "DTR to DCD"},
    {kTextAboutCaption, "About "},
    {kTextVersionLabel, "Version"},
    {kTextCheckNewVersionButton, "Check for New Version"},
    {kTextSupportCenter, "Support Center"},
};

}  // namespace

// The result points to a literal with static lifetime, so callers may keep it and must not free
// it. An id that isn't in the table gives null, which lets a caller go on to look elsewhere.
const char* FindDialogText(std::uint32_t id) {
    for (const DialogTextEntry& entry : kDialogTexts) {
        if (entry.id == id) {
            return entry.text;
        }
    }
    return nullptr;
}

QString DialogText(std::uint32_t id) {
    return ShellText(id);
}

// Each "%u" in the text is replaced, and a text without one comes back unchanged. With 15, "every
// %u days" becomes "every 15 days".
QString DialogText(std::uint32_t id, std::uint32_t number) {
    QString text = DialogText(id);
    return text.replace(QStringLiteral("%u"), QString::number(number));
}

QFont DialogTitleFont(int designCellHeight, QFont::Weight weight) {
    const int cell = ScaledSize(designCellHeight);
    QFont font(QStringLiteral("Segoe UI"));
    font.setStyleHint(QFont::SansSerif, QFont::PreferAntialias);
    font.setWeight(weight);
    font.setPixelSize(cell);
    // The pixel size is the em; shrink it until the whole cell fits the height asked for.
    const int height = QFontMetrics(font).height();
    if (height > cell) {
        // Shrinks in proportion and rounds down: with a cell of 20 and a measured height of 27,
        // 400 / 27 gives 14 pixels. The floor of 1 is there because Qt refuses a pixel size of
        // zero.
        font.setPixelSize(std::max(1, cell * cell / height));
    }
    return font;
}

}  // namespace zelk
