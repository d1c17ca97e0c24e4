/*
 * Runs CUpdateCheck against a local HTTPS server and looks at what it leaves behind: dialogs,
 * stored settings, requests in the server's log and pages it asks the desktop to open. Each test
 * writes its settings first, starts a check, then waits for CheckShown while the event loop runs,
 * because the download ends after StartUpdateCheck has returned. The server and the URL recorder
 * are shared by all the tests, and init() puts the settings back before each one. The server's log
 * keeps growing through the run, so tests search it for a unique address or compare counts.
 */
#include "src/shell/tests/UpdateCheckTest.h"

#include <QApplication>
#include <QCheckBox>
#include <QDate>
#include <QDateTime>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "platform/registry/Registry.h"
#include "src/shell/ProgramSettings.h"
#include "src/shell/ShellTexts.h"
#include "src/shell/UpdateCheck.h"
#include "src/shell/UpdateSettings.h"
#include "src/shell/tests/TestUpdateServer.h"

namespace zelk::testing {

namespace reg = platform::registry;

namespace {

// Both are made in initTestCase and deleted in cleanupTestCase, so they exist only while the tests
// run, not during static construction.
TestUpdateServer* g_server = nullptr;
UrlRecorder* g_urls = nullptr;
// An upper limit, not a delay: the QTRY macros go on as soon as their condition holds.
constexpr int kWaitMs = 20000;

// Built on the first call, which comes after main has set TANDEMIX_ROOT. An object at namespace
// scope would be constructed before main runs.
CProgramSettings& Settings() {
    static CProgramSettings settings;
    return settings;
}

// QCOMPARE returns from the function it stands in, so a key that cannot be created marks the test
// as failed but ends this helper alone; the caller goes on.
void SetString(const char* name, const std::string& value) {
    reg::HKEY key = nullptr;
    QCOMPARE(reg::CreateKey(reg::HKEY_CURRENT_USER, Settings().KeyPath(), 0,
                            reg::KEY_READ | reg::KEY_WRITE, &key),
             0u);
    const auto data = reg::EncodeString(value);
    reg::SetValue(key, name, reg::REG_SZ, data.data(), static_cast<std::uint32_t>(data.size()));
    reg::CloseKey(key);
}

// A key that cannot be opened is passed over, since init() also calls this for values that were
// not written yet.
void DeleteValue(const char* name) {
    reg::HKEY key = nullptr;
    if (reg::OpenKey(reg::HKEY_CURRENT_USER, Settings().KeyPath(), reg::KEY_READ | reg::KEY_WRITE,
                     &key) == 0) {
        reg::DeleteValue(key, name);
        reg::CloseKey(key);
    }
}

std::int64_t Now() {
    return QDateTime::currentSecsSinceEpoch();
}

// Gives -1 when no time is stored, so a test can tell "not written" from any real time.
std::int64_t LastCheck() {
    std::int64_t last = -1;
    return CUpdateSettings(Settings()).ReadLastCheckNewVer(&last) ? last : -1;
}

// The search moves on by one character after a hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The what's-new text of two-newer.xml as the dialog shows it, dates in the user's long form.
QString TwoNewerText() {
    const QLocale locale;
    return QStringLiteral(
               "Version 5.9.7. %1\nFaster pairs.\nFewer surprises.\n\n\n"
               "Version 5.9.6. %2\nFirst fixes.")
        .arg(locale.toString(QDate(2026, 12, 15), QLocale::LongFormat),
             locale.toString(QDate(2026, 11, 1), QLocale::LongFormat));
}

}  // namespace

// When a check in here fails, Qt Test runs none of the test functions, so they can use g_server
// and g_urls without testing for null.
void UpdateCheckTest::initTestCase() {
    g_server = new TestUpdateServer;
    QVERIFY(g_server->Running());
    g_server->ServeFixture("two-newer.xml");
    g_server->ServeFixture("up-to-date.xml");
    // The line break after <update> matters: the reader offers no package for an update element
    // without text directly in it, and the updater case further down would then open the page.
    g_server->Serve("incompatible.xml",
                    "<product>\n<update>\n<version>5.9.9</version><compatible>5.9.6</compatible>"
                    "<msiarm64>tandemix-5.9.9.msi</msiarm64><whatsnew>Breaks the pipe."
                    "</whatsnew></update></product>");
    g_urls = new UrlRecorder;
    // From here on QDesktopServices::openUrl passes https addresses to the recorder's Open slot,
    // so no browser starts.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), g_urls, "Open");
}

void UpdateCheckTest::cleanupTestCase() {
    // The handler is taken away before its object is deleted; the other order would leave Qt with
    // a dangling receiver.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    delete g_urls;
    delete g_server;
}

// Runs before each data row as well. It leaves the automatic gate closed (no CheckForNewVersion)
// and no time stored, so a test that needs an automatic download has to write the setting itself.
void UpdateCheckTest::init() {
    for (const char* name : {"CheckForNewVersion", "LastCheckNewVer", "UpdaterPath"}) {
        DeleteValue(name);
    }
    SetString("UpdateInfoAddress", g_server->Url("/two-newer.xml"));
    SetString("UpdateCaFile", g_server->CaFile());
    g_urls->opened.clear();
}

void UpdateCheckTest::automaticGate_data() {
    QTest::addColumn<int>("allowed");          // CheckForNewVersion, -1: absent
    QTest::addColumn<qint64>("lastCheckAgo");  // seconds before now; 0: absent
    QTest::addColumn<bool>("downloads");
    QTest::newRow("setting absent") << -1 << qint64(0) << false;
    QTest::newRow("setting off") << 0 << qint64(0) << false;
    QTest::newRow("never checked") << 1 << qint64(0) << true;
    // One hour short of the limit: 14 * 86400 + 23 * 3600 = 1292400 seconds, against 15 * 86400 =
    // 1296000 in the next row, which does download.
    QTest::newRow("14 days 23 hours ago") << 1 << qint64(14 * 86400 + 23 * 3600) << false;
    QTest::newRow("15 days ago") << 1 << qint64(15 * 86400) << true;
    // A negative age puts the stored time an hour ahead of now; it counts as a recent check, so
    // there is no download.
    QTest::newRow("in the future") << 1 << qint64(-3600) << false;
}

void UpdateCheckTest::automaticGate() {
    QFETCH(int, allowed);
    QFETCH(qint64, lastCheckAgo);
    QFETCH(bool, downloads);
    if (allowed >= 0) {
        QVERIFY(Settings().WriteCheckForNewVersion(static_cast<std::uint32_t>(allowed), 0));
    }
    if (lastCheckAgo != 0) {
        QVERIFY(CUpdateSettings(Settings()).WriteLastCheckNewVer(Now() - lastCheckAgo));
    }
    // The row's name goes into the query, for example "?row=never-checked", which makes the
    // request recognisable in a log shared by all rows. As the address already has a query, the
    // random value is expected to follow with "&".
    const std::string row =
        "/up-to-date.xml?row=" + QString::fromLatin1(QTest::currentDataTag())
                                     .replace(QLatin1Char(' '), QLatin1Char('-'))
                                     .toStdString();
    SetString("UpdateInfoAddress", g_server->Url(row));
    const std::int64_t before = LastCheck();
    QWidget window;
    CUpdateCheck check(Settings(), &window, false);
    QSignalSpy shown(&check, &CUpdateCheck::CheckShown);
    // True even when the gate is closed; whether a download began is told by the worker's
    // Started().
    QVERIFY(check.StartUpdateCheck(false));
    QCOMPARE(check.Worker()->Started(), downloads);
    QVERIFY(check.ProgressDialog() == nullptr);
    if (downloads) {
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWaitMs);
        QVERIFY(Count(g_server->Log(), row + "&random-value=") == 1);
        // The 60 seconds leave room for a slow run, yet a time left from 15 days ago, or the -1 of
        // an absent value, cannot pass.
        QVERIFY(LastCheck() >= Now() - 60);
        QVERIFY(check.Box() == nullptr);  // an automatic check says nothing when up to date
    } else {
        QVERIFY(Count(g_server->Log(), row) == 0);
        QCOMPARE(LastCheck(), before);
    }
}

