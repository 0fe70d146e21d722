#include <gtest/gtest.h>

#include <map>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/DrawEncoder.h"
#include "QXVellCore/link/DrawJpeg.h"
#include "QXVellCore/link/DrawReceive.h"
#include "QXVellCore/link/DrawWire.h"
#include "tests/link/DrawScenes.h"

using namespace qxvell;

namespace {

enum CellState : uint8_t { unknown, exact, lossy };

// A receiver that paints batches the way a viewer would, and knows which of its cells hold
// exact pixels and which hold lossy (JPEG or video) ones.
struct Viewer {
    int width = 0, height = 0, cols = 0, rows = 0;
    Bytes rgb;
    std::vector<uint8_t> state;
    std::optional<DrawReceive::Grid> grid;
    struct Slot {
        Bytes rgba;
        uint32_t version;
    };
    std::map<int, Slot> cache;
    std::map<uint8_t, int> opCounts;

    void paintRgba(const DrawReceive::Rect& r, const Bytes& rgba) {
        for (int y = 0; y < r.h; y++)
            for (int x = 0; x < r.w; x++) {
                uint8_t* p = rgb.data() + (size_t(r.y + y) * width + r.x + x) * 3;
                const uint8_t* s = rgba.data() + (size_t(y) * r.w + x) * 4;
                p[0] = s[0], p[1] = s[1], p[2] = s[2];
            }
    }

    void fill(const DrawReceive::Rect& r, uint8_t a, uint8_t b, uint8_t c) {
        for (int y = r.y; y < r.y + r.h; y++)
            for (int x = r.x; x < r.x + r.w; x++) {
                uint8_t* p = rgb.data() + (size_t(y) * width + x) * 3;
                p[0] = a, p[1] = b, p[2] = c;
            }
    }

    void mark(const DrawReceive::Rect& r, CellState s) {
        for (int row = 0; row < rows; row++)
            for (int col = 0; col < cols; col++)
                if (col * 64 >= r.x && col * 64 < r.x + r.w && row * 64 >= r.y && row * 64 < r.y + r.h)
                    state[size_t(row * cols + col)] = s;
    }

    void apply(const Bytes& batch) {
        ASSERT_LE(batch.size(), DrawWire::maxBatch);
        auto b = DrawReceive::parse(batch);
        ASSERT_TRUE(b);
        ASSERT_FALSE(b->ops.empty()) << "an encoder never sends an empty batch";
        if (b->reset) {
            width = b->width, height = b->height;
            cols = (width + 63) / 64, rows = (height + 63) / 64;
            rgb.assign(size_t(width) * height * 3, 0);
            state.assign(size_t(cols * rows), unknown);
            grid.emplace(width, height);
            cache.clear();
        }
        ASSERT_TRUE(grid);
        ASSERT_EQ(b->width, width);
        for (const DrawReceive::Op& op : b->ops) {
            opCounts[op.code]++;
            const int64_t v = grid->unwrap(op.version);
            const auto rects = grid->apply(op.rect.x, op.rect.y, op.rect.w, op.rect.h, v);
            int64_t area = 0;
            for (const auto& r : rects) area += int64_t(r.w) * r.h;
            ASSERT_EQ(area, int64_t(op.rect.w) * op.rect.h) << "batches arrive in order: every write is newest";
            const DrawReceive::Rect& r = op.rect;
            switch (op.code) {
                case DrawWire::solid:
                    ASSERT_EQ(op.data.size(), 4u);
                    fill(r, op.data[0], op.data[1], op.data[2]);
                    mark(r, exact);
                    break;
                case DrawWire::copy: {
                    ASSERT_EQ(op.data.size(), 8u);
                    const int sx = Data::readU16BE(op.data, 0), sy = Data::readU16BE(op.data, 2);
                    ASSERT_EQ(grid->checksum(sx, sy, r.w, r.h), Data::readU32BE(op.data, 4)) << "stale copy source";
                    const CellState source = CellState(state[size_t((sy / 64) * cols + sx / 64)]);
                    ASSERT_EQ(source, exact);
                    Bytes block;
                    for (int y = 0; y < r.h; y++) {
                        const uint8_t* row = rgb.data() + (size_t(sy + y) * width + sx) * 3;
                        for (int x = 0; x < r.w; x++) block.insert(block.end(), {row[3 * x], row[3 * x + 1], row[3 * x + 2], 255});
                    }
                    paintRgba(r, block);
                    mark(r, exact);
                    break;
                }
                case DrawWire::cached: {
                    ASSERT_EQ(op.data.size(), 6u);
                    auto slot = cache.find(Data::readU16BE(op.data, 0));
                    ASSERT_NE(slot, cache.end());
                    ASSERT_EQ(slot->second.version, Data::readU32BE(op.data, 2));
                    ASSERT_EQ(slot->second.rgba.size(), size_t(r.w) * r.h * 4);
                    paintRgba(r, slot->second.rgba);
                    mark(r, exact);
                    break;
                }
                case DrawWire::lossless: {
                    auto rgba = DrawReceive::decode(op.data, r.w, r.h);
                    ASSERT_TRUE(rgba);
                    paintRgba(r, *rgba);
                    if (op.store >= 0) cache[op.store] = {*rgba, op.version};
                    mark(r, exact);
                    break;
                }
                case DrawWire::jpeg:
                    ASSERT_GE(op.data.size(), 4u);
                    EXPECT_EQ(op.data[0], 0xFF);
                    EXPECT_EQ(op.data[1], 0xD8);
                    fill(r, 1, 2, 3);
                    mark(r, lossy);
                    break;
                case DrawWire::video:
                    if (r.w > 0) {
                        fill(r, 4, 5, 6);
                        mark(r, lossy);
                    }
                    break;
                default:
                    FAIL() << "unexpected operation " << int(op.code);
            }
        }
    }

