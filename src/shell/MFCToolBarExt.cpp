/*
 * Fills the main window's toolbar from actions the caller passes in and switches the picture on
 * the enable toggle. CreateToolbar has to succeed first: until it has stored the toggle action,
 * SetEnableImage does nothing.
 */
#include "src/shell/MFCToolBarExt.h"

#include <QAction>

#include "src/shell/DisplayUtils.h"
#include "src/shell/ShellTexts.h"

namespace zelk {

namespace {

void SetButton(QAction* action, std::uint32_t command, const QIcon& icon) {
    action->setIcon(icon);
    // The icon belongs to the action, which a menu may share; this keeps it on the toolbar only.
    action->setIconVisibleInMenu(false);
    action->setToolTip(CommandTip(command));
    action->setStatusTip(CommandText(command));
}

}  // namespace

CMFCToolBarExt::CMFCToolBarExt(QWidget* parent) : QToolBar(parent) {
    setObjectName(QStringLiteral("mainToolBar"));
    setMovable(false);
    setFloatable(false);
    setContextMenuPolicy(Qt::PreventContextMenu);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
}

bool CMFCToolBarExt::CreateToolbar(QAction* add, QAction* remove, QAction* edit, QAction* toggle,
                                   QAction* help) {
    const int image = ScaledSize(32);
    setIconSize(QSize(image, image));
    m_enabledImage = LoadScaledIcon(kIconEnabled, 32, 32);
    m_disabledImage = LoadScaledIcon(kIconDisabled, 32, 32);
    // Checked before any action is touched, so a failed load leaves the bar empty and m_toggle
    // null.
    if (m_enabledImage.isNull() || m_disabledImage.isNull()) {
        return false;
    }
    SetButton(add, 32776, LoadScaledIcon(kIconAdd, 32, 32));
    SetButton(remove, 32777, LoadScaledIcon(kIconRemove, 32, 32, kIconRemoveGrey));
    SetButton(edit, 32788, LoadScaledIcon(kIconEdit, 32, 32, kIconEditGrey));
    SetButton(toggle, 32773, m_disabledImage);
    SetButton(help, 32780, LoadScaledIcon(kIconHelp, 32, 32));
    m_toggle = toggle;
    m_showsEnabled = false;
    addAction(add);
    addAction(remove);
    addAction(edit);
    addSeparator();
    addAction(toggle);
    addSeparator();
    addAction(help);
    // Buttons of 39 by 39 design pixels around the 32-pixel images.
    const int button = ScaledSize(39);
    for (QAction* action : {add, remove, edit, toggle, help}) {
        // A tool button exists only once its action has been added, so the sizing comes after the
        // addAction calls.
        if (QWidget* widget = widgetForAction(action)) {
            widget->setFixedSize(button, button);
        }
    }
    return true;
}

void CMFCToolBarExt::SetEnableImage(bool enabled) {
    // Repeated refreshes with an unchanged state stop here and leave the icon alone.
    if (m_toggle == nullptr || enabled == m_showsEnabled) {
        return;
    }
    m_showsEnabled = enabled;
    m_toggle->setIcon(enabled ? m_enabledImage : m_disabledImage);
}

}  // namespace zelk
