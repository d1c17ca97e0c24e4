// CZelkDialogs: the dialogs the main window's commands open: the add-pair and add-loopback
// dialogs, the property sheet of a pair or loopback (applied through the model), the
// Preferences sheet and the about box. The update check is not one of them: the about box's
// "Check for New Version" runs the hook given with SetUpdateCheck.
#pragma once

#include <QPointer>
#include <functional>

#include "src/shell/ShellDialogs.h"
#include "src/shell/StaticUrlLink.h"

namespace zelk {

class CAboutDlgEx;
class CGeneralOptionsPage;
class CQmShellSettings;
class CZelkShellIface;

// The values the about box shows.
inline constexpr char kVersionText[] = "5.9.5";
inline constexpr char kMakerName[] = "Quillomark";

class CZelkDialogs : public CShellDialogs {
public:
    explicit CZelkDialogs(CZelkShellIface& model);
    ~CZelkDialogs() override;

    bool RunAddPairDialog(QWidget* owner, AddPairValues* values) override;
    bool RunAddLoopbackDialog(QWidget* owner, AddPairValues* values) override;
    void ShowProperties(QWidget* owner, PortItemData item) override;
    void ShowPreferences(QWidget* owner) override;
    void ShowAbout(QWidget* owner) override;

    // The interactive update check the about box starts (none: its button is disabled).
    void SetUpdateCheck(std::function<void()> check) { m_updateCheck = std::move(check); }
    // Where the about box's links go (the desktop by default).
    void SetLinkOpener(LinkOpener opener) { m_opener = std::move(opener); }
    // Whether the user is an administrator (the process's credentials by default).
    void SetAdministratorCheck(std::function<bool()> check) { m_isAdmin = std::move(check); }

    // The page's starting values: the machine-wide value first, then the user's; a machine
    // value is read-only for a user who is not an administrator.
    static void InitOptionsPage(CGeneralOptionsPage* page, const CQmShellSettings& settings,
                                bool isAdmin);
    // The open about box, if any.
    CAboutDlgEx* OpenAbout() const;

private:
    CZelkShellIface& m_model;
    std::function<void()> m_updateCheck;
    LinkOpener m_opener;
    std::function<bool()> m_isAdmin;
    QPointer<CAboutDlgEx> m_about;
};

}  // namespace zelk
