#include <gtest/gtest.h>

#include <random>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramFec.h"
#include "QXVellCore/link/VFrag.h"

using namespace qxvell;

namespace {

Bytes header(uint16_t index, uint16_t count, uint8_t flags, uint8_t k, size_t dataLen, uint8_t kind = 1) {
    Bytes b{kind, 7};
    Data::appendU32BE(b, 42);
    Data::appendU16BE(b, index);
    Data::appendU16BE(b, count);
    b.push_back(flags);
    b.push_back(k);
    b.resize(b.size() + dataLen, 0xab);
    return b;
}

Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

}  // namespace

TEST(VFragTest, ParseAcceptsOnlyWellFormedFragments) {
    struct Case {
        const char* what;
        Bytes payload;
        bool ok;
    } cases[] = {
        {"header only", header(0, 1, 0, 0, 0), false},
        {"one data byte", header(0, 1, 0, 0, 1), true},
        {"wrong kind", header(0, 1, 0, 0, 1, 2), false},
        {"count 0", header(0, 0, 0, 0, 1), false},
        {"count 4096", header(4095, 4096, 0, 0, 1), true},
        {"count 4097", header(0, 4097, 0, 0, 1), false},
        {"1176 bytes", header(0, 1, 0, 0, 1164), true},
        {"1177 bytes", header(0, 1, 0, 0, 1165), false},
        {"data index = count", header(3, 3, 0, 0, 5), false},
        {"parity k 1", header(0, 3, 2, 1, 5), false},
        {"parity index = groups", header(2, 3, 2, 2, 5), false},
        {"parity last group", header(1, 3, 2, 2, 5), true},
        {"parity 2 data bytes", header(0, 3, 2, 2, 2), false},
        {"parity 3 data bytes", header(0, 3, 2, 2, 3), true},
        {"unknown flag bits ignored", header(0, 1, 0xfc, 0, 1), true},
    };
    for (const auto& c : cases) EXPECT_EQ(VFrag::parse(c.payload).has_value(), c.ok) << c.what;
}

TEST(VFragTest, EncodeAndParseRoundTrip) {
    VFrag f{.epoch = 0x1ff, .frame = 0xfedcba98, .index = 2, .count = 9, .flags = 3, .k = 4, .data = {1, 2, 3}};
    Bytes p = VFrag::encode(f);
    EXPECT_EQ(p, (Bytes{1, 0xff, 0xfe, 0xdc, 0xba, 0x98, 0, 2, 0, 9, 3, 4, 1, 2, 3}));
    auto back = VFrag::parse(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->epoch, 0xffu);
    EXPECT_EQ(back->frame, 0xfedcba98u);
    EXPECT_EQ(back->index, 2);
    EXPECT_EQ(back->count, 9);
    EXPECT_TRUE(back->isKey() && back->isParity());
    EXPECT_EQ(back->k, 4u);
    EXPECT_EQ(back->data, f.data);
}

TEST(VFragTest, SplitWithParityOrdersGroupsAndSizesPieces) {
    Bytes frame = randomBytes(2500, 1);
    auto out = VFrag::split(3, 77, frame, 0xff, 2, Dgram::maxParityPiece);
    ASSERT_EQ(out.size(), 5u);
    struct Want {
        bool parity;
        uint16_t index;
        size_t dataLen;
    } want[] = {{false, 0, 1162}, {false, 1, 1162}, {true, 0, 1164}, {false, 2, 176}, {true, 1, 178}};
    Bytes joined;
    for (size_t i = 0; i < out.size(); ++i) {
        auto f = VFrag::parse(out[i]);
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->isParity(), want[i].parity) << i;
        EXPECT_EQ(f->index, want[i].index) << i;
        EXPECT_EQ(f->data.size(), want[i].dataLen) << i;
        EXPECT_EQ(f->count, 3);
        EXPECT_EQ(f->k, 2u);
        EXPECT_EQ(f->frame, 77u);
        EXPECT_EQ(f->epoch, 3u);
        EXPECT_EQ(f->flags, want[i].parity ? 3 : 1) << "only the key bit of the given flags is kept";
        if (!f->isParity()) joined.insert(joined.end(), f->data.begin(), f->data.end());
    }
    EXPECT_EQ(joined, frame);
    EXPECT_EQ(Data::readU16BE(VFrag::parse(out[4])->data, 0), 176);
    EXPECT_EQ(Data::readU16BE(VFrag::parse(out[2])->data, 0), 1162 ^ 1162);

    for (uint32_t k : {0u, 1u}) {
        auto plain = VFrag::split(3, 77, frame, 0, k, Dgram::maxParityPiece);
        ASSERT_EQ(plain.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            auto f = VFrag::parse(plain[i]);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->k, 0u);
            EXPECT_EQ(f->index, i);
            EXPECT_FALSE(f->isParity());
        }
    }

    auto empty = VFrag::split(0, 1, {}, 0, 2, 100);
    ASSERT_EQ(empty.size(), 2u) << "an empty frame is one empty piece and its parity";
    EXPECT_EQ(empty[0].size(), Dgram::fragHeader);
}

