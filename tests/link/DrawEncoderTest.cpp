#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/DrawEncoder.h"
#include "QXVellCore/link/DrawJpeg.h"
#include "QXVellCore/link/DrawReceive.h"
#include "QXVellCore/link/DrawWire.h"

using namespace qxvell;

namespace {

uint32_t mix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

// A frame whose cells are filled by seed: 0 gives a flat grey, anything else a noise pattern
// of that seed.
Bytes cells(int w, int h, const std::function<uint32_t(int cell)>& seed) {
    const int cols = (w + 63) / 64;
    Bytes px(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint32_t s = seed((y / 64) * cols + x / 64);
            uint8_t* p = px.data() + (size_t(y) * w + x) * 3;
            if (s == 0) {
                p[0] = p[1] = p[2] = 128;
            } else {
                const uint32_t v = mix(s * 0x9E3779B9u + uint32_t((y % 64) * 64 + x % 64));
                p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16);
            }
        }
    return px;
}

struct Harness {
    DrawEncoder enc;
    std::vector<std::optional<DrawEncoder::Region>> regionCalls;
    std::vector<bool> regionChanged;
    std::vector<double> qualities;
    std::function<std::optional<DrawEncoder::VideoOutput>()> video;
    std::optional<Bytes> frameJpeg;
    bool jpegWorks = true;

    explicit Harness(int capacity = 1024) : enc(capacity) {}

    DrawEncoder::Result encode(const Bytes& px, int w, int h, uint32_t now, int kbps = 0, bool allowVideo = false,
                               bool reset = false, std::optional<std::vector<int>> dirty = std::nullopt) {
        DrawEncoder::Frame f;
        f.pixels = px;
        f.width = w;
        f.height = h;
        f.timestamp = now;
        f.reset = reset;
        f.kbps = kbps;
        f.fps = 30;
        f.allowVideo = allowVideo;
        if (dirty) f.dirty = std::span<const int>(*dirty);
        f.encodeRegion = [this](const std::optional<DrawEncoder::Region>& r, bool changed) -> std::optional<DrawEncoder::VideoOutput> {
            regionCalls.push_back(r);
            regionChanged.push_back(changed);
            if (!r || !video) return std::nullopt;
            return video();
        };
        f.jpegCell = [this](ByteView, int, int, double q) -> std::optional<Bytes> {
            qualities.push_back(q);
            if (!jpegWorks) return std::nullopt;
            return Bytes{0xFF, 0xD8, 0xFF, 0xD9};
        };
        f.jpegFrame = [this] { return frameJpeg; };
        return enc.encode(f);
    }
};

std::vector<DrawReceive::Op> ops(const DrawEncoder::Result& r) {
    EXPECT_TRUE(r.batch);
    if (!r.batch) return {};
    auto b = DrawReceive::parse(*r.batch);
    EXPECT_TRUE(b);
    return b ? b->ops : std::vector<DrawReceive::Op>{};
}

int cellOf(const DrawReceive::Op& op, int cols) { return (op.rect.y / 64) * cols + op.rect.x / 64; }

std::map<int, uint8_t> codesByCell(const DrawEncoder::Result& r, int cols) {
    std::map<int, uint8_t> out;
    for (const auto& op : ops(r))
        if (op.code != DrawWire::video) out[cellOf(op, cols)] = op.code;
    return out;
}

}  // namespace

TEST(DrawEncoderTest, FirstBatchOfAOnePixelFrame) {
    Harness h;
    auto r = h.encode(Bytes{0xFF, 0x00, 0x00}, 1, 1, 100);
    ASSERT_TRUE(r.batch);
    EXPECT_EQ(*r.batch, (Bytes{0, 0, 0, 1, 0, 0, 0, 0x64, 0, 1, 0, 1, 1,                                  //
                               0x53, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 0xFF, 0x00, 0x00, 0xFF}));
    EXPECT_FALSE(h.enc.needsRefinement());
}

TEST(DrawEncoderTest, BadFramesFailAndLeaveTheGrid) {
    Harness h;
    const Bytes px = cells(128, 64, [](int c) { return uint32_t(c + 1); });
    ASSERT_TRUE(h.encode(px, 128, 64, 0).batch);
    Bytes wide(8193 * 3, 0);
    EXPECT_EQ(h.encode(wide, 8193, 1, 10).failure, DrawEncoder::Failure::invalidPixels);
    Bytes short_(px.begin(), px.end() - 1);
    EXPECT_EQ(h.encode(short_, 128, 64, 10).failure, DrawEncoder::Failure::invalidPixels);
    EXPECT_EQ(h.encode(Bytes{}, 0, 0, 10).failure, DrawEncoder::Failure::invalidPixels);
    // The grid is as it was: the same frame again has nothing to send.
    auto again = h.encode(px, 128, 64, 20);
    EXPECT_FALSE(again.batch);
    EXPECT_FALSE(again.failure);
}

