// The main window over a model read from the fake API: the tree's texts and icons, selection,
// the commands' rules and boxes, the size restore.
#include "src/shell/tests/MainFrameTest.h"

#include <QAction>
#include <QApplication>
#include <QTest>
#include <QTreeWidget>
#include <memory>
#include <thread>

#include "platform/registry/Registry.h"
#include "src/shell/DisplayUtils.h"
#include "src/shell/MFCToolBarExt.h"
#include "src/shell/MainDlg.h"
#include "src/shell/MainFrame.h"
#include "src/shell/ShellTexts.h"
#include "src/shell/ZelkShellApp.h"
#include "src/shell/ZelkShellIface.h"
#include "src/shell/tests/FakeZelkApi.h"
#include "src/shell/tests/ShellTestSupport.h"

namespace zelk::testing {

namespace reg = platform::registry;

namespace {

FakeZelkApi& Fake() {
    return FakeZelkApi::Instance();
}

const char kKey[] = "Software\\Quillomark\\Tandemix";

// Deletes the listed values and leaves the key itself. A test that writes a value under another
// name must add it here, or the value stays for the tests that follow.
void ClearValues(reg::HKEY root) {
    reg::HKEY key = nullptr;
    // A key that cannot be opened is taken as having nothing to clear, which is the case before
    // the first write.
    if (reg::OpenKey(root, kKey, reg::KEY_READ | reg::KEY_WRITE, &key) != 0) {
        return;
    }
    for (const char* name : {"CheckForNewVersion", "MaxPortNo", "CxSize", "CySize"}) {
        reg::DeleteValue(key, name);
    }
    reg::CloseKey(key);
}

void WriteValue(reg::HKEY root, const char* name, std::uint32_t type,
                const std::vector<std::uint8_t>& bytes) {
    reg::HKEY key = nullptr;
    // A mismatch leaves this helper only. The test is marked as failed, but the lines after the
    // call still run.
    QCOMPARE(reg::CreateKey(root, kKey, 0, reg::KEY_READ | reg::KEY_WRITE, &key), 0u);
    QCOMPARE(reg::SetValue(key, name, type, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
             0u);
    reg::CloseKey(key);
}

void WriteDword(reg::HKEY root, const char* name, std::uint32_t value) {
    WriteValue(root, name, reg::REG_DWORD, reg::EncodeDword(value));
}

// The model read from the fake, and the window over it.
struct Window {
    // Reads the fake while it is being built, so a test has to script its pairs, failures and
    // saved sizes first. Later changes to the fake need Reread or an event before the window shows
    // them.
    Window() {
        QVERIFY(model.Init());
        model.OnRefresh();
        // The help path names no real file; missingHelpShowsItsBox depends on that.
        frame = std::make_unique<CMainFrame>(model, QStringLiteral("/nonexistent/zelkhelp.html"));
        // Delivers what has been posted so far, so the test starts with a finished tree and
        // nothing pending.
        QCoreApplication::sendPostedEvents();
        // Forgets the calls made by the first read, so Called answers only for what the test
        // itself sets off.
        Fake().ClearCalls();
    }
    QTreeWidget* Tree() const { return frame->MainDlg()->Tree(); }
    QTreeWidgetItem* Item(int index) const { return frame->MainDlg()->Root()->child(index); }
    // A change the service has made, as the library would report it.
    void Reread() {
        // The model reads the fake again, and the tree follows once the posted events are
        // delivered. Without the second step a test would look at the old items.
        model.OnRefresh();
        QCoreApplication::sendPostedEvents();
    }
    // Declared before the frame because the frame is built on it. Members are destroyed in reverse
    // order, so the window goes while its model still exists.
    CZelkShellIface model{Fake().Binding()};
    std::unique_ptr<CMainFrame> frame;
};

}  // namespace

// Qt Test runs this before each test function and each data row. Clearing the user's values keeps
// a window size stored by one test from shaping the window of the next.
void MainFrameTest::init() {
    Fake().Reset();
    ClearValues(reg::HKEY_CURRENT_USER);
}

void MainFrameTest::treeTextsAndIcons_data() {
    QTest::addColumn<int>("port1");
    QTest::addColumn<int>("port2");
    QTest::addColumn<int>("enabled");
    QTest::addColumn<int>("opened1");
    QTest::addColumn<int>("opened2");
    QTest::addColumn<int>("overlapped1");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("icon");
    const int idle = int(IconRole::Idle);
    QTest::newRow("pair") << 5 << 6 << 1 << 0 << 0 << 0 << "Virtual Connection: COM5 to COM6"
                          << idle;
    // The overlapped mark follows the number of the port it belongs to, not the end of the text.
    QTest::newRow("overlapped") << 3 << 7 << 1 << 0 << 0 << 1
                                << "Virtual Connection: COM3 (Overlapped) to COM7" << idle;
    // Disabled wins over open: both ports are open here, yet the icon is the disabled one and the
    // text gets the suffix.
    QTest::newRow("disabled, open")
        << 5 << 6 << 0 << 1 << 1 << 0 << "Virtual Connection: COM5 to COM6 - Disabled"
        << int(IconRole::Disabled);
    QTest::newRow("first open") << 5 << 6 << 1 << 1 << 0 << 0 << "Virtual Connection: COM5 to COM6"
                                << int(IconRole::FirstOpened);
    QTest::newRow("second open") << 5 << 6 << 1 << 0 << 1 << 0 << "Virtual Connection: COM5 to COM6"
                                 << int(IconRole::SecondOpened);
    QTest::newRow("both open") << 5 << 6 << 1 << 1 << 1 << 0 << "Virtual Connection: COM5 to COM6"
                               << int(IconRole::BothOpened);
    // Equal port numbers make a loopback, which is shown with its number once.
    QTest::newRow("loopback") << 9 << 9 << 1 << 0 << 0 << 0 << "Virtual Loopback Plug: COM9"
                              << idle;
    // For a loopback the first port's flag is enough to show it as open.
    QTest::newRow("loopback open") << 9 << 9 << 1 << 1 << 0 << 0 << "Virtual Loopback Plug: COM9"
                                   << int(IconRole::LoopbackOpened);
    QTest::newRow("loopback overlapped")
        << 9 << 9 << 1 << 0 << 0 << 1 << "Virtual Loopback Plug: COM9 (Overlapped)" << idle;
    QTest::newRow("loopback disabled")
        << 9 << 9 << 0 << 1 << 0 << 0 << "Virtual Loopback Plug: COM9 - Disabled"
        << int(IconRole::Disabled);
}

void MainFrameTest::treeTextsAndIcons() {
    QFETCH(int, port1);
    QFETCH(int, port2);
    QFETCH(int, enabled);
    QFETCH(int, opened1);
    QFETCH(int, opened2);
    QFETCH(int, overlapped1);
    QFETCH(QString, text);
    QFETCH(int, icon);
    // The reference stays good while the fields are set, since no other pair is added. They must
    // be set before the Window below, which reads them as it is built.
    QmZelkPairInfo& info = Fake().AddPair(port1, port2, enabled);
    info.PortOpened1 = opened1;
    info.PortOpened2 = opened2;
    info.Overlapped1 = overlapped1;
    Fake().physical = {1};  // physical ports are never shown
    Window window;

    QTreeWidgetItem* root = window.frame->MainDlg()->Root();
    QCOMPARE(window.Tree()->topLevelItemCount(), 1);
    QCOMPARE(root->text(0), QStringLiteral("My Computer"));
    QCOMPARE(root->data(0, kIconRoleRole).toInt(), int(IconRole::Root));
    QVERIFY(root->isExpanded());
    QVERIFY(root->isSelected());
    // One child for one pair: the physical port scripted above has not become an item.
    QCOMPARE(root->childCount(), 1);
    QCOMPARE(window.Item(0)->text(0), text);
    // QIcon has no comparison, so the role stored with the item is checked, and the icon itself
    // only for being there.
    QCOMPARE(window.Item(0)->data(0, kIconRoleRole).toInt(), icon);
    QVERIFY(!window.Item(0)->icon(0).isNull());
}

void MainFrameTest::selectionIsKeptAcrossARebuild() {
    Fake().AddPair(5, 6);
    Fake().AddPair(9, 9);
    Window window;
    window.Tree()->setCurrentItem(window.Item(1));
    // The new pair changes the tree around the selected item, so a selection kept by position
    // could end up on something else.
    Fake().AddPair(2, 3);
    window.Reread();
    QCOMPARE(window.frame->MainDlg()->Root()->childCount(), 3);
    // The current item is fetched again and compared by text, so the check holds wherever the new
    // pair is placed.
    QCOMPARE(window.Tree()->currentItem()->text(0), QStringLiteral("Virtual Loopback Plug: COM9"));
    QVERIFY(window.Tree()->currentItem()->isSelected());

    Fake().pairs.erase(Fake().pairs.begin() + 1);  // the loopback goes
    window.Reread();
    // When the selected item is gone, the selection goes to the root and not to a neighbouring
    // pair, so a following command cannot hit a pair the user did not pick.
    QCOMPARE(window.Tree()->currentItem(), window.frame->MainDlg()->Root());
}

void MainFrameTest::itemDataHoldsBothNumbers() {
    // Cut to 16 bits each, these two pairs would carry the same item data.
    Fake().AddPair(1, 2);
    // 65537 is 0x10001 and 65538 is 0x10002. Their low 16 bits are 1 and 2, the numbers of the
    // pair added before.
    Fake().AddPair(65537, 65538);
    Window window;
    CMainDlg* dlg = window.frame->MainDlg();
    QTreeWidgetItem* high = dlg->FindPairItem(65537, 65538, nullptr);
    QVERIFY(high != nullptr);
    QVERIFY(high != dlg->FindPairItem(1, 2, nullptr));
    window.Tree()->setCurrentItem(high);
    // SelectedData has to give back the full numbers, because the commands act on the pair it
    // names.
    QCOMPARE(dlg->SelectedData()->PortNo1, 65537u);
    QCOMPARE(dlg->SelectedData()->PortNo2, 65538u);
}

void MainFrameTest::refreshPortPatchesOrDeletesOneItem() {
    Fake().AddPair(5, 6);
    Fake().AddPair(9, 9);
    Window window;
    CMainDlg* dlg = window.frame->MainDlg();
    // The loopback is removed: the message carries its number twice.
    Fake().pairs.pop_back();
    const QmZelkPortInfo loopback{9, 9, qmzelkPortTypePair};
    // Raised the way the library does it, with the model's address passed as a plain number. The
    // fake is changed first, since the message carries port numbers but no open state or removal
    // flag; that has to be read back.
    CZelkShellIface::ServiceEventCallback(qmzelkEventPortSettings, &loopback,
                                          reinterpret_cast<std::uint64_t>(&window.model));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(dlg->Root()->childCount(), 1);
    // The pair's first port opens: its item is patched in place.
    Fake().pairs[0].PortOpened1 = 1;
    const QmZelkPortInfo pair{5, 6, qmzelkPortTypePair};
    CZelkShellIface::ServiceEventCallback(qmzelkEventPortSettings, &pair,
                                          reinterpret_cast<std::uint64_t>(&window.model));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(dlg->Root()->childCount(), 1);
    // The child count is still 1 and the icon has changed, so the existing entry was updated and
    // no second one was added for the same pair.
    QCOMPARE(window.Item(0)->data(0, kIconRoleRole).toInt(), int(IconRole::FirstOpened));
}

void MainFrameTest::removeWithTheRootSelectedIsRemoveAll() {
    Fake().AddPair(5, 6);
    Window window;
    window.Tree()->setCurrentItem(window.frame->MainDlg()->Root());
    // Brings the actions in line with the new selection at once, so the two checks below do not
    // depend on when the window would do so itself.
    window.frame->UpdateCommands();
    QVERIFY(!window.frame->Action(kCmdPortRemove)->isEnabled());
    QVERIFY(window.frame->Action(kCmdPortRemoveAll)->isEnabled());
    // Has to exist before the command, because the box opens and is answered inside the call.
    BoxAnswerer answerer(QMessageBox::Yes);
    // Called directly, past the disabled action: with the root selected the handler itself turns
    // to removing everything.
    window.frame->OnPortRemove();
    QCOMPARE(answerer.texts, QStringList{ShellText(kTextAskRemoveAll)});
    QVERIFY(Fake().Called("QmZelkRemoveAll"));
    QVERIFY(!Fake().Called("QmZelkRemovePair"));
}

void MainFrameTest::removeAPair() {
    Fake().AddPair(5, 6);
    // The reference is used only until the Window is built, and no pair is added after it, so it
    // stays good.
    QmZelkPairInfo& open = Fake().AddPair(7, 8);
    open.PortOpened2 = 1;
    Window window;
    window.Tree()->setCurrentItem(window.Item(0));
    QVERIFY(window.frame->Action(kCmdPortRemove)->isEnabled());
    {
        // The inner block ends this answerer before the next one, with another answer, is set up.
        BoxAnswerer answerer(QMessageBox::No);
        window.frame->OnPortRemove();
        QCOMPARE(answerer.texts, QStringList{ShellText(kTextAskRemovePair)});
        QVERIFY(!Fake().Called("QmZelkRemovePair"));
    }
    {
        BoxAnswerer answerer(QMessageBox::Yes);
        window.frame->OnPortRemove();
        // The fake records the removal but keeps the pair, so item 0 is still COM5 to COM6 when
        // the last block selects it again.
        QVERIFY(Fake().Called("QmZelkRemovePair 5 6"));
    }
    {
        // A pair in use is not removed.
        Fake().ClearCalls();
        // The second pair has its second port open. One open end is enough to refuse the removal.
        window.Tree()->setCurrentItem(window.Item(1));
        BoxAnswerer answerer;
        window.frame->OnPortRemove();
        QCOMPARE(answerer.texts, QStringList{ShellText(kTextPairInUse)});
        // Holds only because the calls were cleared at the start of this block; the removal of 5
        // and 6 would otherwise still be found.
        QVERIFY(!Fake().Called("QmZelkRemovePair"));
    }
    {
        // The service refuses: the removal box with the service reason.
        Fake().failures["QmZelkRemovePair"] = qmzelkErrorServiceUnavailable;
        // Back to the pair that is not in use, so that the command gets as far as the API call and
        // meets the scripted failure.
        window.Tree()->setCurrentItem(window.Item(0));
        BoxAnswerer answerer(QMessageBox::Yes);
        window.frame->OnPortRemove();
        // The question comes first and the failure second, so the reason is looked for in the
        // second text.
        QCOMPARE(answerer.texts.size(), 2);
        QCOMPARE(answerer.texts[1], ShellText(kTextCannotRemovePair) +
                                        "\n\nReason: program service is not running or not "
                                        "responding." +
                                        ShellText(kTextTroubleshooting));
    }
}

void MainFrameTest::disableWhileAPortIsOpenChangesNothing() {
    QmZelkPairInfo& info = Fake().AddPair(5, 6);
    info.PortOpened1 = 1;
    Window window;
    // Both the toggle and the explicit disable command must stop at the open port, with one box
    // each.
    for (const std::uint32_t command : {kCmdEnableToggle, kCmdPortsDisabled}) {
        BoxAnswerer answerer;
        window.frame->Action(command)->trigger();
        QCOMPARE(answerer.texts, QStringList{ShellText(kTextCannotDisable)});
        QVERIFY(!Fake().Called("QmZelkEnable"));
        QCOMPARE(window.model.Enabled(), 1u);
        // A checkable QAction flips its mark before its handler runs. After a refusal the window
        // has to set the marks back to the state that still holds, and these two lines check it.
        QVERIFY(window.frame->Action(kCmdPortsEnabled)->isChecked());
        QVERIFY(!window.frame->Action(kCmdPortsDisabled)->isChecked());
    }
    // Enabling never asks.
    BoxAnswerer answerer;
    // The service is already enabled and a port is open, yet the call is sent without a box: only
    // disabling depends on open ports.
    window.frame->Action(kCmdPortsEnabled)->trigger();
    QVERIFY(answerer.texts.isEmpty());
    QVERIFY(Fake().Called("QmZelkEnable 1"));
}

void MainFrameTest::toggleImageFollowsTheEnableState() {
    Fake().AddPair(5, 6);
    Window window;
    QVERIFY(window.frame->ToolBar()->ShowsEnabledImage());
    // The state is enabled, so the toggle asks for 0. The fake only records this, and the image
    // changes later, with the event.
    window.frame->Action(kCmdEnableToggle)->trigger();
    QVERIFY(Fake().Called("QmZelkEnable 0"));
    // The service's answer comes as an app-state event.
    Fake().enabled = 0;
    // The pair carries its own enabled flag, so the fake is changed in both places before the
    // event is raised.
    Fake().pairs[0].Enabled = 0;
    const QmZelkProgramState state{0, 0};
    CZelkShellIface::ServiceEventCallback(qmzelkEventAppState, &state,
                                          reinterpret_cast<std::uint64_t>(&window.model));
    QCoreApplication::sendPostedEvents();
    QVERIFY(!window.frame->ToolBar()->ShowsEnabledImage());
    QVERIFY(window.frame->Action(kCmdPortsDisabled)->isChecked());
    // A failed enable shows the exception box with the API's code.
    Fake().failures["QmZelkEnable"] = qmzelkErrorServiceInternalError;
    BoxAnswerer answerer;
    // The state is now disabled, so the same command asks to enable and runs into the scripted
    // failure.
    window.frame->Action(kCmdEnableToggle)->trigger();
    QCOMPARE(answerer.texts.size(), 1);
    QVERIFY(answerer.texts[0].contains("Error (2). Module: ZelkShellIface (918)."));
}

void MainFrameTest::aStoppedServiceIsShownUntilItIsBack() {
    Fake().AddPair(5, 6).PortOpened1 = 1;
    Fake().AddPair(9, 9);
    Window window;
    // Raises the general event from a second thread, as the library would. The join makes sure the
    // event has been handed over before the posted events are delivered on this thread; without it
    // the check could come too early.
    const auto lost = [&] {
        std::thread library([&] {
            CZelkShellIface::ServiceEventCallback(qmzelkEventGeneral, nullptr,
                                                  reinterpret_cast<std::uint64_t>(&window.model));
        });
        library.join();
        QCoreApplication::sendPostedEvents();
    };
    // Writes the whole tree as one list, parents before children, each entry being the text, a bar
    // and the icon role. One comparison then covers the number of items, their order, texts and
    // icons.
    const auto items = [&] {
        QStringList texts;
        for (QTreeWidgetItemIterator it(window.Tree()); *it != nullptr; ++it) {
            texts << (*it)->text(0) + "|" + QString::number((*it)->data(0, kIconRoleRole).toInt());
        }
        return texts;
    };
    const QString disabled = QString::number(int(IconRole::Disabled));
    // The connection is lost and the re-read finds no service.
    Fake().failures["QmZelkGetProgramState"] = qmzelkErrorServiceUnavailable;
    lost();
    // The fake still holds both pairs as enabled, and the first with an open port. The failed
    // re-read alone makes them show as disabled, and they stay in the tree instead of vanishing.
    QCOMPARE(items(), (QStringList{
                          "My Computer - Service is not running|0",
                          "Virtual Connection: COM5 to COM6 - Disabled|" + disabled,
                          "Virtual Loopback Plug: COM9 - Disabled|" + disabled,
                      }));
    QVERIFY(!window.frame->ToolBar()->ShowsEnabledImage());
    QVERIFY(window.frame->Action(kCmdPortsDisabled)->isChecked());
    // The connection is back: the service's state again.
    Fake().failures.clear();
    // The same event as for the loss. It does not say which way the connection went; the result of
    // the re-read decides.
    lost();
    QCOMPARE(items(),
             (QStringList{
                 "My Computer|0",
                 "Virtual Connection: COM5 to COM6|" + QString::number(int(IconRole::FirstOpened)),
                 "Virtual Loopback Plug: COM9|" + QString::number(int(IconRole::Idle)),
             }));
    QVERIFY(window.frame->ToolBar()->ShowsEnabledImage());
}

void MainFrameTest::missingHelpShowsItsBox() {
    Window window;
    BoxAnswerer answerer;
    // Works because Window passes a help path that does not exist.
    window.frame->Action(kCmdHelpContents)->trigger();
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Cannot open help file.")});
}

void MainFrameTest::sizeRestoreKeepsTheMinimum_data() {
    QTest::addColumn<int>("cx");  // -1: absent
    QTest::addColumn<int>("cy");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("absent") << -1 << -1 << QSize(430, 320);
    // Both numbers are below the minimum, so 100 by 100 is raised to 430 by 320.
    QTest::newRow("too small") << 100 << 100 << QSize(430, 320);
    QTest::newRow("at the minimum") << 430 << 320 << QSize(430, 320);
    QTest::newRow("larger") << 800 << 600 << QSize(800, 600);
    // Each side falls back by itself: the stored width of 700 is kept, and the missing height
    // becomes 320.
    QTest::newRow("width only") << 700 << -1 << QSize(700, 320);
}

void MainFrameTest::sizeRestoreKeepsTheMinimum() {
    QFETCH(int, cx);
    QFETCH(int, cy);
    QFETCH(QSize, expected);
    // Stored before the Window is built, as the size is restored in its construction. A negative
    // number leaves the value absent.
    if (cx >= 0) {
        WriteDword(reg::HKEY_CURRENT_USER, "CxSize", static_cast<std::uint32_t>(cx));
    }
    if (cy >= 0) {
        WriteDword(reg::HKEY_CURRENT_USER, "CySize", static_cast<std::uint32_t>(cy));
    }
    QCOMPARE(CMainFrame::RestoredSize(CProgramSettings()), expected);
    Window window;
    // The restored size is in unscaled units and the window in scaled ones, so the expected size
    // is converted before it is compared.
    const QSize scaled(ScaledSize(expected.width()), ScaledSize(expected.height()));
    QCOMPARE(window.frame->size(), scaled);
    QCOMPARE(window.frame->minimumSize(), QSize(ScaledSize(430), ScaledSize(320)));
    // Shown and resized, it stores its new size.
    window.frame->show();
    // Waits until the window is really on screen, so that the resize below acts on a shown window.
    QVERIFY(QTest::qWaitForWindowExposed(window.frame.get()));
    window.frame->resize(ScaledSize(500), ScaledSize(400));
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Polls while events are handled, because the size may be stored after resize returns. Waiting
    // for any value is not enough: in the "larger" row a width of 800 is already there, so the
    // loop waits for 500. The stored number is the unscaled one, although the window was resized
    // in scaled units.
    QTRY_VERIFY(CProgramSettings().ReadDword("CxSize", &width) && width == 500);
    // Read once without waiting, so the height has to be in place as soon as the width is.
    QVERIFY(CProgramSettings().ReadDword("CySize", &height));
    QCOMPARE(height, 400u);
    window.frame->hide();
}

void MainFrameTest::closeOnlyHides() {
    Window window;
    window.frame->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.frame.get()));
    // Closing must leave the frame alive, since OpenShell below shows the same object again.
    window.frame->close();
    QVERIFY(!window.frame->isVisible());
    // While the window is hidden it asks for no port state refresh; opening it again ends that.
    QVERIFY(window.frame->DoNotRefreshPortState());
    window.frame->OpenShell();
    QVERIFY(window.frame->isVisible());
    QVERIFY(!window.frame->DoNotRefreshPortState());
    // Leaves the window hidden, as closing does. The test can go on because the call returns.
    window.frame->ExitShell();
    QVERIFY(!window.frame->isVisible());
}

