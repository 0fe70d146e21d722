// Screen streams, monitors and the pointer on a private Xvfb split into two monitors.
#include <X11/cursorfont.h>
#include <gtest/gtest.h>
// After gtest: the X headers define names as macros.
#include <X11/Xlib.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11Displays.h"
#include "QXVell/capture/X11ScreenStream.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/ThreadNames.h"
#include "support/WaitFor.h"
#include "support/XvfbServer.h"
#include "tests/QXVell/Decoder.h"

namespace qxvell {
namespace {

// Four bars across the right monitor: white, black, red, green; video-range luma of each.
constexpr unsigned long kBars[4] = {0xFFFFFF, 0x000000, 0xFF0000, 0x00FF00};
constexpr int kBarLuma[4] = {235, 16, 63, 173};

class X11Capture : public ::testing::Test {
protected:
    void SetUp() override {
        server = test::XvfbServer::start(3840, 1080);
        ASSERT_TRUE(server) << "Xvfb did not start";
        ASSERT_TRUE(server->setMonitors({{"QXT-LEFT", 0, 0, 1920, 1080}, {"QXT-RIGHT", 1920, 0, 1920, 1080}}));
        server->fill(0, 0, 1920, 1080, 0x2040A0);
        for (int i = 0; i < 4; ++i) server->fill(1920 + i * 480, 0, 480, 1080, kBars[i]);
        platform = LinuxAgentPlatform::create(server->display());
        ASSERT_TRUE(platform);
        monitors = platform->monitors();
        ASSERT_EQ(monitors.size(), 2u);
    }

    std::shared_ptr<X11ScreenStream> openRight(int64_t fps = 30, X11ScreenStream::Hooks hooks = {}) {
        StreamOptions options(monitors[1]);
        options.fps = fps;
        std::string error;
        auto s = X11ScreenStream::open(options, server->display(), error, std::move(hooks));
        EXPECT_TRUE(s) << error;
        return s;
    }

    // The next frame within a generous deadline.
    static std::optional<EncodedFrame> next(ScreenStream& s, int64_t ms = 10000) {
        const int64_t deadline = Clock::ms() + ms;
        while (Clock::ms() < deadline) {
            auto r = s.nextFrame(200);
            if (r.isFrame()) return r.frame;
            if (r.isBroken()) return std::nullopt;
        }
        return std::nullopt;
    }

    static int64_t stat(const ScreenStream& s, const char* key) { return JSON::int_(s.stats(), key, -1); }

    template <typename Pred>
    static bool waitFor(Pred pred, int64_t ms = 10000) {
        const int64_t deadline = Clock::ms() + ms;
        while (Clock::ms() < deadline) {
            if (pred()) return true;
            sleepMs(10);
        }
        return pred();
    }