TEST(DrawEncoderTest, SizeChangeResetsWhileIdsAndVersionsRunOn) {
    Harness h;
    const Bytes a = cells(128, 64, [](int c) { return uint32_t(c + 1); });
    auto first = DrawReceive::parse(*h.encode(a, 128, 64, 0).batch);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->reset);
    EXPECT_EQ(first->ops.back().version, 2u);
    EXPECT_FALSE(h.encode(a, 128, 64, 100).batch);

    const Bytes b = cells(64, 64, [](int) { return 9u; });
    auto second = h.encode(b, 64, 64, 200);
    auto parsed = DrawReceive::parse(*second.batch);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, 2u);
    EXPECT_TRUE(parsed->reset);
    ASSERT_EQ(parsed->ops.size(), 1u);
    EXPECT_EQ(parsed->ops[0].version, 3u);

    // A forced reset resends everything at the same size.
    auto forced = DrawReceive::parse(*h.encode(b, 64, 64, 300, 0, false, true).batch);
    ASSERT_TRUE(forced);
    EXPECT_TRUE(forced->reset);
    EXPECT_EQ(forced->id, 3u);
    EXPECT_EQ(forced->ops.size(), 1u);
}

TEST(DrawEncoderTest, IdenticalCellsInOneResetShareACacheSlot) {
    Harness h;
    auto o = ops(h.encode(cells(192, 64, [](int c) { return c == 1 ? 0u : 5u; }), 192, 64, 0));
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].code, DrawWire::lossless);
    EXPECT_EQ(o[0].store, 0);
    EXPECT_EQ(o[1].code, DrawWire::solid);
    EXPECT_EQ(o[1].data, (Bytes{128, 128, 128, 255}));
    EXPECT_EQ(o[2].code, DrawWire::cached);
    Bytes expected{0, 0};
    Data::appendU32BE(expected, o[0].version);
    EXPECT_EQ(o[2].data, expected);
}

TEST(DrawEncoderTest, CacheOfOneSlotAndCopiesOfHeldCells) {
    Harness h(1);
    auto o = ops(h.encode(cells(192, 64, [](int c) { return uint32_t(c + 1); }), 192, 64, 0));
    ASSERT_EQ(o.size(), 3u);
    for (const auto& op : o) EXPECT_EQ(op.store, 0);  // the single slot is replaced by every new cell

    // Cell 0 takes cell 2's pattern: the slot holds it, so a cache reference.
    auto k = ops(h.encode(cells(192, 64, [](int c) { return c == 0 ? 3u : uint32_t(c + 1); }), 192, 64, 100));
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0].code, DrawWire::cached);
    Bytes slotRef{0, 0};
    Data::appendU32BE(slotRef, o[2].version);
    EXPECT_EQ(k[0].data, slotRef);

    // Cell 2 takes cell 1's pattern: not cached, but held by cell 1, so a copy with cell 1's tag.
    auto c = ops(h.encode(cells(192, 64, [](int c) { return c == 0 ? 3u : 2u; }), 192, 64, 200));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, DrawWire::copy);
    EXPECT_EQ(c[0].rect, (DrawReceive::Rect{128, 0, 64, 64}));
    Bytes source;
    Data::appendU16BE(source, 64);
    Data::appendU16BE(source, 0);
    Data::appendU32BE(source, DrawWire::copyTag(o[1].version));
    EXPECT_EQ(c[0].data, source);
}

TEST(DrawEncoderTest, NoCopyFromACellRewrittenEarlierInTheBatch) {
    Harness h(1);
    h.jpegWorks = false;
    h.encode(cells(128, 64, [](int c) { return uint32_t(c + 1); }), 128, 64, 0);  // the slot ends with pattern 2
    // Swap the two cells: cell 0 finds pattern 2 in the cache; pattern 1 was held by cell 0, which
    // this batch has just overwritten, so cell 1 must be sent in full.
    auto o = ops(h.encode(cells(128, 64, [](int c) { return uint32_t(2 - c); }), 128, 64, 1000));
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].code, DrawWire::cached);
    EXPECT_EQ(o[1].code, DrawWire::lossless);
}

