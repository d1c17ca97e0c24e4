// CAddNewPortsDlg: the modal dialog of "Add Pair...": two lists of the COM numbers no virtual
// port uses (up to the user's MaxPortNo; a number a physical port carries is marked overlapped),
// proposals for both, and "Advanced..." for the pair's options. The frame reads the members
// after OK; the dialog itself changes nothing.
//
// The two lists never hold the other's choice, and every refill re-takes the free numbers: a
// number another client took meanwhile disappears, and a choice that vanished is proposed anew,
// never as the other list's number. OK is disabled while the two choices are equal.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <map>

class QComboBox;
class QDialogButtonBox;
class QGridLayout;
class QLabel;
class QPushButton;

namespace zelk {

class CZelkShellIface;

// COM number to overlapped flag, ascending.
using FreePortMap = std::map<std::uint32_t, std::uint32_t>;

// The first number whose flag is clear, else the first number; `except` is never proposed. 0
// when the map holds nothing else.
std::uint32_t ProposePort(const FreePortMap& free, std::uint32_t except = 0);
// Fills the list with the numbers ("COM5", "COM1 (Overlapped)"), item data the number, and
// selects `selected` (the first item when it is not listed). Signals are blocked meanwhile.
void FillPortList(QComboBox* list, const FreePortMap& free, std::uint32_t selected);
// The single "none" item, data 0.
void FillNoneItem(QComboBox* list);
// The frame both add dialogs share: the red side banner on the left; on the right the title in
// its large font, the dialog's fields, a rule and its buttons.
void LayOutAddDialog(QDialog* dialog, const QString& title, QGridLayout* fields,
                     QDialogButtonBox* buttons);

class CAddNewPortsDlg : public QDialog {
    Q_OBJECT
public:
    CAddNewPortsDlg(const CZelkShellIface& model, QWidget* owner);

    std::uint32_t PortNo2 = 0;
    std::uint32_t PortNo1 = 0;
    std::uint32_t BitrateEmulation = 0;
    std::uint32_t Pinout = 0;
    std::uint32_t DtrToDcd = 1;
    std::uint32_t DtrToRi = 0;

    // Fills the lists; run by exec before the dialog shows (tests call it directly).
    void OnInitDialog();
    void FillPortLists();
    void OnSelectionChanged();
    void OnAdvanced();
    int exec() override;
    void accept() override;

    QComboBox* List1() const { return m_list1; }
    QComboBox* List2() const { return m_list2; }
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* AdvancedButton() const { return m_advanced; }

private:
    void UpdateOkButton();

    const CZelkShellIface& m_model;
    QComboBox* m_list1;
    QComboBox* m_list2;
    QPushButton* m_advanced;
    QPushButton* m_ok;
    bool m_initialised = false;
};

}  // namespace zelk
