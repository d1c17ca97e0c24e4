// CMainDlg: the main window's content, one tree: "My Computer" and under it one item per pair and
// per loopback in ascending port order, with a text and an icon that tell whether it is enabled
// and which of its ports an application has open. Rebuilt or patched from the model; physical
// ports are in the model but never in the tree. Items can be expanded, never collapsed. While the
// service cannot be reached, the root reads "My Computer - Service is not running" and every pair
// shows disabled.
#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <optional>

#include "src/shell/PortItemData.h"
#include "src/shell/ZelkShellIface.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace zelk {

// The icon of an item, one per role.
enum class IconRole {
    Root,
    Idle,
    Disabled,
    SecondOpened,
    FirstOpened,
    BothOpened,
    LoopbackOpened,
};
inline constexpr std::size_t kIconRoles = 7;

// Item roles: the packed PortItemData, and the IconRole shown.
inline constexpr int kItemDataRole = Qt::UserRole;
inline constexpr int kIconRoleRole = Qt::UserRole + 1;

struct PairItemInfo {
    QString text;
    IconRole icon = IconRole::Idle;
    PortItemData data;
};

class CMainDlg : public QWidget {
    Q_OBJECT
public:
    CMainDlg(const CZelkShellIface& model, QWidget* parent = nullptr);

    void RefreshPorts();
    void RefreshPort(std::uint32_t portNo1, std::uint32_t portNo2);
    PairItemInfo GetPairItemInfo(const PortRecord& record) const;
    bool UpdatePairItem(const PortRecord& record);
    // Among the parent's children, or with no parent depth first through the whole tree.
    QTreeWidgetItem* FindPairItem(std::uint32_t portNo1, std::uint32_t portNo2,
                                  QTreeWidgetItem* parent) const;

    QTreeWidget* Tree() const { return m_tree; }
    QTreeWidgetItem* Root() const;
    // The selected item's data, or nothing when no item is selected.
    std::optional<PortItemData> SelectedData() const;
    bool RootHasChildren() const;

signals:
    // A double click on an item: the property sheet.
    void PropertiesRequested();
    // A right click on an item, which is selected now: the context menu at that screen position.
    void ContextMenuRequested(const QPoint& globalPosition);
    void SelectionChanged();

private:
    QTreeWidgetItem* InsertItem(const PairItemInfo& info);
    void SetItem(QTreeWidgetItem* item, const PairItemInfo& info) const;

    const CZelkShellIface& m_model;
    QTreeWidget* m_tree;
    std::array<QIcon, kIconRoles> m_icons;  // the image list, by role
};

}  // namespace zelk
