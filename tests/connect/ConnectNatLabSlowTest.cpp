// The whole road between two devices behind NAT routers (network namespaces the test makes; it
// needs root and skips without): the services on the public side, the host behind one router,
// the viewer behind the other. With endpoint-independent routers the viewer's punched
// reliable-UDP connection carries the session; with a symmetric router on the host's side and
// no spraying plan the punch cannot meet and the relay carries it. Each run prints the time from
// the connect request to the first welcome (kind 2).
//
// The devices report in to the account service in this process rather than over HTTP: its API
// listens on loopback in the public namespace, where neither device can reach it.
#include <gtest/gtest.h>

#include <cstdio>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellServices/Services.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/RecordingJournal.h"
#include "support/TempDir.h"
#include "support/TestController.h"
#include "tests/lab/NatLab.h"

namespace qxvell::test {
namespace {

using lab::NatLab;
using Nat = NatLab::Nat;
using Node = NatLab::Node;

bool waitUntil(const std::function<bool()>& condition, int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (!condition()) {
        if (Clock::ms() > due) return false;
        sleepMs(10);
    }
    return true;
}

class ConnectNatLabSlowTest : public ::testing::Test {
protected:
    struct Device {
        std::shared_ptr<FakeHostPlatform> platform = std::make_shared<FakeHostPlatform>();
        std::shared_ptr<FakeAgentPlatform> agentPlatform = std::make_shared<FakeAgentPlatform>();
        std::shared_ptr<VellHost> host;
        std::string id, token;
    };

    void TearDown() override {
        road.controller.reset();
        for (Device* d : {&hostSide, &viewerSide}) {
            if (!d->host) continue;
            d->host->agent()->stop();
            d->host->rendezvous()->stop();
        }
        if (service) service->stop();
        for (Device* d : {&hostSide, &viewerSide}) {
            if (d->host) d->host->workers().stop();
            d->host.reset();
        }
        service.reset();
        lab.reset();
        Log::resetForTesting();
    }

    void makeDevice(Device& d, const std::string& name, const std::string& machineId) {
        d.platform->configure([&](auto& a) {
            a.dataDirectory = data / name;
            a.machineId = machineId;
        });
        Settings settings(data / name, machineId);
        d.id = Hash::sha256Hex(machineId + "|" + settings.installId()).substr(0, 32);
        d.token = service->account().createDevice(user, d.id, name);
        settings.saveAuth(d.token);
        HostConfig cfg("0.1.0", "http://127.0.0.1:1", true, "QXVell", data / (name + "-ui"), "", "", "1.0");
        d.host = VellHost::create(std::move(cfg), d.platform, d.agentPlatform, std::make_shared<RecordingJournal>());
    }

    // The report-in, answered by the service in this process.
    void reportIn(Device& d) {
        services::ServiceRequest r;
        r.method = "POST";
        r.target = r.path = "/api/vell/hello";
        r.headers["authorization"] = "Vell " + d.id + "." + d.token;
        r.body = JSON::encode(JSON::Value::object({{"name", "lab"}, {"os", "Linux"}, {"version", "0.1.0"}}));
        const services::ServiceAnswer answer = service->account().handle(r);
        HttpReply reply;
        reply.status = answer.status;
        reply.body = answer.body;
        ASSERT_EQ(d.host->account()->applyHello(reply), "");
    }

