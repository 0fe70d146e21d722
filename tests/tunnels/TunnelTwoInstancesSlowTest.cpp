// Channels between two instances of the program signed in to one account at the services on
// loopback: A's tool connection to B carries them, B dials targets on its own loopback, and a
// controller of the test's own speaks the tunnel messages raw where A's side would not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tunnels/TunnelSockets.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/LoopbackServers.h"
#include "support/TestController.h"
#include "support/TunnelPeer.h"
#include "support/TwoInstances.h"
#include "tunnels/TwoInstancesWaits.h"

namespace qxvell::test {
namespace {

using Obj = JSON::Value;

class TunnelTwoInstancesSlowTest : public ::testing::Test {
protected:
    void SetUp() override { startPair(false); }
    void TearDown() override {
        peer.reset();
        roads.clear();
        pair.reset();
        Log::resetForTesting();
    }

    void startPair(bool lan) {
        peer.reset();
        pair = std::make_unique<TwoInstances>();
        ASSERT_TRUE(pair->startSignedIn(true, lan)) << pair->error();
        ASSERT_TRUE(pair->waitReady()) << pair->error();
        bId = pair->b().deviceId;
    }

    // A's tool connection to `id`, carrying a tunnel peer, as a port mapping would use it.
    void peerTo(const std::string& id) {
        auto [session, error] = pair->hostA().tools()->connect(id);
        ASSERT_TRUE(session) << error;
        peer = std::make_unique<TunnelPeer>(pair->hostA(), session);
    }

    // A controller of the test's own on a file session to B, greeted; its index in `roads`.
    TestController& controller(const TestController::RoadOptions& options = fileMode()) {
        roads.push_back(TestController::connectThrough(pair->hostA(), bId, options));
        auto& road = roads.back();
        EXPECT_TRUE(road.controller) << road.failure;
        if (!road.controller) throw std::runtime_error("no road");
        EXPECT_TRUE(road.controller->send(Msg::hello, Bytes{}));
        EXPECT_TRUE(road.controller->nextOfKind(Msg::welcome, 15000));
        return *road.controller;
    }
    static TestController::RoadOptions fileMode() {
        TestController::RoadOptions options;
        options.mode = "file";
        return options;
    }
    // The reply to a raw open request; null when none came.
    static Obj ask(TestController& c, const Obj& request) {
        EXPECT_TRUE(c.sendJSON(Msg::tunnelOpen, request));
        auto reply = c.nextOfKind(Msg::tunnelOpen, 30000);
        if (!reply) return Obj();
        return JSON::parseObject(reply->body).value_or(Obj());
    }
    static Obj openRequest(int64_t id, const std::string& proto, const std::string& host, int64_t port) {
        return Obj::object({{"host", host}, {"id", id}, {"port", port}, {"proto", proto}});
    }
    static Bytes data(uint32_t id, ByteView bytes = {}) {
        Bytes body;
        Data::appendU32BE(body, id);
        body.insert(body.end(), bytes.begin(), bytes.end());
        return body;
    }
    std::shared_ptr<TunChan> bChannel() {
        auto& tunnels = *pair->hostB().tunnels();
        std::lock_guard<std::mutex> guard(tunnels.lock);
        return tunnels.chans.empty() ? nullptr : tunnels.chans.front();
    }
    std::string aName() { return pair->hostB().account()->deviceField(pair->a().deviceId, "name"); }

