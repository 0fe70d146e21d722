// The feedback recording's region grabber on a private X server with two monitors: an application
// window on the right one, a stand-in for the recorder bar over it, and the left one covered in a
// colour the region must never show. The grab composes windows, not what is drawn on the root, so
// the colours are windows of their own.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <signal.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/feedback/RegionGrabber.h"
#include "QXVell/feedback/WebmRecorder.h"
#include "QXVellCore/foundation/Clock.h"
#include "support/PatternWindow.h"
#include "support/ThreadNames.h"
#include "support/WaitFor.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"
#include "tests/QXVell/feedback/WebmReadBack.h"

namespace qxvell {
namespace {

using test::PatternWindow;

constexpr int kMonitorW = 1280, kMonitorH = 720;
constexpr RegionGrabber::Rect kRight{kMonitorW, 0, kMonitorW, kMonitorH};
constexpr unsigned long kLeftColour = 0xFFFF00;
constexpr unsigned long kBarColour = 0xFF00FF;
// The bar stand-in lies within the pattern's black bar (the second quarter, below the strip).
constexpr int kBarX = kMonitorW + 340, kBarY = 400, kBarW = 280, kBarH = 52;

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool near(unsigned long rgb, int tolerance = 40) const {
        return std::abs(r - static_cast<int>((rgb >> 16) & 0xFF)) <= tolerance &&
               std::abs(g - static_cast<int>((rgb >> 8) & 0xFF)) <= tolerance &&
               std::abs(b - static_cast<int>(rgb & 0xFF)) <= tolerance;
    }
};

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

std::optional<Picture> decodeJpeg(const Bytes& jpeg) {
    tjhandle h = tjInitDecompress();
    int w = 0, hgt = 0, sub = 0, space = 0;
    std::optional<Picture> out;
    if (tjDecompressHeader3(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &hgt, &sub, &space) == 0) {
        Picture p;
        p.width = w;
        p.height = hgt;
        p.rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(hgt) * 3);
        if (tjDecompress2(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), p.rgb.data(), w, 0, hgt, TJPF_RGB,
                          0) == 0)
            out = std::move(p);
    }
    tjDestroy(h);
    return out;
}

Rgb frameAt(const RegionGrabber::Frame& f, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(f.width) + static_cast<size_t>(x)) * 4;
    return {f.bgra[i + 2], f.bgra[i + 1], f.bgra[i]};
}

// A plain override-redirect window in one colour, as the recorder bar is one. Its connection
// survives the server's end.
class ColourWindow {
public:
    ColourWindow(const std::string& display, int x, int y, int w, int h, unsigned long rgb) {
        conn_ = X11Connection::open(display);
        if (!conn_) return;
        Display* d = conn_->display();
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = test::pixelOf(d, rgb);
        id_ = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(d, id_);
        XSync(d, False);
    }
    unsigned long id() const { return id_; }

private:
    std::unique_ptr<X11Connection> conn_;
    unsigned long id_ = 0;
};

class RegionGrabberX11 : public ::testing::Test {
protected:
    void SetUp() override {
        server = test::XvfbServer::start(2 * kMonitorW, kMonitorH);
        ASSERT_TRUE(server) << "Xvfb did not start";
        ASSERT_TRUE(server->setMonitors({{"QXF-LEFT", 0, 0, kMonitorW, kMonitorH}, {"QXF-RIGHT", kMonitorW, 0, kMonitorW, kMonitorH}}));
        left = std::make_unique<ColourWindow>(server->display(), 0, 0, kMonitorW, kMonitorH, kLeftColour);
        right = std::make_unique<ColourWindow>(server->display(), kMonitorW, 0, kMonitorW, kMonitorH, 0x0000FF);
        ASSERT_NE(left->id(), 0u);
        ASSERT_NE(right->id(), 0u);
    }

    void startPattern() {
        pattern = PatternWindow::start(server->display(), {{kMonitorW, 0, kMonitorW, kMonitorH}});
        ASSERT_TRUE(pattern);
    }

    // The pattern's four bars, sampled in a picture of the whole right monitor.
    template <typename At>
    static bool showsBars(int width, int height, At at) {
        const int y = PatternWindow::barY(kMonitorH) * height / kMonitorH;
        for (int i = 0; i < 4; ++i) {
            // The first quarter's middle may lie under the bar stand-in only in the black bar.
            const int x = PatternWindow::barX(i, kMonitorW) * width / kMonitorW;
            if (!at(x, y).near(PatternWindow::kBars[i])) return false;
        }
        return true;
    }

