/*
 * Lays out the new-version dialog and acts on its download button. The caller fills a
 * NewVersionValues, which the dialog keeps unchanged, and OnDownload picks between the updater
 * program and the update page from those values. UpdatePage and UpdaterArgument build fixed texts
 * a caller can put into them. Each way through OnDownload ends in accept(), so the result does not
 * tell which route was taken.
 */
#include "src/shell/NewVersionDlg.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QUrl>

#include "src/shell/DisplayUtils.h"
#include "src/shell/MainFrame.h"
#include "src/shell/NewVersion.h"
#include "src/shell/ShellLog.h"
#include "src/shell/ShellTexts.h"
#include "src/shell/UpdateInfoReader.h"

namespace zelk {

CNewVersionDlg::CNewVersionDlg(NewVersionValues values, QWidget* owner)
    : QDialog(owner), m_values(std::move(values)) {
    setObjectName(QStringLiteral("newVersionDlg"));
    setWindowTitle(QStringLiteral("New Version is Available"));
    setWindowIcon(LoadScaledIcon(kIconProgram, 32, 32));
    // Three columns: the icon fills column 0 of rows 0 to 2, captions and values take columns 1
    // and 2, and from row 3 on each item spans all three. The widgets have this dialog as parent
    // and are freed with it.
    auto* grid = new QGridLayout(this);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("ctl2014"));
    icon->setPixmap(LoadScaledIcon(kIconProgram, 32, 32).pixmap(ScaledSize(32)));
    grid->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
    auto* headline = new QLabel(
        QString::asprintf(ShellText(kTextNewerVersionAvailable).toUtf8().constData(), kProductName),
        this);
    headline->setObjectName(QStringLiteral("ctl2023"));
    grid->addWidget(headline, 0, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Currently installed version:"), this), 1, 1);
    auto* installed = new QLabel(m_values.installedVersion, this);
    installed->setObjectName(QStringLiteral("ctl2025"));
    grid->addWidget(installed, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Latest available version:"), this), 2, 1);
    auto* latest = new QLabel(m_values.latestVersion, this);
    latest->setObjectName(QStringLiteral("ctl2024"));
    QFont bold = latest->font();
    bold.setWeight(QFont::Bold);
    latest->setFont(bold);
    grid->addWidget(latest, 2, 2);
    grid->addWidget(new QLabel(QStringLiteral("What's new:"), this), 3, 0, 1, 3);
    m_whatsNew = new QPlainTextEdit(this);
    m_whatsNew->setObjectName(QStringLiteral("ctl2022"));
    m_whatsNew->setReadOnly(true);
    // replace() changes its string in place, so it works on a copy and m_values keeps the CR LF
    // text.
    m_whatsNew->setPlainText(
        QString(m_values.whatsNew).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    m_whatsNew->setMinimumSize(ScaledSize(380), ScaledSize(160));
    grid->addWidget(m_whatsNew, 4, 0, 1, 3);
    m_dontCheck =
        new QCheckBox(QStringLiteral("Don't check for a newer version automatically"), this);
    m_dontCheck->setObjectName(QStringLiteral("ctl2021"));
    grid->addWidget(m_dontCheck, 5, 0, 1, 3);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* download =
        buttons->addButton(QStringLiteral("Download New Version"), QDialogButtonBox::AcceptRole);
    download->setObjectName(QStringLiteral("IDOK"));
    download->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("IDCANCEL"));
    // The button box's accepted signal is left unconnected: the click goes to OnDownload, which
    // calls accept() itself once it has acted.
    connect(download, &QPushButton::clicked, this, &CNewVersionDlg::OnDownload);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    grid->addWidget(buttons, 6, 0, 1, 3);
}

QString CNewVersionDlg::ShownWhatsNew() const {
    return m_whatsNew->toPlainText();
}

QString CNewVersionDlg::UpdatePage() {
    return QStringLiteral("https://%1/update/?rf=zelk&ver=%2")
        .arg(QLatin1String(kProductWebHost), QLatin1String(kInstalledVersionText));
}

// The quotes keep the product name one argument when OnDownload splits such a text, even with
// spaces in it. The split gives four arguments: "2", "zelk", the address and the name.
QString CNewVersionDlg::UpdaterArgument() {
    return QStringLiteral("2 zelk https://%1 \"%2\"")
        .arg(QLatin1String(kProductWebHost), QLatin1String(kProductName));
}

void CNewVersionDlg::WarnIfIncompatible() {
    const std::uint32_t installed = ParseVersionText(m_values.installedVersion.toStdString());
    const std::uint32_t compatible = ParseVersionText(m_values.compatibleVersion.toStdString());
    // A zero on either side suppresses the warning, and so does an installed version equal to the
    // compatible one.
    if (installed == 0 || compatible == 0 || installed >= compatible) {
        return;
    }
    const QString text =
        QString::asprintf(ShellText(kTextVersionIncompatible).toUtf8().constData(), kProductName,
                          m_values.installedVersion.toUtf8().constData(), kProductName);
    // Owned by the main window: it stays when this dialog closes.
    auto* box = new QMessageBox(QMessageBox::Warning, ShellText(kTextVersionMismatch), text,
                                QMessageBox::Ok, parentWidget());
    box->setObjectName(QStringLiteral("incompatibleBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    // show() returns at once, so OnDownload goes on to the updater while the warning is still
    // open.
    box->show();
}

void CNewVersionDlg::OnDownload() {
    // This test comes before WarnIfIncompatible, so a user sent to the page from here sees no
    // warning; one sent there for lack of an updater may see it. packageFile is only tested for
    // being empty, not passed on.
    if (m_values.updaterArgument.isEmpty() || m_values.packageFile.isEmpty()) {
        QDesktopServices::openUrl(QUrl(m_values.updatePage));
        accept();
        return;
    }
    WarnIfIncompatible();
    const QFileInfo updater(m_values.updaterPath);
    if (m_values.updaterPath.isEmpty() || !updater.isFile() || !updater.isExecutable()) {
        // No updater is set up here: the update page offers the download instead.
        QDesktopServices::openUrl(QUrl(m_values.updatePage));
        accept();
        return;
    }
    // The program is started with its arguments as they are, through no shell.
    if (!QProcess::startDetached(updater.absoluteFilePath(),
                                 QProcess::splitCommand(m_values.updaterArgument))) {
        // A failed start is only logged; the dialog still closes as accepted.
        ShellLog(IQmLogger::kError, "CNewVersionDlg::OnOK: (%u): cannot start %s", 0u,
                 updater.absoluteFilePath().toUtf8().constData());
    }
    accept();
}

}  // namespace zelk
