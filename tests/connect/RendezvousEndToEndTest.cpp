// The rendezvous component against our own services in this process: coming online, the info
// the service stores, the kick, connect requests between two devices of one account, the egress
// registration and the relay attach through the rendezvous host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "ConnectFixture.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/foundation/Ecdh.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "QXVellCore/transport/Rudp.h"

namespace qxvell::test {
namespace {

class RendezvousEndToEndTest : public ConnectFixture {
protected:
    void TearDown() override {
        for (auto& host : hosts) host->rendezvous()->stop();
        // The agent's relay attach of a connect waits for its partner until the service goes.
        if (service) service->stop();
        for (auto& host : hosts) stopLoops(*host);
        ConnectFixture::TearDown();
    }

    // A second device of the same account: its own platform and data folder.
    VellHost& makeSecond(int64_t user, std::string* idOut) {
        platform2->configure([&](auto& a) {
            a.dataDirectory = data / "data2";
            a.machineId = "fedcba9876543210fedcba9876543210";
        });
        Settings settings(data / "data2", platform2->machineId());
        const std::string id = Hash::sha256Hex(platform2->machineId() + "|" + settings.installId()).substr(0, 32);
        const std::string token = service->account().createDevice(user, id, "second");
        settings.saveAuth(token);
        if (idOut) *idOut = id;
        HostConfig cfg("0.1.0", service->apiBase(), true, "QXVell", data / "app-ui2", "", "", "1.0");
        hosts.push_back(VellHost::create(std::move(cfg), platform2, agentPlatform2, std::make_shared<RecordingJournal>()));
        return *hosts.back();
    }

    // Answers "accept" for B until A's request has its reply, so that the answer does not hang on
    // B's agent (an accept before the request is dropped; the service takes the first answer).
    static std::thread acceptAs(VellHost& b, const std::string& sid, std::atomic<bool>& done) {
        return std::thread([&b, sid, &done] {
            const auto key = Ecdh::create();
            const JSON::Value accept = JSON::Value::object({{"t", "accept"}, {"sid", sid}, {"pub", Hex::encode(key->publicKey())}});
            while (!done) {
                b.rendezvous()->send(accept);
                WorkerSet::pause(std::stop_token(), 50);
            }
        });
    }

    static bool online(VellHost& host) { return host.rendezvous()->state() == "online"; }

    static void bringOnline(VellHost& host) {
        startAccountLoop(host);
        host.rendezvous()->start();
        ASSERT_TRUE(waitFor([&] { return online(host); }, 30000)) << host.rendezvous()->state();
    }

    std::shared_ptr<FakeHostPlatform> platform2 = std::make_shared<FakeHostPlatform>();
    std::shared_ptr<FakeAgentPlatform> agentPlatform2 = std::make_shared<FakeAgentPlatform>();
};

TEST_F(RendezvousEndToEndTest, ComesOnlineAndTellsTheServiceItsInfo) {
    platform->configure([](auto& a) { a.canWakeOthers = true; });
    agentPlatform->configure([](auto& a) { a.supportsControl = false; });
    auto& host = makeSignedIn();
    bringOnline(host);
    // The page's event follows the state change, so it may still be on its way.
    std::vector<std::string> states;
    ASSERT_TRUE(waitFor([&] {
        states.clear();
        for (const auto& event : platform->eventsNamed("vell-net")) states.push_back(JSON::string(event.payload, "state", ""));
        return !states.empty() && states.back() == "online";
    }));
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], "connecting");
    EXPECT_EQ(states.back(), "online");

    const std::string id = host.account()->deviceId();
    std::optional<JSON::Value> info;
    ASSERT_TRUE(waitFor([&] { return (info = service->rendezvous().info(id)).has_value(); }));
    for (const char* key : {"accept", "caps", "gw", "lan", "name", "tcp", "udp", "v6"}) EXPECT_TRUE(info->contains(key)) << key;
    EXPECT_EQ(JSON::strings(*info, "caps"), (std::vector<std::string>{"relay2", "punch1", "punch2", "probe6", "wake1"}));
    EXPECT_EQ(JSON::int_(*info, "udp", 0), host.rendezvous()->udp->localPort());

