// CUpdateCheckDialogs: the frame's dialogs hook with the update check in it: "Check for New
// Version" runs CUpdateCheck::StartUpdateCheck; every other dialog is the inner hook's.
#pragma once

#include <memory>

#include "src/shell/ShellDialogs.h"
#include "src/shell/UpdateCheck.h"

namespace zelk {

class CUpdateCheckDialogs : public CShellDialogs {
public:
    explicit CUpdateCheckDialogs(CUpdateCheck& check,
                                 std::unique_ptr<CShellDialogs> inner = nullptr)
        : m_check(check), m_inner(inner ? std::move(inner) : std::make_unique<CShellDialogs>()) {}

    bool RunAddPairDialog(QWidget* owner, AddPairValues* values) override {
        return m_inner->RunAddPairDialog(owner, values);
    }
    bool RunAddLoopbackDialog(QWidget* owner, AddPairValues* values) override {
        return m_inner->RunAddLoopbackDialog(owner, values);
    }
    void ShowProperties(QWidget* owner, PortItemData item) override {
        m_inner->ShowProperties(owner, item);
    }
    void ShowPreferences(QWidget* owner) override { m_inner->ShowPreferences(owner); }
    void ShowAbout(QWidget* owner) override { m_inner->ShowAbout(owner); }
    void StartUpdateCheck(bool interactive) override { m_check.StartUpdateCheck(interactive); }

private:
    CUpdateCheck& m_check;
    std::unique_ptr<CShellDialogs> m_inner;
};

}  // namespace zelk
