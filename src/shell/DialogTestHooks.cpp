/*
 * Lets a test drive the open dialogs through text requests and read back short text replies.
 * DialogTestRequest splits the request into words, takes the verb and hands the remaining words to
 * a helper. "select" works on the main window's tree; the other verbs act on the active modal
 * dialog, found anew for each request. Widgets are addressed by object name, so renaming one in a
 * dialog breaks the requests that use it.
 */
#include "src/shell/DialogTestHooks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "src/shell/MainDlg.h"
#include "src/shell/MainFrame.h"
#include "src/shell/PinoutPropertiesPage.h"

namespace zelk {

namespace {

QByteArray Name(const QObject* object) {
    return object->objectName().toUtf8();
}

// Writes the dialog's name, then one line per widget, such as "list port1 3 enabled COM3". The
// item text comes last because it may contain spaces.
QByteArray Describe(QWidget* dialog) {
    QByteArray lines = Name(dialog) + '\n';
    for (const QComboBox* list : dialog->findChildren<QComboBox*>()) {
        lines += "list " + Name(list) + ' ' + QByteArray::number(list->currentData().toUInt()) +
                 ' ' + (list->isEnabled() ? "enabled" : "disabled") + ' ' +
                 list->currentText().toUtf8() + '\n';
    }
    for (const QCheckBox* box : dialog->findChildren<QCheckBox*>()) {
        lines += "box " + Name(box) + ' ' + (box->isChecked() ? "checked" : "clear") + ' ' +
                 (box->isHidden() ? "hidden" : "shown") + '\n';
    }
    for (const CPinoutPropertiesPage* page : dialog->findChildren<CPinoutPropertiesPage*>()) {
        lines += "picture " + QByteArray::number(page->ShownPicture()) + '\n';
    }
    for (const QPushButton* button : dialog->findChildren<QPushButton*>()) {
        // Buttons without an object name are left out of the listing.
        if (!button->objectName().isEmpty()) {
            lines += "button " + Name(button) + ' ' +
                     (button->isEnabled() ? "enabled" : "disabled") + '\n';
        }
    }
    return lines;
}

// An object name wins. Only then do "ok", "cancel" and "apply" stand for the standard buttons of
// the first button box, which gives null for one it lacks.
QAbstractButton* FindButton(QWidget* dialog, const QString& name) {
    if (auto* button = dialog->findChild<QAbstractButton*>(name)) {
        return button;
    }
    auto* box = dialog->findChild<QDialogButtonBox*>();
    if (box == nullptr) {
        return nullptr;
    }
    if (name == QLatin1String("ok")) {
        return box->button(QDialogButtonBox::Ok);
    }
    if (name == QLatin1String("cancel")) {
        return box->button(QDialogButtonBox::Cancel);
    }
    if (name == QLatin1String("apply")) {
        return box->button(QDialogButtonBox::Apply);
    }
    return nullptr;
}

// value() gives an empty word when one is missing, and that reads as number 0. A missing list
// becomes index -1, so the test below never touches a null list.
QByteArray Choose(QWidget* dialog, const QList<QByteArray>& words) {
    auto* list = dialog->findChild<QComboBox*>(QString::fromUtf8(words.value(0)));
    const int index = list != nullptr ? list->findData(words.value(1).toUInt()) : -1;
    if (index < 0 || !list->isEnabled()) {
        return "no such item";
    }
    list->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, so it is emitted by hand to run the slots that a
    // user's choice would run.
    emit list->activated(index);
    return "ok";
}

// Takes the picture from the screen, so the dialog must be visible. The file name cannot contain a
// space, as the request was split at spaces. Success reads like "ok 360x220".
QByteArray Grab(QWidget* dialog, const QByteArray& file) {
    QScreen* screen = dialog->screen();
    if (screen == nullptr || !dialog->isVisible()) {
        return "no window";
    }
    const QPixmap shot = screen->grabWindow(dialog->winId());
    if (!shot.save(QString::fromUtf8(file), "PNG")) {
        return "not saved";
    }
    return "ok " + QByteArray::number(shot.width()) + "x" + QByteArray::number(shot.height());
}

// Both numbers must match the item's packed data; the first match in tree order becomes current.
QByteArray Select(CMainFrame& frame, const QList<QByteArray>& words) {
    const PortItemData wanted{words.value(0).toUInt(), words.value(1).toUInt()};
    for (QTreeWidgetItemIterator it(frame.MainDlg()->Tree()); *it != nullptr; ++it) {
        if (PortItemData::FromPacked((*it)->data(0, kItemDataRole).toULongLong()) == wanted) {
            frame.MainDlg()->Tree()->setCurrentItem(*it);
            return "ok";
        }
    }
    return "no such item";
}

}  // namespace

QByteArray DialogTestRequest(CMainFrame& frame, const QByteArray& request) {
    // split gives at least one word even for an empty request, so the first removal has something
    // to take.
    QList<QByteArray> words = request.split(' ');
    words.removeFirst();  // "dialog"
    const QByteArray verb = words.value(0);
    if (!words.isEmpty()) {
        words.removeFirst();
    }
    // Handled before the dialog lookup, because it needs no modal dialog.
    if (verb == "select") {
        return Select(frame, words);
    }
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog == nullptr) {
        return "no dialog";
    }
    // A bare "dialog" asks for the description.
    if (verb.isEmpty()) {
        return Describe(dialog);
    }
    if (verb == "choose") {
        return Choose(dialog, words);
    }
    if (verb == "grab") {
        return Grab(dialog, words.value(0));
    }
    if (verb == "tab") {
        auto* tabs = dialog->findChild<QTabWidget*>();
        // A missing or unreadable number becomes 0 and picks the first page.
        const int index = words.value(0).toInt();
        if (tabs == nullptr || index < 0 || index >= tabs->count()) {
            return "no such page";
        }
        tabs->setCurrentIndex(index);
        return "ok";
    }
    if (verb == "click") {
        QAbstractButton* button = FindButton(dialog, QString::fromUtf8(words.value(0)));
        if (button == nullptr || !button->isEnabled()) {
            return "no such button";
        }
        // The click waits for the event loop, so the reply goes out first. A direct click that
        // opened another modal dialog would hold this call until that dialog closed. With the
        // button as context, the click is dropped if the button is destroyed meanwhile.
        QTimer::singleShot(0, button, &QAbstractButton::click);
        return "ok";
    }
    return "unknown";
}

}  // namespace zelk
