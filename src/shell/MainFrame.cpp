/*
 * Ties the main window together: menu and toolbar actions call handlers here, which check the
 * model, ask the user and then change ports through the model or its API. The handlers do not edit
 * the tree themselves; the model's refresh events do that through OnRefreshPorts and
 * OnRefreshPortSettings. Closing the window only hides it, unless ExitShell has set m_exiting.
 * While it is hidden or minimized, m_doNotRefreshPortState holds back full rebuilds, and OpenShell
 * or a restore catches up. Actions are kept by command number, so they must be built before
 * UpdateCommands runs.
 */
#include "src/shell/MainFrame.h"

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QUrl>
#include <algorithm>

#include "common/OkvException.h"
#include "src/shell/DisplayUtils.h"
#include "src/shell/MFCToolBarExt.h"
#include "src/shell/MainDlg.h"
#include "src/shell/ShellEvents.h"
#include "src/shell/ShellLog.h"
#include "src/shell/ShellTexts.h"
#include "src/shell/ZelkShellIface.h"

namespace zelk {

namespace {

constexpr std::uint32_t kDebug = IQmLogger::kDebug;
constexpr std::uint32_t kError = IQmLogger::kError;

// Nothing is put between the two parts, so the path has to begin with a slash.
QString WebAddress(const char* host, const char* path) {
    return QStringLiteral("https://%1%2").arg(QLatin1String(host), QLatin1String(path));
}

}  // namespace

// The order of the steps matters. The tree comes before the menus, the menus before the toolbar
// that borrows their actions, and all of them before the signals are connected, because
// UpdateCommands uses the tree and the actions without null checks.
CMainFrame::CMainFrame(CZelkShellIface& model, QString helpFile, QWidget* parent)
    : QMainWindow(parent),
      m_model(model),
      m_helpFile(std::move(helpFile)),
      m_settings(&model.Api()),
      m_dialogs(std::make_unique<CShellDialogs>()) {
    ShellLog(kDebug, "CMainFrame::OnCreate:  (%u): ...", 0u);
    setObjectName(QStringLiteral("mainFrame"));
    setWindowIcon(LoadScaledIcon(kIconProgram, 32, 32));
    m_dlg = new CMainDlg(m_model, this);
    setCentralWidget(m_dlg);
    BuildMenus();
    m_toolBar = new CMFCToolBarExt(this);
    // The toggle appears in no menu, so BuildMenus does not make it.
    auto* toggle = MakeAction(kCmdEnableToggle, CommandText(kCmdEnableToggle),
                              &CMainFrame::OnSettingsEnableports);
    m_toolBar->CreateToolbar(Action(kCmdPortAdd), Action(kCmdPortRemove),
                             Action(kCmdPortProperties), toggle, Action(kCmdHelpContents));
    addToolBar(Qt::TopToolBarArea, m_toolBar);
    setWindowTitle(
        QStringLiteral("%1 - %2").arg(QLatin1String(kProductName), QLatin1String(kMakerWebHost)));

    setMinimumSize(ScaledSize(kMinimumWidth), ScaledSize(kMinimumHeight));
    // The stored size is in unscaled units: a width of 800 at a display scale of 1.5 opens as 1200
    // pixels.
    const QSize size = RestoredSize(m_settings);
    const double scale = DisplayScaleFactor();
    resize(static_cast<int>(size.width() * scale), static_cast<int>(size.height() * scale));
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // From here on resizeEvent may save the size; the resize calls above must not overwrite the
    // stored one.
    m_sizeRestored = true;

    connect(m_model.Events(), &CShellEvents::RefreshPorts, this, &CMainFrame::OnRefreshPorts);
    connect(m_model.Events(), &CShellEvents::RefreshPortSettings, this,
            &CMainFrame::OnRefreshPortSettings);
    connect(m_dlg, &CMainDlg::PropertiesRequested, this, &CMainFrame::OnPortProperties);
    connect(m_dlg, &CMainDlg::SelectionChanged, this, &CMainFrame::UpdateCommands);
    connect(m_dlg, &CMainDlg::ContextMenuRequested, this, [this](const QPoint& at) {
        UpdateCommands();
        m_contextMenu->popup(at);
    });

    m_model.ForceRefreshAppState();
    // The toolbar starts with the disabled image, so it is matched to the model once here.
    UpdateEnableButton();
    UpdateCommands();
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::SetDialogs(std::unique_ptr<CShellDialogs> dialogs) {
    // A null argument brings back the standard dialogs, so the handlers can use m_dialogs without
    // a check.
    m_dialogs = dialogs ? std::move(dialogs) : std::make_unique<CShellDialogs>();
    UpdateCommands();
}

QAction* CMainFrame::Action(std::uint32_t command) const {
    const auto found = m_actions.find(command);
    return found != m_actions.end() ? found->second : nullptr;
}

// Creates an action owned by the window and files it under its command number, where Action()
// finds it. A null handler means that the caller connects the action itself.
QAction* CMainFrame::MakeAction(std::uint32_t command, const QString& text,
                                void (CMainFrame::*handler)()) {
    auto* action = new QAction(text, this);
    action->setObjectName(QStringLiteral("cmd%1").arg(command));
    if (handler != nullptr) {
        connect(action, &QAction::triggered, this, handler);
    }
    m_actions[command] = action;
    return action;
}

// Each command gets one action, which the context menu and the toolbar reuse, so enabling or
// disabling it once shows in every place.
void CMainFrame::BuildMenus() {
    QMenu* program = menuBar()->addMenu(MenuText(kMenuProgram));
    program->addAction(MakeAction(kCmdCheckNewVersion, MenuText(kMenuCheckNewVersion),
                                  &CMainFrame::OnProgramCheckfornewversion));
    // Exit closes the window, which only hides it.
    QAction* exit = MakeAction(kCmdExit, MenuText(kMenuExit), nullptr);
    connect(exit, &QAction::triggered, this, &QWidget::close);
    program->addAction(exit);

    QMenu* port = menuBar()->addMenu(MenuText(kMenuPort));
    port->addAction(MakeAction(kCmdPortAdd, MenuText(kMenuAddPair), &CMainFrame::OnPortAdd));
    port->addAction(MakeAction(kCmdPortAddLoopback, MenuText(kMenuAddLoopback),
                               &CMainFrame::OnPortAddloopback));
    port->addAction(MakeAction(kCmdPortRemove, MenuText(kMenuRemove), &CMainFrame::OnPortRemove));
    port->addAction(
        MakeAction(kCmdPortRemoveAll, MenuText(kMenuRemoveAll), &CMainFrame::OnPortRemoveall));
    port->addSeparator();
    port->addAction(
        MakeAction(kCmdPortProperties, MenuText(kMenuProperties), &CMainFrame::OnPortProperties));

    QMenu* settings = menuBar()->addMenu(MenuText(kMenuSettings));
    settings->addAction(MakeAction(kCmdPortsEnabled, MenuText(kMenuPortsEnabled),
                                   &CMainFrame::OnSettingsPortsenabled));
    settings->addAction(MakeAction(kCmdPortsDisabled, MenuText(kMenuPortsDisabled),
                                   &CMainFrame::OnSettingsPortsdisabled));
    // These two are not in an exclusive group, so a click flips the check mark of the clicked one
    // by itself. UpdateCommands sets both again from the model.
    Action(kCmdPortsEnabled)->setCheckable(true);
    Action(kCmdPortsDisabled)->setCheckable(true);
    settings->addSeparator();
    settings->addAction(MakeAction(kCmdPreferences, MenuText(kMenuPreferences),
                                   &CMainFrame::OnSettingsPreferences));

    QMenu* help = menuBar()->addMenu(MenuText(kMenuHelp));
    help->addAction(
        MakeAction(kCmdHelpContents, MenuText(kMenuContents), &CMainFrame::OnHelpContents));
    QAction* forum = MakeAction(kCmdHelpForum, MenuText(kMenuOnlineForum), nullptr);
    connect(forum, &QAction::triggered, this, [] {
        QDesktopServices::openUrl(QUrl(WebAddress(kMakerWebHost, "/forum/?rf=zelk&ver=5.9.5")));
    });
    help->addAction(forum);
    QAction* web = MakeAction(
        kCmdHelpOnTheWeb,
        QStringLiteral("%1 %2").arg(QLatin1String(kProductName), MenuText(kMenuOnTheWeb)), nullptr);
    connect(web, &QAction::triggered, this, [] {
        QDesktopServices::openUrl(QUrl(WebAddress(kProductWebHost, "/?rf=zelk&ver=5.9.5")));
    });
    help->addAction(web);
    help->addSeparator();
    help->addAction(MakeAction(
        kCmdAbout,
        QStringLiteral("%1 %2...").arg(MenuText(kMenuAbout), QLatin1String(kProductName)),
        &CMainFrame::OnAppAbout));

    m_contextMenu = new QMenu(MenuText(kMenuContext), this);
    m_contextMenu->addAction(Action(kCmdPortRemove));
    m_contextMenu->addAction(Action(kCmdPortRemoveAll));
    m_contextMenu->addSeparator();
    m_contextMenu->addAction(Action(kCmdPortProperties));
    m_contextMenu->setDefaultAction(Action(kCmdPortProperties));

    // The state is worked out again just before a menu opens, so it does not depend on an earlier
    // event having arrived.
    for (QMenu* menu : {program, port, settings, help, m_contextMenu}) {
        connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommands);
    }
}

// Derives the state of the commands from the selection and the model. With the root selected and
// two pairs present, Remove and Properties are off but Remove All stays on, as it depends only on
// the model's count.
void CMainFrame::UpdateCommands() {
    const std::optional<PortItemData> selected = m_dlg->SelectedData();
    const bool pairSelected = selected && !selected->IsRoot();
    const bool enabled = m_model.Enabled() != 0;
    Action(kCmdPortRemove)->setEnabled(m_dlg->RootHasChildren() && pairSelected);
    Action(kCmdPortRemoveAll)->setEnabled(m_model.VirtualPortCount() != 0);
    Action(kCmdPortProperties)->setEnabled(pairSelected);
    Action(kCmdPortsEnabled)->setChecked(enabled);
    Action(kCmdPortsDisabled)->setChecked(!enabled);
}

void CMainFrame::UpdateEnableButton() {
    m_toolBar->SetEnableImage(m_model.Enabled() != 0);
}

void CMainFrame::OnRefreshPorts() {
    ShellLog(IQmLogger::kTrace,
             "CMainFrame::DefWindowProcW: (602): WM_REFRESHPORTS - m_bDoNotRefreshPortState = %d",
             m_doNotRefreshPortState ? 1 : 0);
    // A hidden or minimized window skips the rebuild; the commands are still updated below.
    if (!m_doNotRefreshPortState) {
        m_dlg->RefreshPorts();
        UpdateEnableButton();
    }
    UpdateCommands();
}

void CMainFrame::OnRefreshPortSettings(std::uint32_t portNo1, std::uint32_t portNo2) {
    ShellLog(IQmLogger::kTrace, "CMainFrame::DefWindowProcW: (613): WM_REFRESHPORTSETTINGS");
    // Only one item is patched here, and m_doNotRefreshPortState is not consulted.
    m_dlg->RefreshPort(portNo1, portNo2);
    UpdateEnableButton();
    UpdateCommands();
}

// Brings the window to the front. The flag is cleared and the tree rebuilt before show(), so the
// window does not appear with contents from before it was hidden.
void CMainFrame::OpenShell() {
    m_doNotRefreshPortState = false;
    m_dlg->RefreshPorts();
    UpdateEnableButton();
    UpdateCommands();
    ShellLog(kDebug, "CMainFrame::OpenShell:  (%u): ...", 0u);
    show();
    // show() alone would leave a minimized window minimized, so that bit is removed while others,
    // such as maximized, are kept.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void CMainFrame::ExitShell() {
    ShellLog(kDebug, "CMainFrame::ExitProgram:  (%u): Exit(%d)", 0u, 1);
    // Must be set before close(), because closeEvent reads it to tell a real exit from hiding.
    m_exiting = true;
    close();
}

// Hides the window and stops full rebuilds until OpenShell; the process is not ended here, and the
// code is only logged.
void CMainFrame::ExitProgram(int code) {
    ShellLog(kDebug, "CMainFrame::ExitProgram:  (%u): Exit(%d)", 0u, code);
    m_doNotRefreshPortState = true;
    hide();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    if (m_exiting) {
        event->accept();
        return;
    }
    // Closing only hides the window; the program stays until it is told to exit.
    event->ignore();
    ExitProgram(0);
}

void CMainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) {
        return;
    }
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    // Minimizing pauses rebuilds, and leaving the minimized state catches up at once. A change
    // from normal to maximized matches neither branch and costs no rebuild.
    if (isMinimized()) {
        m_doNotRefreshPortState = true;
    } else if (change->oldState() & Qt::WindowMinimized) {
        m_doNotRefreshPortState = false;
        m_dlg->RefreshPorts();
        UpdateEnableButton();
        UpdateCommands();
    }
}

