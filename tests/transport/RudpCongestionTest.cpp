#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <mutex>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/RudpWire.h"
#include "QXVellCore/transport/RudpConnProbe.h"
#include "transport/RudpTestWire.h"

using namespace qxvell;
using namespace qxvell::RudpWire;
using qxvell::test::ConnPair;
using qxvell::test::packetType;
using qxvell::test::Sent;

namespace {

constexpr int64_t kUnlimitedWindow = std::numeric_limits<int64_t>::max();

size_t dataCount(const std::vector<Sent>& sent) {
    size_t n = 0;
    for (const auto& s : sent) n += packetType(s.bytes) == kData ? 1 : 0;
    return n;
}

// A bare connection whose controller fields the test sets by hand.
struct Bare {
    RudpClock::Manual clock{50'000'000};
    std::shared_ptr<RudpConn> c = RudpConn::init(std::make_shared<test::TestWire>(), 1, Bytes(32, 1));
};

// The opening exchange on the hand-driven clock leaves a 1 µs RTT sample; start from none.
void forgetRtt(RudpConn& c) {
    std::lock_guard<std::mutex> l(c.mu);
    rudpState(c).srtt = rudpState(c).rttvar = rudpState(c).lastRtt = rudpState(c).minRtt = rudpState(c).minCur =
        rudpState(c).minPrev = rudpState(c).minBucketAt = 0;
    rudpState(c).rto = 500'000;
}

}  // namespace

