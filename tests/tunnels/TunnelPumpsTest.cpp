// Channels end to end through one service playing both roles over a link pair in memory, the
// controlled side's refusals, the pending guard and the controlling side's operations.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "support/LoopbackServers.h"
#include "tunnels/TunnelFixture.h"

namespace qxvell::test {
namespace {

class TunnelPumpsTest : public TunnelFixture {
protected:
    void SetUp() override {
        TunnelFixture::SetUp();
        make(false, true);
        recordEnds();
        agentSession = std::make_shared<AgentSession>();
        agentSession->sid = "s1";
        agentSession->peer = kPeer;
        agentSession->mode = "file";
        agentSession->link = b.link;
    }
    void TearDown() override {
        for (auto& link : running) link->close();
        readers.clear();
        TunnelFixture::TearDown();
    }

    // Both roles at once: what the controlling side sends on `near` reaches the controlled side
    // and back, each through its own receiving thread, like two hosts.
    void connectRoles() {
        auto [one, two] = MemoryStream::pair();
        const Bytes down(32, 1), up(32, 2);
        near = Link::init(one, "relay", down, up);
        far = Link::init(two, "relay", up, down);
        view = std::make_shared<ViewSession>();
        view->mode = "file";
        view->link = near;
        agentSession->link = far;
        running = {near, far};
        readers.emplace_back("test-near", [this] {
            while (auto m = near->receive()) tunnels().handleViewerMessage(*view, m->kind, m->body);
        });
        readers.emplace_back("test-far", [this] {
            while (auto m = far->receive()) tunnels().handleAgentMessage(*agentSession, m->kind, m->body);
        });
    }

    void agentSide(const std::string& request) {
        tunnels().handleAgentMessage(*agentSession, Msg::tunnelOpen, Data::bytes(request));
    }
    // The replies to open requests sent straight into the controlled side.
    std::vector<JSON::Value> replies(int64_t waitMs = 0) {
        const int64_t due = Clock::ms() + waitMs;
        while (b.far->buffered() == 0 && Clock::ms() < due) sleepMs(10);
        std::vector<JSON::Value> out;
        for (const auto& m : b.sent()) {
            EXPECT_EQ(m.kind, Msg::tunnelOpen);
            out.push_back(JSON::parseObject(m.body).value_or(JSON::Value()));
        }
        return out;
    }

    RecordingLink b;
    std::shared_ptr<AgentSession> agentSession;
    std::shared_ptr<ViewSession> view;
    std::shared_ptr<Link> near, far;
    std::vector<std::shared_ptr<Link>> running;
    std::vector<NamedThread> readers;
};

TEST_F(TunnelPumpsTest, ATcpChannelCarriesBytesBothWaysWithinItsWindow) {
    LoopbackTcpServer echo(TcpRole::echo);
    connectRoles();
    auto [client, accepted] = loopbackTcpPair();
    ASSERT_TRUE(client && accepted);
    auto chan = tunnels().newChan("m1", "tcp", "127.0.0.1", echo.port(), stat);
    chan->tcp = accepted;
    tunnels().add(chan);
    const uint32_t id = tunnels().allocateId();
    ASSERT_TRUE(tunnels().attach(chan, near, "v:01234567", id));
    ASSERT_TRUE(near->sendJSON(Msg::tunnelOpen, JSON::Value::object({{"host", ""}, {"id", id}, {"port", echo.port()},
                                                                     {"proto", "TCP"}})));
    auto reply = tunnels().waitReply(chan, near, 15000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(JSON::text(*reply), R"({"id":)" + std::to_string(id) + R"(,"ok":true})");
    ASSERT_TRUE(tunnels().startChannel(chan));
    tunnels().releasePart(chan);

    const size_t total = 4 << 20;
    Bytes sent(total);
    std::mt19937 random(7);
    for (auto& byte : sent) byte = uint8_t(random());
    std::atomic<int64_t> mostUnacked{0};
    std::atomic<bool> done{false};
    NamedThread writer("test-writer", [&, client = client] { client->write(sent); });
    NamedThread watcher("test-watch", [&] {
        while (!done) {
            {
                std::lock_guard<std::mutex> guard(tunnels().lock);
                for (const auto& c : tunnels().chans) mostUnacked = std::max(mostUnacked.load(), c->unacked);
            }
            sleepMs(1);
        }
    });
    auto back = client->readExact(total, 60000);
    done = true;
    writer.join();
    watcher.join();
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == sent);
    EXPECT_LE(mostUnacked.load(), Tunnels::kWindow);
    EXPECT_GT(mostUnacked.load(), 0);

    // The client's end closes both sides; the controlled side writes its summary.
    client->close();
    ASSERT_TRUE(waitFor([&] { return listed() == 0; }));
    const std::string line = "[端口映射] 控制端 关了 TCP 127.0.0.1:" + std::to_string(echo.port()) + "（收到 " +
                             std::to_string(total) + " 字节，发回 " + std::to_string(total) + " 字节）";
    ASSERT_TRUE(waitFor([&] { return log().find(line) != std::string::npos; })) << log();
    EXPECT_NE(log().find("[端口映射] 控制端 开了 TCP 127.0.0.1:" + std::to_string(echo.port())), std::string::npos);
    // The writer counts what it wrote after the write returned, which the client may see first.
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(tunnels().lock);
        return stat->bytesIn == int64_t(total);
    }));
    std::lock_guard<std::mutex> guard(tunnels().lock);
    EXPECT_EQ(stat->bytesOut, int64_t(total));
    EXPECT_EQ(stat->conns, 0);
}

