// Port mappings between two instances of the program signed in to one account at the services on
// loopback: A maps a local port through its router to a target on B's loopback, local clients use
// it, and B's refusals show on A's mapping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/tunnels/PortMap.h"
#include "QXVellCore/tunnels/TunnelSockets.h"
#include "support/LoopbackServers.h"
#include "support/TwoInstances.h"
#include "tools/ToolsFixture.h"
#include "tunnels/TwoInstancesWaits.h"

namespace qxvell::test {
namespace {

using Obj = JSON::Value;

// A loopback port that neither a TCP nor a UDP socket holds right now.
int freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto probe = TunListener::open("127.0.0.1", 0);
        if (!probe.listener) return 0;
        int port = 0;
        {
            std::lock_guard<std::mutex> guard(probe.listener->lock);
            port = socketLocalPort(probe.listener->fd);
        }
        if (TunUdp::bind("127.0.0.1", port).socket) return port;
    }
    return 0;
}

class PortMapTwoInstancesSlowTest : public ::testing::Test {
protected:
    void TearDown() override {
        pair.reset();
        Log::resetForTesting();
    }

    void startPair() {
        pair = std::make_unique<TwoInstances>();
        ASSERT_TRUE(pair->startSignedIn()) << pair->error();
        ASSERT_TRUE(pair->waitReady()) << pair->error();
        bId = pair->b().deviceId;
    }

    // The answer of A's router to "/api/portmap"; null when none came.
    Obj route(const std::string& method, const Obj& body = Obj::object()) {
        auto done = std::make_shared<std::promise<Obj>>();
        auto answer = done->get_future();
        pair->hostA().router()->handle(
            Obj::object({{"method", method}, {"path", "/api/portmap"}, {"body", JSON::text(body)}}),
            [done](Obj reply) { done->set_value(std::move(reply)); });
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Obj();
        const Obj reply = answer.get();
        EXPECT_EQ(JSON::int_(reply, "status", 0), 200);
        return JSON::parseObjectText(JSON::string(reply, "body", "")).value_or(Obj());
    }
    Obj add(const std::string& proto, int localPort, int port) {
        return route("POST", Obj::object({{"op", "add"},
                                          {"proto", proto},
                                          {"localPort", localPort},
                                          {"bind", "127.0.0.1"},
                                          {"device", bId},
                                          {"host", "127.0.0.1"},
                                          {"port", port}}));
    }
    // The first mapping's status as GET shows it.
    Obj status() { return JSON::array(route("GET"), "maps").at(0); }
    bool waitStatus(const std::function<bool(const Obj&)>& done) {
        return waitFor([&] { return done(status()); });
    }
    std::shared_ptr<PmMap> onlyMap() {
        auto& portmap = *pair->hostA().portmap();
        std::lock_guard<std::mutex> guard(portmap.lock);
        return portmap.maps.empty() ? nullptr : portmap.maps.front();
    }
    template <class Body>
    auto underLock(Body body) {
        std::lock_guard<std::mutex> guard(pair->hostA().portmap()->lock);
        return body();
    }
    // A client of the mapping that B turns away: its connection is closed without a byte.
    void refusedClient(int localPort) {
        auto client = TcpSocket::connect("127.0.0.1", localPort, 5000);
        ASSERT_TRUE(client);
        EXPECT_FALSE(client->read(1, 30000)) << "the client was not let go";
    }

    std::unique_ptr<TwoInstances> pair;
    std::string bId;
};

