/*
 * Runs the service object's life: builds the API side and the engine at start-up, and deletes them
 * on a stop, a shutdown or a failed start. Start-up, stop and Detach take one life lock, so a stop
 * that arrives while the objects are being built waits until that has ended. Attach has to come
 * before the dispatcher runs and Detach after it, because they supply and drop the objects and the
 * logger that the other methods use.
 */
#include "src/service/ZelkService.h"

#include <cstdarg>
#include <cstdio>

#include "common/OkvException.h"
#include "platform/errors.h"
#include "src/service/ServiceSettings.h"

namespace {

// The exit code of a failed start-up: the error of the failure, never 0.
std::uint32_t FailureCode(std::uint32_t error) {
    // A failure that carries error 0 becomes ERROR_INTERNAL_ERROR, so it cannot pass for a clean
    // stop.
    return error != platform::ERROR_SUCCESS ? error : platform::ERROR_INTERNAL_ERROR;
}

}  // namespace

void CZelkService::Attach(QmLoggerPtr logger, std::unique_ptr<IZelkServiceObjects> objects) {
    m_logger = std::move(logger);
    m_objects = std::move(objects);
}

void CZelkService::Detach() {
    std::lock_guard life(m_lifeLock);
    m_objects.reset();
    m_logger.reset();
}

void CZelkService::main(std::uint32_t /*argc*/, char** /*argv*/) {
    std::lock_guard life(m_lifeLock);
    // A stop can take the lock before start-up does. Nothing is built then, since later stops
    // return early and would not delete it.
    if (m_stopped) {
        return;
    }
    ReportRunning();
    Log(IQmLogger::kInfo, "CZelkService::main:  (%u): Service Running...", __LINE__);
    std::uint32_t error = platform::ERROR_SUCCESS;
    // On success this returns and frees the lock while the objects live on; OnStop deletes them
    // later.
    if (BuildObjects(&error)) {
        return;
    }
    Log(IQmLogger::kError, "CZelkService::main:  (%u): Service start-up failed (%u). Stopping.",
        __LINE__, error);
    TearDown("CZelkService::main", error);
}

// Turns exceptions into a false result and a nonzero error. What was built before the failure is
// left for the caller's TearDown to delete.
bool CZelkService::BuildObjects(std::uint32_t* error) {
    try {
        if (!m_objects) {
            throw new COkvException(platform::ERROR_CALL_NOT_IMPLEMENTED, "ZelkService", __LINE__,
                                    "no service objects");
        }
        CServiceSettings settings(m_logger.get());
        Log(IQmLogger::kInfo, "CZelkService::main:  (%u): Initializing API pipe server...",
            __LINE__);
        m_objects->CreateApiSide();
        Log(IQmLogger::kInfo, "CZelkService::main:  (%u): Initializing product engine...",
            __LINE__);
        m_objects->CreateEngine();
        // The API side is created before the engine but run only after it, so the engine exists by
        // the time the API side runs.
        m_objects->RunApiSide();
        m_objects->EnableEngine(settings.IsEnabled() ? 1 : 0);
        return true;
    } catch (COkvException* e) {
        auto owned = okvlib::OwnException(e);
        Log(IQmLogger::kError,
            "CZelkService::main:  (%u): Exception: Error(%u), Module(\"%s\"), Line(%u), "
            "Desc(\"%s\")",
            __LINE__, owned->Error, owned->Module.c_str(), owned->Line, owned->Desc.c_str());
        *error = FailureCode(owned->Error);
        // Whoever started the service sees why it ends, also when the log is what is missing.
        std::fprintf(stderr, "qmzelksrv: the service cannot start: %s (error %u).\n",
                     owned->Desc.empty() ? owned->Module.c_str() : owned->Desc.c_str(),
                     owned->Error);
    } catch (...) {
        Log(IQmLogger::kError, "CZelkService::main:  (%u): Unknown exception.", __LINE__);
        *error = platform::ERROR_INTERNAL_ERROR;
        std::fprintf(stderr, "qmzelksrv: the service cannot start: an unknown failure.\n");
    }
    return false;
}

bool CZelkService::OnShutdown() {
    Log(IQmLogger::kInfo, "CZelkService::OnShutdown:  (%u): Service Shutdown...", __LINE__);
    return OnStop();
}

bool CZelkService::OnStop() {
    Log(IQmLogger::kInfo, "CZelkService::OnStop:  (%u): Service Stopping...", __LINE__);
    std::lock_guard life(m_lifeLock);
    if (m_stopped) {
        return true;
    }
    TearDown("CZelkService::OnStop", platform::ERROR_SUCCESS);
    return true;
}

// Callers hold the life lock. The stop is reported as pending before the deletions and as finished
// only after them, with the exit code.
void CZelkService::TearDown(const char* where, std::uint32_t exitCode) {
    ReportStatus(platform::service::SERVICE_STOP_PENDING);
    DeleteObjects(where);
    Log(IQmLogger::kInfo, "%s:  (%u): Service Stopped.", where, __LINE__);
    // Lets a repeated stop, such as a shutdown after a stop, return true without a second
    // teardown.
    m_stopped = true;
    ReportStatus(platform::service::SERVICE_STOPPED, exitCode);
}

void CZelkService::DeleteObjects(const char* where) {
    if (!m_objects) {
        return;
    }
    // The engine is deleted even when the API side's stop failed: its ports must not outlive the
    // service.
    for (void (IZelkServiceObjects::*step)() :
         {&IZelkServiceObjects::DeleteApiSide, &IZelkServiceObjects::DeleteEngine}) {
        // Each step has its own handler, so a failure in the first is logged and the second still
        // runs. After a failed start both run, even when CreateApiSide threw and no engine was
        // created.
        try {
            (m_objects.get()->*step)();
        } catch (COkvException* e) {
            auto owned = okvlib::OwnException(e);
            Log(IQmLogger::kError,
                "%s:  (%u): Exception: Error(%u), Module(\"%s\"), Line(%u), Desc(\"%s\")", where,
                __LINE__, owned->Error, owned->Module.c_str(), owned->Line, owned->Desc.c_str());
        } catch (...) {
            Log(IQmLogger::kError, "%s:  (%u): Unknown exception", where, __LINE__);
        }
    }
}

void CZelkService::Log(std::uint32_t level, const char* format, ...) {
    // Without a logger, as after Detach, the line is dropped.
    if (!m_logger) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_logger->VLog(level, format, args);
    va_end(args);
}
