#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/DrawReceive.h"
#include "QXVellCore/link/DrawWire.h"

using namespace qxvell;

namespace {

Bytes header(int w, int h, uint32_t id = 1, bool reset = true) {
    Bytes b;
    Data::appendU32BE(b, id);
    Data::appendU32BE(b, 100);
    Data::appendU16BE(b, uint64_t(w));
    Data::appendU16BE(b, uint64_t(h));
    Data::appendU8(b, reset ? 1 : 0);
    return b;
}

Bytes op(uint8_t code, int w, int h, Bytes data, uint32_t length) {
    Bytes b;
    Data::appendU8(b, code);
    Data::appendU16BE(b, 0);
    Data::appendU16BE(b, 0);
    Data::appendU16BE(b, uint64_t(w));
    Data::appendU16BE(b, uint64_t(h));
    Data::appendU32BE(b, 9);
    Data::appendU32BE(b, length);
    Data::append(b, data);
    return b;
}

Bytes op(uint8_t code, Bytes data) {
    const uint32_t n = uint32_t(data.size());
    return op(code, 64, 64, std::move(data), n);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) Data::append(out, p);
    return out;
}

// Independent PNG-style forward filter of one row at 3 bytes per pixel.
Bytes filterRow(int type, const Bytes& row, const Bytes& above) {
    Bytes out(row.size());
    for (size_t i = 0; i < row.size(); i++) {
        const int a = i >= 3 ? row[i - 3] : 0, b = above[i], c = i >= 3 ? above[i - 3] : 0;
        int pred = 0;
        if (type == 1) pred = a;
        if (type == 2) pred = b;
        if (type == 3) pred = (a + b) / 2;
        if (type == 4) {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        }
        out[i] = uint8_t(row[i] - pred);
    }
    return out;
}

Bytes rgbaOf(const Bytes& rgb) {
    Bytes out;
    for (size_t i = 0; i < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return out;
}

Bytes zlibRaw(const Bytes& in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, uLong(in.size())));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(size_t(z.total_out));
    deflateEnd(&z);
    return out;
}

}  // namespace

TEST(DrawReceiveTest, ParseAcceptsWellFormedBatches) {
    auto empty = DrawReceive::parse(header(1, 1));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->id, 1u);
    EXPECT_EQ(empty->timestamp, 100u);
    EXPECT_TRUE(empty->reset);
    EXPECT_TRUE(empty->ops.empty());

    auto b = DrawReceive::parse(concat({header(200, 100, 7, false), op(0x53, {1, 2, 3, 255}),
                                        op(0xCC, {0x03, 0xFF, 0xAA}), op(0xCA, {0, 5}), op(0xCC, {0, 0})}));
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->reset);
    EXPECT_EQ(b->width, 200);
    ASSERT_EQ(b->ops.size(), 4u);
    EXPECT_EQ(b->ops[0].code, 0x53);
    EXPECT_EQ(b->ops[0].store, -1);
    EXPECT_EQ(b->ops[0].data, (Bytes{1, 2, 3, 255}));
    EXPECT_EQ(b->ops[0].version, 9u);
    EXPECT_EQ(b->ops[0].rect, (DrawReceive::Rect{0, 0, 64, 64}));
    EXPECT_EQ(b->ops[1].code, 0x4C);
    EXPECT_EQ(b->ops[1].store, 1023);
    EXPECT_EQ(b->ops[1].data, (Bytes{0xAA}));
    EXPECT_EQ(b->ops[2].code, 0x4A);
    EXPECT_EQ(b->ops[2].store, 5);
    // A store with no payload parses, and the empty payload does not decode.
    EXPECT_EQ(b->ops[3].store, 0);
    EXPECT_FALSE(DrawReceive::decode(b->ops[3].data, 64, 64));
}