// Both stored values would stop an automatic check: the setting is off and the last check was 10
// seconds ago. The old time also lies below `before`, so the later comparison holds only if the
// check wrote a new one.
void UpdateCheckTest::requestedCheckIgnoresTheGateAndShowsWhatIsNew() {
    QVERIFY(Settings().WriteCheckForNewVersion(0, 0));
    QVERIFY(CUpdateSettings(Settings()).WriteLastCheckNewVer(Now() - 10));
    const std::int64_t before = Now();
    QWidget window;
    CUpdateCheck check(Settings(), &window, false);
    QSignalSpy shown(&check, &CUpdateCheck::CheckShown);
    QVERIFY(check.StartUpdateCheck(true));
    // Looked at before any events are processed, so the progress dialog has to be up by the time
    // StartUpdateCheck returns.
    QVERIFY(check.ProgressDialog() != nullptr && check.ProgressDialog()->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWaitMs);
    QVERIFY(check.ProgressDialog() == nullptr);
    CNewVersionDlg* dialog = check.NewVersionDialog();
    QVERIFY(dialog != nullptr && dialog->isVisible());
    QCOMPARE(dialog->Values().latestVersion, QStringLiteral("5.9.7"));
    QCOMPARE(dialog->ShownWhatsNew(), TwoNewerText());
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("ctl2023"))->text(),
             QStringLiteral("The newer version of Tandemix is available."));
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("ctl2025"))->text(),
             QStringLiteral("5.9.5"));
    QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("ctl2024"))->font().bold());
    QVERIFY(LastCheck() >= before);
    // The random value: the tick count and the installed version, no separator.
    QVERIFY(g_server->Log().find("5.9.5\n") != std::string::npos);
}

