// Data through a product pair over the fake driver: what one program writes, through its port,
// the pass-through node and the peer port, into the other program.
#include <benchmark/benchmark.h>

#include "common/testing/RecordingLogger.h"
#include "dep/serlib/public_ptr/SerialRefreshPtr.h"
#include "dep/serlib/public_ptr/ZelkVirtualPortPtr.h"
#include "dep/serlib/public_ptr/tests/FakePortEngine.h"
#include "src/service/portengine/CThreadPool.h"

namespace {

using platform::driver::FakeProgramState;
using tandemix::testing::FakePortEngine;

std::shared_ptr<CZelkVirtualPort> Plugged(FakePortEngine& engine, std::uint32_t number,
                                          QmLoggerPtr logger) {
    auto port = std::make_shared<CZelkVirtualPort>(number, "", "Quillomark Virtual Serial Port",
                                                   "ZELK", 0, nullptr, logger, 0);
    // The engine is set and knows the port before the port is announced and plugged. The wait for
    // opensAllowed then keeps callers from opening a port that does not accept programs yet.
    port->SetEngine(&engine);
    engine.Register(number, port);
    port->PostAvailable(1);
    port->PlugAndWait();
    engine.Program(port->GetPortName())
        ->WaitUntil([](const FakeProgramState& s) { return s.opensAllowed; }, 5000);
    return port;
}

void BM_PairThroughput(benchmark::State& state) {
    auto logger = std::make_shared<tandemix::testing::RecordingLogger>(0);
    g_pThreadPool = std::make_unique<CThreadPool>(1000, logger);
    {
        FakePortEngine engine;
        auto lower = Plugged(engine, 5, logger);
        auto higher = Plugged(engine, 6, logger);
        auto pass = std::make_shared<CSerialRefresh_Ptr>(nullptr, logger);
        // Forms a ring: lower to node, node to higher, higher straight back to lower. Only the
        // direction from COM5 to COM6 is measured.
        lower->Attach(pass);
        pass->Attach(higher);
        higher->Attach(lower);
        auto a = engine.Program("COM5");
        auto b = engine.Program("COM6");
        a->Open(1);
        b->Open(2);
        a->WaitUntil([](const FakeProgramState& s) { return s.accepts == 1; }, 5000);
        b->WaitUntil([](const FakeProgramState& s) { return s.accepts == 1; }, 5000);
        // Each program has seen its open accepted by now, but the port objects must report it too
        // before the timed writes begin.
        while (!lower->IsOpened() || !higher->IsOpened()) {
            std::this_thread::yield();
        }
        const std::size_t chunk = static_cast<std::size_t>(state.range(0));
        const std::string data(chunk, 'x');
        std::size_t total = 0;
        for (auto _ : state) {
            for (int i = 0; i < 16; ++i) {
                a->Write(data);
            }
            // The target is cumulative because it is compared with the size of everything received
            // so far. With 64-byte chunks each pass adds 1024 bytes, so the third pass waits for
            // 3072.
            total += 16 * chunk;
            b->WaitUntil([&](const FakeProgramState& s) { return s.received.size() >= total; },
                         10000);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(total));
        Signal::TASK_ERROR result;
        // Both ports are unplugged before the ring is taken apart, link by link, in the order it
        // was built.
        lower->AsyncUnplug(0, &result);
        lower->FinallyUnpluged(0xFFFFFFFFu);
        higher->AsyncUnplug(0, &result);
        higher->FinallyUnpluged(0xFFFFFFFFu);
        lower->Detach(pass);
        pass->Detach(higher);
        higher->Detach(lower);
    }
    DestroyThreadPool();
}
// The fixed 200 passes bound what the receiving program accumulates: 3,276,800 bytes with chunks
// of 1024.
BENCHMARK(BM_PairThroughput)->Arg(64)->Arg(1024)->Iterations(200)->UseRealTime();

}  // namespace
