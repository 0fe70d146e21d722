#include <gtest/gtest.h>

#include <mutex>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/transport/RudpClock.h"
#include "QXVellCore/transport/RudpConnProbe.h"
#include "QXVellCore/transport/RudpWire.h"
#include "transport/RudpTestWire.h"

using namespace qxvell;
using namespace qxvell::RudpWire;
using qxvell::test::ConnPair;
using qxvell::test::packetType;
using qxvell::test::Sent;

namespace {

Bytes datagram(uint8_t channel, uint16_t n) {
    Bytes body{channel};
    body.push_back(uint8_t(n >> 8));
    body.push_back(uint8_t(n));
    body.resize(1 + 40, 0);
    return body;
}

// A datagram acknowledgement as the sender reads it.
struct DgramAck {
    uint64_t base = 0;
    uint32_t baseAt = 0;
    std::vector<uint64_t> pns;      // acknowledged packet numbers, ascending
    std::vector<int64_t> offsets;   // running sums of the time steps, 250 µs units, one per further packet
};

DgramAck parseAck(const Bytes& pkt) {
    ByteView body(pkt.data() + kHeaderBytes, pkt.size() - kMinPacket);
    DgramAck a;
    a.base = get48(body, 0);
    const size_t bits = Data::readU16BE(body, 6);
    a.baseAt = Data::readU32BE(body, 8);
    for (size_t i = 0; i < bits; ++i) {
        if (body[12 + i / 8] & (0x80 >> (i % 8))) a.pns.push_back(a.base + i);
    }
    int64_t sum = 0;
    for (size_t pos = 12 + (bits + 7) / 8; pos + 1 < body.size(); pos += 2) {
        sum += int16_t(Data::readU16BE(body, pos));
        a.offsets.push_back(sum);
    }
    return a;
}

std::vector<DgramAck> acksIn(const std::vector<Sent>& sent) {
    std::vector<DgramAck> r;
    for (const auto& s : sent) {
        if (packetType(s.bytes) == kDatagramAck) r.push_back(parseAck(s.bytes));
    }
    return r;
}

uint64_t packetNumber(const Bytes& pkt) { return get48(pkt, 10); }

// A datagram from `from`, built but not yet delivered: its packet number and bytes.
std::pair<uint64_t, Bytes> crafted(ConnPair& p, uint16_t n) {
    Bytes pkt = ConnPair::craft(*p.a, kDatagram, datagram(1, n));
    return {packetNumber(pkt), pkt};
}

void pumpNow(RudpConn& c) {
    std::lock_guard<std::mutex> l(c.mu);
    RudpConnProbe(c).pump(RudpClock::nowUs());
}

}  // namespace

