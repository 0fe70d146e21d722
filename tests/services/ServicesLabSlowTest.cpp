// qxvell-services as a user runs it: started from its configuration file on the public side of
// the NAT lab, with https on a certificate of its own, and two hosts each behind a masquerading
// router. Each host asks to sign in with a QR code, the admin approves it on the command line,
// and then both come online at the rendezvous service and see each other there. Then the one
// behind natA opens a session to the one behind natB: over a punched reliable-UDP connection
// when both routers are endpoint-independent, over the relay past a symmetric router or when
// the configuration's "net" asks for the relay alone.
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/RudpConn.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/RecordingJournal.h"
#include "support/StandInHttpServer.h"
#include "support/TempDir.h"
#include "support/TestController.h"
#include "tests/lab/LabServices.h"
#include "tests/lab/NatLab.h"
#include "support/WaitFor.h"

namespace qxvell::test {
namespace {

using lab::NatLab;
using Node = NatLab::Node;
using Obj = JSON::Value;

// One program instance: the host service on fake platforms, living in a host's namespace.
struct Device {
    Node node;
    std::shared_ptr<FakeHostPlatform> platform = std::make_shared<FakeHostPlatform>();
    std::shared_ptr<FakeAgentPlatform> agent = std::make_shared<FakeAgentPlatform>();
    std::shared_ptr<VellHost> host;
    std::string id;
};

class ServicesLabSlowTest : public ::testing::Test {
protected:
    void TearDown() override {
        road.controller.reset();
        for (auto& d : devices) {
            if (!d.host) continue;
            d.host->agent()->stop();
            d.host->rendezvous()->stop();
            d.host->account()->running = false;
            d.host->workers().stop();
        }
        devices.clear();
        daemon.reset();
        lab.reset();
        Http::setDevCaFile("");
        Log::resetForTesting();
    }

    lab::RunResult admin(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {QXVELL_SERVICES_EXE, "--config", config.string(), "admin"};
        argv.insert(argv.end(), args.begin(), args.end());
        return lab::run("", argv, 20000);
    }