void UpdateCheckTest::failedChecksSaySoAndChangeNothing_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("wrongCertificate");
    QTest::newRow("status 404") << QStringLiteral("/missing.xml") << false;
    QTest::newRow("a certificate nobody vouches for") << QStringLiteral("/two-newer.xml") << true;
}

// One CUpdateCheck serves the automatic and then the requested check, so the same spy counts to 1
// and then to 2. As init() removed the stored time, -1 after both shows that a failed check does
// not count as a check.
void UpdateCheckTest::failedChecksSaySoAndChangeNothing() {
    QFETCH(QString, path);
    QFETCH(bool, wrongCertificate);
    SetString("UpdateInfoAddress", g_server->Url(path.toStdString()));
    if (wrongCertificate) {
        SetString("UpdateCaFile", g_server->OtherCaFile());
    }
    QVERIFY(Settings().WriteCheckForNewVersion(1, 0));
    QWidget window;
    CUpdateCheck check(Settings(), &window, false);
    QSignalSpy shown(&check, &CUpdateCheck::CheckShown);
    // Automatic: nothing is shown, nothing written.
    QVERIFY(check.StartUpdateCheck(false));
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWaitMs);
    QVERIFY(check.Box() == nullptr && check.NewVersionDialog() == nullptr);
    QCOMPARE(LastCheck(), -1);
    // Requested: the box says so.
    QVERIFY(check.StartUpdateCheck(true));
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 2, kWaitMs);
    // The box must be open without an event loop of its own; a blocking exec() would keep the wait
    // above from returning.
    QVERIFY(check.Box() != nullptr && check.Box()->isVisible());
    QCOMPARE(check.Box()->text(), QStringLiteral("Cannot connect to web site."));
    QCOMPARE(check.Box()->icon(), QMessageBox::Critical);
    QCOMPARE(check.Box()->windowTitle(), QStringLiteral("Tandemix"));
    QCOMPARE(LastCheck(), -1);
}

void UpdateCheckTest::upToDateIsReportedOnlyWhenAsked() {
    SetString("UpdateInfoAddress", g_server->Url("/up-to-date.xml"));
    QWidget window;
    CUpdateCheck check(Settings(), &window, false);
    QSignalSpy shown(&check, &CUpdateCheck::CheckShown);
    QVERIFY(check.StartUpdateCheck(true));
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWaitMs);
    QVERIFY(check.Box() != nullptr);
    QCOMPARE(check.Box()->text(),
             QStringLiteral("Your version is up-to-date.\nCheck for new version later."));
    QCOMPARE(check.Box()->icon(), QMessageBox::Information);
    QVERIFY(LastCheck() >= Now() - 60);
}

