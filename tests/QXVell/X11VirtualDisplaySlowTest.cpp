// The virtual display on a private Xvfb whose framebuffer (6400×1440) is wider than its two
// monitors, so the virtual monitor has room beside them: listing, capture, removal, refusals,
// the framebuffer it grows, the headless policy, and a viewer's request through the agent.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11Displays.h"
#include "QXVell/capture/X11ScreenStream.h"
#include "QXVell/capture/X11VirtualBackend.h"
#include "QXVell/capture/X11VirtualDisplay.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/link/Msg.h"
#include "support/InputRecords.h"
#include "support/ServedAgent.h"
#include "support/TempDir.h"
#include "support/TestController.h"
#include "support/XvfbServer.h"
#include "tests/QXVell/Decoder.h"
#include "tests/QXVell/Eventually.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;

constexpr unsigned long kBars[4] = {0xFFFFFF, 0x000000, 0xFF0000, 0x00FF00};
constexpr int kBarLuma[4] = {235, 16, 63, 173};
constexpr const char* kSid = "0123456789abcdef";

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::optional<MonitorInfo> virtualOf(const std::vector<MonitorInfo>& list) {
    for (const auto& m : list)
        if (m.virtual_) return m;
    return std::nullopt;
}

class X11Virtual : public ::testing::Test {
protected:
    void SetUp() override {
        Log::setPath((dir / "log.txt").string());
        server = test::XvfbServer::start(6400, 1440);
        ASSERT_TRUE(server) << "Xvfb did not start";
        ASSERT_TRUE(server->setMonitors({{"QXT-1", 0, 0, 1920, 1080}, {"QXT-2", 1920, 0, 1920, 1080}}));
    }
    void TearDown() override { Log::resetForTesting(); }

    std::string log() const { return test::readFile(dir / "log.txt"); }

    test::TempDir dir;
    std::unique_ptr<test::XvfbServer> server;
};

TEST_F(X11Virtual, AViewersDisplayIsListedCapturedAndTakenAway) {
    auto platform = LinuxAgentPlatform::create(server->display());
    ASSERT_TRUE(platform);
    ASSERT_TRUE(platform->supportsVirtualDisplay());
    const auto request = JSON::Value::object({{"width", 2560}, {"height", 1440}, {"hz", 60}, {"scale", 100}});
    ASSERT_EQ(platform->createVirtualDisplay(request), "");

    const auto list = platform->monitors();
    ASSERT_EQ(list.size(), 3u);
    const MonitorInfo& v = list[2];
    EXPECT_TRUE(v.virtual_);
    EXPECT_FALSE(v.primary);
    EXPECT_EQ(v.key, "vdd-" + std::to_string(v.platformId));
    EXPECT_EQ(v.name, "DAde 虚拟显示器");
    EXPECT_EQ((std::array<int64_t, 5>{v.x, v.y, v.w, v.h, v.hz}), (std::array<int64_t, 5>{3840, 0, 2560, 1440, 60}));
    EXPECT_EQ(list[0].name, "显示器 1");
    EXPECT_FALSE(list[0].virtual_);
    EXPECT_EQ(JSON::string(*platform->virtualDisplayStatus(), "vdd", ""), "active");

    for (int i = 0; i < 4; ++i) server->fill(3840 + i * 640, 0, 640, 1440, kBars[i]);
    std::string error;
    auto stream = X11ScreenStream::open(StreamOptions(v), server->display(), error);
    ASSERT_TRUE(stream) << error;
    test::Decoder decoder;
    std::optional<test::DecodedPicture> pic;
    const int64_t due = Clock::ms() + 20000;
    while (!pic && Clock::ms() < due) {
        const auto r = stream->nextFrame(200);
        ASSERT_FALSE(r.isBroken()) << r.reason;
        if (r.isFrame()) pic = decoder.decode(r.frame.data);
    }
    ASSERT_TRUE(pic);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(pic->lumaAt(pic->width * (2 * i + 1) / 8, pic->height / 2), kBarLuma[i], 6) << "bar " << i;

    // The same numbers again: nothing changes, nothing is logged.
    ASSERT_EQ(count(log(), "[虚拟屏] 已就绪"), 1u);
    ASSERT_EQ(platform->createVirtualDisplay(request), "");
    EXPECT_EQ(count(log(), "[虚拟屏] 已就绪"), 1u);
    EXPECT_EQ(platform->monitors(), list);

    // Removal waits until the server no longer lists it; the stream finds it gone.
    platform->removeVirtualDisplay();
    EXPECT_EQ(platform->monitors().size(), 2u);
    EXPECT_FALSE(platform->virtualDisplayStatus()->contains("width"));
    StreamRead r;
    const int64_t removedAt = Clock::ms();
    while (Clock::ms() - removedAt < 10000 && !(r = stream->nextFrame(100)).isBroken()) {}
    ASSERT_TRUE(r.isBroken());
    EXPECT_EQ(r.reason, "这块屏不在了（拔掉了 / 关了）");
}

