/*
 * Runs the modal dialogs behind the main window's commands and moves values between plain
 * structures, the dialog objects and the model. The add dialogs copy the caller's values in and
 * write them back only after acceptance. The property sheet works on a copy of the model's record
 * and applies it through the model, whose failures arrive as thrown pointers. Preferences and the
 * about box use the hooks held in the members at the moment they open, so a replaced hook counts
 * from the next opening.
 */
#include "src/shell/ZelkDialogs.h"

#include "common/OkvException.h"
#include "src/shell/AboutDlgEx.h"
#include "src/shell/AddNewLoopbackDlg.h"
#include "src/shell/AddNewPortsDlg.h"
#include "src/shell/DialogTexts.h"
#include "src/shell/DisplayUtils.h"
#include "src/shell/GeneralOptionsPage.h"
#include "src/shell/GeneralPropertiesPage.h"
#include "src/shell/MainFrame.h"
#include "src/shell/PinoutPropertiesPage.h"
#include "src/shell/PortPropertySheet.h"
#include "src/shell/PreferencesSheet.h"
#include "src/shell/ProgramSettings.h"
#include "src/shell/ShellAdministrator.h"
#include "src/shell/ShellLog.h"
#include "src/shell/ShellTexts.h"
#include "src/shell/ZelkShellIface.h"

