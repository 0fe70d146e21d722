// The host's stream pump end to end on loopback: a fake screen stream delivers 200 KB frames at
// 60 fps, the pump sends them to a test controller over a sealed TCP link. Reported: frames per
// second delivered and the host side's CPU per delivered frame, beside a plain Link::send loop of
// the same frames at the same pace in the same run (the reference), and the ratio of the two.
//
// The host side is every thread of the process but the test controller's (its link reader, its
// acknowledger and the thread that counts frames), which opens and checks what the host sealed:
// CPU time per thread from /proc/self/task/*/schedstat over the paced run. `cpuUsPerFrame` is
// that figure; `processCpuUsPerFrame` keeps the whole process (both ends) beside it.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/TestController.h"

using namespace qxvell;
using namespace qxvell::test;

namespace {

constexpr int64_t kFps = 60;
constexpr size_t kFrameBytes = 200 * 1000;
constexpr int64_t kRunMs = 4000;
constexpr const char* kSid = "0123456789abcdef";

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// On-CPU nanoseconds of each thread of this process that is not the test controller's.
std::map<long, uint64_t> hostThreads() {
    static const std::set<std::string> viewerSide = {"bench-drain", "peer-link", "test-acker"};
    std::map<long, uint64_t> out;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return out;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        if (viewerSide.contains(name)) continue;
        uint64_t ns = 0;
        if (std::ifstream(dir + "/schedstat") >> ns) out[std::stol(entry->d_name)] = ns;
    }
    ::closedir(tasks);
    return out;
}

// The host side's CPU seconds between two samples: threads that started meanwhile count from
// zero; one that ended meanwhile is lost (none of the host's does during a run).
double hostCpuBetween(const std::map<long, uint64_t>& before, const std::map<long, uint64_t>& after) {
    uint64_t ns = 0;
    for (const auto& [tid, now] : after) {
        const auto was = before.find(tid);
        ns += now - (was == before.end() ? 0 : std::min(was->second, now));
    }
    return double(ns) / 1e9;
}

EncodedFrame frame(uint32_t n) {
    return EncodedFrame(Bytes(kFrameBytes, uint8_t(n)), n % 60 == 0, false, 1920, 1080, 1000 + n * 16, 1);
}

struct Result {
    int64_t delivered = 0;
    double seconds = 0, cpu = 0, processCpu = 0;
};

// Calls `each` with n = 0, 1, ... at kFps for kRunMs.
template <typename F>
void paced(F each) {
    const int64_t began = Clock::ms();
    int64_t next = began;
    for (uint32_t n = 0; Clock::ms() - began < kRunMs; ++n) {
        each(n);
        next += 1000 / kFps;
        const int64_t wait = next - Clock::ms();
        if (wait > 0) sleepMs(wait);
    }
}

// Counts the video frames a controller receives until told to stop.
class Drain {
public:
    explicit Drain(TestController& c) : controller_(c), thread_("bench-drain", [this] { run(); }) {}
    ~Drain() { stop(); }
    void stop() {
        stop_ = true;
        thread_.join();
    }
    int64_t count() const { return count_.load(); }

private:
    void run() {
        while (!stop_) {
            if (auto m = controller_.next(100); m && m->kind == Msg::video) ++count_;
        }
    }
    TestController& controller_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> count_{0};
    NamedThread thread_;
};

