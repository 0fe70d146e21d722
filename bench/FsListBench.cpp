// Listing a folder of 5000 entries for a viewer: the host's "list" answer end to end over a
// sealed loopback link of a file session (request out, agent, worker, reply in), and the whole
// way a page's listing goes between two instances (A's Tools.request on its viewer's tool
// connection, through our services on loopback, to B's agent and back), each beside a bare
// readdir and lstat of the same folder in the same run (the reference), with the ratio of the two.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/TestController.h"
#include "support/TwoInstances.h"

using namespace qxvell;
using namespace qxvell::test;

namespace {

constexpr int kEntries = 5000;
constexpr const char* kSid = "0123456789abcdef";

struct Folder {
    TempDir dir;
    std::filesystem::path path = dir.path() / "list";
    Folder() {
        std::filesystem::create_directories(path);
        for (int i = 0; i < kEntries; ++i) {
            const std::string name = (i % 2 ? "File " : "file ") + std::to_string(i);
            if (i % 10 == 0) {
                std::filesystem::create_directory(path / name);
            } else {
                std::ofstream(path / name) << "x";
            }
        }
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

// The same names and attributes, read directly: what any listing must at least do.
size_t bareListing(const std::string& path) {
    size_t seen = 0;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::lstat((path + "/" + name).c_str(), &st) == 0) ++seen;
    }
    ::closedir(dir);
    return seen;
}

double& bareNs() {
    static double ns = 0;
    return ns;
}

void BM_BareReaddirLstat(benchmark::State& state) {
    const std::string path = folder().path.string();
    size_t seen = 0;
    int64_t runs = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        seen = bareListing(path);
        ++runs;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    bareNs() = runs > 0 ? ns / double(runs) : 0;
    state.counters["entries"] = double(seen);
}
BENCHMARK(BM_BareReaddirLstat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ListOverFileSession(benchmark::State& state) {
    const std::string path = folder().path.string();
    TempDir dir;
    auto desktop = std::make_shared<FakeHostPlatform>();
    desktop->configure([&](auto& a) { a.dataDirectory = dir.path() / "data"; });
    auto platform = std::make_shared<FakeAgentPlatform>();
    auto host = VellHost::create(HostConfig("0.1.0", "", true, "QXVell", dir.path() / "ui", "", "", "1.0"), desktop,
                                 platform);
    auto agent = host->agent();
    agent->running = true;
    const SessionKeys keys = TestController::keysFor(kSid);
    auto session = std::make_shared<AgentSession>(kSid, "peer", "file", keys.agentToController, keys.controllerToAgent);
    {
        std::lock_guard<std::mutex> guard(agent->lock);
        agent->sessions.push_back(session);
    }
    auto [dialled, accepted] = loopbackTcpPair();
    if (!dialled) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::shared_ptr<ByteStream> served = accepted;
    NamedThread serve("bench-serve", [agent, served] { agent->serveSession(served, "p2p"); });
    {
        TestController controller(dialled, keys);
        controller.hello(kSid);
        int64_t rid = 0;
        int64_t items = 0;
        int64_t bytes = 0;
        int64_t runs = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (auto _ : state) {
            controller.sendJSON(Msg::files, JSON::Value::object({{"op", "list"}, {"rid", ++rid}, {"path", path}}));
            auto reply = controller.nextOfKind(Msg::files, 30000);
            if (!reply) {
                state.SkipWithError("no reply");
                break;
            }
            bytes = int64_t(reply->body.size());
            items = int64_t(JSON::array(*JSON::parseObject(reply->body), "items").size());
            ++runs;
        }
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        state.counters["items"] = double(items);
        state.counters["replyBytes"] = double(bytes);
        if (runs > 0 && bareNs() > 0) state.counters["ratioToBare"] = ns / double(runs) / bareNs();
        controller.close();
    }
    serve.join();
    agent->stop();
    Log::resetForTesting();
}
BENCHMARK(BM_ListOverFileSession)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ListOverViewerToolConnection(benchmark::State& state) {
    const std::string path = folder().path.string();
    TwoInstances pair;
    if (!pair.startSignedIn() || !pair.waitReady()) {
        state.SkipWithError(pair.error().c_str());
        return;
    }
    auto& tools = *pair.hostA().tools();
    const std::string peer = pair.b().deviceId;
    const auto list = [&] {
        return tools.request(peer, Msg::files, "fs1", JSON::Value::object({{"op", "list"}, {"path", path}}), 30000);
    };
    // The first request opens the tool connection; opening is not what is measured here.
    const JSON::Value first = list();
    if (JSON::array(first, "items").size() != size_t(Tools::kListMax)) {
        state.SkipWithError(("no listing: " + JSON::text(first)).c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> guard(tools.lock);
        if (!tools.conns.empty() && tools.conns[0]->session) state.SetLabel(tools.conns[0]->session->path());
    }
    int64_t items = 0;
    int64_t runs = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const JSON::Value reply = list();
        items = int64_t(JSON::array(reply, "items").size());
        if (items == 0) {
            state.SkipWithError(("no listing: " + JSON::text(reply)).c_str());
            break;
        }
        ++runs;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.counters["items"] = double(items);
    if (runs > 0 && bareNs() > 0) state.counters["ratioToBare"] = ns / double(runs) / bareNs();
}
BENCHMARK(BM_ListOverViewerToolConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