namespace zelk {

namespace {

QString ComName(std::uint32_t port) {
    return DialogText(kTextComName, port);
}

// The path brings its own leading slash. Both parts go into one arg call, so a percent sign in
// either is not taken for a placeholder.
QString WebAddress(const char* host, const QString& path = {}) {
    return QStringLiteral("https://%1%2").arg(QLatin1String(host), path);
}

}  // namespace

CZelkDialogs::CZelkDialogs(CZelkShellIface& model)
    : m_model(model), m_opener(&OpenWithDesktop), m_isAdmin(&IsShellAdministrator) {}

CZelkDialogs::~CZelkDialogs() = default;

CAboutDlgEx* CZelkDialogs::OpenAbout() const {
    return m_about.data();
}

bool CZelkDialogs::RunAddPairDialog(QWidget* owner, AddPairValues* values) {
    CAddNewPortsDlg dialog(m_model, owner);
    dialog.PortNo1 = values->PortNo1;
    dialog.PortNo2 = values->PortNo2;
    dialog.BitrateEmulation = values->BitrateEmulation;
    dialog.Pinout = values->Pinout;
    dialog.DtrToDcd = values->DtrToDcd;
    dialog.DtrToRi = values->DtrToRi;
    // On cancel the caller's structure keeps what it held before, since the dialog worked on its
    // own copies.
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    *values = {dialog.PortNo1, dialog.PortNo2,  dialog.BitrateEmulation,
               dialog.Pinout,  dialog.DtrToDcd, dialog.DtrToRi};
    return true;
}

bool CZelkDialogs::RunAddLoopbackDialog(QWidget* owner, AddPairValues* values) {
    CAddNewLoopbackDlg dialog(m_model, owner);
    dialog.BitrateEmulation = values->BitrateEmulation;
    dialog.DtrToDcd = values->DtrToDcd;
    dialog.DtrToRi = values->DtrToRi;
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    // A second port of 0 marks a loopback throughout the model. Pinout stays as the caller had it.
    values->PortNo1 = dialog.Port;
    values->PortNo2 = 0;
    values->BitrateEmulation = dialog.BitrateEmulation;
    values->DtrToDcd = dialog.DtrToDcd;
    values->DtrToRi = dialog.DtrToRi;
    return true;
}

void CZelkDialogs::ShowProperties(QWidget* owner, PortItemData item) {
    if (item.IsRoot()) {
        return;
    }
    // GetPortRecord copies under the model's lock, so a re-read while the sheet is open does not
    // change these values. A port that has gone meanwhile opens no sheet.
    PortRecord record;
    if (!m_model.GetPortRecord(item.PortNo1, &record)) {
        return;
    }
    // The item's second number decides both the texts and the call at the end: {3, 4} goes to
    // AddPair, {5, 0} to AddLoopbackPort.
    const bool pair = item.PortNo2 != 0;
    CPortPropertySheet sheet(pair ? kTextPortPairProperties : kTextPortProperties, owner);
    if (pair) {
        sheet.General()->ConnectionText =
            QString::asprintf(DialogText(kTextVirtualConnection).toUtf8().constData(),
                              ComName(record.Pair.PortNo1).toUtf8().constData(),
                              ComName(record.Pair.PortNo2).toUtf8().constData());
    } else {
        sheet.General()->ConnectionText = DialogText(kTextLoopback, record.Pair.PortNo1);
    }
    sheet.General()->BitrateEmulation = record.Pair.BitrateEmulation != 0;
    sheet.Pinout()->Pinout = record.Pair.Pinout;
    sheet.Pinout()->DtrToDcd = record.Pair.DtrToDcd != 0;
    sheet.Pinout()->DtrToRi = record.Pair.DtrToRi != 0;
    sheet.Pinout()->IsLoopback = !pair;
    if (!sheet.Run()) {
        return;
    }
    // The port numbers are taken from the record and cannot be edited here. The page's booleans go
    // back as 1 or 0, so a stored flag of 2 would return as 1.
    const std::uint32_t bitrate = sheet.General()->BitrateEmulation ? 1 : 0;
    const std::uint32_t dcd = sheet.Pinout()->DtrToDcd ? 1 : 0;
    const std::uint32_t ri = sheet.Pinout()->DtrToRi ? 1 : 0;
    try {
        if (pair) {
            m_model.AddPair(record.Pair.PortNo1, record.Pair.PortNo2, bitrate,
                            sheet.Pinout()->Pinout, dcd, ri);
        } else {
            m_model.AddLoopbackPort(record.Pair.PortNo1, bitrate, dcd, ri);
        }
    } catch (COkvException* caught) {
        // The model throws a pointer made with new, so the handler has to take over the object or
        // it would leak.
        const auto error = OwnException(caught);
        ShowExceptionMessage(owner != nullptr ? owner->window() : nullptr,
                             pair ? kTextCannotApplyPairProperties : kTextCannotApplyPortProperties,
                             *error);
    }
}

void CZelkDialogs::InitOptionsPage(CGeneralOptionsPage* page, const CQmShellSettings& settings,
                                   bool isAdmin) {
    // These defaults stand when no value can be read. A machine-wide 0 read by an ordinary user
    // gives an unchecked, read-only box; the same value read by an administrator stays editable.
    page->CheckForNewVersion = false;
    page->ReadOnly = false;
    page->IsAdmin = isAdmin;
    std::uint32_t value = 0;
    std::uint32_t fromMachine = 0;
    if (settings.ReadCheckForNewVersion(&value, &fromMachine)) {
        page->CheckForNewVersion = value != 0;
        page->ReadOnly = fromMachine != 0 && !isAdmin;
    }
}

void CZelkDialogs::ShowPreferences(QWidget* owner) {
    CProgramSettings settings(&m_model.Api());
    CPreferencesSheet sheet(settings, owner);
    InitOptionsPage(sheet.Page(), settings, m_isAdmin());
    sheet.Run();
}

void CZelkDialogs::ShowAbout(QWidget* owner) {
    // exec runs a nested event loop, so this method can be entered again while the box is open.
    // The second call only brings that box forward.
    if (m_about) {
        m_about->raise();
        m_about->activateWindow();
        return;
    }
    CAboutDlgEx about(owner);
    about.ProductName = QString::fromLatin1(kProductName);
    about.VersionText = QString::fromLatin1(kVersionText);
    about.ProductWebAddress = QString::fromLatin1(kProductWebHost);
    about.SupportAddress =
        WebAddress(kProductWebHost,
                   QStringLiteral("/support.html?rf=zelk&ver=%1").arg(QLatin1String(kVersionText)));
    about.MakerName = QString::fromLatin1(kMakerName);
    about.MakerWebAddress = WebAddress(kMakerWebHost);
    about.SetOpener(m_opener);
    about.SetUpdateCheckAvailable(static_cast<bool>(m_updateCheck));
    // The pointer refers to a local object and is set only while exec runs.
    m_about = &about;
    const int result = about.exec();
    m_about = nullptr;
    // The check starts after the box has closed and m_about is cleared. The hook is tested again
    // because calling an empty std::function throws.
    if (result == CAboutDlgEx::kCheckNewVersionResult && m_updateCheck) {
        ShellLog(IQmLogger::kDebug, "CZelkDialogs::ShowAbout: the update check follows");
        m_updateCheck();
    }
}

}  // namespace zelk
