/*
 * Shows the model's port records as a one-level tree under a root item. A full rebuild
 * (RefreshPorts) and a patch of one pair (RefreshPort) both turn a record into text, icon and key
 * with GetPairItemInfo and write them with SetItem. The packed port numbers stored in each item
 * are its identity: finding an item and keeping the selection across a rebuild both compare them.
 * The root has to exist before pairs are inserted, which the rebuild at the end of the constructor
 * sees to.
 */
#include "src/shell/MainDlg.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "src/shell/DisplayUtils.h"
#include "src/shell/ShellLog.h"
#include "src/shell/ShellTexts.h"

namespace zelk {

namespace {

// The text itself is the printf format, so it must hold exactly one conversion, for an unsigned
// number.
QString Formatted(std::uint32_t textId, std::uint32_t number) {
    return QString::asprintf(ShellText(textId).toUtf8().constData(), number);
}

// Only the record's own PortNo1 is named, so the text of a pair needs the partner's record as
// well.
QString PortName(const PortRecord& record) {
    return Formatted(record.Overlapped != 0 ? kTextComNameOverlapped : kTextComName,
                     record.Pair.PortNo1);
}

PortItemData DataOf(const QTreeWidgetItem* item) {
    return PortItemData::FromPacked(item->data(0, kItemDataRole).toULongLong());
}

}  // namespace

CMainDlg::CMainDlg(const CZelkShellIface& model, QWidget* parent)
    : QWidget(parent), m_model(model), m_tree(new QTreeWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_tree);
    m_tree->setObjectName(QStringLiteral("portTree"));
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setRootIsDecorated(false);
    m_tree->setItemsExpandable(false);  // expanded by the program, never collapsed by the user
    m_tree->setExpandsOnDoubleClick(false);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->setDragDropMode(QAbstractItemView::NoDragDrop);
    m_tree->setIconSize(QSize(ScaledSize(16), ScaledSize(16)));
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);

    // The order must follow IconRole, because SetItem uses the role's value as the index: Disabled
    // is 2 and so takes the third entry, kIconPortDisabled.
    const IconId ids[kIconRoles] = {kIconRoot,          kIconIdle,        kIconPortDisabled,
                                    kIconSecondOpened,  kIconFirstOpened, kIconBothOpened,
                                    kIconLoopbackOpened};
    for (std::size_t role = 0; role < kIconRoles; ++role) {
        m_icons[role] = LoadScaledIcon(ids[role], 16, 16);
    }

    connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (item != nullptr) {
            emit PropertiesRequested();
        }
    });
    connect(m_tree, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QTreeWidgetItem* item = m_tree->itemAt(at);
        if (item == nullptr) {
            return;  // a click elsewhere shows no menu
        }
        // Selected before the signal goes out, since the menu's commands act on the selected item.
        // The position is relative to the viewport, hence the mapping through it.
        m_tree->setCurrentItem(item);
        emit ContextMenuRequested(m_tree->viewport()->mapToGlobal(at));
    });
    connect(m_tree, &QTreeWidget::itemSelectionChanged, this, &CMainDlg::SelectionChanged);
    RefreshPorts();
}

QTreeWidgetItem* CMainDlg::Root() const {
    return m_tree->topLevelItemCount() > 0 ? m_tree->topLevelItem(0) : nullptr;
}

std::optional<PortItemData> CMainDlg::SelectedData() const {
    const QList<QTreeWidgetItem*> selected = m_tree->selectedItems();
    if (selected.isEmpty()) {
        return std::nullopt;
    }
    return DataOf(selected.front());
}

bool CMainDlg::RootHasChildren() const {
    const QTreeWidgetItem* root = Root();
    return root != nullptr && root->childCount() > 0;
}

// Builds what an item shows. For an enabled pair the icon comes from the open state of both
// records: with PortNo1 = 3 open and its partner 4 closed it is FirstOpened, the other way round
// SecondOpened. A PortNo2 of 0 marks a loopback, which has only an open and an idle icon.
PairItemInfo CMainDlg::GetPairItemInfo(const PortRecord& record) const {
    PairItemInfo info;
    const std::uint32_t partner = record.Pair.PortNo2;
    PortRecord second;
    if (partner != 0) {
        // A partner missing from the model stays all zero and reads COM0.
        if (!m_model.GetPortRecord(partner, &second)) {
            second = PortRecord{};
        }
        info.text = QString::asprintf(ShellText(kTextVirtualConnection).toUtf8().constData(),
                                      PortName(record).toUtf8().constData(),
                                      PortName(second).toUtf8().constData());
    } else {
        info.text = Formatted(record.Overlapped != 0 ? kTextLoopbackOverlapped : kTextLoopback,
                              record.Pair.PortNo1);
    }
    // Disabled outranks the open state: the icon no longer tells which port is open, and the text
    // gets a suffix.
    if (record.Enabled == 0) {
        info.icon = IconRole::Disabled;
        info.text += ShellText(kTextDisabledSuffix);
    } else if (partner != 0) {
        const bool first = record.PortOpened != 0;
        const bool other = second.PortOpened != 0;
        info.icon = first && other ? IconRole::BothOpened
                    : first        ? IconRole::FirstOpened
                    : other        ? IconRole::SecondOpened
                                   : IconRole::Idle;
    } else {
        info.icon = record.PortOpened != 0 ? IconRole::LoopbackOpened : IconRole::Idle;
    }
    info.data = {record.Pair.PortNo1, partner};
    return info;
}