TEST(RudpCongestionTest, SecondTimeoutCollapsesAndALateEchoUndoesIt) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    forgetRtt(*p.a);
    std::vector<Bytes> held;
    bool pass = false;
    // Everything from A is lost (so that the peer's newest packet stays a pre-collapse one).
    p.keepAB = [&](const Bytes& pkt) {
        if (pass) return true;
        if (packetType(pkt) == kData) held.push_back(pkt);
        return false;
    };
    ASSERT_TRUE(p.a->write(Random::bytes(24'000)));
    ASSERT_EQ(rudpState(p.a).cwnd, 38'400);
    // No RTT sample yet: the first expiry comes at 500 ms and only retransmits.
    p.run(499'000);
    EXPECT_EQ(rudpState(p.a).rtos, 0u);
    const size_t before = held.size();
    p.run(2000);
    EXPECT_EQ(rudpState(p.a).rtos, 1u);
    EXPECT_EQ(held.size(), before + 1);
    EXPECT_EQ(rudpState(p.a).cwnd, 38'400);
    EXPECT_EQ(rudpState(p.a).lostPkts, 0u);
    // Backed off: the second comes 1 s later and collapses the window.
    p.run(1'000'000);
    EXPECT_EQ(rudpState(p.a).rtos, 2u);
    EXPECT_EQ(rudpState(p.a).cwnd, 4800);
    EXPECT_EQ(rudpState(p.a).ssthresh, 19'200);
    EXPECT_EQ(rudpState(p.a).lostPkts, 20u);
    EXPECT_LE(rudpState(p.a).pipe, 4800);
    // Packets from before the collapse reach the peer after all: the echo restores both.
    pass = true;
    p.b->handlePacket(p.addrA, nullptr, held[0]);
    p.b->handlePacket(p.addrA, nullptr, held[1]);
    p.b->flushAfterInput();
    auto acks = p.wb->take();
    ASSERT_FALSE(acks.empty());
    for (auto& s : acks) p.a->handlePacket(p.addrB, nullptr, s.bytes);
    EXPECT_EQ(rudpState(p.a).spurious, 1u);
    EXPECT_EQ(rudpState(p.a).cwnd, 38'400 + 2400);  // restored, then grown in slow start by the two delivered
    EXPECT_EQ(rudpState(p.a).ssthresh, kUnlimitedWindow);
}

TEST(RudpCongestionTest, CutsOncePerRoundToTheLargerOfSeventyPercentAndTheBandwidthDelayProduct) {
    struct Case {
        int64_t cwnd;
        double bw;  // bytes per second, best of the filter
        int64_t minRtt;
        int64_t want;
    };
    const Case cases[] = {
        {10'000, 0, 0, 7000},
        {6000, 0, 0, 4800},
        {6858, 0, 0, 4800},  // 7 x 6858 = 48,006: below the line
        {6859, 0, 0, 4801},
        {100'000, 1'000'000, 50'000, 70'000},   // product 50,000 under the floor
        {100'000, 1'600'000, 50'000, 80'000},   // product 80,000 above it
        {100'000, 4'000'000, 50'000, 100'000},  // never grows on a cut
    };
    for (const auto& k : cases) {
        Bare b;
        std::lock_guard<std::mutex> l(b.c->mu);
        rudpState(b.c).cwnd = k.cwnd;
        rudpState(b.c).bwRing[3] = k.bw;
        rudpState(b.c).minRtt = k.minRtt;
        rudpState(b.c).roundCount = 5;
        RudpConnProbe(b.c).congestionEvent();
        EXPECT_EQ(rudpState(b.c).cwnd, k.want) << k.cwnd << " " << k.bw;
        EXPECT_EQ(rudpState(b.c).ssthresh, k.want);
        RudpConnProbe(b.c).congestionEvent();  // same round: no second cut
        EXPECT_EQ(rudpState(b.c).cwnd, k.want);
        EXPECT_EQ(rudpState(b.c).congestion, 1u);
        ++rudpState(b.c).roundCount;
        RudpConnProbe(b.c).congestionEvent();
        EXPECT_EQ(rudpState(b.c).congestion, 2u);
        EXPECT_LE(rudpState(b.c).cwnd, k.want);
    }
}

TEST(RudpCongestionTest, WindowGrowth) {
    Bare b;
    auto& c = *b.c;
    std::lock_guard<std::mutex> l(c.mu);
    // Slow start grows by what was delivered, but only when the window was really used.
    rudpState(c).roundMaxPipe = 10'000;
    RudpConnProbe(c).growWindow(5000);
    EXPECT_EQ(rudpState(c).cwnd, 38'400);
    rudpState(c).roundMaxPipe = 19'200;
    RudpConnProbe(c).growWindow(5000);
    EXPECT_EQ(rudpState(c).cwnd, 43'400);
    // Never beyond 8 MiB.
    rudpState(c).cwnd = 8'388'000;
    rudpState(c).roundMaxPipe = rudpState(c).cwnd;
    RudpConnProbe(c).growWindow(100'000);
    EXPECT_EQ(rudpState(c).cwnd, 8'388'608);
    // Congestion avoidance: 1200 bytes per window, faster after clean rounds.
    rudpState(c).cwnd = rudpState(c).ssthresh = 96'000;
    rudpState(c).roundMaxPipe = 96'000;
    RudpConnProbe(c).growWindow(96'000);
    EXPECT_EQ(rudpState(c).cwnd, 97'200);
    rudpState(c).cleanRounds = 8;  // k = 3
    rudpState(c).caAcc = 0;
    RudpConnProbe(c).growWindow(97'200);
    EXPECT_EQ(rudpState(c).cwnd, 99'600);
    // Nothing while the current round is in recovery.
    rudpState(c).recoveryRound = rudpState(c).roundCount;
    RudpConnProbe(c).growWindow(1'000'000);
    EXPECT_EQ(rudpState(c).cwnd, 99'600);
}

TEST(RudpCongestionTest, ReorderWindowWidensPerSpuriousRetransmissionAndShrinksAfterQuietRounds) {
    Bare b;
    auto& c = *b.c;
    std::lock_guard<std::mutex> l(c.mu);
    const int64_t now = b.clock.now();
    rudpState(c).minRtt = rudpState(c).minCur = 40'000;
    rudpState(c).srtt = 200'000;
    RudpSeg probe;
    probe.len = 1200;
    auto windowNow = [&] {
        // One old segment in flight; loss detection arms its timer at send + rackRtt + w.
        probe.sentAt = now - 1;
        probe.inFlight = true;
        RudpConnProbe(c).flightAppend(&probe);
        rudpState(c).pipe = probe.len;
        rudpState(c).rackT = now;
        rudpState(c).rackRtt = 0;
        RudpConnProbe(c).detectLosses(now - 1);
        RudpConnProbe(c).flightRemove(&probe);
        rudpState(c).pipe = 0;
        return rudpState(c).reoAt - probe.sentAt;
    };
    EXPECT_EQ(windowNow(), 10'000);
    for (int i = 1; i <= 9; ++i) {
        RudpSeg s;
        s.len = 1200;
        s.judged = true;
        s.sentAt = now - 10'000;  // acknowledged within half the minimum RTT: it was never lost
        RudpConnProbe(c).onDelivered(&s, now);
        EXPECT_EQ(rudpState(c).reoMult, std::min(i + 1, 8));
    }
    EXPECT_EQ(rudpState(c).spurious, 9u);
    EXPECT_EQ(windowNow(), 80'000);
    for (int r = 1; r <= 31; ++r) {
        ++rudpState(c).roundCount;
        RudpConnProbe(c).roundEnd(now);
    }
    EXPECT_EQ(rudpState(c).reoMult, 8);
    ++rudpState(c).roundCount;
    RudpConnProbe(c).roundEnd(now);
    EXPECT_EQ(rudpState(c).reoMult, 7);
    EXPECT_EQ(windowNow(), 70'000);
    // The window is never wider than the smoothed RTT.
    rudpState(c).srtt = 30'000;
    EXPECT_EQ(windowNow(), 30'000);
}

TEST(RudpCongestionTest, ThirdIneffectiveDelayCutMutesTheDelaySignal) {
    Bare b;
    auto& c = *b.c;
    std::lock_guard<std::mutex> l(c.mu);
    int64_t now = b.clock.now();
    rudpState(c).minRtt = rudpState(c).minCur = 20'000;
    rudpState(c).minBucketAt = now;
    rudpState(c).cwnd = rudpState(c).ssthresh = 200'000;
    // A round whose best sample sits 10 ms above the base: a standing queue that never drains.
    auto round = [&](int64_t advance) {
        now += advance;
        rudpState(c).roundCount += 2;
        rudpState(c).roundSamples = 3;
        rudpState(c).roundMinRtt = 30'000;
        RudpConnProbe(c).roundEnd(now);
    };
    round(0);
    EXPECT_EQ(rudpState(c).congestion, 1u);
    round(1000);
    EXPECT_EQ(rudpState(c).congestion, 2u);
    EXPECT_EQ(rudpState(c).delayIneffective, 1);
    round(1000);
    EXPECT_EQ(rudpState(c).congestion, 3u);
    round(1000);  // the third ineffective one: muted and re-based instead of cut
    EXPECT_EQ(rudpState(c).congestion, 3u);
    EXPECT_EQ(rudpState(c).delayMutedUntil, now + 10'000'000);
    EXPECT_EQ(rudpState(c).minRtt, 30'000);
    EXPECT_EQ(rudpState(c).minPrev, 0);
    rudpState(c).minRtt = rudpState(c).minCur = 20'000;  // the queue is back relative to the old base
    round(9'000'000);
    EXPECT_EQ(rudpState(c).congestion, 3u);
    round(1'000'000);
    EXPECT_EQ(rudpState(c).congestion, 4u);
}

TEST(RudpCongestionTest, SlowStartEndsOnAStandingQueue) {
    Bare b;
    auto& c = *b.c;
    std::lock_guard<std::mutex> l(c.mu);
    const int64_t now = b.clock.now();
    RudpConnProbe(c).rttSample(20'000, now);
    for (int i = 0; i < 6; ++i) RudpConnProbe(c).rttSample(25'000, now);
    EXPECT_EQ(rudpState(c).ssthresh, kUnlimitedWindow);  // 7 samples in the round
    RudpConnProbe(c).rttSample(26'000, now);
    EXPECT_EQ(rudpState(c).ssthresh, kUnlimitedWindow);  // the round's best is 20 ms: no queue
    rudpState(c).roundMinRtt = std::numeric_limits<int64_t>::max();
    rudpState(c).roundSamples = 0;
    for (int i = 0; i < 8; ++i) RudpConnProbe(c).rttSample(25'001, now);
    EXPECT_EQ(rudpState(c).ssthresh, 38'400);
}

TEST(RudpCongestionTest, PacingStartsWithTheFirstRttSample) {
    {
        ConnPair p;
        ASSERT_TRUE(p.open());
        forgetRtt(*p.a);
        p.wa->take();
        // No estimate: the whole initial window leaves at once although it exceeds the token budget.
        ASSERT_TRUE(p.a->write(Random::bytes(38'400)));
        EXPECT_EQ(dataCount(p.wa->take()), 32u);
        EXPECT_EQ(rudpState(p.a).paceAt, 0);
    }
    ConnPair q;
    ASSERT_TRUE(q.open());
    forgetRtt(*q.a);
    q.wa->take();
    {
        std::lock_guard<std::mutex> l(q.a->mu);
        RudpConnProbe(q.a).rttSample(100'000, q.clock.now());
        rudpState(q.a).paceLast = q.clock.now();
    }
    ASSERT_TRUE(q.a->write(Random::bytes(38'400)));
    EXPECT_EQ(dataCount(q.wa->take()), 16u);  // 19,200 bytes of tokens
    EXPECT_GT(rudpState(q.a).paceAt, q.clock.now());
    // 2 x 38,400 / 100 ms = 0.768 bytes per µs: 1200 bytes of budget take 1563 µs.
    EXPECT_NEAR(rudpState(q.a).paceRate, 0.768, 1e-9);
    EXPECT_EQ(rudpState(q.a).paceAt, q.clock.now() + 1562);
    q.clock.advance(1562);
    q.a->tick();
    EXPECT_EQ(dataCount(q.wa->take()), 1u);
}

TEST(RudpCongestionTest, AtMostTwoTailProbesBeforeTheTimeout) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    forgetRtt(*p.a);
    {
        std::lock_guard<std::mutex> l(p.a->mu);
        RudpConnProbe(p.a).rttSample(5000, p.clock.now());  // probes after 20 ms, the timeout at 100 ms
    }
    uint64_t lastSeq = 0;
    size_t dataSeen = 0;
    p.keepAB = [&](const Bytes& pkt) {
        if (packetType(pkt) != kData) return true;
        ++dataSeen;
        lastSeq = get48(pkt, 34);
        return false;
    };
    ASSERT_TRUE(p.a->write(Random::bytes(3600)));
    p.run(19'000);
    EXPECT_EQ(rudpState(p.a).tlps, 0u);
    p.run(2000);
    EXPECT_EQ(rudpState(p.a).tlps, 1u);
    EXPECT_EQ(lastSeq, 2400u);  // the newest segment is probed
    EXPECT_EQ(dataSeen, 4u);
    p.run(77'000);
    EXPECT_EQ(rudpState(p.a).tlps, 2u);
    EXPECT_EQ(rudpState(p.a).rtos, 0u);
    EXPECT_EQ(dataSeen, 5u);
    p.run(3000);
    EXPECT_EQ(rudpState(p.a).rtos, 1u);
    EXPECT_EQ(rudpState(p.a).tlps, 2u);
    EXPECT_EQ(rudpState(p.a).cwnd, 38'400);
}

namespace {

// A transfer of `total` bytes through a 50 Mbit/s bottleneck with a drop-tail queue of one
// bandwidth-delay product (50 ms round trip), all on the manual clock.
struct BurstRun {
    size_t dropped = 0;
    int64_t tookUs = 0;  // 0: not finished within ten seconds
    uint64_t rtos = 0, spurious = 0, retx = 0, dupAtReceiver = 0;
};

BurstRun runBurst(size_t total) {
    BurstRun r;
    ConnPair p;
    if (!p.open()) return r;
    forgetRtt(*p.a);
    struct Held {
        int64_t at;
        Bytes bytes;
    };
    std::deque<Held> toB, toA;
    constexpr int64_t kOneWay = 25'000;
    std::deque<int64_t> queued;
    int64_t linkFree = 0;
    const Bytes payload = Random::bytes(total);
    size_t written = 0;
    auto pumpWire = [&] {
        const int64_t now = p.clock.now();
        for (auto& s : p.wa->take()) {
            while (!queued.empty() && queued.front() <= now) queued.pop_front();
            if (queued.size() >= 260) {
                ++r.dropped;
                continue;
            }
            linkFree = std::max(linkFree, now) + int64_t(s.bytes.size()) * 8 / 50;
            queued.push_back(linkFree);
            toB.push_back({linkFree + kOneWay, std::move(s.bytes)});
        }
        for (auto& s : p.wb->take()) toA.push_back({now + kOneWay, std::move(s.bytes)});
        bool any = false;
        while (!toB.empty() && toB.front().at <= now) {
            p.b->handlePacket(p.addrA, nullptr, toB.front().bytes);
            toB.pop_front();
            any = true;
        }
        while (!toA.empty() && toA.front().at <= now) {
            p.a->handlePacket(p.addrB, nullptr, toA.front().bytes);
            toA.pop_front();
            any = true;
        }
        if (any) {
            p.b->flushAfterInput();
            p.a->flushAfterInput();
        }
    };
    const int64_t start = p.clock.now();
    for (int64_t t = 0; t < 10'000'000 && r.tookUs == 0; t += 500) {
        p.clock.advance(500);
        if (written < total) {
            int64_t room;
            {
                std::lock_guard<std::mutex> l(p.a->mu);
                room = RudpConnProbe(p.a).writeRoom();
            }
            if (room > 0) {
                const size_t k = std::min(size_t(room), total - written);
                if (!p.a->write(ByteView(payload.data() + written, k))) return r;
                written += k;
            }
        }
        if (p.clock.now() >= rudpState(p.a).nextAt) p.a->tick();
        if (p.clock.now() >= rudpState(p.b).nextAt) p.b->tick();
        pumpWire();
        std::lock_guard<std::mutex> l(p.b->mu);
        if (rudpState(p.b).rcvNxt >= total) r.tookUs = p.clock.now() - start;
    }
    std::scoped_lock l(p.a->mu, p.b->mu);
    r.rtos = rudpState(p.a).rtos;
    r.spurious = rudpState(p.a).spurious;
    r.retx = rudpState(p.a).retxPkts;
    r.dupAtReceiver = rudpState(p.b).dupPkts;
    return r;
}

}  // namespace

// Slow start overshoots into a one-BDP queue: hundreds of drops leave the receiver with far more
// holes than one acknowledgement lists. Every segment the receiver holds is acknowledged within a
// few acknowledgements, so recovery resends only what was dropped: no timeout, no segment sent
// twice to a receiver that had it, and the transfer finishes promptly.
TEST(RudpCongestionTest, RecoversFromABurstWithMoreHolesThanOneAcknowledgementLists) {
    // Nobody reads at the receiver: the whole transfer fits its window.
    const BurstRun r = runBurst(3'000'000);
    EXPECT_GT(r.dropped, 300u);
    ASSERT_GT(r.tookUs, 0);
    EXPECT_LT(r.tookUs, 800'000);  // 480 ms at the bottleneck's rate, plus slow start
    EXPECT_EQ(r.rtos, 0u);
    EXPECT_EQ(r.dupAtReceiver, 0u);
    EXPECT_EQ(r.spurious, 0u);
    EXPECT_EQ(r.retx, uint64_t(r.dropped));
}