TEST_F(X11Virtual, ASizeBeyondTheServersMaximumIsRefusedAndLeavesNothing) {
    auto platform = LinuxAgentPlatform::create(server->display());
    ASSERT_TRUE(platform);
    EXPECT_EQ(platform->createVirtualDisplay(JSON::Value::object({{"width", 4000}, {"height", 2000}})),
              "虚拟显示器不支持该分辨率（4000×2000@60Hz）");
    EXPECT_EQ(platform->monitors().size(), 2u);
    EXPECT_FALSE(virtualOf(platform->monitors()));
    EXPECT_EQ(server->screenSize(), std::make_pair(6400, 1440));
    EXPECT_EQ(JSON::string(*platform->virtualDisplayStatus(), "vdd", ""), "ready");
}

TEST_F(X11Virtual, TheFramebufferGrowsForTheMonitorAndShrinksBackWhenTheAreaIsFree) {
    // Xvfb's maximum is its starting size: a smaller framebuffer leaves room to grow.
    ASSERT_TRUE(server->outputsOff());
    ASSERT_TRUE(server->setScreenSize(4000, 1200));
    X11VirtualDisplay vdd(makeX11VirtualBackend(server->display()), true, nullptr);
    ASSERT_EQ(vdd.apply(2560, 1440, 60, 100, ""), "");
    EXPECT_EQ(server->screenSize(), std::make_pair(6400, 1440));
    vdd.remove();
    EXPECT_EQ(server->screenSize(), std::make_pair(4000, 1200));

    // A monitor set meanwhile in the grown area keeps the framebuffer as it is.
    ASSERT_EQ(vdd.apply(1920, 1080, 60, 100, ""), "");
    EXPECT_EQ(server->screenSize(), std::make_pair(5760, 1200));
    ASSERT_TRUE(server->setMonitor({"QXT-LATE", 0, 1100, 640, 200}, false));
    vdd.remove();
    EXPECT_EQ(server->screenSize(), std::make_pair(5760, 1200));
}

TEST_F(X11Virtual, AMachineWithoutAMonitorGetsOneUntilOneAppears) {
    ASSERT_TRUE(server->deleteMonitor("QXT-1"));
    ASSERT_TRUE(server->deleteMonitor("QXT-2"));
    ASSERT_TRUE(server->outputsOff());
    std::atomic<bool> noDisplay{false};
    std::atomic<int> reconfigured{0};
    {
        X11VirtualDisplay vdd(makeX11VirtualBackend(server->display()), true,
                              [&](const char* name) -> std::optional<std::string> {
                                  if (std::string(name) == "QXVELL_FAKE_NODISPLAY" && noDisplay.load()) return "1";
                                  return std::nullopt;
                              });
        vdd.startWatching([&] { ++reconfigured; });
        EXPECT_FALSE(vdd.headlessCheck()) << "the output is connected";

        noDisplay = true;
        ASSERT_TRUE(server->setMonitor({"QXT-TINY", 0, 0, 32, 32}, false));  // a change, nothing usable
        ASSERT_TRUE(test::eventually([&] { return reconfigured.load() == 1; }));
        const auto state = vdd.active();
        ASSERT_TRUE(state);
        EXPECT_EQ((std::array<int64_t, 3>{state->width, state->height, state->hz}),
                  (std::array<int64_t, 3>{1920, 1080, 60}));
        EXPECT_EQ(state->autoReason, "nodisplay");
        EXPECT_EQ(JSON::string(*vdd.status(), "auto", ""), "nodisplay");
        EXPECT_EQ(count(log(), "[虚拟屏] 检测到无头 Mac 且无可用显示缓冲，创建 1920×1080@60 初始虚拟屏"), 1u);
        // Right of the tiny one. Without a physical display ours is offered first; with one, last.
        auto conn = X11Connection::open(server->display());
        ASSERT_TRUE(conn);
        for (bool headless : {true, false}) {
            const auto list = X11Displays::list(conn->display(), X11Displays::Own{headless, 75});
            ASSERT_EQ(list.size(), 2u);
            const MonitorInfo& own = list[headless ? 0 : 1];
            EXPECT_TRUE(own.virtual_) << headless;
            EXPECT_EQ(own.primary, headless);
            EXPECT_EQ((std::array<int64_t, 4>{own.x, own.w, own.h, own.hz}), (std::array<int64_t, 4>{32, 1920, 1080, 75}));
            EXPECT_EQ(list[headless ? 1 : 0].w, 32);
        }

        noDisplay = false;
        ASSERT_TRUE(server->deleteMonitor("QXT-TINY"));
        ASSERT_TRUE(test::eventually([&] { return !vdd.active(); }));
        EXPECT_EQ(count(log(), "[虚拟屏] 检测到接入物理显示器，自动收起无头虚拟屏"), 1u);
        // Every report the server sent has been checked once the queue answers.
        vdd.headlessCheck();
        ASSERT_TRUE(test::eventually([&] { return reconfigured.load() >= 2; }));
    }
    EXPECT_EQ(reconfigured.load(), 2);
}

