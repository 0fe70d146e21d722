// The screen-window registry over the test platform's window layer, which reports a window
// opened or closed as soon as it is asked: the page routes, the window limit and names, updates,
// closes and what a closed window takes with it, and the "screen-rects" reports.
#include "QXVellCore/agent/VellMask.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/viewer/ScreenWindows.h"
#include "QXVellCore/viewer/WsBridge.h"
#include "support/WsTestClient.h"
#include "viewer/ViewerFixture.h"

namespace qxvell::test {
namespace {

const std::string kPeer = "ab12";

class ScreenWindowsTest : public ViewerFixture {
protected:
    void SetUp() override {
        ViewerFixture::SetUp();
        platform->configure([](auto& a) { a.supportsScreenWindows = true; });
        make();
        std::weak_ptr<ScreenWindows> weak = host->screenWins();
        platform->attachWindows({[weak](const std::string& name) {
                                     if (auto w = weak.lock()) w->windowOpened(name);
                                 },
                                 [weak](const std::string& name) {
                                     if (auto w = weak.lock()) w->windowClosed(name);
                                 }});
    }
    ScreenWindows& windows() { return *host->screenWins(); }
    void setAutoWatch(bool on) {
        std::lock_guard<std::mutex> guard(windows().lock);
        windows().autoWatch = on;
    }
    // The route's answer document; null when the registry left the request to the router.
    JSON::Value route(const std::string& path, const JSON::Value& body, const std::string& window = "main",
                      const std::string& method = "POST") {
        JSON::Value reply;
        const bool taken = windows().handleRoute(JSON::Value::object({{"windowId", window}}), path, method, body,
                                                 [&](const JSON::Value& r) { reply = r; });
        if (!taken) return JSON::Value();
        EXPECT_EQ(JSON::int_(reply, "status", 0), 200);
        return JSON::parseText(JSON::string(reply, "body", "")).value_or(JSON::Value());
    }
    JSON::Value action(JSON::Value body) { return route("/api/app/screen-window", body); }
    JSON::Value open(const std::string& peer, int64_t mon, JSON::Value extra = JSON::Value::object()) {
        extra.set("action", "open");
        extra.set("peer", peer);
        extra.set("mon", mon);
        return action(extra);
    }
    bool logHas(const std::string& text) {
        return readFile(data / "data" / "logs" / "QXVell.log").find(text) != std::string::npos;
    }
    std::vector<std::string> rectTargets() {
        std::vector<std::string> out;
        for (const auto& e : platform->eventsNamed("screen-rects")) out.push_back(e.window);
        return out;
    }
};

TEST_F(ScreenWindowsTest, OpensAtMostEightNeverReusesANameAndFocusesAnExistingDisplay) {
    const auto first = open(kPeer, 0, JSON::Value::object({{"w", 100}, {"h", 5000}, {"rect", JSON::Value::object({{"x", 5}, {"w", 99}, {"h", 300}})}}));
    EXPECT_EQ(JSON::string(first, "win", ""), "screen-1");
    EXPECT_FALSE(JSON::has(first, "existing"));
    auto opened = platform->openedWindows();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].query, "qxWindow=screen-1&peer=ab12&mon=0");
    EXPECT_EQ(opened[0].title, "QXVell · 显示屏 1");
    EXPECT_EQ(opened[0].width, 320);
    EXPECT_EQ(opened[0].height, 2160);
    EXPECT_FALSE(opened[0].rect);
    EXPECT_EQ(JSON::text(JSON::array(first, "list")),
              R"([{"label":"显示屏 1","mon":0,"open":true,"peer":"ab12","win":"screen-1"}])");
    EXPECT_TRUE(logHas("[窗口] 第 1 块屏（显示屏 1）开成单独的窗口 screen-1"));

    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "屏";
    const auto labelled = open(kPeer, 1, JSON::Value::object({{"label", fifty}, {"vid", 7}, {"at", "cursor"},
                                                             {"rect", JSON::Value::object({{"x", 5}, {"w", 100}, {"h", 100}})}}));
    opened = platform->openedWindows();
    EXPECT_EQ(windows().entry("screen-2")->label, fifty.substr(0, 40 * 3));
    EXPECT_EQ(opened[1].query, "qxWindow=screen-2&peer=ab12&mon=1&vid=7");
    EXPECT_TRUE(opened[1].atCursor);
    EXPECT_EQ(opened[1].rect, (MaskRect{5, 0, 100, 100}));
    EXPECT_EQ(opened[1].width, 960);
    EXPECT_EQ(opened[1].height, 572);