    std::unique_ptr<TwoInstances> pair;
    std::unique_ptr<TunnelPeer> peer;
    std::vector<TestController::Road> roads;
    std::string bId;
};

TEST_F(TunnelTwoInstancesSlowTest, SixtyFourMiBThroughATcpChannelComeBackIntactWithinTheWindow) {
    LoopbackTcpServer echo(TcpRole::echo);
    peerTo(bId);
    EXPECT_FALSE(peer->session().lan) << "the account's road carries tunnels";
    auto channel = peer->openTcp("127.0.0.1", echo.port());
    ASSERT_TRUE(channel.ok()) << channel.error << " " << channel.reply;
    EXPECT_EQ(channel.reply, Obj::object({{"id", int64_t(channel.chan->id)}, {"ok", true}}));
    std::shared_ptr<TunChan> far;
    ASSERT_TRUE(waitFor([&] { return (far = bChannel()) != nullptr; }));

    constexpr size_t kTotal = size_t(64) << 20;
    const Bytes sent = noise(kTotal, 62);
    std::atomic<bool> done{false};
    std::atomic<int64_t> mostUnacked{0};
    NamedThread watcher("test-unacked", [&] {
        auto& a = *pair->hostA().tunnels();
        auto& b = *pair->hostB().tunnels();
        while (!done) {
            int64_t most = 0;
            {
                std::lock_guard<std::mutex> guard(a.lock);
                most = channel.chan->unacked;
            }
            {
                std::lock_guard<std::mutex> guard(b.lock);
                most = std::max(most, far->unacked);
            }
            if (most > mostUnacked) mostUnacked = most;
            sleepMs(1);
        }
    });
    NamedThread writer("test-writer", [&] {
        for (size_t at = 0; at < kTotal; at += 1 << 20) {
            if (!channel.tcp->write(ByteView(sent).subspan(at, 1 << 20))) return;
        }
    });
    Bytes back;
    back.reserve(kTotal);
    const int64_t started = Clock::ms();
    while (back.size() < kTotal) {
        auto got = channel.tcp->read(std::min<size_t>(kTotal - back.size(), 1 << 20), 60000);
        if (!got || got->empty()) break;
        back.insert(back.end(), got->begin(), got->end());
    }
    const int64_t took = Clock::ms() - started;
    writer.join();
    done = true;
    watcher.join();
    ASSERT_EQ(back.size(), kTotal);
    EXPECT_EQ(Hash::sha256(back), Hash::sha256(sent));
    EXPECT_GT(mostUnacked.load(), 0);
    EXPECT_LE(mostUnacked.load(), Tunnels::kWindow);
    std::printf("[ measured ] 64 MiB each way in %lld ms; most unacknowledged %lld bytes\n", (long long)took,
                (long long)mostUnacked.load());
    {
        auto& b = *pair->hostB().tunnels();
        std::lock_guard<std::mutex> guard(b.lock);
        EXPECT_EQ(far->down, int64_t(kTotal));
        EXPECT_EQ(far->up, int64_t(kTotal));
    }
    // The client's end closes the channel on both sides, and B sums it up.
    channel.tcp->close();
    EXPECT_TRUE(waitFor([&] { return listed(pair->hostA()) == 0 && listed(pair->hostB()) == 0; }));
    EXPECT_TRUE(logHas("[端口映射] " + aName() + " 关了 TCP 127.0.0.1:" + std::to_string(echo.port()) + "（收到 67108864 字节，发回 67108864 字节）"))
        << readLog();
    EXPECT_NE(readLog().find("[端口映射] " + aName() + " 开了 TCP 127.0.0.1:" + std::to_string(echo.port())), std::string::npos);
}

TEST_F(TunnelTwoInstancesSlowTest, AThousandDatagramsEmptyOnesIncludedEchoBackInOrder) {
    UdpEchoServer echo;
    peerTo(bId);
    auto channel = peer->openUdp("localhost", echo.port());
    ASSERT_TRUE(channel.ok()) << channel.error << " " << channel.reply;
    std::mt19937 random(1000);
    std::vector<Bytes> sent;
    for (int i = 0; i < 1000; ++i) {
        const size_t size = i % 10 == 0 ? 0 : i % 97 == 1 ? 65000 : random() % 1400;
        sent.push_back(size == 0 ? Bytes{} : noise(size, uint32_t(i)));
    }
    // A few at a time, well inside every queue on the way, so loopback drops none.
    constexpr size_t kBurst = 8;
    std::vector<Bytes> back;
    for (size_t at = 0; at < sent.size(); at += kBurst) {
        const size_t end = std::min(sent.size(), at + kBurst);
        for (size_t i = at; i < end; ++i) ASSERT_TRUE(channel.udp->send(sent[i])) << i;
        while (back.size() < end) {
            Bytes datagram, from;
            const auto got = channel.udp->receive(30000, datagram, from);
            ASSERT_EQ(got, TunUdp::Received::datagram) << "after " << back.size();
            back.push_back(std::move(datagram));
        }
    }
    ASSERT_EQ(back.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(back[i], sent[i]) << "datagram " << i;
    auto far = bChannel();
    ASSERT_TRUE(far);
    std::lock_guard<std::mutex> guard(pair->hostB().tunnels()->lock);
    EXPECT_EQ(far->dropped, 0);
    EXPECT_EQ(channel.chan->dropped, 0);
}

TEST_F(TunnelTwoInstancesSlowTest, RefusalsReachTheControllerInTheirOwnWords) {
    auto& c = controller();
    // A UDP target needs nobody listening to be dialled.
    UdpEchoServer udp;
    const int port = udp.port();
    ASSERT_EQ(ask(c, openRequest(7, "udp", "127.0.0.1", port)), Obj::object({{"id", 7}, {"ok", true}}));
    struct Case {
        const char* what;
        Obj request;
        const char* error;
    };
    const Case cases[] = {
        {"id 0", openRequest(0, "tcp", "127.0.0.1", port), "通道编号不对"},
        {"id past 32 bits", openRequest(4294967296, "tcp", "127.0.0.1", port), "通道编号不对"},
        {"protocol", openRequest(1, "sctp", "127.0.0.1", port), "不认识的协议"},
        {"host", openRequest(1, "tcp", "a b", port), "目标地址不对"},
        {"port", openRequest(1, "tcp", "127.0.0.1", 70000), "目标端口不对"},
        {"id in use", openRequest(7, "udp", "127.0.0.1", port), "这个通道编号已经在用"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.what);
        const Obj reply = ask(c, one.request);
        EXPECT_EQ(JSON::string(reply, "error", ""), one.error) << reply;
        EXPECT_FALSE(JSON::bool_(reply, "ok", true));
        EXPECT_EQ(reply.get("id"), one.request.get("id"));
    }

    // A closed port: the dial's own words, and B logs the failed open.
    int closed = 0;
    {
        auto probe = TunListener::open("127.0.0.1", 0);
        ASSERT_TRUE(probe.listener);
        std::lock_guard<std::mutex> guard(probe.listener->lock);
        closed = socketLocalPort(probe.listener->fd);
    }
    const std::string text = "127.0.0.1:" + std::to_string(closed) + " 拒绝连接（没有程序在听）";
    EXPECT_EQ(ask(c, openRequest(8, "tcp", "127.0.0.1", closed)), Obj::object({{"error", text}, {"id", 8}, {"ok", false}}));
    EXPECT_TRUE(logHas("[端口映射] " + aName() + " 要开 TCP 127.0.0.1:" + std::to_string(closed) + "，没成：" + text))
        << readLog();

    // Switched off on B.
    pair->hostB().settings()->set("allowTunnel", false);
    EXPECT_EQ(JSON::string(ask(c, openRequest(9, "udp", "127.0.0.1", port)), "error", ""), "对方关掉了端口映射");
    EXPECT_TRUE(logHas("，不给：对方关掉了端口映射"));
    // Switching off cuts the open channel too, once the sweeper sees it.
    ASSERT_TRUE(waitFor([&] { return listed(pair->hostB()) == 0; }));
    auto cut = c.nextOfKind(Msg::tunnelClose, 30000);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->body, data(7, JSON::encode(Obj::object({{"error", "对方关掉了端口映射"}}))));
    pair->hostB().settings()->set("allowTunnel", true);

    // 64 on one link, 128 in the service.
    for (int64_t id = 100; id < 164; ++id) c.sendJSON(Msg::tunnelOpen, openRequest(id, "udp", "127.0.0.1", port));
    for (int i = 0; i < 64; ++i) {
        auto reply = c.nextOfKind(Msg::tunnelOpen, 30000);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(JSON::bool_(JSON::parseObject(reply->body).value_or(Obj()), "ok", false)) << std::string(reply->body.begin(), reply->body.end());
    }
    EXPECT_EQ(JSON::string(ask(c, openRequest(164, "udp", "127.0.0.1", port)), "error", ""), "同时连接太多了（最多 64 条）");
    auto& second = controller();
    for (int64_t id = 1; id <= 64; ++id) {
        ASSERT_TRUE(JSON::bool_(ask(second, openRequest(id, "udp", "127.0.0.1", port)), "ok", false)) << id;
    }
    auto& third = controller();
    EXPECT_EQ(JSON::string(ask(third, openRequest(1, "udp", "127.0.0.1", port)), "error", ""), "同时连接太多了");
    EXPECT_EQ(listed(pair->hostB()), 128u);
}

TEST_F(TunnelTwoInstancesSlowTest, GuestsAndLanDirectSessionsAreRefusedAndLogged) {
    // A guest: A asks the service with B's code and password, as a controller of another account would.
    ASSERT_TRUE(JSON::bool_(pair->hostB().access()->refresh("1d"), "success", false));
    Obj state;
    {
        std::lock_guard<std::mutex> guard(pair->hostB().access()->lock);
        state = pair->hostB().access()->state;
    }
    auto& viewer = *pair->hostA().viewer();
    const Obj joined = viewer.connectGuest(JSON::string(state, "code", ""), JSON::string(state, "password", ""));
    ASSERT_TRUE(JSON::bool_(joined, "success", false)) << joined;
    TestController::RoadOptions guest = fileMode();
    {
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        guest.guest = JSON::string(viewer.guests[bId], "grant", "");
        guest.pairKey = JSON::string(viewer.guests[bId], "key", "");
    }
    auto& c = controller(guest);
    const Obj reply = ask(c, openRequest(1, "tcp", "127.0.0.1", 22));
    EXPECT_EQ(reply, Obj::object({{"error", "临时访客不能用端口映射"}, {"id", 1}, {"ok", false}}));
    EXPECT_TRUE(logHas(" 要开 TCP 127.0.0.1:22，不给：临时访客不能用端口映射")) << readLog();
    roads.clear();

    // Paired on the local network: the session comes straight, and is refused the same way.
    startPair(true);
    const std::string bLan = pair->pairOverLan();
    ASSERT_FALSE(bLan.empty()) << pair->error();
    peerTo(bLan);
    EXPECT_TRUE(peer->session().lan);
    LoopbackTcpServer echo(TcpRole::echo);
    const auto refused = peer->openTcp("127.0.0.1", echo.port());
    EXPECT_EQ(refused.error, "临时访客不能用端口映射");
    EXPECT_EQ(echo.accepted(), 0u);
    EXPECT_TRUE(logHas(" 要开 TCP 127.0.0.1:" + std::to_string(echo.port()) + "，不给：临时访客不能用端口映射"));
    EXPECT_EQ(listed(pair->hostA()), 0u);
    EXPECT_EQ(listed(pair->hostB()), 0u);
}

TEST_F(TunnelTwoInstancesSlowTest, AControllerThatIgnoresTheWindowIsCutOffWithBoundedPending) {
    LoopbackTcpServer sink(TcpRole::sink);
    auto& c = controller();
    ASSERT_EQ(ask(c, openRequest(5, "tcp", "127.0.0.1", sink.port())), Obj::object({{"id", 5}, {"ok", true}}));
    ASSERT_TRUE(waitFor([&] { return sink.accepted() == 1; }));
    auto far = bChannel();
    ASSERT_TRUE(far);
    std::atomic<bool> done{false};
    std::atomic<int64_t> mostPending{0};
    NamedThread watcher("test-pending", [&] {
        auto& b = *pair->hostB().tunnels();
        while (!done) {
            int64_t pending = 0;
            {
                std::lock_guard<std::mutex> guard(b.lock);
                pending = int64_t(far->pend.size());
            }
            if (pending > mostPending) mostPending = pending;
            sleepMs(1);
        }
    });
    // 64 KiB bodies, never waiting for an acknowledgement, until B says stop or 64 MiB went.
    const Bytes chunk = data(5, noise(65536, 5));
    int64_t sentBytes = 0;
    std::optional<Link::Message> closed;
    for (int i = 0; i < 1024 && !closed; ++i) {
        if (!c.send(Msg::tunnelData, chunk)) break;
        sentBytes += 65536;
        while (auto m = c.next(0)) {
            if (m->kind == Msg::tunnelClose) closed = m;
        }
    }
    if (!closed) closed = c.nextOfKind(Msg::tunnelClose, 30000);
    done = true;
    watcher.join();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->body, data(5, JSON::encode(Obj::object({{"error", "对方发得太快"}}))));
    {
        std::lock_guard<std::mutex> guard(pair->hostB().tunnels()->lock);
        EXPECT_FALSE(far->live);
        EXPECT_EQ(far->why, "对方发得太快");
    }
    EXPECT_LE(mostPending.load(), int64_t(Tunnels::kPendMax));
    std::printf("[ measured ] cut off after %lld bytes sent; most pending on B %lld bytes\n", (long long)sentBytes,
                (long long)mostPending.load());
    EXPECT_TRUE(logHas("[端口映射] " + aName() + " 关了 TCP 127.0.0.1:" + std::to_string(sink.port()) + "（收到 "));
    EXPECT_TRUE(logHas("；对方发得太快）"));
    EXPECT_EQ(listed(pair->hostB()), 0u);
}

TEST_F(TunnelTwoInstancesSlowTest, AGracefulCloseLetsPendingDataDrainBeforeTheSocketCloses) {
    LoopbackTcpServer collector(TcpRole::collect);
    auto& c = controller();
    ASSERT_EQ(ask(c, openRequest(3, "tcp", "127.0.0.1", collector.port())), Obj::object({{"id", 3}, {"ok", true}}));
    // One window's worth, and the close right behind it.
    const Bytes sent = noise(size_t(Tunnels::kWindow), 3);
    for (size_t at = 0; at < sent.size(); at += Tunnels::kReadMax) {
        ASSERT_TRUE(c.send(Msg::tunnelData, data(3, ByteView(sent).subspan(at, Tunnels::kReadMax))));
    }
    ASSERT_TRUE(c.send(Msg::tunnelClose, data(3)));
    const auto got = collector.collected(30000);
    ASSERT_TRUE(got) << "the target's connection never ended";
    EXPECT_EQ(got->size(), sent.size());
    EXPECT_TRUE(*got == sent);
    EXPECT_TRUE(waitFor([&] { return listed(pair->hostB()) == 0; }));
}

TEST_F(TunnelTwoInstancesSlowTest, EndingTheSessionClosesEveryChannelOnBothSides) {
    LoopbackTcpServer echo(TcpRole::echo);
    UdpEchoServer udp;
    peerTo(bId);
    std::vector<TunnelPeer::Channel> channels;
    for (int i = 0; i < 3; ++i) channels.push_back(peer->openTcp("127.0.0.1", echo.port()));
    for (int i = 0; i < 2; ++i) channels.push_back(peer->openUdp("127.0.0.1", udp.port()));
    for (auto& channel : channels) ASSERT_TRUE(channel.ok()) << channel.error;
    // Five bytes each way through every channel.
    const Bytes hello = Data::bytes("hello");
    for (auto& channel : channels) {
        if (channel.tcp) {
            ASSERT_TRUE(channel.tcp->write(hello));
            EXPECT_EQ(channel.tcp->readExact(5, 30000), hello);
        } else {
            ASSERT_TRUE(channel.udp->send(hello));
            Bytes datagram, from;
            ASSERT_EQ(channel.udp->receive(30000, datagram, from), TunUdp::Received::datagram);
            EXPECT_EQ(datagram, hello);
        }
    }
    ASSERT_EQ(listed(pair->hostA()), 5u);
    ASSERT_EQ(listed(pair->hostB()), 5u);

    const int64_t ended = Clock::ms();
    peer->session().link.get()->close();
    // Each side's own cadence ends them (A's sweeper every 500 ms, B when its session ends); the
    // guard is only against a hang.
    ASSERT_TRUE(waitFor([&] { return listed(pair->hostA()) == 0 && listed(pair->hostB()) == 0; }));
    const int64_t took = Clock::ms() - ended;
    std::printf("[ measured ] every channel closed on both sides %lld ms after the session ended\n", (long long)took);
    RecordProperty("closedAfterMs", std::to_string(took));
    for (auto& channel : channels) {
        if (!channel.tcp) continue;
        EXPECT_FALSE(channel.tcp->read(1, 30000)) << "the local client was not let go";
    }
    const std::string tcp = "[端口映射] " + aName() + " 关了 TCP 127.0.0.1:" + std::to_string(echo.port()) +
                            "（收到 5 字节，发回 5 字节；连接断了）";
    const std::string dgram = "[端口映射] " + aName() + " 关了 UDP 127.0.0.1:" + std::to_string(udp.port()) +
                              "（收到 5 字节，发回 5 字节；连接断了）";
    // The summaries come once each channel's last pump ended, within a wait slice.
    EXPECT_TRUE(waitFor([&] {
        const std::string log = readLog();
        return countIn(log, tcp) >= 3 && countIn(log, dgram) >= 2;
    })) << readLog();
    const std::string log = readLog();
    EXPECT_EQ(countIn(log, tcp), 3u) << log;
    EXPECT_EQ(countIn(log, dgram), 2u) << log;
}

}  // namespace
}  // namespace qxvell::test
