// The dialogs over a model read from the fake API: the add dialogs' lists and proposals, the
// pinout page's choices and pictures, the property sheet's apply, the preferences for an
// administrator and a user, the about box's links.
#include "src/shell/tests/DialogsTest.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <memory>

#include "src/shell/AboutDlgEx.h"
#include "src/shell/AddNewLoopbackDlg.h"
#include "src/shell/AddNewPortsDlg.h"
#include "src/shell/DisplayUtils.h"
#include "src/shell/GeneralOptionsPage.h"
#include "src/shell/GeneralPropertiesPage.h"
#include "src/shell/MainFrame.h"
#include "src/shell/PinoutPicture.h"
#include "src/shell/PinoutPropertiesPage.h"
#include "src/shell/PortPropertySheet.h"
#include "src/shell/PreferencesSheet.h"
#include "src/shell/ProgramSettings.h"
#include "src/shell/ShellAdministrator.h"
#include "src/shell/StaticUrlLink.h"
#include "src/shell/ZelkDialogs.h"
#include "src/shell/ZelkShellIface.h"
#include "src/shell/tests/DialogTestSupport.h"
#include "src/shell/tests/FakeZelkApi.h"
#include "src/shell/tests/ShellTestSupport.h"

namespace zelk::testing {

namespace reg = platform::registry;

namespace {

// The tests and the table handed to the model use this one instance, so ports, failures and
// recorded calls can still be changed or read after the model was made.
FakeZelkApi& Fake() {
    return FakeZelkApi::Instance();
}

// The model read from the fake.
struct Model {
    // Initialises the API over the fake and fills the maps at once. The calls this makes are then
    // dropped from the record, so a later check on a call sees only what the test itself caused. A
    // failed QVERIFY leaves just this constructor; the test function goes on with its next line,
    // marked as failed.
    Model() {
        QVERIFY(model.Init());
        Reread();
        Fake().ClearCalls();
    }
    // The re-read queues its events instead of delivering them. Sending them here means that no
    // refresh is still waiting when the test goes on, so what follows does not depend on when an
    // event loop runs next.
    void Reread() {
        model.OnRefresh();
        QCoreApplication::sendPostedEvents();
    }
    // Bound and read when the struct is made, so a test scripts its ports before it declares a
    // Model. Ports added later show up only after Reread().
    CZelkShellIface model{Fake().Binding()};
};

// The fake and the registry values outlive a single test, so both are put back before ports are
// scripted and a Model is made. Otherwise a leftover MaxPortNo or failure would change the next
// test's outcome.
void Reset() {
    Fake().Reset();
    ClearDialogValues();
}

// "1,2,3s": physical ports (s: one of the system's own), "1-2,4-4": pairs and loopbacks.
void Script(const QString& physical, const QString& pairs) {
    // Empty parts are skipped, so an empty string scripts no port at all instead of a port 0.
    // "1,3s" adds ports 1 and 3, with info 0 for port 1 and info 1 for port 3.
    for (const QString& word : physical.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const bool own = word.endsWith(QLatin1Char('s'));
        // The suffix is removed from a copy because the word is const here. Left in place, it
        // would make toUInt() fail and return 0.
        const std::uint32_t port = QString(word).remove(QLatin1Char('s')).toUInt();
        Fake().physical.push_back(port);
        Fake().physicalInfo[port] = own ? 1 : 0;
    }
    // The parts before and after the dash are the two numbers: "1-2" adds the pair 1 and 2, and
    // "4-4" adds port 4 with itself, a loopback.
    for (const QString& word : pairs.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        Fake().AddPair(word.section(QLatin1Char('-'), 0, 0).toUInt(),
                       word.section(QLatin1Char('-'), 1, 1).toUInt());
    }
}

// Picks the item by its port number, not by its text or row, so "COM1 (Overlapped)" is found as 1.
// A number that is not listed fails the test, but returns only from this helper.
void Choose(QComboBox* list, std::uint32_t port) {
    const int index = list->findData(port);
    QVERIFY2(index >= 0, qPrintable(QStringLiteral("COM%1 is not listed").arg(port)));
    list->setCurrentIndex(index);
    // QComboBox emits activated() for a user's choice only, not for setCurrentIndex(). It is
    // emitted by hand here so that slots connected to it run as they would after a click.
    emit list->activated(index);
}

// Reads 0 when the current item carries no number or the list is empty, since an invalid QVariant
// converts to 0. The data rows therefore use 0 for "nothing offered".
std::uint32_t Chosen(const QComboBox* list) {
    return list->currentData().toUInt();
}

bool Lists(const QComboBox* list, std::uint32_t port) {
    return list->findData(port) >= 0;
}

QDialogButtonBox* ButtonBox(QDialog* dialog) {
    return dialog->findChild<QDialogButtonBox*>();
}

// A click on a disabled button does nothing, and a modal dialog would then stay open with no
// further step to close it. The check turns that into a test failure, on which ModalSteps rejects
// the open dialogs and the test can end.
void Press(QDialog* dialog, QDialogButtonBox::StandardButton which) {
    QPushButton* button = ButtonBox(dialog)->button(which);
    QVERIFY(button != nullptr && button->isEnabled());
    button->click();
}

// Runs the steps while `run` shows the dialogs modally, and checks that every step ran.
template <typename Run>
void RunWithSteps(ModalSteps& steps, Run run) {
    // Returns only once the modal dialogs it opened have closed, so by the next line each step has
    // either run or missed its dialog.
    run();
    // Without this check a dialog that never opened would let the test pass, as the checks inside
    // its step would not have run. After a failed step the runner counts itself as done, so that
    // failure is not reported a second time here.
    QVERIFY2(steps.Done(), "a dialog step did not run");
}

}  // namespace

// --- the add dialogs ---------------------------------------------------------------------------

void AddDialogsTest::init() {
    // Qt Test calls init() before each test function and again before each data row, so the rows
    // cannot see each other's ports or registry values.
    Reset();
}

// Each row describes the ports in use and the number limit, then what the pair dialog and the
// loopback dialog should propose. A port of 0 with the text "none" means that the dialog has
// nothing to offer.
void AddDialogsTest::proposals_data() {
    QTest::addColumn<QString>("physical");
    QTest::addColumn<QString>("pairs");
    QTest::addColumn<int>("maxPortNo");  // -1: no value
    QTest::addColumn<uint>("port1");
    QTest::addColumn<uint>("port2");
    QTest::addColumn<QString>("firstItem");  // of the first list
    QTest::addColumn<uint>("loopback");
    QTest::addColumn<QString>("loopbackText");

    QTest::newRow("nothing in use") << ""
                                    << "" << -1 << 1u << 2u << "COM1" << 1u << "COM1";
    // A number taken by a foreign physical port stays in the list, marked as overlapped, but the
    // proposals pass over it: 2 and 3 for the pair and 2 for the loopback, while COM1 is still the
    // first item.
    QTest::newRow("COM1 physical") << "1"
                                   << "" << -1 << 2u << 3u << "COM1 (Overlapped)" << 2u << "COM2";
    // With the limit at 3 and all three numbers taken by foreign ports there is no unmarked number
    // left, so the overlapped ones are proposed after all, again from the lowest up.
    QTest::newRow("everything overlapped")
        << "1,2,3"
        << "" << 3 << 1u << 2u << "COM1 (Overlapped)" << 1u << "COM1 (Overlapped)";
    // A single number is too few for a pair but enough for a loopback, so the two dialogs differ
    // here.
    QTest::newRow("MaxPortNo 1") << ""
                                 << "" << 1 << 0u << 0u << "none" << 1u << "COM1";
    // Of the numbers 1 to 6, the pair takes 1 and 2, the loopback takes 4, and 3 is the system's
    // own. That leaves 5 and 6, which are exactly the pair proposed.
    QTest::newRow("virtual and own ports are not offered")
        << "3s"
        << "1-2,4-4" << 6 << 5u << 6u << "COM5" << 5u << "COM5";
    // The limit applies to free numbers only. COM9 lies above it and is still offered, because a
    // foreign physical port is listed whatever the limit; being the only number, it serves the
    // loopback but not the pair.
    QTest::newRow("MaxPortNo 0 keeps a foreign port")
        << "9"
        << "" << 0 << 0u << 0u << "none" << 9u << "COM9 (Overlapped)";
    QTest::newRow("nothing free") << ""
                                  << "" << 0 << 0u << 0u << "none" << 0u << "none";
}

void AddDialogsTest::proposals() {
    QFETCH(QString, physical);
    QFETCH(QString, pairs);
    QFETCH(int, maxPortNo);
    QFETCH(uint, port1);
    QFETCH(uint, port2);
    QFETCH(QString, firstItem);
    QFETCH(uint, loopback);
    QFETCH(QString, loopbackText);
    // Ports and limit have to be in place before the Model below is made, since its constructor
    // does the only re-read of this test.
    Script(physical, pairs);
    if (maxPortNo >= 0) {
        QVERIFY(WriteSettingsDword(reg::HKEY_CURRENT_USER, "MaxPortNo", maxPortNo));
    }
    Model model;

    CAddNewPortsDlg pair(model.model, nullptr);
    // The dialog is never shown in this test. Calling the initialisation directly fills the lists
    // and sets the proposals without an event loop.
    pair.OnInitDialog();
    // Port 0 in the row stands for "no pair possible", and it decides which of the two sets of
    // checks below applies.
    const bool offered = port1 != 0;
    QCOMPARE(pair.PortNo1, port1);
    QCOMPARE(pair.PortNo2, port2);
    QCOMPARE(Chosen(pair.List1()), port1);
    QCOMPARE(Chosen(pair.List2()), port2);
    QCOMPARE(pair.List1()->itemText(0), firstItem);
    // The lists, the advanced button and OK go on and off together, so that an empty offer cannot
    // be confirmed or configured.
    for (QWidget* control :
         {static_cast<QWidget*>(pair.List1()), static_cast<QWidget*>(pair.List2()),
          static_cast<QWidget*>(pair.AdvancedButton()), static_cast<QWidget*>(pair.OkButton())}) {
        QCOMPARE(control->isEnabled(), offered);
    }
    if (offered) {
        // Each list holds every free number but the other list's choice.
        QVERIFY(!Lists(pair.List1(), port2));
        QVERIFY(!Lists(pair.List2(), port1));
        // The same lookup with the same limit gives the expected length. In the row with 5 and 6
        // left the map holds two entries, so each list has 2 - 1 = 1 item.
        const auto free = model.model.FreePorts(CProgramSettings().ReadMaxPortNo());
        QCOMPARE(static_cast<std::size_t>(pair.List1()->count()), free.size() - 1);
    } else {
        // Even with one number left the lists show a single placeholder item, not that number,
        // because a pair needs two.
        QCOMPARE(pair.List1()->count(), 1);
        QCOMPARE(pair.List2()->itemText(0), QStringLiteral("none"));
    }

    // The same model serves the loopback dialog, where one number is enough. Its controls are
    // therefore judged by the loopback column and not by whether a pair was offered.
    CAddNewLoopbackDlg plug(model.model, nullptr);
    plug.OnInitDialog();
    QCOMPARE(plug.Port, loopback);
    QCOMPARE(Chosen(plug.List()), loopback);
    QCOMPARE(plug.List()->currentText(), loopbackText);
    QCOMPARE(plug.OkButton()->isEnabled(), loopback != 0);
    QCOMPARE(plug.AdvancedButton()->isEnabled(), loopback != 0);
    QCOMPARE(plug.List()->isEnabled(), loopback != 0);
}

// Starts from the proposals 1 and 2 with ten numbers free, and checks that a choice in one list
// takes that number out of the other and gives back the one it replaces.
void AddDialogsTest::listsExcludeEachOther() {
    QVERIFY(WriteSettingsDword(reg::HKEY_CURRENT_USER, "MaxPortNo", 10));
    Model model;
    CAddNewPortsDlg dialog(model.model, nullptr);
    dialog.OnInitDialog();

    Choose(dialog.List1(), 7);
    QCOMPARE(dialog.PortNo1, 7u);
    QCOMPARE(Chosen(dialog.List1()), 7u);
    QCOMPARE(Chosen(dialog.List2()), 2u);  // the second list keeps its choice
    QVERIFY(!Lists(dialog.List2(), 7));
    // 1 was the first list's choice until now and so was missing here; choosing 7 there returns it
    // to the second list.
    QVERIFY(Lists(dialog.List2(), 1));
    QVERIFY(!Lists(dialog.List1(), 2));

    // The same in the other direction: the first list keeps 7, loses 3 and gets 2 back.
    Choose(dialog.List2(), 3);
    QCOMPARE(Chosen(dialog.List1()), 7u);
    QCOMPARE(Chosen(dialog.List2()), 3u);
    QVERIFY(!Lists(dialog.List1(), 3));
    QVERIFY(Lists(dialog.List1(), 2));
    QVERIFY(dialog.OkButton()->isEnabled());
}

void AddDialogsTest::vanishedChoicesNeverMeet() {
    // Another client takes both proposed numbers while the dialog is open; the user's next
    // choice refills the lists, which must not meet on one number.
    QVERIFY(WriteSettingsDword(reg::HKEY_CURRENT_USER, "MaxPortNo", 10));
    Model model;
    CAddNewPortsDlg dialog(model.model, nullptr);
    dialog.OnInitDialog();
    QCOMPARE(Chosen(dialog.List1()), 1u);
    QCOMPARE(Chosen(dialog.List2()), 2u);
    Fake().AddPair(1, 2);
    // The model now knows that 1 and 2 are taken, while the open dialog still shows lists filled
    // from the older state. The next choice is what makes the two differ visibly.
    model.Reread();

    Choose(dialog.List1(), 1);  // still listed: the list was filled before
    const std::uint32_t port1 = Chosen(dialog.List1());
    const std::uint32_t port2 = Chosen(dialog.List2());
    // Both old choices are gone, and 3 to 10 are left. The two lists have to fall back to
    // different numbers, the lowest two, and not both to 3.
    QCOMPARE(port1, 3u);
    QCOMPARE(port2, 4u);
    QCOMPARE(dialog.PortNo1, port1);
    QCOMPARE(dialog.PortNo2, port2);
    for (const std::uint32_t taken : {1u, 2u}) {
        QVERIFY(!Lists(dialog.List1(), taken));
        QVERIFY(!Lists(dialog.List2(), taken));
    }
    QVERIFY(dialog.OkButton()->isEnabled());

    // With one free number left there is no pair to offer: OK goes off instead of a loopback.
    QVERIFY(WriteSettingsDword(reg::HKEY_CURRENT_USER, "MaxPortNo", 5));
    // With the limit at 5 and the pairs 1-2 and 3-4 in place, only 5 is left.
    Fake().AddPair(3, 4);
    model.Reread();
    // 4 is still in the second list, as its current choice from the earlier fill. Choosing it
    // makes the dialog fill both lists again from the model as it is now.
    Choose(dialog.List2(), 4);
    QCOMPARE(dialog.List1()->currentText(), QStringLiteral("none"));
    QVERIFY(!dialog.OkButton()->isEnabled());
    // Called directly, since the disabled button cannot be clicked. result() is Rejected from the
    // start, so the next line shows that accept() did not confirm the dialog.
    dialog.accept();
    QCOMPARE(dialog.result(), static_cast<int>(QDialog::Rejected));
}

void AddDialogsTest::advancedKeepsOrCopiesValues_data() {
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<bool>("ok");
    QTest::newRow("pair, cancelled") << false << false;
    QTest::newRow("pair, OK") << false << true;
    QTest::newRow("loopback, cancelled") << true << false;
    QTest::newRow("loopback, OK") << true << true;
}

// Walks through three steps: the add dialog opens the property sheet, the sheet is changed and
// closed with OK or Cancel, and the add dialog is then cancelled. What the sheet handed back is
// read from the add dialog's fields, so nothing needs to be added for this.
void AddDialogsTest::advancedKeepsOrCopiesValues() {
    QFETCH(bool, loopback);
    QFETCH(bool, ok);
    QVERIFY(WriteSettingsDword(reg::HKEY_CURRENT_USER, "MaxPortNo", 10));
    Model model;
    ModalSteps steps;
    const char* name = loopback ? "addNewLoopbackDlg" : "addNewPortsDlg";
    // This click returns only after the property sheet has closed. The second step runs while the
    // first is still inside it.
    steps.Add(name, [](QDialog* dialog) {
        dialog->findChild<QPushButton*>(QStringLiteral("advanced"))->click();
    });
    steps.Add("portPropertySheet", [loopback, ok](QDialog* dialog) {
        auto* sheet = static_cast<CPortPropertySheet*>(dialog);
        QCOMPARE(sheet->windowTitle(), loopback ? QStringLiteral("Virtual Port Properties")
                                                : QStringLiteral("Virtual Port Pair Properties"));
        QCOMPARE(sheet->findChild<QLabel*>(QStringLiteral("connection"))->text(),
                 loopback ? QStringLiteral("Virtual Loopback Plug: COM1")
                          : QStringLiteral("Virtual Connection: COM1 to COM2"));
        // The emulation starts at 0, so one click makes it 1, but only a sheet closed with OK may
        // carry that back to the add dialog.
        sheet->findChild<QCheckBox*>(QStringLiteral("bitrateEmulation"))->click();
        sheet->Tabs()->setCurrentIndex(1);
        // A loopback plug has its handshake fixed, so there the DTR to DCD box is the value to
        // change; for a pair it is the handshake itself.
        if (loopback) {
            QVERIFY(!sheet->Pinout()->Handshake()->isEnabled());
            sheet->Pinout()->DtrToDcdBox()->click();
        } else {
            Choose(sheet->Pinout()->Handshake(), qmzelkPinoutFull);
        }
        Press(sheet, ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
    });
    // The dialog has the same name as in the first step, and this step is served once the sheet is
    // gone and the add dialog is the active modal widget again.
    steps.Add(name, [](QDialog* dialog) { Press(dialog, QDialogButtonBox::Cancel); });

    std::uint32_t bitrate = 0;
    std::uint32_t pinout = 0;
    std::uint32_t dcd = 0;
    std::uint32_t ri = 0;
    if (loopback) {
        CAddNewLoopbackDlg dialog(model.model, nullptr);
        // The starting values 0 and 1 differ from what the sheet is made to return. Clicking DTR
        // to DCD turns 0 into 1, while DTR to RI was not touched and has to come back as 1.
        dialog.DtrToDcd = 0;
        dialog.DtrToRi = 1;
        RunWithSteps(steps, [&] { dialog.exec(); });
        bitrate = dialog.BitrateEmulation;
        // No handshake is read from the loopback dialog, so the constant fills the variable for
        // the comparison shared with the pair.
        pinout = qmzelkPinoutLoopback;
        dcd = dialog.DtrToDcd;
        ri = dialog.DtrToRi;
    } else {
        CAddNewPortsDlg dialog(model.model, nullptr);
        // Starts away from Full, so that the step's choice of Full is a real change, and with both
        // DTR values opposite to the ones Full sets.
        dialog.Pinout = qmzelkPinoutPartialDtr;
        dialog.DtrToDcd = 0;
        dialog.DtrToRi = 1;
        RunWithSteps(steps, [&] { dialog.exec(); });
        bitrate = dialog.BitrateEmulation;
        pinout = dialog.Pinout;
        dcd = dialog.DtrToDcd;
        ri = dialog.DtrToRi;
    }
    // After Cancel each field still has the value it had before the sheet opened, although the
    // controls in the sheet were changed.
    if (!ok) {
        QCOMPARE(bitrate, 0u);
        QCOMPARE(pinout, loopback ? qmzelkPinoutLoopback : qmzelkPinoutPartialDtr);
        QCOMPARE(dcd, 0u);
        QCOMPARE(ri, 1u);
    } else if (loopback) {
        QCOMPARE(bitrate, 1u);
        QCOMPARE(dcd, 1u);
        QCOMPARE(ri, 1u);
    } else {
        // Full starts from its own defaults: DTR to DCD on, DTR to RI off.
        QCOMPARE(bitrate, 1u);
        QCOMPARE(pinout, qmzelkPinoutFull);
        QCOMPARE(dcd, 1u);
        QCOMPARE(ri, 0u);
    }
}

// Runs the two add commands from the frame's actions down to the API call, accepting both dialogs
// as proposed, so the recorded arguments are the dialogs' own defaults.
void AddDialogsTest::addPairThroughTheFrame() {
    QVERIFY(WriteSettingsDword(reg::HKEY_CURRENT_USER, "MaxPortNo", 10));
    Model model;
    CMainFrame frame(model.model, QStringLiteral("/nonexistent/zelkhelp.html"));
    frame.SetDialogs(std::make_unique<CZelkDialogs>(model.model));
    // These commands are always enabled, whatever the dialogs hook.
    for (const std::uint32_t command :
         {kCmdPortAdd, kCmdPortAddLoopback, kCmdPreferences, kCmdAbout, kCmdCheckNewVersion}) {
        QVERIFY(frame.Action(command)->isEnabled());
    }
    // Drops whatever was recorded while the frame and the dialogs were set up, so that the checks
    // below concern the two commands alone.
    Fake().ClearCalls();

    ModalSteps steps;
    steps.Add("addNewPortsDlg", [](QDialog* dialog) { Press(dialog, QDialogButtonBox::Ok); });
    steps.Add("addNewLoopbackDlg", [](QDialog* dialog) { Press(dialog, QDialogButtonBox::Ok); });
    RunWithSteps(steps, [&] {
        frame.Action(kCmdPortAdd)->trigger();
        frame.Action(kCmdPortAddLoopback)->trigger();
    });
    // The pair gets the two lowest free numbers. The loopback on the next line is proposed on COM1
    // as well, so the model the second dialog reads does not hold the new pair yet; a second port
    // of 0 asks for a loopback.
    QVERIFY(Fake().Called("QmZelkSetPairEx 1 2 pinout 0 bitrate 0 dcd 1 ri 0"));
    QVERIFY(Fake().Called("QmZelkSetPairEx 1 0 pinout 3 bitrate 0 dcd 1 ri 0"));
}

// --- the pinout page and the property sheet ----------------------------------------------------

void PinoutPageTest::init() {
    Reset();
}

// Each row gives the page's starting fields, one action, and the state expected afterwards. The
// handshake numbers are 0 for Full, 1 for Partial 2, 2 for Partial 1 and 3 for Loopback. Taken
// together the rows reach every picture from 173 to 184 and from 190 to 193.
void PinoutPageTest::handshakeChoices_data() {
    QTest::addColumn<uint>("pinout");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<bool>("dcd");
    QTest::addColumn<bool>("ri");
    QTest::addColumn<QString>("action");  // "", "pinout N", "dcd", "ri"
    QTest::addColumn<uint>("pinoutAfter");
    QTest::addColumn<bool>("dcdAfter");
    QTest::addColumn<bool>("riAfter");
    QTest::addColumn<bool>("dcdHidden");
    QTest::addColumn<uint>("picture");

    // For one handshake the picture depends on the two DTR values alone: for Full it is 174 with
    // neither, 175 with DCD, 176 with both and 177 with RI.
    QTest::newRow("Full") << 0u << false << false << false << "" << 0u << false << false << false
                          << 174u;
    QTest::newRow("Full, DCD") << 0u << false << true << false << "" << 0u << true << false << false
                               << 175u;
    QTest::newRow("Full, DCD and RI")
        << 0u << false << true << true << "" << 0u << true << true << false << 176u;
    QTest::newRow("Full, RI") << 0u << false << false << true << "" << 0u << false << true << false
                              << 177u;
    // A change of handshake drops the old ticks and sets the defaults of the new one. Going to
    // Full clears RI and sets DCD, which gives picture 175.
    QTest::newRow("Partial 1 back to Full")
        << 2u << false << false << true << "pinout 0" << 0u << true << false << false << 175u;
    // Both Partial handshakes hide the DCD box and start with both values off, even when both were
    // on before.
    QTest::newRow("Full to Partial 1")
        << 0u << false << true << true << "pinout 2" << 2u << false << false << true << 182u;
    QTest::newRow("Full to Partial 2")
        << 0u << false << true << false << "pinout 1" << 1u << false << false << true << 173u;
    QTest::newRow("Partial 2, tick RI")
        << 1u << false << false << false << "ri" << 1u << false << true << true << 183u;
    QTest::newRow("Partial 2, untick RI")
        << 1u << false << false << true << "ri" << 1u << false << false << true << 173u;
    QTest::newRow("Partial 1, tick RI")
        << 2u << false << false << false << "ri" << 2u << false << true << true << 184u;
    QTest::newRow("Full, tick DCD")
        << 0u << false << false << false << "dcd" << 0u << true << false << false << 175u;
    // Loopback also starts with both values off, but unlike the Partial ones it keeps the DCD box
    // in view.
    QTest::newRow("Full to Loopback")
        << 0u << false << true << false << "pinout 3" << 3u << false << false << false << 178u;
    QTest::newRow("Loopback pair, tick DCD")
        << 3u << false << false << false << "dcd" << 3u << true << false << false << 179u;
    QTest::newRow("Loopback pair, DCD, tick RI")
        << 3u << false << true << false << "ri" << 3u << true << true << false << 180u;
    QTest::newRow("Loopback pair, RI")
        << 3u << false << false << true << "" << 3u << false << true << false << 181u;
    // The row passes handshake 0 together with the loopback flag and expects 3: for a plug the
    // page puts Loopback in place of whatever it was given.
    QTest::newRow("Loopback plug")
        << 0u << true << false << false << "" << 3u << false << false << false << 191u;
    QTest::newRow("Loopback plug, tick DCD")
        << 3u << true << false << false << "dcd" << 3u << true << false << false << 192u;
    QTest::newRow("Loopback plug, DCD and RI")
        << 3u << true << true << true << "" << 3u << true << true << false << 193u;
    // Only DCD goes off and RI stays on, since a tick, unlike a change of handshake, leaves the
    // other value alone. The plug has pictures of its own, so this is 190 where a loopback pair
    // shows 181.
    QTest::newRow("Loopback plug, untick DCD")
        << 3u << true << true << true << "dcd" << 3u << false << true << false << 190u;
}

void PinoutPageTest::handshakeChoices() {
    QFETCH(uint, pinout);
    QFETCH(bool, loopback);
    QFETCH(bool, dcd);
    QFETCH(bool, ri);
    QFETCH(QString, action);
    QFETCH(uint, pinoutAfter);
    QFETCH(bool, dcdAfter);
    QFETCH(bool, riAfter);
    QFETCH(bool, dcdHidden);
    QFETCH(uint, picture);
    CPinoutPropertiesPage page;
    page.Pinout = pinout;
    page.IsLoopback = loopback;
    page.DtrToDcd = dcd;
    page.DtrToRi = ri;
    // The fields have to be set before this call, which takes the controls' first state and the
    // first picture from them.
    page.OnInitDialog();
    // The seven characters of "pinout " are cut off and the rest is the handshake to choose. An
    // empty action matches no branch, so such a row checks the state right after initialisation.
    if (action.startsWith(QLatin1String("pinout "))) {
        Choose(page.Handshake(), action.mid(7).toUInt());
    } else if (action == QLatin1String("dcd")) {
        page.DtrToDcdBox()->click();
    } else if (action == QLatin1String("ri")) {
        page.DtrToRiBox()->click();
    }
    // The fields are compared without any OK or Apply, so they have to follow the controls at
    // once. The boxes are checked separately below, to catch a field and its box drifting apart.
    QCOMPARE(page.Pinout, pinoutAfter);
    QCOMPARE(page.DtrToDcd, dcdAfter);
    QCOMPARE(page.DtrToRi, riAfter);
    QCOMPARE(page.DtrToDcdBox()->isChecked(), dcdAfter);
    QCOMPARE(page.DtrToRiBox()->isChecked(), riAfter);
    // The page is never shown, so isVisible() would be false for each control. isHidden() tells
    // whether the box itself was hidden.
    QCOMPARE(page.DtrToDcdBox()->isHidden(), dcdHidden);
    QCOMPARE(static_cast<uint>(page.ShownPicture()), picture);
    QVERIFY(!page.Picture()->pixmap().isNull());
    QCOMPARE(Chosen(page.Handshake()), pinoutAfter);
    QCOMPARE(page.Handshake()->isEnabled(), !loopback);
    if (loopback) {
        QCOMPARE(page.Handshake()->currentText(), QStringLiteral("Loopback"));
    }
}

// Takes the pinout pictures one by one and checks that each loads, has the scaled size and differs
// from the ones before it, so a wrong or repeated drawing cannot pass unnoticed.
void PinoutPageTest::everyPictureIsDrawnAndDistinct() {
    const PictureId ids[] = {kPicturePartialRts,      kPictureFull,
                             kPictureFullDcd,         kPictureFullDcdRi,
                             kPictureFullRi,          kPictureLoopbackPair,
                             kPictureLoopbackPairDcd, kPictureLoopbackPairDcdRi,
                             kPictureLoopbackPairRi,  kPicturePartialDtr,
                             kPicturePartialRtsRi,    kPicturePartialDtrRi,
                             kPictureLoopbackPlugRi,  kPictureLoopbackPlug,
                             kPictureLoopbackPlugDcd, kPictureLoopbackPlugDcdRi};
    const double scale = DisplayScaleFactor();
    std::vector<QImage> images;
    for (const PictureId id : ids) {
        // Converted to QImage because its comparison looks at the pixels, which QPixmap does not
        // offer.
        const QImage image = LoadScaledPicture(id).toImage();
        QVERIFY(!image.isNull());
        // The cast cuts off the fraction, so the expected size is rounded down at scales such as
        // 1.25 or 1.5.
        QCOMPARE(image.size(), QSize(static_cast<int>(kPinoutPictureWidth * scale),
                                     static_cast<int>(kPinoutPictureHeight * scale)));
        for (const QImage& other : images) {
            QVERIFY2(image != other, qPrintable(QStringLiteral("picture %1 repeats").arg(id)));
        }
        images.push_back(image);
    }
    // An id without a picture has to give a null pixmap. The side banner after it does load, but
    // its size is not compared, as it is no pinout picture.
    QVERIFY(LoadScaledPicture(static_cast<PictureId>(999)).isNull());
    QVERIFY(!LoadScaledPicture(kPictureSideBanner).isNull());
}

void PinoutPageTest::propertiesApplyOnlyOnOk_data() {
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("call");  // empty: nothing applied
    QTest::newRow("pair, OK") << false << true
                              << "QmZelkSetPairEx 5 6 pinout 0 bitrate 0 dcd 1 ri 0";
    QTest::newRow("pair, cancelled") << false << false << "";
    QTest::newRow("loopback, OK") << true << true
                                  << "QmZelkSetPairEx 7 0 pinout 3 bitrate 0 dcd 0 ri 1";
    QTest::newRow("loopback, cancelled") << true << false << "";
}

// Opens the sheet on ports that exist already, changes one setting and closes it; only OK may lead
// to an API call.
void PinoutPageTest::propertiesApplyOnlyOnOk() {
    QFETCH(bool, loopback);
    QFETCH(bool, ok);
    QFETCH(QString, call);
    // AddPair returns the fake's stored record, so the handshake is set before the model reads it.
    // Starting from Loopback makes the later choice of Full a change, and lets the first picture
    // show that the sheet took over the stored value.
    Fake().AddPair(5, 6).Pinout = qmzelkPinoutLoopback;
    Fake().AddPair(7, 7);
    Model model;
    CZelkDialogs dialogs(model.model);
    ModalSteps steps;
    steps.Add("portPropertySheet", [loopback, ok](QDialog* dialog) {
        auto* sheet = static_cast<CPortPropertySheet*>(dialog);
        QCOMPARE(sheet->findChild<QLabel*>(QStringLiteral("connection"))->text(),
                 loopback ? QStringLiteral("Virtual Loopback Plug: COM7")
                          : QStringLiteral("Virtual Connection: COM5 to COM6"));
        sheet->Tabs()->setCurrentIndex(1);
        CPinoutPropertiesPage* page = sheet->Pinout();
        QCOMPARE(static_cast<uint>(page->ShownPicture()),
                 loopback ? uint{kPictureLoopbackPlug} : uint{kPictureLoopbackPair});
        QCOMPARE(page->Handshake()->isEnabled(), !loopback);
        // These clicks explain the expected calls. Ticking RI on the plug gives dcd 0 ri 1, and
        // choosing Full for the pair sets that handshake's defaults, dcd 1 ri 0.
        if (loopback) {
            page->DtrToRiBox()->click();
        } else {
            Choose(page->Handshake(), qmzelkPinoutFull);
        }
        Press(sheet, ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
    });
    RunWithSteps(steps, [&] {
        // A loopback is handed over as its number and 0, a pair as both numbers.
        dialogs.ShowProperties(nullptr, loopback ? PortItemData{7, 0} : PortItemData{5, 6});
    });
    if (call.isEmpty()) {
        QVERIFY(!Fake().Called("QmZelkSetPairEx"));
    } else {
        QVERIFY2(Fake().Called(call.toStdString()), qPrintable(call));
    }
}

void PinoutPageTest::failedApplyShowsItsBox() {
    Fake().AddPair(5, 6);
    Model model;
    // Set after the model was read, so that only the apply fails. The step changes nothing in the
    // sheet, and the box still has to appear, which means that OK applies unchanged settings too.
    Fake().failures["QmZelkSetPairEx"] = qmzelkErrorPortAlreadyExists;
    CZelkDialogs dialogs(model.model);
    ModalSteps steps;
    steps.Add("portPropertySheet", [](QDialog* dialog) { Press(dialog, QDialogButtonBox::Ok); });
    // Has to exist before the dialogs run, because the box opens while they do.
    BoxAnswerer boxes;
    RunWithSteps(steps, [&] { dialogs.ShowProperties(nullptr, PortItemData{5, 6}); });
    QCOMPARE(boxes.texts.size(), 1);
    // Only the start of the text is compared: the message, the error number and the module. What
    // follows is left open.
    QVERIFY2(
        boxes.texts[0].startsWith(
            QStringLiteral(
                "Cannot apply virtual port pair properties.\r\nError (%1). Module: ZelkShellIface")
                .arg(qmzelkErrorPortAlreadyExists)),
        qPrintable(boxes.texts[0]));
}

// --- the preferences ---------------------------------------------------------------------------

void PreferencesTest::init() {
    Reset();
}

// The rows vary who is asking and which of the machine's and the user's values exist. The
// machine's value decides what is shown; an administrator changes it through the service, while a
// user may change only the user's own value, and only when there is no machine value.
void PreferencesTest::preferences_data() {
    QTest::addColumn<bool>("admin");
    QTest::addColumn<int>("machine");  // -1: no value
    QTest::addColumn<int>("user");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("toggle");
    QTest::addColumn<int>("serviceWrite");  // the value the service is asked to store, -1 none
    QTest::addColumn<int>("userAfter");     // -1: no value

    QTest::newRow("admin, nothing stored") << true << -1 << -1 << false << true << true << 1 << -1;
    QTest::newRow("admin, machine on") << true << 1 << -1 << true << true << true << 0 << -1;
    // The machine's 0 hides the user's 1, so the box starts unticked. The click asks the service
    // for 1 and leaves the user's value as it was.
    QTest::newRow("admin, machine off over user on")
        << true << 0 << 1 << false << true << true << 1 << 1;
    // With a machine value present a user sees it in a disabled box, and OK writes nothing
    // anywhere.
    QTest::newRow("user, machine on") << false << 1 << -1 << true << false << false << -1 << -1;
    QTest::newRow("user, machine off over user on")
        << false << 0 << 1 << false << false << false << -1 << 1;
    QTest::newRow("user, user off") << false << -1 << 0 << false << true << true << -1 << 1;
    QTest::newRow("user, nothing stored") << false << -1 << -1 << false << true << true << -1 << 1;
    // OK stores the shown state even when it was not changed: the missing value becomes 0.
    QTest::newRow("user, nothing stored, OK as shown")
        << false << -1 << -1 << false << true << false << -1 << 0;
}

void PreferencesTest::preferences() {
    QFETCH(bool, admin);
    QFETCH(int, machine);
    QFETCH(int, user);
    QFETCH(bool, checked);
    QFETCH(bool, enabled);
    QFETCH(bool, toggle);
    QFETCH(int, serviceWrite);
    QFETCH(int, userAfter);
    // -1 means that no value is written, which is not the same as storing 0: a stored 0 for the
    // machine still overrides the user's value.
    if (machine >= 0) {
        QVERIFY(WriteSettingsDword(reg::HKEY_LOCAL_MACHINE, "CheckForNewVersion", machine));
    }
    if (user >= 0) {
        QVERIFY(WriteSettingsDword(reg::HKEY_CURRENT_USER, "CheckForNewVersion", user));
    }
    Model model;
    CZelkDialogs dialogs(model.model);
    // The row answers the administrator question, so the result does not depend on the account
    // that runs the tests.
    dialogs.SetAdministratorCheck([admin] { return admin; });
    ModalSteps steps;
    steps.Add("preferencesSheet", [=](QDialog* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Preferences"));
        auto* page = dialog->findChild<CGeneralOptionsPage*>();
        QCOMPARE(page->CheckBox()->text(),
                 QStringLiteral("Check for new program version every 15 days"));
        QCOMPARE(page->CheckBox()->isChecked(), checked);
        QCOMPARE(page->CheckBox()->isEnabled(), enabled);
        if (toggle) {
            page->CheckBox()->click();
        }
        Press(dialog, QDialogButtonBox::Ok);
    });
    RunWithSteps(steps, [&] { dialogs.ShowPreferences(nullptr); });

    // A write to the machine's value is seen as a recorded service call, and a write to the user's
    // value by reading the registry below. Both are checked in each row, so a write to the wrong
    // place is caught too.
    if (serviceWrite >= 0) {
        QVERIFY(Fake().Called("QmZelkSetCheckUpdate " + std::to_string(serviceWrite)));
    } else {
        QVERIFY(!Fake().Called("QmZelkSetCheckUpdate"));
    }
    std::uint32_t stored = 0;
    const bool present = CProgramSettings().ReadDword("CheckForNewVersion", &stored);
    // The row with only a machine value expects nothing to be found here, so this read must not
    // fall back to the machine's value.
    QCOMPARE(present, userAfter >= 0);
    if (present) {
        QCOMPARE(static_cast<int>(stored), userAfter);
    }
}

// The service refuses the write with an error other than being unavailable: a box reports it, the
// sheet stays open, and a second step on the same sheet looks at what it shows afterwards.
void PreferencesTest::refusedMachineWriteIsShown() {
    Model model;
    Fake().failures["QmZelkSetCheckUpdate"] = qmzelkErrorServiceInternalError;
    CZelkDialogs dialogs(model.model);
    dialogs.SetAdministratorCheck([] { return true; });
    ModalSteps steps;
    steps.Add("preferencesSheet", [](QDialog* dialog) {
        dialog->findChild<CGeneralOptionsPage*>()->CheckBox()->click();
        Press(dialog, QDialogButtonBox::Ok);  // the box follows, the sheet stays
    });
    steps.Add("preferencesSheet", [](QDialog* dialog) {
        auto* page = dialog->findChild<CGeneralOptionsPage*>();
        // The refused choice stays ticked, so the user can try again without setting it once more.
        QVERIFY(page->CheckBox()->isChecked());
        QVERIFY(!page->NotSavedLabel()->isHidden());
        QCOMPARE(page->NotSavedLabel()->text(), QStringLiteral("Cannot save the preferences."));
        // OK would meet the same failure again, so the sheet is left through Cancel.
        Press(dialog, QDialogButtonBox::Cancel);
    });
    BoxAnswerer boxes;
    RunWithSteps(steps, [&] { dialogs.ShowPreferences(nullptr); });
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(
        boxes.texts[0].startsWith(
            QStringLiteral("Cannot save the preferences.\r\nError (%1). Module: ZelkShellIface "
                           "(901).")
                .arg(qmzelkErrorServiceInternalError)),
        qPrintable(boxes.texts[0]));
    std::uint32_t stored = 0;
    // The refused machine setting must not end up as the user's own value instead.
    QVERIFY(!CProgramSettings().ReadDword("CheckForNewVersion", &stored));
}

// An unavailable service is handled more quietly than a refusal: the page's label tells it and no
// box opens. The sheet stays usable, and Apply succeeds once the service answers again.
void PreferencesTest::serviceDownKeepsTheChoice() {
    Model model;
    Fake().failures["QmZelkSetCheckUpdate"] = qmzelkErrorServiceUnavailable;
    CZelkDialogs dialogs(model.model);
    dialogs.SetAdministratorCheck([] { return true; });
    ModalSteps steps;
    steps.Add("preferencesSheet", [](QDialog* dialog) {
        dialog->findChild<CGeneralOptionsPage*>()->CheckBox()->click();
        Press(dialog, QDialogButtonBox::Ok);
    });
    steps.Add("preferencesSheet", [](QDialog* dialog) {
        // Not stored, and the page says so; the choice is still on screen and can be applied
        // once the service runs again.
        auto* page = dialog->findChild<CGeneralOptionsPage*>();
        QVERIFY(page->CheckBox()->isChecked());
        QVERIFY(!page->NotSavedLabel()->isHidden());
        QVERIFY(page->NotSavedLabel()->text().startsWith(QStringLiteral("Not saved")));
        QVERIFY(ButtonBox(dialog)->button(QDialogButtonBox::Apply)->isEnabled());
        // From here on the fake accepts the call, as if the service had come back while the sheet
        // was open.
        Fake().failures.clear();
        Press(dialog, QDialogButtonBox::Apply);
        // A successful Apply clears the label and has nothing left to apply, so its button goes
        // off; the sheet itself stays open until the Cancel below.
        QVERIFY(page->NotSavedLabel()->isHidden());
        QVERIFY(!ButtonBox(dialog)->button(QDialogButtonBox::Apply)->isEnabled());
        Press(dialog, QDialogButtonBox::Cancel);
    });
    BoxAnswerer boxes;
    RunWithSteps(steps, [&] { dialogs.ShowPreferences(nullptr); });
    QVERIFY(boxes.texts.isEmpty());
    QVERIFY(Fake().Called("QmZelkSetCheckUpdate 1"));
}

// Works on the sheet without showing it: the Apply button is off at first, goes on with a change,
// and goes off again once that change is stored.
void PreferencesTest::applyButtonFollowsChanges() {
    CProgramSettings settings;
    CPreferencesSheet sheet(settings, nullptr);
    // With false as the last argument the click on Apply ends in the user's own value, which the
    // lines below read back through the same settings object.
    CZelkDialogs::InitOptionsPage(sheet.Page(), settings, false);
    sheet.OnInitDialog();
    QPushButton* apply = sheet.Buttons()->button(QDialogButtonBox::Apply);
    QVERIFY(!apply->isEnabled());
    sheet.Page()->CheckBox()->click();
    QVERIFY(apply->isEnabled());
    apply->click();
    QVERIFY(!apply->isEnabled());
    std::uint32_t stored = 0;
    QVERIFY(settings.ReadDword("CheckForNewVersion", &stored));
    QCOMPARE(stored, 1u);
}

// The rows set the user, the main group and the further groups against the group of the store.
// User 0 passes in any case; others need the store's group as their main or a further group, and
// fail when the store cannot be read.
void PreferencesTest::administrator_data() {
    QTest::addColumn<uint>("user");
    QTest::addColumn<uint>("group");
    QTest::addColumn<QList<uint>>("groups");
    QTest::addColumn<int>("storeGroup");  // -1: the store cannot be read
    QTest::addColumn<bool>("admin");
    QTest::newRow("root") << 0u << 0u << QList<uint>{} << 50 << true;
    QTest::newRow("root, store unreadable") << 0u << 0u << QList<uint>{} << -1 << true;
    QTest::newRow("the store's group") << 1000u << 50u << QList<uint>{} << 50 << true;
    QTest::newRow("a supplementary group") << 1000u << 1000u << QList<uint>{20, 50} << 50 << true;
    QTest::newRow("another group") << 1000u << 1000u << QList<uint>{20, 51} << 50 << false;
    // Group 50 is there both as main and as further group, but without a known store group there
    // is nothing to match, so the answer is no.
    QTest::newRow("store unreadable") << 1000u << 50u << QList<uint>{50} << -1 << false;
}

void PreferencesTest::administrator() {
    QFETCH(uint, user);
    QFETCH(uint, group);
    QFETCH(QList<uint>, groups);
    QFETCH(int, storeGroup);
    QFETCH(bool, admin);
    // The credentials are passed in as plain values, so the rule can be tested for root and for
    // other users without changing the process's own.
    ProcessCredentials credentials{user, group, {groups.begin(), groups.end()}};
    // -1 becomes an empty optional, which is a different case from group 0.
    const std::optional<gid_t> store =
        storeGroup >= 0 ? std::optional<gid_t>(static_cast<gid_t>(storeGroup)) : std::nullopt;
    QCOMPARE(IsAdministrator(credentials, store), admin);
}

// --- the about box -----------------------------------------------------------------------------

void AboutBoxTest::linksHandTheirAddress_data() {
    // The first row expects the address exactly as the link shows it, without a scheme in front;
    // the other two expect a full address that differs from a plain host name.
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("address");
    QTest::newRow("product web site, its text unchanged") << "productLink"
                                                          << "tandemix.quillomark.example";
    QTest::newRow("support page")
        << "supportLink"
        << "https://tandemix.quillomark.example/support.html?rf=zelk&ver=5.9.5";
    QTest::newRow("maker") << "makerLink"
                           << "https://www.quillomark.example";
}

void AboutBoxTest::linksHandTheirAddress() {
    QFETCH(QString, link);
    QFETCH(QString, address);
    Reset();
    Model model;
    CZelkDialogs dialogs(model.model);
    QStringList opened;
    // Takes the place of opening a browser and collects what each link hands over.
    dialogs.SetLinkOpener([&opened](const QString& text) { opened << text; });
    ModalSteps steps;
    steps.Add("aboutDlgEx", [&](QDialog* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("About Tandemix"));
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("title"))->text(),
                 QStringLiteral("Tandemix"));
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("version"))->text(),
                 QStringLiteral("5.9.5"));
        auto* target = dialog->findChild<CStaticUrlLink*>(link);
        QVERIFY(target != nullptr);
        QCOMPARE(target->palette().color(QPalette::WindowText), QColor(0, 120, 215));
        // The click is delivered before this call returns, so the address is collected before the
        // box is accepted.
        QTest::mouseClick(target, Qt::LeftButton);
        dialog->accept();
    });
    RunWithSteps(steps, [&] { dialogs.ShowAbout(nullptr); });
    // Compares the whole list, so a link that hands its address over twice fails as well.
    QCOMPARE(opened, QStringList{address});
}

