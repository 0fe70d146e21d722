#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <future>
#include <thread>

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

size_t count(const std::vector<Sent>& sent, int type) {
    size_t n = 0;
    for (const auto& s : sent) n += packetType(s.bytes) == type ? 1 : 0;
    return n;
}

Bytes dataBody(uint64_t offset, size_t n, uint8_t fill = 0xAB) {
    Bytes b(6 + n, fill);
    put48(b, 0, offset);
    return b;
}

}  // namespace

TEST(RudpStreamTest, SmallWritesShareASegmentUntilItIsSent) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    RudpConn& c = *p.a;
    std::lock_guard<std::mutex> l(c.mu);
    const uint8_t one = 1, two = 2;
    RudpConnProbe(c).appendToSendStream(&one, 1);
    RudpConnProbe(c).appendToSendStream(&two, 1);
    ASSERT_EQ(rudpState(c).segCount, 1u);
    EXPECT_EQ(RudpConnProbe(c).seg(0)->len, 2);
    EXPECT_EQ(RudpConnProbe(c).seg(0)->data[1], 2);
    RudpConnProbe(c).pump(p.clock.now());
    EXPECT_EQ(rudpState(c).unsentIdx, 1u);
    RudpConnProbe(c).appendToSendStream(&one, 1);
    ASSERT_EQ(rudpState(c).segCount, 2u);
    EXPECT_EQ(RudpConnProbe(c).seg(1)->seq, 2u);
    EXPECT_EQ(RudpConnProbe(c).seg(1)->len, 1);
    // A full segment is never topped up; the next byte starts a new one.
    Bytes big(1199, 3);
    RudpConnProbe(c).appendToSendStream(big.data(), big.size());
    RudpConnProbe(c).appendToSendStream(&two, 1);
    ASSERT_EQ(rudpState(c).segCount, 3u);
    EXPECT_EQ(RudpConnProbe(c).seg(1)->len, 1200);
    EXPECT_EQ(RudpConnProbe(c).seg(2)->seq, 1202u);
    EXPECT_EQ(rudpState(c).sndEnd, 1203u);
}

TEST(RudpStreamTest, RingDoublesAndKeepsStreamOrder) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    RudpConn& c = *p.a;
    Bytes seg(1200);
    {
        std::lock_guard<std::mutex> l(c.mu);
        // Move the head off slot 0 first so that growing must unwrap the ring.
        for (int i = 0; i < 10; ++i) RudpConnProbe(c).appendToSendStream(seg.data(), seg.size());
        RudpConnProbe(c).pump(p.clock.now());
    }
    p.settle();
    std::lock_guard<std::mutex> l(c.mu);
    ASSERT_EQ(rudpState(c).segCount, 0u);
    for (int i = 0; i < 64; ++i) RudpConnProbe(c).appendToSendStream(seg.data(), seg.size());
    EXPECT_EQ(rudpState(c).ring.size(), 64u);
    EXPECT_NE(rudpState(c).ringHead, 0u);
    RudpConnProbe(c).appendToSendStream(seg.data(), seg.size());
    EXPECT_EQ(rudpState(c).ring.size(), 128u);
    ASSERT_EQ(rudpState(c).segCount, 65u);
    for (size_t i = 0; i < 65; ++i) EXPECT_EQ(RudpConnProbe(c).seg(i)->seq, (10 + i) * 1200) << i;
}

TEST(RudpStreamTest, AcknowledgementTiming) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    RudpConn& b = *p.b;
    p.wb->take();
    auto feed = [&](uint64_t offset) {
        b.handlePacket(p.addrA, nullptr, ConnPair::craft(*p.a, kData, dataBody(offset, 100)));
        b.flushAfterInput();
        return count(p.wb->take(), kAck);
    };
    // The first in-order packet waits for the delay: a quarter of the smoothed RTT here.
    {
        std::lock_guard<std::mutex> l(b.mu);
        rudpState(b).srtt = 20'000;
    }
    EXPECT_EQ(feed(0), 0u);
    p.clock.advance(4'999);
    b.tick();
    EXPECT_EQ(count(p.wb->take(), kAck), 0u);
    EXPECT_EQ(rudpState(b).nextAt, p.clock.now() + 1);
    p.clock.advance(1);
    b.tick();
    EXPECT_EQ(count(p.wb->take(), kAck), 1u);
    // Then: the first waits, the second goes at once.
    EXPECT_EQ(feed(100), 0u);
    EXPECT_EQ(feed(200), 1u);
    // Out of order: at once, and so is the packet that fills the hole.
    EXPECT_EQ(feed(400), 1u);
    EXPECT_EQ(feed(300), 1u);
    EXPECT_EQ(rudpState(b).rcvNxt, 500u);
    // A wholly duplicate packet is answered at once and counted.
    EXPECT_EQ(feed(100), 1u);
    EXPECT_EQ(rudpState(b).dupPkts, 1u);
}

