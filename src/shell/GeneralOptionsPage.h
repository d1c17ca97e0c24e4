// CGeneralOptionsPage: the one page of the Preferences sheet: the automatic update check. An
// administrator's choice is stored machine-wide by the service, anyone else's for the user; a
// machine-wide value is read-only for a user who is not an administrator.
#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;

namespace zelk {

class CQmShellSettings;

class CGeneralOptionsPage : public QWidget {
    Q_OBJECT
public:
    // settings: where Apply writes (it outlives the page).
    explicit CGeneralOptionsPage(CQmShellSettings& settings, QWidget* parent = nullptr);

    bool CheckForNewVersion = false;
    bool ReadOnly = false;
    bool IsAdmin = false;

    void UpdateData(bool save);
    void OnInitDialog();
    // OK or Apply: stores the choice. False when it was not stored (the page then says why and
    // keeps the choice on screen).
    bool OnApply();

    QCheckBox* CheckBox() const { return m_check; }
    // The line that says a change was not saved; hidden otherwise.
    QLabel* NotSavedLabel() const { return m_notSaved; }

signals:
    // The user changed the choice: the sheet's Apply button is enabled.
    void Modified();

private:
    CQmShellSettings& m_settings;
    QCheckBox* m_check;
    QLabel* m_notSaved;
};

}  // namespace zelk