TEST(DrawEncoderTest, DirtyHintSkipsCellsTheCallerVouchesFor) {
    Harness h;
    const Bytes a = cells(128, 64, [](int c) { return uint32_t(c + 1); });
    ASSERT_TRUE(h.encode(a, 128, 64, 0).batch);
    const Bytes b = cells(128, 64, [](int c) { return uint32_t(c + 7); });
    // Both cells differ, but only cell 1 is named.
    EXPECT_EQ(codesByCell(h.encode(b, 128, 64, 100, 0, false, false, std::vector<int>{1, 99, -1}), 2).size(), 1u);
    EXPECT_EQ(codesByCell(h.encode(b, 128, 64, 200), 2).size(), 1u);
}

TEST(DrawEncoderTest, DynamicCellsAndBusyFramesGoLossy) {
    Harness h;
    const int n = 100;  // 640 by 640
    auto frame = [](int step, int changing) {
        return cells(640, 640, [&](int c) { return c < changing ? uint32_t(1000 * step + c + 1) : uint32_t(c + 1); });
    };
    ASSERT_TRUE(h.encode(frame(0, 1), 640, 640, 0).batch);
    EXPECT_EQ(codesByCell(h.encode(frame(1, 1), 640, 640, 50), 10)[0], DrawWire::lossless);
    // The second change within 80 ms makes the cell dynamic.
    EXPECT_EQ(codesByCell(h.encode(frame(2, 1), 640, 640, 100), 10)[0], DrawWire::jpeg);
    EXPECT_TRUE(h.enc.needsRefinement());
    EXPECT_DOUBLE_EQ(h.enc.dynamicFraction(), 1.0 / n);
    EXPECT_EQ(codesByCell(h.encode(frame(3, 1), 640, 640, 150), 10)[0], DrawWire::jpeg);
    // A gap over 80 ms ends the run.
    EXPECT_EQ(codesByCell(h.encode(frame(4, 1), 640, 640, 300), 10)[0], DrawWire::lossless);

    // A quarter of the cells changing at once makes every one of them a JPEG; fewer do not.
    Harness busy;
    auto span = [](int step, int lo, int hi) {
        return cells(640, 640, [&](int c) { return c >= lo && c < hi ? uint32_t(1000 * step + c + 1) : uint32_t(c + 1); });
    };
    busy.encode(span(0, 0, 0), 640, 640, 0);
    auto fewer = codesByCell(busy.encode(span(1, 0, 24), 640, 640, 1000), 10);
    ASSERT_EQ(fewer.size(), 24u);
    for (auto [cell, code] : fewer) EXPECT_EQ(code, DrawWire::lossless) << cell;
    auto quarter = codesByCell(busy.encode(span(1, 0, 25), 640, 640, 2000), 10);
    ASSERT_EQ(quarter.size(), 1u);  // only cell 24 changed
    auto many = codesByCell(busy.encode(span(2, 50, 75), 640, 640, 3000), 10);
    EXPECT_EQ(many.size(), 50u);  // 0..24 back to their first content, 50..74 new
    for (auto [cell, code] : many) EXPECT_EQ(code, cell < 25 ? DrawWire::cached : DrawWire::jpeg) << cell;

    // A JPEG coder that gives nothing leaves the cell lossless.
    busy.jpegWorks = false;
    auto fallback = codesByCell(busy.encode(span(3, 50, 75), 640, 640, 4000), 10);
    ASSERT_EQ(fallback.size(), 25u);
    for (auto [cell, code] : fallback) EXPECT_EQ(code, DrawWire::lossless) << cell;
}

TEST(DrawEncoderTest, JpegQualityFollowsTheBitRate) {
    for (auto [kbps, quality] : {std::pair{3999, 0.5}, {4000, 0.8}, {0, 0.8}}) {
        Harness h;
        const Bytes a = cells(256, 256, [](int c) { return uint32_t(c + 1); });
        const Bytes b = cells(256, 256, [](int c) { return uint32_t(c + 50); });
        ASSERT_TRUE(h.encode(a, 256, 256, 0, kbps).batch);
        h.encode(b, 256, 256, 1000, kbps);
        ASSERT_FALSE(h.qualities.empty()) << kbps;
        EXPECT_EQ(h.qualities.front(), quality) << kbps;
    }
}

