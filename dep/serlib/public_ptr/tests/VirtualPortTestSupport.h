// The fixture of the virtual port tests: the service's thread pool, a fake driver session, ports
// that are plugged through it and the scripted programs that open them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/testing/RecordingLogger.h"
#include "dep/serlib/public_ptr/tests/FakePortEngine.h"
#include "dep/serlib/public_ptr/tests/ScriptedPort.h"
#include "platform/tests/PoolTestSupport.h"
#include "src/service/portengine/CThreadPool.h"

namespace tandemix::testing {

using namespace std::chrono_literals;
using platform::driver::FakeProgram;
using platform::driver::FakeProgramState;

// The process's one service pool, as the service main makes it.
class ServicePool : public ::testing::Environment {
public:
    void SetUp() override {
        // Goes into the global pool pointer before the tests run, because gtest sets up
        // environments ahead of them.
        g_pThreadPool = std::make_unique<CThreadPool>(1000, std::make_shared<RecordingLogger>(0));
    }
    void TearDown() override { DestroyThreadPool(); }
};

// The one time limit shared by all waits on a program's state in this fixture.
inline constexpr std::uint32_t kWait = 10000;

// A test calls MakePort, then Plug, and only then opens the program that Program finds. Ports hold
// a plain pointer to the engine, so no port may outlive the fixture.
class PortFixture : public ::testing::Test {
protected:
    explicit PortFixture(std::uint32_t level = 4)
        : logger(std::make_shared<RecordingLogger>(level)) {}

    void SetUp() override { ASSERT_TRUE(engine.Ready()); }
    void TearDown() override {
        // Undoes both directions of each Link before the list drops its references. A derived
        // fixture that overrides TearDown must still call this one.
        for (auto& [a, b] : links) {
            a->Detach(b);
            b->Detach(a);
        }
        links.clear();
    }

    std::shared_ptr<ScriptedPort> MakePort(std::uint32_t number) {
        auto port = std::make_shared<ScriptedPort>(logger, number, &engine);
        port->Start();
        engine.Register(number, port);
        // Checked with EXPECT because ASSERT cannot be used in a function that returns a value. A
        // failed start is recorded and the port is still returned.
        EXPECT_EQ(port->StartVPBase(), 1u);
        return port;
    }
    // Announces and plugs the port and waits until its device is open.
    void Plug(const std::shared_ptr<ScriptedPort>& port) {
        // A failing ASSERT leaves only Plug, and the calling test runs on unless it checks
        // HasFatalFailure.
        ASSERT_TRUE(port->PostAvailable(1));
        ASSERT_EQ(port->PlugAndWait(), 0u);
        ASSERT_TRUE(Eventually(
            [&] { return (port->StateMask() & eVirtualPortStateMask_VirtCreated) != 0; }));
        auto program = Program(port);
        ASSERT_TRUE(program);
        // The state bit alone does not end the wait: the fake program must also report
        // opensAllowed before a test opens it.
        ASSERT_TRUE(
            program->WaitUntil([](const FakeProgramState& s) { return s.opensAllowed; }, kWait));
    }
    void Link(const std::shared_ptr<ScriptedPort>& a, const std::shared_ptr<ScriptedPort>& b) {
        a->Attach(b);
        b->Attach(a);
        links.emplace_back(a, b);
    }
    std::shared_ptr<FakeProgram> Program(const std::shared_ptr<ScriptedPort>& port) {
        // Port number 7 is looked up as "COM7". Plug checks the answer for null before using it.
        return engine.Program("COM" + std::to_string(port->GetPortNumber()));
    }
    // Opens the port as a program and waits for the answer; the accepts counted so far.
    static int OpenAndWait(const std::shared_ptr<FakeProgram>& program, std::uint32_t pid) {
        // Accepts and refusals are summed so that either answer ends the wait. With 2 accepts and
        // 1 refusal, before is 3; another refusal makes 4 and the result stays 2. A caller
        // therefore detects an accept by a higher return value, while -1 means that Open itself
        // returned false.
        const int before = program->State().accepts + program->State().refusals;
        if (!program->Open(pid)) {
            return -1;
        }
        program->WaitUntil(
            [&](const FakeProgramState& s) { return s.accepts + s.refusals > before; }, kWait);
        return program->State().accepts;
    }
    static bool CloseAndWait(const std::shared_ptr<FakeProgram>& program) {
        // Taken before Close, so a close that finishes before the wait starts still counts.
        const int before = program->State().closesFinished;
        program->Close();
        return program->WaitUntil(
            [&](const FakeProgramState& s) { return s.closesFinished > before; }, kWait);
    }
    static bool Received(const std::shared_ptr<FakeProgram>& program, const std::string& text) {
        // Searches everything in received, so text that arrived before this call matches too, and
        // an empty text matches at once.
        return program->WaitUntil(
            [&](const FakeProgramState& s) { return s.received.find(text) != std::string::npos; },
            kWait);
    }
    static bool Unplug(const std::shared_ptr<ScriptedPort>& port) {
        Signal::TASK_ERROR result = Signal::eTaskError_DefaultValue;
        const bool done = port->AsyncUnplug(0, &result);
        return done && result == Signal::eTaskError_Success;
    }
    std::size_t LogCount(const std::string& fragment) const {
        std::size_t count = 0;
        for (const auto& entry : logger->Entries()) {
            // An entry counts once however often it contains the fragment.
            count += entry.text.find(fragment) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::shared_ptr<RecordingLogger> logger;
    FakePortEngine engine;
    std::vector<std::pair<std::shared_ptr<ScriptedPort>, std::shared_ptr<ScriptedPort>>> links;
};

}  // namespace tandemix::testing