    // The lab, the services from their configuration file on the public side, one account, and
    // a device behind each router (devices[0] behind natA, devices[1] behind natB) that signed
    // in through the admin's approval of its QR code and came online.
    void bringUp(NatLab::Config nat, const std::string& net) {
        std::string error;
        lab = NatLab::create(nat, &error);
        ASSERT_TRUE(lab) << error;

        const TestCertificate certificate = writeTestCertificate(dir.path().string(), NatLab::server1);
        const std::string server = NatLab::server1;
        writeFile(config, "# the lab's own services\n"
                          "listen = public\n"
                          "public_host = " + server + "\n"
                          "certificate = " + certificate.certificateFile + "\n"
                          "private_key = " + certificate.keyFile + "\n"
                          "store = " + (dir / "store" / "accounts.json").string() + "\n"
                          "net = " + net + "\n"
                          // Both instances live in this one process, where only one connection at a
                          // time may run the punch-assist exchange: without its probes here.
                          "punch_ports = off\n");
        daemon = lab->spawnIn(Node::pub, {QXVELL_SERVICES_EXE, "--config", config.string()});
        ASSERT_TRUE(daemon);
        for (auto line = daemon->readLine(30000); line; line = daemon->readLine(30000)) {
            started += *line + "\n";
            if (line->find("account API at https://") != std::string::npos) break;
        }
        ASSERT_NE(started.find("account API at https://"), std::string::npos) << started;
        // It names the address the devices use, not the loopback one.
        EXPECT_NE(started.find("account API at https://" + server + ":8690"), std::string::npos) << started;
        EXPECT_NE(started.find(" at " + server + ":8691"), std::string::npos) << started;

        const auto created = admin({"create-user", "Ann", "ann@example.com"});
        ASSERT_EQ(created.status, 0) << created.output;
        user = created.output.substr(0, created.output.find('\n'));

        devices.resize(2);
        devices[0].node = Node::hostA;
        devices[1].node = Node::hostB;
        for (size_t i = 0; i < devices.size(); ++i) {
            Device& d = devices[i];
            const std::string name = i == 0 ? "a" : "b";
            d.platform->configure([&](auto& a) {
                a.dataDirectory = dir / ("data-" + name);
                a.machineId = std::string(32, i == 0 ? 'a' : 'b');
            });
            // As a release program: no address built in, no developer switch; the main window's
            // settings name the service and trust its authority.
            HostConfig cfg("0.1.0", "", false, "QXVell", dir / ("ui-" + name), "", "", "1.0");
            d.host = VellHost::create(std::move(cfg), d.platform, d.agent, std::make_shared<RecordingJournal>());
            d.id = d.host->account()->deviceId();
            const Obj settings = Obj::object({{"apiBase", "https://" + server + ":8690"}, {"apiCaFile", certificate.caFile}});
            const Obj applied = mainWindowSettings(*d.host, settings);
            ASSERT_EQ(JSON::string(applied, "apiBase", ""), "https://" + server + ":8690") << JSON::text(applied);

            // Every socket and thread of the instance is made inside its host's namespace.
            Obj asked;
            ASSERT_TRUE(lab->callIn(d.node, [&] { asked = d.host->account()->loginStart(); }));
            const std::string qr = JSON::string(asked, "qr", "");
            ASSERT_FALSE(qr.empty()) << JSON::text(asked);
            sessions.push_back(JSON::string(asked, "session_token", ""));
            const auto approved = admin({"approve", qr, user});
            ASSERT_EQ(approved.status, 0) << approved.output;
            Obj signedIn;
            ASSERT_TRUE(lab->callIn(d.node, [&] { signedIn = d.host->account()->loginCheck(sessions.back()); }));
            ASSERT_EQ(JSON::string(signedIn, "status", ""), "login_ready") << JSON::text(signedIn);

            ASSERT_TRUE(lab->callIn(d.node, [&] {
                Account* account = d.host->account().get();
                account->running = true;
                d.host->workers().start("account", [account](std::stop_token stop) { account->helloLoop(stop); });
                if (d.node == Node::hostB) d.host->agent()->start();
                d.host->rendezvous()->start();
            }));
        }
        for (size_t i = 0; i < devices.size(); ++i) {
            Device& d = devices[i];
            const std::string& other = devices[1 - i].id;
            ASSERT_TRUE(waitFor([&] { return d.host->rendezvous()->state() == "online" && d.host->rendezvous()->isOnline(other); },
                                60000))
                << "device " << i << " is " << d.host->rendezvous()->state();
        }
    }

    // A settings change as the main window's page sends it; the new settings.
    static Obj mainWindowSettings(VellHost& host, const Obj& change) {
        auto answer = std::make_shared<std::promise<Obj>>();
        auto future = answer->get_future();
        host.router()->handle(Obj::object({{"method", "POST"}, {"path", "/api/settings"}, {"body", JSON::text(change)},
                                           {"windowId", "main"}}),
                              [answer](Obj reply) { answer->set_value(std::move(reply)); });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Obj();
        return JSON::parseText(JSON::string(future.get(), "body", "")).value_or(Obj());
    }

    // devices[0] connects to devices[1] and greets it; the road it took.
    void openSession() {
        Device& viewer = devices[0];
        Device& host = devices[1];
        // Both know their public UDP address, and the viewer knows the host's pair key.
        for (auto& d : devices) {
            ASSERT_TRUE(waitFor([&] {
                std::lock_guard<std::mutex> guard(d.host->rendezvous()->lock);
                return !d.host->rendezvous()->udpSeen.empty();
            }, 30000)) << "no answer from the UDP probe port";
        }
        ASSERT_TRUE(waitFor([&] { return !viewer.host->account()->deviceField(host.id, "pair_key").empty(); }, 30000));
        bool greeted = false;
        ASSERT_TRUE(lab->callIn(viewer.node, [&] {
            road = TestController::connectThrough(*viewer.host, host.id, {});
            greeted = road.controller && road.controller->send(Msg::hello, Bytes{}) &&
                      road.controller->nextOfKind(Msg::welcome, 15000).has_value();
        }));
        ASSERT_TRUE(greeted) << road.failure << " " << JSON::text(road.reply);
    }