TEST(DrawEncoderTest, RegionFinderNeedsFourDenseCells) {
    struct Case {
        const char* what;
        std::vector<int> cells;  // on a 10 by 10 grid
        std::optional<DrawEncoder::Region> region;
    };
    const Case cases[] = {
        {"three cells", {11, 12, 13}, std::nullopt},
        {"2 by 2 block", {11, 12, 21, 22}, DrawEncoder::Region{64, 64, 128, 128}},
        {"four on a diagonal", {0, 11, 22, 33}, DrawEncoder::Region{0, 0, 256, 256}},
        {"five on a diagonal", {0, 11, 22, 33, 44}, std::nullopt},
        {"block at the edge", {8, 9, 18, 19, 97}, DrawEncoder::Region{512, 0, 128, 128}},
        {"largest group wins", {0, 1, 10, 11, 55, 56, 57, 65, 66, 67}, DrawEncoder::Region{320, 320, 192, 128}},
    };
    for (const Case& c : cases) {
        Harness h;
        auto frame = [&](int step) {
            return cells(640, 640, [&](int cell) {
                const bool moving = std::find(c.cells.begin(), c.cells.end(), cell) != c.cells.end();
                return moving ? uint32_t(1000 * step + cell + 1) : 0u;
            });
        };
        for (int step = 0; step < 3; step++) h.encode(frame(step), 640, 640, uint32_t(50 * step), 0, true);
        std::optional<DrawEncoder::Region> chosen;
        for (const auto& r : h.regionCalls)
            if (r) chosen = r;
        EXPECT_EQ(chosen, c.region) << c.what;
    }
}

TEST(DrawEncoderTest, VideoRegionStartsOnAKeyFrameAndEndsWhenStill) {
    Harness h;
    std::vector<DrawEncoder::VideoOutput> outputs = {
        {{1, 2, 3}, false, std::nullopt},  // not a key frame: dropped while the region has not started
        {{4, 5}, true, 40},               // key frame, older than the capture
        {{6}, false, std::nullopt},
    };
    size_t next = 0;
    h.video = [&]() -> std::optional<DrawEncoder::VideoOutput> {
        if (next < outputs.size()) return outputs[next++];
        return std::nullopt;
    };
    const std::vector<int> block{11, 12, 21, 22};
    auto frame = [&](int step) {
        return cells(640, 640, [&](int cell) {
            return std::find(block.begin(), block.end(), cell) != block.end() ? uint32_t(1000 * step + cell + 1) : 0u;
        });
    };
    for (int step = 0; step < 3; step++) h.encode(frame(step), 640, 640, uint32_t(50 * step), 0, true);
    // Step 2 chose the region and got the dropped non-key output.
    auto key = h.encode(frame(3), 640, 640, 150, 0, true);
    auto keyBatch = DrawReceive::parse(*key.batch);
    ASSERT_TRUE(keyBatch);
    EXPECT_EQ(keyBatch->timestamp, 40u);
    ASSERT_EQ(keyBatch->ops.size(), 1u);  // the region's cells are left to the video
    EXPECT_EQ(keyBatch->ops[0].code, DrawWire::video);
    EXPECT_EQ(keyBatch->ops[0].rect, (DrawReceive::Rect{64, 64, 128, 128}));
    EXPECT_EQ(keyBatch->ops[0].data, (Bytes{0, 1, 0, 0, 0, 0, 4, 5}));
    EXPECT_TRUE(h.regionChanged.back());
    EXPECT_TRUE(h.enc.needsRefinement());

    auto delta = ops(h.encode(frame(4), 640, 640, 200, 0, true));
    ASSERT_EQ(delta.size(), 1u);
    EXPECT_EQ(delta[0].data, (Bytes{0, 0, 0, 0, 0, 1, 6}));

    // Still for 200 ms: the region ends with a stop operation carrying the frame count.
    EXPECT_FALSE(h.encode(frame(4), 640, 640, 399, 0, true).batch);
    const size_t callsBefore = h.regionCalls.size();
    auto stop = ops(h.encode(frame(4), 640, 640, 400, 0, true));
    ASSERT_FALSE(stop.empty());
    EXPECT_EQ(stop[0].code, DrawWire::video);
    EXPECT_EQ(stop[0].rect, (DrawReceive::Rect{64, 64, 0, 0}));
    EXPECT_EQ(stop[0].data, (Bytes{0, 0, 0, 0, 0, 2}));
    ASSERT_GT(h.regionCalls.size(), callsBefore);
    EXPECT_FALSE(h.regionCalls.back());  // the region encoder was stopped
    // The region's cells last changed at 200 ms, so they are refined in the same batch.
    EXPECT_EQ(stop.size(), 5u);
    for (size_t i = 1; i < stop.size(); i++) EXPECT_EQ(stop[i].code, DrawWire::lossless);
    EXPECT_FALSE(h.enc.needsRefinement());
    EXPECT_GT(h.enc.refinementBytes(), 4u * 64 * 64 * 3);
}

