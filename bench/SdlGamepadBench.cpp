// The gamepad source's readings with four SDL virtual controllers attached, as the forwarding's
// "pad-in" thread takes them at every pass, while the source's queue pumps SDL every 4 ms beside
// it; next to the bare reference, four readings copied under a mutex (the "x_bare" ratio,
// measured in the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PadReadings.h"
#include "QXVell/gamepad/SdlGamepad.h"
#include "support/VirtualPad.h"

using namespace qxvell;
using qxvell::bench::fourReadings;

namespace {

struct World {
    test::VirtualJoysticks joysticks;
    std::vector<std::unique_ptr<test::VirtualPad>> pads;
    std::shared_ptr<SdlGamepad> gamepad;

    World() {
        for (int i = 0; i < 4; ++i) {
            test::VirtualPad::Options options;
            options.name = "bench pad " + std::to_string(i);
            options.ps = i % 2 == 1;
            pads.push_back(std::make_unique<test::VirtualPad>(options));
        }
        gamepad = SdlGamepad::create();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (gamepad->readings().size() < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

World& world() {
    static World w;
    return w;
}

void BM_BareMutexCopyOfFourReadings(benchmark::State& state) {
    std::mutex mu;
    const std::vector<PadReading> readings = fourReadings();
    for (auto _ : state) {
        std::lock_guard<std::mutex> guard(mu);
        std::vector<PadReading> copy = readings;
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BareMutexCopyOfFourReadings);

void BM_ReadingsOfFourVirtualPads(benchmark::State& state) {
    World& w = world();
    if (w.gamepad->readings().size() != 4) {
        state.SkipWithError("the four virtual controllers did not come");
        return;
    }
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<PadReading> readings = w.gamepad->readings();
        benchmark::DoNotOptimize(readings.data());
        benchmark::ClobberMemory();
    }
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    const double perCall = took.count() / double(std::max<int64_t>(state.iterations(), 1));
    state.counters["nsPerCall"] = perCall;
    state.counters["x_bare"] = perCall / bench::copyOfFourNs(true);
}
BENCHMARK(BM_ReadingsOfFourVirtualPads);

}  // namespace

BENCHMARK_MAIN();