TEST_F(X11Virtual, AViewersRequestThroughTheAgentCreatesTheDisplay) {
    auto platform = LinuxAgentPlatform::create(server->display());
    ASSERT_TRUE(platform);
    test::ServedAgent served(platform, kSid);
    ASSERT_TRUE(served.ok());
    {
        test::TestController controller(served.dialled, served.keys);
        ASSERT_TRUE(controller.hello(kSid));
        ASSERT_TRUE(controller.send(Msg::hello, Bytes{}));
        ASSERT_TRUE(controller.nextOfKind(Msg::welcome, 20000));
        ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object({{"monitor", 0}, {"fps", 15}})));
        ASSERT_TRUE(controller.nextOfKind(Msg::video, 20000));
        ASSERT_TRUE(controller.sendJSON(
            Msg::display,
            JSON::Value::object({{"op", "apply"}, {"mode", "virtual"}, {"width", 2560}, {"height", 1440}, {"hz", 60}})));
        std::optional<JSON::Value> listed;
        const int64_t due = Clock::ms() + 30000;
        while (!listed && Clock::ms() < due) {
            auto m = controller.nextOfKind(Msg::config, 2000);
            if (!m) continue;
            const auto status = JSON::parseObject(m->body);
            ASSERT_TRUE(status);
            const auto display = JSON::dict(*status, "display");
            if (!display || JSON::string(*display, "vdd", "") != "active" || JSON::bool_(*display, "pending", true))
                continue;
            // Listed, and the viewer who asked is moved onto it.
            for (const auto& monitor : JSON::array(*status, "monitors").elements())
                if (JSON::bool_(monitor, "virtual", false) &&
                    JSON::int_(*status, "monitor", -1) == JSON::int_(monitor, "index", -2))
                    listed = monitor;
        }
        ASSERT_TRUE(listed) << "no host status listed the virtual display as the viewer's";
        EXPECT_EQ(JSON::string(*listed, "name", ""), "DAde 虚拟显示器");
        EXPECT_EQ(JSON::int_(*listed, "w", 0), 2560);
        EXPECT_EQ(JSON::int_(*listed, "x", 0), 3840);
        EXPECT_EQ(JSON::string(*listed, "key", "").rfind("vdd-", 0), 0u);
        controller.close();
    }
    served.finish();
}