// The address of a socket bound on 127.0.0.1.
Bytes loopbackAddress(TunUdp& socket) {
    std::lock_guard<std::mutex> guard(socket.lock);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(socketLocalPort(socket.fd)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* raw = reinterpret_cast<const uint8_t*>(&address);
    return Bytes(raw, raw + sizeof address);
}

TEST_F(TunnelPumpsTest, AUdpChannelCarriesDatagramsEmptyOnesIncluded) {
    auto target = TunUdp::bind("127.0.0.1", 0);
    auto shared = TunUdp::bind("127.0.0.1", 0);
    auto client = TunUdp::bind("127.0.0.1", 0);
    ASSERT_TRUE(target.socket && shared.socket && client.socket);
    const Bytes targetAddress = loopbackAddress(*target.socket);
    const int targetPort = Data::readU16BE(targetAddress, 2);
    connectRoles();
    // The mapping's channel for one client: its datagrams come in through the shared socket.
    auto chan = tunnels().newChan("m1", "udp", "localhost", targetPort, stat);
    chan->udp = shared.socket;
    chan->udpAddr = loopbackAddress(*client.socket);
    chan->key = TunNet::addressKey(chan->udpAddr);
    tunnels().add(chan);
    ASSERT_TRUE(tunnels().attach(chan, near, "v:01234567", 9));
    ASSERT_TRUE(near->sendJSON(Msg::tunnelOpen, JSON::Value::object({{"host", "localhost"}, {"id", 9},
                                                                     {"port", targetPort}, {"proto", "udp"}})));
    auto reply = tunnels().waitReply(chan, near, 15000);
    ASSERT_TRUE(reply && JSON::bool_(*reply, "ok", false)) << (reply ? JSON::text(*reply) : "none");
    ASSERT_TRUE(tunnels().startChannel(chan));
    tunnels().releasePart(chan);

    Bytes datagram, from;
    for (const std::string text : {"one", "", "three"}) {
        EXPECT_EQ(tunnels().deliverDatagram("m1", chan->key, Data::bytes(text)), std::optional<bool>(true));
        ASSERT_EQ(target.socket->receive(10000, datagram, from), TunUdp::Received::datagram);
        EXPECT_EQ(Data::string(datagram), text);
        // The answer goes back to the client through the shared socket.
        ASSERT_TRUE(target.socket->sendTo(Data::bytes("re:" + text), from));
        Bytes sender;
        ASSERT_EQ(client.socket->receive(10000, datagram, sender), TunUdp::Received::datagram);
        EXPECT_EQ(Data::string(datagram), "re:" + text);
        EXPECT_EQ(sender, loopbackAddress(*shared.socket));
    }
    EXPECT_EQ(tunnels().deliverDatagram("m1", "1.2.3.4:5", Data::bytes("x")), std::nullopt);
    tunnels().closeTag("m1", "", true);
    ASSERT_TRUE(waitFor([&] { return listed() == 0; }));
    EXPECT_TRUE(waitFor([&] { return log().find("[端口映射] 控制端 关了 UDP localhost:" + std::to_string(targetPort) +
                                                "（收到 8 字节，发回 17 字节）") != std::string::npos; }))
        << log();
}

TEST_F(TunnelPumpsTest, AFullDatagramQueueDropsTheNewestAndTheSummarySaysSo) {
    // A controlled-side channel whose pumps never started: nothing drains its queue.
    auto chan = udpChan("", b.link, 4, true);
    chan->who = "控制端";
    for (size_t i = 0; i < TunChan::kUdpQueue; ++i) {
        ASSERT_EQ(tunnels().deliverDatagram("", "", Bytes{uint8_t(i)}), std::optional<bool>(true)) << i;
    }
    EXPECT_EQ(tunnels().deliverDatagram("", "", Bytes{0xff}), std::optional<bool>(false));
    {
        std::lock_guard<std::mutex> guard(chan->udpQ.mutex);
        EXPECT_EQ(chan->udpQ.items.back(), Bytes{uint8_t(TunChan::kUdpQueue - 1)});
    }
    tunnels().closeOwnedBy(b.link.get(), "连接断了");
    tunnels().releasePart(chan);
    EXPECT_NE(log().find("[端口映射] 控制端 关了 UDP 127.0.0.1:53（收到 0 字节，发回 0 字节，丢了 1 个数据报；连接断了）"),
              std::string::npos)
        << log();
    std::lock_guard<std::mutex> guard(chan->udpQ.mutex);
    EXPECT_TRUE(chan->udpQ.items.empty()) << "a closed channel keeps no datagrams";
}

TEST_F(TunnelPumpsTest, RefusalsNameTheirReason) {
    auto taken = tcpChan("", b.link, 77, true, true);
    struct Case {
        const char* what;
        std::string request;
        std::string error;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"id 0", R"({"host":"h","id":0,"port":1,"proto":"tcp"})", "通道编号不对", false},
        {"id too big", R"({"host":"h","id":4294967296,"port":1,"proto":"tcp"})", "通道编号不对", false},
        {"id negative", R"({"host":"h","id":-1,"port":1,"proto":"tcp"})", "通道编号不对", false},
        {"protocol", R"({"host":"h","id":1,"port":1,"proto":"sctp"})", "不认识的协议", false},
        {"blank in host", R"({"host":"a b","id":1,"port":1,"proto":"tcp"})", "目标地址不对", false},
        {"bracketed host", R"({"host":"[::1]","id":1,"port":1,"proto":"udp"})", "目标地址不对", false},
        {"port too big", R"({"host":"h","id":1,"port":70000,"proto":"tcp"})", "目标端口不对", false},
        {"port 0", R"({"host":"h","id":1,"port":0,"proto":"tcp"})", "目标端口不对", false},
        {"id in use", R"({"host":"h","id":77,"port":1,"proto":"tcp"})", "这个通道编号已经在用", false},
    };
    for (const auto& c : cases) {
        agentSide(c.request);
        const auto got = replies();
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(JSON::string(got[0], "error", ""), c.error) << c.what;
        EXPECT_FALSE(JSON::bool_(got[0], "ok", true)) << c.what;
        EXPECT_EQ(JSON::int_(got[0], "id", 1), JSON::int_(*JSON::parseObjectText(c.request), "id", 2)) << c.what;
    }
    EXPECT_EQ(listed(), 1u);
    // Switching tunnels off below would have the sweeper cut it.
    tunnels().closeOwnedBy(b.link.get(), "");

    agentSession->guest = true;
    agentSession->guestName = "访客\n甲";
    agentSide(R"({"id":"x"})");
    EXPECT_EQ(JSON::string(replies()[0], "error", ""), "临时访客不能用端口映射");
    EXPECT_NE(log().find("[端口映射] 访客 甲 要开 TCP 127.0.0.1:0，不给：临时访客不能用端口映射"), std::string::npos) << log();
    agentSession->guest = false;
    host->settings()->set("allowTunnel", false);
    host->settings()->set("allowControl", false);
    agentSide(R"({"host":"h","id":5,"port":1,"proto":"udp"})");
    EXPECT_EQ(JSON::string(replies()[0], "error", ""), "对方关掉了端口映射");
    EXPECT_NE(log().find("[端口映射] 控制端 要开 UDP h:1，不给：对方关掉了端口映射"), std::string::npos);
    host->settings()->set("allowTunnel", true);
    agentSide(R"({"host":"h","id":5,"port":1,"proto":"udp"})");
    EXPECT_EQ(JSON::string(replies()[0], "error", ""), "对方没有开启允许被控");
    host->settings()->set("allowControl", true);

    // A target nobody listens on: the dial's own words, after the dial.
    auto probe = TunListener::open("127.0.0.1", 0);
    ASSERT_TRUE(probe.listener);
    const int port = socketLocalPort(probe.listener->fd);
    probe.listener->close();
    agentSide(R"({"host":" 127.0.0.1 ","id":6,"port":)" + std::to_string(port) + R"(,"proto":"tcp"})");
    const auto dialled = replies(30000);
    ASSERT_EQ(dialled.size(), 1u);
    const std::string text = "127.0.0.1:" + std::to_string(port) + " 拒绝连接（没有程序在听）";
    EXPECT_EQ(JSON::text(dialled[0]), R"({"error":")" + text + R"(","id":6,"ok":false})");
    ASSERT_TRUE(waitFor([&] { return log().find("要开 TCP 127.0.0.1:" + std::to_string(port) + "，没成：" + text) !=
                                     std::string::npos; }));
    EXPECT_EQ(listed(), 0u);
}

