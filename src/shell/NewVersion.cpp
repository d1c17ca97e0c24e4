/*
 * Runs one update check off the GUI thread and hands the outcome back to it. The constructor
 * applies the gate for automatic checks, moves the configuration into a shared block and starts
 * the worker. The worker builds the address, downloads, and queues the callback on m_receiver. The
 * destructor raises the stop flag first and joins second, because a join alone would wait for the
 * whole download.
 */
#include "src/shell/NewVersion.h"

#include <QDate>
#include <QDateTime>
#include <system_error>

#include "common/OkvException.h"
#include "platform/process.h"
#include "src/shell/ProgramSettings.h"
#include "src/shell/ShellLog.h"
#include "src/shell/UpdateSettings.h"

namespace zelk {

// The tick count makes the address differ between checks, and the version follows it with no
// separator: "upd?x=1" at tick 7000 becomes "upd?x=1&random-value=70005.9.5". Without a "?" in the
// address, the joint is "?" instead of "&".
std::string CNewVersion::CheckAddress(const std::string& address) {
    const char separator = address.find('?') == std::string::npos ? '?' : '&';
    return address + separator + "random-value=" + std::to_string(platform::TickCount()) +
           kInstalledVersionText;
}

bool CNewVersion::AutomaticCheckDue(const CQmShellSettings& settings, std::int64_t now) {
    std::uint32_t allowed = 0;
    if (!settings.ReadCheckForNewVersion(&allowed, nullptr) || allowed == 0) {
        return false;
    }
    // No readable last check counts as due. With a last check at 1000000, the next is due from
    // 2296000 on; at 2295999 it is one second early.
    std::int64_t last = 0;
    // Signed: a last check in the future keeps the check back too.
    return !CUpdateSettings(settings).ReadLastCheckNewVer(&last) ||
           now - last >= kUpdateCheckInterval;
}

CNewVersion::CNewVersion(Config config, const CQmShellSettings* settings, bool interactive,
                         Finished finished) {
    if (config.packageName.empty()) {
        config.packageName = kDefaultPackageName;
    }
    if (settings == nullptr) {
        throw new COkvException(87, "NewVersion", 63);
    }
    // Returning here leaves m_shared null and m_thread not joinable, which the destructor's test
    // allows for. An interactive check skips the gate.
    if (!interactive && !AutomaticCheckDue(*settings, QDateTime::currentSecsSinceEpoch())) {
        ShellLog(IQmLogger::kDebug, "CNewVersion::CNewVersion: (%u): no automatic check now", 0u);
        return;
    }
    m_shared = std::make_shared<Shared>();
    m_shared->config = std::move(config);
    try {
        m_thread = std::thread(&CNewVersion::Run, m_shared, &m_receiver, std::move(finished));
    } catch (const std::system_error& error) {
        throw new COkvException(static_cast<std::uint32_t>(error.code().value()), "NewVersion",
                                152);
    }
    m_started = true;
}

CNewVersion::~CNewVersion() {
    if (m_thread.joinable()) {
        m_shared->stop.Stop();  // a download in progress ends at once
        m_thread.join();
    }
    // m_receiver goes now: an outcome posted to it and not yet shown goes with it.
}

void CNewVersion::Run(std::shared_ptr<Shared> shared, QObject* receiver, Finished finished) {
    const QLocale& locale = shared->locale;
    const auto formatDate = [&locale](unsigned day, unsigned month, unsigned year) {
        return locale
            .toString(QDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)),
                      QLocale::LongFormat)
            .toStdString();
    };
    UpdateCheckOutcome outcome;
    const std::string address = CheckAddress(shared->config.address);
    outcome.ok = DownloadUpdateInfo(address, kInstalledVersionText, shared->config.packageName,
                                    shared->config.download, &shared->stop, &outcome.info,
                                    &outcome.error, formatDate);
    // Tested after the download so that a stopped check neither logs an error nor queues the
    // callback for an owner that is going away.
    if (shared->stop.Stopped()) {
        return;  // no message, nothing written
    }
    const std::string result = !outcome.ok ? outcome.error
                               : outcome.info.latestVersion.empty()
                                   ? "up to date"
                                   : "newer " + outcome.info.latestVersion;
    ShellLog(outcome.ok ? IQmLogger::kInfo : IQmLogger::kError, "CNewVersion::Run: (%u): %s: %s",
             0u, address.c_str(), result.c_str());
    // The receiver outlives this thread: its owner joins the thread before it goes.
    QMetaObject::invokeMethod(
        receiver, [finished = std::move(finished), outcome] { finished(outcome); },
        Qt::QueuedConnection);
}

}  // namespace zelk