    for (int mon = 2; mon < 8; ++mon) EXPECT_TRUE(JSON::bool_(open(kPeer, mon), "success", false));
    const auto ninth = open(kPeer, 8);
    EXPECT_EQ(JSON::string(ninth, "message", ""), "单独的窗口开得太多了");
    EXPECT_EQ(JSON::array(ninth, "list").size(), 8u);
    // A display that has a window is focused, even at the limit.
    const auto again = open(kPeer, 1);
    EXPECT_TRUE(JSON::bool_(again, "existing", false));
    EXPECT_EQ(JSON::string(again, "win", ""), "screen-2");
    EXPECT_EQ(platform->callsNamed("focusScreenWindow").back().args, JSON::Value::array({"screen-2"}));

    EXPECT_EQ(JSON::int_(action(JSON::Value::object({{"action", "close"}, {"win", "screen-2"}})), "closing", 0), 1);
    EXPECT_EQ(JSON::string(open(kPeer, 8), "win", ""), "screen-9");

    const JSON::Value refused[] = {
        JSON::Value::object({{"action", "open"}, {"peer", kPeer}}),
        JSON::Value::object({{"action", "open"}, {"peer", kPeer}, {"mon", JSON::Value()}}),
        JSON::Value::object({{"action", "open"}, {"peer", kPeer}, {"mon", 16}}),
        JSON::Value::object({{"action", "open"}, {"peer", "a b"}, {"mon", 9}}),
    };
    for (const auto& body : refused) EXPECT_EQ(JSON::string(action(body), "message", ""), "参数不对") << body;
}

TEST_F(ScreenWindowsTest, UpdatesNeedADisplayAndClosesGoByNameOrDevice) {
    open(kPeer, 0);
    open(kPeer, 1);
    open("cd34", 0);
    platform->clearRecords();
    const auto before = windows().list();
    action(JSON::Value::object({{"action", "update"}, {"win", "screen-1"}, {"label", "新的"}}));
    EXPECT_EQ(windows().list(), before);
    ASSERT_EQ(platform->eventsNamed("screen-windows").size(), 1u);

    action(JSON::Value::object({{"action", "update"}, {"win", "screen-1"}, {"mon", 4}, {"vid", 3}, {"label", "新的"}}));
    EXPECT_EQ(*windows().entry("screen-1"), (ScreenWinEntry{"screen-1", kPeer, 4, 3, "新的", true}));
    EXPECT_EQ(JSON::int_(windows().list().at(0), "vid", 0), 3);

    // Unknown names are quiet successes.
    EXPECT_TRUE(JSON::bool_(action(JSON::Value::object({{"action", "focus"}, {"win", "screen-77"}})), "success", false));
    EXPECT_TRUE(platform->callsNamed("focusScreenWindow").empty());

    EXPECT_EQ(JSON::int_(action(JSON::Value::object({{"action", "close"}, {"peer", kPeer}, {"mon", 1}})), "closing", 0), 1);
    EXPECT_EQ(windows().names(), (std::vector<std::string>{"screen-1", "screen-3"}));
    open(kPeer, 2);
    const auto all = action(JSON::Value::object({{"action", "close"}, {"peer", kPeer}}));
    EXPECT_EQ(JSON::int_(all, "closing", 0), 2);
    EXPECT_EQ(JSON::text(JSON::array(all, "list")), R"([{"label":"显示屏 1","mon":0,"open":true,"peer":"cd34","win":"screen-3"}])");

    // Closing a window the registry does not know does nothing.
    platform->clearRecords();
    windows().windowClosed("screen-99");
    EXPECT_TRUE(platform->events().empty());
}

