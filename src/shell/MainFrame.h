// CMainFrame: the manager's only top-level window: the menus, the toolbar and the port tree. It
// turns commands into API calls and dialogs, follows the model's queued events to keep the tree
// current, stays resident (hidden) when closed, and remembers its size per user.
#pragma once

#include <QMainWindow>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>

#include "src/shell/ProgramSettings.h"
#include "src/shell/ShellDialogs.h"

class QAction;
class QMenu;

namespace zelk {

class CMainDlg;
class CMFCToolBarExt;
class CZelkShellIface;

// Command ids of the menus and the toolbar.
enum CommandId : std::uint32_t {
    kCmdEnableToggle = 32773,
    kCmdPortAdd = 32776,
    kCmdPortRemove = 32777,
    kCmdHelpOnTheWeb = 32778,
    kCmdHelpContents = 32780,
    kCmdPortsEnabled = 32782,
    kCmdPortsDisabled = 32783,
    kCmdPreferences = 32784,
    kCmdHelpForum = 32787,
    kCmdPortProperties = 32788,
    kCmdPortRemoveAll = 32789,
    kCmdPortAddLoopback = 32790,
    kCmdCheckNewVersion = 32786,
    kCmdAbout = 57664,
    kCmdExit = 57665,
};

// The smallest size the window can be made, in design pixels.
inline constexpr std::uint32_t kMinimumWidth = 430;
inline constexpr std::uint32_t kMinimumHeight = 320;

// The web hosts of the caption and the Help menu.
inline constexpr char kMakerWebHost[] = "www.quillomark.example";
inline constexpr char kProductWebHost[] = "tandemix.quillomark.example";

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // helpFile: the HTML help page installed beside the program.
    CMainFrame(CZelkShellIface& model, QString helpFile, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // Replaces the dialogs hook (the base form opens no dialog).
    void SetDialogs(std::unique_ptr<CShellDialogs> dialogs);

    CMainDlg* MainDlg() const { return m_dlg; }
    CMFCToolBarExt* ToolBar() const { return m_toolBar; }
    QAction* Action(std::uint32_t command) const;
    QMenu* ContextMenu() const { return m_contextMenu; }

    // The private messages.
    void OnRefreshPorts();
    void OnRefreshPortSettings(std::uint32_t portNo1, std::uint32_t portNo2);
    void OpenShell();
    void ExitShell();

    // Commands.
    void OnPortAdd();
    void OnPortAddloopback();
    void OnPortRemove();
    void OnPortRemoveall();
    void OnPortProperties();
    void OnSettingsPortsenabled();
    void OnSettingsPortsdisabled();
    void OnSettingsEnableports();
    void OnSettingsPreferences();
    void OnProgramCheckfornewversion();
    void OnHelpContents();
    void OnAppAbout();

    void EnablePorts(bool enable);
    void UpdateEnableButton();
    // The enable and check rules of every command, applied now.
    void UpdateCommands();

    // The size restored from CxSize and CySize (design pixels, at least the minimum).
    static QSize RestoredSize(const CQmShellSettings& settings);
    bool DoNotRefreshPortState() const { return m_doNotRefreshPortState; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QAction* MakeAction(std::uint32_t command, const QString& text, void (CMainFrame::*handler)());
    void BuildMenus();
    void SaveSize();
    void ExitProgram(int code);

    CZelkShellIface& m_model;
    QString m_helpFile;
    CProgramSettings m_settings;
    std::unique_ptr<CShellDialogs> m_dialogs;
    CMainDlg* m_dlg = nullptr;
    CMFCToolBarExt* m_toolBar = nullptr;
    QMenu* m_contextMenu = nullptr;
    std::map<std::uint32_t, QAction*> m_actions;
    bool m_doNotRefreshPortState = false;
    bool m_exiting = false;
    bool m_sizeRestored = false;
};

}  // namespace zelk
