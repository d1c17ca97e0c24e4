/*
 * Runs a pipe connection against the other end of the same pipe pair, so each test can write,
 * drain or close as the peer and see the effect on the connection. Calls that may block run in
 * std::async, while the test thread plays the peer or cancels. Failures come back from Raised as
 * an error whose module and line tell which check raised it. The fixture closes the connection in
 * TearDown, while the owner it reports to still exists.
 */
#include "src/service/pipe/PipeConnection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "src/service/pipe/tests/PipeTesting.h"

namespace okvlib {
namespace {

using testing::Raised;

class RecordingOwner : public CConnectionOwner {
public:
    void OnConnectionClosed(CConnection* connection) override { closed.push_back(connection); }
    std::vector<CConnection*> closed;
};

class PipeConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::PipeStream ours;
        ASSERT_EQ(platform::CreatePipePair(&ours, &peer_), platform::ERROR_SUCCESS);
        connection_ = new CPipeConnection(&owner_, std::move(ours));
    }
    // Skipped when the pointer is null: a test that closes the connection itself must clear
    // connection_ first, or it would be closed a second time here.
    void TearDown() override {
        if (connection_ != nullptr) {
            connection_->Close();
        }
    }
    // A fatal assertion in here leaves only this helper, not the test that called it.
    void PeerWrites(const char* text, std::uint32_t size) {
        std::uint32_t put = 0;
        ASSERT_EQ(peer_.Write(text, size, &put, nullptr), platform::ERROR_SUCCESS);
        ASSERT_EQ(put, size);
    }

    RecordingOwner owner_;
    platform::PipeStream peer_;
    CPipeConnection* connection_ = nullptr;
};

TEST(CPipeConnection, RefusesAMissingOwnerOrAClosedEnd) {
    RecordingOwner owner;
    auto error = Raised([&] { CPipeConnection connection(&owner, platform::PipeStream()); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Error, 87u);
    EXPECT_EQ(error->Module, "PipeConnection");
    EXPECT_EQ(error->Line, 20u);

    platform::PipeStream a, b;
    ASSERT_EQ(platform::CreatePipePair(&a, &b), platform::ERROR_SUCCESS);
    // The error number matches the case above, but module and line differ, so the missing owner is
    // refused by a separate check.
    error = Raised([&] { CPipeConnection connection(nullptr, std::move(a)); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Error, 87u);
    EXPECT_EQ(error->Module, "Connection");
    EXPECT_EQ(error->Line, 17u);
    // The end it was given is closed all the same.
    char byte;
    std::uint32_t got = 0;
    EXPECT_EQ(b.Read(&byte, 1, &got, nullptr), platform::ERROR_BROKEN_PIPE);
}

TEST_F(PipeConnectionTest, ReadAllGathersAFrameThatArrivesInPieces) {
    std::uint8_t buffer[4] = {};
    auto reading = std::async(std::launch::async, [&] { return connection_->ReadAll(buffer, 4); });
    PeerWrites("ab", 2);
    PeerWrites("cd", 2);
    // get() also joins the reader, so the buffer is complete before the next line looks at it.
    EXPECT_TRUE(reading.get());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
    // Nothing is left in the pipe, so a zero-byte read has to succeed without waiting for data.
    EXPECT_TRUE(connection_->ReadAll(buffer, 0));

    connection_->WriteAll(reinterpret_cast<const std::uint8_t*>("wxyz"), 4);
    char back[4];
    std::uint32_t got = 0;
    ASSERT_EQ(peer_.Read(back, 4, &got, nullptr), platform::ERROR_SUCCESS);
    EXPECT_EQ(std::string(back, got), "wxyz");
    EXPECT_TRUE(connection_->Flush());
    EXPECT_EQ(connection_->GetClientSessionId(), static_cast<std::uint32_t>(getsid(0)));
    platform::PipePeer peer;
    ASSERT_EQ(connection_->GetClientCredentials(&peer), platform::ERROR_SUCCESS);
    EXPECT_EQ(peer.processId, static_cast<std::uint32_t>(getpid()));
}

TEST_F(PipeConnectionTest, CancelEndsABlockedReadAndAnUndrainedWrite) {
    auto reading = std::async(std::launch::async, [&] {
        std::uint8_t buffer[4];
        return Raised([&] { connection_->ReadAll(buffer, 4); });
    });
    // Tells the test thread that the pipe has filled up.
    std::promise<void> full;
    auto writing = std::async(std::launch::async, [&] {
        const std::vector<std::uint8_t> block(1 << 16, 0x55);
        bool announced = false;
        return Raised([&] {
            for (;;) {
                std::uint32_t size = static_cast<std::uint32_t>(block.size());
                connection_->Write(block.data(), &size);
                // Write reports through size how much it took. Less than the 65536 offered means
                // the pipe is full, since the peer never reads. It is announced once because a
                // second set_value would throw.
                if (size < block.size() && !announced) {
                    full.set_value();
                    announced = true;
                }
            }
        });
    });
    full.get_future().wait();
    // One Cancel must end both threads. The writer may be between two calls at this moment, so a
    // Write that starts afterwards has to fail too, or its endless loop would never finish.
    connection_->Cancel();
    const auto readError = reading.get();
    ASSERT_NE(readError, nullptr);
    EXPECT_EQ(readError->Error, 1223u);
    EXPECT_EQ(readError->Line, 71u);
    const auto writeError = writing.get();
    ASSERT_NE(writeError, nullptr);
    EXPECT_EQ(writeError->Error, 1223u);
    EXPECT_EQ(writeError->Line, 108u);
}

TEST_F(PipeConnectionTest, ThePeerClosingDuringAReadIsABrokenPipe) {
    auto reading = std::async(std::launch::async, [&] {
        std::uint8_t buffer[4];
        return Raised([&] { connection_->ReadAll(buffer, 4); });
    });
    // Two of the four bytes arrive before the close, so ReadAll is left with a partial frame and
    // must raise an error.
    PeerWrites("ab", 2);
    peer_.Close();
    const auto error = reading.get();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Error, 109u);
    EXPECT_EQ(error->Module, "PipeConnection");
    EXPECT_EQ(error->Line, 77u);
}

TEST_F(PipeConnectionTest, CloseTellsTheOwnerOnceAndTheStreamEnds) {
    // The pointer is kept only to compare its address with what the owner recorded.
    CConnection* closing = connection_;
    connection_ = nullptr;
    closing->Close();
    ASSERT_EQ(owner_.closed.size(), 1u);
    EXPECT_EQ(owner_.closed[0], closing);
    char byte;
    std::uint32_t got = 0;
    EXPECT_EQ(peer_.Read(&byte, 1, &got, nullptr), platform::ERROR_BROKEN_PIPE);
}

}  // namespace
}  // namespace okvlib
