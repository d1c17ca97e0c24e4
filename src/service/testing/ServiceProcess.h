// Runs the service program qmzelksrv as a child process for a test, under a private
// TANDEMIX_ROOT: start it, wait (with a deadline) until its socket accepts clients, stop it with
// SIGTERM and collect its exit code. End-to-end tests of the client library, of zelkcmd and of the
// service itself build on it.
//
//   tandemix::testing::ServiceProcess service;        // a new temporary root
//   ASSERT_TRUE(service.Start());                     // socket accepts clients
//   ... connect to service.SocketPath(), open service.PortLink(5) ...
//   EXPECT_EQ(service.Stop(), 0);                     // SIGTERM, exit code
//
// The constructor points this process's TANDEMIX_ROOT at the root too (the destructor puts the
// old value back), so that the test's own registry reads, folder look-ups and the client library
// see the same tree as the service. Build one before the test starts threads of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandemix::testing {

class ServiceProcess {
public:
    // Root: empty for a new temporary folder (/tmp/tandemix-service-XXXXXX), which the destructor
    // removes; a given folder is used as it is and left in place. Program: empty for the
    // qmzelksrv of this build.
    explicit ServiceProcess(std::string root = "", std::string program = "");
    // Stops a running service (SIGTERM, then SIGKILL after the deadline) and removes an own root.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts the program with TANDEMIX_ROOT = Root() and the extra "NAME=value" entries, each in
    // place of an inherited one of its name (no NOTIFY_SOCKET unless given), its output appended
    // to OutputPath(); then waits until a client can connect to SocketPath(). False when the
    // program could not start, ended, or the socket did not accept within the time-out (the child
    // is then still running; Stop ends it).
    bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20),
               const std::vector<std::string>& environment = {});
    // Starts the program without waiting for its socket.
    bool Launch(const std::vector<std::string>& environment = {});
    // Makes the next starts run the program under the command, whose words come before the
    // program's path (a sandbox and its options, say). The command must end by executing the
    // program in its own process, so that Pid() is the program's. Empty: the program alone.
    void RunUnder(std::vector<std::string> command) { launcher_ = std::move(command); }
    // SIGTERM, then waits for the end: the exit code, 128 + the signal that ended it, or -1 when
    // it did not end within the time-out (it is then killed). -1 also when nothing runs. Once the
    // service has ended it also waits (within the time-out) for its link guard, which holds the
    // root's instance lock until it has swept, so that a Start right after finds the root free.
    int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the end without signalling it: the exit code as Stop gives it; nullopt when it
    // still runs after the time-out.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    const std::string& Root() const { return root_; }
    const std::string& Program() const { return program_; }
    std::string SocketPath() const;
    // The COM-name link of a plugged port: <root>/dev/COM<number>.
    std::string PortLink(std::uint32_t number) const;
    std::string PortLinksFolder() const;
    std::string LogFolder() const;
    // Every log file of the service, one after another.
    std::string LogText() const;
    // The program's standard output and error.
    std::string OutputPath() const;
    // That output when it holds a sanitizer's report, else empty.
    std::string SanitizerReport() const;

    // A client connection to the socket: a connected descriptor, or -1.
    int Connect() const;

    // Calls condition until it holds or the time-out passes, waiting a little between calls (on
    // the child's end, so a service that dies ends the wait early with false).
    bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

    // The qmzelksrv of this build.
    static std::string DefaultProgram();

private:
    // Waits up to `ms` for the child's end; the exit code when it ended.
    std::optional<int> Reap(int ms);
    // Waits until no process holds the root's instance lock, or the deadline passes.
    void WaitForInstanceLock(std::chrono::steady_clock::time_point deadline) const;

    std::string root_;
    std::string program_;
    std::vector<std::string> launcher_;
    bool ownRoot_ = false;
    std::optional<std::string> previousRoot_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

}  // namespace tandemix::testing