// The first round cancels through the progress dialog, the second destroys the object in
// mid-download. Both must stop the worker at once and not wait for an answer that will not come.
void UpdateCheckTest::cancelAndExitEndAHungDownloadAtOnce() {
    SetString("UpdateInfoAddress", g_server->HangUrl());
    QWidget window;
    for (const bool cancel : {true, false}) {
        auto check = std::make_unique<CUpdateCheck>(Settings(), &window, false);
        QSignalSpy shown(check.get(), &CUpdateCheck::CheckShown);
        // Taken before the start because earlier tests and the first round leave "hang" lines in
        // the log. Waiting for one more proves that the request has reached the server, so the
        // stop meets a download under way.
        const std::size_t held = Count(g_server->Log(), "hang\n");
        QVERIFY(check->StartUpdateCheck(true));
        QTRY_VERIFY_WITH_TIMEOUT(Count(g_server->Log(), "hang\n") > held, kWaitMs);
        QElapsedTimer ended;
        ended.start();
        if (cancel) {
            check->ProgressDialog()->reject();  // the progress dialog's Cancel
            QVERIFY(check->Worker() == nullptr);
        } else {
            check.reset();  // the program ends
        }
        QVERIFY2(ended.elapsed() < 1000, qPrintable(QString::number(ended.elapsed())));
        if (check) {
            // Gives a signal still queued from the stopped worker its chance to arrive; without
            // this the zero below would prove little.
            QCoreApplication::processEvents();
            QCOMPARE(shown.count(), 0);
            QVERIFY(check->Box() == nullptr && check->ProgressDialog() == nullptr);
        }
    }
    QCOMPARE(LastCheck(), -1);
}

