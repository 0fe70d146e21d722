#pragma once
// A host around a real agent platform with one admitted view session, served over loopback TCP:
// a test controller on `dialled` talks to the agent as a viewer would. The serving thread ends
// when the controller closes its end; `finish` waits for it before the host goes.
#include <memory>
#include <mutex>
#include <string>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeHostPlatform.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/TestController.h"

namespace qxvell::test {

struct ServedAgent {
    ServedAgent(std::shared_ptr<AgentPlatform> platform, const std::string& sid)
        : desktop(std::make_shared<FakeHostPlatform>()), keys(TestController::keysFor(sid)) {
        desktop->configure([&](auto& a) { a.dataDirectory = dir.path() / "data"; });
        host = VellHost::create(HostConfig("0.1.0", "", true, "QXVell", dir.path() / "ui", "", "", "1.0"), desktop,
                                std::move(platform));
        agent = host->agent();
        agent->running = true;
        auto session = std::make_shared<AgentSession>(sid, "peer", "view", keys.agentToController, keys.controllerToAgent);
        {
            std::lock_guard<std::mutex> guard(agent->lock);
            agent->sessions.push_back(session);
        }
        auto [client, server] = loopbackTcpPair();
        if (!client || !server) return;
        dialled = client;
        std::shared_ptr<ByteStream> served = server;
        serve = NamedThread("test-serve", [agent = agent, served] { agent->serveSession(served, "lan"); });
    }
    ~ServedAgent() { finish(); }

    bool ok() const { return dialled && serve.joinable(); }

    // After the controller has closed its end.
    void finish() {
        if (serve.joinable()) serve.join();
        if (agent) agent->stop();
        agent.reset();
        host.reset();
    }

    TempDir dir;
    std::shared_ptr<FakeHostPlatform> desktop;
    SessionKeys keys;
    std::shared_ptr<VellHost> host;
    std::shared_ptr<Agent> agent;
    std::shared_ptr<TcpSocket> dialled;
    NamedThread serve;
};

}  // namespace qxvell::test