// Reads the saved size in unscaled units. A missing value, or one at or below the minimum, becomes
// the minimum, and each side is handled on its own.
QSize CMainFrame::RestoredSize(const CQmShellSettings& settings) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (!settings.ReadDword("CxSize", &width) || width <= kMinimumWidth) {
        width = kMinimumWidth;
    }
    if (!settings.ReadDword("CySize", &height) || height <= kMinimumHeight) {
        height = kMinimumHeight;
    }
    // The largest size a window can have; a bigger stored value is taken as that.
    constexpr std::uint32_t kLargest = 16384;
    // Limited before the cast to int: a stored 4294967295 becomes 16384 and not a negative size.
    return QSize(static_cast<int>(std::min(width, kLargest)),
                 static_cast<int>(std::min(height, kLargest)));
}

void CMainFrame::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // Skips sizes the user did not choose: those set during construction, while hidden or while
    // minimized.
    if (m_sizeRestored && isVisible() && !isMinimized()) {
        SaveSize();
    }
}

// Reverses the scaling done in the constructor and rounds to the nearest unit: 901 pixels at a
// scale of 1.5 are stored as 601, which opens again as 901. The height is written only if the
// width could be.
void CMainFrame::SaveSize() {
    const double scale = DisplayScaleFactor();
    const auto width = static_cast<std::uint32_t>(this->width() / scale + 0.5);
    const auto height = static_cast<std::uint32_t>(this->height() / scale + 0.5);
    if (m_settings.WriteDword("CxSize", width)) {
        m_settings.WriteDword("CySize", height);
    }
}