// Settings.

void ProgramSettingsTest::init() {
    Fake().Reset();
    ClearValues(reg::HKEY_CURRENT_USER);
    // The settings tests write under the machine root as well. A value left there would win over
    // the user's value in later rows.
    ClearValues(reg::HKEY_LOCAL_MACHINE);
}

void ProgramSettingsTest::checkForNewVersionPrecedence_data() {
    QTest::addColumn<int>("machine");  // -1 absent, -2 an 8-byte value
    QTest::addColumn<int>("user");
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("value");  // 77: untouched
    QTest::addColumn<int>("fromMachine");
    // A machine value wins by being present, not by being set: 0 hides the user's 1.
    QTest::newRow("machine 0 over user 1") << 0 << 1 << true << 0 << 1;
    // Any value other than 0 reads as 1.
    QTest::newRow("machine 5 reads 1") << 5 << -1 << true << 1 << 1;
    QTest::newRow("user only") << -1 << 1 << true << 1 << 0;
    QTest::newRow("user 0") << -1 << 0 << true << 0 << 0;
    QTest::newRow("none") << -1 << -1 << false << 77 << 0;
    // The stored 8-byte value is 1 and the user's is 0. The result 0, with the machine flag at 0,
    // shows that the value of the wrong size was passed over and the user's taken.
    QTest::newRow("machine value too long") << -2 << 0 << true << 0 << 0;
}

