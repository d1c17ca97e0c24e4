// CNewVersion: one update check. An automatic check first asks whether it may run (the setting
// "CheckForNewVersion" is on and the last successful check is 15 days old or more); then a worker
// thread downloads and reads the update information and posts the outcome to the GUI thread,
// where the owner's callback shows it. The worker never touches a widget or the settings. The
// object owns its thread: destroying it stops the download at once and waits for the thread, so
// nothing the thread uses is ever gone while it runs, and an outcome not yet shown is dropped.
#pragma once

#include <QLocale>
#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "src/shell/DownloadUpdateInfo.h"

namespace zelk {

class CQmShellSettings;

// The program's version, as the update information compares it.
inline constexpr char kInstalledVersionText[] = "5.9.5";
// The package element of this build.
inline constexpr char kDefaultPackageName[] = "msiarm64";
// Automatic checks are this far apart at least.
inline constexpr std::int64_t kUpdateCheckInterval = 1296000;  // 15 days, in seconds

struct UpdateCheckOutcome {
    bool ok = false;  // downloaded and read; `info` says whether anything is newer
    UpdateInfo info;
    std::string error;
};

class CNewVersion {
public:
    struct Config {
        // The document's address; each check adds "random-value=<tick count><version>".
        std::string address;
        DownloadOptions download;
        std::string packageName;  // empty: kDefaultPackageName
    };
    // Called on the GUI thread with the outcome of a check that was not stopped.
    using Finished = std::function<void(const UpdateCheckOutcome&)>;

    // Raises COkvException* without settings (87) or when the thread cannot start.
    CNewVersion(Config config, const CQmShellSettings* settings, bool interactive,
                Finished finished);
    ~CNewVersion();
    CNewVersion(const CNewVersion&) = delete;
    CNewVersion& operator=(const CNewVersion&) = delete;

    // Whether the check runs (an automatic check the gate kept back has no thread).
    bool Started() const { return m_started; }
    // The address of this check, tick count and version added.
    static std::string CheckAddress(const std::string& address);
    // Whether an automatic check may run now.
    static bool AutomaticCheckDue(const CQmShellSettings& settings, std::int64_t now);

private:
    struct Shared {
        Config config;
        QLocale locale;
        CDownloadStop stop;
    };
    static void Run(std::shared_ptr<Shared> shared, QObject* receiver, Finished finished);

    QObject m_receiver;  // lives on the GUI thread: the worker posts its outcome to it
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
    bool m_started = false;
};

}  // namespace zelk
