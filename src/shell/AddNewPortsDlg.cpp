/*
 * Lets the user pick two different free port numbers and the options of the pair, and holds the
 * helpers that the loopback dialog shares. FillPortLists is the centre: it takes a fresh map of
 * free numbers, repairs PortNo1 and PortNo2 against it, and rebuilds both lists from them. The
 * first fill and each user choice go through it, so members and lists stay in step. Number 0 means
 * "no port" throughout, and both UpdateOkButton and accept refuse it.
 */
#include "src/shell/AddNewPortsDlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "src/shell/DialogTexts.h"
#include "src/shell/DisplayUtils.h"
#include "src/shell/GeneralPropertiesPage.h"
#include "src/shell/PinoutPicture.h"
#include "src/shell/PinoutPropertiesPage.h"
#include "src/shell/PortPropertySheet.h"
#include "src/shell/ProgramSettings.h"
#include "src/shell/ShellTexts.h"
#include "src/shell/ZelkShellIface.h"

namespace zelk {

namespace {

// A non-zero flag picks the text that marks the number as overlapped.
QString PortText(std::uint32_t port, std::uint32_t overlapped) {
    return DialogText(overlapped != 0 ? kTextComNameOverlapped : kTextComName, port);
}

// Reads the limit from the settings on each call, so a changed maximum counts from the next
// refill.
FreePortMap TakeFreePorts(const CZelkShellIface& model) {
    return model.FreePorts(CProgramSettings().ReadMaxPortNo());
}

}  // namespace

// Walks the numbers in ascending order and stops at the first clear flag. With {1: 1, 3: 0, 4: 0}
// it proposes 3, or 4 when 3 is excepted. With {1: 1, 2: 1} and 1 excepted it falls back to 2.
std::uint32_t ProposePort(const FreePortMap& free, std::uint32_t except) {
    std::uint32_t first = 0;
    for (const auto& [port, overlapped] : free) {
        if (port == except) {
            continue;
        }
        if (overlapped == 0) {
            return port;
        }
        // 0 stands for "no fallback yet", so only the lowest overlapped number is kept.
        if (first == 0) {
            first = port;
        }
    }
    return first;
}

void FillPortList(QComboBox* list, const FreePortMap& free, std::uint32_t selected) {
    // clear, addItem and setCurrentIndex would otherwise emit index changes while the list is half
    // built.
    const QSignalBlocker blocker(list);
    list->clear();
    int selection = 0;
    for (const auto& [port, overlapped] : free) {
        if (port == selected) {
            // The count before addItem is the index the new item is about to get.
            selection = list->count();
        }
        list->addItem(PortText(port, overlapped), port);
    }
    // An empty map leaves no item to select, hence -1; currentData is then invalid and reads as 0.
    list->setCurrentIndex(list->count() > 0 ? selection : -1);
}

void FillNoneItem(QComboBox* list) {
    const QSignalBlocker blocker(list);
    list->clear();
    // The data is an unsigned 0, which the readers of currentData().toUInt() take as "no port".
    list->addItem(DialogText(kTextNone), 0u);
    list->setCurrentIndex(0);
}

namespace {

// The label's fixed width comes from the scaled banner constant, not from the pixmap, so the
// content beside it starts at a known place.
QLabel* MakeSideBanner(QWidget* parent) {
    auto* banner = new QLabel(parent);
    banner->setObjectName(QStringLiteral("sideBanner"));
    banner->setPixmap(LoadScaledPicture(kPictureSideBanner));
    banner->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    banner->setFixedWidth(ScaledSize(kSideBannerWidth));
    // The banner is taller than the dialog: its top part shows.
    banner->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
    return banner;
}

QLabel* MakeDialogTitle(const QString& text, QWidget* parent) {
    auto* title = new QLabel(text, parent);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(DialogTitleFont(24, QFont::Bold));
    return title;
}

}  // namespace

void LayOutAddDialog(QDialog* dialog, const QString& title, QGridLayout* fields,
                     QDialogButtonBox* buttons) {
    // Column 1 holds the lists and takes the spare width; the labels in column 0 keep their own.
    fields->setColumnStretch(1, 1);
    auto* line = new QFrame(dialog);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    auto* content = new QVBoxLayout;
    content->addWidget(MakeDialogTitle(title, dialog));
    content->addSpacing(ScaledSize(12));
    content->addLayout(fields);
    content->addStretch(1);
    content->addWidget(line);
    content->addWidget(buttons);
    content->setContentsMargins(ScaledSize(12), ScaledSize(10), ScaledSize(10), ScaledSize(10));
    // Constructed on the dialog, this becomes its top layout and takes over the nested ones,
    // including the caller's fields. The dialog must not have a layout already.
    auto* layout = new QHBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(MakeSideBanner(dialog));
    layout->addLayout(content, 1);
}

CAddNewPortsDlg::CAddNewPortsDlg(const CZelkShellIface& model, QWidget* owner)
    : QDialog(owner),
      m_model(model),
      m_list1(new QComboBox(this)),
      m_list2(new QComboBox(this)),
      m_advanced(new QPushButton(DialogText(kTextAdvanced), this)) {
    setObjectName(QStringLiteral("addNewPortsDlg"));
    setWindowTitle(DialogText(kTextAddPortsCaption));
    m_list1->setObjectName(QStringLiteral("port1"));
    m_list2->setObjectName(QStringLiteral("port2"));
    m_advanced->setObjectName(QStringLiteral("advanced"));
    m_list1->setMaxVisibleItems(8);
    m_list2->setMaxVisibleItems(8);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttons"));
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("ok"));
    m_ok->setDefault(true);
    // The virtual call lands in this class's accept, which can refuse to close.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_advanced, &QPushButton::clicked, this, &CAddNewPortsDlg::OnAdvanced);
    // Only the user's choice refills: the refill itself runs with the lists' signals blocked.
    connect(m_list1, &QComboBox::activated, this, &CAddNewPortsDlg::OnSelectionChanged);
    connect(m_list2, &QComboBox::activated, this, &CAddNewPortsDlg::OnSelectionChanged);