void AboutBoxTest::emptyAddressDoesNothing() {
    QStringList opened;
    CStaticUrlLink link(QStringLiteral("somewhere"));
    link.SetOpener([&opened](const QString& text) { opened << text; });
    link.show();
    // An empty address is refused with false, and a click on a link that has none yet must not
    // reach the opener.
    QVERIFY(!link.SetUrl(QString()));
    QTest::mouseClick(&link, Qt::LeftButton);
    QVERIFY(opened.isEmpty());
    QVERIFY(link.SetUrl(QStringLiteral("https://a.example")));
    QVERIFY(!link.SetUrl(QString()));  // refused: the address stays
    QTest::mouseClick(&link, Qt::LeftButton);
    QCOMPARE(opened, QStringList{QStringLiteral("https://a.example")});
}

void AboutBoxTest::hoverUnderlines() {
    CStaticUrlLink link(QStringLiteral("somewhere"));
    const QColor colour(0, 120, 215);
    // Both colours are the same, so the underline is the one visible sign of hovering, and the
    // palette checks below expect no change.
    link.SetColours(colour, colour);
    link.show();
    QVERIFY(!link.font().underline());
    // The enter and leave events are made and sent directly, so the test does not depend on where
    // the real mouse pointer is.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(&link, &enter);
    QVERIFY(link.Hovering());
    QVERIFY(link.font().underline());
    QCOMPARE(link.palette().color(QPalette::WindowText), colour);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&link, &leave);
    QVERIFY(!link.Hovering());
    QVERIFY(!link.font().underline());
    QCOMPARE(link.palette().color(QPalette::WindowText), colour);
}

