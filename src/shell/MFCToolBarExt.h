// CMFCToolBarExt: the main window's fixed toolbar: add, remove, edit, the enable/disable toggle
// and help, drawn from 32-pixel icons at the display scale, with greyed icons of their own for
// remove and edit. It keeps the two images of the toggle, which the frame switches.
#pragma once

#include <QIcon>
#include <QToolBar>

class QAction;

namespace zelk {

class CMFCToolBarExt : public QToolBar {
    Q_OBJECT
public:
    explicit CMFCToolBarExt(QWidget* parent = nullptr);

    // Adds the five buttons for the frame's commands; the toggle starts with the disabled image.
    bool CreateToolbar(QAction* add, QAction* remove, QAction* edit, QAction* toggle,
                       QAction* help);

    // The toggle's image: enabled or disabled state (changed only when it differs).
    void SetEnableImage(bool enabled);
    bool ShowsEnabledImage() const { return m_showsEnabled; }

private:
    QAction* m_toggle = nullptr;
    QIcon m_enabledImage;
    QIcon m_disabledImage;
    bool m_showsEnabled = false;
};

}  // namespace zelk
