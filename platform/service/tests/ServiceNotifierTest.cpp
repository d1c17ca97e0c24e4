/*
 * Tests the text made from a status report and the sending of text to the address in
 * NOTIFY_SOCKET. The text cases need no socket. The sending tests set the variable first and build
 * the notifier afterwards, with NotifySocket as the receiver where one is needed. The variable
 * belongs to the whole process, so these tests leave it unset at their end.
 */
#include "platform/service/ServiceNotifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/errors.h"
#include "platform/service/tests/NotifySocket.h"

namespace platform::service {
namespace {

using testing::NotifySocket;

// The defaults of zero leave the optional parts out of the message, so a case names just the
// fields it is about.
ServiceStatus StatusOf(std::uint32_t state, std::uint32_t checkPoint = 0,
                       std::uint32_t waitHint = 0, std::uint32_t exitCode = 0) {
    ServiceStatus status;
    status.currentState = state;
    status.controlsAccepted = 0x85;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    status.win32ExitCode = exitCode;
    return status;
}

TEST(NotifyMessageTest, EachReportBecomesItsNotification) {
    struct Case {
        ServiceStatus status;
        const char* expected;
    };
    // The wait hint counts milliseconds and the message microseconds, so 5000 becomes 5000000.
    // STATUS is the last line in each case, and a state without a name still gives a text.
    const Case cases[] = {
        {StatusOf(SERVICE_START_PENDING), "STATUS=Starting"},
        {StatusOf(SERVICE_START_PENDING, 3, 5000),
         "EXTEND_TIMEOUT_USEC=5000000\nSTATUS=Starting (step 3)"},
        {StatusOf(SERVICE_RUNNING), "READY=1\nSTATUS=Running"},
        // A wait hint and a check point mean nothing outside a pending state.
        {StatusOf(SERVICE_RUNNING, 2, 1000), "READY=1\nSTATUS=Running"},
        {StatusOf(SERVICE_STOP_PENDING), "STOPPING=1\nSTATUS=Stopping"},
        {StatusOf(SERVICE_STOP_PENDING, 1, 20000),
         "STOPPING=1\nEXTEND_TIMEOUT_USEC=20000000\nSTATUS=Stopping (step 1)"},
        {StatusOf(SERVICE_STOPPED), "STATUS=Stopped"},
        {StatusOf(SERVICE_STOPPED, 0, 0, 1359), "STATUS=Stopped, error 1359"},
        {StatusOf(SERVICE_PAUSED), "STATUS=Paused"},
        {StatusOf(99), "STATUS=Unknown state"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NotifyMessage(c.status), c.expected) << "state " << c.status.currentState;
    }
}

// $NOTIFY_SOCKET as the init system sets it, for one test; unset again afterwards.
class NotifyAddress {
public:
    explicit NotifyAddress(const std::string& address) {
        setenv("NOTIFY_SOCKET", address.c_str(), 1);
    }
    ~NotifyAddress() { unsetenv("NOTIFY_SOCKET"); }
    NotifyAddress(const NotifyAddress&) = delete;
    NotifyAddress& operator=(const NotifyAddress&) = delete;
};

TEST(ServiceNotifierTest, DatagramsReachAnAbstractAndAPathSocketInOrder) {
    NotifySocket abstract = NotifySocket::Abstract();
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/tandemix-notify-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    {
        // The inner scope makes its destructor unlink the socket file before rmdir, which fails on
        // a folder that is not empty.
        NotifySocket path = NotifySocket::AtPath(std::string(folder) + "/notify");
        for (NotifySocket* socket : {&abstract, &path}) {
            ASSERT_TRUE(socket->Valid()) << socket->Address();
            const NotifyAddress address(socket->Address());
            const ServiceNotifier notifier;
            EXPECT_TRUE(notifier.Enabled());
            const char* messages[] = {"READY=1\nSTATUS=Running", "STOPPING=1", "STATUS=Stopped"};
            // All three are sent before the first is read, so the second loop checks their order
            // and that each stayed a datagram of its own.
            for (const char* message : messages) {
                EXPECT_EQ(notifier.Send(message), ERROR_SUCCESS);
            }
            for (const char* message : messages) {
                std::string got;
                ASSERT_TRUE(socket->Receive(&got, 10000)) << socket->Address();
                EXPECT_EQ(got, message);
            }
        }
    }
    rmdir(folder);
}

TEST(ServiceNotifierTest, NoAddressSendsNothingAndIsNoError) {
    // An unset variable and an empty one must act alike.
    for (const char* address : {static_cast<const char*>(nullptr), ""}) {
        if (address == nullptr) {
            unsetenv("NOTIFY_SOCKET");
        } else {
            setenv("NOTIFY_SOCKET", address, 1);
        }
        const ServiceNotifier notifier;
        EXPECT_FALSE(notifier.Enabled());
        // A marker: a Send without an address must leave the thread's last error as it was.
        SetLastError(ERROR_ACCESS_DENIED);
        EXPECT_EQ(notifier.Send("READY=1"), ERROR_SUCCESS);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotifierTest, UnusableAddressesAreRefused) {
    // sun_path has 108 bytes on Linux. The path is 1 + 120 = 121 characters, and the abstract
    // name, at 1 + 108 = 109, is just one too long.
    const std::string tooLong = "/" + std::string(120, 'x');
    const std::string longAbstract = "@" + std::string(108, 'x');
    for (const std::string& text : {std::string("relative/notify"), std::string("@"), tooLong,
                                    longAbstract, std::string("vsock:2:1234")}) {
        const NotifyAddress address(text);
        EXPECT_EQ(ServiceNotifier().Send("READY=1"), ERROR_INVALID_NAME) << text;
    }
}

TEST(ServiceNotifierTest, NobodyListeningIsAnError) {
    // The name is well formed, so the error has to come from the sending and not from the check of
    // the address.
    const NotifyAddress address("@tandemix-notify-test-nobody-" + std::to_string(getpid()));
    EXPECT_NE(ServiceNotifier().Send("READY=1"), ERROR_SUCCESS);
}

}  // namespace
}  // namespace platform::service