    // Cells whose exact pixels differ from the source.
    int wrongExactCells(const Bytes& source) const {
        int wrong = 0;
        for (int i = 0; i < cols * rows; i++) {
            if (state[size_t(i)] != exact) continue;
            const int x = (i % cols) * 64, y = (i / cols) * 64;
            const int w = std::min(64, width - x), h = std::min(64, height - y);
            for (int yy = y; yy < y + h; yy++) {
                const size_t at = (size_t(yy) * width + x) * 3;
                if (std::memcmp(rgb.data() + at, source.data() + at, size_t(w) * 3) != 0) {
                    wrong++;
                    break;
                }
            }
        }
        return wrong;
    }

    int inexactCells() const { return int(std::count_if(state.begin(), state.end(), [](uint8_t s) { return s != exact; })); }
};

struct Session {
    DrawEncoder encoder{1024};
    Viewer viewer;
    DrawJpeg jpeg;
    Bytes frame;
    uint32_t now = 5000;
    int kbps = 0;
    bool allowVideo = false;
    int batches = 0;
    // The region's encoder answers one call late, like a coder on its own queue.
    bool regionPending = false;
    bool regionStarted = false;
    uint32_t videoFrames = 0;

    std::optional<Bytes> step() {
        DrawEncoder::Frame f;
        f.pixels = frame;
        f.width = drawscenes::width;
        f.height = drawscenes::height;
        f.timestamp = now;
        f.kbps = kbps;
        f.fps = 30;
        f.allowVideo = allowVideo;
        f.encodeRegion = [this](const std::optional<DrawEncoder::Region>& r, bool) -> std::optional<DrawEncoder::VideoOutput> {
            if (!r) {
                regionPending = regionStarted = false;
                return std::nullopt;
            }
            const bool had = regionPending;
            regionPending = true;
            if (!had) return std::nullopt;
            const bool key = !regionStarted;
            regionStarted = true;
            Bytes au{0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)};
            au.resize(200 + videoFrames++ % 50, 0x5A);
            return DrawEncoder::VideoOutput{au, key, now - 30};
        };
        f.jpegCell = [this](ByteView p, int w, int h, double q) { return jpeg.encode(p, w, h, q); };
        f.jpegFrame = [this]() { return jpeg.encode(frame, drawscenes::width, drawscenes::height, 0.6); };
        auto r = encoder.encode(f);
        EXPECT_FALSE(r.failure);
        if (r.batch) {
            batches++;
            viewer.apply(*r.batch);
        }
        return r.batch;
    }

