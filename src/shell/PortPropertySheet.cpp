/*
 * Runs two property pages in one modal dialog and makes their members behave as a transaction. Run
 * copies the values, lets the pages initialise and edit them, and puts the copies back unless the
 * dialog was accepted. On OK, accept reads the controls into the members before the dialog closes.
 */
#include "src/shell/PortPropertySheet.h"

#include <QDialogButtonBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "src/shell/DialogTexts.h"
#include "src/shell/GeneralPropertiesPage.h"
#include "src/shell/PinoutPropertiesPage.h"

namespace zelk {

// The pages are created without a parent; addTab hands them to the tab widget, which destroys them
// with the sheet.
CPortPropertySheet::CPortPropertySheet(std::uint32_t caption, QWidget* owner)
    : QDialog(owner),
      m_tabs(new QTabWidget(this)),
      m_general(new CGeneralPropertiesPage),
      m_pinout(new CPinoutPropertiesPage) {
    setObjectName(QStringLiteral("portPropertySheet"));
    setWindowTitle(DialogText(caption));
    m_tabs->addTab(m_general, DialogText(kTextGeneralPage));
    m_tabs->addTab(m_pinout, DialogText(kTextPinoutPage));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttons"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addWidget(buttons);
}

bool CPortPropertySheet::Run() {
    // Copied before OnInitDialog, because initialising the pinout page can already change its
    // members, for instance by forcing the loopback pinout.
    const bool bitrateEmulation = m_general->BitrateEmulation;
    const std::uint32_t pinout = m_pinout->Pinout;
    const bool dtrToDcd = m_pinout->DtrToDcd;
    const bool dtrToRi = m_pinout->DtrToRi;
    m_general->OnInitDialog();
    m_pinout->OnInitDialog();
    m_tabs->setCurrentIndex(0);
    if (exec() == QDialog::Accepted) {
        return true;
    }
    // The pages follow the controls while the sheet runs; a cancelled sheet leaves the values
    // its caller gave.
    m_general->BitrateEmulation = bitrateEmulation;
    m_pinout->Pinout = pinout;
    m_pinout->DtrToDcd = dtrToDcd;
    m_pinout->DtrToRi = dtrToRi;
    return false;
}

void CPortPropertySheet::accept() {
    m_general->UpdateData(true);
    // Reads only the DTR boxes; Pinout needs no reading here, since OnPinoutChanged stores it at
    // each choice.
    m_pinout->UpdateData(true);
    QDialog::accept();
}

}  // namespace zelk
