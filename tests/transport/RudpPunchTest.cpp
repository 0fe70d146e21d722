// The punch-assist exchange: its steps on the hand-driven clock against a recording wire, and
// whole connections on loopback against the probe stand-ins, the second side in a process of its
// own (the lease is one per process).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PunchProbeStandIn.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConnProbe.h"
#include "QXVellCore/transport/RudpClock.h"
#include "QXVellCore/transport/RudpPunch.h"
#include "QXVellCore/transport/RudpWire.h"
#include "tests/lab/LabProcess.h"

using namespace qxvell;
using namespace qxvell::RudpWire;
using qxvell::test::PunchProbeStandIn;

namespace {

const Bytes kKey(32, 0x42);
const Bytes kToken(40, 0x5A);
constexpr uint64_t kConv = 0x1122334455667788ull;

// Records every send with the socket it went on; punching sockets are objects without descriptors.
class FanWire : public RudpOutput {
public:
    struct Sent {
        const RudpFan* via;
        RudpAddr to;
        Bytes bytes;
        bool hello;
    };
    bool sendPacket(const RudpFan* via, const RudpAddr& to, ByteView b) override {
        sent.push_back({via, to, Bytes(b.begin(), b.end()), false});
        return true;
    }
    bool sendHello(const RudpFan* via, const RudpAddr& to, ByteView b, int) override {
        sent.push_back({via, to, Bytes(b.begin(), b.end()), true});
        return true;
    }
    void schedule(RudpConn& conn, int64_t at) override { rudpState(conn).nextAt = at; }
    bool datagramsDisabled() const override { return false; }
    std::vector<RudpFanRef> openFans(const std::shared_ptr<RudpConn>& owner, int n) override {
        std::vector<RudpFanRef> out;
        for (int i = 0; i < n; ++i) {
            auto f = std::make_shared<RudpFan>();
            f->owner = owner;
            out.push_back(f);
            opened.push_back(f);
        }
        return out;
    }
    void dropFans(const std::vector<RudpFanRef>& fans) override {
        for (const auto& f : fans) f->drop = true;
    }
    void tuneFan(const RudpFan&) override {}

    std::vector<Sent> take() { return std::exchange(sent, {}); }
    std::vector<Sent> sent;
    std::vector<RudpFanRef> opened;
};

RudpAddr probeAddr(int i) { return RudpAddr::ipv4(0xC0000201, 3478 + i); }

// A connecting connection that holds a punch token, on the recording wire.
struct Puncher {
    std::shared_ptr<FanWire> wire = std::make_shared<FanWire>();
    std::shared_ptr<RudpConn> conn;
    RudpAddr original = RudpAddr::ipv4(0x0A000002, 5000);

    explicit Puncher(uint64_t conv = kConv) {
        conn = RudpConn::init(wire, conv, kKey);
        rudpState(conn).p2Token = kToken;
        for (int i = 0; i < 4; ++i) rudpState(conn).p2Probes.push_back(probeAddr(i));
        rudpState(conn).candidates = {original};
        rudpState(conn).p2Original = rudpState(conn).candidates;
    }
    ~Puncher() { (void)conn->takeFans(); }

