/*
 * Turns the command line into switches and takes the process from start to exit code. RunZelkShell
 * sets up the logger, then handles one of three cases: switching the update check off, telling a
 * running instance to exit, or claiming the instance channel and entering RunWindow. RunWindow
 * builds the model, the frame and the update check in that order, does the first full read and
 * runs the message loop. Failures thrown as COkvException pointers on the way meet in one handler
 * that shows them and sets the exit code.
 */
#include "src/shell/ZelkShellApp.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QWindow>
#include <memory>

#include "common/OkvException.h"
#include "common/QmLoggerFactory.h"
#include "src/shell/DialogTestHooks.h"
#include "src/shell/DisplayUtils.h"
#include "src/shell/InstanceChannel.h"
#include "src/shell/MFCToolBarExt.h"
#include "src/shell/MainDlg.h"
#include "src/shell/MainFrame.h"
#include "src/shell/ProgramSettings.h"
#include "src/shell/ShellLog.h"
#include "src/shell/ShellTexts.h"
#include "src/shell/UpdateCheck.h"
#include "src/shell/UpdateCheckDialogs.h"
#include "src/shell/ZelkDialogs.h"
#include "src/shell/ZelkShellIface.h"

namespace zelk {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

void ShowStartFailure(const COkvException& error) {
    // The details text is used as a printf format, so its placeholders have to match these
    // arguments in order and type: int, string, int, string.
    const QString text = ShellText(kTextCannotStart) +
                         QString::asprintf(ShellText(kTextErrorDetails).toUtf8().constData(),
                                           static_cast<int>(error.Error), error.Module.c_str(),
                                           static_cast<int>(error.Line), error.Desc.c_str());
    ShowErrorBox(nullptr, text);
}

// A failed version query is only logged and the start goes on. The precision in "%.32s" stops the
// read of the text after 32 characters, even without a terminator.
void LogApiVersions(const ZelkApiTable& api) {
    QmZelkVersion version{};
    if (api.QmZelkGetApiVersion(&version)) {
        ShellLog(IQmLogger::kInfo,
                 "CZelkShellIface::GetApiVersion:  (%u): Return API version: v%.32s <0x%x>", 318,
                 version.Text, version.Version);
    } else {
        const std::uint32_t code = api.QmZelkGetLastError();
        ShellLog(IQmLogger::kError,
                 "CZelkShellIface::GetApiVersion:  (%u): Failed to return API version. Err: %s "
                 "<%u>",
                 326, ApiErrorName(code), code);
    }
    if (api.QmZelkGetRequiredApiVersion(&version)) {
        ShellLog(IQmLogger::kInfo,
                 "CZelkShellIface::GetRequiredApiVersion:  (%u): Return required API version: "
                 "v%.32s <0x%x>",
                 345, version.Text, version.Version);
    } else {
        const std::uint32_t code = api.QmZelkGetLastError();
        ShellLog(IQmLogger::kError,
                 "CZelkShellIface::GetRequiredApiVersion:  (%u): Failed to return required API "
                 "version. Err: %s <%u>",
                 353, ApiErrorName(code), code);
    }
}

// The test hooks of the end-to-end test, served over the instance channel.
QByteArray TestRequest(CMainFrame& frame, const QByteArray& request) {
    if (request == "tree") {
        QByteArray lines;
        for (QTreeWidgetItemIterator it(frame.MainDlg()->Tree()); *it != nullptr; ++it) {
            // Each item gives one line of text, icon number and selection mark, parted by tabs. An
            // unselected item has an empty third field, so its line ends in a tab.
            lines += (*it)->text(0).toUtf8() + '\t' +
                     QByteArray::number((*it)->data(0, kIconRoleRole).toInt()) + '\t' +
                     ((*it)->isSelected() ? "selected" : "") + '\n';
        }
        return lines;
    }
    if (request == "state") {
        return QByteArray(frame.isVisible() ? "visible" : "hidden") + ' ' +
               (frame.ToolBar()->ShowsEnabledImage() ? "enabled" : "disabled");
    }
    if (request.startsWith("trigger ")) {
        // The 8 skipped characters are "trigger " with its space; the rest is the action's object
        // name.
        QAction* action = frame.findChild<QAction*>(QString::fromUtf8(request.mid(8)));
        if (action == nullptr || !action->isEnabled()) {
            return "no such command";
        }
        // The zero timer lets the answer go out first, because the command may open a modal dialog
        // that would hold this call until it closes. With the action as context, nothing runs if
        // it is destroyed before then.
        QTimer::singleShot(0, action, &QAction::trigger);
        return "ok";
    }
    if (request.startsWith("grab ")) {
        QScreen* screen = frame.screen();
        if (screen == nullptr || !frame.isVisible()) {
            return "no window";
        }
        // What the X server shows of the window, its frame and content as drawn.
        const QPixmap shot = screen->grabWindow(frame.winId());
        // The file name follows the 5 characters of "grab ". An 800 by 600 picture is answered
        // with "ok 800x600".
        if (!shot.save(QString::fromUtf8(request.mid(5)), "PNG")) {
            return "not saved";
        }
        return "ok " + QByteArray::number(shot.width()) + "x" + QByteArray::number(shot.height());
    }
    if (request == "dialog" || request.startsWith("dialog ")) {
        return DialogTestRequest(frame, request);
    }
    return "unknown";
}

// The window's part of the start-up and the message loop.
int RunWindow(QApplication& application, CInstanceChannel& channel, const ShellSwitches& switches,
              bool* exitRequested) {
    CZelkShellIface model(ProcessApiBinding());
    if (*exitRequested) {
        return kExitOk;
    }
    if (!model.Init()) {
        ShellLog(IQmLogger::kError, "CZelkShellApp::InitInstance:  (%u): API is not initialized.",
                 104);
        return *exitRequested ? kExitOk : kExitFailed;
    }
    // Init may show a message box, whose nested loop can receive an exit request. Ending that loop
    // does not stop a later exec from starting, so the flag has to be checked before going on.
    if (*exitRequested) {
        return kExitOk;
    }
    LogApiVersions(model.Api());
    const QString helpFile =
        QCoreApplication::applicationDirPath() + QStringLiteral("/zelkhelp.html");
    CMainFrame frame(model, helpFile);
    QObject::connect(&channel, &CInstanceChannel::OpenShell, &frame, &CMainFrame::OpenShell,
                     Qt::QueuedConnection);
    QObject::connect(&channel, &CInstanceChannel::ExitShell, &frame, &CMainFrame::ExitShell,
                     Qt::QueuedConnection);
    // Queued calls are delivered in the order they were posted, so the frame's ExitShell runs
    // before the application quits.
    QObject::connect(&channel, &CInstanceChannel::ExitShell, &application, &QApplication::quit,
                     Qt::QueuedConnection);
    CProgramSettings updateSettings;
    CUpdateCheck updateCheck(updateSettings, &frame, switches.silent);
    // The about box's "Check for New Version" and the frame's command run the same check.
    auto dialogs = std::make_unique<CZelkDialogs>(model);
    // The lambda holds a reference to updateCheck, while the frame that ends up owning the dialogs
    // is destroyed after it. Nothing in the frame's destruction may therefore start a check.
    dialogs->SetUpdateCheck([&updateCheck] { updateCheck.StartUpdateCheck(true); });
    frame.SetDialogs(std::make_unique<CUpdateCheckDialogs>(updateCheck, std::move(dialogs)));
    if (CInstanceChannel::TestHooksEnabled()) {
        channel.SetTestHandler([&frame, &updateCheck](const QByteArray& request) {
            // The update check is asked first; an empty answer means the request is not its own
            // and passes it to the window's handler.
            const QByteArray answer = updateCheck.TestRequest(request);
            return answer.isEmpty() ? TestRequest(frame, request) : answer;
        });
    }
    // A silent start builds the whole frame too and only leaves it hidden, so a later OpenShell
    // signal has a window to act on.
    if (!switches.silent) {
        frame.show();
    }
    // Init connects but reads no ports, so the model gets its first content here, with the frame
    // already built.
    model.OnRefresh();
    updateCheck.StartUpdateCheck(false);
    const int result = application.exec();
    // The handler refers to locals of this function, but the channel belongs to the caller and
    // lives on, so it has to be removed before they go.
    channel.SetTestHandler({});
    return result == 0 ? kExitOk : kExitFailed;
    // The update check goes first (a download in progress is stopped at once), then the frame,
    // then the model: the API is ended before the logger goes.
}

}  // namespace

