// The desktop platform without a display: its answers to a controller's power requests, where its
// events go, the span's arithmetic and what callers get without a window or once the program ends.
// The tests are a developer build without QXVELL_DEV_POWER_REAL, so nothing reaches a login manager.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVell/shell/update/Updater.h"
#include "support/TempDir.h"
#include "tests/QXVell/FakePage.h"

namespace qxvell {
namespace {

TEST(LinuxHostPlatformTest, PowerRequestsGoToThePowerActionsAndUpdatesNeedAnUpdater) {
    unsetenv("QXVELL_DEV_POWER_REAL");
    test::TempDir dir;
    LinuxHostPlatform platform(nullptr, dir / "data", dir / "recv");
    EXPECT_TRUE(platform.supportsPower());
    struct Case {
        const char* op;
        const char* action;
        const char* answer;
    } cases[] = {
        {"power", "restart", R"({"ok":true})"},
        {"power", "shutdown", R"({"ok":true})"},
        {"power", "reboot", R"({"ok":false,"why":"bad"})"},
        {"power", "", R"({"ok":false,"why":"bad"})"},
        {"update", "now", R"({"ok":false,"why":"unsupported"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSON::text(platform.remoteUpdateCommand(c.op, c.action)), c.answer) << c.op << " " << c.action;
    }
}

TEST(LinuxHostPlatformTest, TheUpdateRequirementsAnswerOnceAnUpdaterIsAttached) {
    test::TempDir dir;
    LinuxHostPlatform platform(nullptr, dir / "data", dir / "recv");
    EXPECT_FALSE(platform.updaterStatus());
    EXPECT_FALSE(platform.checkForUpdate());
    EXPECT_FALSE(platform.installUpdate());
    Updater::Config config;
    config.current = "1.2.3";
    platform.setUpdater(std::make_shared<Updater>(config, Updater::Hooks{}));
    const std::string expected = JSON::text(JSON::parseText(
        R"({"success":true,"hasUpdate":false,"currentVersion":"1.2.3","latestVersion":"","notes":"","size":0,"state":"idle","error":""})")
                                                .value());
    // A build without an update source answers as one without an updater (the router's idle
    // status, which the pages read as updates coming from the distributor), and keeps its reason
    // to itself.
    EXPECT_FALSE(platform.updaterStatus());
    EXPECT_FALSE(platform.checkForUpdate());
    EXPECT_EQ(JSON::text(platform.installUpdate().value()), expected);
    config.off = false;
    platform.setUpdater(std::make_shared<Updater>(config, Updater::Hooks{}));
    EXPECT_EQ(JSON::text(platform.updaterStatus().value()), expected);
}

JSON::Value obj(std::string_view text) { return JSON::parseText(text).value(); }

TEST(LinuxHostPlatformTest, EventsReachTheMainPageThenEveryScreenPageExceptTheWindowOnlyOnes) {
    auto main = std::make_shared<test::FakePage>();
    auto screen = std::make_shared<test::FakePage>();
    auto namedMain = std::make_shared<test::FakePage>();
    LinuxHostPlatform platform(main, "/tmp/data", "/tmp/recv");
    platform.screens().add("screen-1", screen);
    // A screen page that happens to carry the main window's name is still not the main window.
    platform.screens().add("main", namedMain);
    const std::vector<std::string> windowOnly = {"window-state", "screen-rects", "feedback-capture",
                                                 "mirror-cell",  "term-data",    "term-exit"};
    const std::vector<std::string> everywhere = {"vell-sessions", "app-update-state", "boot-progress"};
    for (const auto& name : windowOnly) platform.emit(name, JSON::Value::object());
    for (const auto& name : everywhere) platform.emit(name, JSON::Value::object({{"n", 1}}));
    std::vector<std::string> all = windowOnly;
    all.insert(all.end(), everywhere.begin(), everywhere.end());
    EXPECT_EQ(main->names(), all);
    EXPECT_EQ(screen->names(), everywhere);
    EXPECT_EQ(screen->payloads("vell-sessions"), std::vector<JSON::Value>{obj(R"({"n":1})")});

    platform.emitToWindow("main", "term-exit", JSON::Value::object());
    platform.emitToWindow("screen-1", "term-data", JSON::Value::object());
    platform.emitToWindow("screen-9", "term-data", JSON::Value::object());
    EXPECT_EQ(main->names().back(), "term-exit");
    EXPECT_EQ(namedMain->names(), everywhere);
    EXPECT_EQ(screen->names().back(), "term-data");
    platform.screens().remove("screen-1");
    platform.emit("vell-sessions", JSON::Value::object());
    EXPECT_EQ(screen->names().size(), everywhere.size() + 1);
}

TEST(SpanGeometry, MonitorsAreListedFromTheContentsCornerInItsPixelsSortedByXThenY) {
    using M = Span::Monitor;
    struct Case {
        const char* name;
        std::vector<M> monitors;
        Span::Rect content, window;
        double scale;
        bool split;
        const char* list;
    } cases[] = {
        {"two side by side, window over both", {{{0, 0, 1920, 1080}, 1, true}, {{1920, 0, 1920, 1080}, 1, false}},
         {0, 0, 3840, 1080}, {0, 0, 3840, 1080}, 1, false,
         R"([{"h":1080,"scale":1,"w":1920,"x":0,"y":0},{"h":1080,"scale":1,"w":1920,"x":1920,"y":0}])"},
        {"listed right to left, a monitor left of the content has a negative x",
         {{{1920, 0, 1920, 1080}, 1, true}, {{0, 0, 1920, 1080}, 1, false}}, {1920, 0, 1920, 1080},
         {1920, 0, 1920, 1080}, 1, false,
         R"([{"h":1080,"scale":1,"w":1920,"x":-1920,"y":0},{"h":1080,"scale":1,"w":1920,"x":0,"y":0}])"},
        {"stacked: the same x goes by y", {{{0, 1080, 1920, 1080}, 1, false}, {{0, 0, 1920, 1080}, 1, true}},
         {0, 10, 1920, 2150}, {0, 0, 1920, 2160}, 2, false,
         R"([{"h":2160,"scale":1,"w":3840,"x":0,"y":-20},{"h":2160,"scale":1,"w":3840,"x":0,"y":2140}])"},
        {"split: the window's own monitor shrinks to what the window covers",
         {{{0, 0, 1920, 1080}, 1, true}, {{1920, 0, 1280, 720}, 2, false}}, {100, 50, 800, 600},
         {100, 40, 800, 610}, 1, true,
         R"([{"h":610,"scale":1,"w":800,"x":0,"y":-10},{"h":720,"scale":2,"w":1280,"x":1820,"y":-50}])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSON::text(Span::monitorList(c.monitors, c.content, c.window, c.scale, c.split)), c.list) << c.name;
    }
}

TEST(SpanGeometry, UnionSplitChoiceAndTheWindowsMonitor) {
    using M = Span::Monitor;
    const std::vector<M> pair = {{{0, 0, 1920, 1080}, 1, false}, {{1920, -200, 1280, 1024}, 1, true}};
    EXPECT_EQ(Span::allScreens(pair), (Span::Rect{0, -200, 3200, 1280}));
    EXPECT_EQ(Span::allScreens({}), (Span::Rect{}));
    EXPECT_FALSE(Span::wantsSplit(pair));
    EXPECT_FALSE(Span::wantsSplit({{{0, 0, 100, 100}, 2, true}}));
    EXPECT_TRUE(Span::wantsSplit({{{0, 0, 100, 100}, 1, true}, {{100, 0, 100, 100}, 2, false}}));
    // Most of the window, else the primary monitor, else the first.
    EXPECT_EQ(Span::monitorOf({1800, 0, 400, 300}, pair), 1u);
    EXPECT_EQ(Span::monitorOf({1000, 0, 400, 300}, pair), 0u);
    EXPECT_EQ(Span::monitorOf({9000, 9000, 10, 10}, pair), 1u);
    EXPECT_EQ(Span::monitorOf({9000, 9000, 10, 10}, {{{0, 0, 10, 10}, 1, false}}), 0u);
    EXPECT_EQ(Span::monitorOf({0, 0, 10, 10}, {}), std::nullopt);
}

TEST(LinuxHostPlatformTest, WithoutAWindowNothingHappensAndOnceTheLoopEndedCallersGetTheDefaultsAtOnce) {
    MainThread::adopt();
    auto main = std::make_shared<test::FakePage>();
    auto screen = std::make_shared<test::FakePage>();
    auto platform = LinuxHostPlatform::create(main, "/tmp/data", "/tmp/recv");
    platform->screens().add("screen-1", screen);
    int terminations = 0;
    platform->setTerminate([&] { ++terminations; });
    const JSON::Value none = obj(R"({"fullscreen":false,"maximized":false})");
    for (const char* command : {"maximize", "span", "fullscreen", "hide", "quit", "quitConfirmed"})
        EXPECT_EQ(platform->mainWindowCommand(command), none) << command;
    EXPECT_FALSE(platform->confirmedQuit());
    EXPECT_FALSE(platform->isMainWindowVisible());

    // The main page loads at once, the screen pages on a later turn of the loop.
    platform->loadMainWindow("http://127.0.0.1:1/index.html");
    EXPECT_EQ(main->loads(), std::vector<std::string>{"http://127.0.0.1:1/index.html"});
    EXPECT_TRUE(screen->loads().empty());
    // Queued work that finds its platform gone does nothing.
    auto gone = LinuxHostPlatform::create(main, "/tmp/data", "/tmp/recv");
    gone->setMirrorScreens({JSON::Value::object()});
    gone->mirrorWindowUpdate("mirror-0");
    gone->loadMainWindow("http://127.0.0.1:1/other.html");
    gone.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(screen->loads(), std::vector<std::string>{"(again)"});
    EXPECT_EQ(terminations, 0);

    MainThread::close();
    std::thread worker([&] {
        EXPECT_EQ(platform->mainWindowState(), none);
        EXPECT_EQ(platform->mainWindowCommand("show"), none);
        EXPECT_FALSE(platform->isMainWindowVisible());
        EXPECT_EQ(platform->screenWindowState("screen-1"), none);
        EXPECT_TRUE(platform->screenWindowGeometries({"main"}).empty());
    });
    worker.join();
}

}  // namespace
}  // namespace qxvell