TEST(DgramFecTest, ParityRebuildsAnyOneMissingPiece) {
    Bytes a{1, 2, 3, 4, 5}, b{9, 8, 7};
    ByteView both[] = {a, b};
    Bytes parity = DgramFec::parity(both);
    ASSERT_EQ(parity.size(), 7u);
    EXPECT_EQ(Data::readU16BE(parity, 0), 5 ^ 3);
    EXPECT_EQ(parity[2], 1 ^ 9);
    EXPECT_EQ(parity[6], 5);

    ByteView onlyB[] = {b};
    EXPECT_EQ(DgramFec::rebuild(parity, onlyB), a);
    ByteView onlyA[] = {a};
    EXPECT_EQ(DgramFec::rebuild(parity, onlyA), b);

    EXPECT_EQ(DgramFec::parity({}), (Bytes{0, 0}));
    ByteView all[] = {a, b};
    EXPECT_FALSE(DgramFec::rebuild(parity, all)) << "nothing missing gives length 0";
    EXPECT_FALSE(DgramFec::rebuild(Bytes{0, 9, 1, 2}, {})) << "parity shorter than its length";

    // Groups of four pieces of uneven length: every single loss comes back.
    std::vector<Bytes> pieces = {randomBytes(1162, 2), randomBytes(1000, 3), randomBytes(1162, 4), randomBytes(17, 5)};
    std::vector<ByteView> views(pieces.begin(), pieces.end());
    Bytes p = DgramFec::parity(views);
    for (size_t lost = 0; lost < pieces.size(); ++lost) {
        std::vector<ByteView> rest;
        for (size_t i = 0; i < pieces.size(); ++i)
            if (i != lost) rest.push_back(pieces[i]);
        EXPECT_EQ(DgramFec::rebuild(p, rest), pieces[lost]) << lost;
    }
}

TEST(DgramPayloadTest, ControlMessagesBecomeDatagramsOnlyWhenTheyFit) {
    struct Case {
        const char* what;
        uint8_t kind;
        size_t bodyLen;
        std::optional<uint8_t> dgramKind;
    } cases[] = {
        {"ack", 21, 4, 7},         {"ack of 5 bytes", 21, 5, std::nullopt},
        {"key request", 17, 0, std::nullopt},
        {"nack", 106, 8, 5},       {"nack 1175", 106, 1175, 5},
        {"nack 1176", 106, 1176, std::nullopt},
        {"frame lost", 107, 4, 6}, {"video", 18, 20, std::nullopt},
    };
    for (const auto& c : cases) {
        Bytes body = randomBytes(c.bodyLen, c.kind);
        auto p = Dgram::fromMessage(c.kind, body);
        ASSERT_EQ(p.has_value(), c.dgramKind.has_value()) << c.what;
        if (!p) continue;
        EXPECT_EQ((*p)[0], *c.dgramKind) << c.what;
        EXPECT_EQ(Bytes(p->begin() + 1, p->end()), body) << c.what;
        EXPECT_LE(p->size(), Dgram::maxPayload);
    }
}

TEST(DgramPayloadTest, CursorPayloadIsReadByItsFirstSevenBytes) {
    Bytes p = Dgram::cursorPayload(0x1234, 65535, 7);
    EXPECT_EQ(p, (Bytes{3, 0x12, 0x34, 0xff, 0xff, 0, 7}));
    EXPECT_EQ(Dgram::parseCursor(p), (Dgram::Cursor{0x1234, 65535, 7}));
    Bytes longer = p;
    longer.push_back(1);
    longer.push_back(2);
    EXPECT_EQ(Dgram::parseCursor(longer), (Dgram::Cursor{0x1234, 65535, 7}));
    EXPECT_FALSE(Dgram::parseCursor(ByteView(p).first(6)));
    Bytes wrongKind = p;
    wrongKind[0] = 2;
    EXPECT_FALSE(Dgram::parseCursor(wrongKind));
}
