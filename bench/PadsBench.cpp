// One gamepad forwarding pass (Pads::tick) with four controllers attached and forwarding on,
// beside the bare copy of four readings that any pass makes (the "x_copy" ratio, measured in the
// same run): with nothing changed, and with one stick moving far enough to be sent at every pass.
// The host runs on the tests' fake platforms with scripted controllers; it controls one device
// with no open session, so the records of the moving stick are built and handed to the viewer,
// which has no session to queue them on (the send queue has benchmarks of its own).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Pads.h"
#include "PadReadings.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/ScriptedPadSource.h"
#include "support/TempDir.h"

using namespace qxvell;
using qxvell::bench::fourReadings;

namespace {

struct World {
    test::TempDir data;
    std::shared_ptr<test::FakeHostPlatform> platform = std::make_shared<test::FakeHostPlatform>();
    std::shared_ptr<test::ScriptedPadSource> source = std::make_shared<test::ScriptedPadSource>();
    std::shared_ptr<VellHost> host;

    World() {
        platform->configure([&](auto& a) {
            a.dataDirectory = data / "data";
            a.padSource = source;
        });
        HostConfig cfg("0.1.0", "", true, "QXVell", data / "app-ui", "", "", "1.0");
        host = VellHost::create(std::move(cfg), platform, std::make_shared<test::FakeAgentPlatform>());
        host->setControlPeers({"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}, false, std::nullopt, std::nullopt);
        source->setReadings(fourReadings());
    }
};

World& world() {
    static World w;
    return w;
}

void BM_CopyFourReadings(benchmark::State& state) {
    const std::vector<PadReading> readings = fourReadings();
    for (auto _ : state) {
        std::vector<PadReading> copy = readings;
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyFourReadings);

// range(0): 1 moves the first controller's left stick by 1000 steps at every pass.
void BM_TickFourControllers(benchmark::State& state) {
    World& w = world();
    const bool moving = state.range(0) != 0;
    std::vector<PadReading> readings = fourReadings();
    w.source->setReadings(readings);
    int64_t now = 1'000'000;
    w.host->pads()->tick(now);  // first pass: every controller goes in full
    // The full resend every 5 s is part of a pass's cost: the clock runs at the 4 ms pace.
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (moving) {
            readings[0].lx = readings[0].lx == 1200 ? 2200 : 1200;
            w.source->setReadings(readings);
        }
        now += 4;
        benchmark::DoNotOptimize(w.host->pads()->tick(now));
    }
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    const double perPass = took.count() / double(std::max<int64_t>(state.iterations(), 1));
    state.counters["nsPerPass"] = perPass;
    state.counters["x_copy"] = perPass / bench::copyOfFourNs(false);
}
BENCHMARK(BM_TickFourControllers)->Arg(0)->Arg(1)->ArgName("movingStick");

}  // namespace

BENCHMARK_MAIN();