    std::unique_ptr<test::XvfbServer> server;
    std::shared_ptr<LinuxAgentPlatform> platform;
    std::vector<MonitorInfo> monitors;
};

TEST_F(X11Capture, TwoMonitorsAreListedPrimaryFirstAtSixtyHertz) {
    EXPECT_EQ(monitors[0].name, "显示器 1");
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(monitors[0].x, 0);
    EXPECT_EQ(monitors[0].w, 1920);
    EXPECT_EQ(monitors[1].name, "显示器 2");
    EXPECT_FALSE(monitors[1].primary);
    EXPECT_EQ(monitors[1].x, 1920);
    for (const auto& m : monitors) {
        EXPECT_EQ(m.hz, 60);
        EXPECT_EQ(m.key, "cg-" + std::to_string(m.platformId));
    }
    // A monitor repeating another's rectangle mirrors it and is not offered.
    ASSERT_TRUE(server->setMonitor({"QXT-MIRROR", 1920, 0, 1920, 1080}, false));
    EXPECT_EQ(platform->monitors().size(), 2u);
    auto bounds = platform->displayBounds(monitors[1]);
    ASSERT_TRUE(bounds);
    EXPECT_EQ(*bounds, (MaskRect{1920, 0, 1920, 1080}));
}

TEST_F(X11Capture, TheRightMonitorDecodesToItsBarsKeyFrameFirstWithRisingStamps) {
    auto s = openRight();
    ASSERT_TRUE(s);
    test::Decoder decoder;
    std::optional<uint32_t> lastStamp;
    for (int n = 0; n < 3; ++n) {
        if (n > 0) server->fill(1920, 1000, 40, 40, n == 1 ? 0x808080 : 0x404040);  // a change to send
        auto f = next(*s);
        ASSERT_TRUE(f) << "captured " << stat(*s, "captured");
        EXPECT_EQ(f->messageKind, 18);
        EXPECT_EQ(f->codecId, 1);
        EXPECT_EQ(f->keyframe, n == 0);
        EXPECT_FALSE(f->sizeChanged);
        EXPECT_EQ(f->width, 1920);
        EXPECT_EQ(f->height, 1080);
        if (lastStamp) {
            EXPECT_GT(static_cast<int32_t>(f->timestamp - *lastStamp), 0);
        }
        lastStamp = f->timestamp;
        auto pic = decoder.decode(f->data);
        ASSERT_TRUE(pic);
        if (n == 0) {
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(pic->lumaAt(i * 480 + 240, 540), kBarLuma[i], 6) << "bar " << i;
        }
    }
}

TEST_F(X11Capture, AFrozenScreenCapturesNothingButStillGivesAKeyFrame) {
    auto s = openRight();
    ASSERT_TRUE(s);
    ASSERT_TRUE(next(*s));
    sleepMs(300);
    const int64_t captured = stat(*s, "captured");
    sleepMs(500);
    EXPECT_EQ(stat(*s, "captured"), captured);
    EXPECT_FALSE(s->nextFrame(0).isFrame());
    s->requestKeyframe();
    auto f = next(*s);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->keyframe);
    EXPECT_EQ(stat(*s, "captured"), captured);
}

TEST_F(X11Capture, CapturesBehindAHeldPumpReplaceEachOther) {
    auto s = openRight();
    ASSERT_TRUE(s);
    // Nobody reads: the pump stops once the queue is full.
    int colour = 0;
    ASSERT_TRUE(waitFor([&] {
        if (stat(*s, "queued") >= 2) return true;
        server->fill(2000, 100, 50, 50, 0x101010 * static_cast<unsigned long>(++colour % 15 + 1));
        sleepMs(60);
        return false;
    }));
    sleepMs(100);
    const int64_t captured = stat(*s, "captured"), replaced = stat(*s, "replaced");
    // A capture that came after the queue filled may already wait; it is replaced too.
    const int64_t waiting = captured - replaced - stat(*s, "submitted");
    ASSERT_TRUE(waiting == 0 || waiting == 1) << waiting;
    for (int i = 0; i < 3; ++i) {
        const int64_t before = stat(*s, "captured");
        server->fill(2000, 300, 50, 50, i % 2 ? 0xFF00FF : 0x00FFFF);
        ASSERT_TRUE(waitFor([&] { return stat(*s, "captured") > before; }));
    }
    EXPECT_EQ(stat(*s, "captured"), captured + 3);
    EXPECT_EQ(stat(*s, "replaced"), replaced + 2 + waiting);
    EXPECT_EQ(stat(*s, "queued"), 2) << "nothing was encoded meanwhile";
}

TEST_F(X11Capture, ACentreMaskDecodesAsDarkGrey) {
    auto s = openRight();
    ASSERT_TRUE(s);
    test::Decoder decoder;
    auto first = next(*s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(decoder.decode(first->data));
    s->setMask({MaskRect{0.25, 0.25, 0.5, 0.5}});
    s->requestKeyframe();
    auto f = next(*s);
    ASSERT_TRUE(f);
    auto pic = decoder.decode(f->data);
    ASSERT_TRUE(pic);
    EXPECT_NEAR(pic->lumaAt(960, 540), 37, 3);
    EXPECT_NEAR(pic->lumaAt(100, 100), kBarLuma[0], 6) << "outside the mask the picture stays";
}

TEST_F(X11Capture, AResizedMonitorGivesAFrameWithSizeChanged) {
    auto s = openRight();
    ASSERT_TRUE(s);
    ASSERT_TRUE(next(*s));
    ASSERT_TRUE(server->setMonitor({"QXT-RIGHT", 1920, 0, 1280, 720}, false));
    auto f = next(*s);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->sizeChanged);
    EXPECT_TRUE(f->keyframe);
    EXPECT_EQ(f->width, 1280);
    EXPECT_EQ(f->height, 720);
}

TEST_F(X11Capture, ARemovedMonitorBreaksTheStream) {
    auto s = openRight();
    ASSERT_TRUE(s);
    ASSERT_TRUE(next(*s));
    const int64_t removedAt = Clock::ms();
    ASSERT_TRUE(server->deleteMonitor("QXT-RIGHT"));
    StreamRead r;
    while (Clock::ms() - removedAt < 10000 && !(r = s->nextFrame(100)).isBroken()) {}
    ASSERT_TRUE(r.isBroken());
    EXPECT_EQ(r.reason, "这块屏不在了（拔掉了 / 关了）");
    // The monitor is read again every 100 ms; the time is shown, not held to (shared machines).
    RecordProperty("brokenAfterMs", std::to_string(Clock::ms() - removedAt));
}

TEST_F(X11Capture, AKilledServerBreaksTheStreamAndTheProcessLivesOn) {
    auto s = openRight();
    ASSERT_TRUE(s);
    ASSERT_TRUE(next(*s));
    testing::internal::CaptureStderr();
    server->kill();
    StreamRead r;
    const int64_t deadline = Clock::ms() + 10000;
    while (Clock::ms() < deadline && !(r = s->nextFrame(100)).isBroken()) {}
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.isBroken());
    // The display as a whole went, not one screen of it, and the loss is logged.
    EXPECT_EQ(r.reason, "整个显示断了（X 服务器停了 / 没了）");
    EXPECT_NE(err.find("[被控] 跟 X 显示 " + server->display() + " 的连接断了"), std::string::npos) << err;
    s->close();
    EXPECT_TRUE(platform->monitors().size() == 1u) << "without a server the made-up entry stands in";
}