    // Repeats the last frame until the encoder has nothing more to refine.
    void settle() {
        for (int i = 0; i < 60 && encoder.needsRefinement(); i++) {
            now += 100;
            step();
        }
        EXPECT_FALSE(encoder.needsRefinement());
        EXPECT_EQ(viewer.inexactCells(), 0);
        EXPECT_EQ(viewer.wrongExactCells(frame), 0);
        now += 100;
        EXPECT_FALSE(step()) << "an unchanged screen sends nothing";
    }
};

void playScene(Session& s, const drawscenes::Scene& scene, int frames, bool checkEveryBatch) {
    for (int i = 0; i < frames; i++) {
        scene.render(i, s.frame);
        s.step();
        if (checkEveryBatch) {
            ASSERT_EQ(s.viewer.wrongExactCells(s.frame), 0) << scene.name << " frame " << i;
        }
        s.now += scene.intervalMs;
    }
}

drawscenes::Scene scene(const std::string& name) {
    for (auto& s : drawscenes::all())
        if (s.name == name) return s;
    return {};
}

}  // namespace

TEST(DrawRoundTripTest, ScrollingTextArrivesExactAndUsesCopies) {
    Session s;
    playScene(s, scene("scrollingText"), 5, true);
    // The whole-cell scroll moves rows of cells; the finer ones change so much of the screen that
    // they go out as JPEGs first.
    EXPECT_GT(s.viewer.opCounts[DrawWire::copy], 0);
    EXPECT_GT(s.viewer.opCounts[DrawWire::jpeg], 0);
    s.settle();
}

TEST(DrawRoundTripTest, DraggedWindowGoesLossyThenRefines) {
    Session s;
    playScene(s, scene("windowDrag"), 6, true);
    EXPECT_GT(s.viewer.opCounts[DrawWire::jpeg], 0);
    EXPECT_GT(s.viewer.inexactCells(), 0);
    s.settle();
    EXPECT_GT(s.encoder.refinementBytes(), 0u);
}

TEST(DrawRoundTripTest, NoisyRectangleBecomesAVideoRegion) {
    Session s;
    s.allowVideo = true;
    playScene(s, scene("noisyRect"), 6, true);
    EXPECT_GT(s.viewer.opCounts[DrawWire::video], 0);
    EXPECT_GT(s.encoder.dynamicFraction(), 0.0);
    s.settle();
}

TEST(DrawRoundTripTest, IdleScreenSendsOneBatch) {
    Session s;
    playScene(s, scene("idle"), 4, true);
    EXPECT_EQ(s.batches, 1);
    EXPECT_EQ(s.encoder.changedCaptures(), 1u);
    s.settle();
}

TEST(DrawRoundTripTest, BudgetedStreamCatchesUp) {
    Session s;
    s.kbps = 20000;
    s.allowVideo = true;
    playScene(s, scene("windowDrag"), 4, false);
    playScene(s, scene("noisyRect"), 4, false);
    playScene(s, scene("scrollingText"), 3, false);
    s.settle();
}

TEST(DrawRoundTripTest, FullScreenNoiseFallsBackToAFrameJpeg) {
    Session s;
    s.frame.resize(size_t(drawscenes::width) * drawscenes::height * 3);
    for (size_t i = 0; i < s.frame.size(); i++) s.frame[i] = uint8_t(drawscenes::mix(uint32_t(i)));
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.viewer.opCounts[DrawWire::jpeg], 1);
    EXPECT_EQ(s.viewer.inexactCells(), 30 * 17);
    s.settle();
    EXPECT_GE(s.batches, 3);  // 6 MB of noise needs at least two batches after the JPEG
}
