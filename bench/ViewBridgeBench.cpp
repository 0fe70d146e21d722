// A's viewer watching B, end to end on loopback: B's fake screen stream hands its pump 200 KB
// frames of a 1920 x 1080 picture, B sends them over the session link, A's viewer forwards them
// through the WebSocket bridge to a page, here a test client that acknowledges each frame as a
// page does. Each frame carries the moment it was handed to B's pump (which sends it on the link
// at once), and the client notes when it read it.
//
// Two runs each way: paced at 60 fps (frames delivered per second, and the latency per frame at
// p50 and p99), and flooded with at most four frames on their way (the most frames per second).
// The reference, in the same run: the same messages written as WebSocket frames straight down a
// loopback TCP socket to the same client. "addedP50ms" and "addedP99ms" are what the whole path
// adds to the plain write/read at that percentile; the label names the road the session took.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Percentile.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/viewer/WsBridge.h"
#include "support/LoopbackTcp.h"
#include "support/TwoInstances.h"
#include "support/WsTestClient.h"

using namespace qxvell;
using namespace qxvell::test;

namespace {

constexpr size_t kFrameBytes = 200 * 1000;
constexpr int64_t kFps = 60;
constexpr uint32_t kPacedFrames = 600;  // ten seconds
constexpr uint32_t kFloodFrames = 600;
constexpr uint32_t kFloodWindow = 4;
constexpr size_t kMessageBytes = 3 + 10 + kFrameBytes;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The frame's picture: the moment it was handed on, then filler.
Bytes picture(uint32_t n) {
    Bytes data(kFrameBytes, uint8_t(n));
    Data::writeU64BE(data, uint64_t(nowNs()), 0);
    return data;
}

EncodedFrame frame(uint32_t n) { return EncodedFrame(picture(n), n % 60 == 0, false, 1920, 1080, n, 1); }

struct Result {
    std::string error;
    uint32_t delivered = 0;
    double seconds = 0;
    std::vector<double> latencyMs;
    std::string path;
};

// The page: reads the bridge's messages, keeps the latency of every whole video frame and
// acknowledges it with its timestamp as a page does.
class Page {
public:
    Page(std::unique_ptr<WsTestClient> client, bool acknowledge)
        : client_(std::move(client)), acknowledge_(acknowledge), thread_("bench-page", [this] { run(); }) {}
    ~Page() { stop(); }
    void stop() {
        stop_ = true;
        thread_.join();
    }
    uint32_t count() const { return count_.load(); }
    std::vector<double> latencies() {
        std::lock_guard<std::mutex> guard(lock_);
        return latencyMs_;
    }

private:
    void run() {
        while (!stop_) {
            auto message = client_->receive(100);
            if (!message) continue;
            const int64_t at = nowNs();
            if (message->size() != kMessageBytes || (*message)[0] != Msg::video) continue;
            const uint64_t sent = Data::readU64BE(*message, 13);
            {
                std::lock_guard<std::mutex> guard(lock_);
                latencyMs_.push_back(double(at - int64_t(sent)) / 1e6);
            }
            ++count_;
            if (acknowledge_) {
                // [21][slot u16][the frame's timestamp]
                Bytes ack{Msg::frameAck, (*message)[1], (*message)[2]};
                ack.insert(ack.end(), message->begin() + 9, message->begin() + 13);
                client_->send(ack);
            }
        }
    }
    std::unique_ptr<WsTestClient> client_;
    const bool acknowledge_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> count_{0};
    std::mutex lock_;
    std::vector<double> latencyMs_;
    NamedThread thread_;
};

// Hands frames 0..count-1 on: paced at kFps, or as soon as fewer than kFloodWindow are on their way.
void drive(bool paced, uint32_t count, Page& page, const std::function<void(uint32_t)>& hand, Result& r) {
    const int64_t began = nowNs();
    for (uint32_t n = 0; n < count; ++n) {
        if (paced) {
            const int64_t due = began + int64_t(n) * 1000000000 / kFps;
            while (nowNs() < due) sleepMs(std::max<int64_t>(0, (due - nowNs()) / 1000000));
        } else {
            const int64_t due = Clock::ms() + 10000;
            while (int64_t(n) - int64_t(page.count()) >= kFloodWindow && Clock::ms() < due) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        hand(n);
    }
    // What is on its way gets a moment to arrive.
    const int64_t due = Clock::ms() + 3000;
    while (page.count() < count && Clock::ms() < due) sleepMs(1);
    r.seconds = double(nowNs() - began) / 1e9;
}

struct World {
    std::unique_ptr<TwoInstances> pair;
    std::shared_ptr<FakeScreenStream> stream;
    int64_t slot = -1;
    uint32_t nextNumber = 0;
    std::string path;
    std::string error;
};

std::unique_ptr<World>& madeWorld() {
    static std::unique_ptr<World> w;
    return w;
}

World& world() {
    auto& w = madeWorld();
    if (w) return *w;
    w = std::make_unique<World>();
    World& made = *w;
    {
        made.pair = std::make_unique<TwoInstances>();
        if (!made.pair->startSignedIn() || !made.pair->waitReady()) {
            made.error = made.pair->error();
            return made;
        }
        auto& viewer = *made.pair->hostA().viewer();
        const JSON::Value reply = viewer.open(made.pair->b().deviceId, JSON::Value::object());
        auto session = viewer.sessionAt(JSON::int_(reply, "slot", -1));
        const int64_t due = Clock::ms() + 30000;
        while (session && session->state != ViewSession::State::live && Clock::ms() < due) sleepMs(5);
        if (!session || session->state != ViewSession::State::live) {
            made.error = "A's session with B did not go live";
            return made;
        }
        made.slot = session->slot;
        made.path = session->path();
        made.stream = made.pair->b().agentPlatform->waitForStream(1, 20000);
        if (!made.stream) made.error = "B opened no screen stream";
    }
    return made;
}

Result throughViewer(bool paced) {
    Result r;
    World& w = world();
    if (!w.error.empty()) {
        r.error = w.error;
        return r;
    }
    VellHost& a = w.pair->hostA();
    const int port = a.uiPort();
    auto client = WsTestClient::open(port, "/vell?token=" + a.ws()->token, "http://127.0.0.1:" + std::to_string(port));
    if (!client) {
        r.error = "the page could not connect";
        return r;
    }
    const int64_t due = Clock::ms() + 10000;
    while (!JSON::bool_(a.ws()->windowInfo(""), "connected", false) && Clock::ms() < due) sleepMs(5);
    r.path = w.path;
    {
        Page page(std::move(client), true);
        // Frame numbers go on across runs: B's pump matches acknowledgements by them.
        const uint32_t count = paced ? kPacedFrames : kFloodFrames;
        const uint32_t first = w.nextNumber;
        w.nextNumber += count;
        drive(paced, count, page, [&](uint32_t n) { w.stream->push(frame(first + n)); }, r);
        page.stop();
        r.delivered = page.count();
        r.latencyMs = page.latencies();
    }
    // The next run's page starts from a quiet bridge.
    sleepMs(300);
    return r;
}

Result plainWebSocket(bool paced) {
    Result r;
    // Named, not bound: a structured binding cannot be captured by the lambda below in C++20.
    auto tcpPair = loopbackTcpPair();
    auto dialled = std::move(tcpPair.first);
    auto accepted = std::move(tcpPair.second);
    if (!dialled) {
        r.error = "no loopback TCP pair";
        return r;
    }
    accepted->setNoDelay(true);
    Page page(std::make_unique<WsTestClient>(dialled), true);
    const uint32_t count = paced ? kPacedFrames : kFloodFrames;
    drive(paced, count, page, [&](uint32_t n) {
        // One binary frame from the server: unmasked, 64-bit length, then [18][slot][header][picture].
        const EncodedFrame f = frame(n);
        Bytes head{0x82, 127};
        Data::appendU64BE(head, kMessageBytes);
        head.insert(head.end(), {Msg::video, 0, 0});
        const Bytes header = Agent::videoHeader(f);
        head.insert(head.end(), header.begin(), header.end());
        const ByteView parts[] = {head, f.data};
        accepted->writeParts(parts);
    }, r);
    page.stop();
    r.delivered = page.count();
    r.latencyMs = page.latencies();
    accepted->close();
    return r;
}

Result& reference(bool paced) {
    static Result pacedRef = plainWebSocket(true);
    static Result floodRef = plainWebSocket(false);
    return paced ? pacedRef : floodRef;
}

void report(benchmark::State& state, const Result& r, const Result* ref) {
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const double fps = r.seconds > 0 ? double(r.delivered) / r.seconds : 0;
    state.counters["frames"] = r.delivered;
    state.counters["fps"] = fps;
    state.counters["p50ms"] = bench::percentile(r.latencyMs, 50);
    state.counters["p99ms"] = bench::percentile(r.latencyMs, 99);
    if (ref && ref->error.empty() && ref->seconds > 0 && ref->delivered > 0) {
        state.counters["fpsRatio"] = fps / (double(ref->delivered) / ref->seconds);
        state.counters["addedP50ms"] = bench::percentile(r.latencyMs, 50) - bench::percentile(ref->latencyMs, 50);
        state.counters["addedP99ms"] = bench::percentile(r.latencyMs, 99) - bench::percentile(ref->latencyMs, 99);
    }
    if (!r.path.empty()) state.SetLabel("road " + r.path);
}

void BM_PlainWebSocketPaced(benchmark::State& state) {
    for (auto _ : state) report(state, reference(true), nullptr);
}
void BM_PlainWebSocketFlood(benchmark::State& state) {
    for (auto _ : state) report(state, reference(false), nullptr);
}
void BM_PumpToPagePaced(benchmark::State& state) {
    Result r;
    for (auto _ : state) r = throughViewer(true);
    report(state, r, &reference(true));
}
void BM_PumpToPageFlood(benchmark::State& state) {
    Result r;
    for (auto _ : state) r = throughViewer(false);
    report(state, r, &reference(false));
}

}  // namespace

BENCHMARK(BM_PlainWebSocketPaced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PumpToPagePaced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWebSocketFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PumpToPageFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The two instances stop before the program's statics go.
    madeWorld().reset();
    Log::resetForTesting();
    return 0;
}
