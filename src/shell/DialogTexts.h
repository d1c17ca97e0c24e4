// The texts of the manager's dialogs (the add dialogs, the property sheets, the preferences, the
// about box), by their string-table ids: a part of the manager's one text table, which ShellText
// reads too (so the error boxes find them).
#pragma once

#include <QFont>
#include <QString>
#include <cstdint>

namespace zelk {

enum DialogTextId : std::uint32_t {
    kTextPreferences = 61207,
    kTextPortPairProperties = 61242,
    kTextPinoutFull = 61243,
    kTextPinoutPartial1 = 61244,
    kTextPinoutPartial2 = 61245,
    kTextPinoutLoopback = 61246,
    kTextCannotApplyPortProperties = 61258,
    kTextPortProperties = 61260,
    kTextCannotApplyPairProperties = 61262,
    kTextNone = 61264,
    kTextCheckEveryDays = 62275,
    kTextCannotSavePreferences = 62276,
    kTextPreferencesNotSaved = 62277,
    kTextCopyright = 62432,
    kTextAllRightsReserved = 62433,
    // Labels and captions of the dialogs' own controls.
    kTextAddPortsTitle = 63001,
    kTextAddLoopbackTitle,
    kTextAddPortsCaption,
    kTextAddLoopbackCaption,
    kTextPort1Label,
    kTextPort2Label,
    kTextPortLabel,
    kTextAdvanced,
    kTextGeneralPage,
    kTextPinoutPage,
    kTextVirtualConnectionLabel,
    kTextBitrateEmulation,
    kTextHandshake,
    kTextDtrToRi,
    kTextDtrToDcd,
    kTextAboutCaption,
    kTextVersionLabel,
    kTextCheckNewVersionButton,
    kTextSupportCenter,
};

// The dialogs' entry of the id, or null.
const char* FindDialogText(std::uint32_t id);
// The text of any id (ShellText).
QString DialogText(std::uint32_t id);
// The text formatted with one unsigned number (the "%u" of the text).
QString DialogText(std::uint32_t id, std::uint32_t number);

// The title font of a dialog: a face whose cell is `designCellHeight` design pixels high (times
// the display scale factor), at the given weight, antialiased.
QFont DialogTitleFont(int designCellHeight, QFont::Weight weight);

}  // namespace zelk