// The address is changed only after the first request is seen in the log, so the first check hangs
// and the second gets a real answer. The text of the box then shows whose result was reported, as
// an automatic check would say nothing when up to date.
void UpdateCheckTest::aSecondCheckStopsTheFirst() {
    QVERIFY(Settings().WriteCheckForNewVersion(1, 0));
    SetString("UpdateInfoAddress", g_server->HangUrl());
    QWidget window;
    CUpdateCheck check(Settings(), &window, false);
    QSignalSpy shown(&check, &CUpdateCheck::CheckShown);
    const std::size_t held = Count(g_server->Log(), "hang\n");
    QVERIFY(check.StartUpdateCheck(false));
    QTRY_VERIFY_WITH_TIMEOUT(Count(g_server->Log(), "hang\n") > held, kWaitMs);
    SetString("UpdateInfoAddress", g_server->Url("/up-to-date.xml"));
    QElapsedTimer replaced;
    replaced.start();
    QVERIFY(check.StartUpdateCheck(true));  // the hung automatic check is stopped first
    QVERIFY2(replaced.elapsed() < 1000, qPrintable(QString::number(replaced.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWaitMs);
    QCOMPARE(check.Box()->text(),
             QStringLiteral("Your version is up-to-date.\nCheck for new version later."));
}

void UpdateCheckTest::dontCheckAgainIsWrittenWhicheverButtonCloses() {
    for (const char* button : {"IDCANCEL", "IDOK"}) {
        // Written anew in each round, or the 0 left by the first button would let the second one
        // pass.
        QVERIFY(Settings().WriteCheckForNewVersion(1, 0));
        QWidget window;
        CUpdateCheck check(Settings(), &window, false);
        QSignalSpy shown(&check, &CUpdateCheck::CheckShown);
        QVERIFY(check.StartUpdateCheck(true));
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWaitMs);
        CNewVersionDlg* dialog = check.NewVersionDialog();
        QVERIFY(dialog != nullptr);
        dialog->findChild<QCheckBox*>(QStringLiteral("ctl2021"))->setChecked(true);
        dialog->findChild<QPushButton*>(QString::fromLatin1(button))->click();
        // Starts at 9, neither on nor off, so the comparison needs a value that was really read.
        std::uint32_t value = 9;
        QVERIFY(Settings().ReadDword("CheckForNewVersion", &value));
        QCOMPARE(value, 0u);
    }
}

// Covers what the dialog's IDOK button does. The updater is a shell script that records its
// arguments in a marker file, and opened pages land in the URL recorder.
void UpdateCheckTest::downloadOpensThePageOrStartsTheUpdater() {
    QTemporaryDir folder;
    const QString marker = folder.filePath(QStringLiteral("started"));
    const QString updater = folder.filePath(QStringLiteral("qmupdate2"));
    QFile script(updater);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script writes each argument followed by "|" to a .part file and then renames it, so a
    // marker that exists is complete. QString::arg fills all three %1 places and leaves printf's
    // %s alone.
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" > '%1.part' && mv '%1.part' '%1'\n")
                     .arg(marker)
                     .toUtf8());
    // Closed before it is run: the text must be on disk, and Linux refuses to execute a file that
    // is open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    struct Case {
        const char* what;
        const char* document;
        bool updaterSet;
        bool pageOpened;
        bool updaterStarted;
        bool warned;
    };
    // The updater starts only when its path is set and the document gives a package; otherwise the
    // page opens. In the last case the compatible version 5.9.6 is above the installed 5.9.5,
    // which adds a warning but does not hold back the updater.
    const Case cases[] = {
        {"no updater set up", "/two-newer.xml", false, true, false, false},
        {"updater set up", "/two-newer.xml", true, false, true, false},
        {"no package for this build", "/newer-origin.xml", true, true, false, false},
        {"installed older than the compatible version", "/incompatible.xml", true, false, true,
         true},
    };
    g_server->ServeFixture("newer-origin.xml");
    for (const Case& c : cases) {
        qInfo("%s", c.what);
        // Marker and opened pages are cleared for each case, so a start or a page from the one
        // before is not taken for this one's.
        QFile::remove(marker);
        g_urls->opened.clear();
        SetString("UpdateInfoAddress", g_server->Url(c.document));
        if (c.updaterSet) {
            SetString("UpdaterPath", updater.toStdString());
        } else {
            DeleteValue("UpdaterPath");
        }
        QWidget window;
        CUpdateCheck check(Settings(), &window, false);
        QSignalSpy shown(&check, &CUpdateCheck::CheckShown);
        QVERIFY(check.StartUpdateCheck(true));
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWaitMs);
        QVERIFY(check.NewVersionDialog() != nullptr);
        check.NewVersionDialog()->findChild<QPushButton*>(QStringLiteral("IDOK"))->click();
        QVERIFY(check.NewVersionDialog() == nullptr);
        if (c.pageOpened) {
            QCOMPARE(g_urls->opened.size(), 1);
            QCOMPARE(
                g_urls->opened[0].toString(),
                QStringLiteral("https://tandemix.quillomark.example/update/?rf=zelk&ver=5.9.5"));
        } else {
            QVERIFY(g_urls->opened.isEmpty());
        }
        if (c.updaterStarted) {
            // The updater is a separate process and may write its marker well after the click has
            // returned.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), kWaitMs);
            QFile started(marker);
            QVERIFY(started.open(QIODevice::ReadOnly));
            QCOMPARE(started.readAll(),
                     QByteArray("2|zelk|https://tandemix.quillomark.example|Tandemix|"));
        }
        // The box is searched by object name among the children of this case's own window, so a
        // warning from another case cannot be found here.
        auto* warning = window.findChild<QMessageBox*>(QStringLiteral("incompatibleBox"));
        QCOMPARE(warning != nullptr, c.warned);
        if (warning != nullptr) {
            QCOMPARE(warning->windowTitle(), QStringLiteral("Possible version mismatch"));
            QCOMPARE(warning->text(),
                     QStringLiteral("New Tandemix version is incompatible with installed 5.9.5. "
                                    "For correct program operation, you should update Tandemix "
                                    "on all computers where it is installed."));
        }
    }
}

// The third constructor argument switches silent mode on. StartUpdateCheck then refuses even a
// requested check and returns false, unlike a closed gate, where it returns true.
void UpdateCheckTest::silentModeRunsNoCheck() {
    QVERIFY(Settings().WriteCheckForNewVersion(1, 0));
    QWidget window;
    CUpdateCheck check(Settings(), &window, true);
    QVERIFY(!check.StartUpdateCheck(false));
    QVERIFY(!check.StartUpdateCheck(true));
    QVERIFY(check.Worker() == nullptr && check.ProgressDialog() == nullptr);
}

}  // namespace zelk::testing

// Both variables are set before QApplication is constructed: Qt picks its platform plugin there,
// and the settings must find the temporary root on first use.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir root;
    qputenv("TANDEMIX_ROOT", root.path().toLocal8Bit());
    QApplication application(argc, argv);
    zelk::testing::UpdateCheckTest test;
    return QTest::qExec(&test, argc, argv);
}
