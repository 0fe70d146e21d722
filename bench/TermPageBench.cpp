// The terminal page in Chromium against two instances signed in to one account: A's page opens a
// shell on B (the plain /bin/sh) and a key pressed on the page's terminal is timed until its echo
// is drawn by xterm.js, at p50 and p99 of 200 keys. Two roads, each with instances of its own: the
// LAN (the services hand A B's address on loopback) and the services' relay on loopback. Each row
// is labelled with the road its terminal's connection really took.
//
// The reference, in the same run, the same page and on the same road: the same key sent straight
// through the input route from the page's script, timed until its echo arrives as a "term-data"
// event, with no key handling and no drawing. The ratio is what the page's terminal adds to the
// road.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Percentile.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/ToolRecords.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/TerminalWindows.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/ChromiumPage.h"
#include "support/TempDir.h"
#include "support/TwoInstances.h"

using namespace qxvell;

namespace {

constexpr int kKeys = 200;

const char* kShim =
    "window.webkit = {messageHandlers: {ruel: {postMessage: (m) => window.__ruelPost(JSON.stringify(m))}}};";

// In the page: the time of each key press on the terminal's own text field, and of the frame after
// the cursor moved (the echo drawn); and the route's reference, from the input call to the event.
const char* kProbe = R"((() => {
  const tab = window.qxTerminals.tabs[0];
  window.__drawn = [];
  window.__routed = [];
  let pressedAt = 0;
  let lastX = tab.term.buffer.active.cursorX;
  tab.node.querySelector("textarea").addEventListener("keydown", () => { pressedAt = performance.now(); }, true);
  tab.term.onWriteParsed(() => {
    const x = tab.term.buffer.active.cursorX;
    if (x === lastX || !pressedAt) return;
    lastX = x;
    const at = pressedAt;
    pressedAt = 0;
    requestAnimationFrame(() => window.__drawn.push(performance.now() - at));
  });
  window.__route = async (text) => {
    const bridge = await import("./bridge.js");
    const term = await import("./viewer/term.js");
    const began = performance.now();
    const arrived = new Promise((resolve) => {
      const stop = bridge.on("term-data", (p) => { if (p.tid === tab.tid) { stop(); resolve(); } });
    });
    await bridge.api("POST", "/api/vell/term/input", { tid: tab.tid, data: term.toBase64(text) }, undefined, window.qxTerminals.windowId);
    await arrived;
    window.__routed.push(performance.now() - began);
  };
  return true;
})())";

enum class Road { lan, relay };

// The services hand A the road: B's agent on loopback as its LAN address (no punching), or the
// relay alone.
void takeRoad(test::TwoInstances& pair, Road road) {
    auto& rv = pair.services().rendezvous();
    auto& viewer = *pair.hostA().viewer();
    viewer.setAllowLan(true);
    if (road == Road::lan) {
        rv.setNetPolicy("");
        rv.setLanRoute(std::vector<std::string>{"127.0.0.1"}, pair.hostB().agent()->tcpPort());
        viewer.setAllowP2p(false);
    } else {
        rv.setNetPolicy("relay");
        rv.setLanRoute(std::vector<std::string>{}, 0);
        viewer.setAllowP2p(true);
    }
}

// The road of A's tool connection to the device, which carries its terminals.
std::string toolRoad(VellHost& host, const std::string& device) {
    auto& tools = *host.tools();
    std::shared_ptr<ViewSession> session;
    {
        std::lock_guard<std::mutex> guard(tools.lock);
        for (const auto& conn : tools.conns) {
            if (conn && conn->peer == device) session = conn->session;
        }
    }
    return session ? session->path() : std::string();
}

