/*
 * Turns icon ids into pixmaps and design sizes into screen pixels, and composes and shows the
 * message boxes. Icons go from id to resource path to an SVG drawn at the final size, so they are
 * not stretched bitmaps. Both error boxes build their text first and then share one box function,
 * which keeps the texts available without a window. The resources have to be registered before the
 * first icon is loaded, or the SVG files are not found.
 */
#include "src/shell/DisplayUtils.h"

#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSvgRenderer>

#include "src/shell/ShellTexts.h"

// Outside any namespace, as Q_INIT_RESOURCE wants.
static void InitZelkResource() {
    Q_INIT_RESOURCE(zelk);
}

namespace zelk {

namespace {

// The switch has no default, so a compiler can warn about an id that was added without a file. An
// id outside the enum falls through to null.
const char* IconFile(IconId id) {
    switch (id) {
        case kIconProgram:
            return ":/icons/program.svg";
        case kIconHelp:
            return ":/icons/tb-help.svg";
        case kIconRemove:
            return ":/icons/tb-remove.svg";
        case kIconEnabled:
            return ":/icons/tb-enabled.svg";
        case kIconDisabled:
            return ":/icons/tb-disabled.svg";
        case kIconAdd:
            return ":/icons/tb-add.svg";
        case kIconRemoveGrey:
            return ":/icons/tb-remove-off.svg";
        case kIconRoot:
            return ":/icons/computer.svg";
        case kIconIdle:
            return ":/icons/port-idle.svg";
        case kIconPortDisabled:
            return ":/icons/port-disabled.svg";
        case kIconEdit:
            return ":/icons/tb-edit.svg";
        case kIconEditGrey:
            return ":/icons/tb-edit-off.svg";
        case kIconBothOpened:
            return ":/icons/port-both-open.svg";
        case kIconSecondOpened:
            return ":/icons/port-second-open.svg";
        case kIconFirstOpened:
            return ":/icons/port-first-open.svg";
        case kIconLoopbackOpened:
            return ":/icons/loopback-open.svg";
    }
    return nullptr;
}

// An unknown id and an SVG that cannot be read both end in a null pixmap, which callers test with
// isNull().
QPixmap Render(IconId id, const QSize& size) {
    const char* file = IconFile(id);
    if (file == nullptr) {
        return {};
    }
    QSvgRenderer renderer(QString::fromLatin1(file));
    if (!renderer.isValid()) {
        return {};
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory. Without this fill, stray pixels would show wherever
    // the SVG draws nothing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    // The painter must let go of the image before the image is converted.
    painter.end();
    return QPixmap::fromImage(image);
}

QString Caption() {
    return QString::fromLatin1(kProductName);
}

}  // namespace

void InitShellResources() {
    InitZelkResource();
}

double DisplayScaleFactor() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return 1.0;
    }
    return screen->logicalDotsPerInch() / 96.0;
}

int ScaledSize(int designPixels) {
    // Adding 0.5 before the cut rounds positive sizes to the nearest pixel: at 120 DPI the factor
    // is 1.25, so 15 becomes 18.75 + 0.5 and then 19.
    return static_cast<int>(designPixels * DisplayScaleFactor() + 0.5);
}

QIcon LoadScaledIcon(IconId id, int cx, int cy, IconId greyed) {
    const QSize size(ScaledSize(cx), ScaledSize(cy));
    const QPixmap normal = Render(id, size);
    if (normal.isNull()) {
        return {};
    }
    QIcon icon;
    icon.addPixmap(normal, QIcon::Normal);
    // IconId{} is 0, which no icon uses, so it can stand for "no disabled look". Qt then derives
    // the disabled look from the normal pixmap.
    if (greyed != IconId{}) {
        icon.addPixmap(Render(greyed, size), QIcon::Disabled);
    }
    return icon;
}

QString ErrorMessageText(std::uint32_t textId) {
    return ShellText(textId) + ShellText(kTextServiceReason) + ShellText(kTextTroubleshooting);
}

QString ExceptionMessageText(std::uint32_t textId, const COkvException& error) {
    // The format string comes from the text table, so its conversions must match these arguments
    // in order and type: int, string, int, string. A changed text with other conversions would
    // read the wrong arguments. The temporary UTF-8 buffer lives until the whole expression ends,
    // which covers the call.
    const QString details = QString::asprintf(ShellText(kTextErrorDetails).toUtf8().constData(),
                                              static_cast<int>(error.Error), error.Module.c_str(),
                                              static_cast<int>(error.Line), error.Desc.c_str());
    return ShellText(textId) + QStringLiteral("\r\n") + details + ShellText(kTextTroubleshooting);
}

void ShowErrorBox(QWidget* owner, const QString& text) {
    QMessageBox::critical(owner, Caption(), text);
}

// Blocks in the box's own event loop until it is answered. Closing the box with Escape counts as
// No.
bool AskYesNo(QWidget* owner, const QString& text) {
    return QMessageBox::question(owner, Caption(), text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

void ShowErrorMessage(QWidget* owner, std::uint32_t textId) {
    ShowErrorBox(owner, ErrorMessageText(textId));
}

void ShowExceptionMessage(QWidget* owner, std::uint32_t textId, const COkvException& error) {
    ShowErrorBox(owner, ExceptionMessageText(textId, error));
}

}  // namespace zelk