    void round(int64_t now) {
        std::lock_guard<std::mutex> l(conn->mu);
        RudpConnProbe(conn).sendHelloRound(now);
    }
    // A reply from probe `probe` as the service would build it for the current round.
    Bytes reply(uint8_t kind, uint8_t arg) const {
        const auto m =
            buildPunchRequest(RudpConnProbe(conn).convKey(), kToken, kind, uint8_t(rudpState(conn).p2Round), arg);
        return Bytes(m.begin(), m.end());
    }
    void deliver(const Bytes& m, int probe = 0, RudpFanRef via = nullptr, int64_t now = 0) {
        if (!via) via = rudpState(conn).p2Base;
        std::lock_guard<std::mutex> l(conn->mu);
        RudpConnProbe(conn).handlePunchReplyLocked(probeAddr(probe), via, m, now ? now : RudpClock::nowUs());
    }
    // The punch-assist requests sent since the last call: (kind, round, seq, probe port).
    std::vector<std::array<int, 4>> requests() {
        std::vector<std::array<int, 4>> out;
        for (const auto& s : wire->take()) {
            if (s.bytes.size() == kPunchBytes && s.bytes[0] == kPunchMagic) {
                EXPECT_EQ(s.via, rudpState(conn).p2Base.get());
                out.push_back({s.bytes[49], s.bytes[50], s.bytes[51], s.to.port});
            }
        }
        return out;
    }
};

Bytes peerReply(Puncher& p, int mode, uint32_t host, int port, int step, int fans) {
    Bytes m = p.reply(kPeerReply, uint8_t(mode));
    Data::writeU32BE(m, host, 52);
    Data::writeU16BE(m, uint16_t(port), 56);
    Data::writeU16BE(m, uint16_t(int16_t(step)), 58);
    Data::writeU16BE(m, uint16_t(fans), 60);
    return m;
}

// Brings a fresh puncher through receipts and the peer reply to the start signal.
void runToStart(Puncher& p, int mode, int step = 0, int fans = 0) {
    RudpClock::Manual clock(50'000'000);
    p.round(clock.now());
    for (int i = 0; i < 4; ++i) {
        Bytes r = p.reply(kReceiptReply, uint8_t(i));
        r[52] = uint8_t(0x30 + i);
        p.deliver(r, i);
    }
    p.deliver(peerReply(p, mode, 0xCB007102, 40000, step, fans));
    p.deliver(p.reply(kStartReply, 0));
}

}  // namespace