    void bringUp(NatLab::Config config) {
        std::string error;
        lab = NatLab::create(config, &error);
        ASSERT_TRUE(lab) << error;
        services::Services::Options options;
        options.account.admin = true;
        options.account.storePath = data / "services" / "accounts.json";
        std::filesystem::create_directories(data / "services");
        options.rendezvous.host = NatLab::server1;
        options.rendezvous.host6 = "";
        options.rendezvous.probe6 = false;
        options.rendezvous.everyAddress = true;
        bool started = false;
        lab->callIn(Node::pub, [&] {
            service = std::make_unique<services::Services>(options);
            started = service->start();
        });
        ASSERT_TRUE(started);
        user = service->account().createUser("Ann", "ann@example.com");
        makeDevice(hostSide, "host", "0123456789abcdef0123456789abcdef");
        makeDevice(viewerSide, "viewer", "fedcba9876543210fedcba9876543210");
        // Both devices exist before either reports in, so each knows the other's pair key.
        reportIn(hostSide);
        reportIn(viewerSide);
        lab->callIn(Node::hostB, [&] {
            hostSide.host->agent()->start();
            hostSide.host->rendezvous()->start();
        });
        lab->callIn(Node::hostA, [&] { viewerSide.host->rendezvous()->start(); });
        for (Device* d : {&hostSide, &viewerSide}) {
            ASSERT_TRUE(waitUntil([&] { return d->host->rendezvous()->state() == "online"; }, 30000))
                << d->host->rendezvous()->state();
            // The service has seen the device's UDP egress: the address a punch aims at.
            ASSERT_TRUE(waitUntil([&] { return !service->rendezvous().egress(d->id).empty(); }, 30000));
        }
        ASSERT_TRUE(waitUntil([&] { return viewerSide.host->rendezvous()->isOnline(hostSide.id); }, 30000));
    }

    // The viewer connects from its namespace and greets; the milliseconds from the connect
    // request to the welcome, or -1.
    int64_t connectAndGreet() {
        int64_t ms = -1;
        lab->callIn(Node::hostA, [&] {
            road = TestController::connectThrough(*viewerSide.host, hostSide.id, {});
            if (!road.controller || !road.controller->send(Msg::hello, Bytes{})) return;
            if (road.controller->nextOfKind(Msg::welcome, 15000)) ms = Clock::ms() - road.startedAt;
        });
        return ms;
    }

    void report(const char* lab, int64_t ms) {
        std::printf("%s: %s, first kind 2 after %lld ms (answer %lld ms, stream %lld ms) %s\n", lab, road.path.c_str(),
                    static_cast<long long>(ms), static_cast<long long>(road.answeredAt - road.startedAt),
                    static_cast<long long>(road.streamAt - road.startedAt), road.failure.c_str());
    }

    std::string hostPathOf(const std::string& sid) {
        auto& agent = *hostSide.host->agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        for (const auto& s : agent.sessions) {
            if (s->sid == sid && s->state == AgentSession::State::live) return s->path;
        }
        return "";
    }

    TempDir data;
    std::optional<NatLab> lab;
    std::unique_ptr<services::Services> service;
    int64_t user = 0;
    Device hostSide, viewerSide;
    TestController::Road road;
};

TEST_F(ConnectNatLabSlowTest, EndpointIndependentRoutersCarryTheSessionOverAPunchedConnection) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << "no NAT lab here: " << *why;
    bringUp({Nat::eim, Nat::eim});
    const int64_t ms = connectAndGreet();
    report("eim/eim", ms);
    ASSERT_GE(ms, 0) << road.failure;
    EXPECT_EQ(road.path, "p2p");
    EXPECT_EQ(hostPathOf(road.sid), "p2p");
    // The punched connection crossed the host's router: the viewer sees its public address.
    const auto conn = std::dynamic_pointer_cast<RudpConn>(road.controller->stream());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->peerText().rfind(std::string(NatLab::address(Node::natB)) + ":", 0), 0u) << conn->peerText();
}

TEST_F(ConnectNatLabSlowTest, ASymmetricRouterWithoutSprayingFallsBackToTheRelay) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << "no NAT lab here: " << *why;
    bringUp({Nat::eim, Nat::symmetric});
    const int64_t ms = connectAndGreet();
    report("eim/symmetric, no spraying", ms);
    ASSERT_GE(ms, 0) << road.failure;
    EXPECT_EQ(road.path, "relay");
    EXPECT_EQ(hostPathOf(road.sid), "relay");
    EXPECT_GE(service->rendezvous().relaysSpliced(), 1);
}

}  // namespace
}  // namespace qxvell::test