    // The host's side of the session: its path while it is live.
    std::string hostPathOf(const std::string& sid) {
        auto& agent = *devices[1].host->agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        for (const auto& s : agent.sessions) {
            if (s->sid == sid && s->state == AgentSession::State::live) return s->path;
        }
        return "";
    }

    TempDir dir;
    std::filesystem::path config = dir / "qxvell-services.conf";
    std::optional<NatLab> lab;
    std::optional<lab::Process> daemon;
    std::string started;  // the daemon's output up to its start line
    std::string user;
    std::vector<Device> devices;
    std::vector<std::string> sessions;
    TestController::Road road;
};

TEST_F(ServicesLabSlowTest, TwoHostsBehindNatSignInThroughTheAdminAndSeeEachOtherOnline) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
    bringUp({NatLab::Nat::eim, NatLab::Nat::symmetric}, "both");
    ASSERT_NO_FATAL_FAILURE(openSession());
    // No punch meets a symmetric router without the punch-assist probes: the relay carries it.
    EXPECT_EQ(road.path, "relay");
    EXPECT_EQ(hostPathOf(road.sid), "relay");
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_FALSE(devices[i].host->account()->deviceField(devices[1 - i].id, "name").empty()) << "device " << i;
    }
    const auto listed = admin({"devices"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    for (const auto& d : devices) {
        EXPECT_NE(listed.output.find(d.id + " user " + user + " online signed-in"), std::string::npos) << listed.output;
    }
    // Its log tells who signed in and came online, and never the sign-in sessions' tokens.
    daemon->stop();
    const std::string log = started + daemon->readAll(5000);
    for (const auto& d : devices) {
        EXPECT_NE(log.find("批准设备 " + d.id + " 登录到账号 " + user), std::string::npos) << log;
        EXPECT_NE(log.find("设备 " + d.id + " 上线"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("连接请求 " + devices[0].id + " -> " + devices[1].id + "：转给被控端"), std::string::npos) << log;
    EXPECT_NE(log.find("中继接通"), std::string::npos) << log;
    for (const auto& session : sessions) EXPECT_EQ(log.find(session), std::string::npos) << log;
}

TEST_F(ServicesLabSlowTest, EndpointIndependentRoutersCarryASessionOverAPunchedConnection) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
    bringUp({NatLab::Nat::eim, NatLab::Nat::eim}, "both");
    ASSERT_NO_FATAL_FAILURE(openSession());
    EXPECT_EQ(road.path, "p2p");
    EXPECT_EQ(hostPathOf(road.sid), "p2p");
    // The punched connection crossed the host's router: the viewer sees its public address.
    const auto conn = std::dynamic_pointer_cast<RudpConn>(road.controller->stream());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->peerText().rfind(std::string(NatLab::address(Node::natB)) + ":", 0), 0u) << conn->peerText();
}

TEST_F(ServicesLabSlowTest, TheConfigurationsNetPolicySendsASessionThroughTheRelay) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
    bringUp({NatLab::Nat::eim, NatLab::Nat::eim}, "relay");
    ASSERT_NO_FATAL_FAILURE(openSession());
    EXPECT_EQ(JSON::string(road.reply, "net", ""), "relay");
    EXPECT_EQ(road.path, "relay");
    EXPECT_EQ(hostPathOf(road.sid), "relay");
}

// What the services and both devices wrote, shown when the test failed: a lab run under load
// cannot be repeated at will.
struct ShowOnFailure {
    const std::optional<lab::LabServices>& lab;
    ~ShowOnFailure() {
        if (lab && ::testing::Test::HasFailure()) std::cout << "--- the lab's logs ---\n" << lab->transcript() << std::flush;
    }
};

// With the punch-assist probes running, a device behind a port-keeping router and one behind a
// router that changes ports for every destination connect directly, each instance in a process
// of its own as on two machines: on plain links, and on links where every packet between a host
// and its router takes 20 ms each way. The viewer punches as long as the host's side does: the
// exchange restarts every 2.5 s without a start and a spray pass takes 2.3 s, so a viewer's
// first 5 s hold two tries only on a machine that runs the three processes in real time; how
// fast sessions go direct is the connect benchmark's figure.
TEST(ServicesPunchLabSlowTest, ThePunchAssistProbesTakeASymmetricRouterDirect) {
    for (const int delayMs : {0, 20}) {
        if (auto why = NatLab::unavailable(delayMs)) GTEST_SKIP() << *why;
        SCOPED_TRACE("delay " + std::to_string(delayMs) + " ms");
        std::string error;
        auto lab = lab::LabServices::start({NatLab::Nat::eim, NatLab::Nat::symmetric, delayMs}, "", QXVELL_SERVICES_EXE,
                                           QXVELL_LAB_DEVICE, error);
        const ShowOnFailure show{lab};
        ASSERT_TRUE(lab) << error;
        EXPECT_NE(lab->startLine().find("punch-assist 8696,8697,8698,8699"), std::string::npos) << lab->startLine();
        const auto roads = lab->connect(10, error, Agent::kPeerWaitMs);
        ASSERT_EQ(roads.size(), 10u) << error;
        int direct = 0;
        std::string seen;
        for (const auto& road : roads) {
            direct += road.path == "p2p";
            seen += road.path + " " + std::to_string(road.ms) + " ms " + road.why + "\n";
        }
        EXPECT_GE(direct, 9) << seen;
    }
}

// Two routers that both change ports cannot be punched: the service sees it in their NAT probes
// and sends the pair to the relay at once, with or without the punch-assist probes, so that
// nobody punches first.
TEST(ServicesPunchLabSlowTest, TwoSymmetricRoutersGoStraightToTheRelay) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
    for (const char* config : {"", "punch_ports = off"}) {
        SCOPED_TRACE(config);
        std::string error;
        auto lab = lab::LabServices::start({NatLab::Nat::symmetric, NatLab::Nat::symmetric}, config, QXVELL_SERVICES_EXE,
                                           QXVELL_LAB_DEVICE, error);
        const ShowOnFailure show{lab};
        ASSERT_TRUE(lab) << error;
        const auto roads = lab->connect(3, error);
        ASSERT_EQ(roads.size(), 3u) << error;
        for (const auto& road : roads) {
            EXPECT_EQ(road.path, "relay") << road.why;
            EXPECT_EQ(road.punchMs, -1) << "no punch was tried: " << road.why;
        }
    }
}

