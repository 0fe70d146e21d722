// Draw-mode capture on pictures the test makes: the cell compare, masks, unreadable pictures, the
// region video and its rates; and the draw rows of a stream fed by the test.
#include <gtest/gtest.h>

#include "QXVell/capture/DrawCapture.h"
#include "QXVell/capture/Nv12Frame.h"
#include "QXVellCore/foundation/Clock.h"
#include "tests/QXVell/DrawCanvas.h"
#include "tests/QXVell/StreamFakes.h"

namespace qxvell {
namespace {

// A BGRX picture: a smooth pattern that differs from cell to cell, with a square of another
// colour at (sx, sy).
std::shared_ptr<Nv12Frame> picture(FramePool& pool, int w, int h, int sx = -1000, int sy = -1000, int side = 48) {
    auto f = pool.take(w, h, Nv12Frame::Format::bgrx);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = f->data.data() + size_t(y) * size_t(f->stride) + size_t(x) * 4;
            const bool square = x >= sx && x < sx + side && y >= sy && y < sy + side;
            p[0] = square ? 20 : uint8_t(x * 3 + y);
            p[1] = square ? 200 : uint8_t(y * 2);
            p[2] = square ? 240 : uint8_t(x + (y / 7) * 5);
            p[3] = 0;
        }
    return f;
}

Bytes rgbOf(const Nv12Frame& f) {
    Bytes out;
    for (int64_t y = 0; y < f.height; ++y)
        for (int64_t x = 0; x < f.width; ++x) {
            const uint8_t* p = f.data.data() + size_t(y * f.stride + x * 4);
            out.insert(out.end(), {p[2], p[1], p[0]});
        }
    return out;
}

struct DrawCaptureTest : ::testing::Test {
    DrawEncoder::Result encode(DrawCapture& c, const Nv12Frame& f, const std::vector<MaskRect>& masks = {},
                               bool force = false, int64_t kbps = 0) {
        stamp += 33;
        return c.encodeFrame(f, masks, force, stamp, 30, kbps);
    }
    FramePool pool;
    uint32_t stamp = 1000;
};

TEST_F(DrawCaptureTest, OnlyCellsThatDifferFromTheLastBgrxPictureAreReported) {
    auto c = DrawCapture::make(1024, false, "auto");
    auto a = picture(pool, 200, 130);  // 4 × 3 cells, the last column and row narrower
    auto moved = picture(pool, 200, 130, 70, 70, 4);  // inside cell (1, 1) only
    auto wider = picture(pool, 264, 130);
    Nv12Frame nv12;
    nv12.width = 200;
    nv12.height = 130;
    nv12.data.assign(Nv12Frame::bytesFor(200, 130), 128);
    struct Step {
        const char* what;
        const Nv12Frame& frame;
        bool force;
        size_t changed;
    };
    const Step steps[] = {
        {"first", *a, false, 12},       {"same again", *a, false, 0},       {"a small change", *moved, false, 1},
        {"forced", *moved, true, 12},   {"wider", *wider, false, 15},       {"same size again", *wider, false, 0},
        {"not BGRX", nv12, false, 12},  {"not BGRX again", nv12, false, 12}, {"BGRX after it", *a, false, 12},
    };
    for (const Step& s : steps) {
        const auto r = encode(*c, s.frame, {}, s.force);
        EXPECT_FALSE(r.failure) << s.what;
        EXPECT_EQ(c->changedCells(), s.changed) << s.what;
    }
}

TEST_F(DrawCaptureTest, BatchesRebuildThePictureAndAMaskChangeSendsTheMaskedCells) {
    auto c = DrawCapture::make(1024, false, "auto");
    auto f = picture(pool, 512, 384);  // 8 × 6 cells
    test::DrawCanvas canvas;
    auto first = encode(*c, *f);
    ASSERT_TRUE(first.batch);
    EXPECT_EQ((*first.batch)[12] & 1, 1) << "the first batch resets the viewer";
    ASSERT_TRUE(canvas.apply(*first.batch));
    const Bytes rgb = rgbOf(*f);
    EXPECT_EQ(canvas.wrongExactCells(rgb), 0);
    EXPECT_EQ(canvas.cellsIn(test::DrawCanvas::exact), 48);
    EXPECT_FALSE(encode(*c, *f).batch) << "nothing changed, nothing to send";

    // x 0.125..0.25 of 512 is 64..128, grown by 2: 62..129; the edge one is clipped at the frame.
    // Few cells change, so they come losslessly.
    const std::vector<MaskRect> masks{{0.125, 0.125, 0.125, 0.125}, {0.9, 0.9, 0.5, 0.5}};
    auto masked = encode(*c, *f, masks);
    EXPECT_EQ(c->changedCells(), 48u) << "a new mask makes the frame full";
    ASSERT_TRUE(masked.batch);
    ASSERT_TRUE(canvas.apply(*masked.batch));
    EXPECT_EQ(canvas.cellsIn(test::DrawCanvas::exact), 48);
    const auto grey = [&](int x, int y) {
        const uint8_t* p = canvas.at(x, y);
        return p[0] == 238 && p[1] == 242 && p[2] == 244;
    };
    EXPECT_TRUE(grey(62, 46) && grey(129, 97) && grey(100, 70));
    EXPECT_FALSE(grey(61, 70) || grey(130, 70) || grey(100, 45) || grey(100, 98));
    EXPECT_TRUE(grey(458, 343) && grey(511, 383));
    EXPECT_FALSE(grey(457, 343) || grey(458, 342));
    ASSERT_FALSE(encode(*c, *f, masks).failure);
    EXPECT_EQ(c->changedCells(), 0u) << "the same mask again is no change";
    auto unmasked = encode(*c, *f);
    EXPECT_EQ(c->changedCells(), 48u);
    ASSERT_TRUE(unmasked.batch);
    ASSERT_TRUE(canvas.apply(*unmasked.batch));
    EXPECT_EQ(canvas.wrongExactCells(rgb), 0) << "without the mask the picture comes back";
    EXPECT_EQ(canvas.cellsIn(test::DrawCanvas::exact), 48);
}

TEST_F(DrawCaptureTest, PicturesThatCannotBeReadFailWithoutReadingPastThem) {
    auto c = DrawCapture::make(1024, false, "auto");
    auto good = picture(pool, 128, 64);
    struct Case {
        const char* what;
        std::function<void(Nv12Frame&)> spoil;
    };
    const Case cases[] = {
        {"stride below the width", [](Nv12Frame& f) { f.stride = f.width * 4 - 4; }},
        {"rows past the buffer", [](Nv12Frame& f) { f.stride = f.width * 4 + 64; }},
        {"short buffer", [](Nv12Frame& f) { f.data.resize(f.data.size() - 1); }},
        {"NV12 of the wrong size", [](Nv12Frame& f) { f.format = Nv12Frame::Format::nv12; }},
        {"too wide", [](Nv12Frame& f) { f.width = 8193; }},
    };
    for (const Case& k : cases) {
        Nv12Frame f = *good;
        k.spoil(f);
        const auto r = encode(*c, f);
        EXPECT_EQ(r.failure, DrawEncoder::Failure::invalidPixels) << k.what;
        EXPECT_FALSE(r.batch) << k.what;
    }
    EXPECT_TRUE(encode(*c, *good).batch) << "a good picture after them is sent";
}

// Feeds a square moving across a 640×384 picture until `done` or 400 frames; the encoder picks
// a video region where it moves.
template <typename Done>
void moveSquare(DrawCaptureTest& t, DrawCapture& c, test::DrawCanvas& canvas, int64_t kbps, Done done) {
    for (int i = 0; i < 400 && !done(); ++i) {
        auto f = picture(t.pool, 640, 384, 64 + (i * 8) % 256, 128, 96);
        const auto r = t.encode(c, *f, {}, false, kbps);
        ASSERT_FALSE(r.failure);
        if (r.batch) {
            ASSERT_TRUE(canvas.apply(*r.batch));
        }
        c.settle(2000);
    }
}

TEST_F(DrawCaptureTest, AMovingSquareComesAsDecodableH264InItsRegion) {
    auto c = DrawCapture::make(1024, true, "off");
    test::DrawCanvas canvas;
    moveSquare(*this, *c, canvas, 0, [&] { return canvas.videoPictures >= 3; });
    EXPECT_GE(canvas.videoPictures, 3);
    EXPECT_EQ(canvas.videoFailures, 0);
    EXPECT_FALSE(c->videoBroken());
}

TEST_F(DrawCaptureTest, RegionRatesFollowTheStreamRate) {
    EXPECT_EQ(DrawCapture::regionKbps(0), 8000);
    EXPECT_EQ(DrawCapture::encoderKbps(DrawCapture::regionKbps(0)), 6400);
    for (const auto& [kbps, encoder] : std::vector<std::pair<int64_t, int64_t>>{{0, 6400}, {100, 100}, {5000, 4000}}) {
        ScriptedBackend backend;
        auto c = DrawCapture::make(1024, true, "auto", &backend);
        test::DrawCanvas canvas;
        moveSquare(*this, *c, canvas, kbps, [&] {
            std::lock_guard<std::mutex> guard(backend.shared->lock);
            return !backend.shared->setups.empty();
        });
        std::lock_guard<std::mutex> guard(backend.shared->lock);
        ASSERT_FALSE(backend.shared->setups.empty()) << kbps;
        EXPECT_EQ(backend.shared->setups.front().bitsPerSecond, encoder * 1000) << kbps;
        EXPECT_FALSE(backend.shared->setups.front().hevc);
    }
}

TEST_F(DrawCaptureTest, AFailedRegionEncoderStopsTheVideoForGoodWhileBatchesGoOn) {
    ScriptedBackend backend;
    backend.shared->hardware = false;
    backend.shared->softwareErrors = 1000;
    auto c = DrawCapture::make(1024, true, "auto", &backend);
    test::DrawCanvas canvas;
    moveSquare(*this, *c, canvas, 0, [&] { return c->videoBroken(); });
    ASSERT_TRUE(c->videoBroken());
    size_t opened = 0;
    {
        std::lock_guard<std::mutex> guard(backend.shared->lock);
        opened = backend.shared->opened.size();
    }
    const int before = canvas.ops[DrawWire::video];
    int batches = 0;
    for (int i = 0; i < 20; ++i) {
        auto f = picture(pool, 640, 384, 300, 40 + i * 8, 96);
        const auto r = encode(*c, *f);
        ASSERT_FALSE(r.failure);
        if (r.batch) {
            ++batches;
            ASSERT_TRUE(canvas.apply(*r.batch));
        }
        c->settle(2000);
    }
    EXPECT_GT(batches, 0);
    EXPECT_EQ(canvas.ops[DrawWire::video], before) << "no region video after the failure";
    std::lock_guard<std::mutex> guard(backend.shared->lock);
    EXPECT_EQ(backend.shared->opened.size(), opened) << "no new region encoder";
}

TEST_F(FedStreamTest, ADrawStreamSendsBatchesAndBreaksOnAnUnreadablePicture) {
    StreamOptions options;
    options.render = "draw";
    options.fps = 30;
    auto s = openWith(options, 320, 192);
    ASSERT_TRUE(s);
    push([](Nv12Frame& f) { std::fill(f.data.begin(), f.data.end(), uint8_t(90)); });
    auto first = next(*s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->messageKind, 120);
    EXPECT_EQ(first->codecId, 1);
    EXPECT_TRUE(first->keyframe);
    EXPECT_TRUE(first->sizeChanged);
    EXPECT_EQ(first->width, 320);
    EXPECT_EQ(first->height, 192);
    // More repairs than can wait become one full batch of the last picture.
    s->repairRegions(std::vector<MaskPixels>(257, MaskPixels{0, 0, 64, 64}));
    auto full = next(*s);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->keyframe);
    EXPECT_FALSE(full->sizeChanged);
    push([](Nv12Frame& f) { f.stride = 4; });
    StreamRead r;
    const int64_t deadline = Clock::ms() + 10000;
    while (Clock::ms() < deadline && !(r = s->nextFrame(200)).isBroken()) {}
    ASSERT_TRUE(r.isBroken());
    EXPECT_EQ(r.reason, "自绘编码失败：invalidPixels");
}

}  // namespace
}  // namespace qxvell