// The names of the virtual monitors on the server and whether a key repeats, asked over a
// connection of the test's own.
struct ServerView {
    std::vector<std::string> virtualMonitors;
    bool repeats = false;
    bool down = false;
    unsigned typedOn = 0;  // the keycode that carries 世, 0 when none does
};
ServerView look(const std::string& display, unsigned keycode) {
    ServerView view;
    auto conn = X11Connection::open(display);
    if (!conn) return view;
    Display* d = conn->display();
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), False, &count);
    for (int i = 0; i < count; ++i) {
        char* name = XGetAtomName(d, list[i].name);
        if (name && std::string(name).rfind(X11VirtualDisplay::kNamePrefix, 0) == 0) view.virtualMonitors.push_back(name);
        if (name) XFree(name);
    }
    if (list) XRRFreeMonitors(list);
    XKeyboardState state{};
    XGetKeyboardControl(d, &state);
    view.repeats = state.global_auto_repeat == AutoRepeatModeOn && (state.auto_repeats[keycode / 8] & (1u << (keycode % 8)));
    char keys[32] = {};
    XQueryKeymap(d, keys);
    view.down = (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
    int minCode = 0, maxCode = 0, per = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    KeySym* syms = XGetKeyboardMapping(d, KeyCode(minCode), maxCode - minCode + 1, &per);
    for (int code = minCode; syms && code <= maxCode; ++code)
        for (int level = 0; level < per; ++level)
            if (syms[(code - minCode) * per + level] == 0x01004E16) view.typedOn = unsigned(code);
    if (syms) XFree(syms);
    return view;
}

TEST_F(X11Virtual, WhatAKilledRunLeftOnTheServerIsUndoneAtTheNextStart) {
    const auto leftovers = dir / "x11-leftovers.json";
    unsigned keycode = 0;
    {
        auto conn = X11Connection::open(server->display());
        ASSERT_TRUE(conn);
        keycode = XKeysymToKeycode(conn->display(), XK_a);
    }
    ASSERT_GT(keycode, 0u);
    ASSERT_TRUE(look(server->display(), keycode).repeats);

    // A run with a virtual monitor and a viewer holding "A" who typed 世 (on an empty keycode),
    // killed without a chance to clean up.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto platform = LinuxAgentPlatform::create(server->display(), leftovers);
        if (!platform || platform->createVirtualDisplay(JSON::Value::object({{"width", 1280}, {"height", 720}})) != "")
            ::_exit(2);
        const Bytes down = test::rec(1, 1, 0x41);
        platform->inject(down, platform->monitors().front());
        platform->inject(test::rec(9, 0, 0x4E16), platform->monitors().front());
        // Ready once the notes are on disk too, as they would be a moment after the press.
        const int64_t deadline = Clock::ms() + 30000;
        while (test::readFile(leftovers).find("\"repeatOff\":[" + std::to_string(keycode) + "]") == std::string::npos ||
               test::readFile(leftovers).find("\"scratch\":[]") != std::string::npos) {
            if (Clock::ms() > deadline) ::_exit(3);
            sleepMs(10);
        }
        [[maybe_unused]] const ssize_t n = ::write(ready[1], "r", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    const bool signalled = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(signalled) << "the killed run did not get ready, status " << status;

    const ServerView left = look(server->display(), keycode);
    ASSERT_EQ(left.virtualMonitors.size(), 1u);
    EXPECT_FALSE(left.repeats);
    EXPECT_TRUE(left.down);
    EXPECT_NE(left.typedOn, 0u);

    // The next start undoes both before it does anything, and its own monitor has a name of its own.
    auto platform = LinuxAgentPlatform::create(server->display(), leftovers);
    ASSERT_TRUE(platform);
    const ServerView after = look(server->display(), keycode);
    EXPECT_TRUE(after.virtualMonitors.empty());
    EXPECT_TRUE(after.repeats);
    EXPECT_FALSE(after.down);
    EXPECT_EQ(after.typedOn, 0u);
    EXPECT_FALSE(fs::exists(leftovers));
    EXPECT_NE(log().find("[虚拟屏] 上次没正常退出，留下的虚拟屏 " + left.virtualMonitors[0] + " 删掉了"), std::string::npos)
        << log();
    ASSERT_EQ(platform->createVirtualDisplay(JSON::Value::object({{"width", 1280}, {"height", 720}})), "");
    const ServerView fresh = look(server->display(), keycode);
    ASSERT_EQ(fresh.virtualMonitors.size(), 1u);
    EXPECT_NE(fresh.virtualMonitors[0], left.virtualMonitors[0]);
    EXPECT_NE(test::readFile(leftovers).find(fresh.virtualMonitors[0]), std::string::npos);
    // An orderly end takes the monitor away and leaves nothing to undo.
    platform.reset();
    EXPECT_TRUE(look(server->display(), keycode).virtualMonitors.empty());
    EXPECT_FALSE(fs::exists(leftovers));
}

}  // namespace
}  // namespace qxvell