    // The egress registration reaches the probe port and its answer comes back.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(host.rendezvous()->lock);
        return !host.rendezvous()->udpSeen.empty();
    }));
    EXPECT_FALSE(service->rendezvous().egress(id).empty());
}

TEST_F(RendezvousEndToEndTest, ReplacedDeviceStaysKickedUntilANewIdentity) {
    auto& host = makeSignedIn();
    bringOnline(host);
    const std::string id = host.account()->deviceId();
    ASSERT_TRUE(service->rendezvous().kick(id, "replaced"));
    ASSERT_TRUE(waitFor([&] { return host.rendezvous()->state() == "kicked"; }));
    EXPECT_TRUE(service->rendezvous().online(host.account()->userId).empty() ||
                waitFor([&] { return service->rendezvous().online(host.account()->userId).empty(); }));
    host.rendezvous()->clearKick();
    ASSERT_TRUE(waitFor([&] { return online(host); }, 30000));
}

TEST_F(RendezvousEndToEndTest, ConnectBetweenTwoDevicesOfOneAccount) {
    int64_t user = 0;
    auto& a = makeSignedIn(&user);
    std::string idB;
    auto& b = makeSecond(user, &idB);
    bringOnline(a);
    // B not yet online: the service answers "offline".
    const JSON::Value offline = a.rendezvous()->connect(idB, Random::hex(8), std::string(130, 'a'), "view", "", false);
    EXPECT_EQ(JSON::string(offline, "t", ""), "connect_fail");
    EXPECT_EQ(JSON::string(offline, "reason", ""), "offline");

    bringOnline(b);
    ASSERT_TRUE(waitFor([&] { return a.rendezvous()->isOnline(idB); }));
    const auto ecdh = Ecdh::create();
    const std::string sid = Random::hex(8);
    std::atomic<bool> done{false};
    std::thread handler = acceptAs(b, sid, done);
    const JSON::Value reply = a.rendezvous()->connect(idB, sid, Hex::encode(ecdh->publicKey()), "view", "", false);
    done = true;
    handler.join();
    EXPECT_EQ(JSON::string(reply, "sid", ""), sid);
    EXPECT_EQ(JSON::string(reply, "t", ""), "connect_ok") << JSON::text(reply);
    EXPECT_EQ(JSON::string(reply, "pub", "").size(), 130u);
    EXPECT_TRUE(reply.contains("udp_port"));
    EXPECT_TRUE(reply.contains("lan"));
}

