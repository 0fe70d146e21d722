#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramReasm.h"
#include "QXVellCore/link/VFrag.h"
#include "support/DgramLossSim.h"

using namespace qxvell;
using Out = DgramReasm::Out;

namespace {

// A frame body: flags byte (bit 0 key), five bytes, timestamp, then content.
Bytes frameBody(uint32_t ts, bool key, size_t size = 40, uint8_t fill = 0x5a) {
    Bytes b;
    Data::appendU8(b, key ? 1 : 0);
    b.insert(b.end(), 5, 0);
    Data::appendU32BE(b, ts);
    b.resize(std::max<size_t>(size, 10), fill);
    return b;
}

// The reassembler under a scripted clock, fed whole frames or chosen fragments.
struct Feeder {
    DgramReasm rx;
    int64_t now = 1000;
    std::vector<Out> outs;
    uint32_t epoch = 1;

    std::vector<Bytes> fragments(uint32_t frame, const Bytes& body, bool key, uint32_t k = 0, size_t piece = 10) {
        return VFrag::split(epoch, frame, body, key ? Dgram::flagKey : 0, k, piece);
    }
    void feed(const Bytes& payload) {
        auto o = rx.add(payload, now, true);
        outs.insert(outs.end(), o.begin(), o.end());
    }
    void feed(const std::vector<Bytes>& payloads) {
        for (const auto& p : payloads) feed(p);
    }
    // Every fragment of a frame whose timestamp is its number, except the data pieces listed.
    void feedFrame(uint32_t frame, bool key, std::vector<int> skip = {}, size_t size = 40, uint32_t k = 0) {
        for (const auto& p : fragments(frame, frameBody(frame, key, size), key, k)) {
            auto f = VFrag::parse(p);
            if (!f->isParity() && std::find(skip.begin(), skip.end(), f->index) != skip.end()) continue;
            feed(p);
        }
    }
    void tick() {
        auto o = rx.tick(now);
        outs.insert(outs.end(), o.begin(), o.end());
    }
    std::vector<Out> take() { return std::exchange(outs, {}); }
    static std::vector<uint32_t> videoTs(const std::vector<Out>& o) {
        std::vector<uint32_t> ts;
        for (const auto& x : o)
            if (x.kind == Out::Kind::video) ts.push_back(Data::readU32BE(x.body, 6));
        return ts;
    }
    static std::vector<Out> only(const std::vector<Out>& o, Out::Kind kind) {
        std::vector<Out> r;
        for (const auto& x : o)
            if (x.kind == kind) r.push_back(x);
        return r;
    }
    static Bytes u32(uint32_t v) {
        Bytes b;
        Data::appendU32BE(b, v);
        return b;
    }
};

struct Reasm : ::testing::Test, Feeder {};

}  // namespace

TEST_F(Reasm, DeliversInOrderOnlyFromACompleteKeyFrame) {
    feedFrame(10, false);
    feedFrame(12, false);
    EXPECT_TRUE(take().empty()) << "no key frame yet";
    feedFrame(9, true, {1});  // 9 opened below low, still incomplete
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(rx.pending(), 4u) << "9, 10, the placeholder 11 and 12";
    auto frag = fragments(9, frameBody(9, true), true);
    feed(frag[1]);
    EXPECT_EQ(videoTs(take()), (std::vector<uint32_t>{9, 10})) << "11 is still missing";
    feedFrame(11, false);
    EXPECT_EQ(videoTs(take()), (std::vector<uint32_t>{11, 12}));
    EXPECT_EQ(rx.stats().frames, 4);
    feed(frag[0]);
    EXPECT_EQ(rx.stats().late, 1);
    EXPECT_TRUE(take().empty());
}

TEST_F(Reasm, StartingAtALaterKeyFrameSkipsTheFramesBefore) {
    feedFrame(1, false, {0});
    feedFrame(2, false);
    feedFrame(3, true);
    EXPECT_EQ(videoTs(take()), (std::vector<uint32_t>{3}));
    EXPECT_EQ(rx.stats().skipped, 2);
}

TEST_F(Reasm, ParityCompletesAFrameWithoutAsking) {
    // 40 bytes in pieces of 10, groups of 2: losing piece 1 of group 0 and piece 2 of group 1
    // is repaired by the two parity pieces.
    feedFrame(5, true, {1, 2}, 40, 2);
    EXPECT_EQ(videoTs(take()), (std::vector<uint32_t>{5}));
    EXPECT_EQ(rx.stats().fec, 2);
    now += 1000;
    tick();
    EXPECT_TRUE(only(take(), Out::Kind::nack).empty());

    // Two losses in one group cannot be rebuilt.
    feedFrame(6, false, {0, 1}, 40, 2);
    EXPECT_TRUE(videoTs(take()).empty());
}

