// The viewer page in headless Chromium showing B's 1080p60 H.264 pattern: frames the page decoded
// and painted per second, against the frames B's stream made in the same window (the reference),
// and the time from a media message's arrival in the page to its frame on the canvas (the page's
// own performance.now() stamps, read through the DevTools protocol once a second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/ChromiumPage.h"
#include "support/PatternScreenStream.h"
#include "support/TempDir.h"
#include "support/TwoInstances.h"
#include "support/ViewerPageSteps.h"

using namespace qxvell;

namespace {

const char* kShim =
    "window.webkit = {messageHandlers: {ruel: {postMessage: (m) => window.__ruelPost(JSON.stringify(m))}}};";

void pageAt1080p60(benchmark::State& state) {
    if (test::ChromiumPage::findChromium().empty()) {
        state.SkipWithError("chromium is not installed");
        return;
    }
    test::TempDir dir;
    std::filesystem::copy(QXVELL_UI_DIR, dir / "ui", std::filesystem::copy_options::recursive);
    test::ChromiumPage page(dir / "browser");
    std::mutex mu;
    std::vector<std::shared_ptr<test::PatternScreenStream>> streams;
    test::TwoInstances pair;
    pair.setUiDirectoryA(dir / "ui");
    pair.b().agentPlatform->configure([&](auto& a) {
        a.monitors = {MonitorInfo{0, 0, 0, 1920, 1080, true, "Bench display", 60, 1, false, ""}};
        a.streamMaker = [&](const StreamOptions& options) {
            StreamOptions sized = options;
            sized.width = 1920;
            sized.height = 1080;
            sized.fps = 60;
            auto stream = std::make_shared<test::PatternScreenStream>(sized);
            std::lock_guard<std::mutex> lock(mu);
            streams.push_back(stream);
            return stream;
        };
    });
    if (!pair.startSignedIn(true, true) || !pair.waitReady()) {
        state.SkipWithError(pair.error().c_str());
        return;
    }
    const std::string bLan = JSON::string(pair.hostB().lan()->status(), "id", "");
    const std::string code = JSON::string(pair.hostB().lan()->status(), "code", "");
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
    pair.a().platform->setEventSink([&page](const std::string& window, const std::string& name, const JSON::Value& payload) {
        if (window != "main") return;
        page.fire("window.dispatchEvent(new CustomEvent('ruel-bridge-event',{detail:" +
                  JSON::text(JSON::Value::object({{"type", name}, {"payload", payload}})) + "}))");
    });
    page.navigate("http://127.0.0.1:" + std::to_string(pair.hostA().uiPort()) + "/index.html");
    // Paired the way a user pairs, on the page: it opens only a host it saw paired (a code the
    // core merely holds is no proof), and the pairing is kept as known.
    std::string why;
    if (!test::ViewerPage::pairByCode(page, bLan, code, false, why)) {
        state.SkipWithError(("no pairing on the page: " + why).c_str());
        return;
    }
    test::ViewerPage::open(page, bLan);
    const std::string painted = "Number(document.querySelector('#view-stats').dataset.painted || 0)";
    if (!page.waitFor(painted + " > 30", 30000)) {
        state.SkipWithError("no frames reached the canvas");
        return;
    }
    sleepMs(2000);  // past the first key frame and the decoder's start

    for (auto _ : state) {
        auto stream = [&] {
            std::lock_guard<std::mutex> lock(mu);
            return streams.back();
        }();
        const auto read = [&](const std::string& expression) {
            const auto v = page.evaluate(expression);
            return v ? JSON::toDouble(*v, 0) : 0.0;
        };
        const double paintedBefore = read(painted);
        const int64_t madeBefore = stream->framesMade();
        const int64_t started = Clock::ms();
        std::vector<double> latencies;
        for (int second = 0; second < 10; ++second) {
            sleepMs(1000);
            latencies.push_back(read("Number(document.querySelector('#view-stats').dataset.latency || 0)"));
        }
        const double seconds = double(Clock::ms() - started) / 1000.0;
        const double decodedFps = (read(painted) - paintedBefore) / seconds;
        const double sentFps = double(stream->framesMade() - madeBefore) / seconds;
        std::sort(latencies.begin(), latencies.end());
        state.SetIterationTime(seconds);
        state.counters["page_fps"] = decodedFps;
        state.counters["stream_fps"] = sentFps;
        state.counters["fps_ratio"] = sentFps > 0 ? decodedFps / sentFps : 0;
        state.counters["paint_ms_median"] = latencies[latencies.size() / 2];
        state.counters["paint_ms_max"] = latencies.back();
    }
    pair.a().platform->setEventSink(nullptr);
    page.stop();
}

BENCHMARK(pageAt1080p60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
