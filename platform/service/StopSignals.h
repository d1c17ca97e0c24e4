// The one thread that takes the process's termination signals: SIGTERM and SIGINT call the stop
// callback; SIGHUP, SIGUSR1 and SIGUSR2 are taken and have no effect, so none of them ends the
// service. The signals must be blocked in every thread (BlockServiceSignals, before any thread
// starts); the thread reads them from a signal descriptor.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace platform::service {

class StopSignalThread {
public:
    // Starts the thread; null with the last error set when it cannot be started.
    static std::unique_ptr<StopSignalThread> Start(std::function<void()> onStop);
    // Ends the thread and waits for it.
    ~StopSignalThread();
    StopSignalThread(const StopSignalThread&) = delete;
    StopSignalThread& operator=(const StopSignalThread&) = delete;

private:
    StopSignalThread(int signals, int wake, std::function<void()> onStop);
    void Run();

    int signals_;  // signalfd
    int wake_;     // eventfd that ends the thread
    std::function<void()> onStop_;
    std::thread thread_;
};

}  // namespace platform::service