// A server that stops answering (here: stopped) leaves the grab thread waiting for a reply with no
// limit; closing the stream still returns, and the thread is gone.
TEST_F(X11Capture, AStreamClosesWhileItsServerNoLongerAnswers) {
    ::signal(SIGPIPE, SIG_IGN);  // as the program has it: a write to a cut connection fails quietly
    auto s = openRight();
    ASSERT_TRUE(s);
    ASSERT_TRUE(next(*s));
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    // The monitor is read again within 100 ms: that request's reply never comes.
    const bool stuck = waitFor([] { return test::threadPollsWithoutLimit("grab."); }, 30000);
    auto closed = std::async(std::launch::async, [s] { s->close(); });
    const bool returned = closed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::kill(server->pid(), SIGCONT);
    closed.wait();
    EXPECT_TRUE(stuck);
    EXPECT_TRUE(returned);
    EXPECT_EQ(test::countThreads([](const std::string& name) { return name.rfind("grab.", 0) == 0; }), 0u);
}

// A stopped server takes connections and answers none: a stream's open gives up within its
// deadline instead of keeping its caller, and once the server runs again a stream opens.
TEST_F(X11Capture, AStreamDoesNotOpenOnAServerThatDoesNotAnswerAndOpensOnceItDoes) {
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    auto opening = std::async(std::launch::async, [this] {
        std::string error;
        auto s = X11ScreenStream::open(StreamOptions(monitors[1]), server->display(), error);
        return std::make_pair(s != nullptr, error);
    });
    const bool returned = opening.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::kill(server->pid(), SIGCONT);
    ASSERT_TRUE(returned);
    const auto [opened, error] = opening.get();
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, "打不开 X 显示（" + server->display() + "）");
    // Its opener, left waiting for the server, ends once the server answers it.
    EXPECT_TRUE(waitFor([] { return test::threadsNamed("x11-open") == 0; }, 30000));
    auto s = openRight();
    ASSERT_TRUE(s);
    EXPECT_TRUE(next(*s));
}

