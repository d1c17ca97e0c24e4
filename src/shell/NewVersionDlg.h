// CNewVersionDlg: a newer version exists: what is installed, what is available and what is new,
// a box to stop the automatic checks, and "Download New Version", which starts the updater
// program when one is set up and the document names this build's package, else opens the
// product's update page.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QString>

class QPlainTextEdit;

namespace zelk {

struct NewVersionValues {
    QString installedVersion;
    QString latestVersion;
    QString whatsNew;  // lines end in CR LF
    QString packageFile;
    QString compatibleVersion;
    QString updatePage;
    QString updaterArgument;
    QString updaterPath;  // empty: no updater is set up
};

class CNewVersionDlg : public QDialog {
    Q_OBJECT
public:
    CNewVersionDlg(NewVersionValues values, QWidget* owner);

    const NewVersionValues& Values() const { return m_values; }
    // Whether "Don't check for a newer version automatically" is ticked.
    bool DontCheckAgain() const { return m_dontCheck->isChecked(); }
    // The what's-new text as the dialog shows it.
    QString ShownWhatsNew() const;

    // The update page's address, and the updater's fixed argument.
    static QString UpdatePage();
    static QString UpdaterArgument();

private:
    void OnDownload();
    void WarnIfIncompatible();

    NewVersionValues m_values;
    QCheckBox* m_dontCheck = nullptr;
    QPlainTextEdit* m_whatsNew = nullptr;
};

}  // namespace zelk
