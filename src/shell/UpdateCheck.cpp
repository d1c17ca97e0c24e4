/*
 * Runs one update check at a time and shows its result in one window. StartUpdateCheck replaces
 * the worker, whose callback leads to OnOutcome; that closes the progress dialog, then chooses an
 * error box, the new-version dialog, an up-to-date box or nothing, and emits CheckShown. The
 * windows sit in QPointers, which turn null when a window is deleted, so a window shown earlier is
 * tested before use.
 */
#include "src/shell/UpdateCheck.h"

#include <QDateTime>
#include <QScreen>
#include <QWidget>

#include "common/OkvException.h"
#include "src/shell/CheckForUpdatesDlg.h"
#include "src/shell/NewVersionDlg.h"
#include "src/shell/ProgramSettings.h"
#include "src/shell/ShellLog.h"
#include "src/shell/ShellTexts.h"
#include "src/shell/UpdateSettings.h"

namespace zelk {

namespace {

// Closes a dialog; it is deleted once control is back in the event loop.
template <typename Dialog>
void Dismiss(QPointer<Dialog>& dialog) {
    if (dialog == nullptr) {
        return;
    }
    // The pointer is cleared and the connections are cut before the dialog hides, so nothing it
    // emits while closing runs OnCancelled or OnNewVersionClosed. Deletion has to wait because
    // this can run inside the dialog's own signal, as it does when rejected calls OnCancelled.
    Dialog* closing = dialog;
    dialog = nullptr;
    closing->disconnect();
    closing->hide();
    closing->deleteLater();
}

}  // namespace

CUpdateCheck::CUpdateCheck(CQmShellSettings& settings, QWidget* owner, bool silent)
    : m_settings(settings), m_owner(owner), m_silent(silent) {}

CUpdateCheck::~CUpdateCheck() {
    m_worker.reset();  // stops a download in progress at once and waits for its thread
    // If the owner has already deleted a window, its QPointer is null and the delete does nothing.
    delete m_progress;
    delete m_newVersion;
    delete m_box;
}

// Called for each check, so changed settings take effect without a restart.
CNewVersion::Config CUpdateCheck::ReadConfig() const {
    const CUpdateSettings values(m_settings);
    CNewVersion::Config config;
    config.address = values.UpdateInfoAddress();
    config.download.caFile = values.CaFile();
    return config;
}

bool CUpdateCheck::StartUpdateCheck(bool interactive) {
    if (m_silent) {
        return false;
    }
    try {
        CloseProgress();
        // Assignment alone would build the new worker while the old one still exists; the reset
        // keeps the two from overlapping.
        m_worker.reset();  // the check before ends first
        m_worker =
            std::make_unique<CNewVersion>(ReadConfig(), &m_settings, interactive,
                                          [this, interactive](const UpdateCheckOutcome& outcome) {
                                              OnOutcome(interactive, outcome);
                                          });
        if (interactive) {
            // An earlier result window is closed only after the new worker has been built, so it
            // stays on screen if that throws. An automatic check leaves it open until it has
            // something to show in its place.
            CloseShown();
            m_progress = new CCheckForUpdatesDlg(m_owner);
            m_progress->setWindowModality(Qt::ApplicationModal);
            connect(m_progress, &QDialog::rejected, this, &CUpdateCheck::OnCancelled);
            m_progress->show();
        }
        return true;
    } catch (COkvException* caught) {
        const auto error = OwnException(caught);
        ShellLog(IQmLogger::kError, "CZelkShellApp::StartUpdateCheck: (%u): Error(%u) %s (%u)", 0u,
                 error->Error, error->Module.c_str(), error->Line);
        // Already empty if the constructor threw; this matters for an exception raised after the
        // new worker was stored.
        m_worker.reset();
        return false;
    }
}

void CUpdateCheck::OnCancelled() {
    CloseProgress();
    m_worker.reset();  // no message, nothing written
}

void CUpdateCheck::CloseProgress() {
    Dismiss(m_progress);
}

void CUpdateCheck::CloseShown() {
    Dismiss(m_newVersion);
    Dismiss(m_box);
}

void CUpdateCheck::OnOutcome(bool interactive, const UpdateCheckOutcome& outcome) {
    CloseProgress();
    if (!outcome.ok) {
        // Nothing is written: the next start tries again.
        if (interactive) {
            ShowBox(QMessageBox::Critical, ShellText(kTextCannotConnect));
        }
        emit CheckShown();
        return;
    }
    // Written for every successful answer, requested or automatic, and whether or not a newer
    // version was found.
    CUpdateSettings(m_settings).WriteLastCheckNewVer(QDateTime::currentSecsSinceEpoch());
    // An empty latestVersion means nothing newer was found; an automatic check then shows nothing
    // but still emits CheckShown.
    if (!outcome.info.latestVersion.empty()) {
        ShowNewVersion(outcome.info);
    } else if (interactive) {
        ShowBox(QMessageBox::Information, ShellText(kTextUpToDate));
    }
    emit CheckShown();
}

void CUpdateCheck::ShowBox(QMessageBox::Icon icon, const QString& text) {
    CloseShown();
    m_box =
        new QMessageBox(icon, QString::fromLatin1(kProductName), text, QMessageBox::Ok, m_owner);
    m_box->setObjectName(QStringLiteral("updateCheckBox"));
    // The box deletes itself on closing, which also nulls m_box, so it needs no slot for cleaning
    // up.
    m_box->setAttribute(Qt::WA_DeleteOnClose);
    m_box->setWindowModality(Qt::ApplicationModal);
    m_box->show();
}

void CUpdateCheck::ShowNewVersion(const UpdateInfo& info) {
    CloseShown();
    NewVersionValues values;
    values.installedVersion = QString::fromLatin1(kInstalledVersionText);
    values.latestVersion = QString::fromStdString(info.latestVersion);
    values.whatsNew = QString::fromStdString(info.whatsNew);
    values.packageFile = QString::fromStdString(info.packageFile);
    values.compatibleVersion = QString::fromStdString(info.compatibleVersion);
    values.updatePage = CNewVersionDlg::UpdatePage();
    values.updaterArgument = CNewVersionDlg::UpdaterArgument();
    values.updaterPath = QString::fromStdString(CUpdateSettings(m_settings).UpdaterPath());
    m_newVersion = new CNewVersionDlg(std::move(values), m_owner);
    m_newVersion->setAttribute(Qt::WA_DeleteOnClose);
    m_newVersion->setWindowModality(Qt::ApplicationModal);
    // Dismiss cuts this connection, so a dialog closed by CloseShown leaves the setting alone even
    // if its box is ticked.
    connect(m_newVersion, &QDialog::finished, this, &CUpdateCheck::OnNewVersionClosed);
    m_newVersion->show();
}

void CUpdateCheck::OnNewVersionClosed() {
    // Whichever button closed it, a ticked box switches the automatic check off for the user.
    if (m_newVersion != nullptr && m_newVersion->DontCheckAgain()) {
        m_settings.WriteCheckForNewVersion(0, 0);
    }
    // The dialog still exists while its signal runs; clearing the pointer now makes
    // NewVersionDialog and TestRequest treat it as gone at once.
    m_newVersion = nullptr;
}

QByteArray CUpdateCheck::TestRequest(const QByteArray& request) const {
    if (request == "update-state") {
        // Visibility is tested as well as the pointer, because a window that has closed stays in
        // its QPointer until the event loop deletes it.
        if (m_progress != nullptr && m_progress->isVisible()) {
            return "progress";
        }
        if (m_newVersion != nullptr && m_newVersion->isVisible()) {
            return "new-version";
        }
        if (m_box != nullptr && m_box->isVisible()) {
            return "box " + m_box->text().toUtf8();
        }
        return "none";
    }
    if (request == "update-whatsnew") {
        return m_newVersion != nullptr ? m_newVersion->ShownWhatsNew().toUtf8() : QByteArray();
    }
    if (request.startsWith("update-grab ")) {
        if (m_newVersion == nullptr || !m_newVersion->isVisible() ||
            m_newVersion->screen() == nullptr) {
            return "no dialog";
        }
        const QPixmap shot = m_newVersion->screen()->grabWindow(m_newVersion->winId());
        // The prefix with its blank is 12 bytes long, so "update-grab a.png" saves to a.png.
        if (!shot.save(QString::fromUtf8(request.mid(12)), "PNG")) {
            return "not saved";
        }
        return "ok " + QByteArray::number(shot.width()) + "x" + QByteArray::number(shot.height());
    }
    return {};
}

}  // namespace zelk
