// The base of the tests that run the service program and talk to it as its clients do: the
// program, the request ids, a client's first steps (connect, announce the version, wait for the
// engine), a command and its status, and a program that opens a port's link.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "src/service/api/tests/PacketClient.h"
#include "src/service/testing/LinkProgram.h"
#include "src/service/testing/ServiceProcess.h"

namespace tandemix::testing {

class ServiceClientTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kVersion = 0x00050905;

    void TearDown() override {
        // What the program wrote to its output: a sanitizer's report ends up there.
        service_.Stop();
        EXPECT_EQ(service_.SanitizerReport(), "");
    }
    std::unique_ptr<PacketClient> Client() {
        auto client = std::make_unique<PacketClient>(service_.SocketPath());
        EXPECT_TRUE(client->Connected());
        return client;
    }
    // Announces this system's version and waits until the engine is attached (the program
    // state is no longer refused).
    void Attach(PacketClient& client) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(client.Send(VersionRequest(nextId_, kVersion, "5.9.5")));
        auto answer = client.Answer(nextId_++);
        ASSERT_TRUE(answer && answer->Word(20) == 1u);
        ASSERT_TRUE(service_.WaitUntil(
            [&] {
                const std::uint32_t id = nextId_++;
                auto state = client.Send(Request(4, id)) ? client.Answer(id) : std::nullopt;
                return state && state->Status() == 0;
            },
            20s));
    }
    std::unique_ptr<PacketClient> Attached() {
        auto client = Client();
        Attach(*client);
        return client;
    }
    // The status of the command's answer, 0xFFFFFFFF when none came.
    std::uint32_t Command(PacketClient& client, std::vector<std::uint8_t> request) {
        const std::uint32_t id = nextId_++;
        Put32(request, 4, id);
        EXPECT_TRUE(client.Send(request));
        auto answer = client.Answer(id);
        return answer ? answer->Status() : 0xFFFFFFFF;
    }
    // A program on the port's link, opened as soon as the link is there; a caller that may
    // have raced a stop or an unplug checks HungUp() and opens again.
    std::unique_ptr<LinkProgram> OpenLink(std::uint32_t number) {
        using namespace std::chrono_literals;
        std::unique_ptr<LinkProgram> program;
        service_.WaitUntil(
            [&] {
                program = std::make_unique<LinkProgram>(service_.PortLink(number));
                return program->IsOpen();
            },
            20s);
        return program;
    }

    ServiceProcess service_;
    std::uint32_t nextId_ = 1;
};

}  // namespace tandemix::testing