// Switches all ports on or off and reports a failure. An unreachable service gets the plain
// message; any other code is wrapped in an exception object, which is not thrown but only passed
// to the message. On success nothing in the window is changed here.
void CMainFrame::EnablePorts(bool enable) {
    if (m_model.Api().QmZelkEnable(enable ? 1 : 0)) {
        return;
    }
    const std::uint32_t code = m_model.Api().QmZelkGetLastError();
    if (code == qmzelkErrorServiceUnavailable) {
        ShowErrorMessage(this, kTextCannotEnable);
        return;
    }
    ShowExceptionMessage(this, kTextCannotEnable, COkvException(code, "ZelkShellIface", 918));
}

void CMainFrame::OnSettingsPortsenabled() {
    EnablePorts(true);
    UpdateCommands();
}

void CMainFrame::OnSettingsPortsdisabled() {
    // Disabling is refused while an application has a virtual port open. Each way out calls
    // UpdateCommands, because the click has already flipped the check mark.
    if (m_model.Enabled() != 0 && m_model.AnyVirtualPortOpened()) {
        ShowErrorBox(this, ShellText(kTextCannotDisable));
        UpdateCommands();
        return;
    }
    EnablePorts(false);
    UpdateCommands();
}

// The toolbar toggle: it goes to the opposite of the model's state, under the same rule for open
// ports. The action has no check mark to put right, and its image follows with the next refresh
// event.
void CMainFrame::OnSettingsEnableports() {
    ShellLog(kDebug, "CMainFrame::OnSettingsEnableports:  (%u): ...", 0u);
    const bool enabled = m_model.Enabled() != 0;
    if (enabled && m_model.AnyVirtualPortOpened()) {
        ShowErrorBox(this, ShellText(kTextCannotDisable));
        return;
    }
    EnablePorts(!enabled);
}

