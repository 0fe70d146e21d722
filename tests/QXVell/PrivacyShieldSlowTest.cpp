// The privacy cover on a private Xvfb split into monitors, with an application's windows drawing
// a pattern and a counter: the screen itself (the root window read by another client) turns
// black while the screen streams still show the application, through the platform's own switch.
#include <gtest/gtest.h>
// After gtest: the X headers define names as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <future>

#include "QXVell/capture/PrivacyShield.h"
#include "QXVell/capture/X11Grabber.h"
#include "QXVell/capture/X11ScreenStream.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVell/system/SessionLock.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/InputRecords.h"
#include "support/LogindMock.h"
#include "support/PatternWindow.h"
#include "support/TempDir.h"
#include "support/X11InputRecorder.h"
#include "support/XvfbServer.h"
#include "tests/QXVell/Decoder.h"

namespace qxvell {
namespace {

using test::PatternWindow;

// The framebuffer is taller than the two monitors: a third one can be added under them.
constexpr int kScreenW = 3840, kScreenH = 1600;
// The applications leave a strip at the bottom of each monitor where the root itself shows.
constexpr int kAppH = 1000;

template <typename Pred>
bool eventually(Pred pred, int64_t ms = 15000) {
    const int64_t deadline = Clock::ms() + ms;
    while (Clock::ms() < deadline) {
        if (pred()) return true;
        sleepMs(10);
    }
    return pred();
}

// Another client's view of the screen: the root window's pixels as a person would see them.
class Screen {
public:
    explicit Screen(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~Screen() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    unsigned long pixel(int x, int y) {
        XImage* image = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0xDEADBEEF;
        const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return p;
    }
    // Every sampled point of the rectangle is black.
    bool black(int x, int y, int w, int h) {
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 5; ++i)
                if (pixel(x + w * (2 * i + 1) / 10, y + h * (2 * j + 1) / 10) != 0) return false;
        return true;
    }
    // The application's white bar shows at (x, y) of the monitor at (mx, 0).
    bool showsPattern(int mx) { return pixel(mx + PatternWindow::barX(0, 1920), PatternWindow::barY(kAppH)) == 0xFFFFFF; }
    // The cover's windows: mapped override-redirect children of the root.
    int coverWindows() {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        int n = 0;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count)) return -1;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d_, children[i], &a) && a.override_redirect && a.map_state == IsViewable) ++n;
        }
        if (children) XFree(children);
        return n;
    }
    // Counts override-redirect windows mapped from now on.
    void watchMaps() {
        XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
        XSync(d_, False);
    }
    int overrideMaps() {
        int n = 0;
        XSync(d_, False);
        while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == MapNotify && e.xmap.override_redirect) ++n;
        }
        return n;
    }
    Display* display() const { return d_; }

private:
    Display* d_;
};

class PrivacyShieldX11 : public ::testing::Test {
protected:
    void SetUp() override {
        Log::setPath((dir / "log.txt").string());
        server = test::XvfbServer::start(kScreenW, kScreenH);
        ASSERT_TRUE(server) << "Xvfb did not start";
        ASSERT_TRUE(server->setMonitors({{"QXP-LEFT", 0, 0, 1920, 1080}, {"QXP-RIGHT", 1920, 0, 1920, 1080}}));
        screen = std::make_unique<Screen>(server->display());
        ASSERT_TRUE(screen->ok());
        platform = LinuxAgentPlatform::create(server->display());
        ASSERT_TRUE(platform);
        ASSERT_TRUE(platform->supportsPrivacy());
        monitors = platform->monitors();
        ASSERT_EQ(monitors.size(), 2u);
    }
    void TearDown() override {
        if (platform) platform->setPrivacyShield(false);
        streams.clear();
        Log::resetForTesting();
    }