TEST(DrawReceiveTest, ParseRefusesMalformedBatches) {
    const Bytes good = op(0x53, {1, 2, 3, 255});
    struct Case {
        const char* what;
        Bytes batch;
    };
    const Case cases[] = {
        {"shorter than a header", Bytes(12, 0)},
        {"width 0", header(0, 1)},
        {"width 8193", header(8193, 1)},
        {"height 8193", header(1, 8193)},
        {"more than 16 Mi pixels", header(4096, 4097)},
        {"longer than the largest batch", concat({header(1, 1), op(0x4A, 64, 64, Bytes(DrawWire::maxBatch - 29, 0), uint32_t(DrawWire::maxBatch - 29))})},
        {"1-byte tail", concat({header(64, 64), good, Bytes(1, 0)})},
        {"16-byte tail", concat({header(64, 64), good, Bytes(16, 0)})},
        {"length past the end", concat({header(64, 64), op(0x53, 64, 64, {1, 2, 3, 255}, 5)})},
        {"op wider than 8192", concat({header(64, 64), op(0x53, 8193, 1, {1, 2, 3, 255}, 4)})},
        {"op area too large", concat({header(64, 64), op(0x53, 8192, 8192, {1, 2, 3, 255}, 4)})},
        {"store flag, length 1", concat({header(64, 64), op(0xCC, {0})})},
        {"slot 1024", concat({header(64, 64), op(0xCC, {0x04, 0x00, 1})})},
        {"store flag on solid", concat({header(64, 64), op(0xD3, {0, 0, 1, 2, 3, 255})})},
        {"store flag on copy", concat({header(64, 64), op(0xC3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0})})},
    };
    for (const Case& c : cases) EXPECT_FALSE(DrawReceive::parse(c.batch)) << c.what;
    // The largest batch itself is fine.
    EXPECT_TRUE(DrawReceive::parse(
        concat({header(1, 1), op(0x4A, 64, 64, Bytes(DrawWire::maxBatch - 30, 0), uint32_t(DrawWire::maxBatch - 30))})));
    EXPECT_TRUE(DrawReceive::parseOps({}));
    EXPECT_TRUE(DrawReceive::parseOps({})->empty());
}

TEST(DrawReceiveTest, UnfilterReconstructsEveryFilterType) {
    const int w = 5, h = 6;
    Bytes raw(size_t(w) * h * 3);
    for (size_t i = 0; i < raw.size(); i++) raw[i] = uint8_t((i * 37 + (i / 15) * 101) ^ 0x5A);
    // Rows use None, Sub, Up, Average, Paeth, Paeth, so each filter sees a non-zero row above.
    const int types[h] = {0, 1, 2, 3, 4, 4};
    for (int first = 0; first <= 4; first++) {
        Bytes payload{1};
        Bytes above(size_t(w) * 3, 0);
        for (int r = 0; r < h; r++) {
            const Bytes row(raw.begin() + r * w * 3, raw.begin() + (r + 1) * w * 3);
            const int type = r == 0 ? first : types[r];
            payload.push_back(uint8_t(type));
            Data::append(payload, filterRow(type, row, above));
            above = row;
        }
        auto rgba = DrawReceive::unfilter(payload, w, h);
        ASSERT_TRUE(rgba) << first;
        EXPECT_EQ(*rgba, rgbaOf(raw)) << "first row filter " << first;
        payload.push_back(0x77);  // trailing bytes are accepted
        EXPECT_TRUE(DrawReceive::unfilter(payload, w, h));
        // The same payload through a foreign compressor decodes the same.
        auto decoded = DrawReceive::decode(zlibRaw(payload), w, h);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, rgbaOf(raw));
    }
}

