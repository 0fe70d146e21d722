// 1000 pointer moves and 1000 key presses through the agent platform's inject, one record per
// call, beside the same input made with bare XTEST calls, in the same run on its own Xvfb:
// call-to-receipt latency p50/p99 at a client window, and X requests per record.
// Typed text: 1000 ASCII characters through inject, through inject with every character on a
// scratch keycode, and as bare XTEST key calls; 1000 distinct CJK characters in messages of 100
// (characters a second beside the ASCII text's, keyboard-map requests, and whether they arrived in
// order); and how long a pointer move waits when it comes in the middle of a long text batch,
// beside one bare XTEST round trip.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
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
    void mapKeycodes(const std::vector<KeyMapping>& mappings) override {
        ++*requests;
        X11InjectSink::mapKeycodes(mappings);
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
    Levels levels() override {
        ++*requests;
        return X11InjectSink::levels();
    }
    bool keyRepeats(uint32_t keycode) override {
        ++*requests;
        return X11InjectSink::keyRepeats(keycode);
    }
    void setKeyRepeat(uint32_t keycode, bool on) override {
        ++*requests;
        X11InjectSink::setKeyRepeat(keycode, on);
    }
};

// Text on scratch keycodes only, as if the host's layout had none of its characters; and a way
// to learn that a batch is under way.
class TextSink : public X11InjectSink {
public:
    using X11InjectSink::X11InjectSink;
    bool scratchOnly = false;
    std::atomic<int64_t> keys{0};
    std::optional<TypedKey> typedKey(uint32_t keysym) override {
        return scratchOnly ? std::nullopt : X11InjectSink::typedKey(keysym);
    }
    void key(uint32_t keycode, bool down) override {
        keys.fetch_add(1, std::memory_order_relaxed);
        X11InjectSink::key(keycode, down);
    }
    // One request per run of adjacent keycodes.
    void mapKeycodes(const std::vector<KeyMapping>& mappings) override {
        std::vector<uint32_t> codes;
        for (const KeyMapping& m : mappings) codes.push_back(m.keycode);
        std::sort(codes.begin(), codes.end());
        for (size_t i = 0; i < codes.size(); ++i)
            if (i == 0 || codes[i] != codes[i - 1] + 1) mapRequests.fetch_add(1, std::memory_order_relaxed);
        X11InjectSink::mapKeycodes(mappings);
    }
    std::atomic<int64_t> mapRequests{0};
    void motion(int64_t x, int64_t y) override {
        X11InjectSink::motion(x, y);
        movedAt = Steady::now();
    }
    Steady::time_point movedAt;  // under the injector's lock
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

constexpr int kTextCount = 1000;
constexpr int kCjkCount = 1000;

std::u16string asciiText() {
    const std::u16string sentence = u"The quick brown fox jumps over the lazy dog, 42 times! ";
    std::u16string out;
    while (out.size() < kTextCount) out += sentence;
    out.resize(kTextCount);
    return out;
}

Bytes textRecords(const std::u16string& text) {
    Bytes out;
    out.reserve(text.size() * 12);
    for (char16_t c : text) {
        const Bytes r = rec(9, 0, static_cast<uint16_t>(c));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Keys released at the window that are not Shift: one per typed character.
size_t typedCount(const std::vector<Event>& all) {
    return countOf(all, [](const Event& e) {
        return e.type == Event::KeyUp && e.keysym != XK_Shift_L && e.keysym != XK_Shift_R;
    });
}

// Milliseconds from the first call until the window has every character; -1 when it never does.
double typedIn(test::X11InputRecorder& recorder, const std::function<void()>& type, size_t count = kTextCount) {
    recorder.clear();
    const auto t0 = Steady::now();
    type();
    const int64_t deadline = 120000;
    if (!recorder.waitFor([&](const std::vector<Event>& all) { return typedCount(all) >= count; }, deadline))
        return -1;
    return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

void BM_TypedText(benchmark::State& state) {
    auto server = test::XvfbServer::start(1920, 1080);
    if (!server) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto recorder = test::X11InputRecorder::start(server->display(), 1920, 1080);
    auto hostSink = std::make_unique<TextSink>(server->display());
    auto scratchSink = std::make_unique<TextSink>(server->display());
    scratchSink->scratchOnly = true;
    TextSink* host = hostSink.get();
    auto platform = std::make_shared<LinuxAgentPlatform>(server->display(), nullptr, std::move(hostSink));
    auto scratchPlatform = std::make_shared<LinuxAgentPlatform>(server->display(), nullptr, std::move(scratchSink));
    Display* bare = XOpenDisplay(server->display().c_str());
    if (!recorder || !bare) {
        state.SkipWithError("no recorder or connection");
        return;
    }
    MonitorInfo monitor;
    monitor.platformId = static_cast<uint32_t>(platform->monitors().at(0).platformId);
    const std::u16string text = asciiText();
    // The records as a viewer sends them, 100 characters a message.
    std::vector<Bytes> batches;
    for (size_t at = 0; at < text.size(); at += 100) batches.push_back(textRecords(text.substr(at, 100)));
    const KeyCode shift = XKeysymToKeycode(bare, XK_Shift_L);

    double injected = 0, scratch = 0, bareMs = 0, cjkMs = 0, pingedMs = 0;
    int64_t cjkMapRequests = 0, pingedMapRequests = 0;
    bool cjkInOrder = true, pingedInOrder = true;
    std::vector<double> moveWaitUs, movePostedUs, roundTripUs;
    for (auto _ : state) {
        // Injected and bare runs take turns, seven each, and give their medians: one run on a
        // loaded machine says little. The scratch run, seconds long, runs once.
        std::vector<double> injectedRuns, bareRuns;
        for (int run = 0; run < 7; ++run) {
        injectedRuns.push_back(typedIn(*recorder, [&] {
            for (const Bytes& b : batches) platform->inject(b, monitor);
        }));
        bareRuns.push_back(typedIn(*recorder, [&] {
            for (size_t i = 0; i < text.size(); ++i) {
                const KeySym ks = text[i];
                const KeyCode code = XKeysymToKeycode(bare, ks);
                const bool shifted = XkbKeycodeToKeysym(bare, code, 0, 0) != ks;
                if (shifted) XTestFakeKeyEvent(bare, shift, True, CurrentTime);
                XTestFakeKeyEvent(bare, code, True, CurrentTime);
                XTestFakeKeyEvent(bare, code, False, CurrentTime);
                if (shifted) XTestFakeKeyEvent(bare, shift, False, CurrentTime);
                if (i % 100 == 99) XFlush(bare);
            }
            XFlush(bare);
        }));
        }
        injected = percentiles(injectedRuns).p50;
        bareMs = percentiles(bareRuns).p50;
        scratch = typedIn(*recorder, [&] {
            for (const Bytes& b : batches) scratchPlatform->inject(b, monitor);
        });
        // Distinct CJK characters from `first` on, which no key of the host's layout types: each
        // takes a scratch keycode of its own, and they must arrive in the order sent.
        const auto typeCjk = [&](test::X11InputRecorder& into, char16_t first, double& ms, int64_t& requests, bool& inOrder) {
            std::u16string cjk;
            for (int i = 0; i < kCjkCount; ++i) cjk += char16_t(first + i);
            const int64_t requestsBefore = host->mapRequests.load();
            // As a viewer sends a paste: 100 characters a message.
            ms = typedIn(
                into,
                [&] {
                    for (size_t at = 0; at < cjk.size(); at += 100) platform->inject(textRecords(cjk.substr(at, 100)), monitor);
                },
                kCjkCount);
            requests = host->mapRequests.load() - requestsBefore;
            uint32_t expected = 0x01000000u + first;
            for (const Event& e : into.events()) {
                if (e.type != Event::KeyUp || e.keysym == XK_Shift_L) continue;  // the Shift of a second level
                if (e.keysym != expected) inOrder = false;
                ++expected;
            }
        };
        typeCjk(*recorder, 0x4E00, cjkMs, cjkMapRequests, cjkInOrder);

        // A move from a second session while one long batch of text is being posted.
        const Bytes all = textRecords(text);
        MonitorInfo none;
        for (int round = 0; round < 30; ++round) {
            recorder->clear();
            const int64_t startKeys = host->keys.load();
            std::thread typist([&] { platform->inject(all, monitor); });
            while (host->keys.load() - startKeys < 200) std::this_thread::yield();
            const auto t0 = Steady::now();
            platform->inject(rec(2, 0, 0, 1000 + round * 100, 30000), none);
            moveWaitUs.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
            typist.join();
            movePostedUs.push_back(std::chrono::duration<double, std::micro>(host->movedAt - t0).count());
            recorder->waitFor([](const std::vector<Event>& e) { return typedCount(e) >= kTextCount; }, 60000);
        }
        for (int i = 0; i < 200; ++i) {
            const auto t0 = Steady::now();
            XTestFakeMotionEvent(bare, DefaultScreen(bare), 100 + i, 100, CurrentTime);
            XSync(bare, False);
            roundTripUs.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        }

        // The same paste (other characters) into a window that answers pings as toolkits do, over
        // the recorder and with the focus: its answers set the pace, not the reuse time.
        auto pinged = test::X11InputRecorder::start(server->display(), 1920, 1080, false, test::X11InputRecorder::Pings::Answered);
        if (!pinged) {
            state.SkipWithError("no second recorder");
            break;
        }
        typeCjk(*pinged, 0x6000, pingedMs, pingedMapRequests, pingedInOrder);
    }
    XCloseDisplay(bare);
    state.counters["text_inject_ms"] = injected;
    state.counters["text_scratch_ms"] = scratch;
    state.counters["text_bare_ms"] = bareMs;
    state.counters["scratch_over_inject"] = injected > 0 ? scratch / injected : 0;
    state.counters["cjk_chars_per_s"] = cjkMs > 0 ? kCjkCount / (cjkMs / 1000) : 0;
    state.counters["ascii_chars_per_s"] = injected > 0 ? kTextCount / (injected / 1000) : 0;
    state.counters["cjk_over_ascii"] = cjkMs > 0 && injected > 0 ? (kCjkCount / cjkMs) / (kTextCount / injected) : 0;
    state.counters["cjk_map_requests"] = double(cjkMapRequests);
    state.counters["cjk_in_order"] = cjkInOrder ? 1 : 0;
    state.counters["cjk_answering_chars_per_s"] = pingedMs > 0 ? kCjkCount / (pingedMs / 1000) : 0;
    state.counters["cjk_answering_in_order"] = pingedInOrder ? 1 : 0;
    state.counters["cjk_answering_map_requests"] = double(pingedMapRequests);
    state.counters["cjk_answering_over_ascii"] =
        pingedMs > 0 && injected > 0 ? (kCjkCount / pingedMs) / (kTextCount / injected) : 0;
    state.counters["inject_over_bare"] = bareMs > 0 ? injected / bareMs : 0;
    const Figures wait = percentiles(moveWaitUs), trip = percentiles(roundTripUs);
    state.counters["move_in_text_p50_us"] = wait.p50;
    state.counters["move_in_text_posted_p50_us"] = percentiles(movePostedUs).p50;
    state.counters["move_in_text_max_us"] = moveWaitUs.empty() ? 0 : *std::max_element(moveWaitUs.begin(), moveWaitUs.end());
    state.counters["bare_round_trip_p50_us"] = trip.p50;
    state.counters["move_in_text_p50_round_trips"] = trip.p50 > 0 ? wait.p50 / trip.p50 : 0;
}

}  // namespace

BENCHMARK(BM_TypedText)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InjectVsBareXTest)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
