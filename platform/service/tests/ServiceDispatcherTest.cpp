/*
 * Tests the decision on each control and whole dispatcher runs inside one process. DispatcherRun
 * calls RunServiceDispatcher on a thread of its own, TestService::Main holds the service in
 * START_PENDING until Release, and the test thread posts controls meanwhile. Afterwards the test
 * compares what the handler recorded and, in some tests, what the notification socket received.
 * The service's state is static because the table and the registration take plain functions, so a
 * test that starts a run calls Reset before it.
 */
#include "platform/service/ServiceDispatcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/tests/NotifySocket.h"

namespace platform::service {
namespace {

using testing::NotifySocket;

// Limits the condition waits below, so that an event that never comes turns into a false result.
constexpr auto kDeadline = std::chrono::seconds(10);

// A service whose main holds in START_PENDING until the test releases it, and whose stop and
// shutdown controls report STOP_PENDING and STOPPED.
class TestService {
public:
    // Must come before the DispatcherRun, because Main reads these fields on the dispatcher's
    // side. With registers false, Main returns as soon as it has stored its arguments. The
    // arguments themselves are not cleared here; the next Main overwrites them.
    static void Reset(std::uint32_t accepted, bool registers = true) {
        std::lock_guard lock(mutex_);
        accepted_ = accepted;
        registers_ = registers;
        startPending_ = false;
        released_ = false;
        controls_.clear();
        contexts_.clear();
        handle_ = nullptr;
        registrationError_ = 0;
    }

    static void Main(std::uint32_t argc, char** argv) {
        {
            std::lock_guard lock(mutex_);
            arguments_.assign(argv, argv + argc);
            if (!registers_) {
                return;
            }
        }
        // The table spells the name "probe", so the runs depend on a lookup that ignores case.
        ServiceStatusHandle handle = RegisterServiceControlHandler("Probe", &Handler, &context_);
        {
            std::lock_guard lock(mutex_);
            handle_ = handle;
            registrationError_ = handle == nullptr ? GetLastError() : 0;
        }
        Report(SERVICE_START_PENDING, accepted_);
        std::unique_lock lock(mutex_);
        // Set after the START_PENDING report, so once WaitStartPending gives true that report has
        // been made.
        startPending_ = true;
        changed_.notify_all();
        changed_.wait(lock, [] { return released_; });
        // Report takes mutex_ again through Handle(), and a std::mutex is not recursive, so
        // holding the lock across the call would deadlock.
        lock.unlock();
        Report(SERVICE_RUNNING, accepted_);
    }

    // Records the control and its context before acting on it, which lets WaitControls see it
    // early. The lock ends with the inner block because the reports below take the same mutex.
    static std::uint32_t Handler(std::uint32_t control, std::uint32_t, void*, void* context) {
        {
            std::lock_guard lock(mutex_);
            controls_.push_back(control);
            contexts_.push_back(context);
            changed_.notify_all();
        }
        if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
            Report(SERVICE_STOP_PENDING, accepted_);
            Report(SERVICE_STOPPED, accepted_);
        }
        return 0;
    }

    static bool WaitStartPending() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [] { return startPending_; });
    }
    // True once at least count controls were recorded. More than that also passes, so a test
    // compares the exact list afterwards.
    static bool WaitControls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return controls_.size() >= count; });
    }
    static void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Gives a copy made under the lock, so a test can compare it while the handler may still be
    // adding controls.
    static std::vector<std::uint32_t> Controls() {
        std::lock_guard lock(mutex_);
        return controls_;
    }
    static std::vector<void*> Contexts() {
        std::lock_guard lock(mutex_);
        return contexts_;
    }
    static std::vector<std::string> Arguments() {
        std::lock_guard lock(mutex_);
        return arguments_;
    }
    static ServiceStatusHandle Handle() {
        std::lock_guard lock(mutex_);
        return handle_;
    }
    // Serves by its address: Main hands it over at registration, and a test checks that the
    // handler got the same pointer back.
    static int context_;

private:
    static void Report(std::uint32_t state, std::uint32_t accepted) {
        ServiceStatus status;
        status.currentState = state;
        status.controlsAccepted = accepted;
        ReportServiceStatus(Handle(), status);
    }

    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline std::uint32_t accepted_ = 0;
    static inline bool registers_ = true;
    static inline bool startPending_ = false;
    static inline bool released_ = false;
    static inline std::vector<std::uint32_t> controls_;
    static inline std::vector<void*> contexts_;
    static inline std::vector<std::string> arguments_;
    static inline ServiceStatusHandle handle_ = nullptr;
    static inline std::uint32_t registrationError_ = 0;
};

int TestService::context_ = 0;

// The entry of null pointers marks the end of the table.
const ServiceTableEntry kTable[] = {{"probe", &TestService::Main}, {nullptr, nullptr}};