ShellSwitches ParseSwitches(const QStringList& arguments) {
    // A switch is also found inside a longer word: "/silentmode" sets silent, while "/Silent" does
    // not.
    const QString line = arguments.join(QLatin1Char(' '));
    ShellSwitches switches;
    switches.silent = line.contains(QStringLiteral("/silent"), Qt::CaseSensitive);
    switches.autorun = line.contains(QStringLiteral("/autorun"), Qt::CaseSensitive);
    switches.noUpdate = line.contains(QStringLiteral("/noupdate"), Qt::CaseSensitive);
    switches.exit = line.contains(QStringLiteral("/exit"), Qt::CaseSensitive);
    return switches;
}

bool SwitchUpdateCheckOff() {
    CZelkShellIface model(ProcessApiBinding());
    // InitApi is used instead of Init because this path runs without a window system and must not
    // open a message box.
    const std::uint32_t init = model.InitApi();
    if (init == qmzelkErrorOk) {
        CProgramSettings settings(&model.Api());
        // The second argument selects the machine-wide value. A false return falls through to the
        // user's value below, just as a failed InitApi does; an exception skips that and reaches
        // the handler in RunZelkShell.
        if (settings.WriteCheckForNewVersion(0, 1)) {  // raises on a failure but "not running"
            return true;
        }
    }
    // The service is not there to store it for the machine: the user's own value switches the
    // check off for this user all the same.
    ShellLog(IQmLogger::kInfo, "CZelkShellApp::InitShell: /noupdate stored for the user (%u)",
             init);
    return CProgramSettings().WriteCheckForNewVersion(0, 0);
}