// The services known by a name, as a self-hosted one usually is (every process of the lab reads
// a hosts file that gives the name the public side's address): each device has its UDP probe
// answered, which it waits for before it says it is online, and the sessions take the road they
// take when the services are known by their address.
TEST(ServicesNamedLabSlowTest, AServiceKnownByNameGivesTheRoadOfOneKnownByAddress) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
    for (const std::string name : {"", "vell.lab.test"}) {
        SCOPED_TRACE(name.empty() ? "by address" : name);
        std::string error;
        auto lab = lab::LabServices::start({NatLab::Nat::eim, NatLab::Nat::eim}, "", QXVELL_SERVICES_EXE, QXVELL_LAB_DEVICE,
                                           error, name);
        const ShowOnFailure show{lab};
        ASSERT_TRUE(lab) << error;
        if (!name.empty()) {
            EXPECT_NE(lab->startLine().find("account API at https://" + name + ":8690"), std::string::npos) << lab->startLine();
        }
        const auto roads = lab->connect(3, error);
        ASSERT_EQ(roads.size(), 3u) << error;
        for (const auto& road : roads) EXPECT_EQ(road.path, "p2p") << road.ms << " ms " << road.why;
        // The registration went to the probe port: no device reported a probe without an answer.
        EXPECT_EQ(lab->transcript().find("no answer to the NAT probes"), std::string::npos);
    }
}

}  // namespace
}  // namespace qxvell::test