// A wakes the sleeping C of its account: A is on another network, so the service finds B, which
// shares C's gateway and can wake others; B sends the packets (to the test port of the developer
// build) and A hears that one helper took it on.
TEST_F(RendezvousEndToEndTest, AWakesCThroughHelperBOnTheSameGateway) {
    const auto sink = UdpSocket::bind(0, false, false);
    ASSERT_TRUE(sink);
    setenv("QXVELL_WAKE_PORT", std::to_string(sink->port()).c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("QXVELL_WAKE_PORT"); }
    } unset;
    const JSON::Value card = JSON::Value::object({{"name", "eth0"}, {"mac", "02:00:5e:10:20:30"}, {"ip", "192.168.7.9"},
                                                  {"mask", "255.255.255.0"}, {"wired", true}});
    platform->configure([](auto& a) {
        a.wakeReport = JSON::Value::object({{"gw", "1111111111111111"}, {"nics", JSON::Value::array()}});
    });
    platform2->configure([](auto& a) {
        a.canWakeOthers = true;
        a.wakeReport = JSON::Value::object({{"gw", "2222222222222222"}, {"nics", JSON::Value::array()}});
    });

    int64_t user = 0;
    auto& a = makeSignedIn(&user);
    std::string idB;
    auto& b = makeSecond(user, &idB);
    // C reported in once, with its card and gateway, before it went to sleep.
    const std::string idC = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
    const std::string tokenC = service->account().createDevice(user, idC, "sleeper");
    const JSON::Value report = JSON::Value::object({{"wake", JSON::Value::object({{"gw", "2222222222222222"},
                                                                                  {"nics", JSON::Value::array({card})}})}});
    ASSERT_EQ(service->account().handle(signedRequest("/api/vell/hello", idC, tokenC, report)).status, 200);

    bringOnline(a);
    bringOnline(b);
    ASSERT_TRUE(waitFor([&] {
        const auto info = service->rendezvous().info(idB);
        const auto caps = info ? JSON::strings(*info, "caps") : std::vector<std::string>{};
        return info && JSON::string(*info, "gw", "") == "2222222222222222" &&
               std::find(caps.begin(), caps.end(), "wake1") != caps.end();
    }));
    ASSERT_TRUE(waitFor([&] { return !JSON::array(a.account()->deviceWake(idC), "nics").elements().empty(); }));

    const JSON::Value asked = a.wake()->wake(idC);
    EXPECT_TRUE(JSON::bool_(asked, "success", false)) << JSON::text(asked);
    EXPECT_FALSE(JSON::bool_(asked, "direct", true)) << "A is not on C's network";
    EXPECT_TRUE(JSON::bool_(asked, "asked", false));

    ASSERT_TRUE(waitFor([&] { return !platform->eventsNamed("vell-wake").empty(); }));
    const JSON::Value answer = platform->eventsNamed("vell-wake").front().payload;
    EXPECT_EQ(JSON::string(answer, "t", ""), "wake_ok") << JSON::text(answer);
    EXPECT_EQ(JSON::int_(answer, "helpers", 0), 1);

    // B's three rounds, each a whole magic packet for C's card.
    Bytes expected(6, 0xff);
    for (int i = 0; i < 16; ++i) expected.insert(expected.end(), {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30});
    for (int round = 0; round < Wake::kRounds; ++round) {
        const auto datagram = sink->receive(2048, 10000);
        ASSERT_TRUE(datagram) << "round " << round;
        EXPECT_EQ(datagram->bytes, expected);
    }
    EXPECT_FALSE(sink->receive(2048, 1000)) << "A sent nothing itself";
}

TEST_F(RendezvousEndToEndTest, RelayThroughTheRendezvousHostJoinsTwoEnds) {
    int64_t user = 0;
    auto& a = makeSignedIn(&user);
    std::string idB;
    auto& b = makeSecond(user, &idB);
    bringOnline(a);
    bringOnline(b);
    // A session the service knows of: B's agent answers A's connect.
    const auto ecdh = Ecdh::create();
    const std::string sid = Random::hex(8);
    service->rendezvous().setNetPolicy("relay");
    std::atomic<bool> done{false};
    std::thread handler = acceptAs(b, sid, done);
    const JSON::Value reply = a.rendezvous()->connect(idB, sid, Hex::encode(ecdh->publicKey()), "view", "", false);
    done = true;
    handler.join();
    ASSERT_EQ(JSON::string(reply, "t", ""), "connect_ok") << JSON::text(reply);
    JSON::Value noGrant = reply;
    noGrant.erase("relay");

    // A wrong mac is refused.
    {
        auto& rv = *a.rendezvous();
        std::string host, probe;
        int port;
        {
            std::lock_guard<std::mutex> guard(rv.lock);
            host = rv.serverHost;
            port = rv.serverPort;
            probe = rv.probe;
        }
        auto conn = TcpSocket::connect(host, port, 8000);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(Rendezvous::sendPlain(*conn, 3, JSON::Value::object({{"sid", sid}, {"probe", probe}, {"mac", std::string(64, '0')}})));
        EXPECT_EQ(Rendezvous::awaitRelayAck(conn), nullptr);
    }

    std::shared_ptr<TcpSocket> fromB;
    std::thread hostSide([&] { fromB = b.rendezvous()->openRelay(sid, noGrant); });
    auto fromA = a.rendezvous()->openRelay(sid, noGrant);
    hostSide.join();
    ASSERT_TRUE(fromA && fromB) << (fromA != nullptr) << (fromB != nullptr) << JSON::text(noGrant);
    ASSERT_TRUE(fromA->write(Bytes{'h', 'i'}));
    EXPECT_EQ(fromB->readExact(2, 10000), (Bytes{'h', 'i'}));
    ASSERT_TRUE(fromB->write(Bytes{'o', 'k'}));
    EXPECT_EQ(fromA->readExact(2, 10000), (Bytes{'o', 'k'}));
}

}  // namespace
}  // namespace qxvell::test