TEST(DrawEncoderTest, VideoFrameTooLargeForABatchRestartsTheVideo) {
    Harness h;
    bool huge = true;
    h.video = [&]() -> std::optional<DrawEncoder::VideoOutput> {
        return DrawEncoder::VideoOutput{Bytes(huge ? DrawWire::maxBatch - 35 : 10, 7), true, std::nullopt};
    };
    auto frame = [&](int step) {
        return cells(640, 640, [&](int cell) { return cell == 0 || cell == 1 || cell == 10 || cell == 11 ? uint32_t(step * 100 + cell + 1) : 0u; });
    };
    for (int step = 0; step < 3; step++) h.encode(frame(step), 640, 640, uint32_t(50 * step), 0, true);
    // Data of 6 + (max - 35) bytes plus 30 is one byte too many: the video is stopped, the cells go as JPEG.
    auto r = ops(h.encode(frame(3), 640, 640, 100, 0, true));
    for (const auto& op : r) EXPECT_NE(op.code, DrawWire::video);
    EXPECT_FALSE(h.regionCalls.back());
    huge = false;
    auto again = ops(h.encode(frame(4), 640, 640, 150, 0, true));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0].code, DrawWire::video);
    EXPECT_EQ(again[0].data[1], 1);  // a key frame, numbered 0
    EXPECT_EQ(Data::readU32BE(again[0].data, 2), 0u);
}

TEST(DrawEncoderTest, LossyCellsAreRefinedAfter200MsWithinCredit) {
    Harness h;
    auto frame = [](int step) { return cells(128, 64, [&](int c) { return c == 0 ? uint32_t(step + 1) : 0u; }); };
    const int kbps = 50;  // 6250 bytes per second, far less than one noise cell
    h.encode(frame(0), 128, 64, 0, kbps);
    // Nothing changes yet... the cell goes lossy once it is dynamic; credit allows JPEGs.
    h.encode(frame(1), 128, 64, 2000, kbps);
    h.encode(frame(2), 128, 64, 2050, kbps);
    auto j = codesByCell(h.encode(frame(3), 128, 64, 2100, kbps), 2);
    ASSERT_EQ(j[0], DrawWire::jpeg);
    EXPECT_FALSE(h.encode(frame(3), 128, 64, 2299, kbps).batch);
    EXPECT_TRUE(h.enc.needsRefinement());
    // Old enough, but one second of credit (6250 bytes) does not cover a 12 KiB cell.
    EXPECT_FALSE(h.encode(frame(3), 128, 64, 2300, kbps).batch);
    EXPECT_TRUE(h.enc.needsRefinement());
    EXPECT_EQ(h.enc.refinementBytes(), 0u);
    // Credit is capped at 16384 bytes and builds up over later calls.
    std::optional<Bytes> refined;
    for (uint32_t t = 3300; !refined && t < 10000; t += 1000) refined = h.encode(frame(3), 128, 64, t, kbps).batch;
    ASSERT_TRUE(refined);
    auto parsed = DrawReceive::parse(*refined);
    ASSERT_EQ(parsed->ops.size(), 1u);
    EXPECT_EQ(parsed->ops[0].code, DrawWire::lossless);
    EXPECT_EQ(h.enc.refinementBytes(), refined->size() - DrawWire::batchHeader);
    EXPECT_FALSE(h.enc.needsRefinement());
}

TEST(DrawEncoderTest, UnbudgetedCallsHoldNothingBack) {
    Harness h;
    const Bytes a = cells(640, 640, [](int c) { return uint32_t(c + 1); });
    const Bytes b = cells(640, 640, [](int c) { return uint32_t(c + 500); });
    h.jpegWorks = false;
    h.encode(a, 640, 640, 0, 0);
    EXPECT_EQ(codesByCell(h.encode(b, 640, 640, 1000, 0), 10).size(), 100u);
    EXPECT_FALSE(h.enc.needsRefinement());
    // The same change under a small budget goes out in parts.
    Harness small;
    small.jpegWorks = false;
    small.encode(a, 640, 640, 0, 2000);
    const size_t part = codesByCell(small.encode(b, 640, 640, 1000, 2000), 10).size();
    EXPECT_GT(part, 0u);
    EXPECT_LT(part, 100u);
    EXPECT_TRUE(small.enc.needsRefinement());
}

