// A service program for the signal tests: it prints "running", reports RUNNING, and on the stop
// control prints "control 1" and stops. At its end it prints how many reports failed.
//   service_probe            as above
//   service_probe early      sends itself SIGTERM while its start is still pending
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/service/ServiceControl.h"

namespace {

using namespace platform::service;

std::atomic<ServiceStatusHandle> g_handle{nullptr};
std::atomic<int> g_failedReports{0};
bool g_early = false;

void Report(std::uint32_t state) {
    ServiceStatus status;
    status.currentState = state;
    status.controlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    if (!ReportServiceStatus(g_handle.load(), status)) {
        ++g_failedReports;
    }
}

void Print(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

std::uint32_t Handler(std::uint32_t control, std::uint32_t, void*, void*) {
    std::printf("control %u\n", control);
    std::fflush(stdout);
    if (control == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOP_PENDING);
        Report(SERVICE_STOPPED);
    }
    return 0;
}

void ServiceMain(std::uint32_t, char**) {
    g_handle = RegisterServiceControlHandler("probe", &Handler, nullptr);
    Report(SERVICE_START_PENDING);
    if (g_early) {
        kill(getpid(), SIGTERM);
    }
    // Printed first: a stop can reach the handler as soon as RUNNING is reported.
    Print("running");
    Report(SERVICE_RUNNING);
}

}  // namespace

int main(int argc, char** argv) {
    BlockServiceSignals();
    g_early = argc > 1 && std::strcmp(argv[1], "early") == 0;
    const ServiceTableEntry table[] = {{"probe", &ServiceMain}, {nullptr, nullptr}};
    if (!RunServiceDispatcher(table)) {
        Print("dispatcher failed");
        return 2;
    }
    std::printf("failed reports %d\n", g_failedReports.load());
    return 0;
}
