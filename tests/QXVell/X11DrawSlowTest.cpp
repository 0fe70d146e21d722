// Draw-mode screen streams of the right monitor of a private Xvfb, read back by a viewer's
// reference reader; the lock-screen fallback polling that monitor while the grab is held.
#include <gtest/gtest.h>
// After gtest: the X headers define names as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11ScreenStream.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/link/DrawWire.h"
#include "support/XvfbServer.h"
#include "tests/QXVell/DrawCanvas.h"
#include "tests/QXVell/StreamFakes.h"

namespace qxvell {
namespace {

constexpr int kW = 1920, kH = 1080;

// Smooth gradients with an 8-pixel chequer: lossless cells pack small, JPEG cells stay close.
Bytes pattern(int variant) {
    Bytes rgb(size_t(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = rgb.data() + (size_t(y) * kW + size_t(x)) * 3;
            const int chequer = ((x / 8 + y / 8) & 1) * 24;
            p[0] = uint8_t((x * 255 / kW + variant * 90) & 255);
            p[1] = uint8_t(y * 200 / kH + chequer);
            p[2] = uint8_t(((x + y) / 16 + variant * 40) & 255) / 2 + 60;
        }
    return rgb;
}

class X11Draw : public ::testing::Test {
protected:
    void SetUp() override {
        server = test::XvfbServer::start(2 * kW, kH);
        ASSERT_TRUE(server) << "Xvfb did not start";
        ASSERT_TRUE(server->setMonitors({{"QXD-LEFT", 0, 0, kW, kH}, {"QXD-RIGHT", kW, 0, kW, kH}}));
        conn = X11Connection::open(server->display());
        ASSERT_TRUE(conn);
        platform = LinuxAgentPlatform::create(server->display());
        ASSERT_TRUE(platform);
        EXPECT_TRUE(platform->supportsDraw());
        monitors = platform->monitors();
        ASSERT_EQ(monitors.size(), 2u);
    }

    // Puts an RGB picture on the right monitor in one go: the server is held meanwhile, so no
    // capture sees half of it.
    void show(const Bytes& rgb) {
        Display* d = conn->display();
        const int screen = DefaultScreen(d);
        XImage* image = XCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, 0, nullptr,
                                     kW, kH, 32, 0);
        ASSERT_TRUE(image);
        image->data = static_cast<char*>(malloc(size_t(image->bytes_per_line) * kH));
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const uint8_t* p = rgb.data() + (size_t(y) * kW + size_t(x)) * 3;
                XPutPixel(image, x, y, (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2]);
            }
        GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
        XGrabServer(d);
        XPutImage(d, DefaultRootWindow(d), gc, image, 0, 0, kW, 0, kW, kH);
        XUngrabServer(d);
        XSync(d, False);
        XFreeGC(d, gc);
        XDestroyImage(image);
    }

    // Applies batches until `done` holds; false when the stream breaks or 20 s pass.
    template <typename Done>
    bool readUntil(ScreenStream& s, test::DrawCanvas& canvas, Done done) {
        const int64_t deadline = Clock::ms() + 20000;
        while (Clock::ms() < deadline) {
            auto r = s.nextFrame(200);
            if (r.isBroken()) {
                ADD_FAILURE() << r.reason;
                return false;
            }
            if (!r.isFrame()) continue;
            EXPECT_EQ(r.frame.messageKind, 120);
            EXPECT_EQ(r.frame.codecId, 1);
            ++batches;
            if (!canvas.apply(r.frame.data)) return false;
            if (done(r.frame)) return true;
        }
        return false;
    }

