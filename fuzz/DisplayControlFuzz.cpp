// A viewer's display request (message kind 22) through the agent's display control, on fake
// platforms: sizes outside what a display takes never reach the platform, and every request
// leaves the display state settled once its queued work has run.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentPolicy.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/host/HostConfig.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"

using namespace qxvell;

namespace {

struct Bench {
    std::shared_ptr<test::FakeHostPlatform> platform = std::make_shared<test::FakeHostPlatform>();
    std::shared_ptr<test::FakeAgentPlatform> agentPlatform = std::make_shared<test::FakeAgentPlatform>();
    std::shared_ptr<VellHost> host;
    std::shared_ptr<AgentSession> session = std::make_shared<AgentSession>();

    Bench() {
        char pattern[] = "/tmp/qxvell-fuzz-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir) std::abort();
        platform->configure([&](auto& a) { a.dataDirectory = std::filesystem::path(dir) / "data"; });
        agentPlatform->configure([](auto& a) {
            a.supportsVirtualDisplay = true;
            a.supportsHdrOff = true;
            a.virtualDisplayStatus = JSON::Value::object({{"vdd", "ready"}, {"mode", "native"}});
        });
        HostConfig config("0.1.0", "", true, "QXVell", std::filesystem::path(dir) / "ui", "", "", "1.0");
        host = VellHost::create(std::move(config), platform, agentPlatform);
        session->state = AgentSession::State::live;
        std::lock_guard<std::mutex> guard(host->agent()->lock);
        host->agent()->sessions.push_back(session);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Bench* bench = new Bench();
    const auto request = JSON::parseObject(ByteView(data, size));
    if (!request) return 0;
    Agent& agent = *bench->host->agent();
    agent.displayControl(*bench->session, *request);
    agent.privacyQueue->sync([] {});
    for (const auto& call : bench->agentPlatform->callsNamed("createVirtualDisplay")) {
        if (!AgentPolicy::virtualRequestRefusal(call.args.at(0)).empty()) __builtin_trap();
    }
    {
        std::lock_guard<std::mutex> guard(agent.privacyLock);
        if (agent.displayPending) __builtin_trap();
    }
    bench->agentPlatform->clearCalls();
    bench->platform->clearRecords();
    return 0;
}