// Opens of a server that takes the connection and never answers (here: stopped).
class X11OpenOnAStoppedServer : public ::testing::Test {
protected:
    void SetUp() override {
        server = test::XvfbServer::start(640, 480);
        ASSERT_TRUE(server) << "Xvfb did not start";
        server->closeClient();  // the server is killed while stopped
    }
    void TearDown() override {
        if (server && server->pid() > 0) ::kill(server->pid(), SIGCONT);
    }

    // An open on another thread, and whether it returned within a generous hang guard. One that
    // did not is let finish by waking the server.
    std::pair<bool, std::unique_ptr<X11Connection>> openWithin(const std::function<std::unique_ptr<X11Connection>()>& open) {
        auto opening = std::async(std::launch::async, open);
        const bool returned = opening.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!returned && server->pid() > 0) ::kill(server->pid(), SIGCONT);
        return {returned, opening.get()};
    }

    static size_t openDescriptors() {
        std::error_code ec;
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec),
                                                 std::filesystem::directory_iterator()));
    }

    static size_t openers() { return test::threadsNamed("x11-open"); }

    std::unique_ptr<test::XvfbServer> server;
};

TEST_F(X11OpenOnAStoppedServer, GivesUpAtItsDeadlineOrCutAndOpensOnceTheServerRunsAgain) {
    const std::string display = server->display();
    const size_t descriptors = openDescriptors();
    enum class End { deadline, cut, killed };  // how the first open ends; a killed server is last
    for (const End end : {End::deadline, End::cut, End::killed}) {
        SCOPED_TRACE(static_cast<int>(end));
        ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
        X11Cut cut;
        const auto [returned, conn] = openWithin([&]() -> std::unique_ptr<X11Connection> {
            if (end != End::cut) return X11Connection::open(display, 300);
            // The cut comes once the opener waits for the server; the open's own deadline is far.
            std::thread cutter([&] {
                test::waitFor([] { return test::threadPollsWithoutLimit("x11-open"); });
                cut.cut();
            });
            auto c = X11Connection::open(display, 3600000, &cut);
            cutter.join();
            return c;
        });
        EXPECT_TRUE(returned);
        EXPECT_FALSE(conn);
        // The opener given up on still waits for the server; meanwhile a later open fails at once
        // (its own deadline is far), without a second opener beside the first.
        EXPECT_TRUE(test::waitFor([] { return test::threadPollsWithoutLimit("x11-open"); }));
        const auto [failedAtOnce, none] = openWithin([&] { return X11Connection::open(display, 3600000); });
        EXPECT_TRUE(failedAtOnce);
        EXPECT_FALSE(none);
        EXPECT_EQ(openers(), 1u);

        if (end == End::killed) {
            // The waiting opener fails with its server, and the process lives on.
            server->kill();
            EXPECT_TRUE(openWithin([&] { return X11Connection::open(display, 3600000); }).first);
            break;
        }
        // Answered at last, the opener closes the connection that came too late and ends; then the
        // display opens again, and only that new connection stays open.
        ASSERT_EQ(::kill(server->pid(), SIGCONT), 0);
        EXPECT_TRUE(test::waitFor([] { return openers() == 0; }));
        const auto [reopened, live] = openWithin([&] { return X11Connection::open(display); });
        EXPECT_TRUE(reopened);
        ASSERT_TRUE(live);
        EXPECT_NE(XDefaultRootWindow(live->display()), 0u);
        EXPECT_TRUE(test::waitFor([&] { return openDescriptors() == descriptors + 1; }))
            << openDescriptors() << " descriptors open, " << descriptors << " before";
    }
}