TEST_F(Reasm, RebuiltFirstPieceGivesTheFrameItsTimestamp) {
    rx.holdForStream(now);  // no epoch yet: nothing happens
    EXPECT_FALSE(rx.holding());
    feedFrame(1, true, {0}, 40, 4);
    EXPECT_EQ(videoTs(take()), (std::vector<uint32_t>{1}));
}

TEST_F(Reasm, WindowBoundsTheTableAboveAndBelow) {
    feedFrame(1000, true);
    feedFrame(1001, false, {0});
    feedFrame(1002, false, {0});
    take();
    // 300 frames ahead: the table is dropped and a frame-lost notice is due at once.
    now += 10;
    feedFrame(1302, false, {0});
    EXPECT_EQ(rx.stats().lost, 2);
    EXPECT_EQ(rx.pending(), 1u);
    EXPECT_TRUE(rx.waitingKey());
    EXPECT_EQ(rx.nextDue(now), now);
    tick();
    auto flost = only(take(), Out::Kind::flost);
    ASSERT_EQ(flost.size(), 1u);
    EXPECT_EQ(flost[0].body, u32(1301));

    // Below the lowest frame of the epoch: 256 back is accepted, 257 is not.
    epoch = 2;
    feedFrame(5000, false, {0});
    feedFrame(5000 - 257, false, {0});
    EXPECT_EQ(rx.stats().badPieces, 3) << "the three fragments of the frame 257 back";
    EXPECT_EQ(rx.pending(), 1u);
    feedFrame(5000 - 256, false, {0});
    EXPECT_EQ(rx.pending(), 257u) << "256 back plus placeholders up to the first frame";
    // Another 256 ahead of the top is still accepted, and the table keeps to the window: the
    // frames that fell out of it are given up.
    feedFrame(5256, false, {0});
    EXPECT_EQ(rx.pending(), 257u);
    EXPECT_EQ(rx.stats().lost, 2 + 256);
    // Below the window of the newest frame, however low the table reached before.
    feedFrame(5256 - 257, false, {0});
    EXPECT_EQ(rx.stats().late, 3);
    EXPECT_EQ(rx.pending(), 257u);
}

// Whatever numbers and sizes a peer's fragments carry, the table stays within the window and
// the byte budget, and a key frame afterwards is shown as usual.
TEST(DgramReasmBudget, PeerFragmentsNeverOutgrowTheTable) {
    const struct {
        const char* what;
        int fragments;
        std::function<VFrag(int)> fragment;
    } cases[] = {
        {"falling frame numbers", 2000,
         [](int i) { return VFrag{1, uint32_t(1'000'000 - 200 * i), 0, 1, 0, 0, {0x01}}; }},
        {"rising by a whole window", 2000,
         [](int i) { return VFrag{1, uint32_t(1000 + 256 * i), 0, 1, 0, 0, {0x01}}; }},
        {"one piece of frames with 4096 slots", 2000,
         [](int i) { return VFrag{1, uint32_t(1000 + i), 0, 4096, 0, 0, {0x01}}; }},
        {"full pieces of large frames", 40'000,
         [](int i) {
             return VFrag{1, uint32_t(1000 + i / 4000), uint16_t(i % 4000), 4096, 0, 0,
                          Bytes(Dgram::maxFragData, 0x33)};
         }},
        {"parity of large frames", 40'000,
         [](int i) {
             return VFrag{1, uint32_t(1000 + i / 2000), uint16_t(i % 2000), 4096, Dgram::flagParity, 2,
                          Bytes(Dgram::maxParityPiece, 0x44)};
         }},
    };
    for (const auto& c : cases) {
        Feeder f;
        size_t mostFrames = 0, mostBytes = 0;
        uint32_t newest = 0;
        for (int i = 0; i < c.fragments; ++i) {
            const VFrag frag = c.fragment(i);
            newest = i == 0 ? frag.frame : std::max(newest, frag.frame);
            f.feed(VFrag::encode(frag));
            mostFrames = std::max(mostFrames, f.rx.pending());
            mostBytes = std::max(mostBytes, f.rx.heldBytes());
        }
        EXPECT_LE(mostFrames, size_t(DgramReasm::window + 1)) << c.what;
        EXPECT_LE(mostBytes, DgramReasm::maxHeldBytes) << c.what;
        EXPECT_GT(mostBytes, 0u) << c.what;

        f.take();
        f.now += 10;
        f.feedFrame(newest + 1, true);
        EXPECT_EQ(Feeder::videoTs(f.take()), std::vector<uint32_t>{newest + 1}) << c.what;
        EXPECT_EQ(f.rx.pending(), 0u) << c.what;
        EXPECT_EQ(f.rx.heldBytes(), 0u) << c.what;
    }
}

