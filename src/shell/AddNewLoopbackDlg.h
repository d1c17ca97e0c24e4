// CAddNewLoopbackDlg: the modal dialog of "Add Loopback Plug...": one list of the free COM
// numbers (as the pair dialog offers them), a proposal, and "Advanced..." for the plug's options.
// The frame reads the members after OK.
#pragma once

#include <QDialog>
#include <cstdint>

class QComboBox;
class QPushButton;

namespace zelk {

class CZelkShellIface;

class CAddNewLoopbackDlg : public QDialog {
    Q_OBJECT
public:
    CAddNewLoopbackDlg(const CZelkShellIface& model, QWidget* owner);

    std::uint32_t Port = 0;
    std::uint32_t BitrateEmulation = 0;
    std::uint32_t DtrToDcd = 1;
    std::uint32_t DtrToRi = 0;

    void OnInitDialog();
    void OnAdvanced();
    int exec() override;
    void accept() override;

    QComboBox* List() const { return m_list; }
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* AdvancedButton() const { return m_advanced; }

private:
    const CZelkShellIface& m_model;
    QComboBox* m_list;
    QPushButton* m_advanced;
    QPushButton* m_ok;
    bool m_initialised = false;
};

}  // namespace zelk