void ProgramSettingsTest::checkForNewVersionPrecedence() {
    QFETCH(int, machine);
    QFETCH(int, user);
    QFETCH(bool, found);
    QFETCH(int, value);
    QFETCH(int, fromMachine);
    if (machine >= 0) {
        WriteDword(reg::HKEY_LOCAL_MACHINE, "CheckForNewVersion", machine);
    } else if (machine == -2) {
        WriteValue(reg::HKEY_LOCAL_MACHINE, "CheckForNewVersion", reg::REG_QWORD,
                   reg::EncodeQword(1));
    }
    if (user >= 0) {
        WriteDword(reg::HKEY_CURRENT_USER, "CheckForNewVersion", user);
    }
    // 77 and 9 are values that no row can produce by reading, so an output left alone can be told
    // from a written one. In the "none" row the value stays 77, while the machine flag is still
    // set to 0.
    std::uint32_t read = 77;
    std::uint32_t machineFlag = 9;
    QCOMPARE(CProgramSettings().ReadCheckForNewVersion(&read, &machineFlag), found);
    QCOMPARE(read, static_cast<std::uint32_t>(value));
    QCOMPARE(machineFlag, static_cast<std::uint32_t>(fromMachine));
}

void ProgramSettingsTest::userWriteStoresTheValue() {
    CProgramSettings settings;
    // The second argument 0 selects the user's own setting. It is written straight to the
    // registry, so no API table is needed here.
    QVERIFY(settings.WriteCheckForNewVersion(2, 0));
    std::uint32_t stored = 0;
    QVERIFY(settings.ReadDword("CheckForNewVersion", &stored));
    // The number is stored as given, 2, and becomes 1 only when ReadCheckForNewVersion reads it
    // below.
    QCOMPARE(stored, 2u);
    std::uint32_t read = 0;
    // Null is accepted for the machine flag when the caller does not need it.
    QVERIFY(settings.ReadCheckForNewVersion(&read, nullptr));
    QCOMPARE(read, 1u);
    QVERIFY(!Fake().Called("QmZelkSetCheckUpdate"));
}