    std::unique_ptr<test::XvfbServer> server;
    std::unique_ptr<ColourWindow> left, right;
    std::unique_ptr<PatternWindow> pattern;
};

TEST_F(RegionGrabberX11, TheRegionShowsTheApplicationWithoutTheLeftOutWindowAndNothingBeyondItsMonitor) {
    startPattern();
    ColourWindow bar(server->display(), kBarX, kBarY, kBarW, kBarH, kBarColour);
    ASSERT_NE(bar.id(), 0u);
    // Where the bar's middle lands in the 640×360 picture of the monitor.
    const int bx = (kBarX - kMonitorW + kBarW / 2) / 2, by = (kBarY + kBarH / 2) / 2;

    RegionGrabber grabber;
    // The region reaches 100 pixels into the left monitor: the picture stops at the right one's edge.
    ASSERT_EQ(grabber.start(server->display(), kRight, 640, 360, {bar.id()}, {-100, 0, kMonitorW + 100, kMonitorH}), "");
    auto jpeg = grabber.jpeg(10000);
    ASSERT_TRUE(jpeg);
    ASSERT_GE(jpeg->size(), 4u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    auto picture = decodeJpeg(*jpeg);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 640);
    EXPECT_EQ(picture->height, 360);
    EXPECT_TRUE(showsBars(640, 360, [&](int x, int y) { return picture->at(x, y); }));
    EXPECT_TRUE(picture->at(bx, by).near(0x000000)) << picture->at(bx, by).r << "," << picture->at(bx, by).g << ","
                                                     << picture->at(bx, by).b;
    for (int y = 0; y < 360; y += 8)
        ASSERT_FALSE(picture->at(0, y).near(kLeftColour)) << "the left monitor shows at row " << y;

    auto frame = grabber.newest();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 640);
    EXPECT_EQ(frame->height, 360);
    ASSERT_EQ(frame->bgra.size(), 640u * 360u * 4u);
    EXPECT_EQ(frame->bgra[3], 0xFF);  // opaque
    EXPECT_TRUE(frameAt(*frame, bx, by).near(0x000000, 8));
    grabber.stop();
    EXPECT_FALSE(grabber.newest());
    EXPECT_FALSE(grabber.jpeg(0));

    // The same region without leaving the bar out shows it: the check above can fail.
    RegionGrabber plain;
    ASSERT_EQ(plain.start(server->display(), kRight, 640, 360, {}, {0, 0, kMonitorW, kMonitorH}), "");
    ASSERT_TRUE(test::waitFor([&] {
        auto f = plain.newest();
        return f && frameAt(*f, bx, by).near(kBarColour, 8);
    }));
}

TEST_F(RegionGrabberX11, ARecordingOfTheRegionShowsTheApplicationWithoutTheLeftOutWindow) {
    startPattern();
    ColourWindow bar(server->display(), kBarX, kBarY, kBarW, kBarH, kBarColour);
    RegionGrabber grabber;
    ASSERT_EQ(grabber.start(server->display(), kRight, 640, 360, {bar.id()}, {0, 0, kMonitorW, kMonitorH}), "");
    test::TempDir dir;
    const std::string path = (dir.path() / "region.webm").string();
    std::ofstream(path).flush();
    std::string error;
    auto recorder = WebmRecorder::create(path, 640, 360, 15, &error);
    ASSERT_TRUE(recorder) << error;
    recorder->start([&grabber] { return grabber.newest(); });
    ASSERT_TRUE(test::waitFor([&] { return recorder->frames() >= 15; }));
    ASSERT_TRUE(recorder->finish(&error)) << error;
    grabber.stop();

    const test::WebmReadBack back = test::readWebm(path);
    ASSERT_TRUE(back.opened);
    EXPECT_EQ(back.codec, AV_CODEC_ID_VP8);
    ASSERT_EQ(back.pictureWidth, 640);
    ASSERT_EQ(back.pictureHeight, 360);
    // The bars' luma in VP8's BT.601 video range: white, black, red, green.
    constexpr int kLuma601[4] = {235, 16, 81, 145};
    const int y = PatternWindow::barY(kMonitorH) / 2;
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(back.lumaAt(PatternWindow::barX(i, kMonitorW) / 2, y), kLuma601[i], 16) << "bar " << i;
    // Under the bar: the application's black bar, not the bar's magenta (luma about 105).
    EXPECT_LT(back.lumaAt((kBarX - kMonitorW + kBarW / 2) / 2, (kBarY + kBarH / 2) / 2), 40);
}