void AboutBoxTest::checkButtonRunsTheUpdateHook() {
    Reset();
    Model model;
    CZelkDialogs dialogs(model.model);
    ModalSteps steps;
    // Without an update check the button is off; a second about command only brings the open
    // box forward.
    steps.Add("aboutDlgEx", [&](QDialog* dialog) {
        QVERIFY(!dialog->findChild<QPushButton*>(QStringLiteral("checkNewVersion"))->isEnabled());
        // While the box is open OpenAbout() gives that very dialog, and after it has closed the
        // check further down expects null.
        QCOMPARE(static_cast<QDialog*>(dialogs.OpenAbout()), dialog);
        // This nested call has to return at once. A second box would become the active modal
        // widget, and the next line would notice it.
        dialogs.ShowAbout(nullptr);
        QCOMPARE(QApplication::activeModalWidget(), dialog);
        dialog->accept();
    });
    RunWithSteps(steps, [&] { dialogs.ShowAbout(nullptr); });
    QVERIFY(dialogs.OpenAbout() == nullptr);

    int checks = 0;
    dialogs.SetUpdateCheck([&checks] { ++checks; });
    // A runner of its own for the second box. The first one is still alive, but its steps are used
    // up, so its polls return without touching this dialog.
    ModalSteps again;
    again.Add("aboutDlgEx", [&checks](QDialog* dialog) {
        dialog->findChild<QPushButton*>(QStringLiteral("checkNewVersion"))->click();
        QCOMPARE(checks, 0);  // the box closes first
    });
    RunWithSteps(again, [&] { dialogs.ShowAbout(nullptr); });
    // The check has run exactly once by the time ShowAbout() returns, although it had not run yet
    // inside the click.
    QCOMPARE(checks, 1);
}

}  // namespace zelk::testing
