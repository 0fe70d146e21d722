#include <gtest/gtest.h>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/DrawTiles.h"

using namespace qxvell;

namespace {

constexpr uint8_t parity = 0x02, last = 0x04, longHeader = 0x08;

Bytes piece(uint32_t id, int index, int count, const Bytes& payload, uint8_t flags = 0, int k = 0,
            uint8_t generation = 3) {
    Bytes b;
    Data::appendU8(b, generation);
    Data::appendU32BE(b, id);
    Data::appendU16BE(b, uint64_t(index));
    Data::appendU16BE(b, uint64_t(count));
    Data::appendU8(b, flags);
    Data::appendU8(b, uint64_t(k));
    if (flags & longHeader) Data::appendU32BE(b, 0xDEADBEEF);
    Data::append(b, payload);
    return b;
}

Bytes parityOf(const std::vector<Bytes>& pieces) {
    size_t longest = 0;
    uint16_t lengths = 0;
    for (const Bytes& p : pieces) {
        longest = std::max(longest, p.size());
        lengths ^= uint16_t(p.size());
    }
    Bytes out;
    Data::appendU16BE(out, lengths);
    out.resize(2 + longest, 0);
    for (const Bytes& p : pieces)
        for (size_t i = 0; i < p.size(); i++) out[2 + i] ^= p[i];
    return out;
}

struct Nacks {
    std::vector<std::pair<uint32_t, std::vector<int>>> calls;
    DrawTiles::Nack callback() {
        return [this](uint32_t id, const std::vector<int>& missing) { calls.emplace_back(id, missing); };
    }
};

}  // namespace

TEST(DrawTilesTest, SinglePieceMessageOnceOnly) {
    DrawTiles t;
    auto m = t.receive(piece(1, 0, 1, {7, 8, 9}, last | longHeader, 0, 5), 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 1u);
    EXPECT_EQ(m->generation, 5);
    EXPECT_TRUE(m->last);
    EXPECT_EQ(m->bytes, (Bytes{7, 8, 9}));
    EXPECT_FALSE(t.receive(piece(1, 0, 1, {7, 8, 9}), 1));
    EXPECT_TRUE(t.pending().empty());
}

