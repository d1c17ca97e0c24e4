// The download against a local HTTPS server with a throwaway certificate: what it accepts, what
// it refuses, and that a stop ends a download that hangs at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "src/shell/DownloadUpdateInfo.h"
#include "src/shell/tests/TestUpdateServer.h"

namespace zelk {
namespace {

using testing::TestUpdateServer;
using Clock = std::chrono::steady_clock;

// One server for the whole program (it takes a while to start): CTest runs the program once.
class DownloadUpdateInfoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new TestUpdateServer;
        s_server->ServeFixture("two-newer.xml");
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(m_server.Running());
        m_options.caFile = m_server.CaFile();
    }

    std::size_t HangCount() const {
        std::size_t count = 0;
        const std::string log = m_server.Log();
        for (std::size_t at = log.find("hang\n"); at != std::string::npos;
             at = log.find("hang\n", at + 1)) {
            ++count;
        }
        return count;
    }

    // Waits (with a deadline) until the server holds more connections on its hanging port.
    bool HangCountAbove(std::size_t count) const {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            if (HangCount() > count) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    static TestUpdateServer* s_server;
    TestUpdateServer& m_server = *s_server;
    DownloadOptions m_options;
};

TestUpdateServer* DownloadUpdateInfoTest::s_server = nullptr;

TEST_F(DownloadUpdateInfoTest, ReadsTheDocumentOverHttps) {
    UpdateInfo info;
    std::string error;
    ASSERT_TRUE(DownloadUpdateInfo(m_server.Url("/two-newer.xml?random-value=125.9.5"), "5.9.5",
                                   "msiarm64", m_options, nullptr, &info, &error))
        << error;
    EXPECT_EQ(info.latestVersion, "5.9.7");
    EXPECT_EQ(info.whatsNew,
              "Version 5.9.7. 2026-12-15\r\nFaster pairs.\r\nFewer surprises.\r\n\r\n\r\n"
              "Version 5.9.6. 2026-11-01\r\nFirst fixes.");
    EXPECT_EQ(info.packageFile, "tandemix-5.9.7.msi");
    EXPECT_EQ(info.compatibleVersion, "5.9.0");
    EXPECT_NE(m_server.Log().find("/two-newer.xml?random-value=125.9.5"), std::string::npos);
}

TEST_F(DownloadUpdateInfoTest, FailuresSaySoAndReportNothing) {
    m_server.Serve("large.xml", std::string(4096, ' '));
    m_server.Serve("broken.xml", "<product>\n<update></product>");
    struct Case {
        const char* what;
        std::string address;
        std::string caFile;
        std::string error;  // a part of the error text
    };
    const Case cases[] = {
        {"status 404", m_server.Url("/missing.xml"), m_server.CaFile(), "HTTP status 404"},
        {"a body over the cap without a length", m_server.Url("/big?n=8192"), m_server.CaFile(),
         "larger than 1024"},
        {"a body over the cap with its length", m_server.Url("/large.xml"), m_server.CaFile(),
         "larger than 1024"},
        {"a certificate nobody vouches for", m_server.Url("/two-newer.xml"), m_server.OtherCaFile(),
         "certificate"},
        {"plain http", "http://127.0.0.1:1/zelk.xml", m_server.CaFile(), "http"},
        {"a document that does not read", m_server.Url("/broken.xml"), m_server.CaFile(),
         "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadOptions options = m_options;
        options.caFile = c.caFile;
        options.maxBodyBytes = 1024;
        UpdateInfo info;
        info.latestVersion = "stale";
        std::string error;
        EXPECT_FALSE(
            DownloadUpdateInfo(c.address, "5.9.5", "msiarm64", options, nullptr, &info, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(info.latestVersion, "");
        EXPECT_EQ(info.whatsNew, "");
    }
}

TEST_F(DownloadUpdateInfoTest, AServerThatNeverAnswersEndsAtTheTimeLimit) {
    DownloadOptions options = m_options;
    options.totalTimeoutMs = 300;
    UpdateInfo info;
    std::string error;
    EXPECT_FALSE(DownloadUpdateInfo(m_server.HangUrl(), "5.9.5", "msiarm64", options, nullptr,
                                    &info, &error));
    // The limit may strike in the TLS handshake on a loaded machine: libcurl says "SSL connection
    // timeout" there, and "... timed out after ..." elsewhere.
    EXPECT_TRUE(error.find("timed out") != std::string::npos ||
                error.find("timeout") != std::string::npos)
        << error;
}

TEST_F(DownloadUpdateInfoTest, AStopEndsADownloadThatHangsAtOnce) {
    CDownloadStop stop;
    std::string error;
    const std::size_t held = HangCount();
    auto download = std::async(std::launch::async, [&] {
        UpdateInfo info;
        return DownloadUpdateInfo(m_server.HangUrl(), "5.9.5", "msiarm64", m_options, &stop, &info,
                                  &error);
    });
    ASSERT_TRUE(HangCountAbove(held));  // connected: the server holds it
    ASSERT_EQ(download.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    stop.Stop();
    // Well before the 30 s limit; the error below says it was the stop that ended it.
    ASSERT_EQ(download.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(download.get());
    EXPECT_EQ(error, "stopped");
}

TEST_F(DownloadUpdateInfoTest, AStopBeforeTheStartFetchesNothing) {
    CDownloadStop stop;
    stop.Stop();
    UpdateInfo info;
    std::string error;
    EXPECT_FALSE(DownloadUpdateInfo(m_server.Url("/two-newer.xml?stopped"), "5.9.5", "msiarm64",
                                    m_options, &stop, &info, &error));
    EXPECT_EQ(error, "stopped");
    EXPECT_EQ(m_server.Log().find("/two-newer.xml?stopped"), std::string::npos);
}

}  // namespace
}  // namespace zelk