TEST_F(ScreenWindowsTest, AClosedWindowEndsOnlyItsAuxiliaryScreenMediaChannelAndMaskEntry) {
    host->start();
    auto& bridge = *host->ws();
    const auto connected = [&](const std::string& name) {
        return JSON::bool_(bridge.windowInfo(name), "connected", false);
    };
    auto main = put(kDeviceB);
    auto aux1 = put(kDeviceB, "view", 1);
    auto aux2 = put(kDeviceB, "view", 2);
    open(kDeviceB, 1);
    {
        std::lock_guard<std::mutex> guard(host->mask()->lock);
        host->mask()->others["screen-1"] = {};
        host->mask()->others["main"] = {};
    }
    const int port = int(host->uiPort());
    auto page = WsTestClient::open(port, "/vell?token=" + bridge.token + "&win=screen-1",
                                   "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitUntil([&] { return connected("screen-1"); }));
    // The page's own close: the platform closes the window and reports it.
    const auto state = route("/api/app/window", JSON::Value::object({{"action", "hide"}}), "screen-1");
    EXPECT_EQ(state, HostPlatform::defaultScreenWindowState());
    EXPECT_FALSE(windows().has("screen-1"));
    EXPECT_FALSE(aux1->wanted);
    EXPECT_TRUE(waitUntil([&] { return !connected("screen-1"); }));
    EXPECT_TRUE(main->wanted);
    EXPECT_TRUE(aux2->wanted);
    {
        std::lock_guard<std::mutex> guard(host->mask()->lock);
        EXPECT_FALSE(host->mask()->others.contains("screen-1"));
        EXPECT_TRUE(host->mask()->others.contains("main"));
    }
    EXPECT_TRUE(logHas("[窗口] 屏幕窗口 screen-1 收了（第 2 块屏回到标签）"));
    EXPECT_EQ(JSON::text(platform->eventsNamed("screen-windows").back().payload), "[]");
}

TEST_F(ScreenWindowsTest, TheWatcherSendsOnlyChangedReportsAndTheRouteSendsAll) {
    setAutoWatch(false);
    platform->configure([](auto& a) { a.geometries = {{"main", {0, 0, 1, 1}}, {"screen-1", {100, 0, 1, 1}}}; });
    open(kPeer, 0);
    const JSON::Value cells = JSON::Value::object(
        {{"cells", JSON::Value::array({JSON::Value::object({{"peer", kPeer}, {"mon", 0}, {"x", 1}, {"y", 2}, {"w", 30}, {"h", 40}})})}});
    platform->clearRecords();
    const auto own = route("/api/app/screen-rects", cells, "screen-1");
    EXPECT_EQ(JSON::text(own),
              R"({"origins":{"screen-1":{"x":100,"y":0}},"rects":[{"h":40,"mon":0,"peer":"ab12","w":30,"win":"screen-1","x":101,"y":2}]})");
    EXPECT_EQ(rectTargets(), (std::vector<std::string>{"main", "screen-1"}));

    platform->clearRecords();
    windows().pushRects(false);
    EXPECT_TRUE(rectTargets().empty());
    // The window moved: only the reports that changed go out (both here, since both show its cells).
    platform->configure([](auto& a) { a.geometries["screen-1"] = {200, 0, 1, 1}; });
    windows().pushRects(false);
    EXPECT_EQ(rectTargets(), (std::vector<std::string>{"main", "screen-1"}));
    platform->clearRecords();
    windows().pushRects(false);
    EXPECT_TRUE(rectTargets().empty());
    route("/api/app/screen-rects", cells, "screen-1");
    EXPECT_EQ(rectTargets(), (std::vector<std::string>{"main", "screen-1"}));
    // A report without valid cells removes the earlier one; an unknown window's is answered only.
    EXPECT_EQ(JSON::array(route("/api/app/screen-rects", JSON::Value::object(), "screen-1"), "rects").size(), 0u);
    const auto stranger = route("/api/app/screen-rects", cells, "screen-5");
    EXPECT_EQ(JSON::text(stranger), R"({"origins":{},"rects":[]})");
    {
        std::lock_guard<std::mutex> guard(windows().lock);
        EXPECT_TRUE(windows().reports.empty());
    }

    // With the watcher on, a moved window is noticed without any request.
    setAutoWatch(true);
    windows().windowOpened("screen-1");
    platform->clearRecords();
    platform->configure([](auto& a) { a.geometries["main"] = {10, 0, 1, 1}; });
    ASSERT_TRUE(platform->waitForEvent("screen-rects", 10000));
    action(JSON::Value::object({{"action", "close"}, {"win", "screen-1"}}));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> guard(windows().lock);
        return !windows().watching;
    }));
}