void keyToEchoOnThePage(benchmark::State& state, Road road) {
    if (test::ChromiumPage::findChromium().empty()) {
        state.SkipWithError("chromium is not installed");
        return;
    }
    if (!std::filesystem::exists(std::filesystem::path(QXVELL_UI_DIR) / "vendor" / "xterm" / "xterm.js")) {
        state.SkipWithError("xterm.js is not installed (scripts/setup installs it)");
        return;
    }
    ::setenv("SHELL", "/bin/sh", 1);
    test::TempDir dir;
    std::filesystem::copy(QXVELL_UI_DIR, dir / "ui", std::filesystem::copy_options::recursive);
    test::ChromiumPage page(dir / "browser");
    test::TwoInstances pair;
    pair.setUiDirectoryA(dir / "ui");
    pair.a().platform->configure([](auto& a) { a.supportsScreenWindows = true; });
    if (!pair.startSignedIn(true, false) || !pair.waitReady()) {
        state.SkipWithError(pair.error().c_str());
        return;
    }
    takeRoad(pair, road);
    if (!page.started() || !page.attach()) {
        state.SkipWithError(("no browser: " + page.error()).c_str());
        return;
    }
    auto router = pair.hostA().router();
    page.addBinding("__ruelPost", [&page, router](const std::string&, const std::string& text) {
        const auto message = JSON::parseObjectText(text);
        if (!message) return;
        const int64_t id = JSON::int_(*message, "id", 0);
        if (JSON::string(*message, "name", "") != "bridge") {
            page.fire("window.__ruelReply(" + std::to_string(id) + ",null)");
            return;
        }
        router->handle(JSON::dict(*message, "args").value_or(JSON::Value::object()), [&page, id](JSON::Value reply) {
            page.fire("window.__ruelReply(" + std::to_string(id) + "," + JSON::text(reply) + ")");
        });
    });
    page.addStartScript(kShim);
    // The terminal window as the shell would register it; its events go to this page.
    const std::string peer = pair.b().deviceId;
    const JSON::Value opened = pair.hostA().termWins()->handle(JSON::Value::object({{"action", "open"}, {"peer", peer}}));
    const std::string win = JSON::string(opened, "win", "");
    pair.a().platform->setEventSink([&page, win](const std::string& window, const std::string& name, const JSON::Value& payload) {
        if (window != win) return;
        page.fire("window.dispatchEvent(new CustomEvent('ruel-bridge-event',{detail:" +
                  JSON::text(JSON::Value::object({{"type", name}, {"payload", payload}})) + "}))");
    });
    page.navigate("http://127.0.0.1:" + std::to_string(pair.hostA().uiPort()) + "/term.html?qxWindow=" + win + "&peer=" + peer);
    if (!page.waitFor("document.documentElement.dataset.ready === '1' && window.qxTerminals.tabs[0] && window.qxTerminals.tabs[0].tid", 60000)) {
        state.SkipWithError(("the terminal did not open: " + page.log()).c_str());
        return;
    }
    // The shell answers once it has started.
    bool ready = false;
    for (int i = 0; i < 50 && !ready; ++i) {
        page.evaluate("window.qxTerminals.tabs[0].term.paste('echo RE\"\"ADY\\r'), true");
        ready = page.waitFor("(() => { const b = window.qxTerminals.tabs[0].term.buffer.active; for (let i = 0; i < b.length; i += 1)"
                             " if (b.getLine(i).translateToString(true) === 'READY') return true; return false; })()",
                             1000);
    }
    if (!ready) {
        const auto shown = page.evaluate("(() => { const b = window.qxTerminals.tabs[0].term.buffer.active; const out = [];"
                                         " for (let i = 0; i < b.length; i += 1) out.push(b.getLine(i).translateToString(true)); return out.join('|'); })()");
        state.SkipWithError(("the shell never answered: " + (shown ? JSON::text(*shown) : page.error())).c_str());
        return;
    }
    if (!page.evaluate(kProbe)) {
        state.SkipWithError(("the probe did not start: " + page.error()).c_str());
        return;
    }
    page.evaluate("window.qxTerminals.tabs[0].term.focus(), true");
    const std::string taken = toolRoad(pair.hostA(), peer);
    const std::string wanted = road == Road::lan ? "lan" : "relay";
    if (taken != wanted) {
        state.SkipWithError(("the terminal went by \"" + taken + "\", not " + wanted).c_str());
        return;
    }
    state.SetLabel("road " + taken);

    const auto key = [&](const char* name, const char* code, int vk, const char* text) {
        for (const char* type : {"keyDown", "keyUp"}) {
            JSON::Value event = JSON::Value::object({{"type", type}, {"key", name}, {"code", code}, {"windowsVirtualKeyCode", vk}});
            if (std::string(type) == "keyDown" && *text) event.set("text", text);
            page.command("Input.dispatchKeyEvent", event);
        }
    };
    for (auto _ : state) {
        const int64_t began = Clock::ms();
        for (int i = 0; i < kKeys; ++i) {
            // Alternately a letter and a backspace: the line never fills, and each moves the cursor.
            if (i % 2 == 0) key("x", "KeyX", 88, "x");
            else key("Backspace", "Backspace", 8, "\b");
            if (!page.waitFor("window.__drawn.length >= " + std::to_string(i + 1), 10000)) {
                state.SkipWithError("an echo never came");
                return;
            }
        }
        for (int i = 0; i < kKeys; ++i) {
            page.evaluate(std::string("window.__route(") + (i % 2 == 0 ? "'x'" : "'\\b'") + ").then(() => true)");
        }
        state.SetIterationTime(double(Clock::ms() - began) / 1000.0);
        const auto samples = [&](const char* name) {
            std::vector<double> out;
            const auto list = page.evaluate(std::string("window.") + name);
            if (list && list->isArray()) {
                for (const auto& v : list->elements()) out.push_back(JSON::toDouble(v, 0));
            }
            return out;
        };
        const auto drawn = samples("__drawn");
        const auto routed = samples("__routed");
        const double drawn50 = bench::percentile(drawn, 50), routed50 = bench::percentile(routed, 50);
        state.counters["page_key_to_echo_drawn_ms_p50"] = drawn50;
        state.counters["page_key_to_echo_drawn_ms_p99"] = bench::percentile(drawn, 99);
        state.counters["route_to_echo_event_ms_p50"] = routed50;
        state.counters["route_to_echo_event_ms_p99"] = bench::percentile(routed, 99);
        state.counters["page_over_route_p50"] = routed50 > 0 ? drawn50 / routed50 : 0;
        state.counters["keys"] = double(drawn.size());
    }
    pair.a().platform->setEventSink(nullptr);
    page.stop();
}

BENCHMARK_CAPTURE(keyToEchoOnThePage, lan, Road::lan)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(keyToEchoOnThePage, relay, Road::relay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