TEST(RudpPunchTest, ExchangeWalksTheStagesAndIgnoresWhatDoesNotMatch) {
    RudpClock::Manual clock(50'000'000);
    Puncher p;
    ASSERT_FALSE(RudpPunch::leaseTaken());
    p.round(clock.now());
    EXPECT_TRUE(rudpState(p.conn).p2Lease);
    EXPECT_TRUE(RudpPunch::leaseTaken());
    ASSERT_TRUE(rudpState(p.conn).p2Base);
    EXPECT_EQ(rudpState(p.conn).p2Stage, 1);
    EXPECT_TRUE(rudpState(p.conn).candidates.empty());  // only the direct hellos go to the plan's candidates
    {
        auto sent = p.wire->take();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_TRUE(sent[0].hello);
        EXPECT_EQ(sent[0].via, nullptr);  // direct hellos leave from the endpoint socket
        EXPECT_EQ(sent[0].to, p.original);
        EXPECT_EQ(sent[1].bytes[49], kReceiptRequest);
        EXPECT_EQ(sent[1].to, probeAddr(0));
        EXPECT_EQ(sent[1].via, rudpState(p.conn).p2Base.get());
    }

    // Receipts are taken in probe order, each only from its own probe on the base socket.
    const RudpFanRef stranger = std::make_shared<RudpFan>();
    for (int i = 0; i < 4; ++i) {
        Bytes r = p.reply(kReceiptReply, uint8_t(i));
        std::fill(r.begin() + 52, r.begin() + 74, uint8_t(0x10 + i));
        p.deliver(r, (i + 1) % 4);      // wrong probe
        p.deliver(r, i, stranger);      // wrong socket
        Bytes wrongRound = r;
        wrongRound[50] ^= 1;
        p.deliver(wrongRound, i);
        Bytes wrongToken = r;
        wrongToken[20] ^= 1;
        p.deliver(wrongToken, i);
        p.deliver(peerReply(p, 0, 0x01020304, 1, 0, 0));  // not yet
        EXPECT_EQ(rudpState(p.conn).p2Seq, i);
        EXPECT_EQ(rudpState(p.conn).p2Stage, 1);
        p.deliver(r, i);
        clock.advance(1000);
        ASSERT_GE(clock.now(), rudpState(p.conn).nextAt) << "a receipt moves the exchange on at once";
        p.round(clock.now());
        const auto reqs = p.requests();
        ASSERT_EQ(reqs.size(), 1u);
        if (i < 3) {
            EXPECT_EQ(reqs[0], (std::array<int, 4>{kReceiptRequest, 0, i + 1, 3478 + i + 1}));
        } else {
            EXPECT_EQ(reqs[0], (std::array<int, 4>{kRendezvousRequest, 0, 0, 3478}));
        }
    }
    EXPECT_EQ(rudpState(p.conn).p2Stage, 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rudpState(p.conn).p2Receipts[size_t(22 * i)], 0x10 + i);
        EXPECT_EQ(rudpState(p.conn).p2Receipts[size_t(22 * i + 21)], 0x10 + i);
    }

    // A peer reply with an unknown mode or port 0 is not taken.
    p.deliver(peerReply(p, 5, 0xCB007102, 40000, 0, 0));
    p.deliver(peerReply(p, 0, 0xCB007102, 0, 0, 0));
    p.deliver(peerReply(p, 0, 0xCB007102, 40000, 0, 0), 1);  // only probe 0 speaks for the service
    EXPECT_EQ(rudpState(p.conn).p2Stage, 2);
    p.deliver(peerReply(p, 0, 0xCB007102, 40000, 0, 0));
    EXPECT_EQ(rudpState(p.conn).p2Stage, 3);
    EXPECT_EQ(rudpState(p.conn).candidates, (std::vector<RudpAddr>{RudpAddr::ipv4(0xCB007102, 40000)}));
    clock.advance(1000);
    p.round(clock.now());
    EXPECT_EQ(p.requests(), (std::vector<std::array<int, 4>>{{kReadyPoll, 0, 0, 3478}}));

    p.deliver(p.reply(kStartReply, 0));
    EXPECT_EQ(rudpState(p.conn).p2Stage, 4);
    EXPECT_EQ(rudpState(p.conn).helloRound, 100);
    // From now on the ordinary hello rounds run, from the base socket, at the default time-to-live.
    clock.advance(1000);
    p.round(clock.now());
    bool helloToPeer = false;
    for (const auto& s : p.wire->take()) {
        EXPECT_TRUE(s.hello);
        if (s.to == RudpAddr::ipv4(0xCB007102, 40000)) {
            helloToPeer = true;
            EXPECT_EQ(s.via, rudpState(p.conn).p2Base.get());
        }
    }
    EXPECT_TRUE(helloToPeer);
    EXPECT_EQ(rudpState(p.conn).helloRound, 101);

    // Handing the sockets back releases the lease and tells probe 0.
    const auto fans = p.conn->takeFans();
    EXPECT_FALSE(RudpPunch::leaseTaken());
    const auto reqs = p.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], (std::array<int, 4>{kRelease, 0, 0, 3478}));
}

