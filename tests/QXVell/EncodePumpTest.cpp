// The encode pump with a scripted codec library and a source the test feeds: sizing, hardware
// errors, the HEVC fallback, frames in flight; mask geometry and painting; EDID names.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "QXVell/capture/Edid.h"
#include "QXVell/capture/X11Displays.h"
#include "QXVell/capture/EncoderBackend.h"
#include "QXVell/capture/FrameMask.h"
#include "QXVell/capture/Nv12Frame.h"
#include "QXVell/capture/X11ScreenStream.h"
#include "QXVellCore/agent/MaskMath.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/TempDir.h"
#include "tests/QXVell/StreamFakes.h"

namespace qxvell {
namespace {

using EncodePump = FedStreamTest;

TEST(CaptureSizing, TargetsKeepTheAspectWithinTheLevelAndTheBox) {
    struct Case {
        int64_t w, h, boxW, boxH;
        bool large;
        int64_t fps;
        X11ScreenStream::Target want;
    };
    for (const Case& c : std::vector<Case>{{5120, 2880, 0, 0, false, 60, {4096, 2304, 56}},
                                           {5120, 2880, 0, 0, true, 60, {5120, 2880, 60}},
                                           {2880, 1800, 1000, 700, false, 60, {1000, 624, 60}},
                                           {30, 20, 0, 0, false, 30, {32, 32, 30}},
                                           {1920, 1080, 0, 0, false, 500, {1920, 1080, 240}}})
        EXPECT_EQ(X11ScreenStream::targetFor(c.w, c.h, c.boxW, c.boxH, c.large, c.large, c.fps), c.want)
            << c.w << "x" << c.h << " box " << c.boxW << "x" << c.boxH;
}

TEST_F(EncodePump, TenHardwareErrorsSwitchToSoftwareWithOneLine) {
    test::TempDir dir;
    Log::setPath((dir / "log.txt").string());
    backend.shared->hardwareErrors = 10;
    auto s = open(1280, 720, 30);
    ASSERT_TRUE(s);
    for (int i = 0; i < 10; ++i) {
        push();
        const int64_t deadline = Clock::ms() + 5000;
        while (JSON::int_(s->stats(), "dropped", 0) < i + 1 && Clock::ms() < deadline) sleepMs(2);
    }
    push();
    auto f = next(*s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->codecId, 1);
    EXPECT_TRUE(f->keyframe);
    EXPECT_FALSE(s->usingHardware());
    const std::string log = test::readFile(dir / "log.txt");
    size_t lines = 0;
    for (size_t at = log.find("硬件编码器连着出错（-5），换成软件编码"); at != std::string::npos;
         at = log.find("硬件编码器连着出错", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(backend.shared->opened.back(), "libx264 1280x720");
    Log::resetForTesting();
}

TEST_F(EncodePump, FortyErrorsBreakTheStream) {
    backend.shared->hardware = false;
    backend.shared->softwareErrors = 1000;
    auto s = open(640, 360, 30);
    ASSERT_TRUE(s);
    StreamRead r;
    for (int i = 0; i < 40 && !r.isBroken(); ++i) {
        push();
        const int64_t deadline = Clock::ms() + 5000;
        while (JSON::int_(s->stats(), "dropped", 0) < i + 1 && Clock::ms() < deadline) sleepMs(2);
        r = s->nextFrame(0);
    }
    r = s->nextFrame(2000);
    ASSERT_TRUE(r.isBroken());
    EXPECT_EQ(r.reason, "编码一直出错（-5）");
    EXPECT_EQ(JSON::int_(s->stats(), "dropped", 0), 40);
}

TEST_F(EncodePump, AFailedHevcKeepsOneH264EncoderAtTheFittedSize) {
    backend.shared->hevcOpens = false;
    auto s = open(5120, 2880, 60, "hevc");
    ASSERT_TRUE(s);
    push();  // at 5120×2880: HEVC fails, the capture is fitted to H.264
    const int64_t deadline = Clock::ms() + 5000;
    while (Clock::ms() < deadline) {
        std::lock_guard<std::mutex> guard(fed->lock);
        if (fed->target.width == 4096) break;
    }
    for (int i = 0; i < 3; ++i) {
        push();
        auto f = next(*s);
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->codecId, 1);
        EXPECT_EQ(f->width, 4096);
        EXPECT_EQ(f->height, 2304);
    }
    EXPECT_EQ(backend.shared->opened, (std::vector<std::string>{"h264_nvenc 4096x2304"}));
    EXPECT_EQ(JSON::int_(s->stats(), "fps", 0), 56);
}

TEST_F(EncodePump, AtMostTwoFramesAreInTheEncoderAt120Fps) {
    backend.shared->lateBy = 3;
    auto s = open(640, 360, 120);
    ASSERT_TRUE(s);
    int got = 0;
    for (int i = 0; i < 30; ++i) {
        push();
        sleepMs(3);
        while (s->nextFrame(0).isFrame()) ++got;
    }
    const int64_t deadline = Clock::ms() + 5000;
    while (Clock::ms() < deadline && JSON::int_(s->stats(), "inFlight", 0) > 0) {
        if (s->nextFrame(50).isFrame()) ++got;
    }
    EXPECT_GT(got, 0);
    EXPECT_EQ(backend.shared->maxHeld, 2);
}

TEST(MaskGeometry, FractionsBecomeEvenPixelRectanglesWithinTheFrame) {
    EXPECT_TRUE(MaskMath::pixelRects({}, 100, 100, 0).empty());
    EXPECT_TRUE(MaskMath::pixelRects({{0, 0, 1, 1}}, 0, 100, 0).empty());
    EXPECT_EQ(MaskMath::pixelRects({{0.25, 0.25, 0.5, 0.5}}, 1920, 1080, 0),
              (std::vector<MaskPixels>{{480, 270, 960, 540}}));
    // Odd edges widen to even ones; the margin widens further; the frame clips.
    EXPECT_EQ(MaskMath::pixelRects({{0.101, 0.101, 0.2, 0.2}}, 100, 100, 0), (std::vector<MaskPixels>{{10, 10, 22, 22}}));
    EXPECT_EQ(MaskMath::pixelRects({{0.9, 0.9, 0.5, 0.5}}, 100, 100, 1), (std::vector<MaskPixels>{{88, 88, 12, 12}}));
    EXPECT_TRUE(MaskMath::pixelRects({{1.5, 0, 0.2, 1}}, 100, 100, 0).empty());
    EXPECT_EQ(MaskMath::pixelRects({{-1e300, -1e300, 1e301, 1e301}}, 64, 32, 0), (std::vector<MaskPixels>{{0, 0, 64, 32}}));
}

TEST(MaskPainting, LumaAndChromaCoverTheRectangleClippedToTheFrame) {
    Nv12Frame f;
    f.width = 8;
    f.height = 4;
    f.data.assign(Nv12Frame::bytesFor(8, 4), 0);
    FrameMask::fillRects(f, {{3, 1, 2, 1}, {6, 2, 10, 10}, {20, 0, 2, 2}}, 37, 130, 127);
    // Luma: row 1 columns 3..4; rows 2..3 columns 6..7.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool in = (y == 1 && (x == 3 || x == 4)) || (y >= 2 && x >= 6);
            EXPECT_EQ(f.luma()[y * 8 + x], in ? 37 : 0) << x << "," << y;
        }
    // Chroma pairs: row 0 pairs 1..2 (the odd x0 shares pair 1); row 1 pair 3.
    for (int cy = 0; cy < 2; ++cy)
        for (int cx = 0; cx < 4; ++cx) {
            const bool in = (cy == 0 && (cx == 1 || cx == 2)) || (cy == 1 && cx == 3);
            EXPECT_EQ(f.chroma()[cy * 8 + cx * 2], in ? 130 : 0) << cx << "," << cy;
            EXPECT_EQ(f.chroma()[cy * 8 + cx * 2 + 1], in ? 127 : 0) << cx << "," << cy;
        }
}

TEST(EdidName, TheDisplayDescriptorNamesTheMonitor) {
    auto block = [](std::string text, uint8_t tag) {
        Bytes b(128, 0);
        const uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        std::copy(header, header + 8, b.begin());
        b[90 + 3] = tag;
        for (size_t i = 0; i < 13; ++i) b[90 + 5 + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
        return b;
    };
    EXPECT_EQ(Edid::monitorName(block("QX 27\n", 0xFC)), "QX 27");
    EXPECT_EQ(Edid::monitorName(block("  Wide  View ", 0xFC)), "Wide  View");
    EXPECT_FALSE(Edid::monitorName(block("SERIAL", 0xFF)));
    Bytes bad = block("QX", 0xFC);
    bad[0] = 1;
    EXPECT_FALSE(Edid::monitorName(bad));
    EXPECT_FALSE(Edid::monitorName(Bytes(100, 0)));
}

TEST(EdidName, TheIdentityAndTheDisplayNumberTellMonitorsApart) {
    Bytes block(128, 0);
    const uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::copy(header, header + 8, block.begin());
    for (size_t i = 8; i < 16; ++i) block[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Edid::identity(block), Bytes({8, 9, 10, 11, 12, 13, 14, 15}));
    Bytes serial = block;
    serial[72 + 3] = 0xFF;
    for (size_t i = 0; i < 13; ++i) serial[72 + 5 + i] = static_cast<uint8_t>('A' + i);
    ASSERT_TRUE(Edid::identity(serial));
    EXPECT_EQ(Edid::identity(serial)->size(), 21u);
    EXPECT_FALSE(Edid::identity(Bytes(127, 0)));

    const uint32_t plain = X11Displays::displayNumber("DP-1", *Edid::identity(block));
    EXPECT_EQ(X11Displays::displayNumber("DP-1", *Edid::identity(block)), plain);
    EXPECT_NE(X11Displays::displayNumber("DP-1", *Edid::identity(serial)), plain);
    EXPECT_NE(X11Displays::displayNumber("DP-2", *Edid::identity(block)), plain);
    EXPECT_NE(X11Displays::displayNumber("DP-1", {}), 0u);
    // The name ends where the identity begins: "A" + "B..." is not "AB" + "...".
    EXPECT_NE(X11Displays::displayNumber("A", Bytes{'B'}), X11Displays::displayNumber("AB", {}));
}

}  // namespace
}  // namespace qxvell