TEST_F(Reasm, EpochsCompareModulo256) {
    epoch = 200;
    feedFrame(1, true);
    EXPECT_EQ(rx.stats().epochs, 1);
    epoch = (200 + 128) % 256;
    feedFrame(2, false);
    EXPECT_EQ(rx.stats().oldEpoch, 4);
    EXPECT_TRUE(videoTs(take()) == std::vector<uint32_t>{1});
    epoch = (200 + 127) % 256;
    feedFrame(2, false);
    EXPECT_EQ(rx.stats().epochs, 2);
    EXPECT_TRUE(rx.waitingKey()) << "a new epoch starts at a key frame again";
    feedFrame(3, true);
    EXPECT_EQ(videoTs(take()), (std::vector<uint32_t>{3})) << "frame 2 of the new epoch was no key frame";
    epoch = 200;
    feedFrame(4, true);
    EXPECT_EQ(rx.stats().oldEpoch, 8);
}

TEST_F(Reasm, FrameNumbersWrapAround) {
    feedFrame(0xfffffffe, true);
    feedFrame(0xffffffff, false);
    feedFrame(0, false);
    feedFrame(1, false);
    EXPECT_EQ(videoTs(take()), (std::vector<uint32_t>{0xfffffffe, 0xffffffff, 0, 1}));
    EXPECT_EQ(rx.reference(), int64_t(0x100000001));
    feedFrame(0xffffffff, false);
    EXPECT_EQ(rx.stats().late, 4) << "serially behind, not four billion ahead";
}

TEST_F(Reasm, IncompleteFramesExpireAndAreReportedLost) {
    feedFrame(1, true);
    take();
    // Frame 2 keeps trickling in but never completes: it is given up 500 ms after its first piece.
    auto frag = fragments(2, frameBody(2, false, 130), false);
    int64_t start = now;
    for (size_t i = 0; i + 1 < frag.size(); ++i) {
        feed(frag[i]);
        now += 40;
        tick();
        if (rx.stats().lost) break;
    }
    EXPECT_EQ(rx.stats().lost, 0) << "still waiting while pieces arrive";
    now = start + 499;
    tick();
    EXPECT_EQ(rx.stats().lost, 0);
    now = start + 500;
    tick();
    EXPECT_EQ(rx.stats().lost, 1);
    EXPECT_TRUE(rx.waitingKey());
    auto flost = only(take(), Out::Kind::flost);
    ASSERT_EQ(flost.size(), 1u);
    EXPECT_EQ(flost[0].body, u32(2));

    // A stalled frame expires sooner: after 2 * RTT + 40 ms (at least 80) without new pieces.
    feedFrame(10, true);
    feedFrame(11, false, {3});
    take();
    now += 79;
    tick();
    EXPECT_EQ(rx.stats().lost, 1);
    now += 1;
    tick();
    EXPECT_EQ(rx.stats().lost, 2);
    // Frame 12 arriving complete is not shown: order restarts at a key frame.
    feedFrame(12, false);
    EXPECT_TRUE(videoTs(take()).empty());
    // Frame-lost notices repeat every 500 ms while no key frame is in sight.
    now += 500;
    tick();
    auto again = only(take(), Out::Kind::flost);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].body, u32(12)) << "the repeat names the newest frame";
}

TEST_F(Reasm, NacksAreLimitedToThreePerFrame) {
    rx.setRtt(20, 20);
    feedFrame(1, true);
    feedFrame(2, false, {1, 3});
    take();
    std::vector<Out> nacks;
    for (int i = 0; i < 100; ++i) {
        now = std::max(now + 1, rx.nextDue(now));
        tick();
        auto got = only(take(), Out::Kind::nack);
        nacks.insert(nacks.end(), got.begin(), got.end());
        if (rx.stats().lost) break;
    }
    ASSERT_EQ(nacks.size(), 3u);
    Bytes want = u32(2);
    Data::appendU16BE(want, 1);
    Data::appendU16BE(want, 3);
    for (const auto& n : nacks) EXPECT_EQ(n.body, want);
    EXPECT_EQ(rx.stats().nackRepeats, 2);
    EXPECT_EQ(rx.stats().nackPieces, 6);
    EXPECT_EQ(rx.stats().lost, 1) << "given up after the last request went unanswered";
}