TEST(DrawTilesTest, PiecesInAnyOrderMakeTheMessage) {
    DrawTiles t;
    EXPECT_FALSE(t.receive(piece(1, 2, 3, {5}), 0));
    EXPECT_FALSE(t.receive(piece(1, 0, 3, {1, 2}), 0));
    // A piece that contradicts the message's count, k or generation is dropped.
    EXPECT_FALSE(t.receive(piece(1, 1, 4, {3, 4}), 0));
    EXPECT_FALSE(t.receive(piece(1, 1, 3, {3, 4}, 0, 2), 0));
    EXPECT_FALSE(t.receive(piece(1, 1, 3, {3, 4}, 0, 0, 9), 0));
    auto m = t.receive(piece(1, 1, 3, {3, 4}), 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_FALSE(m->last);
}

TEST(DrawTilesTest, ParityRecoversOneLostPieceWithItsLength) {
    const std::vector<Bytes> data{{1, 2, 3, 4, 5}, {6, 7}, {8, 9, 10}};
    DrawTiles t;
    EXPECT_FALSE(t.receive(piece(1, 0, 3, data[0], 0, 3), 0));
    EXPECT_FALSE(t.receive(piece(1, 2, 3, data[2], 0, 3), 0));
    auto m = t.receive(piece(1, 0, 3, parityOf(data), parity, 3), 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // Two pieces of one group lost: nothing to recover, and the tick asks for both.
    Nacks nacks;
    t.nack = nacks.callback();
    EXPECT_FALSE(t.receive(piece(2, 1, 3, data[1], 0, 3), 100));
    EXPECT_FALSE(t.receive(piece(2, 0, 3, parityOf(data), parity, 3), 100));
    t.tick(110);
    ASSERT_EQ(nacks.calls.size(), 1u);
    EXPECT_EQ(nacks.calls[0], (std::pair<uint32_t, std::vector<int>>{2, {0, 2}}));
}

TEST(DrawTilesTest, RefusesMalformedPieces) {
    DrawTiles t;
    const Bytes tooLong(1167, 1);
    const Bytes pieces[] = {
        Bytes(11, 0),                                  // no payload
        piece(1, 0, 1, {}, longHeader),               // long header, no payload
        Bytes(14, 0x08),                               // flags say long header, 14 bytes in all
        piece(1, 0, 3605, {1}),                        // count too large
        piece(1, 0, 0, {1}),                           // count 0
        piece(1, 0, 1, tooLong),                       // payload too long
        piece(1, 1, 1, {1}),                           // data index past count
        piece(1, 0, 3, {0, 1}, parity, 1),             // parity with k < 2
        piece(1, 2, 3, {0, 1}, parity, 2),             // parity group past (3 + 1) / 2
        piece(1, 0, 3, {0}, parity, 2),                // parity shorter than its length field
    };
    for (const Bytes& p : pieces) EXPECT_FALSE(t.receive(p, 0));
    EXPECT_TRUE(t.pending().empty());
    EXPECT_FALSE(t.high());
    EXPECT_TRUE(t.receive(piece(1, 0, 1, Bytes(1166, 1)), 0));
}

TEST(DrawTilesTest, NackAndGiveUpTimersAtTheDefaultRoundTrip) {
    DrawTiles t;
    Nacks nacks;
    t.nack = nacks.callback();
    EXPECT_FALSE(t.receive(piece(1, 0, 3, {1}), 1000));
    t.tick(1009);
    EXPECT_TRUE(nacks.calls.empty());
    t.tick(1010);  // first NACK at 10 ms
    ASSERT_EQ(nacks.calls.size(), 1u);
    EXPECT_EQ(nacks.calls[0].second, (std::vector<int>{1, 2}));
    t.tick(1059);
    EXPECT_EQ(nacks.calls.size(), 1u);
    EXPECT_FALSE(t.receive(piece(1, 2, 3, {3}), 1055));
    t.tick(1060);  // the second one 50 ms later
    ASSERT_EQ(nacks.calls.size(), 2u);
    EXPECT_EQ(nacks.calls[1].second, (std::vector<int>{1}));
    t.tick(1089);
    EXPECT_EQ(nacks.calls.size(), 2u);
    EXPECT_EQ(t.pending().size(), 1u);
    t.tick(1090);  // give-up at 90 ms, with both NACKs already spent
    EXPECT_EQ(nacks.calls.size(), 2u);
    EXPECT_TRUE(t.pending().empty());
    EXPECT_TRUE(t.seen(1));
    // A finished id never yields a message, even when its pieces arrive.
    EXPECT_FALSE(t.receive(piece(1, 1, 3, {2}), 1100));

    // A message given up before any NACK gets both at once; timers follow a changed round trip.
    t.rtt = 200;  // first wait 50, give-up 250 (clamped)
    EXPECT_FALSE(t.receive(piece(2, 0, 2, {1}), 2000));
    t.tick(2250);
    ASSERT_EQ(nacks.calls.size(), 4u);
    EXPECT_EQ(nacks.calls[2], nacks.calls[3]);
    EXPECT_EQ(nacks.calls[2].second, (std::vector<int>{1}));
    EXPECT_TRUE(t.pending().empty());
}

TEST(DrawTilesTest, PlaceholdersForUnheardIds) {
    DrawTiles t;
    Nacks nacks;
    t.nack = nacks.callback();
    EXPECT_FALSE(t.receive(piece(10, 0, 2, {1}), 0));
    ASSERT_EQ(t.pending().size(), 10u);
    EXPECT_EQ(t.pending().begin()->first, 1u);
    EXPECT_EQ(t.pending().at(1).count, 0);
    t.tick(10);
    // Ids 1..9 are asked for with empty lists, id 10 for its missing piece.
    ASSERT_EQ(nacks.calls.size(), 10u);
    for (size_t i = 0; i < 9; i++) EXPECT_EQ(nacks.calls[i], (std::pair<uint32_t, std::vector<int>>{uint32_t(i + 1), {}}));
    EXPECT_EQ(nacks.calls[9].second, (std::vector<int>{1}));
    t.tick(90);
    EXPECT_TRUE(t.pending().empty());
    for (uint32_t id = 1; id <= 10; id++) EXPECT_TRUE(t.seen(id));

    // A placeholder that later hears from its message keeps its timers and completes normally.
    DrawTiles u;
    EXPECT_TRUE(u.receive(piece(100, 0, 1, {1}), 0));
    EXPECT_TRUE(u.receive(piece(300, 0, 1, {1}), 5));
    ASSERT_EQ(u.pending().size(), 64u);
    EXPECT_EQ(u.pending().begin()->first, 101u);
    EXPECT_EQ(u.pending().rbegin()->first, 164u);
    EXPECT_EQ(u.high(), 300u);
    EXPECT_FALSE(u.receive(piece(120, 0, 2, {1}), 50));
    EXPECT_EQ(u.pending().at(120).first, 5);
    EXPECT_TRUE(u.receive(piece(120, 1, 2, {2}), 51));
    // An older id does not lower the highest id.
    EXPECT_EQ(u.high(), 300u);
}

TEST(DrawTilesTest, EvictsTheOldestBeyond128Pending) {
    DrawTiles t;
    Nacks nacks;
    t.nack = nacks.callback();
    // 128 incomplete messages.
    uint32_t id = 1;
    int64_t now = 0;
    while (t.pending().size() < 128) {
        t.receive(piece(id, 0, 2, {1}), now++);
        id += 1;
    }
    const uint32_t oldest = t.pending().begin()->first;
    EXPECT_FALSE(t.receive(piece(id, 0, 2, {1}), now));
    ASSERT_EQ(nacks.calls.size(), 2u);
    EXPECT_EQ(nacks.calls[0], (std::pair<uint32_t, std::vector<int>>{oldest, {}}));
    EXPECT_EQ(nacks.calls[1], nacks.calls[0]);
    EXPECT_TRUE(t.seen(oldest));
    EXPECT_EQ(t.pending().size(), 128u);
}

TEST(DrawTilesTest, ForgetsFinishedIdsBeyond4096AndOnReset) {
    DrawTiles t;
    for (uint32_t id = 1; id <= 4097; id++) ASSERT_TRUE(t.receive(piece(id, 0, 1, {1}), 0));
    EXPECT_FALSE(t.seen(1));
    EXPECT_TRUE(t.seen(2));
    EXPECT_TRUE(t.seen(4097));
    t.rtt = 77;
    t.reset();
    EXPECT_FALSE(t.seen(4097));
    EXPECT_FALSE(t.high());
    EXPECT_EQ(t.rtt, 77);
    EXPECT_TRUE(t.receive(piece(4097, 0, 1, {1}), 0));
}
