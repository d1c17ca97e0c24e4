#include "src/service/ServiceMain.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/OkvException.h"
#include "common/QmLoggerFactory.h"
#include "platform/driver/LinkGuard.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/registry/Registry.h"
#include "platform/service/InstanceLock.h"
#include "platform/service/ServiceControl.h"
#include "platform/text.h"
#include "src/service/ZelkService.h"
#include "src/service/portengine/CThreadPool.h"

CZelkService g_ZelkService;

namespace {

constexpr const char* kServiceName = "qmzelksrv";
constexpr std::uint32_t kProgramVersion = 0x50905;
constexpr std::uint32_t kMaxPoolThreads = 1000;
constexpr int kStartFailed = -1;

// What stands at the machine registry's place when it is not a database file this process
// owns; empty when it is one.
std::string RegistryMisfit(const std::string& file) {
    struct stat info {};
    if (lstat(file.c_str(), &info) != 0) {
        return "";
    }
    if (S_ISLNK(info.st_mode)) {
        return "is a symbolic link, which the service does not follow";
    }
    if (S_ISDIR(info.st_mode)) {
        return "is a folder, not a database file";
    }
    if (!S_ISREG(info.st_mode)) {
        return "is not a regular file";
    }
    if (info.st_uid != geteuid()) {
        return platform::Format("belongs to user %u; the service must run as the user that owns it",
                                static_cast<unsigned>(info.st_uid));
    }
    return "";
}

// Stale volatile keys (the serial-port device map of an earlier run) must not survive into this
// one; a machine store that cannot be cleared cannot serve the service either.
// The refusal names the database and says what to do; the file itself is never touched. It is
// written to standard error as well, since the log may be the thing that is missing.
void ClearVolatileState() {
    std::string file;
    const std::uint32_t error = platform::registry::ClearVolatileKeys(&file);
    if (error == platform::ERROR_SUCCESS) {
        return;
    }
    std::string text;
    const std::string misfit = RegistryMisfit(file);
    const std::string unsafe = platform::FolderRefusal(file.substr(0, file.find_last_of('/')));
    if (!unsafe.empty()) {
        text = platform::Format(
            "ClearVolatileKeys: the store %s is not written: %s (error %u); nothing was made or "
            "changed there",
            file.c_str(), unsafe.c_str(), error);
    } else if (error == platform::ERROR_REGISTRY_CORRUPT) {
        text = platform::Format(
            "ClearVolatileKeys: the machine registry %s is damaged and is left as it is. Move it "
            "aside (mv %s %s.damaged) and start the service again to begin with what other users "
            "last read of it (or, without that, with an empty configuration), or put back a copy "
            "that works",
            file.c_str(), file.c_str(), file.c_str());
    } else if (error == platform::ERROR_BADDB) {
        text = platform::Format(
            "ClearVolatileKeys: the machine registry %s has a layout this release does not know "
            "(a newer release wrote it) and is left as it is. Start the release that wrote it, or "
            "move it aside (mv %s %s.newer) to begin with an empty configuration",
            file.c_str(), file.c_str(), file.c_str());
    } else if (error == platform::ERROR_BUSY) {
        text = platform::Format(
            "ClearVolatileKeys: %s; it is left as it is. Start the service again once that "
            "process lets go",
            platform::registry::StoreWriteError(error, file).c_str());
    } else if (!misfit.empty()) {
        text = platform::Format(
            "ClearVolatileKeys: the machine registry %s %s (error %u); it is left as it is. Put "
            "the database file itself in its place, or move it aside (mv %s %s.damaged) to begin "
            "with an empty configuration",
            file.c_str(), misfit.c_str(), error, file.c_str(), file.c_str());
    } else {
        text = platform::Format(
            "ClearVolatileKeys: the machine registry %s cannot be written (error %u); the "
            "service must run as the user that owns it (root)",
            file.c_str(), error);
    }
    std::fprintf(stderr, "qmzelksrv: %s.\n", text.c_str());
    throw new COkvException(error, "ServiceMain", __LINE__, text);
}

// Each client connection holds two descriptors: the soft limit (often 1024) is raised towards
// the hard one, so that the pipe server's connection limits are met before the descriptors run
// out.
void RaiseDescriptorLimit() {
    constexpr rlim_t kWanted = 4096;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) {
        return;
    }
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Registers the service and runs it to its stop; the exit code of the process.
int RunService(const QmLoggerPtr& logger) {
    CZelkService::Register(kServiceName, &CZelkService::ServiceMain);
    struct Registration {
        ~Registration() { CZelkService::Release(); }
    } registration;
    if (!CZelkService::RunDispatcher()) {
        throw new COkvException("ServiceMain", __LINE__, "RunServiceDispatcher");
    }
    const std::uint32_t exitCode = g_ZelkService.ExitCode();
    if (exitCode != platform::ERROR_SUCCESS) {
        IQmLogger::Log(logger.get(), IQmLogger::kError,
                       "main:  (%u): Service stopped with error %u.", __LINE__, exitCode);
        return kStartFailed;
    }
    return 0;
}

// The root the service runs for, as the user gave it: TANDEMIX_ROOT, or "/" without one.
std::string RootForMessages() {
    const char* root = std::getenv("TANDEMIX_ROOT");
    return root != nullptr && *root != '\0' ? std::string(root) : std::string("/");
}

// False, with the reason on standard error, when this process must not run the service: another
// one holds the root, or the lock cannot be taken at all. Nothing else has been touched yet.
bool OnlyServiceForRoot(const platform::service::InstanceLock& lock) {
    using Result = platform::service::InstanceLock::Result;
    if (lock.State() == Result::Taken) {
        return true;
    }
    if (lock.State() == Result::HeldElsewhere) {
        std::fprintf(stderr, "%s is already running for %s\n", kServiceName,
                     RootForMessages().c_str());
    } else if (!lock.Refusal().empty()) {
        std::fprintf(stderr,
                     "%s: the service cannot start: its instance lock %s is not taken: %s "
                     "(error %u).\n",
                     kServiceName, lock.Path().c_str(), lock.Refusal().c_str(),
                     static_cast<unsigned>(lock.Error()));
    } else {
        std::fprintf(stderr, "%s cannot lock %s: error %u\n", kServiceName, lock.Path().c_str(),
                     static_cast<unsigned>(lock.Error()));
    }
    return false;
}

}  // namespace