void ProgramSettingsTest::machineWideWrite() {
    // The machine-wide setting is written through the service, so these settings need the API
    // table.
    CProgramSettings settings(&Fake().table);
    QVERIFY(settings.WriteCheckForNewVersion(0, 1));
    QVERIFY(Fake().Called("QmZelkSetCheckUpdate 0"));
    // The service not running: false, nothing raised.
    Fake().failures["QmZelkSetCheckUpdate"] = qmzelkErrorServiceUnavailable;
    QVERIFY(!settings.WriteCheckForNewVersion(0, 1));
    // Any other failure is raised.
    Fake().failures["QmZelkSetCheckUpdate"] = qmzelkErrorServiceInternalError;
    // Stays 0 when nothing is thrown, so the comparison at the end fails in that case too.
    std::uint32_t line = 0;
    try {
        settings.WriteCheckForNewVersion(0, 1);
    } catch (COkvException* caught) {
        line = OwnException(caught)->Line;
    }
    QCOMPARE(line, 901u);
}

void ProgramSettingsTest::maxPortNo_data() {
    // A 64-bit column, because 0xFFFFFFFF has to be kept apart from the marks -1 and -2.
    QTest::addColumn<qint64>("stored");  // -1 absent, -2 not a DWORD
    QTest::addColumn<uint>("expected");
    QTest::newRow("absent") << qint64(-1) << 256u;
    QTest::newRow("unreadable") << qint64(-2) << 256u;
    // A stored 0 is a real value and is returned as it is; the default of 256 is only for a
    // missing or unreadable one.
    QTest::newRow("zero") << qint64(0) << 0u;
    QTest::newRow("1000") << qint64(1000) << 1000u;
    // A number above the highest COM number is cut to it.
    QTest::newRow("huge") << qint64(0xFFFFFFFF) << uint(kHighestComNumber);
}