TEST_F(RegionGrabberX11, AFrameIsEncodedOnceHoweverOftenItIsAskedFor) {
    // A still screen: one frame, no later ones.
    RegionGrabber grabber;
    ASSERT_EQ(grabber.start(server->display(), kRight, 320, 180, {}, {0, 0, kMonitorW, kMonitorH}), "");
    ASSERT_TRUE(grabber.jpeg(10000));
    // The windows' first damage reports may bring another frame or two; then the screen is still.
    // A round in which no frame arrived shows what one frame costs.
    std::optional<Bytes> first;
    uint64_t seq = 0;
    for (int round = 0; round < 100 && !first; ++round) {
        grabber.newest(&seq);
        const int64_t encodes = grabber.encodes();
        std::vector<std::future<std::optional<Bytes>>> asks;
        for (int i = 0; i < 4; ++i) asks.push_back(std::async(std::launch::async, [&] { return grabber.jpeg(1000); }));
        std::vector<std::optional<Bytes>> answers;
        for (auto& ask : asks) answers.push_back(ask.get());
        answers.push_back(grabber.jpeg(0));
        uint64_t after = 0;
        grabber.newest(&after);
        if (after != seq) continue;
        for (const auto& answer : answers) EXPECT_EQ(answer, answers[0]);
        EXPECT_LE(grabber.encodes() - encodes, 1);
        first = answers[0];
    }
    ASSERT_TRUE(first) << "the screen never kept still";
    const int64_t encodes = grabber.encodes();
    EXPECT_EQ(grabber.jpeg(0), first);
    EXPECT_EQ(grabber.encodes(), encodes);

    // A new frame is encoded afresh.
    ColourWindow white(server->display(), kMonitorW, 0, 200, 200, 0xFFFFFF);
    ASSERT_TRUE(test::waitFor([&] {
        auto f = grabber.newest();
        return f && frameAt(*f, 0, 0).near(0xFFFFFF, 8);
    }));
    auto second = grabber.jpeg(0);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(grabber.encodes(), encodes + 1);
}

TEST_F(RegionGrabberX11, StopDuringStartDiscardsTheStream) {
    startPattern();
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    RegionGrabber::Hooks hooks;
    hooks.beforeRunning = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    RegionGrabber grabber(hooks);
    auto started = std::async(std::launch::async, [&] {
        return grabber.start(server->display(), kRight, 640, 360, {}, {0, 0, kMonitorW, kMonitorH});
    });
    entered.get_future().wait();
    auto stopped = std::async(std::launch::async, [&] { grabber.stop(); });
    // start answers as soon as the stop is known, while the grab thread still waits.
    EXPECT_EQ(started.get(), "");
    release.set_value();
    stopped.get();
    EXPECT_EQ(test::threadsNamed("feedback-grab"), 0u);
    EXPECT_FALSE(grabber.newest());
    EXPECT_FALSE(grabber.jpeg(10000));
    EXPECT_EQ(grabber.encodes(), 0);
    EXPECT_EQ(grabber.failure(), "");
}