TEST_F(Reasm, NackListsUpTo599PiecesElseAsksForTheWholeFrame) {
    struct Case {
        int pieces;
        int missing;
        size_t bodySize;
        int counted;
    } cases[] = {{700, 599, 4 + 2 * 599, 599}, {700, 600, 4, 700}, {800, 700, 4, 800}};
    uint32_t frame = 1;
    for (const auto& c : cases) {
        DgramReasm r;
        epoch = 1;
        auto frag = fragments(frame, frameBody(frame, true, size_t(c.pieces)), true, 0, 1);
        for (int i = c.missing; i < c.pieces; ++i) r.add(frag[size_t(i)], now, true);
        auto o = only(r.tick(now + 50), Out::Kind::nack);
        ASSERT_EQ(o.size(), 1u) << c.missing;
        EXPECT_EQ(o[0].body.size(), c.bodySize) << c.missing;
        EXPECT_EQ(r.stats().nackPieces, c.counted) << c.missing;
    }
}

TEST_F(Reasm, PlaceholdersAreAskedForAsWholeFrames) {
    feedFrame(1, true);
    feedFrame(3, false);
    take();
    now += 10;
    tick();
    auto nacks = only(take(), Out::Kind::nack);
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_EQ(nacks[0].body, u32(2));
    EXPECT_EQ(rx.stats().nackPieces, 1);
}

TEST_F(Reasm, TailOfTheNewestFrameGetsTimeToArrive) {
    rx.setRtt(0, 0);
    feedFrame(1, true);
    take();
    // Pieces 0..7 of a 20-piece frame with piece 3 lost: ask for 3 only, not for the tail yet.
    auto frag = fragments(2, frameBody(2, false, 200), false);
    for (int i = 0; i < 8; ++i)
        if (i != 3) feed(frag[size_t(i)]);
    now += 5;  // slack with no RTT known
    tick();
    auto nacks = only(take(), Out::Kind::nack);
    ASSERT_EQ(nacks.size(), 1u);
    Bytes want = u32(2);
    Data::appendU16BE(want, 3);
    EXPECT_EQ(nacks[0].body, want);
}

TEST_F(Reasm, KeyFrameRequestLeavesAfterTwoSecondsWithoutAKeyFrame) {
    int64_t start = now;
    std::vector<int64_t> asks;
    for (uint32_t f = 1; now < start + 4500; ++f, now += 33) {
        feedFrame(f, false);
        tick();
        for (const auto& o : take())
            if (o.kind == Out::Kind::keyframe) asks.push_back(now - start);
    }
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_GE(asks[0], 2000);
    EXPECT_LT(asks[0], 2000 + 33);
    EXPECT_GE(asks[1] - asks[0], 2000);
    EXPECT_EQ(rx.stats().frames, 0);

    // A key frame in the table, even incomplete, holds the request back.
    Feeder other;
    other.feedFrame(1, true, {0});
    other.now += 5000;
    other.tick();
    EXPECT_TRUE(only(other.take(), Out::Kind::keyframe).empty());
}

TEST_F(Reasm, DatagramFramesNeverGoBehindLinkFrames) {
    feedFrame(1, true);
    EXPECT_EQ(videoTs(take()), (std::vector<uint32_t>{1}));
    // The link shows frame 3 first: datagram frames up to it are dropped and delivery holds.
    EXPECT_TRUE(rx.noteStreamFrame(3, false, now));
    EXPECT_TRUE(rx.holding());
    feedFrame(2, false);
    feedFrame(3, false);
    EXPECT_TRUE(videoTs(take()).empty());
    EXPECT_EQ(rx.stats().cleared, 2);
    // A frame newer than the link's ends the hold; delivery waits for a key frame again.
    feedFrame(4, false);
    EXPECT_FALSE(rx.holding());
    EXPECT_TRUE(videoTs(take()).empty());
    feedFrame(5, true);
    EXPECT_EQ(videoTs(take()), (std::vector<uint32_t>{5}));
    // A link frame older than the last datagram frame is stale; an equal one too unless key.
    EXPECT_FALSE(rx.noteStreamFrame(4, true, now));
    EXPECT_FALSE(rx.noteStreamFrame(5, false, now));
    EXPECT_EQ(rx.stats().streamStale, 2);
    EXPECT_TRUE(rx.noteStreamFrame(5, true, now));
}