TEST(RudpStreamTest, ReceiveWindowEdge) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    RudpConn& b = *p.b;
    // Ends exactly at the window: accepted (out of order); one byte more: over the window.
    const uint64_t edge = RudpConn::kRecvWindow;
    b.handlePacket(p.addrA, nullptr, ConnPair::craft(*p.a, kData, dataBody(edge - 1000, 1000)));
    EXPECT_EQ(rudpState(b).overWindow, 0u);
    EXPECT_EQ(rudpState(b).rangeStart.size(), 1u);
    b.handlePacket(p.addrA, nullptr, ConnPair::craft(*p.a, kData, dataBody(edge - 999, 1000)));
    EXPECT_EQ(rudpState(b).overWindow, 1u);
}

// More ranges than one acknowledgement holds: each lists the range at the cumulative point, the
// newest, and the rest in turn, in ascending order, so two acknowledgements name all 40.
TEST(RudpStreamTest, ManyRangesAreListedInTurn) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    RudpConn& b = *p.b;
    std::lock_guard<std::mutex> l(b.mu);
    const int64_t now = p.clock.now();
    Bytes payload(100, 1);
    for (int i = 0; i < 40; ++i) {
        if (i != 35) RudpConnProbe(b).receiveData(uint64_t(2 * i + 1) * 100, payload.data(), 100, now);
    }
    RudpConnProbe(b).receiveData(uint64_t(2 * 35 + 1) * 100, payload.data(), 100, now);
    ASSERT_EQ(rudpState(b).rangeStart.size(), 40u);
    p.wb->take();
    std::set<uint32_t> named;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        RudpConnProbe(b).sendAck(now);
        const auto sent = p.wb->take();
        ASSERT_EQ(sent.size(), 1u);
        const Bytes& ack = sent[0].bytes;
        EXPECT_EQ(ack[9] & 0x2F, kAck | kFlagRanges);
        ASSERT_EQ(ack[34], 32);
        std::vector<uint32_t> listed;
        for (size_t k = 0; k < 32; ++k) {
            EXPECT_EQ(Data::readU32BE(ack, 40 + 8 * k), 100u);
            listed.push_back((Data::readU32BE(ack, 36 + 8 * k) - 100) / 200);
        }
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
        EXPECT_EQ(std::set<uint32_t>(listed.begin(), listed.end()).size(), 32u);
        EXPECT_EQ(listed.front(), 0u);
        EXPECT_NE(std::find(listed.begin(), listed.end(), 35u), listed.end());
        named.insert(listed.begin(), listed.end());
    }
    EXPECT_EQ(named.size(), 40u);
}

TEST(RudpStreamTest, AcknowledgementBeyondWhatWasSentChangesNothing) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    RudpConn& a = *p.a;
    ASSERT_TRUE(a.write(Bytes(3000, 9)));
    p.wa->take();  // lost
    uint64_t right, una;
    {
        std::lock_guard<std::mutex> l(a.mu);
        right = rudpState(a).sndWndRight;
        una = rudpState(a).sndUna;
    }
    Bytes bogus;
    {
        std::lock_guard<std::mutex> l(p.b->mu);
        rudpState(p.b).rcvNxt = 3001;  // claims one byte more than was sent
        rudpState(p.b).readPos = 3001;
    }
    bogus = ConnPair::craft(*p.b, kAck, Bytes{0, 0});
    a.handlePacket(p.addrB, nullptr, bogus);
    std::lock_guard<std::mutex> l(a.mu);
    EXPECT_EQ(rudpState(a).sndWndRight, right);
    EXPECT_EQ(rudpState(a).sndUna, una);
    EXPECT_EQ(rudpState(a).segCount, 3u);
}