void CMainDlg::SetItem(QTreeWidgetItem* item, const PairItemInfo& info) const {
    item->setText(0, info.text);
    item->setIcon(0, m_icons[static_cast<std::size_t>(info.icon)]);
    // The role is stored beside the icon, because a QIcon cannot be asked which role it stands
    // for.
    item->setData(0, kIconRoleRole, static_cast<int>(info.icon));
    item->setData(0, kItemDataRole, info.data.Packed());
}

QTreeWidgetItem* CMainDlg::InsertItem(const PairItemInfo& info) {
    // The constructor attaches the item to the root, which then owns it, so the root must already
    // be there.
    auto* item = new QTreeWidgetItem(Root());
    SetItem(item, info);
    return item;
}

void CMainDlg::RefreshPorts() {
    // Taken as a value before clear() deletes the items, since a pointer to the selected item
    // would not survive the rebuild.
    const std::optional<PortItemData> remembered = SelectedData();
    const std::vector<PortRecord> snapshot = m_model.GetPortList();
    m_tree->clear();
    auto* root = new QTreeWidgetItem(m_tree);
    // While the service cannot be reached the root says so, and the pairs below show as unplugged.
    const QString rootText = m_model.Reachable()
                                 ? ShellText(kTextMyComputer)
                                 : ShellText(kTextMyComputer) + QStringLiteral(" - ") +
                                       ShellText(kTextServiceNotRunning);
    SetItem(root, {rootText, IconRole::Root, {}});
    // The root stays selected when nothing was selected before or the remembered pair is gone.
    QTreeWidgetItem* select = root;
    for (const PortRecord& record : snapshot) {
        if (record.Physical != 0) {
            continue;
        }
        QTreeWidgetItem* item = InsertItem(GetPairItemInfo(record));
        if (remembered && DataOf(item) == *remembered) {
            select = item;
        }
    }
    root->setExpanded(true);
    m_tree->setCurrentItem(select);
}

// Brings one pair in line with the model: a virtual record updates its item or adds one, while a
// missing or physical record means that the item has to go.
void CMainDlg::RefreshPort(std::uint32_t portNo1, std::uint32_t portNo2) {
    PortRecord record;
    if (m_model.GetPortRecord(portNo1, &record) && record.Physical == 0) {
        if (!UpdatePairItem(record)) {
            ShellLog(IQmLogger::kError,
                     "CMainDlg::RefreshPort:  (%u): Add item of pair: PortNo1(%u) PortNo2(%u) "
                     "failed.",
                     0u, portNo1, portNo2);
        }
        return;
    }
    // Loopback items carry 0 as their partner, so a request for (7, 7) has to look for {7, 0}.
    QTreeWidgetItem* item = FindPairItem(portNo1, portNo2 == portNo1 ? 0 : portNo2, nullptr);
    // A search without a parent visits the root too; this check keeps the root from being deleted
    // along with all its children.
    if (item == nullptr || item == Root()) {
        ShellLog(IQmLogger::kError,
                 "CMainDlg::RefreshPort:  (%u): Delete item of pair: PortNo1(%u) PortNo2(%u) "
                 "failed.",
                 0u, portNo1, portNo2);
        return;
    }
    // Deleting the item also takes it out of the tree.
    delete item;
}

bool CMainDlg::UpdatePairItem(const PortRecord& record) {
    const PairItemInfo info = GetPairItemInfo(record);
    QTreeWidgetItem* root = Root();
    if (root == nullptr) {
        return false;
    }
    // Both numbers must match for an item to be reused; otherwise a new one is inserted.
    QTreeWidgetItem* item = FindPairItem(info.data.PortNo1, info.data.PortNo2, root);
    if (item != nullptr) {
        SetItem(item, info);
    } else {
        InsertItem(info);
    }
    root->setExpanded(true);
    return true;
}

QTreeWidgetItem* CMainDlg::FindPairItem(std::uint32_t portNo1, std::uint32_t portNo2,
                                        QTreeWidgetItem* parent) const {
    const PortItemData wanted{portNo1, portNo2};
    if (parent != nullptr) {
        for (int i = 0; i < parent->childCount(); ++i) {
            if (DataOf(parent->child(i)) == wanted) {
                return parent->child(i);
            }
        }
        return nullptr;
    }
    for (QTreeWidgetItemIterator it(m_tree); *it != nullptr; ++it) {
        if (DataOf(*it) == wanted) {
            return *it;
        }
    }
    return nullptr;
}

}  // namespace zelk