TEST(DrawReceiveTest, UnfilterRefusesBadFilteredPayloads) {
    // A 2 by 1 rectangle needs the mode byte and one row of 1 + 6 bytes.
    EXPECT_EQ(DrawReceive::unfilter(Bytes{1, 0, 1, 2, 3, 4, 5, 6}, 2, 1), (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
    EXPECT_FALSE(DrawReceive::unfilter(Bytes{1, 0, 1, 2, 3, 4, 5}, 2, 1));
    EXPECT_FALSE(DrawReceive::unfilter(Bytes{1, 5, 1, 2, 3, 4, 5, 6, 0}, 2, 1));
    EXPECT_FALSE(DrawReceive::unfilter(Bytes{2, 0, 1, 2, 3, 4, 5, 6, 0}, 2, 1));
    EXPECT_FALSE(DrawReceive::unfilter(Bytes{}, 2, 1));
    EXPECT_FALSE(DrawReceive::unfilter(Bytes{1, 0, 1, 2, 3, 0}, 0, 1));
    EXPECT_FALSE(DrawReceive::unfilter(Bytes{1, 0, 1, 2, 3, 0}, 8193, 1));
}

TEST(DrawReceiveTest, PaletteAtEveryDepth) {
    const int w = 9, h = 3;
    for (int b : {0, 1, 3, 15, 200, 255}) {
        const int bits = b < 2 ? 1 : b < 4 ? 2 : b < 16 ? 4 : 8;
        Bytes payload{0, uint8_t(b)};
        std::vector<Bytes> colours;
        for (int k = 0; k <= b; k++) {
            colours.push_back({uint8_t(k), uint8_t(255 - k), uint8_t(k * 3)});
            Data::append(payload, colours.back());
        }
        Bytes expected;
        for (int r = 0; r < h; r++) {
            // Pack the row's indices independently, most significant bits first.
            std::vector<int> bitsOut;
            for (int px = 0; px < w; px++) {
                const int index = (px * 7 + r * 3) % (b + 1);
                for (int s = bits - 1; s >= 0; s--) bitsOut.push_back((index >> s) & 1);
                Data::append(expected, colours[size_t(index)]);
                expected.push_back(255);
            }
            while (bitsOut.size() % 8) bitsOut.push_back(0);
            for (size_t i = 0; i < bitsOut.size(); i += 8) {
                uint8_t v = 0;
                for (size_t j = 0; j < 8; j++) v = uint8_t(v << 1 | bitsOut[i + j]);
                payload.push_back(v);
            }
        }
        auto rgba = DrawReceive::unfilter(payload, w, h);
        ASSERT_TRUE(rgba) << b;
        EXPECT_EQ(*rgba, expected) << b;
        Bytes shorter(payload.begin(), payload.end() - 1);
        EXPECT_FALSE(DrawReceive::unfilter(shorter, w, h)) << b;
    }

    // b = 1, w = 9, h = 1: rows of 2 bytes, at least 10 bytes in all.
    Bytes ten{0, 1, 0, 0, 0, 255, 255, 255, 0xAA, 0x80};
    EXPECT_TRUE(DrawReceive::unfilter(ten, 9, 1));
    EXPECT_FALSE(DrawReceive::unfilter(Bytes(ten.begin(), ten.end() - 1), 9, 1));
    EXPECT_FALSE(DrawReceive::unfilter(Bytes{0}, 1, 1));
    // An index above the highest palette entry spoils the payload.
    EXPECT_FALSE(DrawReceive::unfilter(Bytes{0, 2, 1, 1, 1, 2, 2, 2, 3, 3, 3, 0xC0}, 1, 1));
    EXPECT_TRUE(DrawReceive::unfilter(Bytes{0, 2, 1, 1, 1, 2, 2, 2, 3, 3, 3, 0x80}, 1, 1));
}

TEST(DrawReceiveTest, DecodeRefusesWhatDoesNotInflateOrFit) {
    const Bytes payload = DrawWire::filterCell(Bytes(2 * 2 * 3, 9), 2, 2);
    Bytes good = zlibRaw(payload);
    EXPECT_TRUE(DrawReceive::decode(good, 2, 2));
    EXPECT_FALSE(DrawReceive::decode({}, 2, 2));
    EXPECT_FALSE(DrawReceive::decode(Bytes{0xFF, 0xFF, 0xFF}, 2, 2));
    EXPECT_FALSE(DrawReceive::decode(Bytes(good.begin(), good.end() - 2), 2, 2));
    // More than the largest payload of the rectangle: max(2*7+1, 4+770) = 774 bytes.
    Bytes big = payload;
    big.resize(775, 0);
    EXPECT_FALSE(DrawReceive::decode(zlibRaw(big), 2, 2));
    big.resize(774);
    EXPECT_TRUE(DrawReceive::decode(zlibRaw(big), 2, 2));
}

TEST(DrawReceiveTest, GridUnwrapsVersions) {
    DrawReceive::Grid g(100, 100);
    EXPECT_EQ(g.unwrap(0), 1);
    EXPECT_EQ(g.unwrap(5), 5);
    EXPECT_EQ(g.unwrap(3), 3);
    EXPECT_EQ(g.top(), 5);

    DrawReceive::Grid wrap(100, 100, 0xFFFFFFF0);
    EXPECT_EQ(wrap.unwrap(3), 0x100000003);
    EXPECT_EQ(wrap.top(), 0x100000003);
    EXPECT_EQ(wrap.unwrap(0xFFFFFFFF), 0xFFFFFFFF);
    EXPECT_EQ(wrap.top(), 0x100000003);
}

TEST(DrawReceiveTest, GridApplyKeepsTheNewestWrite) {
    DrawReceive::Grid g(200, 100);  // 4 by 2 cells
    EXPECT_EQ(g.apply(10, 10, 100, 10, 1), (std::vector<DrawReceive::Rect>{{10, 10, 100, 10}}));
    EXPECT_EQ(g.versions(), (std::vector<int64_t>{1, 1, 0, 0, 0, 0, 0, 0}));
    // An older write paints nothing and changes nothing.
    EXPECT_TRUE(g.apply(0, 0, 128, 64, 1).empty());
    EXPECT_EQ(g.versions(), (std::vector<int64_t>{1, 1, 0, 0, 0, 0, 0, 0}));
    // Cell 1 newer than the write splits the runs.
    g.apply(64, 0, 64, 64, 9);
    EXPECT_EQ(g.apply(-5, 30, 300, 100, 5),
              (std::vector<DrawReceive::Rect>{{0, 30, 64, 34}, {128, 30, 72, 34}, {0, 64, 200, 36}}));
    EXPECT_EQ(g.versions(), (std::vector<int64_t>{5, 9, 5, 5, 5, 5, 5, 5}));
    EXPECT_TRUE(g.apply(250, 0, 10, 10, 99).empty());
    EXPECT_TRUE(g.apply(0, 0, 0, 10, 99).empty());
}

TEST(DrawReceiveTest, GridChecksumMatchesCopyTags) {
    DrawReceive::Grid g(200, 100);
    g.apply(64, 0, 64, 64, 1);
    EXPECT_EQ(g.checksum(64, 0, 64, 64), DrawWire::copyTag(1));
    EXPECT_EQ(g.checksum(70, 5, 3, 3), DrawWire::copyTag(1));
    EXPECT_EQ(g.checksum(0, 0, 64, 64), DrawWire::copyTag(0));
    uint32_t two = 0x811C9DC5u;
    two = (two ^ 0u) * 0x01000193u;
    two = (two ^ 1u) * 0x01000193u;
    EXPECT_EQ(g.checksum(0, 0, 65, 1), two);
    EXPECT_FALSE(g.checksum(0, 0, 0, 1));
    EXPECT_FALSE(g.checksum(0, 0, 1, 0));
    EXPECT_FALSE(g.checksum(-1, 0, 1, 1));
    EXPECT_FALSE(g.checksum(150, 0, 51, 1));
    EXPECT_FALSE(g.checksum(0, 50, 1, 51));
    EXPECT_TRUE(g.checksum(150, 50, 50, 50));
}