TEST(RudpPunchTest, PeerReplyModesPrepareFanOutOrSpray) {
    struct Case {
        int mode;
        int step;
        int fans;
        size_t wantFans;   // punching sockets after the reply, base included
        size_t wantSpray;
        int firstSprayPort;
    };
    const Case cases[] = {
        {0, 3, 9, 1, 0, 0},
        {1, 0, 9, 10, 0, 0},
        {1, 0, 1000, 385, 0, 0},                  // at most 384 more sockets
        {2, 3, 0, 1, 1024 + 256, 40003},          // a sequence from the next predicted port
        {4, -2, 0, 1, 768 + 256, 39998},          // a step may count downwards
        {2, 0, 0, 1, 1024, -1},                   // no step: random ports only
        {3, 3, 9, 1, 0, 0},
    };
    for (const Case& c : cases) {
        Puncher p;
        runToStart(p, c.mode, c.step, c.fans);
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(rudpState(p.conn).p2Stage, 4);
        EXPECT_EQ(rudpState(p.conn).p2Mode, c.mode);
        EXPECT_EQ(rudpState(p.conn).fans.size(), c.wantFans);
        EXPECT_EQ(rudpState(p.conn).fans.front(), rudpState(p.conn).p2Base);
        EXPECT_EQ(rudpState(p.conn).spray.size(), c.wantSpray);
        if (c.mode == 1) {
            EXPECT_EQ(rudpState(p.conn).fanCount, int(c.wantFans) - 1);
            EXPECT_EQ(rudpState(p.conn).fanTo, (std::vector<RudpAddr>{RudpAddr::ipv4(0xCB007102, 40000)}));
            // Every punching socket said hello to the peer at once.
            std::set<const RudpFan*> via;
            for (const auto& s : p.wire->sent) {
                if (s.hello && s.to == RudpAddr::ipv4(0xCB007102, 40000)) via.insert(s.via);
            }
            EXPECT_EQ(via.size(), c.wantFans);
        }
        if (c.wantSpray > 0) {
            EXPECT_GT(rudpState(p.conn).sprayAt, 0);
            EXPECT_EQ(rudpState(p.conn).sprayPasses, 2);
            std::set<int> ports;
            for (const auto& a : rudpState(p.conn).spray) {
                EXPECT_EQ(a.ipv4Value(), 0xCB007102u);
                EXPECT_GE(a.port, 1024);
                ports.insert(a.port);
            }
            EXPECT_EQ(ports.size(), c.wantSpray);
            if (c.firstSprayPort > 0) {
                EXPECT_EQ(rudpState(p.conn).spray[0].port, c.firstSprayPort);
                EXPECT_EQ(rudpState(p.conn).spray[1].port, c.firstSprayPort + c.step);
            }
        }
    }
    EXPECT_EQ(RudpPunch::sequenceStart(65535, 3), 1026);
    EXPECT_EQ(RudpPunch::sequenceStart(1024, -1), 65535);
}

TEST(RudpPunchTest, RestartsWithAFreshSocketAndClearedReceipts) {
    RudpClock::Manual clock(50'000'000);
    Puncher p;
    p.round(clock.now());
    const RudpFanRef first = rudpState(p.conn).p2Base;
    Bytes r = p.reply(kReceiptReply, 0);
    r[52] = 0x77;
    p.deliver(r, 0);
    EXPECT_EQ(rudpState(p.conn).p2Receipts[0], 0x77);
    // Polls every 100 ms; no start within 2.5 s begins the next round.
    int rounds = 0;
    while (rudpState(p.conn).p2Round == 0 && rounds < 100) {
        clock.set(rudpState(p.conn).helloAt);
        p.round(clock.now());
        ++rounds;
    }
    EXPECT_GE(rounds, 24);
    EXPECT_LE(rounds, 27);
    EXPECT_EQ(rudpState(p.conn).p2Round, 1);
    EXPECT_TRUE(first->drop);
    ASSERT_TRUE(rudpState(p.conn).p2Base);
    EXPECT_NE(rudpState(p.conn).p2Base, first);
    EXPECT_EQ(rudpState(p.conn).fans, (std::vector<RudpFanRef>{rudpState(p.conn).p2Base}));
    EXPECT_EQ(rudpState(p.conn).p2Stage, 1);
    EXPECT_EQ(rudpState(p.conn).p2Receipts, Bytes(88, 0));
    const auto sent = p.wire->take();
    ASSERT_FALSE(sent.empty());
    const auto& last = sent.back();
    EXPECT_EQ(last.via, rudpState(p.conn).p2Base.get());
    EXPECT_EQ(last.bytes[49], kReceiptRequest);
    EXPECT_EQ(last.bytes[50], 1);
    EXPECT_EQ(last.bytes[51], 0);
    // A late reply of the old round is no longer taken.
    Bytes old = r;
    p.deliver(old, 0);
    EXPECT_EQ(rudpState(p.conn).p2Seq, 0);

    // At most 15 restarts: the round number stops at 15 and the polling goes on.
    for (int i = 0; i < 2000 && clock.now() < 50'000'000 + 60'000'000; ++i) {
        clock.set(rudpState(p.conn).helloAt);
        p.round(clock.now());
    }
    EXPECT_EQ(rudpState(p.conn).p2Round, 15);
    EXPECT_EQ(rudpState(p.conn).p2Stage, 1);
    EXPECT_LE(p.wire->opened.size(), 16u);
}