TEST(RudpDatagramTest, SendRefusalsAndUsability) {
    ConnPair p;
    EXPECT_EQ(p.a->sendDatagram(0, Bytes(10, 1)), -1) << "not open yet";
    ASSERT_TRUE(p.open());
    EXPECT_EQ(p.a->datagramMax(), 1200);
    struct Case {
        int channel;
        size_t size;
        int answer;
    } cases[] = {{0, 1, 1}, {255, 1200, 1}, {256, 1, -1}, {-1, 1, -1}, {7, 1201, -1}, {7, 0, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(p.a->sendDatagram(c.channel, Bytes(c.size, uint8_t(c.size))), c.answer)
            << "channel " << c.channel << ", " << c.size << " bytes";
    }
    p.settle();
    auto first = p.b->receiveDatagram(0), second = p.b->receiveDatagram(0);
    ASSERT_EQ(first.kind, RudpDgramRecv::Kind::dgram);
    EXPECT_EQ(first.channel, 0);
    EXPECT_EQ(first.data, Bytes(1, 1));
    ASSERT_EQ(second.kind, RudpDgramRecv::Kind::dgram);
    EXPECT_EQ(second.channel, 255);
    EXPECT_EQ(second.data, Bytes(1200, uint8_t(1200)));
    EXPECT_EQ(rudpState(p.a).dgSent, 2u);
    EXPECT_EQ(rudpState(p.a).dgSentBytes, 1201u);

    // A peer that did not announce datagrams gets none, unless the endpoint forces them.
    rudpState(p.a).peerDgram = false;
    EXPECT_EQ(p.a->datagramMax(), 0);
    EXPECT_EQ(p.a->sendDatagram(1, Bytes(5, 5)), -1);
    p.wa->forced = true;
    EXPECT_EQ(p.a->datagramMax(), 1200);
    EXPECT_EQ(p.a->sendDatagram(1, Bytes(5, 5)), 1);

    p.a->close();
    EXPECT_EQ(p.a->datagramMax(), 0);
    EXPECT_EQ(p.a->sendDatagram(1, Bytes(5, 5)), -1);
}

TEST(RudpDatagramTest, FullRingRefusesAndWaitingDatagramsGoStale) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    // Nothing reaches the peer, so the window fills and the rest waits in the ring.
    uint64_t accepted = 0;
    int answer = 1;
    for (int i = 0; i < 2000 && answer == 1; ++i) {
        answer = p.a->sendDatagram(3, Bytes(1200, uint8_t(i)));
        if (answer == 1) ++accepted;
    }
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(rudpState(p.a).dgFull, 1u);
    EXPECT_EQ(rudpState(p.a).dgOut.count, 512u);
    EXPECT_GT(rudpState(p.a).dgSent, 0u);
    EXPECT_EQ(accepted, rudpState(p.a).dgSent + 512);
    EXPECT_EQ(rudpState(p.a).pipe, rudpState(p.a).dgPipe);

    // The pacing budget refills meanwhile, so some may still leave; the rest is too old at 100 ms + 1 µs.
    const uint64_t sentBefore = rudpState(p.a).dgSent;
    p.clock.advance(100'000);
    pumpNow(*p.a);
    EXPECT_EQ(rudpState(p.a).dgStale, 0u) << "exactly 100 ms is not too old yet";
    p.clock.advance(1);
    pumpNow(*p.a);
    EXPECT_GT(rudpState(p.a).dgStale, 0u);
    EXPECT_EQ(rudpState(p.a).dgStale + rudpState(p.a).dgSent - sentBefore, 512u);
    EXPECT_EQ(rudpState(p.a).dgOut.count, 0u);
    const std::string counts =
        "\"dgramStale\":" + std::to_string(rudpState(p.a).dgStale) + ",\"dgramFull\":1,\"dgramQueued\":0,";
    EXPECT_NE(p.a->statsJSON().find(counts), std::string::npos);
}

TEST(RudpDatagramTest, AReaderThatFallsBehindLosesTheOldest) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    for (uint16_t i = 0; i < 600; ++i) p.b->handlePacket(p.addrA, nullptr, ConnPair::craft(*p.a, kDatagram, datagram(uint8_t(i % 7), i)));
    EXPECT_EQ(rudpState(p.b).dgRecv, 600u);
    EXPECT_EQ(rudpState(p.b).dgRecvBytes, 600u * 40);
    EXPECT_EQ(rudpState(p.b).dgRecvDropped, 88u);
    EXPECT_EQ(rudpState(p.b).dgIn.count, 512u);
    for (uint16_t i = 88; i < 600; ++i) {
        auto r = p.b->receiveDatagram(0);
        ASSERT_EQ(r.kind, RudpDgramRecv::Kind::dgram);
        EXPECT_EQ(r.channel, i % 7);
        ASSERT_EQ(r.data.size(), 40u);
        EXPECT_EQ((r.data[0] << 8) | r.data[1], i);
    }
    // Nothing left: an open connection answers at once with a time-out, a closed one with closed.
    EXPECT_EQ(p.b->receiveDatagram(0).kind, RudpDgramRecv::Kind::timeout);
    p.b->handlePacket(p.addrA, nullptr, ConnPair::craft(*p.a, kDatagram, datagram(255, 1)));
    p.b->close();
    EXPECT_EQ(p.b->receiveDatagram(0).kind, RudpDgramRecv::Kind::closed);
    EXPECT_EQ(rudpState(p.b).dgIn.count, 0u);
}