ShellSwitches ParseSwitches(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return ParseSwitches(arguments);
}

// "/silent" and "/autorun" still need a window, since the frame is built for them as well.
bool NeedsWindow(const ShellSwitches& switches) {
    return !switches.noUpdate && !switches.exit;
}

int RunZelkShell(QCoreApplication& application, const ShellSwitches& switches) {
    auto* gui = qobject_cast<QApplication*>(&application);
    if (gui != nullptr) {
        // Otherwise Qt would end the program when its last visible window closes, for example a
        // dialog opened while the main window is hidden.
        gui->setQuitOnLastWindowClosed(false);
        InitShellResources();
    }
    application.setApplicationName(QString::fromLatin1(kProductName));
    std::unique_ptr<CQmLogger> logger = CreateEmbeddedLogger(EmbeddedLogger::Manager);
    if (!logger) {
        return kExitFailed;  // no logger: the program ends without a word
    }
    SetShellLogger(logger.get());
    LogStartLine(logger.get(), "shell", 0x50905u);
    int result = kExitOk;
    {
        try {
            // When both switches are given, "/noupdate" is handled and no exit message is sent.
            if (switches.noUpdate) {
                SwitchUpdateCheckOff();
            } else if (switches.exit) {
                CInstanceChannel::Send("exit");
            } else if (gui != nullptr) {
                CInstanceChannel channel;
                std::uint32_t error = 0;
                switch (channel.ClaimOrSignal(&error)) {
                    // The other instance has been told, so this start ends with the success code
                    // and without a window.
                    case CInstanceChannel::Claim::OtherSignalled:
                        break;
                    case CInstanceChannel::Claim::Failed:
                        // Thrown as a pointer, like the model's errors, so that the handler below
                        // can show and free it in the same way.
                        throw new COkvException(error, "QmShellApp", 497);
                    case CInstanceChannel::Claim::Running: {
                        // An "/exit" during the start (a box may be open) ends it too.
                        bool exitRequested = false;
                        QObject::connect(&channel, &CInstanceChannel::ExitShell, gui,
                                         [&exitRequested, gui] {
                                             exitRequested = true;
                                             gui->exit(0);
                                         });
                        result = RunWindow(*gui, channel, switches, &exitRequested);
                        break;
                    }
                }
            }
        } catch (COkvException* caught) {
            const auto error = OwnException(caught);
            ShowStartFailure(*error);
            result = kExitFailed;
        }
    }
    ShellLog(IQmLogger::kDebug, "CZelkShellApp::ExitInstance: (%u)", 0u);
    // ShellLog uses the logger through a raw pointer. It is cleared before the logger is
    // destroyed, and the last log line has to come before both.
    SetShellLogger(nullptr);
    logger.reset();
    return result;
}

}  // namespace zelk