Result throughPump() {
    Result r;
    TempDir dir;
    auto desktop = std::make_shared<FakeHostPlatform>();
    desktop->configure([&](auto& a) { a.dataDirectory = dir.path() / "data"; });
    auto platform = std::make_shared<FakeAgentPlatform>();
    platform->configure([](auto& a) {
        a.encoderInfo = JSON::Value::object({{"fpsMax", 60}, {"encode", "gpu"}});
    });
    auto host = VellHost::create(HostConfig("0.1.0", "", true, "QXVell", dir.path() / "ui", "", "", "1.0"), desktop,
                                 platform);
    auto agent = host->agent();
    agent->running = true;
    const SessionKeys keys = TestController::keysFor(kSid);
    auto session = std::make_shared<AgentSession>(kSid, "peer", "view", keys.agentToController, keys.controllerToAgent);
    {
        std::lock_guard<std::mutex> guard(agent->lock);
        agent->sessions.push_back(session);
    }
    auto [dialled, accepted] = loopbackTcpPair();
    if (!dialled) return r;
    std::shared_ptr<ByteStream> served = accepted;
    NamedThread serve("bench-serve", [agent, served] { agent->serveSession(served, "p2p"); });
    {
        TestController controller(dialled, keys);
        controller.hello(kSid);
        controller.sendJSON(Msg::streamConfig, JSON::Value::object({{"fps", kFps}}));
        auto stream = platform->waitForStream(1, 10000);
        if (stream) {
            Drain drain(controller);
            const double cpu0 = cpuSeconds();
            const auto host0 = hostThreads();
            const int64_t t0 = Clock::ms();
            paced([&](uint32_t n) { stream->push(frame(n)); });
            // What is still on its way gets a moment to arrive.
            sleepMs(200);
            r.seconds = double(Clock::ms() - t0) / 1000;
            r.cpu = hostCpuBetween(host0, hostThreads());
            r.processCpu = cpuSeconds() - cpu0;
            drain.stop();
            r.delivered = drain.count();
        }
        controller.close();
    }
    serve.join();
    agent->stop();
    Log::resetForTesting();
    return r;
}

Result plainLink() {
    Result r;
    auto [dialled, accepted] = loopbackTcpPair();
    if (!dialled) return r;
    const SessionKeys keys = TestController::keysFor(kSid);
    auto link = Link::initOnTcpSocket(accepted, "p2p", keys.agentToController, keys.controllerToAgent);
    {
        TestController controller(dialled, keys);
        controller.hello(kSid);
        Drain drain(controller);
        const double cpu0 = cpuSeconds();
        const auto host0 = hostThreads();
        const int64_t t0 = Clock::ms();
        paced([&](uint32_t n) {
            const EncodedFrame f = frame(n);
            link->send(Msg::video, Agent::videoHeader(f), f.data);
        });
        sleepMs(200);
        r.seconds = double(Clock::ms() - t0) / 1000;
        r.cpu = hostCpuBetween(host0, hostThreads());
        r.processCpu = cpuSeconds() - cpu0;
        drain.stop();
        r.delivered = drain.count();
        link->close();
    }
    return r;
}

void report(benchmark::State& state, const Result& r) {
    state.counters["framesDelivered"] = double(r.delivered);
    state.counters["fpsDelivered"] = r.seconds > 0 ? double(r.delivered) / r.seconds : 0;
    state.counters["cpuUsPerFrame"] = r.delivered > 0 ? r.cpu * 1e6 / double(r.delivered) : 0;
    state.counters["processCpuUsPerFrame"] = r.delivered > 0 ? r.processCpu * 1e6 / double(r.delivered) : 0;
}

Result& reference() {
    static Result r = plainLink();
    return r;
}

void BM_PlainLinkSend(benchmark::State& state) {
    for (auto _ : state) report(state, reference());
}
BENCHMARK(BM_PlainLinkSend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PumpToController(benchmark::State& state) {
    Result r;
    for (auto _ : state) r = throughPump();
    report(state, r);
    const Result& ref = reference();
    if (ref.delivered > 0 && r.delivered > 0) {
        state.counters["fpsRatioToPlain"] = (double(r.delivered) / r.seconds) / (double(ref.delivered) / ref.seconds);
        state.counters["cpuRatioToPlain"] =
            (r.cpu / double(r.delivered)) / (ref.cpu / double(ref.delivered));
    }
}
BENCHMARK(BM_PumpToController)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