TEST_F(TunnelPumpsTest, APeerOverrunningThePendingLimitIsCutOff) {
    RecordingLink a;
    auto view1 = std::make_shared<ViewSession>();
    view1->mode = "file";
    view1->link = a.link;
    auto chan = tcpChan("m1", a.link, 3);
    // No writer drains it here, so what is sent stays pending.
    const Bytes chunk = idBody(3, std::string(65536, 'x'));
    for (int i = 0; i < 31; ++i) tunnels().handleViewerMessage(*view1, Msg::tunnelData, chunk);
    tunnels().handleViewerMessage(*view1, Msg::tunnelData, idBody(3));
    tunnels().handleViewerMessage(*view1, Msg::tunnelData, idBody(3, std::string(65536 - 52, 'y')));
    {
        std::lock_guard<std::mutex> guard(tunnels().lock);
        EXPECT_EQ(chan->pend.size(), Tunnels::kPendMax - 52);
    }
    EXPECT_TRUE(chan->live);
    tunnels().handleViewerMessage(*view1, Msg::tunnelData, idBody(3, std::string(100, 'z')));
    EXPECT_FALSE(chan->live);
    EXPECT_EQ(chan->why, "对方发得太快");
    EXPECT_EQ(closesOf(a.sent()), (std::vector<Close>{{3, "对方发得太快", true}}));
    EXPECT_EQ(endsSeen(), (std::vector<std::pair<std::string, std::string>>{{"m1", "对方发得太快"}}));
}

