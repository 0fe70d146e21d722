// The sweeper on its real 500 ms beat: idle datagram channels, dead links, tunnels switched off,
// and a host that stops with channels open.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "tunnels/TunnelFixture.h"

namespace qxvell::test {
namespace {

class TunnelSweepSlowTest : public TunnelFixture {
protected:
    bool liveNow(const std::shared_ptr<TunChan>& chan) {
        std::lock_guard<std::mutex> guard(tunnels().lock);
        return chan->live;
    }
};

TEST_F(TunnelSweepSlowTest, AnIdleDatagramChannelIsClosedAndItsPeerTold) {
    ScopedEnv idle("QXVELL_TUN_UDP_IDLE_MS", "200");
    make(false, true);
    recordEnds();
    RecordingLink link;
    auto quiet = udpChan("m1", link.link, 7);
    auto busy = tcpChan("m1", link.link, 8);
    // The peer is told and the end reported after the channel left the list.
    ASSERT_TRUE(waitFor([&] { return !endsSeen().empty(); }));
    EXPECT_GE(Clock::ms() - quiet->openedAt, 200);
    EXPECT_EQ(quiet->why, "");
    EXPECT_EQ(closesOf(link.sent()), (std::vector<Close>{{7, "", false}}));
    EXPECT_EQ(endsSeen(), (std::vector<std::pair<std::string, std::string>>{{"m1", ""}}));
    {
        std::lock_guard<std::mutex> guard(quiet->udp->lock);
        EXPECT_EQ(quiet->udp->fd, -1);
    }
    EXPECT_TRUE(liveNow(busy)) << "TCP channels have their own end";
}

TEST_F(TunnelSweepSlowTest, ChannelsOfADeadLinkEndWithoutAMessage) {
    make(false, true);
    recordEnds();
    RecordingLink gone, stays;
    auto first = tcpChan("m1", gone.link, 1);
    auto second = tcpChan("", gone.link, 2, true, true);
    auto waiting = tcpChan("m2", gone.link, 3, false);
    auto other = tcpChan("m3", stays.link, 1);
    gone.link->close();
    ASSERT_TRUE(waitFor([&] { return endsSeen().size() == 3; }));
    for (const auto& chan : {first, second, waiting}) {
        EXPECT_EQ(chan->why, "连接断了");
        EXPECT_TRUE(chan->tcp->isClosed());
    }
    EXPECT_EQ(endsSeen(), (std::vector<std::pair<std::string, std::string>>{
                              {"m1", "连接断了"}, {"", "连接断了"}, {"m2", "连接断了"}}));
    EXPECT_TRUE(liveNow(other));
    EXPECT_TRUE(stays.sent().empty());
}

TEST_F(TunnelSweepSlowTest, SwitchingTunnelsOffCutsEveryControlledSideChannel) {
    make(false, true);
    recordEnds();
    RecordingLink one, two;
    auto mine = tcpChan("m1", one.link, 9);
    auto first = tcpChan("", one.link, 1, true, true);
    auto second = udpChan("", two.link, 2, true);
    host->settings()->set("allowTunnel", false);
    ASSERT_TRUE(waitFor([&] { return endsSeen().size() == 2; }));
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(closesOf(one.sent()), (std::vector<Close>{{1, "对方关掉了端口映射", true}}));
    EXPECT_EQ(closesOf(two.sent()), (std::vector<Close>{{2, "对方关掉了端口映射", true}}));
    EXPECT_TRUE(liveNow(mine)) << "the controlling side's channels are the user's own";
    ASSERT_TRUE(waitFor([&] { return log().find("[端口映射] 关了本机的端口映射，断开 2 条\n") != std::string::npos; }))
        << log();
    // With nothing left to cut, the sweeper says nothing more.
    sleepMs(1200);
    EXPECT_EQ(log().find("断开 2 条"), log().rfind("断开 2 条"));
}

TEST_F(TunnelSweepSlowTest, StoppingTheHostEndsTheSweeperWithChannelsOpen) {
    make(false, true);
    RecordingLink link;
    auto tcp = tcpChan("m1", link.link, 1);
    auto udp = udpChan("", link.link, 2, true);
    auto closing = tcpChan("m2", link.link, 3);
    // A socket left draining after a graceful close goes with the host too.
    {
        std::lock_guard<std::mutex> guard(tunnels().lock);
        ASSERT_TRUE(tunnels().closeLocked(*closing, "", true));
    }
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(tunnels().lock);
        return tunnels().sweeping;
    }));
    const int64_t start = Clock::ms();
    host->stop();
    // A hang guard: a stop that waited for the draining socket would take its whole flush time.
    EXPECT_LT(Clock::ms() - start, Tunnels::kFlushMs / 3);
    EXPECT_EQ(host->workers().count(), 0u);
    EXPECT_TRUE(tcp->tcp->isClosed());
    EXPECT_TRUE(closing->tcp->isClosed());
    EXPECT_FALSE(liveNow(udp));
    EXPECT_EQ(closesOf(link.sent()), (std::vector<Close>{{1, "", false}, {2, "", false}}));
    std::lock_guard<std::mutex> guard(tunnels().lock);
    EXPECT_FALSE(tunnels().sweeping);
}

}  // namespace
}  // namespace qxvell::test
