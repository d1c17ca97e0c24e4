// The pipe transport end to end: a service-side pipe server that echoes every message, and
// clients that each run their own channel over their own connection, as the client library does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/service/pipe/Channel.h"
#include "src/service/pipe/PipeConnection.h"
#include "src/service/pipe/PipeName.h"
#include "src/service/pipe/PipeServer.h"

namespace {

using namespace okvlib;
using Clock = std::chrono::steady_clock;

class EchoServer : public CPipeServer {
public:
    EchoServer() : CPipeServer(kServicePipeName, false, 255, new COkvSecattrLocalLI, 1024, 1024) {
        ResumeThreads();
    }
    ~EchoServer() override {
        StopThreads();
        CloseAll();
    }
    void OnData(std::uint64_t id, std::uint32_t) override {
        std::uint8_t* message = nullptr;
        std::uint32_t length = 0;
        if (ReceiveFrom(id, &message, &length)) {
            SendTo(id, message, length);
            std::free(message);
        }
    }
};

// A client: its own connection and channel; counts the answers it receives.
class EchoClient : public CConnectionOwner {
public:
    EchoClient() {
        const std::string path = PipeSocketPath(PipePath(kServicePipeName));
        platform::PipeStream end;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (platform::ConnectPipe(path, 1000, &end) != platform::ERROR_SUCCESS &&
               Clock::now() < deadline) {
            std::this_thread::yield();
        }
        m_channel = std::make_unique<Channel>(new CPipeConnection(this, std::move(end)), this);
        m_channel->Start();
    }
    ~EchoClient() override { m_channel.reset(); }

    void OnConnectionClosed(CConnection*) override {}

    void Send(const std::string& message) {
        m_channel->Send(reinterpret_cast<const std::uint8_t*>(message.data()),
                        static_cast<std::uint32_t>(message.size()));
    }
    // Waits until `count` answers have arrived in all; false when they did not within a while.
    bool WaitForAnswers(std::uint64_t count) {
        std::unique_lock guard(m_mutex);
        return m_arrived.wait_for(guard, std::chrono::seconds(10),
                                  [&] { return m_answers >= count; });
    }
    std::uint64_t Answers() {
        std::lock_guard guard(m_mutex);
        return m_answers;
    }

private:
    class Channel : public CChannel {
    public:
        Channel(CConnection* connection, EchoClient* client)
            : CChannel(connection), m_client(client) {}
        ~Channel() override { Stop(); }

    protected:
        void OnReceive(std::uint32_t) override {
            const std::uint8_t* message = nullptr;
            std::uint32_t length = 0;
            if (ReceiveRef(&message, &length)) {
                std::lock_guard guard(m_client->m_mutex);
                ++m_client->m_answers;
                m_client->m_arrived.notify_all();
            }
        }

    private:
        EchoClient* m_client;
    };

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::uint64_t m_answers = 0;
    std::unique_ptr<Channel> m_channel;
};

const std::string kMessage(64, 'm');  // about a request of the protocol's smaller kind

// Runs `body(client)` on every client at once; returns when all are done.
template <typename Body>
void OnEveryClient(std::vector<std::unique_ptr<EchoClient>>& clients, Body body) {
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back([&body, &client] { body(*client); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

std::vector<std::unique_ptr<EchoClient>> Connect(int count) {
    std::vector<std::unique_ptr<EchoClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<EchoClient>());
    }
    return clients;
}

// Each client sends one message and waits for its answer, again and again.
void BM_RoundTrip(benchmark::State& state) {
    EchoServer server;
    auto clients = Connect(static_cast<int>(state.range(0)));
    constexpr int kTrips = 100;
    for (auto _ : state) {
        OnEveryClient(clients, [](EchoClient& client) {
            for (int i = 0; i < kTrips; ++i) {
                const std::uint64_t before = client.Answers();
                client.Send(kMessage);
                client.WaitForAnswers(before + 1);
            }
        });
    }
    const double trips = static_cast<double>(state.iterations()) * kTrips;
    state.counters["round_trip"] =
        benchmark::Counter(trips, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["messages/s"] = benchmark::Counter(trips * static_cast<double>(clients.size()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each client sends a burst without waiting, then waits for all the answers.
void BM_Burst(benchmark::State& state) {
    EchoServer server;
    auto clients = Connect(static_cast<int>(state.range(0)));
    constexpr int kBurst = 1000;
    for (auto _ : state) {
        OnEveryClient(clients, [](EchoClient& client) {
            const std::uint64_t before = client.Answers();
            for (int i = 0; i < kBurst; ++i) {
                client.Send(kMessage);
            }
            client.WaitForAnswers(before + kBurst);
        });
    }
    state.counters["messages/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBurst * static_cast<double>(clients.size()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Burst)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// How long stopping a server that has no clients takes (its accept thread is waiting).
void BM_StopWithNoClients(benchmark::State& state) {
    for (auto _ : state) {
        auto server = std::make_unique<EchoServer>();
        { EchoClient probe; }  // the server is listening and back in its wait
        const auto start = Clock::now();
        server->StopThreads();
        server->CloseAll();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        server.reset();
    }
}
BENCHMARK(BM_StopWithNoClients)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::string root = (std::filesystem::temp_directory_path() / "tandemix-bench-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) {
        return 1;
    }
    setenv("TANDEMIX_ROOT", root.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(root);
    return 0;
}