TEST(RudpDatagramTest, EveryDatagramIsAcknowledgedTwiceAndThe32ndAtOnce) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    p.wb->take();
    std::vector<uint64_t> pns;
    auto arrive = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto [pn, pkt] = crafted(p, uint16_t(pns.size()));
            pns.push_back(pn);
            p.b->handlePacket(p.addrA, nullptr, pkt);
            p.b->flushAfterInput();
        }
    };
    arrive(31);
    EXPECT_TRUE(acksIn(p.wb->take()).empty()) << "31 wait for the delayed acknowledgement";
    EXPECT_TRUE(rudpState(p.b).dackPending);
    arrive(1);
    auto now = acksIn(p.wb->take());
    ASSERT_EQ(now.size(), 1u) << "the 32nd goes out at once";
    EXPECT_EQ(now[0].pns, pns);
    EXPECT_FALSE(rudpState(p.b).dackPending);

    // Five more: the next fresh acknowledgement lists the previous 32 once more and the five.
    arrive(5);
    EXPECT_TRUE(acksIn(p.wb->take()).empty());
    p.clock.advance(rudpState(p.b).dackAt - RudpClock::nowUs());
    p.b->flushAfterInput();
    auto fresh = acksIn(p.wb->take());
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].pns, pns);
    // Its repeat lists only the five; after that nothing is due.
    ASSERT_GT(rudpState(p.b).dackRepeatAt, 0);
    p.clock.advance(rudpState(p.b).dackRepeatAt - RudpClock::nowUs());
    p.b->flushAfterInput();
    auto repeat = acksIn(p.wb->take());
    ASSERT_EQ(repeat.size(), 1u);
    EXPECT_EQ(repeat[0].pns, std::vector<uint64_t>(pns.end() - 5, pns.end()));
    p.clock.advance(1'000'000);
    p.b->flushAfterInput();
    EXPECT_TRUE(acksIn(p.wb->take()).empty());
    EXPECT_EQ(rudpState(p.b).dackSent, 3u);

    // A repeat that falls due while newer datagrams wait is left to the fresh one.
    pns.clear();
    arrive(2);
    p.clock.advance(rudpState(p.b).dackAt - RudpClock::nowUs());
    p.b->flushAfterInput();
    ASSERT_EQ(acksIn(p.wb->take()).size(), 1u);
    const int64_t repeatAt = rudpState(p.b).dackRepeatAt;
    p.clock.advance(1);
    arrive(1);
    ASSERT_GT(rudpState(p.b).dackAt, repeatAt);
    p.clock.advance(repeatAt - RudpClock::nowUs());
    p.b->flushAfterInput();
    EXPECT_TRUE(acksIn(p.wb->take()).empty());
    p.clock.advance(rudpState(p.b).dackAt - RudpClock::nowUs());
    p.b->flushAfterInput();
    auto both = acksIn(p.wb->take());
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].pns, pns);
}

TEST(RudpDatagramTest, ArrivalTimeStepsRoundClampAndCarryTheClampedSum) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    p.wb->take();
    std::vector<std::pair<uint64_t, Bytes>> q;
    for (uint16_t i = 0; i < 6; ++i) q.push_back(crafted(p, i));
    // Arrival order and times (µs after t0): q1 overtakes q0, q4 and q5 come 9 s later.
    const int64_t t0 = RudpClock::nowUs();
    const std::pair<int, int64_t> arrivals[] = {{1, 0}, {0, 375}, {2, 500}, {3, 624}, {4, 9'000'375}, {5, 9'000'625}};
    for (auto [i, at] : arrivals) {
        p.clock.advance(t0 + at - RudpClock::nowUs());
        p.b->handlePacket(p.addrA, nullptr, q[size_t(i)].second);
    }
    p.b->flushAfterInput();
    auto acks = acksIn(p.wb->take());
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].base, q[0].first);
    EXPECT_EQ(acks[0].baseAt, uint32_t(t0 + 375));
    ASSERT_EQ(acks[0].pns.size(), 6u);
    // Offsets from q0 in 250 µs units, halves away from zero: -1.5 -> -2, 0.5 -> 1, 0.996 -> 1;
    // 9 s is 36000 units, more than one step holds, so the step is clamped and the next one
    // makes up the difference.
    const std::vector<int64_t> want = {-2, 1, 1, 32767 + 1, 36001};
    EXPECT_EQ(acks[0].offsets, want);
}

TEST(RudpDatagramTest, AcknowledgementLeavesOutEntriesMoreThan1023Below) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    p.wb->take();
    auto old = crafted(p, 0);
    {
        std::lock_guard<std::mutex> l(p.a->mu);
        rudpState(p.a).pnNext += 1100;
    }
    auto x = crafted(p, 1), y = crafted(p, 2);
    for (auto* d : {&old, &x, &y}) p.b->handlePacket(p.addrA, nullptr, d->second);
    p.clock.advance(rudpState(p.b).dackAt - RudpClock::nowUs());
    p.b->flushAfterInput();
    auto acks = acksIn(p.wb->take());
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].pns, (std::vector<uint64_t>{x.first, y.first}));
}

