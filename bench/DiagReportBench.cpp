// The reports the "diag" worker writes, with 20 live view sessions on the host: the status document
// with the device report built on it, and the session report, beside the reference measured in the
// same run: a bare settings snapshot plus the JSON encoding of a document of the status document's
// size. The host runs on the tests' fake platforms; each session streams from a stand-in whose
// frame count the benchmark advances.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/TempDir.h"

using namespace qxvell;

namespace {

constexpr int kSessions = 20;

class CountingStream : public ScreenStream {
public:
    std::atomic<int64_t> frames{0};
    StreamRead nextFrame(int64_t) override { return StreamRead::ofTimeout(); }
    void reconfigure(std::optional<int64_t>, std::optional<int64_t>) override {}
    void requestKeyframe() override {}
    void repairRegions(const std::vector<MaskPixels>&) override {}
    int64_t defaultBitrate() const override { return 4000; }
    bool usingHardware() const override { return false; }
    int64_t frameCount() const override { return frames.load(); }
    JSON::Value stats() const override { return JSON::Value::object(); }
    void close() override {}
    void setMask(const std::vector<MaskRect>&) override {}
};

struct World {
    test::TempDir data;
    std::shared_ptr<test::FakeHostPlatform> platform = std::make_shared<test::FakeHostPlatform>();
    std::shared_ptr<VellHost> host;
    std::vector<std::shared_ptr<CountingStream>> streams;
    std::atomic<int64_t> clock{1'000'000};

    World() {
        platform->configure([&](auto& a) { a.dataDirectory = data / "data"; });
        HostConfig cfg("0.1.0", "", true, "QXVell", data / "app-ui", "", "", "1.0");
        host = VellHost::create(std::move(cfg), platform, std::make_shared<test::FakeAgentPlatform>());
        host->diag()->setClock([this] { return clock.load(); });
        std::lock_guard<std::mutex> guard(host->agent()->lock);
        for (int i = 0; i < kSessions; ++i) {
            auto stream = std::make_shared<CountingStream>();
            auto session = std::make_shared<AgentSession>();
            session->sid = "session-" + std::to_string(i);
            session->peer = std::string(32, char('a' + i % 26));
            session->path = i % 2 ? "lan" : "relay";
            session->state = AgentSession::State::live;
            session->stream = stream;
            session->monitor = MonitorInfo{0, 0, 0, 1920, 1080, true, "Test display", 60, 1, false, ""};
            host->agent()->sessions.push_back(session);
            streams.push_back(stream);
        }
    }
    ~World() {
        std::lock_guard<std::mutex> guard(host->agent()->lock);
        host->agent()->sessions.clear();
    }
};

World& world() {
    static World w;
    return w;
}

// A status document as the reports build it, kept for the reference's encoding.
const JSON::Value& sampleDocument() {
    static const JSON::Value document = world().host->diag()->statusDocument({});
    return document;
}

void BM_SnapshotAndEncode(benchmark::State& state) {
    Settings& settings = *world().host->settings();
    const JSON::Value& document = sampleDocument();
    for (auto _ : state) {
        benchmark::DoNotOptimize(settings.snapshot());
        benchmark::DoNotOptimize(JSON::encode(document));
    }
    state.counters["documentBytes"] = double(JSON::encode(document).size());
}
BENCHMARK(BM_SnapshotAndEncode)->Unit(benchmark::kMicrosecond);

void BM_DocumentAndDeviceReport(benchmark::State& state) {
    Diag& diag = *world().host->diag();
    for (auto _ : state) benchmark::DoNotOptimize(diag.deviceReport(diag.statusDocument({}), "启动"));
}
BENCHMARK(BM_DocumentAndDeviceReport)->Unit(benchmark::kMicrosecond);

void BM_SessionReport(benchmark::State& state) {
    World& w = world();
    Diag& diag = *w.host->diag();
    for (auto _ : state) {
        w.clock += 600000;
        for (auto& stream : w.streams) stream->frames += 18000;
        benchmark::DoNotOptimize(diag.sessionReport());
    }
}
BENCHMARK(BM_SessionReport)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
