// pyserial opens a COM link and talks, through this test standing in for the service, to the
// application face of a second port.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/driver/ApplicationFace.h"
#include "platform/driver/testing/ChildProgram.h"
#include "platform/driver/testing/DriverClient.h"
#include "platform/driver/testing/Forwarder.h"
#include "platform/errors.h"

namespace platform::driver {
namespace {

using testing::Forwarder;
using testing::PortClient;
using testing::RunProgram;

constexpr const char* kPython = "/usr/bin/python3";

TEST(Pyserial, OpensTheLinkAndTalksToTheFace) {
    struct stat info {};
    ASSERT_EQ(stat(kPython, &info), 0) << "python3 is missing";
    // The import is tried alone first, so that a missing module shows as its own failure and not
    // as a script that never sends.
    ASSERT_EQ(RunProgram({kPython, "-c", "import serial"}, 20000), 0)
        << "python3-serial is missing";

    testing::TemporaryRoot root;
    testing::Session session;
    const std::uint32_t com5 = session.Plug("COM5");
    const std::uint32_t com6 = session.Plug("COM6");
    auto port5 = PortClient::Open(com5);
    auto port6 = PortClient::Open(com6);
    ASSERT_TRUE(port5 && port6);
    auto face = FindApplicationFace("COM6");
    ASSERT_TRUE(face);
    {
        // One forwarder carries each direction between the ports. The scope ends both after the
        // face is closed and before the ports and the session go.
        Forwarder toSix(port5, port6);
        Forwarder toFive(port6, port5);
        ASSERT_EQ(face->Open(5000), ERROR_SUCCESS);

        std::atomic<int> result{-2};
        // The script needs its own thread: its result comes only when the run is over, and until
        // then this thread has to answer it.
        std::thread script([&] {
            result = RunProgram({kPython, TANDEMIX_PYSERIAL_SCRIPT, root.LinkPath("COM5")}, 20000);
        });
        // 19 is the length of the expected line with its newline. The checks up to the join are
        // EXPECT, since an ASSERT would return past a thread still joinable, which terminates the
        // process.
        EXPECT_EQ(face->ReadExactly(19, 15000), "ping from pyserial\n");
        EXPECT_EQ(face->Write("pong from the face\n", 5000), ERROR_SUCCESS);
        script.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(face->Close(5000), ERROR_SUCCESS);
    }
}

}  // namespace
}  // namespace platform::driver