    void startApps() {
        apps = PatternWindow::start(server->display(), {{0, 0, 1920, kAppH}, {1920, 0, 1920, kAppH}});
        ASSERT_TRUE(apps);
        ASSERT_TRUE(eventually([&] { return screen->showsPattern(0) && screen->showsPattern(1920); }));
    }

    std::shared_ptr<X11ScreenStream> openRight(X11ScreenStream::Hooks hooks = {}) {
        StreamOptions options(monitors[1]);
        options.fps = 30;
        std::string error;
        auto s = X11ScreenStream::open(options, server->display(), error, std::move(hooks));
        EXPECT_TRUE(s) << error;
        if (s) streams.push_back(s);
        return s;
    }

    // The next decoded picture of the stream, within a hang guard.
    std::optional<test::DecodedPicture> picture(ScreenStream& s, test::Decoder& decoder) {
        const int64_t deadline = Clock::ms() + 15000;
        while (Clock::ms() < deadline) {
            auto r = s.nextFrame(200);
            if (r.isBroken()) return std::nullopt;
            if (!r.isFrame()) continue;
            if (auto p = decoder.decode(r.frame.data)) return p;
        }
        return std::nullopt;
    }

    static bool showsPattern(const test::DecodedPicture& p) {
        for (int i = 0; i < 4; ++i)
            if (std::abs(p.lumaAt(PatternWindow::barX(i, p.width), PatternWindow::barY(kAppH)) - PatternWindow::kBarLuma[i]) > 12)
                return false;
        return true;
    }
    static uint32_t counter(const test::DecodedPicture& p) {
        uint32_t n = 0;
        for (int b = 0; b < PatternWindow::kBits; ++b)
            n = (n << 1) | (p.lumaAt(PatternWindow::blockX(b), PatternWindow::kBlockY) > 128 ? 1u : 0u);
        return n;
    }
    // Luma of the root strip under the application.
    static int strip(const test::DecodedPicture& p) { return p.lumaAt(p.width / 2, (kAppH + 1080) / 2); }

    std::string log() { return test::readFile(dir / "log.txt"); }

    test::TempDir dir;
    std::unique_ptr<test::XvfbServer> server;
    std::unique_ptr<Screen> screen;
    std::shared_ptr<LinuxAgentPlatform> platform;
    std::vector<MonitorInfo> monitors;
    std::unique_ptr<PatternWindow> apps;
    std::vector<std::shared_ptr<X11ScreenStream>> streams;
};

TEST_F(PrivacyShieldX11, TheScreenGoesBlackWhileStreamsStillShowTheApplicationAndComeBackAfter) {
    startApps();
    auto live = openRight();
    ASSERT_TRUE(live);
    test::Decoder decoder;
    ASSERT_TRUE(picture(*live, decoder));

    EXPECT_EQ(platform->setPrivacyShield(true), (PrivacyResult{true, ""}));
    EXPECT_TRUE(screen->black(0, 0, 1920, 1080));
    EXPECT_TRUE(screen->black(1920, 0, 1920, 1080));
    EXPECT_EQ(screen->coverWindows(), 2);
    const auto ids = PrivacyShield::shared().ids.get();
    EXPECT_EQ(ids.size(), 2u);

    // The stream shows the application, and it keeps drawing under the cover. Pictures taken
    // before the switch may still wait in the stream (two at most): they are passed over.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(picture(*live, decoder));
    std::optional<uint32_t> firstCount;
    ASSERT_TRUE(eventually([&] {
        auto p = picture(*live, decoder);
        if (!p || !showsPattern(*p)) return false;
        if (!firstCount) firstCount = counter(*p);
        return counter(*p) != *firstCount;
    })) << "the counter did not move under the cover";
    EXPECT_TRUE(screen->black(1920, 0, 1920, 1080)) << "still black while it draws";

    // Asked again: the stored answer, no new window.
    EXPECT_EQ(platform->setPrivacyShield(true), (PrivacyResult{true, ""}));
    EXPECT_EQ(PrivacyShield::shared().ids.get(), ids);
    EXPECT_EQ(screen->coverWindows(), 2);

    // A stream opened under the cover shows the application from its first picture.
    auto late = openRight();
    ASSERT_TRUE(late);
    test::Decoder lateDecoder;
    auto first = picture(*late, lateDecoder);
    ASSERT_TRUE(first);
    EXPECT_TRUE(showsPattern(*first));
    // What lies on the root itself is not the desktop's: black in the composed picture.
    server->fill(0, kAppH, kScreenW, 1080 - kAppH, 0xFFFFFF);
    EXPECT_LT(strip(*first), 40);
    for (int i = 0; i < 3; ++i) {
        auto p = picture(*late, lateDecoder);
        ASSERT_TRUE(p);
        EXPECT_LT(strip(*p), 40);
    }

    EXPECT_EQ(platform->setPrivacyShield(false), (PrivacyResult{false, ""}));
    EXPECT_TRUE(PrivacyShield::shared().ids.get().empty());
    EXPECT_EQ(screen->coverWindows(), 0);
    EXPECT_TRUE(screen->showsPattern(0));
    EXPECT_TRUE(screen->showsPattern(1920));
    // Back on the plain grab: the root's own pixels are in the picture again.
    server->fill(0, kAppH, kScreenW, 1080 - kAppH, 0xFFFFFF);
    ASSERT_TRUE(eventually([&] {
        auto p = picture(*late, lateDecoder);
        return p && strip(*p) > 200;
    }));
}