TEST_F(RegionGrabberX11, StartFailuresAreAnsweredAndAFailedGrabberWithoutAFrameAnswersAtOnce) {
    struct Case {
        const char* what;
        std::string display;
        RegionGrabber::Rect monitor;
        std::string failurePrefix;
    };
    const Case cases[] = {
        {"a monitor that is not there", server->display(), {kMonitorW, 0, 800, 600}, "找不到这块屏"},
        {"a display that cannot be opened", ":999999", kRight, "开不了屏幕采集：打不开 X 显示"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegionGrabber grabber;
        const std::string failure = grabber.start(c.display, c.monitor, 640, 360, {}, {0, 0, 100, 100});
        EXPECT_EQ(failure.rfind(c.failurePrefix, 0), 0u) << failure;
        EXPECT_EQ(grabber.failure(), failure);
        const int64_t asked = Clock::ms();
        EXPECT_FALSE(grabber.jpeg(60000));
        EXPECT_LT(Clock::ms() - asked, 30000);  // a hang guard: the answer comes without the wait
        EXPECT_EQ(test::threadsNamed("feedback-grab"), 0u);
    }
}

TEST_F(RegionGrabberX11, AServerThatGoesStopsTheGrabAndTheLastFrameIsStillServed) {
    RegionGrabber grabber;
    ASSERT_EQ(grabber.start(server->display(), kRight, 64, 36, {}, {0, 0, kMonitorW, kMonitorH}), "");
    auto before = grabber.jpeg(10000);
    ASSERT_TRUE(before);
    server->kill();
    ASSERT_TRUE(test::waitFor([&] { return !grabber.failure().empty(); }));
    EXPECT_EQ(grabber.failure(), "屏幕采集停了：X 显示断了");
    // No frame comes any more; the last one is served, encoded once.
    auto last = grabber.jpeg(0);
    ASSERT_TRUE(last);
    const int64_t encodes = grabber.encodes();
    EXPECT_EQ(grabber.jpeg(0), last);
    EXPECT_EQ(grabber.encodes(), encodes);
}

// A server that stops answering (here: stopped) leaves the grab thread waiting for a reply with no
// limit; stop still returns, and the thread is gone.
TEST_F(RegionGrabberX11, StopReturnsWhileTheServerNoLongerAnswers) {
    ::signal(SIGPIPE, SIG_IGN);  // as the program has it: a write to a cut connection fails quietly
    RegionGrabber grabber;
    ASSERT_EQ(grabber.start(server->display(), kRight, 64, 36, {}, {0, 0, kMonitorW, kMonitorH}), "");
    ASSERT_TRUE(grabber.jpeg(10000));
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    // The pointer is read again within a frame's time: that request's reply never comes.
    const bool stuck = test::waitFor([] { return test::threadPollsWithoutLimit("feedback-grab"); });
    auto stopped = std::async(std::launch::async, [&] { grabber.stop(); });
    const bool returned = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::kill(server->pid(), SIGCONT);
    stopped.wait();
    EXPECT_TRUE(stuck);
    EXPECT_TRUE(returned);
    EXPECT_EQ(test::threadsNamed("feedback-grab"), 0u);
    EXPECT_EQ(grabber.failure(), "");
}

// A server that takes the connection and never answers (here: stopped) keeps the grab thread's
// open waiting; a stop cuts it short, ending the start that waits for it.
TEST_F(RegionGrabberX11, StopReturnsWhileTheOpenWaitsForAServerThatDoesNotAnswer) {
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    RegionGrabber grabber;
    auto starting = std::async(std::launch::async,
                               [&] { return grabber.start(server->display(), kRight, 64, 36, {}, {0, 0, kMonitorW, kMonitorH}); });
    const bool waiting = test::waitFor([] { return test::threadPollsWithoutLimit("x11-open"); });
    auto stopped = std::async(std::launch::async, [&] { grabber.stop(); });
    const bool returned = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                          starting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::kill(server->pid(), SIGCONT);
    stopped.wait();
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(returned);
    EXPECT_EQ(starting.get(), "");  // a start its stop ended has nothing to say
    EXPECT_EQ(test::threadsNamed("feedback-grab"), 0u);
}

TEST_F(RegionGrabberX11, ThePointerIsInThePictureAndFollowed) {
    ColourWindow white(server->display(), kMonitorW, 0, 400, 400, 0xFFFFFF);
    server->setRootCursor(XC_hand2);
    server->warpPointer(kMonitorW + 100, 100);
    RegionGrabber grabber;
    ASSERT_EQ(grabber.start(server->display(), kRight, 400, 400, {}, {0, 0, 400, 400}), "");
    // Dark pixels of the pointer's picture within 24 pixels of a point on the white window.
    auto pointerNear = [](const RegionGrabber::Frame& f, int cx, int cy) {
        for (int y = cy - 24; y <= cy + 24; ++y)
            for (int x = cx - 24; x <= cx + 24; ++x)
                if (frameAt(f, x, y).near(0x000000, 60)) return true;
        return false;
    };
    ASSERT_TRUE(test::waitFor([&] {
        auto f = grabber.newest();
        return f && pointerNear(*f, 100, 100);
    }));
    server->warpPointer(kMonitorW + 300, 300);
    ASSERT_TRUE(test::waitFor([&] {
        auto f = grabber.newest();
        return f && pointerNear(*f, 300, 300) && !pointerNear(*f, 100, 100);
    }));
}

TEST_F(RegionGrabberX11, OutputSidesAreEvenAndAtLeastTwo) {
    const std::pair<int, int> sides[] = {{-4, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 2}, {640, 640}, {641, 640}, {1919, 1918}};
    for (const auto& [requested, side] : sides) EXPECT_EQ(RegionGrabber::outputSide(requested), side) << requested;

    RegionGrabber grabber;
    ASSERT_EQ(grabber.start(server->display(), kRight, 1, 1, {}, {10, 10, 1, 1}), "");
    ASSERT_TRUE(grabber.jpeg(10000));
    auto frame = grabber.newest();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 2);
    EXPECT_EQ(frame->height, 2);
    EXPECT_TRUE(frameAt(*frame, 1, 1).near(0x0000FF, 8));
}

}  // namespace
}  // namespace qxvell