// Runs the dispatcher on a thread of its own, as the program's main thread would.
class DispatcherRun {
public:
    // The notifications go to the address (none when it is empty).
    explicit DispatcherRun(const std::string& notifyAddress) {
        // The environment is changed before the thread starts and again after it has been joined,
        // since setenv must not run beside a getenv in another thread.
        setenv("NOTIFY_SOCKET", notifyAddress.c_str(), 1);
        DispatcherOptions options;
        options.stopOnSignals = false;
        // The thread starts in the constructor's body, when result_ already has its initial value.
        // Join reads result_ after the thread has ended, so it needs no lock.
        thread_ = std::thread([this, options] { result_ = RunServiceDispatcher(kTable, options); });
    }
    ~DispatcherRun() {
        if (thread_.joinable()) {
            thread_.join();
        }
        unsetenv("NOTIFY_SOCKET");
    }
    // Blocks until the dispatcher returns. Call it at most once for a run, because joining a
    // thread twice throws; the destructor joins when a test left early.
    bool Join() {
        thread_.join();
        return result_;
    }

private:
    std::thread thread_;
    bool result_ = false;
};

// Gives up at the first receive that fails or passes 10 seconds, so a missing message shows as a
// shorter list. Messages beyond count stay unread.
std::vector<std::string> ReceiveAll(NotifySocket* socket, std::size_t count) {
    std::vector<std::string> messages;
    std::string message;
    while (messages.size() < count && socket->Receive(&message, 10000)) {
        messages.push_back(message);
    }
    return messages;
}

TEST(DecideControlTest, ControlsFollowStateAndAcceptedBits) {
    struct Case {
        std::uint32_t control;
        std::uint32_t state;
        std::uint32_t accepted;
        bool registered;
        ControlDecision expected;
    };
    using D = ControlDecision;
    // 0x85 is 0x80 + 0x04 + 0x01. The rows show which bit a control needs: stop is dropped at
    // 0x04, shutdown at 0x01 and a session change at 0x05, while interrogate passes with 0. A
    // pending start or a missing handler makes a stop wait, but once the service is stopping even
    // interrogate is dropped.
    const Case cases[] = {
        {SERVICE_CONTROL_STOP, SERVICE_START_PENDING, 0x85, true, D::Wait},
        {SERVICE_CONTROL_STOP, SERVICE_RUNNING, 0x85, false, D::Wait},
        {SERVICE_CONTROL_STOP, SERVICE_RUNNING, 0x85, true, D::Deliver},
        {SERVICE_CONTROL_STOP, SERVICE_RUNNING, 0x04, true, D::Drop},
        {SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING, 0x85, true, D::Drop},
        {SERVICE_CONTROL_STOP, SERVICE_STOPPED, 0x85, true, D::Drop},
        {SERVICE_CONTROL_SHUTDOWN, SERVICE_RUNNING, 0x85, true, D::Deliver},
        {SERVICE_CONTROL_SHUTDOWN, SERVICE_RUNNING, 0x01, true, D::Drop},
        {SERVICE_CONTROL_PAUSE, SERVICE_RUNNING, 0x85, true, D::Drop},
        {SERVICE_CONTROL_CONTINUE, SERVICE_PAUSED, 0x02, true, D::Deliver},
        {SERVICE_CONTROL_SESSIONCHANGE, SERVICE_RUNNING, 0x85, true, D::Deliver},
        {SERVICE_CONTROL_SESSIONCHANGE, SERVICE_RUNNING, 0x05, true, D::Drop},
        {SERVICE_CONTROL_INTERROGATE, SERVICE_RUNNING, 0, true, D::Deliver},
        {SERVICE_CONTROL_DEVICEEVENT, SERVICE_RUNNING, 0, true, D::Deliver},
        {SERVICE_CONTROL_INTERROGATE, SERVICE_STOP_PENDING, 0x85, true, D::Drop},
    };
    for (const Case& c : cases) {
        ServiceStatus status;
        status.currentState = c.state;
        status.controlsAccepted = c.accepted;
        EXPECT_EQ(DecideControl(c.control, status, c.registered), c.expected)
            << "control " << c.control << " state " << c.state << " accepted " << c.accepted;
    }
}