TEST(DrawEncoderTest, InvalidateResendsTouchedCells) {
    Harness h;
    const Bytes px = cells(640, 640, [](int c) { return uint32_t(c + 1); });
    h.encode(px, 640, 640, 0);
    const std::vector<DrawEncoder::Region> none{{0, 0, 0, 10}, {0, 0, 10, 0}, {9000, 0, 10, 10}};
    h.enc.invalidate(none);
    EXPECT_FALSE(h.encode(px, 640, 640, 100).batch);
    const std::vector<DrawEncoder::Region> one{{0, 0, 1, 1}};
    h.enc.invalidate(one);
    auto o = ops(h.encode(px, 640, 640, 200));
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].rect, (DrawReceive::Rect{0, 0, 64, 64}));
    EXPECT_EQ(h.enc.changedCaptures(), 1u);  // resending is not a change
    const std::vector<DrawEncoder::Region> spans{{-10, 60, 80, 5}, {600, 600, 1000, 1000}};
    h.enc.invalidate(spans);
    std::set<int> sent;
    for (const auto& op : ops(h.encode(px, 640, 640, 300))) sent.insert(cellOf(op, 10));
    EXPECT_EQ(sent, (std::set<int>{0, 1, 10, 11, 99}));
}

TEST(DrawEncoderTest, OversizedResetBecomesOneFrameJpeg) {
    Harness h;
    const int w = 1280, height = 1152;  // 4.4 MB of noise does not fit a batch
    const Bytes px = cells(w, height, [](int c) { return uint32_t(c + 1); });
    h.frameJpeg = Bytes(1000, 0xAB);
    auto r = h.encode(px, w, height, 0);
    ASSERT_TRUE(r.batch);
    auto b = DrawReceive::parse(*r.batch);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->reset);
    ASSERT_EQ(b->ops.size(), 1u);
    EXPECT_EQ(b->ops[0].code, DrawWire::jpeg);
    EXPECT_EQ(b->ops[0].rect, (DrawReceive::Rect{0, 0, w, height}));
    EXPECT_EQ(b->ops[0].data.size(), 1000u);
    EXPECT_TRUE(h.enc.needsRefinement());

    // The cells follow losslessly after 200 ms, in batches that each stay under the limit.
    size_t cellsSent = 0;
    int batches = 0;
    for (uint32_t t = 250; h.enc.needsRefinement() && batches < 10; t += 50) {
        auto next = h.encode(px, w, height, t);
        if (!next.batch) continue;
        batches++;
        EXPECT_LE(next.batch->size(), DrawWire::maxBatch);
        cellsSent += ops(next).size();
    }
    EXPECT_EQ(cellsSent, size_t(20 * 18));
    EXPECT_GE(batches, 2);

    // Without a whole-frame JPEG the reset fails, and later calls still send every cell.
    Harness fails;
    auto failed = fails.encode(px, w, height, 0);
    EXPECT_EQ(failed.failure, DrawEncoder::Failure::resetTooLarge);
    EXPECT_FALSE(failed.batch);
    auto after = fails.encode(px, w, height, 100);
    ASSERT_TRUE(after.batch);
    EXPECT_FALSE(DrawReceive::parse(*after.batch)->reset);
}

TEST(DrawEncoderTest, JpegCoderMakesBaselineJpegsOfTheCellSize) {
    DrawJpeg jpeg;
    const Bytes px = cells(64, 40, [](int) { return 3u; });
    for (double q : {0.5, 0.8}) {
        auto out = jpeg.encode(px, 64, 40, q);
        ASSERT_TRUE(out);
        ASSERT_GT(out->size(), 4u);
        EXPECT_EQ((*out)[0], 0xFF);
        EXPECT_EQ((*out)[1], 0xD8);
        // The frame header carries the size.
        bool found = false;
        for (size_t i = 2; i + 8 < out->size(); i++) {
            if ((*out)[i] == 0xFF && (*out)[i + 1] == 0xC0) {
                EXPECT_EQ(Data::readU16BE(*out, i + 5), 40);
                EXPECT_EQ(Data::readU16BE(*out, i + 7), 64);
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found);
    }
    EXPECT_FALSE(jpeg.encode(px, 64, 41, 0.5));
}