    std::unique_ptr<test::XvfbServer> server;
    std::unique_ptr<X11Connection> conn;
    std::shared_ptr<LinuxAgentPlatform> platform;
    std::vector<MonitorInfo> monitors;
    int batches = 0;
};

TEST_F(X11Draw, TheRightMonitorComesBackExactInLosslessCellsCloseInJpegCellsAndMasked) {
    const Bytes first = pattern(0), second = pattern(1);
    show(first);
    StreamOptions options(monitors[1]);
    options.render = "draw";
    options.fps = 30;
    options.bitrate = 200000;  // no budget to wait for
    std::string error;
    auto s = X11ScreenStream::open(options, server->display(), error);
    ASSERT_TRUE(s) << error;
    test::DrawCanvas canvas;
    const int cells = 30 * 17;
    bool sawReset = false;
    ASSERT_TRUE(readUntil(*s, canvas, [&](const EncodedFrame& f) {
        if (!sawReset) {
            EXPECT_TRUE(f.keyframe);
            EXPECT_TRUE(f.sizeChanged);
            EXPECT_EQ(f.width, kW);
            EXPECT_EQ(f.height, kH);
            sawReset = true;
        }
        return canvas.cellsIn(test::DrawCanvas::exact) == cells;
    }));
    EXPECT_EQ(canvas.wrongExactCells(first), 0);

    // Most of the screen changes at once: JPEG first, refined to exact pixels when it stands.
    show(second);
    double jpegPsnr = 0;
    ASSERT_TRUE(readUntil(*s, canvas, [&](const EncodedFrame&) {
        if (jpegPsnr == 0 && canvas.cellsIn(test::DrawCanvas::lossy) > 0) jpegPsnr = canvas.psnr(second, test::DrawCanvas::lossy);
        return canvas.cellsIn(test::DrawCanvas::exact) == cells && canvas.wrongExactCells(second) == 0;
    }));
    EXPECT_GT(canvas.ops[DrawWire::jpeg], 0);
    EXPECT_GE(jpegPsnr, 28.0);
    RecordProperty("jpegPsnr", std::to_string(jpegPsnr));

    s->setMask({MaskRect{0.25, 0.25, 0.5, 0.5}});
    const auto grey = [&](int x, int y) {
        const uint8_t* p = canvas.at(x, y);
        return p[0] == 238 && p[1] == 242 && p[2] == 244;
    };
    ASSERT_TRUE(readUntil(*s, canvas, [&](const EncodedFrame&) {
        return canvas.cellsIn(test::DrawCanvas::exact) == cells && grey(960, 540);
    }));
    EXPECT_TRUE(grey(478, 268) && grey(1441, 811));
    EXPECT_FALSE(grey(477, 540) || grey(1442, 540));
    EXPECT_EQ(std::memcmp(canvas.at(100, 100), second.data() + (size_t(100) * kW + 100) * 3, 3), 0)
        << "outside the mask the picture stays";
}

TEST_F(X11Draw, LockedWithAStillGrabTheFallbackPollsAtMostFifteenTimesASecond) {
    show(pattern(0));
    for (const char* render : {"video", "draw"}) {
        SCOPED_TRACE(render);
        std::atomic<bool> locked{false};
        auto fed = std::make_shared<FedSource::State>();
        X11ScreenStream::Hooks hooks;
        hooks.source = FedSource::maker(fed);  // the grab, held still
        hooks.locked = [&] { return locked.load(); };
        StreamOptions options(monitors[1]);
        options.render = render;
        options.fps = 60;
        std::string error;
        auto s = X11ScreenStream::open(options, server->display(), error, hooks);
        ASSERT_TRUE(s) << error;
        locked = true;
        std::optional<EncodedFrame> first;
        const int64_t deadline = Clock::ms() + 20000;
        while (!first && Clock::ms() < deadline) {
            auto r = s->nextFrame(200);
            ASSERT_FALSE(r.isBroken()) << r.reason;
            if (r.isFrame()) first = r.frame;
        }
        ASSERT_TRUE(first) << "no picture from the fallback";
        EXPECT_EQ(first->width, kW);
        if (std::string(render) == "draw") {
            test::DrawCanvas canvas;
            ASSERT_TRUE(canvas.apply(first->data));
            EXPECT_EQ(first->messageKind, 120);
            EXPECT_GE(canvas.psnr(pattern(0), test::DrawCanvas::exact), 30.0) << "the fallback's NV12 made into cells";
        } else {
            test::Decoder decoder;
            auto pic = decoder.decode(first->data);
            ASSERT_TRUE(pic);
            EXPECT_EQ(pic->width, kW);
        }
        // The screen stands still, yet the fallback polls it; never above its rate.
        const int64_t t0 = Clock::ms(), c0 = JSON::int_(s->stats(), "captured", 0);
        while (Clock::ms() - t0 < 2000) s->nextFrame(100);
        const int64_t t1 = Clock::ms(), c1 = JSON::int_(s->stats(), "captured", 0);
        EXPECT_GT(c1, c0);
        EXPECT_LE(c1 - c0, (t1 - t0) * 15 / 1000 + 2);
        RecordProperty(std::string(render) + "FallbackFps", std::to_string(double(c1 - c0) * 1000 / double(t1 - t0)));
    }
}

}  // namespace
}  // namespace qxvell