void CMainFrame::OnPortAdd() {
    ShellLog(kDebug, "CMainFrame::OnPortAdd:  (%u): ...", 0u);
    AddPairValues values;
    // The values are used only when the dialog reports success; otherwise nothing is changed.
    if (!m_dialogs->RunAddPairDialog(this, &values)) {
        return;
    }
    try {
        m_model.AddPair(values.PortNo1, values.PortNo2, values.BitrateEmulation, values.Pinout,
                        values.DtrToDcd, values.DtrToRi);
    } catch (COkvException* caught) {
        // The exception arrives as a pointer, so it is handed to an owner that lives until the
        // message has been shown.
        const auto error = OwnException(caught);
        ShowExceptionMessage(this, kTextCannotAddPair, *error);
    }
}

void CMainFrame::OnPortAddloopback() {
    ShellLog(kDebug, "CMainFrame::OnPortAddloopback:  (%u): ...", 0u);
    AddPairValues values;
    if (!m_dialogs->RunAddLoopbackDialog(this, &values)) {
        return;
    }
    try {
        // A loopback has a single port, so PortNo2 and Pinout of the values are not passed on.
        m_model.AddLoopbackPort(values.PortNo1, values.BitrateEmulation, values.DtrToDcd,
                                values.DtrToRi);
    } catch (COkvException* caught) {
        const auto error = OwnException(caught);
        ShowExceptionMessage(this, kTextCannotAddPort, *error);
    }
}