void ProgramSettingsTest::maxPortNo() {
    QFETCH(qint64, stored);
    QFETCH(uint, expected);
    if (stored >= 0) {
        WriteDword(reg::HKEY_CURRENT_USER, "MaxPortNo", static_cast<std::uint32_t>(stored));
    } else if (stored == -2) {
        // The number 5 is stored with the wrong type. The expected 256 shows that it is not read
        // as 5.
        WriteValue(reg::HKEY_CURRENT_USER, "MaxPortNo", reg::REG_QWORD, reg::EncodeQword(5));
    }
    QCOMPARE(CProgramSettings().ReadMaxPortNo(), static_cast<std::uint32_t>(expected));
}

void ProgramSettingsTest::switches_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("autorun");
    QTest::addColumn<bool>("noUpdate");
    QTest::addColumn<bool>("exit");
    QTest::newRow("none") << QStringList{} << false << false << false << false;
    QTest::newRow("silent autorun")
        << QStringList{"/autorun", "/silent"} << true << true << false << false;
    // A switch is found anywhere in the text: "x/exitx" contains "/exit" and counts.
    QTest::newRow("inside a word") << QStringList{"x/exitx"} << false << false << false << true;
    // The search is case-sensitive, so neither of these is recognised.
    QTest::newRow("capitals") << QStringList{"/SILENT", "/Exit"} << false << false << false
                              << false;
    // A single argument can carry two switches, and both are found.
    QTest::newRow("both ends") << QStringList{"/exit /noupdate"} << false << false << true << true;
}

void ProgramSettingsTest::switches() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, silent);
    QFETCH(bool, autorun);
    QFETCH(bool, noUpdate);
    QFETCH(bool, exit);
    const ShellSwitches switches = ParseSwitches(arguments);
    QCOMPARE(switches.silent, silent);
    QCOMPARE(switches.autorun, autorun);
    QCOMPARE(switches.noUpdate, noUpdate);
    QCOMPARE(switches.exit, exit);
    // Only the noUpdate and exit switches do away with the window. The "silent autorun" row still
    // needs one.
    QCOMPARE(NeedsWindow(switches), !noUpdate && !exit);
}

}  // namespace zelk::testing
