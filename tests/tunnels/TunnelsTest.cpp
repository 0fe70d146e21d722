// The channel table: dispatch of the tunnel kinds on both sides, closing in every form, stop,
// the statistics document and the developer switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "tunnels/TunnelFixture.h"

namespace qxvell::test {
namespace {

class TunnelsTest : public TunnelFixture {
protected:
    void SetUp() override {
        TunnelFixture::SetUp();
        make(false, true);
        recordEnds();
        view = std::make_shared<ViewSession>();
        view->mode = "file";
        view->link = a.link;
        agentSession = std::make_shared<AgentSession>();
        agentSession->mode = "file";
        agentSession->link = b.link;
    }
    void viewer(uint8_t kind, const Bytes& body) { tunnels().handleViewerMessage(*view, kind, body); }
    void agentSide(uint8_t kind, const Bytes& body) { tunnels().handleAgentMessage(*agentSession, kind, body); }
    int64_t unacked(const std::shared_ptr<TunChan>& chan) {
        std::lock_guard<std::mutex> guard(tunnels().lock);
        return chan->unacked;
    }
    void setUnacked(const std::shared_ptr<TunChan>& chan, int64_t value) {
        std::lock_guard<std::mutex> guard(tunnels().lock);
        chan->unacked = value;
    }