void CMainFrame::OnPortRemove() {
    const std::optional<PortItemData> selected = m_dlg->SelectedData();
    // With no pair selected the command turns into removing all, which asks its own question.
    if (!selected || selected->IsRoot()) {
        OnPortRemoveall();
        return;
    }
    const std::uint32_t port1 = selected->PortNo1;
    const std::uint32_t port2 = selected->PortNo2;
    PortRecord record;
    // The tree can lag behind the model, so the pair is checked again: if {3, 4} is selected but
    // port 3 now has partner 9, nothing is removed.
    if (!m_model.GetVirtualRecord(port1, &record) || record.Pair.PortNo2 != port2) {
        return;
    }
    try {
        // Checked before the question, so the user is not asked to confirm a removal that would be
        // refused.
        if (m_model.IsPairOpened(port1, port2)) {
            ShowErrorBox(this, ShellText(kTextPairInUse));
            return;
        }
        if (!AskYesNo(this, ShellText(kTextAskRemovePair))) {
            return;
        }
        ShellLog(kDebug, "CZelkShellIface::RemovePair:  (%u): ...", 0u);
        if (!m_model.Api().QmZelkRemovePair(port1, port2)) {
            const std::uint32_t code = m_model.Api().QmZelkGetLastError();
            // The error code goes to the log; the message below is given only the general text.
            ShellLog(kError, "CZelkShellIface::RemovePair: (%u) failed. Err=%s", 0u,
                     ApiErrorName(code));
            ShowErrorMessage(this, kTextCannotRemovePair);
        }
    } catch (COkvException* caught) {
        const auto error = OwnException(caught);
        ShowExceptionMessage(this, kTextCannotRemovePair, *error);
    }
}

// One open virtual port is enough to block the whole removal. With no virtual ports it returns
// without a message, which also covers the call from OnPortRemove.
void CMainFrame::OnPortRemoveall() {
    if (m_model.VirtualPortCount() == 0) {
        return;
    }
    if (m_model.AnyVirtualPortOpened()) {
        ShowErrorBox(this, ShellText(kTextRemoveAllInUse));
        return;
    }
    if (!AskYesNo(this, ShellText(kTextAskRemoveAll))) {
        return;
    }
    ShellLog(kDebug, "CZelkShellIface::RemoveAll:  (%u): ...", 0u);
    if (!m_model.Api().QmZelkRemoveAll()) {
        const std::uint32_t code = m_model.Api().QmZelkGetLastError();
        ShellLog(kError, "CZelkShellIface::RemoveAll: (%u) failed. Err=%s", 0u, ApiErrorName(code));
        ShowErrorMessage(this, kTextCannotRemovePair);
    }
}

void CMainFrame::OnPortProperties() {
    const std::optional<PortItemData> selected = m_dlg->SelectedData();
    // Needed although the command is greyed for the root: a double click on any item, the root
    // included, arrives here directly.
    if (!selected || selected->IsRoot()) {
        return;
    }
    m_dialogs->ShowProperties(this, *selected);
}

void CMainFrame::OnSettingsPreferences() {
    m_dialogs->ShowPreferences(this);
}

void CMainFrame::OnProgramCheckfornewversion() {
    ShellLog(kDebug, "CMainFrame::OnProgramCheckfornewversion:  (%u): ...", 0u);
    m_dialogs->StartUpdateCheck(true);
}

void CMainFrame::OnAppAbout() {
    m_dialogs->ShowAbout(this);
}

void CMainFrame::OnHelpContents() {
    // The file is opened only if it exists; a missing file and a failed start of the viewer give
    // the same message.
    if (!QFileInfo(m_helpFile).isFile() ||
        !QDesktopServices::openUrl(QUrl::fromLocalFile(m_helpFile))) {
        ShowErrorBox(nullptr, ShellText(kTextCannotOpenHelp));
    }
}

}  // namespace zelk