TEST(RudpDatagramTest, ADatagramDeclaredLostThatArrivesLateIsTakenBack) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    Bytes held;
    p.keepAB = [&](const Bytes& pkt) {
        if (packetType(pkt) == kDatagram && held.empty()) {
            held = pkt;
            return false;
        }
        return true;
    };
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_EQ(p.a->sendDatagram(2, Bytes(100, i)), 1);
        p.clock.advance(100);
    }
    p.run(50'000);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(rudpState(p.a).dgAcked, 2u);
    EXPECT_EQ(rudpState(p.a).dgLost, 1u);
    EXPECT_EQ(rudpState(p.a).dgInFlight, 0);
    EXPECT_EQ(rudpState(p.a).dgPipe, 0);
    EXPECT_EQ(rudpState(p.a).reoMult, 1);

    p.b->handlePacket(p.addrA, nullptr, held);
    p.run(50'000);
    EXPECT_EQ(rudpState(p.a).dgLate, 1u);
    EXPECT_EQ(rudpState(p.a).dgAcked, 3u);
    EXPECT_EQ(rudpState(p.a).dgLost, 0u);
    EXPECT_EQ(rudpState(p.a).reoMult, 2) << "reordering this deep widens the window";
    EXPECT_EQ(rudpState(p.b).dgRecv, 3u);
}

TEST(RudpDatagramTest, BlackoutIsFirstACongestionEventThenACollapse) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    p.keepAB = [](const Bytes& pkt) { return packetType(pkt) != kDatagram; };
    ASSERT_EQ(rudpState(p.a).cwnd, 38'400);
    auto sendFor = [&](int64_t us) {
        for (int64_t t = 0; t < us; t += 5000) {
            p.a->sendDatagram(4, Bytes(200, 4));
            p.run(5000);
        }
    };
    sendFor(150'000);
    EXPECT_EQ(rudpState(p.a).dgBlackout, 1);
    EXPECT_EQ(rudpState(p.a).congestion, 1u);
    EXPECT_EQ(rudpState(p.a).cwnd, 26'880);
    EXPECT_EQ(rudpState(p.a).ssthresh, 26'880);
    EXPECT_GT(rudpState(p.a).dgLost, 0u);
    // The next blackout, at least 200 ms after the first, collapses the window.
    sendFor(150'000);
    EXPECT_EQ(rudpState(p.a).dgBlackout, 2);
    EXPECT_EQ(rudpState(p.a).cwnd, 4800);
    EXPECT_EQ(rudpState(p.a).ssthresh, 13'440);
    EXPECT_EQ(rudpState(p.a).dgSavedCwnd, 26'880);
    EXPECT_EQ(rudpState(p.a).congestion, 1u) << "the collapse is not a congestion event";

    // One datagram getting through ends the blackout.
    p.keepAB = nullptr;
    sendFor(20'000);
    EXPECT_EQ(rudpState(p.a).dgBlackout, 0);
    EXPECT_EQ(rudpState(p.a).dgSavedCwnd, 0);
}

TEST(RudpDatagramTest, LossRateSignalCutsOnlyAtTenPercent) {
    struct Case {
        int dropEvery;  // 0: none
        bool cut;
    } cases[] = {{0, false}, {20, false}, {4, true}};
    for (const auto& c : cases) {
        ConnPair p;
        ASSERT_TRUE(p.open());
        int n = 0;
        p.keepAB = [&](const Bytes& pkt) {
            if (packetType(pkt) != kDatagram) return true;
            return c.dropEvery == 0 || ++n % c.dropEvery != 0;
        };
        // 201: the last one always arrives, so no loss is left for the timeout to find.
        for (int i = 0; i < 201; ++i) {
            ASSERT_EQ(p.a->sendDatagram(9, Bytes(300, 9)), 1);
            p.run(2000);
        }
        p.run(100'000);
        SCOPED_TRACE("one in " + std::to_string(c.dropEvery) + " lost");
        EXPECT_EQ(rudpState(p.a).dgLost, c.dropEvery ? 201u / unsigned(c.dropEvery) : 0u);
        EXPECT_EQ(rudpState(p.a).dgBlackout, 0);
        EXPECT_EQ(rudpState(p.a).congestion > 0, c.cut);
        if (c.dropEvery) {
            EXPECT_GE(rudpState(p.a).dgLossAvg, c.cut ? 0.1 : 0.0);
            EXPECT_LT(rudpState(p.a).dgLossAvg, c.cut ? 1.0 : 0.1);
        }
    }
}

TEST(RudpDatagramTest, LossRateNeedsTenPercentInTheWindowAndOnAverage) {
    struct Step {
        uint64_t lost, ok;
        bool cut;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        double avg;
    } cases[] = {
        {"first window at exactly 10 %", {{2, 18, true}}, 0.1},
        {"fewer than 20 signals wait", {{1, 18, false}, {1, 0, true}}, 0.1},
        {"a clean history damps a bad window", {{0, 20, false}, {4, 16, false}}, 0.025},
        {"a clean window after a bad history", {{10, 10, true}, {1, 19, false}}, 0.875 * 0.5 + 0.125 * 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnPair p;
        ASSERT_TRUE(p.open());
        RudpConn& a = *p.a;
        std::lock_guard<std::mutex> l(a.mu);
        for (const auto& s : c.steps) {
            ++rudpState(a).roundCount;
            const uint64_t before = rudpState(a).congestion;
            rudpState(a).dgSigLost += s.lost;
            rudpState(a).dgSigOk += s.ok;
            RudpConnProbe(a).datagramLossRate();
            EXPECT_EQ(rudpState(a).congestion - before, s.cut ? 1u : 0u);
        }
        EXPECT_DOUBLE_EQ(rudpState(a).dgLossAvg, c.avg);
    }
}