TEST(X11DisplayKeys, TheSameMonitorsKeepTheirKeysAcrossServerStarts) {
    // The second server meets the names in the other order, so their atoms differ.
    std::map<std::string, std::string> keys[2];
    unsigned long atoms[2] = {0, 0};
    for (int start = 0; start < 2; ++start) {
        auto server = test::XvfbServer::start(3840, 1080);
        ASSERT_TRUE(server) << "Xvfb did not start";
        const test::XvfbServer::Monitor left{"QXK-LEFT", 0, 0, 1920, 1080}, right{"QXK-RIGHT", 1920, 0, 1920, 1080};
        if (start == 0) {
            ASSERT_TRUE(server->setMonitors({left, right}));
        } else {
            ASSERT_TRUE(server->setMonitor(right, false));
            ASSERT_TRUE(server->setMonitor(left, true));
        }
        auto conn = X11Connection::open(server->display());
        ASSERT_TRUE(conn);
        atoms[start] = XInternAtom(conn->display(), "QXK-LEFT", True);
        auto platform = LinuxAgentPlatform::create(server->display());
        ASSERT_TRUE(platform);
        const auto monitors = platform->monitors();
        ASSERT_EQ(monitors.size(), 2u);
        for (const auto& m : monitors) {
            EXPECT_EQ(m.key, "cg-" + std::to_string(m.platformId));
            EXPECT_NE(m.platformId, 0u);
            keys[start][m.x == 0 ? "left" : "right"] = m.key;
        }
        EXPECT_NE(keys[start]["left"], keys[start]["right"]);
    }
    EXPECT_NE(atoms[0], atoms[1]);
    EXPECT_EQ(keys[0], keys[1]);
}

TEST(X11DeepColour, AThirtyBitScreenStreamsItsPictureOrRefusesWithAReason) {
    auto server = test::XvfbServer::start(1280, 720, 30);
    ASSERT_TRUE(server) << "Xvfb did not start";
    for (int i = 0; i < 4; ++i) server->fill(i * 320, 0, 320, 720, kBars[i]);
    std::string error;
    auto s = X11ScreenStream::open(StreamOptions(MonitorInfo{}), server->display(), error);
    if (!s) {
        EXPECT_NE(error.find("像素格式"), std::string::npos) << error;
        GTEST_SKIP() << "refused at open: " << error;
    }
    test::Decoder decoder;
    std::optional<test::DecodedPicture> pic;
    const int64_t deadline = Clock::ms() + 10000;
    while (!pic && Clock::ms() < deadline) {
        auto r = s->nextFrame(200);
        ASSERT_FALSE(r.isBroken()) << r.reason;
        if (r.isFrame()) pic = decoder.decode(r.frame.data);
    }
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->width, 1280);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(pic->lumaAt(i * 320 + 160, 360), kBarLuma[i], 6) << "bar " << i;
}

TEST_F(X11Capture, TheHandCursorOnTheRightMonitorIsShownThereAndElsewhereForTheLeft) {
    server->setRootCursor(XC_hand2);
    server->warpPointer(1920 + 960, 540);
    auto right = platform->cursorSample(monitors[1]);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->visible, 1);
    EXPECT_NEAR(right->x, 32768, 40);
    EXPECT_NEAR(right->y, 32768, 40);
    sleepMs(20);
    auto left = platform->cursorSample(monitors[0]);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->visible, 2);
    EXPECT_EQ(left->shape, right->shape);
    auto image = platform->cursorImage(right->shape);
    ASSERT_TRUE(image);
    EXPECT_GT(image->width, 4);
    EXPECT_GT(image->height, 4);
    EXPECT_EQ(image->bgra.size(), static_cast<size_t>(image->width * image->height * 4));
    EXPECT_GE(image->hotX, 0);
    EXPECT_LT(image->hotX, image->width);
    EXPECT_LT(image->hotY, image->height);
    bool opaque = false;
    for (size_t i = 3; i < image->bgra.size(); i += 4) opaque = opaque || image->bgra[i] == 255;
    EXPECT_TRUE(opaque);
    // Another shape gets another id.
    server->setRootCursor(XC_watch);
    sleepMs(20);
    auto other = platform->cursorSample(monitors[1]);
    ASSERT_TRUE(other);
    EXPECT_NE(other->shape, right->shape);
}

}  // namespace
}  // namespace qxvell
