// 1000 pointer moves and 1000 key presses through the agent platform's inject, one record per
// call, beside the same input made with bare XTEST calls, in the same run on its own Xvfb:
// call-to-receipt latency p50/p99 at a client window, and X requests per record.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVell/input/X11InjectSink.h"
#include "QXVellCore/foundation/Data.h"
#include "support/InputRecords.h"
#include "support/X11InputRecorder.h"
#include "support/XvfbServer.h"

namespace {

using namespace qxvell;
using Event = test::X11InputRecorder::Event;
using Steady = std::chrono::steady_clock;

constexpr int kCount = 1000;

using test::rec;

// Counts what the injector asks of the server: posted input and queries, each one request.
class CountingSink : public X11InjectSink {
public:
    using X11InjectSink::X11InjectSink;
    int64_t* requests = nullptr;
    void key(uint32_t keycode, bool down) override {
        ++*requests;
        X11InjectSink::key(keycode, down);
    }
    void button(uint32_t b, bool down) override {
        ++*requests;
        X11InjectSink::button(b, down);
    }
    void motion(int64_t x, int64_t y) override {
        ++*requests;
        X11InjectSink::motion(x, y);
    }
    void mapKeycode(uint32_t keycode, uint32_t keysym) override {
        ++*requests;
        X11InjectSink::mapKeycode(keycode, keysym);
    }
    std::optional<std::pair<double, double>> pointer() override {
        ++*requests;
        return X11InjectSink::pointer();
    }
    bool capsLock() override {
        ++*requests;
        return X11InjectSink::capsLock();
    }
    // A monitor query is several requests; counted as one, it happens once a second at most.
    std::vector<X11Displays::Info> monitors() override {
        ++*requests;
        return X11InjectSink::monitors();
    }
};

struct Figures {
    double p50 = 0, p99 = 0;
};

Figures percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

size_t countOf(const std::vector<Event>& all, const std::function<bool(const Event&)>& pred) {
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), pred));
}

// Runs one move or press per step and times each until the recorder has it.
std::vector<double> timed(test::X11InputRecorder& recorder, const std::function<void(int)>& step,
                          const std::function<bool(const std::vector<Event>&, int)>& arrived) {
    std::vector<double> ms;
    recorder.clear();
    for (int i = 0; i < kCount; ++i) {
        const auto t0 = Steady::now();
        step(i);
        if (!recorder.waitFor([&](const std::vector<Event>& all) { return arrived(all, i); }, 10000)) break;
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        if (i % 100 == 99) recorder.clear();
    }
    return ms;
}

void BM_InjectVsBareXTest(benchmark::State& state) {
    auto server = test::XvfbServer::start(3840, 1080);
    if (!server || !server->setMonitors({{"B-LEFT", 0, 0, 1920, 1080}, {"B-RIGHT", 1920, 0, 1920, 1080}})) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto recorder = test::X11InputRecorder::start(server->display(), 3840, 1080);
    int64_t requests = 0;
    auto sink = std::make_unique<CountingSink>(server->display());
    sink->requests = &requests;
    auto platform = std::make_shared<LinuxAgentPlatform>(server->display(), nullptr, std::move(sink));
    MonitorInfo right;
    right.platformId = static_cast<uint32_t>(platform->monitors().at(1).platformId);
    Display* bare = XOpenDisplay(server->display().c_str());
    if (!recorder || !bare) {
        state.SkipWithError("no recorder or connection");
        return;
    }
    const KeyCode a = XKeysymToKeycode(bare, XK_a);
    // Each move within a window of 100 goes to a pixel of its own: x = where(i).
    const auto movedTo = [](std::function<int(int)> where) {
        return [where](const std::vector<Event>& all, int i) {
            return countOf(all, [&](const Event& e) { return e.type == Event::Motion && e.x == where(i); }) > 0;
        };
    };
    const auto normalized = [](int i) { return static_cast<int32_t>((200 + i % 100) * 65535 / 1919); };
    const auto landed = [&](int i) { return static_cast<int>(std::llround(1920 + normalized(i) * 1919.0 / 65535)); };
    const auto pressed = [](const std::vector<Event>& all, int i) {
        return countOf(all, [](const Event& e) { return e.type == Event::KeyUp && e.keysym == XK_a; }) >=
               static_cast<size_t>(i % 100 + 1);
    };

    std::vector<double> moves, keys, bareMoves, bareKeys;
    int64_t moveRequests = 0, keyRequests = 0;
    for (auto _ : state) {
        requests = 0;
        moves = timed(
            *recorder, [&](int i) { platform->inject(rec(2, 0, 0, normalized(i), 32768), right); }, movedTo(landed));
        moveRequests = requests;
        requests = 0;
        keys = timed(
            *recorder,
            [&](int) {
                platform->inject(rec(1, 1, 65), right);
                platform->inject(rec(1, 0, 65), right);
            },
            pressed);
        keyRequests = requests;
        bareMoves = timed(
            *recorder,
            [&](int i) {
                XTestFakeMotionEvent(bare, DefaultScreen(bare), 2400 + i % 100, 540, CurrentTime);
                XFlush(bare);
            },
            movedTo([](int i) { return 2400 + i % 100; }));
        bareKeys = timed(
            *recorder,
            [&](int) {
                XTestFakeKeyEvent(bare, a, True, CurrentTime);
                XFlush(bare);
                XTestFakeKeyEvent(bare, a, False, CurrentTime);
                XFlush(bare);
            },
            pressed);
    }
    XCloseDisplay(bare);
    const Figures m = percentiles(moves), k = percentiles(keys), bm = percentiles(bareMoves),
                  bk = percentiles(bareKeys);
    state.counters["move_p50_ms"] = m.p50;
    state.counters["move_p99_ms"] = m.p99;
    state.counters["bare_move_p50_ms"] = bm.p50;
    state.counters["bare_move_p99_ms"] = bm.p99;
    state.counters["key_p50_ms"] = k.p50;
    state.counters["key_p99_ms"] = k.p99;
    state.counters["bare_key_p50_ms"] = bk.p50;
    state.counters["bare_key_p99_ms"] = bk.p99;
    state.counters["move_p99_ratio"] = bm.p99 > 0 ? m.p99 / bm.p99 : 0;
    state.counters["key_p99_ratio"] = bk.p99 > 0 ? k.p99 / bk.p99 : 0;
    // Bare XTEST: one request per move record, one per key record.
    state.counters["requests_per_move"] = moves.empty() ? 0 : double(moveRequests) / double(moves.size());
    state.counters["requests_per_key_record"] = keys.empty() ? 0 : double(keyRequests) / double(2 * keys.size());
    state.counters["received"] = double(moves.size() + keys.size() + bareMoves.size() + bareKeys.size());
}

}  // namespace

BENCHMARK(BM_InjectVsBareXTest)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
