// Display utilities shared by the windows: the display scale factor every size is designed
// against, the icons drawn for the program (SVG in the program's resources, rendered at the scaled
// size), and the two error boxes. GUI thread only.
#pragma once

#include <QIcon>
#include <QString>
#include <cstdint>

#include "common/OkvException.h"

class QWidget;

namespace zelk {

// The program's icons, by resource number.
enum IconId : std::uint32_t {
    kIconProgram = 128,
    kIconHelp = 135,
    kIconRemove = 136,
    kIconEnabled = 137,
    kIconDisabled = 138,
    kIconAdd = 139,
    kIconRemoveGrey = 147,
    kIconRoot = 148,
    kIconIdle = 149,
    kIconPortDisabled = 152,
    kIconEdit = 164,
    kIconEditGrey = 165,
    kIconBothOpened = 186,
    kIconSecondOpened = 187,
    kIconFirstOpened = 188,
    kIconLoopbackOpened = 194,
};

// Registers the icons of the program's resources (a static library's resources need it once).
void InitShellResources();

// The screen's logical pixels per inch divided by 96 (1.0 without a screen).
double DisplayScaleFactor();
// A size designed in 96-DPI pixels, scaled: size * factor + 0.5, truncated.
int ScaledSize(int designPixels);

// The icon rendered at cx by cy design pixels times the scale factor; a null icon for an unknown
// id. With `greyed`, that icon becomes the icon's disabled look.
QIcon LoadScaledIcon(IconId id, int cx, int cy, IconId greyed = IconId{});

// The box for an API call that returned false: the text, the service reason, the ways out.
void ShowErrorMessage(QWidget* owner, std::uint32_t textId);
// The box for a caught error object: the text, its error, module, line and description, the
// ways out. The caller deletes the error object.
void ShowExceptionMessage(QWidget* owner, std::uint32_t textId, const COkvException& error);
// The texts of the two boxes.
QString ErrorMessageText(std::uint32_t textId);
QString ExceptionMessageText(std::uint32_t textId, const COkvException& error);

// A box with caption "Tandemix": an error with OK, or a question answered Yes (true) or No.
void ShowErrorBox(QWidget* owner, const QString& text);
bool AskYesNo(QWidget* owner, const QString& text);

}  // namespace zelk