TEST(RudpStreamTest, StoppedReaderBlocksTheWriterAndPersistProbesBackOff) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    RudpConn& a = *p.a;
    RudpConn& b = *p.b;
    uint64_t maxEnd = 0;
    int64_t lastDataAt = 0;
    std::vector<int64_t> probeTimes;
    p.keepAB = [&](const Bytes& pkt) {
        if (packetType(pkt) == kData) {
            maxEnd = std::max<uint64_t>(maxEnd, get48(pkt, 34) + pkt.size() - 48);
            lastDataAt = p.clock.now();
        }
        if (packetType(pkt) == kProbe) probeTimes.push_back(p.clock.now());
        return true;
    };
    // Write until the sender has no room left; the reader never reads.
    const Bytes chunk(16'384, 5);
    uint64_t written = 0;
    for (int idle = 0; idle < 200;) {
        int64_t room;
        {
            std::lock_guard<std::mutex> l(a.mu);
            room = RudpConnProbe(a).writeRoom();
        }
        if (room >= int64_t(chunk.size())) {
            ASSERT_TRUE(a.write(chunk));
            written += chunk.size();
            idle = 0;
        } else {
            p.run(1000);
            ++idle;
        }
    }
    EXPECT_GE(rudpState(b).rcvNxt - rudpState(b).readPos, RudpConn::kRecvWindow - 2400);
    EXPECT_LE(maxEnd, RudpConn::kRecvWindow);
    EXPECT_EQ(rudpState(b).overWindow, 0u);
    EXPECT_GT(written, RudpConn::kRecvWindow);

    // With nothing in flight, probes back off from 100 ms to 1 s.
    p.run(4'000'000, 1000);
    std::vector<int64_t> gaps;
    int64_t prev = lastDataAt;
    for (int64_t t : probeTimes) {
        if (t > lastDataAt) gaps.push_back(t - prev);
        if (t > lastDataAt) prev = t;
    }
    ASSERT_GE(gaps.size(), 6u);
    gaps.resize(6);
    EXPECT_EQ(gaps, (std::vector<int64_t>{100'000, 200'000, 400'000, 800'000, 1'000'000, 1'000'000}));

    // A writer blocks while the window stays closed.
    std::atomic<bool> done{false};
    auto writer = std::async(std::launch::async, [&] {
        const bool ok = a.write(chunk);
        done = true;
        return ok;
    });
    for (int i = 0; i < 200; ++i) {
        p.run(1000);
        std::this_thread::yield();
    }
    EXPECT_FALSE(done.load());
    EXPECT_LE(maxEnd, RudpConn::kRecvWindow);

    // Reading opens the window: the interval returns to 100 ms and the writer goes on.
    ASSERT_TRUE(b.readExactly(1'000'000, 1000));
    p.settle();
    {
        std::lock_guard<std::mutex> l(a.mu);
        EXPECT_EQ(rudpState(a).persistIv, 100'000);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
        p.run(1000);
        std::this_thread::yield();
    }
    EXPECT_TRUE(writer.get());
}

TEST(RudpStreamTest, CloseAgainstASilentPeerEndsWithTwoResets) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    RudpConn& a = *p.a;
    ASSERT_TRUE(a.write(Bytes(5000, 1)));
    p.keepAB = [](const Bytes&) { return false; };
    p.keepBA = [](const Bytes&) { return false; };
    std::vector<std::pair<int64_t, int>> sent;
    p.keepAB = [&](const Bytes& pkt) {
        sent.emplace_back(p.clock.now(), packetType(pkt));
        return false;
    };
    p.settle();
    sent.clear();
    const int64_t closedAt = p.clock.now();
    a.close();
    p.settle();
    EXPECT_TRUE(a.isClosed());
    EXPECT_EQ(a.closeReason(), "连接已经关了");
    p.run(3'100'000, 1000);
    EXPECT_EQ(a.currentState(), RudpState::gone);
    std::vector<int64_t> fins;
    std::vector<int64_t> resets;
    for (auto& [t, type] : sent) {
        if (type == kFin) fins.push_back(t - closedAt);
        if (type == kReset) resets.push_back(t - closedAt);
    }
    // The FIN goes at once and is repeated after the time-out (its 100 ms floor here), then at
    // doubling intervals up to 1 s; the linger ends 3 s after the close with two resets.
    EXPECT_EQ(fins, (std::vector<int64_t>{0, 100'000, 300'000, 700'000, 1'500'000, 2'500'000}));
    EXPECT_EQ(resets, (std::vector<int64_t>{3'000'000, 3'000'000}));
    EXPECT_EQ(sent.back().second, kReset);
}

TEST(RudpStreamTest, PeerFinLetsReadsDrainThenEnds) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    const Bytes msg = Random::bytes(3000);
    ASSERT_TRUE(p.b->write(msg));
    p.b->close();
    p.run(50'000);
    RudpConn& a = *p.a;
    EXPECT_EQ(a.currentState(), RudpState::peerClosed);
    EXPECT_FALSE(a.isClosed());
    EXPECT_EQ(a.closeReason(), std::nullopt);
    EXPECT_EQ(a.write(Bytes{1}), false);
    EXPECT_EQ(a.readExactly(1000, 100), Bytes(msg.begin(), msg.begin() + 1000));
    EXPECT_EQ(a.readSome(5000, 100), Bytes(msg.begin() + 1000, msg.end()));
    EXPECT_TRUE(a.isClosed());
    EXPECT_EQ(a.readSome(10, 100), std::nullopt);
    EXPECT_EQ(a.readExactly(1, 100), std::nullopt);
    EXPECT_EQ(a.closeReason(), "对方已经关闭了连接");
    // The closing side saw its FIN acknowledged and is gone.
    EXPECT_EQ(p.b->currentState(), RudpState::gone);
}

TEST(RudpStreamTest, PeerResetReleasesABlockedWriter) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    RudpConn& a = *p.a;
    p.keepAB = [](const Bytes&) { return false; };  // nothing arrives, nothing is acknowledged
    auto writer = std::async(std::launch::async, [&] { return a.write(Bytes(200'000, 7)); });
    ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    a.handlePacket(p.addrB, nullptr, ConnPair::craft(*p.b, kReset, Bytes(6, 0)));
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(writer.get());
    EXPECT_EQ(a.closeReason(), "对方放弃了这条连接（重置）");
    EXPECT_TRUE(a.isClosed());
}

TEST(RudpStreamTest, SilenceForFifteenSecondsIsDeathDespiteKeepAlives) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    RudpConn& a = *p.a;
    std::vector<int64_t> keepAlives;
    p.keepAB = [&](const Bytes& pkt) {
        if (packetType(pkt) == kProbe) keepAlives.push_back(p.clock.now());
        return true;
    };
    p.keepBA = [](const Bytes&) { return false; };
    const int64_t start = p.clock.now();
    p.run(14'990'000, 10'000);
    EXPECT_EQ(a.currentState(), RudpState::open);
    EXPECT_GE(keepAlives.size(), 14u);
    p.run(20'000, 10'000);
    EXPECT_EQ(a.currentState(), RudpState::dead);
    EXPECT_EQ(a.closeReason(), "十几秒收不到对方的包（判死）");
    EXPECT_TRUE(a.isClosed());
    EXPECT_FALSE(a.write(Bytes{1}));
    EXPECT_LE(p.clock.now() - start, 15'010'000);
}

TEST(RudpStreamTest, LostSegmentsAreRecoveredByTimeAndByTimeout) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    const Bytes msg = Random::bytes(60'000);
    // Lose every data packet once: the first copy of each disappears.
    std::set<uint64_t> seen;
    p.keepAB = [&](const Bytes& pkt) {
        if (packetType(pkt) != kData) return true;
        return !seen.insert(get48(pkt, 34)).second;
    };
    ASSERT_TRUE(p.a->write(msg));
    for (int i = 0; i < 5000 && rudpState(p.b).rcvNxt < msg.size(); ++i) p.run(1000);
    EXPECT_EQ(p.b->readExactly(msg.size(), 100), msg);
    EXPECT_GT(rudpState(p.a).retxPkts, 0u);
    // The lost tail is found by a tail probe, or failing that by the timeout.
    EXPECT_GT(rudpState(p.a).rtos + rudpState(p.a).tlps, 0u);
    // Drop a single segment in a steady stream: recovered by time-based detection, no time-out.
    ConnPair q;
    ASSERT_TRUE(q.open());
    q.run(10'000);
    bool dropped = false;
    q.keepAB = [&](const Bytes& pkt) {
        if (packetType(pkt) == kData && get48(pkt, 34) == 12'000 && !dropped) {
            dropped = true;
            return false;
        }
        return true;
    };
    // Give the sender RTT samples so that time-based detection has a window.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(q.a->write(Bytes(1200, uint8_t(i))));
        q.run(200, 100);
    }
    for (int i = 0; i < 2000 && rudpState(q.b).rcvNxt < 60'000; ++i) q.run(100, 100);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(rudpState(q.b).rcvNxt, 60'000u);
    EXPECT_EQ(rudpState(q.a).rtos, 0u);
    EXPECT_GE(rudpState(q.a).lostPkts, 1u);
}