    auto* fields = new QGridLayout;
    fields->addWidget(new QLabel(DialogText(kTextPort1Label), this), 0, 0);
    fields->addWidget(m_list1, 0, 1);
    fields->addWidget(new QLabel(DialogText(kTextPort2Label), this), 1, 0);
    fields->addWidget(m_list2, 1, 1);
    fields->addWidget(m_advanced, 2, 1, Qt::AlignRight);
    LayOutAddDialog(this, DialogText(kTextAddPortsTitle), fields, buttons);
    setMinimumSize(ScaledSize(360), ScaledSize(220));
}

void CAddNewPortsDlg::OnInitDialog() {
    FillPortLists();
    m_initialised = true;
}

int CAddNewPortsDlg::exec() {
    if (!m_initialised) {
        OnInitDialog();
    }
    return QDialog::exec();
}

// Safe to repeat: choices that are still free and differ are kept, so a refill only replaces what
// has become invalid.
void CAddNewPortsDlg::FillPortLists() {
    const FreePortMap free = TakeFreePorts(m_model);
    // A pair needs two numbers, so a single free one is treated like none.
    if (free.size() < 2) {
        FillNoneItem(m_list1);
        FillNoneItem(m_list2);
        for (QWidget* control : {static_cast<QWidget*>(m_list1), static_cast<QWidget*>(m_list2),
                                 static_cast<QWidget*>(m_advanced), static_cast<QWidget*>(m_ok)}) {
            control->setEnabled(false);
        }
        return;
    }
    // OK is left out here because UpdateOkButton decides it once the lists are filled.
    for (QWidget* control : {static_cast<QWidget*>(m_list1), static_cast<QWidget*>(m_list2),
                             static_cast<QWidget*>(m_advanced)}) {
        control->setEnabled(true);
    }
    // A choice that is no longer free (the first fill, or another client took it) is proposed
    // anew, never as the other list's number: the two lists cannot meet on one number.
    if (free.count(PortNo1) == 0) {
        PortNo1 = ProposePort(free, PortNo2);
    }
    // When both members hold the same free number, the first keeps it and the second moves.
    if (free.count(PortNo2) == 0 || PortNo2 == PortNo1) {
        PortNo2 = ProposePort(free, PortNo1);
    }
    // Each list gets its own copy of the map without the other's choice. PortNo1 and PortNo2 must
    // be final before the erasing.
    FreePortMap first = free;
    FreePortMap second = free;
    first.erase(PortNo2);
    second.erase(PortNo1);
    FillPortList(m_list1, first, PortNo1);
    FillPortList(m_list2, second, PortNo2);
    UpdateOkButton();
}

// Both choices are saved before the refill clears the lists. The refill also removes the new
// number from the other list and gives the previous one back to it.
void CAddNewPortsDlg::OnSelectionChanged() {
    PortNo1 = m_list1->currentData().toUInt();
    PortNo2 = m_list2->currentData().toUInt();
    FillPortLists();
}

// Judges what the lists show, not the members, so it has to run after they are filled.
void CAddNewPortsDlg::UpdateOkButton() {
    const std::uint32_t port1 = m_list1->currentData().toUInt();
    const std::uint32_t port2 = m_list2->currentData().toUInt();
    // Equal numbers would make the service add a loopback instead of a pair.
    m_ok->setEnabled(port1 != 0 && port2 != 0 && port1 != port2);
}

void CAddNewPortsDlg::OnAdvanced() {
    CPortPropertySheet sheet(kTextPortPairProperties, this);
    // The connection text serves as a printf format and must take two strings, port 1 first.
    // asprintf reads %s arguments as UTF-8, and the temporary byte arrays live until the whole
    // expression ends.
    sheet.General()->ConnectionText =
        QString::asprintf(DialogText(kTextVirtualConnection).toUtf8().constData(),
                          DialogText(kTextComName, PortNo1).toUtf8().constData(),
                          DialogText(kTextComName, PortNo2).toUtf8().constData());
    sheet.General()->BitrateEmulation = BitrateEmulation != 0;
    sheet.Pinout()->Pinout = Pinout;
    sheet.Pinout()->DtrToDcd = DtrToDcd != 0;
    sheet.Pinout()->DtrToRi = DtrToRi != 0;
    sheet.Pinout()->IsLoopback = false;
    // The options are written back only after the sheet is accepted; otherwise the members keep
    // their values.
    if (!sheet.Run()) {
        return;
    }
    BitrateEmulation = sheet.General()->BitrateEmulation ? 1 : 0;
    Pinout = sheet.Pinout()->Pinout;
    DtrToDcd = sheet.Pinout()->DtrToDcd ? 1 : 0;
    DtrToRi = sheet.Pinout()->DtrToRi ? 1 : 0;
}

// Repeats the test behind the OK button, since accept can also be called directly. On refusal the
// button is brought up to date and the dialog stays open.
void CAddNewPortsDlg::accept() {
    const std::uint32_t port1 = m_list1->currentData().toUInt();
    const std::uint32_t port2 = m_list2->currentData().toUInt();
    if (port1 == 0 || port2 == 0 || port1 == port2) {
        UpdateOkButton();
        return;
    }
    PortNo1 = port1;
    PortNo2 = port2;
    QDialog::accept();
}

}  // namespace zelk
