// The service object under the dispatcher, in this process: controls are posted as the stop
// signals would post them, and the init system's notifications go to a test socket.
#include "src/service/ZelkService.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/RecordingLogger.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/tests/NotifySocket.h"
#include "src/service/QmServiceSettings.h"
#include "src/service/ServiceTable.h"
#include "src/service/tests/ScriptedObjects.h"

namespace {

namespace svc = platform::service;
using platform::service::testing::NotifySocket;
using tandemix::testing::RecordingLogger;
using tandemix::testing::ScriptedObjects;
using tandemix::testing::ServiceScript;
using Steps = std::vector<std::string>;

const Steps kStartSteps = {"create api side", "create engine", "run api side", "enable 1"};
// A complete run with the enable state at its default. The API side is deleted before the engine,
// although it was also created first.
const Steps kAllSteps = {"create api side", "create engine",   "run api side",
                         "enable 1",        "delete api side", "delete engine"};
// Readiness and the Running status travel in one message, as do the stop notice and its status; an
// error would be added to the last one.
const Steps kStopNotifications = {"STATUS=Starting", "READY=1\nSTATUS=Running",
                                  "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"};

// Two threads take part: the dispatcher thread runs the service, while the test thread posts
// controls and watches through the shared script and logger. A test calls Start, waits for a step,
// posts a control, then calls Finish, after which the results no longer change.
class ZelkServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/tandemix-service-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        setenv("TANDEMIX_ROOT", folder, 1);
        ASSERT_TRUE(socket_.Valid());
        // Set in this process, unlike in the program's tests, because the service runs here and
        // not in a child.
        setenv("NOTIFY_SOCKET", socket_.Address().c_str(), 1);  // the init system's, for the test
    }
    void TearDown() override {
        // Covers a test that ended at a failed ASSERT before Finish: destroying a std::thread that
        // is still joinable ends the whole process. The join also has to come before Release,
        // while the thread may still use the table.
        if (dispatcher_.joinable()) {
            dispatcher_.join();
        }
        // Takes back the Register call made in Start. It also runs when nothing was registered, as
        // in the first round of the failed start-up test.
        CZelkService::Release();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("TANDEMIX_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Starts the service as the program's main thread would run it.
    void Start() {
        // Destroys the old service before the new one is constructed; assignment alone would let
        // the two exist together for a moment.
        service_.reset();
        service_ = std::make_unique<CZelkService>();
        // The service owns the scripted objects, but the script behind them is shared, so the test
        // can read the steps after the run.
        service_->Attach(logger_, std::make_unique<ScriptedObjects>(script_));
        CZelkService::Register("qmzelksrv", &CZelkService::ServiceMain);
        dispatcher_ = std::thread([this] {
            svc::DispatcherOptions options;
            // The test posts the controls itself, so the test process keeps its own signal
            // handling.
            options.stopOnSignals = false;
            // Written on the dispatcher thread and read after the join in Finish, so it needs no
            // lock.
            ran_ = CZelkService::RunDispatcher(options);
        });
    }
    // Blocks until the service has stopped, so something must have made it stop: a posted control
    // or a failed start-up. Call it once for each Start, since joining a finished thread again
    // throws.
    bool Finish() {
        dispatcher_.join();
        return ran_;
    }
    // Messages are used up as they are read, so a second call goes on where the first ended.
    Steps Notifications(std::size_t count) {
        Steps messages;
        std::string message;
        while (messages.size() < count && socket_.Receive(&message, 10000)) {
            messages.push_back(message);
        }
        return messages;
    }
    // The texts of the entries after the source line, "CZelkService::main: Service Running...".
    Steps LoggedTexts() {
        Steps texts;
        for (const auto& entry : logger_->Entries()) {
            std::string text = entry.text;
            // Cuts out the source line so that the tests do not depend on it: "CZelkService::main:
            // (57): Service Running..." becomes "CZelkService::main: Service Running...". An entry
            // without both marks is kept whole.
            const std::size_t open = text.find("  (");
            const std::size_t close = text.find("): ", open);
            if (open != std::string::npos && close != std::string::npos) {
                text = text.substr(0, open) + " " + text.substr(close + 3);
            }
            texts.push_back(text);
        }
        return texts;
    }

    // Compares whole texts; for a part of an entry, use Contains on the logger.
    bool Logged(const std::string& text) {
        const Steps texts = LoggedTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    std::string root_;
    NotifySocket socket_ = NotifySocket::Abstract();
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
    std::shared_ptr<ServiceScript> script_ = std::make_shared<ServiceScript>();
    std::unique_ptr<CZelkService> service_;
    std::thread dispatcher_;
    bool ran_ = false;
};

TEST_F(ZelkServiceTest, StartBuildsInOrderAndStopTearsDownApiSideFirst) {
    Start();
    // "enable 1" is the last start step, so the stop here does not meet a start-up in its early
    // steps; that case has a test of its own below.
    ASSERT_TRUE(script_->WaitFor("enable 1"));
    ASSERT_TRUE(svc::PostServiceControl(svc::SERVICE_CONTROL_STOP));
    EXPECT_TRUE(Finish());

    EXPECT_EQ(script_->Steps(), kAllSteps);
    EXPECT_EQ(service_->ExitCode(), 0u);
    EXPECT_EQ(service_->CurrentState(), svc::SERVICE_STOPPED);
    EXPECT_EQ(Notifications(4), kStopNotifications);
    EXPECT_EQ(LoggedTexts(), (Steps{"CZelkService::main: Service Running...",
                                    "CZelkService::main: Initializing API pipe server...",
                                    "CZelkService::main: Initializing product engine...",
                                    "CZelkService::OnStop: Service Stopping...",
                                    "CZelkService::OnStop: Service Stopped."}));
}

TEST_F(ZelkServiceTest, TheStoredEnableStateReachesTheEngine) {
    CQmServiceSettings settings("qmzelksrv", nullptr);
    // Must be stored before Start, because the state is read during start-up and handed to the
    // engine in the fourth step.
    ASSERT_TRUE(settings.Enable(false));
    Start();
    ASSERT_TRUE(script_->WaitFor("enable 0"));
    svc::PostServiceControl(svc::SERVICE_CONTROL_STOP);
    EXPECT_TRUE(Finish());
    EXPECT_EQ(script_->Steps()[3], "enable 0");
}

TEST_F(ZelkServiceTest, ShutdownIsLoggedThenStopsAsAStopDoes) {
    Start();
    ASSERT_TRUE(script_->WaitFor("enable 1"));
    svc::PostServiceControl(svc::SERVICE_CONTROL_SHUTDOWN);
    EXPECT_TRUE(Finish());
    EXPECT_EQ(script_->Steps(), kAllSteps);
    const Steps texts = LoggedTexts();
    // Three entries from start-up, one from the shutdown and two from the stop. The size is
    // checked first because the lines below index the list.
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[3], "CZelkService::OnShutdown: Service Shutdown...");
    EXPECT_EQ(texts[4], "CZelkService::OnStop: Service Stopping...");
    EXPECT_EQ(Notifications(4), kStopNotifications);
}

TEST_F(ZelkServiceTest, SessionChangeAndInterrogationChangeNothing) {
    Start();
    ASSERT_TRUE(script_->WaitFor("enable 1"));
    // Takes the two start messages off the socket, so that the last check sees just what came
    // after them.
    ASSERT_EQ(Notifications(2).size(), 2u);
    svc::PostServiceControl(svc::SERVICE_CONTROL_SESSIONCHANGE);
    svc::PostServiceControl(svc::SERVICE_CONTROL_INTERROGATE);
    svc::PostServiceControl(svc::SERVICE_CONTROL_STOP);
    EXPECT_TRUE(Finish());
    EXPECT_EQ(script_->Steps(), kAllSteps);
    // Nothing was reported between RUNNING and the stop.
    EXPECT_EQ(Notifications(2), (Steps{"STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}));
}

TEST_F(ZelkServiceTest, AStopDuringTheStartUpWaitsForItThenTearsEverythingDown) {
    // Set before Start, since the dispatcher's side may reach the step as soon as it runs.
    script_->holdAt = "create engine";
    Start();
    // Returns when the step has been entered, not when it is done, so start-up is now held inside
    // it.
    ASSERT_TRUE(script_->WaitFor("create engine"));
    ASSERT_TRUE(svc::PostServiceControl(svc::SERVICE_CONTROL_STOP));
    // The stop is inside OnStop, waiting for the start-up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // OnStop logs this text before it waits for start-up, which makes the entry the sign that the
    // stop has arrived. The deadline turns a stop that never comes into a failed check instead of
    // an endless loop.
    while (!logger_->Contains("Service Stopping...") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(logger_->Contains("Service Stopping..."));
    // No delete step yet: tearing down now would hit objects that are still being created.
    EXPECT_EQ(script_->Steps(), (Steps{"create api side", "create engine"}));
    // Has to come before Finish, which would otherwise wait for a start-up that is still held.
    script_->Release();

    EXPECT_TRUE(Finish());
    // The stop does not cut start-up short: "run api side" and "enable 1" still run before the
    // teardown.
    EXPECT_EQ(script_->Steps(), kAllSteps);
    EXPECT_EQ(service_->ExitCode(), 0u);
    EXPECT_EQ(Notifications(4), kStopNotifications);
}

// A failed start-up tears down what it built and stops the service with the error, with no stop
// control at all.
TEST_F(ZelkServiceTest, AFailedStartUpStopsTheServiceWithItsError) {
    struct Case {
        const char* failAt;
        bool unknown;
        Steps steps;
        std::uint32_t exitCode;
        const char* logged;
    };
    // The text holds the values of the exception that the script throws, so the log must show its
    // error, module, line and description unchanged.
    const char* okv =
        "CZelkService::main: Exception: Error(2), Module(\"DriverSession\"), Line(77), "
        "Desc(\"no session\")";
    // Both delete steps are expected even when the very first step fails, so an implementation of
    // the objects must accept a delete for something that was not built. An exception with no code
    // of its own is reported as 1359.
    const Case cases[] = {
        {"create api side", false, {"create api side", "delete api side", "delete engine"}, 2, okv},
        {"create engine",
         false,
         {"create api side", "create engine", "delete api side", "delete engine"},
         2,
         okv},
        {"run api side",
         true,
         {"create api side", "create engine", "run api side", "delete api side", "delete engine"},
         1359,
         "CZelkService::main: Unknown exception."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAt);
        // Joins the thread of the case before and takes back its registration, then makes a new
        // root for this one.
        TearDown();
        SetUp();
        // A new script and a new logger, because both collect entries and would carry over those
        // of the case before.
        script_ = std::make_shared<ServiceScript>();
        script_->failAt = c.failAt;
        script_->failUnknown = c.unknown;
        logger_ = std::make_shared<RecordingLogger>();
        Start();
        // No control was posted, so this returns because the service stopped itself. The
        // dispatcher still reports true; the failure is in ExitCode.
        EXPECT_TRUE(Finish());
        EXPECT_EQ(script_->Steps(), c.steps);
        EXPECT_EQ(service_->ExitCode(), c.exitCode);
        EXPECT_TRUE(Logged(c.logged));
        EXPECT_TRUE(
            logger_->Contains("Service start-up failed (" + std::to_string(c.exitCode) + ")"));
        // The socket is shared by the cases, so the four messages must be read here or they would
        // turn up in the next one.
        const Steps notifications = Notifications(4);
        ASSERT_EQ(notifications.size(), 4u);
        EXPECT_EQ(notifications[3], "STATUS=Stopped, error " + std::to_string(c.exitCode));
    }
}

TEST_F(ZelkServiceTest, AFailingApiSideStopStillDeletesTheEngine) {
    // The failure lies in the teardown this time; start-up runs through.
    script_->failAt = "delete api side";
    Start();
    ASSERT_TRUE(script_->WaitFor("enable 1"));
    svc::PostServiceControl(svc::SERVICE_CONTROL_STOP);
    EXPECT_TRUE(Finish());
    EXPECT_EQ(script_->Steps(), kAllSteps);
    EXPECT_TRUE(logger_->Contains("CZelkService::OnStop:  ("));
    EXPECT_TRUE(logger_->Contains("Exception: Error(2), Module(\"DriverSession\")"));
    EXPECT_EQ(service_->CurrentState(), svc::SERVICE_STOPPED);
    // An exception during the stop is logged but not reported: the last status has no error added.
    EXPECT_EQ(Notifications(4), kStopNotifications);
}

TEST(ServiceTableTest, GrowsInStepsOfTenAndTheLastReleaseFreesIt) {
    CServiceTable table;
    // Nine entries fit a capacity of 10, but the tenth raises it to 20, so one place stays free
    // beyond the entries in use.
    for (int i = 0; i < 9; ++i) {
        table.Register(("service" + std::to_string(i)).c_str(), nullptr);
    }
    EXPECT_EQ(table.Count(), 9u);
    EXPECT_EQ(table.Capacity(), 10u);
    table.Register("service9", nullptr);
    EXPECT_EQ(table.Capacity(), 20u);
    // Release calls are counted against Register calls. After ten registrations, nine releases
    // change nothing, and the tenth clears the entries and the capacity together.
    for (int i = 0; i < 9; ++i) {
        table.Release();
        EXPECT_EQ(table.Count(), 10u);
    }
    table.Release();
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.Capacity(), 0u);
    // With no entries there is nothing to run, so the call returns false instead of waiting for a
    // service.
    EXPECT_FALSE(table.RunDispatcher({}));
}

}  // namespace