TEST_F(Reasm, StalenessAgainstLinkFramesEndsAfterOneSecond) {
    struct Case {
        const char* what;
        uint32_t ts;
        int64_t after;
        bool shown;
    } cases[] = {
        {"older, inside the window", 99, 1000, false},
        {"older, after a second without frames", 99, 1001, true},
        {"same timestamp, key frame", 100, 0, true},
        {"newer", 101, 0, true},
    };
    for (const auto& c : cases) {
        DgramReasm r;
        EXPECT_TRUE(r.noteStreamFrame(100, false, now)) << c.what;
        auto frag = VFrag::split(1, 1, frameBody(c.ts, true), Dgram::flagKey, 0, 100);
        auto o = r.add(frag[0], now + c.after, true);
        EXPECT_EQ(videoTs(o).size(), c.shown ? 1u : 0u) << c.what;
        EXPECT_EQ(r.stats().stale, c.shown ? 0 : 1) << c.what;
    }
}

TEST_F(Reasm, DrawMediaOnTheLinkClearsDatagramFrames) {
    feedFrame(1, true);
    feedFrame(2, false, {0});
    feedFrame(3, false, {0});
    take();
    rx.holdForStream(now);
    EXPECT_TRUE(rx.holding());
    EXPECT_EQ(rx.stats().cleared, 2);
    EXPECT_EQ(rx.pending(), 0u);
    // Held: no requests go out, and the next wake-up is not a busy loop.
    now += 5000;
    tick();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(rx.nextDue(now), now + 250);
}

TEST_F(Reasm, DuplicatesAndInconsistentFragmentsOnlyCount) {
    auto frag = fragments(1, frameBody(1, true), true, 2);
    feed(frag[0]);
    feed(frag[0]);
    EXPECT_EQ(rx.stats().dupPieces, 1);
    VFrag other = *VFrag::parse(frag[1]);
    other.count = 9;
    other.index = 8;
    feed(VFrag::encode(other));
    other.count = 4;
    other.k = 0;
    other.index = 1;
    feed(VFrag::encode(other));
    feed(Bytes{1, 2, 3});
    EXPECT_EQ(rx.stats().badPieces, 3);
    feed(frag);
    EXPECT_EQ(videoTs(take()), (std::vector<uint32_t>{1}));
}

TEST_F(Reasm, NextDueFollowsTheEarliestTimer) {
    EXPECT_EQ(rx.nextDue(now), now + 250) << "idle without an epoch";
    feedFrame(1, true);
    take();
    EXPECT_EQ(rx.nextDue(now), now + 250) << "idle in order";
    feedFrame(2, false, {1});
    EXPECT_EQ(rx.nextDue(now), now + rx.slackMs()) << "first NACK";
    int64_t t = now;
    now = rx.nextDue(now);
    tick();
    ASSERT_EQ(only(take(), Out::Kind::nack).size(), 1u);
    EXPECT_EQ(rx.nextDue(now), now + rx.nackRetryMs());
    EXPECT_LE(rx.nextDue(now), t + rx.expireAfterMs());
}

// A sender of our own cuts 300 frames of about 30 KB into pieces with parity over groups of 4
// and loses 5 % of them on the way; requests travel back over the link.
TEST(DgramReasmLoss, FivePercentLossStillDeliversAlmostEveryFrameInOrder) {
    for (unsigned seed : {1u, 2u, 3u}) {
        sim::DgramLossSimConfig c;
        c.seed = seed;
        auto r = sim::runDgramLossSim(c);
        EXPECT_EQ(r.sent, 300);
        EXPECT_TRUE(r.inOrder) << seed;
        EXPECT_GE(r.delivered, 285) << seed;
        EXPECT_GT(r.stats.fec, 0) << seed;
        EXPECT_GT(r.stats.nacks, 0) << seed;
    }
    // Heavy loss: frames are given up, the sender is told, and the stream resumes in order at
    // the key frame it sends in answer.
    sim::DgramLossSimConfig heavy;
    heavy.loss = 0.2;
    auto r = sim::runDgramLossSim(heavy);
    EXPECT_TRUE(r.inOrder);
    EXPECT_GT(r.stats.flosts, 0);
    EXPECT_GE(r.delivered, 240);
}
