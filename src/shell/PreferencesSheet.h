// CPreferencesSheet: the modal "Preferences" sheet with its one page and OK, Cancel and Apply.
// Apply is enabled while the page holds a change that is not stored; OK stores and closes, and
// stays open when the page could not store the change.
#pragma once

#include <QDialog>

class QDialogButtonBox;
class QTabWidget;

namespace zelk {

class CGeneralOptionsPage;
class CQmShellSettings;

class CPreferencesSheet : public QDialog {
    Q_OBJECT
public:
    CPreferencesSheet(CQmShellSettings& settings, QWidget* owner);

    CGeneralOptionsPage* Page() const { return m_page; }
    QDialogButtonBox* Buttons() const { return m_buttons; }

    // Initialises the page from its members and runs the sheet modally.
    int Run();
    void OnInitDialog();
    // The Apply button: true when the page stored its choice.
    bool Apply();

    void accept() override;

private:
    QTabWidget* m_tabs;
    CGeneralOptionsPage* m_page;
    QDialogButtonBox* m_buttons;
};

}  // namespace zelk