TEST_F(TunnelPumpsTest, ControllingSideOperationsKeepTheirLimits) {
    RecordingLink a, c;
    std::vector<std::shared_ptr<TunChan>> made;
    auto fresh = [&](const std::string& tag, const char* proto = "tcp") {
        auto chan = tunnels().newChan(tag, proto, "h", 1, stat);
        tunnels().add(chan);
        made.push_back(chan);
        return chan;
    };
    for (uint32_t i = 1; i <= 64; ++i) ASSERT_TRUE(tunnels().attach(fresh("m1"), a.link, "v:a", i));
    EXPECT_FALSE(tunnels().attach(fresh("m1"), a.link, "v:a", 65)) << "64 per link";
    for (uint32_t i = 1; i <= 64; ++i) ASSERT_TRUE(tunnels().attach(fresh("m2"), c.link, "v:c", i));
    RecordingLink d;
    EXPECT_FALSE(tunnels().attach(fresh("m3"), d.link, "v:d", 1)) << "128 in the service";
    EXPECT_EQ(tunnels().countTag("m1"), 65u);
    EXPECT_EQ(tunnels().closeTag("m2", "", false), 64u);
    auto closed = made.back();
    {
        std::lock_guard<std::mutex> guard(tunnels().lock);
        tunnels().closeLocked(*closed, "", false);
    }
    EXPECT_FALSE(tunnels().attach(closed, d.link, "v:d", 1)) << "a closed channel binds no more";

    // The newest channel of a client takes its datagrams; a full queue drops them.
    auto older = fresh("u1", "udp");
    auto newer = fresh("u1", "udp");
    for (auto& chan : {older, newer}) chan->key = "1.2.3.4:5";
    for (size_t i = 0; i < TunChan::kUdpQueue; ++i) {
        EXPECT_EQ(tunnels().deliverDatagram("u1", "1.2.3.4:5", Bytes{1}), std::optional<bool>(true));
    }
    EXPECT_EQ(tunnels().deliverDatagram("u1", "1.2.3.4:5", Bytes{2}), std::optional<bool>(false));
    EXPECT_EQ(newer->dropped, 1);
    EXPECT_EQ(older->udpQ.items.size(), 0u);
    EXPECT_EQ(tunnels().deliverDatagram("u1", "9.9.9.9:9", Bytes{1}), std::nullopt);

    // A reply that came before the wait is kept; a closed channel ends the wait at once.
    auto waiting = fresh("w");
    ASSERT_TRUE(tunnels().attach(waiting, d.link, "v:d", 200));
    auto view1 = std::make_shared<ViewSession>();
    view1->mode = "file";
    view1->link = d.link;
    tunnels().handleViewerMessage(*view1, Msg::tunnelOpen, Data::bytes(R"({"id":200,"ok":true})"));
    EXPECT_TRUE(tunnels().waitReply(waiting, d.link, 15000));
    auto never = fresh("w");
    ASSERT_TRUE(tunnels().attach(never, d.link, "v:d", 201));
    tunnels().closeTag("w", "", false);
    const int64_t start = Clock::ms();
    EXPECT_FALSE(tunnels().waitReply(never, d.link, 15000));
    EXPECT_LT(Clock::ms() - start, 10000);
}

}  // namespace
}  // namespace qxvell::test