int wmain(int /*argc*/, char** /*argv*/, char** /*envp*/) {
    // Before any thread exists, so that only the dispatcher's signal thread takes them.
    platform::service::BlockServiceSignals();
    // First of all: a second service on the same root would sweep the first one's links and
    // device map before anything else could fail. Held until the process ends (and by the link
    // guard below, which keeps a copy, until the guard has swept and ended).
    const platform::service::InstanceLock instance(kServiceName);
    if (!OnlyServiceForRoot(instance)) {
        return kStartFailed;
    }
    // A fork of this process, so also before any thread exists: it removes the port links when
    // this process ends without doing so itself.
    const std::string linkFolder = platform::FolderPath(platform::Folder::PortLinks);
    const pid_t guard = platform::driver::StartLinkGuard(linkFolder, instance.Descriptor());
    RaiseDescriptorLimit();
    std::unique_ptr<CQmLogger> created = CreateServiceLogger(
        platform::registry::HKEY_LOCAL_MACHINE, kProductSettingsKey, "Quillomark", "Tandemix",
        "qmzelksvc", kLogFolderCommonAppData, 1, 1, 0);
    if (!created) {
        std::fprintf(stderr, "%s: the service cannot start: its log cannot be set up.\n",
                     kServiceName);
        return kStartFailed;
    }
    CQmLogger* raw = created.get();
    const QmLoggerPtr logger(std::move(created));
    // A guard killed on its own is replaced while the service runs; the log says so.
    const platform::driver::LinkGuardKeeper keeper(
        guard, linkFolder, instance.Descriptor(), [&logger](const std::string& line) {
            IQmLogger::Log(logger.get(), IQmLogger::kError, "main:  (%u): %s.", __LINE__,
                           line.c_str());
        });
    int exitCode = kStartFailed;
    try {
        raw->SetOptions(CQmLogger::kDefaultOptions);
        LogStartLine(logger.get(), "service", kProgramVersion);
        ClearVolatileState();
        g_pThreadPool = std::make_unique<CThreadPool>(kMaxPoolThreads, logger);
        g_pServiceLogger = logger;
        g_ZelkService.Attach(logger, CreateZelkServiceObjects());
        exitCode = RunService(logger);
    } catch (COkvException* e) {
        auto owned = okvlib::OwnException(e);
        IQmLogger::Log(logger.get(), IQmLogger::kError,
                       "main:  (%u): Service startup failed. %s:%d code(%d) %s.", __LINE__,
                       owned->Module.c_str(), static_cast<int>(owned->Line),
                       static_cast<int>(owned->Error), owned->Desc.c_str());
    } catch (const std::exception& e) {
        IQmLogger::Log(logger.get(), IQmLogger::kError, "main:  (%u): Service startup failed. %s.",
                       __LINE__, e.what());
    }
    IQmLogger::Log(logger.get(), IQmLogger::kDebug, "main:  (%u): End of Service startup point.",
                   __LINE__);
    // Every holder of the logger lets go before it goes out of scope here: its destruction writes
    // out what is still queued (the stop's last lines among it) before the process exits.
    g_ZelkService.Detach();
    DestroyThreadPool();
    g_pServiceLogger.reset();
    return exitCode;
}
