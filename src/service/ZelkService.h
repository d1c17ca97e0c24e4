// The product's service object: its start-up builds the API side and the product engine, its
// stop and shutdown tear them down (API side first). The start-up and the stop exclude each
// other: a stop that arrives while the start-up is still building waits until it has finished.
//
// A start-up that fails is logged, tears down what it built and reports SERVICE_STOPPED with the
// error as the exit code, so the service ends instead of running without serving.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/QmLogger.h"
#include "src/service/BaseService.h"
#include "src/service/ZelkServiceObjects.h"

class CZelkService : public base_service<16> {
public:
    CZelkService() = default;
    // Gives the service its logger and its objects; called once, before the dispatcher runs.
    void Attach(QmLoggerPtr logger, std::unique_ptr<IZelkServiceObjects> objects);
    // Lets go of the logger and the objects once the dispatcher has returned, so that the
    // program's end can drain the log before the process exits.
    void Detach();

    void main(std::uint32_t argc, char** argv) override;
    bool OnShutdown() override;
    bool OnStop() override;

private:
    // Under m_lifeLock: builds the objects; false when a step failed, with the error in *error.
    bool BuildObjects(std::uint32_t* error);
    // Under m_lifeLock: STOP_PENDING, the objects deleted, STOPPED with the exit code.
    void TearDown(const char* where, std::uint32_t exitCode);
    void DeleteObjects(const char* where);
    void Log(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    QmLoggerPtr m_logger;
    std::unique_ptr<IZelkServiceObjects> m_objects;
    std::mutex m_lifeLock;  // start-up against stop
    bool m_stopped = false;
};
