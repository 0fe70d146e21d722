// Time from Viewer.open to a live session between two instances on loopback, per road: LAN
// direct (a paired host, no services), "lan" through the services, punched reliable UDP, and the
// relay. 20 opens per road; the "median" line is the figure to compare. An open that does not
// go live within 30 s, or goes live by another road, is counted in "failed" and left out.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/TwoInstances.h"

using namespace qxvell;

namespace {

enum class Road { lanDirect, lan, punched, relay };

struct World {
    std::unique_ptr<test::TwoInstances> pair;
    std::string error;
    std::string bLan;  // B's LAN id once paired
};

World& world() {
    static World w = [] {
        World made;
        made.pair = std::make_unique<test::TwoInstances>();
        if (!made.pair->startSignedIn(true, true) || !made.pair->waitReady()) {
            made.error = made.pair->error();
        } else {
            made.bLan = made.pair->pairOverLan();
            if (made.bLan.empty()) made.error = made.pair->error();
        }
        return made;
    }();
    return w;
}

bool waitUntil(const std::function<bool()>& condition, int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (!condition()) {
        if (Clock::ms() > due) return false;
        sleepMs(1);
    }
    return true;
}

// Sets the services and the viewer up for the road; an error text when the road is not there.
std::string prepare(test::TwoInstances& pair, Road road) {
    auto& rv = pair.services().rendezvous();
    auto& viewer = *pair.hostA().viewer();
    const int agentPort = pair.hostB().agent()->tcpPort();
    viewer.setAllowLan(true);
    viewer.setAllowP2p(true);
    switch (road) {
        case Road::lanDirect: return "";
        case Road::lan:
            rv.setNetPolicy("");
            rv.setLanRoute(std::vector<std::string>{"127.0.0.1"}, agentPort);
            viewer.setAllowP2p(false);
            return "";
        case Road::punched:
            rv.setNetPolicy("p2p");
            rv.setLanRoute(std::vector<std::string>{}, 0);
            return "";
        case Road::relay:
            rv.setNetPolicy("relay");
            rv.setLanRoute(std::vector<std::string>{}, 0);
            return "";
    }
    return "";
}

void run(benchmark::State& state, Road road, const char* path) {
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const std::string why = prepare(*w.pair, road);
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto& viewer = *w.pair->hostA().viewer();
    auto& agent = *w.pair->hostB().agent();
    const std::string peer = road == Road::lanDirect ? w.bLan : w.pair->b().deviceId;
    int failed = 0;
    for (auto _ : state) {
        const int64_t started = Clock::ms();
        const JSON::Value reply = viewer.open(peer, JSON::Value::object());
        const int64_t slot = JSON::int_(reply, "slot", -1);
        std::shared_ptr<ViewSession> session;
        {
            std::lock_guard<std::recursive_mutex> guard(viewer.lock);
            if (slot >= 0 && size_t(slot) < viewer.sessions.size()) session = viewer.sessions[size_t(slot)];
        }
        const bool live = session && waitUntil([&] { return session->state == ViewSession::State::live || !session->busy; }, 30000) &&
                          session->state == ViewSession::State::live && session->path() == path;
        const int64_t ms = Clock::ms() - started;
        if (!live) ++failed;
        state.SetIterationTime(live ? double(ms) / 1000.0 : 0.0);
        viewer.close(peer, 0, true);
        if (session) waitUntil([&] { return !session->busy; }, 30000);
        // The host lets go of the live session before the next one comes (its attempts on the
        // roads not taken may run on for a while; they do not count against the next open).
        waitUntil([&] {
            std::lock_guard<std::mutex> guard(agent.lock);
            for (const auto& s : agent.sessions) {
                if (s->state == AgentSession::State::live) return false;
            }
            return true;
        }, 30000);
    }
    state.counters["failed"] = failed;
}

void BM_OpenLanDirect(benchmark::State& state) { run(state, Road::lanDirect, "lan"); }
void BM_OpenLanThroughServices(benchmark::State& state) { run(state, Road::lan, "lan"); }
void BM_OpenPunched(benchmark::State& state) { run(state, Road::punched, "p2p"); }
void BM_OpenRelay(benchmark::State& state) { run(state, Road::relay, "relay"); }

}  // namespace

#define QXVELL_OPEN_BENCH(fn) \
    BENCHMARK(fn)->Iterations(1)->Repetitions(20)->UseManualTime()->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true)
QXVELL_OPEN_BENCH(BM_OpenLanDirect);
QXVELL_OPEN_BENCH(BM_OpenLanThroughServices);
QXVELL_OPEN_BENCH(BM_OpenPunched);
QXVELL_OPEN_BENCH(BM_OpenRelay);

BENCHMARK_MAIN();