TEST_F(PortMapTwoInstancesSlowTest, ATcpMappingCarriesSixtyFourMiBAndShowsItsTotals) {
    startPair();
    LoopbackTcpServer echo(TcpRole::echo);
    const int localPort = freePort();
    const Obj added = add("tcp", localPort, echo.port());
    ASSERT_TRUE(JSON::bool_(added, "success", false)) << added;
    const std::string id = JSON::string(added, "id", "");
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(JSON::string(added, "bind", ""), "127.0.0.1");
    const auto published = [&] {
        const auto events = pair->a().platform->eventsNamed("portmap");
        return !events.empty() && JSON::string(JSON::array(events.back().payload, "maps").at(0), "id", "") == id;
    };
    EXPECT_TRUE(waitFor(published));

    auto client = TcpSocket::connect("127.0.0.1", localPort, 5000);
    ASSERT_TRUE(client);
    constexpr size_t kTotal = size_t(64) << 20;
    const Bytes sent = noise(kTotal, 63);
    NamedThread writer("test-writer", [&] {
        for (size_t at = 0; at < kTotal; at += 1 << 20) {
            if (!client->write(ByteView(sent).subspan(at, 1 << 20))) return;
        }
    });
    Bytes back;
    back.reserve(kTotal);
    const int64_t started = Clock::ms();
    while (back.size() < kTotal) {
        auto got = client->read(std::min<size_t>(kTotal - back.size(), 1 << 20), 60000);
        if (!got || got->empty()) break;
        back.insert(back.end(), got->begin(), got->end());
    }
    const int64_t took = Clock::ms() - started;
    writer.join();
    ASSERT_EQ(back.size(), kTotal);
    EXPECT_EQ(Hash::sha256(back), Hash::sha256(sent));
    std::printf("[ measured ] 64 MiB each way through the mapping in %lld ms\n", (long long)took);

    const auto total = int64_t(kTotal);
    ASSERT_TRUE(waitStatus([&](const Obj& s) {
        return JSON::int_(s, "bytesIn", 0) == total && JSON::int_(s, "bytesOut", 0) == total;
    })) << status();
    const Obj shown = status();
    EXPECT_TRUE(JSON::bool_(shown, "listening", false));
    EXPECT_EQ(JSON::int_(shown, "conns", 0), 1);
    EXPECT_EQ(JSON::string(shown, "error", "?"), "");
    EXPECT_TRUE(JSON::bool_(shown, "online", false));
    EXPECT_EQ(JSON::string(shown, "name", ""), pair->hostA().account()->deviceField(bId, "name"));
    // The event carries the totals too, within the tick's second.
    EXPECT_TRUE(waitFor([&] {
        const auto events = pair->a().platform->eventsNamed("portmap");
        return JSON::int_(JSON::array(events.back().payload, "maps").at(0), "bytesIn", 0) == total;
    }));

    // Off: the listener and the connection through it close on both sides.
    const Obj off = route("POST", Obj::object({{"op", "toggle"}, {"id", id}}));
    EXPECT_FALSE(JSON::bool_(JSON::array(off, "maps").at(0), "listening", true));
    EXPECT_FALSE(client->read(1, 30000)) << "the client was not let go";
    EXPECT_TRUE(waitFor([&] { return listed(pair->hostA()) == 0 && listed(pair->hostB()) == 0; }));
    EXPECT_FALSE(TcpSocket::connect("127.0.0.1", localPort, 2000));
    EXPECT_EQ(JSON::int_(status(), "conns", -1), 0);
    // Removed: the setting has no entry left.
    EXPECT_EQ(route("POST", Obj::object({{"op", "remove"}, {"id", id}})), Obj::object({{"success", true}, {"maps", Obj::array()}}));
    EXPECT_EQ(JSON::array(pair->hostA().settings()->snapshot(), "portMaps"), Obj::array());
}

TEST_F(PortMapTwoInstancesSlowTest, UdpSendersEchoThroughBAndTheSixtyFifthIsTurnedAway) {
    startPair();
    UdpEchoServer echo;
    const int localPort = freePort();
    const Obj added = add("udp", localPort, echo.port());
    ASSERT_TRUE(JSON::bool_(added, "success", false)) << added;
    const std::string id = JSON::string(added, "id", "");
    const auto mapping = TcpSocket::resolve("127.0.0.1", localPort, SocketKind::datagram);
    ASSERT_FALSE(mapping.empty());

    std::vector<std::shared_ptr<TunUdp>> senders;
    for (size_t i = 0; i <= PortMap::kSendersPerMap; ++i) {
        senders.push_back(TunUdp::connect(mapping.front()));
        ASSERT_TRUE(senders.back());
    }
    // Sixty-four at once, each answered by its own echo.
    for (size_t i = 0; i < PortMap::kSendersPerMap; ++i) ASSERT_TRUE(senders[i]->send(Data::bytes("hello " + std::to_string(i))));
    for (size_t i = 0; i < PortMap::kSendersPerMap; ++i) {
        Bytes datagram, from;
        ASSERT_EQ(senders[i]->receive(30000, datagram, from), TunUdp::Received::datagram) << i;
        EXPECT_EQ(datagram, Data::bytes("hello " + std::to_string(i)));
    }
    EXPECT_EQ(pair->hostA().tunnels()->countTag(id), PortMap::kSendersPerMap);
    // The sixty-fifth finds every channel taken.
    auto map = onlyMap();
    ASSERT_TRUE(senders.back()->send(Data::bytes("one too many")));
    ASSERT_TRUE(waitFor([&] { return underLock([&] { return map->dropped; }) == 1; }));
    EXPECT_EQ(pair->hostA().tunnels()->countTag(id), PortMap::kSendersPerMap);
    // The others still get through.
    ASSERT_TRUE(senders[3]->send(Data::bytes("again")));
    Bytes datagram, from;
    ASSERT_EQ(senders[3]->receive(30000, datagram, from), TunUdp::Received::datagram);
    EXPECT_EQ(datagram, Data::bytes("again"));
    EXPECT_TRUE(waitStatus([](const Obj& s) { return JSON::int_(s, "conns", 0) == 64; }));
}