TEST_F(ScreenWindowsTest, WindowCommandsKeyboardCaptureMaskAndState) {
    open(kDeviceB, 0);
    EXPECT_EQ(route("/api/app/window", JSON::Value::object({{"action", "maximize"}}), "screen-9"),
              HostPlatform::defaultScreenWindowState());
    EXPECT_TRUE(platform->callsNamed("screenWindowCommand").empty());
    route("/api/app/window", JSON::Value::object({{"action", "maximize"}}), "screen-1");
    EXPECT_EQ(platform->callsNamed("screenWindowCommand").back().args, JSON::Value::array({"screen-1", "maximize"}));
    EXPECT_EQ(platform->eventsNamed("window-state").back().window, "screen-1");
    // The main window's own commands stay the router's.
    EXPECT_TRUE(route("/api/app/window", JSON::Value::object({{"action", "maximize"}})).isNull());

    EXPECT_EQ(route("/api/vell/control", JSON::Value::object({{"keyboard", true}}), "screen-1"), host->controlStatus());
    EXPECT_EQ(platform->callsNamed("setCommandKeyCapture").back().args, JSON::Value::array({true, "screen-1", kDeviceB}));
    route("/api/vell/control", JSON::Value::object({{"claim", true}}));
    EXPECT_EQ(platform->callsNamed("setCommandKeyCapture").back().args, JSON::Value::array({false, "main", JSON::Value()}));
    EXPECT_TRUE(route("/api/vell/control", JSON::Value::object({{"peers", JSON::Value::array()}})).isNull());
    EXPECT_TRUE(JSON::strings(host->controlStatus(), "peers").empty());

    EXPECT_EQ(route("/api/vell/mask", JSON::Value::object(), "screen-4"), JSON::Value::object({{"success", true}, {"rects", 0}}));
    EXPECT_TRUE(route("/api/vell/mask", JSON::Value::object()).isNull());

    const auto state = route("/api/app/state", JSON::Value::object(), "screen-1");
    EXPECT_EQ(JSON::array(state, "screenWindows").size(), 1u);
    EXPECT_EQ(JSON::dict(state, "window"), HostPlatform::defaultScreenWindowState());
    EXPECT_EQ(JSON::dict(route("/api/app/state", JSON::Value::object()), "window"), platform->answers().mainWindowState);
    EXPECT_TRUE(JSON::has(route("/api/debug/screenwin", JSON::Value::object()), "views"));

    // Switched off, the registry takes no request at all.
    platform->configure([](auto& a) { a.supportsScreenWindows = false; });
    EXPECT_TRUE(route("/api/app/screen-window", JSON::Value::object()).isNull());
}

}  // namespace
}  // namespace qxvell::test
