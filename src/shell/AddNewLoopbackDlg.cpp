/*
 * Asks the user for one free port number and the options of a loopback plug, and leaves the
 * answers in public members. exec fills the list on first use through the helpers shared with the
 * pair dialog, and Port then follows the user's choice in the list. OnAdvanced lends the option
 * members to a property sheet, and accept checks the number once more before the dialog closes.
 */
#include "src/shell/AddNewLoopbackDlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "src/shell/AddNewPortsDlg.h"
#include "src/shell/DialogTexts.h"
#include "src/shell/DisplayUtils.h"
#include "src/shell/GeneralPropertiesPage.h"
#include "src/shell/PinoutPropertiesPage.h"
#include "src/shell/PortPropertySheet.h"
#include "src/shell/ProgramSettings.h"
#include "src/shell/ShellTexts.h"
#include "src/shell/ZelkShellIface.h"

namespace zelk {

CAddNewLoopbackDlg::CAddNewLoopbackDlg(const CZelkShellIface& model, QWidget* owner)
    : QDialog(owner),
      m_model(model),
      m_list(new QComboBox(this)),
      m_advanced(new QPushButton(DialogText(kTextAdvanced), this)) {
    setObjectName(QStringLiteral("addNewLoopbackDlg"));
    setWindowTitle(DialogText(kTextAddLoopbackCaption));
    m_list->setObjectName(QStringLiteral("port"));
    m_list->setMaxVisibleItems(8);
    m_advanced->setObjectName(QStringLiteral("advanced"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttons"));
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("ok"));
    m_ok->setDefault(true);
    // accept is virtual, so this connection reaches the override below and its check.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_advanced, &QPushButton::clicked, this, &CAddNewLoopbackDlg::OnAdvanced);
    // activated fires for the user's choice, not for a programmatic one. Keeping Port current lets
    // OnAdvanced name the number on show.
    connect(m_list, &QComboBox::activated, this, [this] { Port = m_list->currentData().toUInt(); });

    auto* fields = new QGridLayout;
    fields->addWidget(new QLabel(DialogText(kTextPortLabel), this), 0, 0);
    fields->addWidget(m_list, 0, 1);
    fields->addWidget(m_advanced, 1, 1, Qt::AlignRight);
    LayOutAddDialog(this, DialogText(kTextAddLoopbackTitle), fields, buttons);
    setMinimumSize(ScaledSize(350), ScaledSize(220));
}

void CAddNewLoopbackDlg::OnInitDialog() {
    m_initialised = true;
    const FreePortMap free = m_model.FreePorts(CProgramSettings().ReadMaxPortNo());
    // With nothing to offer, the list holds only the "none" item with data 0, and only Cancel
    // stays usable.
    if (free.empty()) {
        FillNoneItem(m_list);
        Port = 0;
        m_list->setEnabled(false);
        m_advanced->setEnabled(false);
        m_ok->setEnabled(false);
        return;
    }
    Port = ProposePort(free);
    FillPortList(m_list, free, Port);
    m_list->setEnabled(true);
    m_advanced->setEnabled(true);
    m_ok->setEnabled(true);
}

int CAddNewLoopbackDlg::exec() {
    if (!m_initialised) {
        OnInitDialog();
    }
    return QDialog::exec();
}

// The sheet works on copies: the members change only when Run returns true, so cancelling keeps
// the earlier options. The members are 0 or 1 numbers, the sheet's fields are bool.
void CAddNewLoopbackDlg::OnAdvanced() {
    CPortPropertySheet sheet(kTextPortProperties, this);
    sheet.General()->ConnectionText = DialogText(kTextLoopback, Port);
    sheet.General()->BitrateEmulation = BitrateEmulation != 0;
    sheet.Pinout()->IsLoopback = true;
    sheet.Pinout()->DtrToDcd = DtrToDcd != 0;
    sheet.Pinout()->DtrToRi = DtrToRi != 0;
    if (!sheet.Run()) {
        return;
    }
    BitrateEmulation = sheet.General()->BitrateEmulation ? 1 : 0;
    DtrToDcd = sheet.Pinout()->DtrToDcd ? 1 : 0;
    DtrToRi = sheet.Pinout()->DtrToRi ? 1 : 0;
}

// Takes the number from the list itself. Data 0, the "none" item or no selection, leaves the
// dialog open.
void CAddNewLoopbackDlg::accept() {
    const std::uint32_t port = m_list->currentData().toUInt();
    if (port == 0) {
        return;
    }
    Port = port;
    QDialog::accept();
}

}  // namespace zelk
