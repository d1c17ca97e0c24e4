/*
 * Shows one check box for the automatic update check and writes its state to the settings on
 * Apply. The caller fills in the public members first and then calls OnInitDialog, which copies
 * them to the controls; OnApply copies the other way and stores the value. A failed write leaves
 * the check box as it is and shows a red line below it, which stays until a later Apply succeeds.
 */
#include "src/shell/GeneralOptionsPage.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

#include "common/OkvException.h"
#include "src/shell/DialogTexts.h"
#include "src/shell/DisplayUtils.h"
#include "src/shell/ProgramSettings.h"
#include "src/shell/ShellLog.h"

namespace zelk {

namespace {

// Days between two automatic update checks.
constexpr std::uint32_t kCheckIntervalDays = 15;

}  // namespace

CGeneralOptionsPage::CGeneralOptionsPage(CQmShellSettings& settings, QWidget* parent)
    : QWidget(parent),
      m_settings(settings),
      m_check(new QCheckBox(this)),
      m_notSaved(new QLabel(this)) {
    setObjectName(QStringLiteral("generalOptionsPage"));
    m_check->setObjectName(QStringLiteral("checkForNewVersion"));
    m_notSaved->setObjectName(QStringLiteral("notSaved"));
    m_notSaved->setWordWrap(true);
    m_notSaved->setStyleSheet(QStringLiteral("color: #c00000;"));
    m_notSaved->hide();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_check);
    layout->addWidget(m_notSaved);
    layout->addStretch(1);
    // clicked comes only from the user and not from setChecked, so filling in the page does not
    // report a change.
    connect(m_check, &QCheckBox::clicked, this, &CGeneralOptionsPage::Modified);
}

void CGeneralOptionsPage::UpdateData(bool save) {
    if (save) {
        CheckForNewVersion = m_check->isChecked();
        return;
    }
    m_check->setChecked(CheckForNewVersion);
}

void CGeneralOptionsPage::OnInitDialog() {
    UpdateData(false);
    m_check->setText(DialogText(kTextCheckEveryDays, kCheckIntervalDays));
    // ReadOnly is read once here; setting it later does not change the check box.
    m_check->setEnabled(!ReadOnly);
}

bool CGeneralOptionsPage::OnApply() {
    UpdateData(true);
    // Nothing is written, but the answer is true, so a read-only page counts as applied.
    if (ReadOnly) {
        return true;
    }
    bool saved = false;
    try {
        // The second argument picks the place: 1 for machine-wide, 0 for the user's own settings.
        // A failure can arrive in two ways, as a thrown error object or as false, and both are
        // handled below.
        saved = m_settings.WriteCheckForNewVersion(CheckForNewVersion ? 1 : 0, IsAdmin ? 1 : 0);
    } catch (COkvException* caught) {
        // The service refused the machine-wide write: say so, keep the choice on screen.
        const auto error = OwnException(caught);
        ShellLog(IQmLogger::kError,
                 "CGeneralOptionsPage::OnApply: CheckForNewVersion not written. Err=%u",
                 error->Error);
        ShowExceptionMessage(window(), kTextCannotSavePreferences, *error);
        m_notSaved->setText(DialogText(kTextCannotSavePreferences));
        m_notSaved->show();
        return false;
    }
    if (!saved) {
        ShellLog(IQmLogger::kError,
                 "CGeneralOptionsPage::OnApply: CheckForNewVersion not written (machine-wide %d)",
                 IsAdmin ? 1 : 0);
        // A false answer opens no box, only the line on the page. For a machine-wide write the
        // line tells the user to apply again once the service runs.
        m_notSaved->setText(
            DialogText(IsAdmin ? kTextPreferencesNotSaved : kTextCannotSavePreferences));
        m_notSaved->show();
        return false;
    }
    m_notSaved->hide();
    return true;
}

}  // namespace zelk
