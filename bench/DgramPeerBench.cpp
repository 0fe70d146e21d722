// The datagram media path end to end: a media peer of our own sends 300 frames of 30 KB with
// parity over groups of 4 on a reliable-UDP connection on loopback, a share of its packets is
// lost, and the viewer's receive loop puts the frames back together. Reported: the share of
// frames delivered, and the delay the loss adds, against the same transfer without loss
// measured once in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/link/DgramRx.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpPlan.h"
#include "support/MediaPeer.h"
#include "support/PeerLink.h"

using namespace qxvell;

namespace {

constexpr int kFrames = 300;
constexpr size_t kFrameBytes = 30000;
constexpr int64_t kFrameEveryMs = 10;

struct Run {
    int delivered = 0;
    std::vector<int64_t> latencyMs;  // per delivered frame: shown minus sent
    test::MediaPeer::Counts peer;
};

Run transfer(double loss) {
    Run run;
    auto viewerUdp = Rudp::initOnPort(0);
    auto hostUdp = Rudp::initOnPort(0);
    if (!viewerUdp || !hostUdp) return run;
    const std::string conv = Random::hex(8);
    const Bytes key = Random::bytes(32), toHost = Random::bytes(32), toViewer = Random::bytes(32);
    RudpPlan planV, planH;
    planV.candidates = {"127.0.0.1:" + std::to_string(hostUdp->localPort())};
    planH.candidates = {"127.0.0.1:" + std::to_string(viewerUdp->localPort())};
    auto hostSide = std::async(std::launch::async, [&] { return hostUdp->connect(conv, key, planH, 10000); });
    RudpResult v = viewerUdp->connect(conv, key, planV, 10000);
    RudpResult h = hostSide.get();
    if (!v.ok() || !h.ok()) return run;

    auto link = Link::initOnRudpConn(v.connected, "p2p", toHost, toViewer);
    test::PeerLink host(h.connected, toViewer, toHost);
    test::MediaPeer media(host, h.connected, {});
    host.start();
    std::thread linkReader([link] {
        while (link->receive()) {
        }
    });

    std::mutex mu;
    std::map<uint32_t, int64_t> sentAt;
    std::atomic<bool> running{true};
    DgramRx rx;
    std::mutex dgramLock;
    DgramRx::LoopIO io = DgramRx::connIO(v.connected, link, [&] { return running.load(); });
    io.deliver = [&](uint8_t kind, const Bytes& body) {
        if (kind != Msg::video) return;
        auto n = test::mediaFrameNumber(body);
        if (!n) return;
        std::lock_guard<std::mutex> g(mu);
        ++run.delivered;
        run.latencyMs.push_back(Clock::ms() - sentAt[*n]);
    };
    std::thread loop([&] { rx.receiveLoop(dgramLock, io); });

    hostUdp->setTxLoss(loss);
    for (int n = 0; n < kFrames; ++n) {
        const bool key = n == 0 || media.takeKeyDue();
        const Bytes body = test::mediaFrame(uint32_t(n), key, kFrameBytes);
        {
            std::lock_guard<std::mutex> g(mu);
            sentAt[uint32_t(n)] = Clock::ms();
        }
        media.sendVideo(uint32_t(n), body, key);
        sleepMs(kFrameEveryMs);
    }
    // Long enough for the last frame to be repaired or given up.
    sleepMs(1000);
    running = false;
    loop.join();
    run.peer = media.counts();
    link->close();
    host.close();
    linkReader.join();
    viewerUdp->close();
    hostUdp->close();
    return run;
}

double mean(const std::vector<int64_t>& v) {
    return v.empty() ? 0 : double(std::accumulate(v.begin(), v.end(), int64_t(0))) / double(v.size());
}

double percentile(std::vector<int64_t> v, int p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return double(v[v.size() * size_t(p) / 100]);
}

// Mean latency without loss, measured once per run: the reference of "added delay".
double cleanLatencyMs() {
    static const double ms = mean(transfer(0).latencyMs);
    return ms;
}

void BM_PeerOverLossyLoopback(benchmark::State& state) {
    Run r;
    for (auto _ : state) r = transfer(double(state.range(0)) / 100.0);
    const double clean = cleanLatencyMs();
    state.counters["deliveredShare"] = double(r.delivered) / kFrames;
    state.counters["latencyMeanMs"] = mean(r.latencyMs);
    state.counters["addedDelayMeanMs"] = mean(r.latencyMs) - clean;
    state.counters["addedDelayP95Ms"] = percentile(r.latencyMs, 95) - clean;
    state.counters["nacksAnswered"] = r.peer.nacks;
    state.counters["piecesResent"] = r.peer.piecesResent;
    state.counters["keyRequests"] = r.peer.keyRequests;
}
BENCHMARK(BM_PeerOverLossyLoopback)
    ->Arg(1)
    ->Arg(5)
    ->Arg(10)
    ->ArgName("lossPercent")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