    RecordingLink a, b;
    std::shared_ptr<ViewSession> view;
    std::shared_ptr<AgentSession> agentSession;
};

TEST_F(TunnelsTest, AcknowledgementsLowerOnlyTheMatchingChannelAndNeverBelowZero) {
    auto onA = tcpChan("m1", a.link, 5);
    auto onB = tcpChan("", b.link, 5, true, true);
    struct Case {
        const char* what;
        bool viewerSide;
        Bytes body;
        int64_t wantA, wantB;
    };
    const Bytes ack = ackBody(5, 10);
    const std::vector<Case> cases = {
        {"part of the window", true, ackBody(5, 30), 70, 100},
        {"more than is out", true, ackBody(5, 1000), 0, 100},
        {"the other link's channel", false, ackBody(5, 65536), 100, 0},
        {"an id nobody uses", true, ackBody(6, 10), 100, 100},
        {"seven bytes", true, Bytes(ack.begin(), ack.end() - 1), 100, 100},
    };
    for (const auto& c : cases) {
        setUnacked(onA, 100);
        setUnacked(onB, 100);
        if (c.viewerSide) {
            viewer(Msg::tunnelAck, c.body);
        } else {
            agentSide(Msg::tunnelAck, c.body);
        }
        EXPECT_EQ(unacked(onA), c.wantA) << c.what;
        EXPECT_EQ(unacked(onB), c.wantB) << c.what;
    }
    EXPECT_TRUE(a.sent().empty());
    EXPECT_TRUE(b.sent().empty());
}

TEST_F(TunnelsTest, MalformedAndUnmatchedMessagesChangeNothingAndGetNoAnswer) {
    auto chan = tcpChan("m1", a.link, 7);
    setUnacked(chan, 100);
    const std::vector<std::pair<uint8_t, Bytes>> inputs = {
        {Msg::tunnelAck, Bytes(7, 0)},
        {Msg::tunnelData, Bytes{0, 0, 0}},
        {Msg::tunnelOpen, Bytes{}},
        {Msg::tunnelOpen, Data::bytes("[1,2]")},
        {Msg::tunnelOpen, Data::bytes("{\"id\":7")},
        {Msg::tunnelClose, Bytes{0, 0, 7}},
        {Msg::tunnelClose, idBody(8, "{\"error\":\"x\"}")},
        {Msg::tunnelOpen, Data::bytes("{\"id\":9,\"ok\":false}")},
        {Msg::tunnelAck + 1, idBody(7)},
    };
    for (const auto& [kind, body] : inputs) {
        viewer(kind, body);
        // An object in a 117 is an open request to the controlled side, which answers it.
        if (kind != Msg::tunnelOpen || !JSON::parseObject(body)) agentSide(kind, body);
    }
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(unacked(chan), 100);
    EXPECT_FALSE(chan->tcp->isClosed());
    EXPECT_TRUE(a.sent().empty());
    EXPECT_TRUE(b.sent().empty());
    EXPECT_TRUE(endsSeen().empty());
}

TEST_F(TunnelsTest, TheSameIdOnTwoLinksIsTwoChannels) {
    auto onA = tcpChan("m1", a.link, 5);
    auto onB = tcpChan("", b.link, 5, true, true);
    EXPECT_EQ(listed(), 2u);
    agentSide(Msg::tunnelClose, idBody(5));
    EXPECT_TRUE(onA->live);
    EXPECT_FALSE(onB->live);
    EXPECT_EQ(endsSeen(), (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
    EXPECT_FALSE(onA->tcp->isClosed());
}

TEST_F(TunnelsTest, OpenRepliesReachTheirWaiterAndUnwaitedPositiveOnesAreClosed) {
    // Bound and waiting for its reply, not started.
    auto waiting = tcpChan("m1", a.link, 3, false);
    viewer(Msg::tunnelOpen, Data::bytes(R"({"id":5,"ok":true})"));
    viewer(Msg::tunnelOpen, Data::bytes(R"({"id":6,"ok":false,"error":"no"})"));
    viewer(Msg::tunnelOpen, Data::bytes(R"({"id":3,"ok":true})"));
    EXPECT_TRUE(waiting->replied.try_acquire());
    {
        std::lock_guard<std::mutex> guard(tunnels().lock);
        ASSERT_TRUE(waiting->reply);
        EXPECT_TRUE(JSON::bool_(*waiting->reply, "ok", false));
    }
    // A second reply for the same channel is one nobody waits for.
    viewer(Msg::tunnelOpen, Data::bytes(R"({"id":3,"ok":true,"again":1})"));
    EXPECT_EQ(closesOf(a.sent()), (std::vector<Close>{{5, "", false}, {3, "", false}}));
    EXPECT_FALSE(waiting->replied.try_acquire());
    EXPECT_TRUE(waiting->live);
}

TEST_F(TunnelsTest, ACloseFromThePeerEndsTheChannelWithItsReason) {
    const std::string longReason = std::string(150, 'x') + std::string(150, 'y');
    const std::string chinese(120, 'z');
    struct Case {
        const char* what;
        std::string body;
        std::string reason;
    };
    std::string cut = std::string(150, 'x') + std::string(50, 'y');
    std::string han;
    for (int i = 0; i < 250; ++i) han += "断";
    std::string hanCut;
    for (int i = 0; i < 200; ++i) hanCut += "断";
    const std::vector<Case> cases = {
        {"a reason", R"({"error":"x"})", "x"},
        {"no body", "", ""},
        {"a text instead of an object", R"("x")", ""},
        {"not JSON", "{", ""},
        {"a number as reason", R"({"error":12})", "12"},
        {"300 characters", "{\"error\":\"" + longReason + "\"}", cut},
        {"250 Chinese characters", "{\"error\":\"" + han + "\"}", hanCut},
        {"control characters", R"({"error":"a\nb\u0007c\u0085d"})", "a b c d"},
    };
    uint32_t id = 10;
    for (const auto& c : cases) {
        ends.clear();
        auto chan = tcpChan("m1", a.link, ++id);
        viewer(Msg::tunnelClose, idBody(id, c.body));
        EXPECT_FALSE(chan->live) << c.what;
        EXPECT_EQ(chan->why, c.reason) << c.what;
        EXPECT_EQ(endsSeen(), (std::vector<std::pair<std::string, std::string>>{{"m1", c.reason}})) << c.what;
        // A second close finds nothing.
        viewer(Msg::tunnelClose, idBody(id));
        EXPECT_EQ(endsSeen().size(), 1u) << c.what;
    }
    EXPECT_TRUE(a.sent().empty());
    EXPECT_EQ(stat->conns, 0);
    EXPECT_EQ(tunnels().closedCount, int64_t(cases.size()));
}

TEST_F(TunnelsTest, AGracefulCloseLeavesTheSocketToDrainUntilItsDeadline) {
    auto ready = tcpChan("m1", a.link, 1);
    auto notReady = tcpChan("m1", a.link, 2, false);
    const int64_t closedAt = Clock::ms();
    viewer(Msg::tunnelClose, idBody(1, R"({"error":"bye"})"));
    viewer(Msg::tunnelClose, idBody(2));
    EXPECT_TRUE(notReady->tcp->isClosed()) << "nothing to drain before the pumps run";
    EXPECT_FALSE(notReady->flush);
    ASSERT_FALSE(ready->tcp->isClosed());
    EXPECT_TRUE(ready->flush);
    // What was pending still reaches the local client.
    ASSERT_TRUE(ready->tcp->write(Data::bytes("pending")));
    auto got = peers[0]->readExact(7, 10000);
    ASSERT_TRUE(got);
    EXPECT_EQ(Data::string(*got), "pending");
    EXPECT_TRUE(tunnels().sweep(closedAt + Tunnels::kFlushMs - 1000));
    EXPECT_FALSE(ready->tcp->isClosed());
    EXPECT_TRUE(tunnels().sweep(Clock::ms() + Tunnels::kFlushMs));
    EXPECT_TRUE(ready->tcp->isClosed());
    EXPECT_FALSE(peers[0]->read(16, 10000)) << "the client sees the end";
}

TEST_F(TunnelsTest, BulkClosesTellBoundPeersAndReportEveryEnd) {
    RecordingLink c;
    auto one = tcpChan("m1", a.link, 1);
    auto unbound = tcpChan("m1", nullptr, 0, false);
    auto two = udpChan("m1", c.link, 2);
    auto other = tcpChan("m2", a.link, 3);
    EXPECT_EQ(tunnels().closeTag("m1", "映射删了", true), 3u);
    EXPECT_EQ(closesOf(a.sent()), (std::vector<Close>{{1, "映射删了", true}}));
    EXPECT_EQ(closesOf(c.sent()), (std::vector<Close>{{2, "映射删了", true}}));
    EXPECT_EQ(endsSeen().size(), 3u);
    for (const auto& chan : {one, unbound, two}) EXPECT_FALSE(chan->live);
    EXPECT_TRUE(one->tcp->isClosed());
    EXPECT_TRUE(unbound->tcp->isClosed());
    {
        std::lock_guard<std::mutex> guard(two->udp->lock);
        EXPECT_EQ(two->udp->fd, -1);
    }
    {
        std::lock_guard<std::mutex> guard(two->udpQ.mutex);
        EXPECT_TRUE(two->udpQ.shut);
    }
    EXPECT_EQ(stat->conns, 1);
    EXPECT_EQ(tunnels().closeTag("m1", "again", true), 0u);
    EXPECT_EQ(endsSeen().size(), 3u);

    // The session's end: its link is gone, so nothing is sent.
    auto agentChan = tcpChan("", b.link, 9, true, true);
    EXPECT_EQ(tunnels().closeOwnedBy(b.link.get(), "连接断了"), 1u);
    EXPECT_EQ(agentChan->why, "连接断了");
    EXPECT_TRUE(b.sent().empty());
    EXPECT_TRUE(other->live);
    EXPECT_EQ(tunnels().closeOwnedBy(nullptr, "x"), 0u);
}

TEST_F(TunnelsTest, StopClosesEveryChannelAndTellsOnlyBoundPeers) {
    auto ready = tcpChan("m1", a.link, 1);
    auto bound = tcpChan("m2", a.link, 2, false);
    auto unbound = tcpChan("m3", nullptr, 0, false);
    auto agentChan = tcpChan("", b.link, 4, true, true);
    auto closed = tcpChan("m4", a.link, 5);
    EXPECT_EQ(tunnels().closeTag("m4", "", false), 1u);
    ends.clear();
    tunnels().stop();
    EXPECT_FALSE(tunnels().running);
    EXPECT_EQ(closesOf(a.sent()), (std::vector<Close>{{1, "", false}, {2, "", false}}));
    EXPECT_EQ(closesOf(b.sent()), (std::vector<Close>{{4, "", false}}));
    EXPECT_EQ(endsSeen(), (std::vector<std::pair<std::string, std::string>>{{"m1", ""}, {"m2", ""}, {"m3", ""}, {"", ""}}));
    EXPECT_EQ(listed(), 0u);
    for (const auto& chan : {ready, bound, unbound, agentChan}) EXPECT_TRUE(chan->tcp->isClosed());
    EXPECT_FALSE(tunnels().sweep(Clock::ms())) << "a stopped service sweeps no more";
}

TEST_F(TunnelsTest, StatisticsListEveryChannelAndTheTotals) {
    tcpChan("m1", a.link, 1);
    auto agentChan = udpChan("", b.link, 4, true);
    {
        std::lock_guard<std::mutex> guard(tunnels().lock);
        agentChan->up = 12;
        agentChan->down = 34;
        agentChan->dropped = 1;
        agentChan->pend.push(Bytes(5, 0));
    }
    tunnels().closeTag("m1", "", false);
    const JSON::Value doc = tunnels().stats();
    EXPECT_EQ(JSON::text(doc),
              R"({"agent":{"bytesIn":0,"bytesOut":0,"conns":1,"opened":1},"chans":[{"agent":true,"down":34,)"
              R"("dropped":1,"host":"127.0.0.1","id":4,"key":"","owner":"a:test","pend":5,"port":53,"proto":"udp",)"
              R"("ready":true,"tag":"","unacked":0,"up":12}],"closed":1,"opened":2,"udpIdleMs":60000})");
}

TEST_F(TunnelsTest, ControllingSideIdsRunUpToTheLastAndWrapToOne) {
    EXPECT_EQ(tunnels().allocateId(), 1u);
    tunnels().nextId = Tunnels::kLastId - 1;
    EXPECT_EQ(tunnels().allocateId(), Tunnels::kLastId);
    EXPECT_EQ(tunnels().allocateId(), 1u);
    EXPECT_EQ(tunnels().allocateId(), 2u);
}

TEST_F(TunnelsTest, DeveloperSwitchesAreReadOnlyInDeveloperBuilds) {
    struct Case {
        std::optional<std::string> idle, capsOff;
        bool dev;
        int64_t wantIdle;
        bool wantOff;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true, 60000, false},
        {"50", "hevc1", true, 200, false},
        {"9999999", "hevc1,tunnel1,x", true, 600000, true},
        {"+2500", "xtunnel1x", true, 2500, true},
        {"abc", "tunnel", true, 60000, false},
        {"1 000", std::nullopt, true, 60000, false},
        {"1000", "tunnel1", false, 60000, false},
    };
    for (const auto& c : cases) {
        ScopedEnv idle("QXVELL_TUN_UDP_IDLE_MS", c.idle);
        ScopedEnv off("QXVELL_CAPS_OFF", c.capsOff);
        agent().stop();
        make(false, c.dev);
#ifndef QXVELL_DEV
        const int64_t wantIdle = 60000;
        const bool wantOff = false;
#else
        const int64_t wantIdle = c.wantIdle;
        const bool wantOff = c.wantOff;
#endif
        EXPECT_EQ(tunnels().udpIdleMs, wantIdle) << c.idle.value_or("-");
        EXPECT_EQ(tunnels().agentOff.load(), wantOff) << c.capsOff.value_or("-");
    }
}

// With tunnels switched off the welcome does not offer them and their messages are dropped.
TEST_F(TunnelsTest, SwitchedOffTunnelsAreNotOfferedAndTheirMessagesAreDropped) {
    for (bool off : {false, true}) {
        ScopedEnv caps("QXVELL_CAPS_OFF", off ? std::optional<std::string>("hevc1,tunnel1") : std::nullopt);
        agent().stop();
        make(false, true);
        const auto caps1 = agent().capabilities();
#ifdef QXVELL_DEV
        EXPECT_EQ(std::find(caps1.begin(), caps1.end(), "tunnel1") == caps1.end(), off);
#endif
        RecordingLink link;
        auto session = std::make_shared<AgentSession>();
        session->mode = "file";
        session->link = link.link;
        auto chan = tcpChan("", link.link, 1, true, true);
        tools().handleAgentMessage(*session, Msg::tunnelClose, idBody(1));
#ifdef QXVELL_DEV
        EXPECT_EQ(chan->live, off);
#endif
    }
}

}  // namespace
}  // namespace qxvell::test
