// CUpdateCheck: the application's update check (StartUpdateCheck). The automatic check runs once
// at start-up, the interactive one on the user's request (main window, about box); "/silent"
// runs neither. Everything it shows is shown on the GUI thread, none of it with a loop of its
// own: the progress dialog while a requested check runs, then "Cannot connect to web site.",
// "Your version is up-to-date." or the new-version dialog. It keeps at most one check; a new one
// stops the one before.
#pragma once

#include <QByteArray>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <memory>

#include "src/shell/CheckForUpdatesDlg.h"
#include "src/shell/NewVersion.h"
#include "src/shell/NewVersionDlg.h"

class QWidget;

namespace zelk {

class CQmShellSettings;

class CUpdateCheck : public QObject {
    Q_OBJECT
public:
    // owner: the main window, which owns the dialogs and boxes.
    CUpdateCheck(CQmShellSettings& settings, QWidget* owner, bool silent);
    ~CUpdateCheck() override;

    // False in silent mode or when the check cannot be started; nothing is shown then.
    bool StartUpdateCheck(bool interactive);

    CNewVersion* Worker() const { return m_worker.get(); }
    CCheckForUpdatesDlg* ProgressDialog() const { return m_progress; }
    CNewVersionDlg* NewVersionDialog() const { return m_newVersion; }
    QMessageBox* Box() const { return m_box; }

    // The end-to-end test's requests ("update-state", "update-whatsnew", "update-grab <file>");
    // an empty answer for any other.
    QByteArray TestRequest(const QByteArray& request) const;

signals:
    // A check's outcome has been shown (or, for an automatic check, found not worth showing).
    void CheckShown();

private:
    void OnOutcome(bool interactive, const UpdateCheckOutcome& outcome);
    void OnCancelled();
    void OnNewVersionClosed();
    void ShowBox(QMessageBox::Icon icon, const QString& text);
    void ShowNewVersion(const UpdateInfo& info);
    void CloseProgress();
    void CloseShown();
    CNewVersion::Config ReadConfig() const;

    CQmShellSettings& m_settings;
    QPointer<QWidget> m_owner;
    bool m_silent;
    std::unique_ptr<CNewVersion> m_worker;
    QPointer<CCheckForUpdatesDlg> m_progress;
    QPointer<CNewVersionDlg> m_newVersion;
    QPointer<QMessageBox> m_box;
};

}  // namespace zelk
