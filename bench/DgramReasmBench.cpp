// The video reassembler's cost per 1000 fragments, against copying the same bytes once (the
// "x_copy" ratio, measured in the same run), and what it makes of a lossy path: the share of
// frames shown and the delay that repairs add.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>

#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramReasm.h"
#include "QXVellCore/link/VFrag.h"
#include "tests/support/DgramLossSim.h"

using namespace qxvell;

namespace {

// Fragments of 30 KB frames with parity over groups of 4, in sending order, at least 1000.
const std::vector<Bytes>& fragmentsOf30KbFrames() {
    static const std::vector<Bytes> all = [] {
        std::mt19937 rng(7);
        std::vector<Bytes> out;
        for (uint32_t n = 0; out.size() < 1000; ++n) {
            auto f = VFrag::split(1, n, sim::simFrame(n, n == 0, 30000, rng), n == 0 ? Dgram::flagKey : 0, 4,
                                  Dgram::maxParityPiece);
            out.insert(out.end(), f.begin(), f.end());
        }
        out.resize(1000);
        return out;
    }();
    return all;
}

// Nanoseconds to copy the 1000 fragments once, the least any receiver does; measured once per
// run as the reference of the "x_copy" ratio.
double copyNs() {
    static const double ns = [] {
        const auto& frags = fragmentsOf30KbFrames();
        Bytes sink(Dgram::maxPayload);
        constexpr int rounds = 2000;
        auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r) {
            for (const auto& f : frags) std::memcpy(sink.data(), f.data(), f.size());
            benchmark::DoNotOptimize(sink.data());
            benchmark::ClobberMemory();
        }
        std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        return took.count() / rounds;
    }();
    return ns;
}

void BM_CopyReference(benchmark::State& state) {
    const auto& frags = fragmentsOf30KbFrames();
    Bytes sink(Dgram::maxPayload);
    for (auto _ : state) {
        for (const auto& f : frags) std::memcpy(sink.data(), f.data(), f.size());
        benchmark::DoNotOptimize(sink.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(frags.size()));
}
BENCHMARK(BM_CopyReference);

// 1000 fragments into a fresh reassembler, every frame delivered, timers run once per fragment.
void BM_Reassemble1000Fragments(benchmark::State& state) {
    const auto& frags = fragmentsOf30KbFrames();
    bool dropOne = state.range(0) != 0;  // lose one data piece per frame: parity repairs it
    size_t delivered = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DgramReasm rx;
        int64_t now = 0;
        for (size_t i = 0; i < frags.size(); ++i) {
            if (dropOne && frags[i][7] == 3 && !(frags[i][10] & Dgram::flagParity)) continue;
            auto out = rx.add(frags[i], now, true);
            delivered += out.size();
            auto ticked = rx.tick(now);
            benchmark::DoNotOptimize(ticked);
            now += (i % 4 == 3);
        }
    }
    state.counters["framesPerRun"] = double(delivered) / double(state.iterations());
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    double perRun = took.count() / double(std::max<int64_t>(state.iterations(), 1));
    state.counters["nsPer1000"] = perRun;
    state.counters["x_copy"] = perRun / copyNs();
    state.SetItemsProcessed(state.iterations() * int64_t(frags.size()));
}
BENCHMARK(BM_Reassemble1000Fragments)->Arg(0)->Arg(1)->ArgName("paritySaves");

// 300 frames of 30 KB, parity k = 4, 15 ms each way; loss given in percent.
void BM_LossySender(benchmark::State& state) {
    sim::DgramLossSimResult r;
    for (auto _ : state) {
        sim::DgramLossSimConfig c;
        c.loss = double(state.range(0)) / 100.0;
        r = sim::runDgramLossSim(c);
    }
    auto delays = r.addedDelayMs;
    std::sort(delays.begin(), delays.end());
    double mean = delays.empty() ? 0 : double(std::accumulate(delays.begin(), delays.end(), int64_t(0))) / delays.size();
    double p95 = delays.empty() ? 0 : double(delays[delays.size() * 95 / 100]);
    state.counters["deliveredShare"] = double(r.delivered) / double(r.sent);
    state.counters["addedDelayMeanMs"] = mean;
    state.counters["addedDelayP95Ms"] = p95;
    state.counters["addedDelayMaxMs"] = delays.empty() ? 0 : double(delays.back());
    state.counters["nacks"] = double(r.stats.nacks);
    state.counters["fec"] = double(r.stats.fec);
}
BENCHMARK(BM_LossySender)->Arg(1)->Arg(5)->Arg(10)->ArgName("lossPercent")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