TEST_F(PortMapTwoInstancesSlowTest, ABusyPortIsReportedOnceAndListenedOnSoonAfterItFrees) {
    ScopedEnv retry("QXVELL_PORTMAP_RETRY_MS", "200");
    startPair();
    const int localPort = freePort();
    auto holder = TunListener::open("127.0.0.1", localPort);
    ASSERT_TRUE(holder.listener);
    const Obj added = add("tcp", localPort, 22);
    ASSERT_TRUE(JSON::bool_(added, "success", false)) << added;
    EXPECT_EQ(JSON::string(JSON::array(added, "maps").at(0), "error", ""), "端口被占用");
    // A few attempts later, still one line.
    auto map = onlyMap();
    const int64_t first = underLock([&] { return map->triedAt; });
    ASSERT_TRUE(waitFor([&] { return underLock([&] { return map->triedAt; }) >= first + 3 * 200; }));
    const std::string line = "[端口映射] 本机 TCP 127.0.0.1:" + std::to_string(localPort) + " 开不了：端口被占用（";
    EXPECT_EQ(countIn(readLog(), line), 1u) << readLog();

    holder.listener->close();
    const int64_t freed = Clock::ms();
    ASSERT_TRUE(waitStatus([](const Obj& s) { return JSON::bool_(s, "listening", false); }));
    const int64_t took = Clock::ms() - freed;
    std::printf("[ measured ] listening %lld ms after the port freed (retry 200 ms, tick 250 ms)\n", (long long)took);
    RecordProperty("listeningAfterMs", std::to_string(took));
    EXPECT_EQ(JSON::string(status(), "error", "?"), "");
}

TEST_F(PortMapTwoInstancesSlowTest, ADeviceWithoutTunnelsClosesTheClientAndSaysSo) {
    ScopedEnv caps("QXVELL_CAPS_OFF", "tunnel1");
    startPair();
    LoopbackTcpServer echo(TcpRole::echo);
    const int localPort = freePort();
    ASSERT_TRUE(JSON::bool_(add("tcp", localPort, echo.port()), "success", false));
    refusedClient(localPort);
    ASSERT_TRUE(waitStatus([](const Obj& s) { return JSON::string(s, "error", "") == "对方的版本太老，先更新"; }))
        << status();
    EXPECT_TRUE(JSON::bool_(status(), "listening", false));
    EXPECT_EQ(echo.accepted(), 0u);
    const std::string name = pair->hostA().account()->deviceField(bId, "name");
    EXPECT_TRUE(logHas("[端口映射] 本机 TCP 127.0.0.1:" + std::to_string(localPort) + " → " + name + " 的 127.0.0.1:" +
                       std::to_string(echo.port()) + " 没连上：对方的版本太老，先更新"))
        << readLog();
    EXPECT_EQ(listed(pair->hostA()), 0u);
}

TEST_F(PortMapTwoInstancesSlowTest, RefusalsAndTheLossOfTheDeviceShowOnTheMapping) {
    startPair();
    LoopbackTcpServer echo(TcpRole::echo);
    const int localPort = freePort();
    ASSERT_TRUE(JSON::bool_(add("tcp", localPort, echo.port()), "success", false));

    // Switched off on B: B's own words.
    pair->hostB().settings()->set("allowTunnel", false);
    refusedClient(localPort);
    ASSERT_TRUE(waitStatus([](const Obj& s) { return JSON::string(s, "error", "") == "对方关掉了端口映射"; })) << status();

    // Back on: a connection goes through and clears the error.
    pair->hostB().settings()->set("allowTunnel", true);
    {
        auto client = TcpSocket::connect("127.0.0.1", localPort, 5000);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->write(Data::bytes("ping")));
        EXPECT_EQ(client->readExact(4, 30000), Data::bytes("ping"));
        EXPECT_EQ(JSON::string(status(), "error", "?"), "");
    }

    // B goes silent on a live link: after the reply wait the client is let go, and B is told.
    pair->hostB().tunnels()->agentOff = true;
    const int64_t asked = Clock::ms();
    refusedClient(localPort);
    std::printf("[ measured ] a silent device let the client go after %lld ms\n", (long long)(Clock::ms() - asked));
    ASSERT_TRUE(waitStatus([](const Obj& s) { return JSON::string(s, "error", "") == "对方没有回应"; })) << status();
    EXPECT_EQ(listed(pair->hostA()), 0u);
    pair->hostB().tunnels()->agentOff = false;

    // B stops: the client is let go, the mapping says why and keeps listening.
    pair->hostB().stop();
    refusedClient(localPort);
    ASSERT_TRUE(waitStatus([](const Obj& s) { return !JSON::string(s, "error", "").empty(); })) << status();
    const Obj shown = status();
    std::printf("[ measured ] with B stopped the mapping shows \"%s\"\n", JSON::string(shown, "error", "").c_str());
    EXPECT_TRUE(JSON::bool_(shown, "listening", false));
    EXPECT_TRUE(TcpSocket::connect("127.0.0.1", localPort, 5000));
}

}  // namespace
}  // namespace qxvell::test