// The three stops have to wait for the start and then reach the handler as one. The interrogate
// behind them is accepted for posting but never delivered, because the service is stopping by its
// turn.
TEST(ServiceDispatcherTest, StopsDuringStartWaitAndReachTheHandlerOnce) {
    NotifySocket socket = NotifySocket::Abstract();
    ASSERT_TRUE(socket.Valid());
    TestService::Reset(0x85);
    DispatcherRun run(socket.Address());
    ASSERT_TRUE(TestService::WaitStartPending());

    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(PostServiceControl(SERVICE_CONTROL_STOP));
    }
    EXPECT_TRUE(PostServiceControl(SERVICE_CONTROL_INTERROGATE));
    // Main is still held here, so an entry in the list would mean a control was delivered during
    // the start.
    EXPECT_TRUE(TestService::Controls().empty());
    TestService::Release();

    EXPECT_TRUE(run.Join());
    EXPECT_EQ(TestService::Controls(), std::vector<std::uint32_t>{SERVICE_CONTROL_STOP});
    EXPECT_EQ(TestService::Contexts(), std::vector<void*>{&TestService::context_});
    EXPECT_EQ(TestService::Arguments(), std::vector<std::string>{"probe"});
    const std::vector<std::string> expected = {"STATUS=Starting", "READY=1\nSTATUS=Running",
                                               "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"};
    // The socket is read after the run has ended; the datagrams stay queued in it until then.
    EXPECT_EQ(ReceiveAll(&socket, expected.size()), expected);
}

TEST(ServiceDispatcherTest, ControlsNotAcceptedAreDroppedOthersArriveInOrder) {
    NotifySocket socket = NotifySocket::Abstract();
    // With the stop bit alone, the shutdown and the session change below must be dropped, while
    // interrogate needs no bit.
    TestService::Reset(SERVICE_ACCEPT_STOP);
    DispatcherRun run(socket.Address());
    ASSERT_TRUE(TestService::WaitStartPending());
    TestService::Release();
    // The second message shows that RUNNING was reported, so the controls below are not held back
    // by the start.
    ASSERT_EQ(ReceiveAll(&socket, 2).size(), 2u);  // starting, running

    PostServiceControl(SERVICE_CONTROL_SHUTDOWN);
    PostServiceControl(SERVICE_CONTROL_SESSIONCHANGE);
    PostServiceControl(SERVICE_CONTROL_INTERROGATE);
    // One control is enough to wait for: of the three posted, interrogate alone gets through. The
    // stop follows once it was handled.
    ASSERT_TRUE(TestService::WaitControls(1));
    PostServiceControl(SERVICE_CONTROL_STOP);

    EXPECT_TRUE(run.Join());
    EXPECT_EQ(TestService::Controls(),
              (std::vector<std::uint32_t>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}));
}

TEST(ServiceDispatcherTest, ShutdownReachesAServiceThatAcceptsIt) {
    NotifySocket socket = NotifySocket::Abstract();
    TestService::Reset(0x85);
    DispatcherRun run(socket.Address());
    ASSERT_TRUE(TestService::WaitStartPending());
    TestService::Release();
    // Posted without waiting for RUNNING, so it may arrive during the start; it must be delivered
    // in either case.
    PostServiceControl(SERVICE_CONTROL_SHUTDOWN);
    EXPECT_TRUE(run.Join());
    EXPECT_EQ(TestService::Controls(), std::vector<std::uint32_t>{SERVICE_CONTROL_SHUTDOWN});
}

TEST(ServiceDispatcherTest, RegistrationNamesAndHandlesAreChecked) {
    NotifySocket socket = NotifySocket::Abstract();
    TestService::Reset(0x85);
    DispatcherRun run(socket.Address());
    // Main stays held in START_PENDING, so a dispatcher is active during each of the refused calls
    // below.
    ASSERT_TRUE(TestService::WaitStartPending());

    EXPECT_EQ(RegisterServiceControlHandler("other", &TestService::Handler, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // A registration that the dispatcher never handed out: a handle that is not null must still be
    // refused.
    ServiceRegistration stranger;
    EXPECT_FALSE(ReportServiceStatus(&stranger, ServiceStatus{}));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(RunServiceDispatcher(kTable, DispatcherOptions{false}));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    TestService::Release();
    PostServiceControl(SERVICE_CONTROL_STOP);
    EXPECT_TRUE(run.Join());
}

// No control is posted. The return of a main without a handler must end the run by itself, and the
// dispatcher still returns true.
TEST(ServiceDispatcherTest, ServiceMainThatNeverRegistersEndsTheDispatcher) {
    TestService::Reset(0x85, false);
    DispatcherRun run("");
    EXPECT_TRUE(run.Join());
    EXPECT_EQ(TestService::Arguments(), std::vector<std::string>{"probe"});
}

// Needs that no run is alive, which holds because ~DispatcherRun joins its thread before a test
// ends.
TEST(ServiceDispatcherTest, WithoutADispatcherEveryCallFails) {
    EXPECT_EQ(RegisterServiceControlHandler("probe", &TestService::Handler, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    ServiceRegistration stranger;
    EXPECT_FALSE(ReportServiceStatus(&stranger, ServiceStatus{}));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(PostServiceControl(SERVICE_CONTROL_STOP));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    const ServiceTableEntry empty[] = {{nullptr, nullptr}};
    EXPECT_FALSE(RunServiceDispatcher(empty));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(RunServiceDispatcher(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace platform::service