TEST_F(PrivacyShieldX11, TheCoverTurnsSeeThroughWhileTheSessionIsLocked) {
    auto mock = test::LogindMock::start();
    ASSERT_TRUE(mock);
    ASSERT_FALSE(mock->addSession("c1").empty());
    SessionLock::resetForTesting();
    startApps();
    ASSERT_EQ(platform->setPrivacyShield(true), (PrivacyResult{true, ""}));
    EXPECT_TRUE(screen->black(0, 0, 1920, 1080));

    ASSERT_TRUE(mock->setLocked("c1", true));
    EXPECT_TRUE(eventually([&] { return screen->showsPattern(0) && screen->showsPattern(1920); }));
    EXPECT_EQ(screen->coverWindows(), 0);
    EXPECT_EQ(PrivacyShield::shared().result(), (PrivacyResult{true, ""}));
    ASSERT_TRUE(mock->setLocked("c1", false));
    EXPECT_TRUE(eventually([&] { return screen->black(0, 0, 1920, 1080) && screen->black(1920, 0, 1920, 1080); }));
    SessionLock::resetForTesting();
}

TEST_F(PrivacyShieldX11, ANewMonitorIsCoveredAndAWindowMappedOnTopIsCoveredAgain) {
    startApps();
    auto live = openRight();
    ASSERT_TRUE(live);
    ASSERT_EQ(platform->setPrivacyShield(true), (PrivacyResult{true, ""}));

    // White on the root there until a cover lies on it.
    server->fill(0, 1080, 1920, 520, 0xFFFFFF);
    ASSERT_EQ(screen->pixel(960, 1300), 0xFFFFFFu);
    ASSERT_TRUE(server->setMonitor({"QXP-BOTTOM", 0, 1080, 1920, 520}, false));
    EXPECT_TRUE(eventually([&] { return screen->coverWindows() == 3 && screen->black(0, 1080, 1920, 520); }));
    EXPECT_EQ(PrivacyShield::shared().result(), (PrivacyResult{true, ""}));
    EXPECT_EQ(PrivacyShield::shared().ids.get().size(), 3u);
    EXPECT_TRUE(screen->black(0, 0, 1920, 1080));

    // Another client's override-redirect window over the left monitor.
    Display* d = screen->display();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = WhitePixel(d, DefaultScreen(d));
    const Window popup = XCreateWindow(d, DefaultRootWindow(d), 100, 100, 400, 300, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    const int64_t mappedAt = Clock::ms();
    XMapRaised(d, popup);
    XSync(d, False);
    EXPECT_TRUE(eventually([&] { return screen->black(100, 100, 400, 300); }));
    std::cout << "covered again after " << (Clock::ms() - mappedAt) << " ms\n";
    XDestroyWindow(d, popup);
    XSync(d, False);
}

TEST_F(PrivacyShieldX11, AClickOverTheCoverReachesTheWindowUnderIt) {
    auto recorder = test::X11InputRecorder::start(server->display(), 3840, 1080);
    ASSERT_TRUE(recorder);
    ASSERT_EQ(platform->setPrivacyShield(true), (PrivacyResult{true, ""}));
    ASSERT_TRUE(screen->black(1920, 0, 1920, 1080));
    recorder->clear();
    platform->inject(test::cat({test::rec(2, 0, 0, 32768, 32768), test::rec(4, 1, 0), test::rec(4, 0, 0)}), monitors[1]);
    using Event = test::X11InputRecorder::Event;
    EXPECT_TRUE(recorder->waitFor([](const std::vector<Event>& events) {
        for (const Event& e : events)
            if (e.type == Event::ButtonUp && e.button == 1) return true;
        return false;
    }));
    bool down = false;
    for (const Event& e : recorder->events()) {
        if (e.type != Event::ButtonDown) continue;
        down = true;
        EXPECT_NEAR(e.x, 1920 + 960, 2);
        EXPECT_NEAR(e.y, 540, 2);
    }
    EXPECT_TRUE(down);
}

TEST_F(PrivacyShieldX11, AStreamThatDoesNotTakeTheWindowsInTimeKeepsTheCoverOff) {
    startApps();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The grab outlives the test's body (the switch-off at the end asks it too).
    auto held = std::make_shared<std::atomic<int>>(0);
    X11ScreenStream::Hooks hooks;
    const std::string display = server->display();
    hooks.source = [display, released, held](const X11ScreenStream::Setup& setup, std::string& error) {
        X11Grabber::Options options;
        options.beforeExclusion = [released, held] {
            ++*held;
            // A hang guard: the test lets go as soon as the switch answered.
            released.wait_for(std::chrono::seconds(30));
        };
        return X11Grabber::start(display, setup, error, options);
    };
    auto live = openRight(hooks);
    ASSERT_TRUE(live);
    screen->watchMaps();
    const PrivacyResult result = platform->setPrivacyShield(true);
    release.set_value();
    EXPECT_EQ(result, (PrivacyResult{false, "屏幕采集换过滤器超时"}));
    EXPECT_GE(held->load(), 1);
    EXPECT_EQ(screen->overrideMaps(), 0) << "the cover was never mapped";
    EXPECT_TRUE(screen->showsPattern(0));
    EXPECT_TRUE(PrivacyShield::shared().ids.get().empty());
    const std::string text = log();
    size_t lines = 0;
    for (size_t at = text.find("[被控] 防窥层没盖成：屏幕采集换过滤器超时"); at != std::string::npos;
         at = text.find("[被控] 防窥层没盖成：", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
}

TEST_F(PrivacyShieldX11, AKilledServerLeavesTheProcessAndTheNextSwitchOnFails) {
    startApps();
    ASSERT_EQ(platform->setPrivacyShield(true), (PrivacyResult{true, ""}));
    apps.reset();  // its connection would end the process with the server
    screen.reset();
    server->kill();
    // A hang guard: on a machine whose every core is busy the loss took longer than 15 s to reach
    // the shield.
    ASSERT_TRUE(eventually([&] { return !PrivacyShield::shared().result().active; }, 60000));
    EXPECT_TRUE(PrivacyShield::shared().ids.get().empty());
    const PrivacyResult again = platform->setPrivacyShield(true);
    EXPECT_FALSE(again.active);
    EXPECT_FALSE(again.error.empty());
    platform.reset();
}

}  // namespace
}  // namespace qxvell