TEST(RudpPunchTest, ModeThreeStartsOverShortlyAfterEachStart) {
    RudpClock::Manual clock(50'000'000);
    Puncher p;
    p.round(clock.now());
    for (int i = 0; i < 4; ++i) p.deliver(p.reply(kReceiptReply, uint8_t(i)), i);
    p.deliver(peerReply(p, 3, 0xCB007102, 40000, 0, 0));
    p.deliver(p.reply(kStartReply, 0));
    ASSERT_EQ(rudpState(p.conn).p2Stage, 4);
    clock.advance(500'000);
    p.round(clock.now());
    EXPECT_EQ(rudpState(p.conn).p2Round, 0);
    clock.advance(150'000);
    p.round(clock.now());
    EXPECT_EQ(rudpState(p.conn).p2Round, 1);
    EXPECT_EQ(rudpState(p.conn).p2Stage, 1);
}

TEST(RudpPunchTest, SecondConnectionWaitsForTheLeaseWithDirectHellosOnly) {
    RudpClock::Manual clock(50'000'000);
    auto first = std::make_unique<Puncher>(kConv);
    Puncher second(kConv + 1);
    first->round(clock.now());
    ASSERT_TRUE(rudpState(first->conn).p2Lease);
    for (int i = 0; i < 5; ++i) {
        second.round(clock.now());
        const auto sent = second.wire->take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].hello);
        EXPECT_EQ(sent[0].to, second.original);
        EXPECT_EQ(sent[0].via, nullptr);
        EXPECT_FALSE(rudpState(second.conn).p2Lease);
        EXPECT_EQ(rudpState(second.conn).helloAt, clock.now() + 150'000);  // back at the next direct hello
        clock.set(rudpState(second.conn).helloAt);
    }
    // The first one fails; the endpoint takes its sockets and the lease goes free.
    first.reset();
    second.round(clock.now());
    EXPECT_TRUE(rudpState(second.conn).p2Lease);
    EXPECT_EQ(second.requests().size(), 1u);
}

TEST(RudpPunchTest, OpeningReleasesTheLeaseSilently) {
    RudpClock::Manual clock(50'000'000);
    Puncher p;
    p.round(clock.now());
    ASSERT_TRUE(RudpPunch::leaseTaken());
    {
        std::lock_guard<std::mutex> l(p.conn->mu);
        RudpConnProbe(p.conn).becomeOpen(RudpAddr::ipv4(0xCB007102, 40000), rudpState(p.conn).p2Base, clock.now());
    }
    EXPECT_FALSE(RudpPunch::leaseTaken());
    EXPECT_FALSE(rudpState(p.conn).p2Lease);
    p.wire->take();
    (void)p.conn->takeFans();
    EXPECT_TRUE(p.requests().empty());
}

TEST(RudpPunchTest, RateLimitsPerSecondAndInAll) {
    RudpClock::Manual clock(50'000'000);
    Puncher p;
    std::lock_guard<std::mutex> l(p.conn->mu);
    int64_t t = clock.now();
    int allowed = 0;
    for (int i = 0; i < 1100; ++i) allowed += RudpConnProbe(p.conn).punchRateAllows(t + i) ? 1 : 0;
    EXPECT_EQ(allowed, 1024);
    EXPECT_FALSE(RudpConnProbe(p.conn).punchRateAllows(t + 999'999));
    // Each new second gives 1024 more, until 8192 in all.
    int total = allowed;
    for (int s = 1; s <= 10; ++s) {
        for (int i = 0; i < 1100; ++i) total += RudpConnProbe(p.conn).punchRateAllows(t + s * 1'000'000 + i) ? 1 : 0;
    }
    EXPECT_EQ(total, 8192);
    EXPECT_EQ(rudpState(p.conn).p2Sent, 8192u);
    // A hello that the limit holds back is neither sent nor counted.
    p.wire->take();
    const uint64_t before = rudpState(p.conn).hellosSent;
    RudpConnProbe(p.conn).buildHello(false, 0, t);
    EXPECT_FALSE(RudpConnProbe(p.conn).sendHello(p.original, 0, nullptr));
    EXPECT_EQ(rudpState(p.conn).hellosSent, before);
    EXPECT_TRUE(p.wire->sent.empty());
}

TEST(RudpPunchTest, SprayAfterTheStartIsPacedOverTwoPointThreeSeconds) {
    RudpClock::Manual clock(50'000'000);
    Puncher p;
    std::lock_guard<std::mutex> l(p.conn->mu);
    rudpState(p.conn).state = RudpState::connecting;
    rudpState(p.conn).p2Stage = 4;
    rudpState(p.conn).p2RunAt = clock.now();
    for (int i = 0; i < 1000; ++i) rudpState(p.conn).spray.push_back(RudpAddr::ipv4(0xCB007102, 2000 + i));
    rudpState(p.conn).sprayPasses = 2;
    rudpState(p.conn).sprayGapUs = 10'000;
    rudpState(p.conn).sprayAt = clock.now();

    const int64_t t0 = clock.now();
    int64_t firstPassEnd = 0;
    size_t most = 0;
    while (rudpState(p.conn).sprayAt != 0 && clock.now() - t0 < 10'000'000) {
        clock.set(rudpState(p.conn).sprayAt);
        const int passBefore = rudpState(p.conn).sprayPass;
        RudpConnProbe(p.conn).sprayStep(clock.now());
        most = std::max(most, p.wire->take().size());
        if (passBefore == 0 && rudpState(p.conn).sprayPass == 1) firstPassEnd = clock.now() - t0;
    }
    EXPECT_EQ(rudpState(p.conn).spraySent, 2000u);
    EXPECT_LE(most, 32u);
    EXPECT_GE(firstPassEnd, 2'250'000);
    EXPECT_LE(firstPassEnd, 2'350'000);

    // A timer that fires late still sends at most 32 at once.
    rudpState(p.conn).spraySent = 0;
    rudpState(p.conn).sprayIdx = 0;
    rudpState(p.conn).sprayPass = 0;
    rudpState(p.conn).p2RunAt = clock.now();
    clock.advance(1'000'000);
    RudpConnProbe(p.conn).sprayStep(clock.now());
    EXPECT_EQ(p.wire->take().size(), 32u);
}

TEST(RudpPunchTest, PlanFanOutAndSprayTakeTheirBounds) {
    auto plain = [](const std::vector<std::string>& spray, int sprayMs, int passes, int fan,
                    const std::vector<std::string>& fanTo) {
        RudpPlan p;
        p.spray = spray;
        p.sprayMs = sprayMs;
        p.passes = passes;
        p.fan = fan;
        p.fanTo = fanTo;
        return p;
    };
    auto targets = [](int n) {
        std::vector<std::string> t;
        for (int i = 0; i < n; ++i) t.push_back("10.9.0.1:" + std::to_string(2000 + i % 60000));
        return t;
    };
    struct Case {
        RudpPlan plan;
        size_t spray;
        int chunk, passes;
        size_t fans, fanTo;
    };
    const std::vector<Case> cases = {
        {plain(targets(1000), 2000, 1, 0, {}), 1000, 5, 1, 0, 0},
        {plain(targets(1000), 5, 0, 0, {}), 1000, 1000, 1, 0, 0},     // one tick: the whole list at once
        {plain(targets(1000), 20000, 9, 0, {}), 1000, 1, 4, 0, 0},    // treated as 10 s
        {plain(targets(1000), 0, 2, 0, {}), 1000, 5, 2, 0, 0},        // no duration: 2 s
        {plain(targets(1000), 155, 1, 0, {}), 1000, 67, 1, 0, 0},     // 15 ticks
        {plain(targets(4097), 2000, 1, 0, {}), 4096, 21, 1, 0, 0},
        {plain({"10.9.0.1:1", "name:2", "10.9.0.1:3"}, 2000, 1, 0, {}), 2, 1, 1, 0, 0},
        {plain({}, 2000, 1, 600, {"10.9.0.2:1", "10.9.0.2:2", "10.9.0.2:3", "10.9.0.2:4", "10.9.0.2:5"}), 0, 1, 1,
         512, 4},
        {plain({}, 2000, 1, 600, {"name:1"}), 0, 1, 1, 0, 0},  // sockets only with somewhere to send
    };
    RudpClock::Manual clock(50'000'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spray);
        auto wire = std::make_shared<FanWire>();
        auto conn = RudpConn::init(wire, kConv, kKey);
        std::lock_guard<std::mutex> l(conn->mu);
        RudpConnProbe(conn).applyPlan(c.plan, clock.now());
        EXPECT_EQ(rudpState(conn).spray.size(), c.spray);
        EXPECT_EQ(rudpState(conn).fans.size(), c.fans);
        EXPECT_EQ(rudpState(conn).fanCount, int(c.fans));
        EXPECT_EQ(rudpState(conn).fanTo.size(), c.fanTo);
        if (c.spray > 0) {
            EXPECT_EQ(rudpState(conn).sprayChunk, c.chunk);
            EXPECT_EQ(rudpState(conn).sprayPasses, c.passes);
            EXPECT_EQ(rudpState(conn).sprayAt, clock.now() + 300'000);  // the spray starts 300 ms after the call
        } else {
            EXPECT_EQ(rudpState(conn).sprayAt, 0);
        }
        if (c.fans > 0) {
            // Punching sockets join the first five hello rounds, then every second one.
            for (int round = 0; round < 10; ++round) {
                RudpConnProbe(conn).sendHelloRound(clock.now());
                size_t viaFans = 0;
                for (const auto& s : wire->take()) viaFans += s.via != nullptr ? 1 : 0;
                EXPECT_EQ(viaFans, round < 5 || round % 2 == 1 ? c.fans * c.fanTo : 0) << round;
            }
        }
    }
    // A plan with a token keeps only the candidates for its direct hellos and the probes.
    RudpPlan token = plain(targets(10), 2000, 1, 5, {"10.9.0.2:1"});
    token.punchToken = kToken;
    token.probes = {"192.0.2.1:3478", "192.0.2.1:3479", "192.0.2.1:3480", "bad"};
    auto conn = RudpConn::init(std::make_shared<FanWire>(), kConv, kKey);
    std::lock_guard<std::mutex> l(conn->mu);
    rudpState(conn).candidates = {RudpAddr::ipv4(0x0A000002, 5000)};
    RudpConnProbe(conn).applyPlan(token, clock.now());
    EXPECT_EQ(rudpState(conn).p2Token, kToken);
    EXPECT_EQ(rudpState(conn).p2Probes.size(), 3u);
    EXPECT_EQ(rudpState(conn).p2Original, rudpState(conn).candidates);
    EXPECT_TRUE(rudpState(conn).spray.empty());
    EXPECT_TRUE(rudpState(conn).fans.empty());
    EXPECT_TRUE(rudpState(conn).fanTo.empty());
}

// ---------------------------------------------------------------------------------------------
// On loopback

namespace {

std::shared_ptr<Rudp> endpoint() {
    auto fd = Rudp::openSocket(true, 0, true);
    return fd ? Rudp::init(*fd, true) : nullptr;
}

RudpPlan tokenPlan(const PunchProbeStandIn& probes, const Bytes& token = kToken) {
    RudpPlan plan;
    plan.punchToken = token;
    plan.probes = probes.probeTexts();
    return plan;
}

// The other side, in a process of its own.
struct Peer {
    std::optional<lab::Process> proc;
    explicit Peer(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {QXVELL_PUNCH_PEER};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = lab::spawn("", argv, true);
    }
    // Its first line ("port N"), then its outcome line.
    std::optional<std::string> outcome(int timeoutMs) {
        if (!proc) return std::nullopt;
        while (auto line = proc->readLine(timeoutMs)) {
            if (line->rfind("port ", 0) != 0) return line;
        }
        return std::nullopt;
    }
};

std::vector<std::string> peerArgs(const std::string& conv, const PunchProbeStandIn& probes, const Bytes& token,
                                  int timeoutMs) {
    std::string list;
    for (const auto& t : probes.probeTexts()) list += (list.empty() ? "" : ",") + t;
    return {"--conv", conv, "--key", Hex::encode(kKey), "--token", Hex::encode(token),
            "--probes", list, "--timeout", std::to_string(timeoutMs)};
}

// Each punching socket's requests must follow the stages: receipts 0..3, rendezvous, polls. At
// least `wantSides` sockets got as far as the rendezvous.
void expectStagesInOrder(const std::vector<PunchProbeStandIn::Request>& log, size_t wantSides) {
    std::map<int, std::vector<PunchProbeStandIn::Request>> bySocket;
    for (const auto& r : log) bySocket[r.from.port].push_back(r);
    size_t started = 0;
    for (const auto& [port, reqs] : bySocket) {
        int stage = 1, seq = 0;
        for (const auto& r : reqs) {
            if (r.kind == kRelease) continue;
            if (r.kind == kReceiptRequest) {
                EXPECT_EQ(stage, 1) << port;
                EXPECT_GE(r.seq, seq) << port;
                EXPECT_EQ(r.probe, r.seq) << port;
                seq = r.seq;
            } else {
                EXPECT_EQ(r.probe, 0) << port;
                if (r.kind == kRendezvousRequest) {
                    EXPECT_EQ(seq, 3) << port;
                    EXPECT_LE(stage, 2) << port;
                    stage = 2;
                } else {
                    EXPECT_EQ(r.kind, kReadyPoll);
                    EXPECT_GE(stage, 2) << port;
                    stage = 3;
                }
            }
        }
        if (stage >= 2) ++started;
    }
    EXPECT_GE(started, wantSides);
}

}  // namespace

TEST(RudpPunchTest, TwoSidesSharingATokenOpenThroughTheExchange) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        PunchProbeStandIn probes;
        probes.mode = mode;
        probes.fanCount = 6;
        const std::string conv = mode == 0 ? "a1a1a1a1a1a1a1a1" : "a2a2a2a2a2a2a2a2";
        Peer peer(peerArgs(conv, probes, kToken, 20000));
        ASSERT_TRUE(peer.proc);
        auto a = endpoint();
        ASSERT_TRUE(a);
        const auto t0 = std::chrono::steady_clock::now();
        const RudpResult r = a->connect(conv, kKey, tokenPlan(probes), 20000);
        ASSERT_TRUE(r.ok()) << r.failed;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        std::printf("mode %d: open after %lld ms\n", mode, static_cast<long long>(ms.count()));
        const auto line = peer.outcome(20000);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->rfind("connected ", 0), 0u) << *line;
        auto got = r.connected->readExactly(4, 10000);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, Data::bytes("ping"));
        EXPECT_FALSE(RudpPunch::leaseTaken());
        // Hellos open the connection whenever they get through: with mode 0 they are sent only after
        // a start signal, with mode 1 the peer's punching sockets already send on the peer reply.
        const std::string stats = r.connected->statsJSON();
        const size_t at = stats.find(R"("stage":)");
        ASSERT_NE(at, std::string::npos) << stats;
        EXPECT_GE(stats[at + 8] - '0', mode == 0 ? 3 : 2) << stats;
        r.connected->close();
        EXPECT_EQ(peer.proc->wait(20000), 0);
        expectStagesInOrder(probes.requests(), 2);
        a->close();
    }
}

TEST(RudpPunchTest, RefusalFailsTheConnectAndReleasesTheLease) {
    PunchProbeStandIn probes;
    probes.refuse = true;
    auto a = endpoint();
    ASSERT_TRUE(a);
    const auto t0 = std::chrono::steady_clock::now();
    const RudpResult r = a->connect("b1b1b1b1b1b1b1b1", kKey, tokenPlan(probes), 20000);
    EXPECT_EQ(r.failed, "socket 关了");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));  // well before its deadline
    EXPECT_FALSE(RudpPunch::leaseTaken());
    // The release reaches probe 0.
    bool released = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!released && std::chrono::steady_clock::now() < until) {
        for (const auto& q : probes.requests()) released |= q.kind == kRelease && q.probe == 0;
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(released);
    a->close();
}
