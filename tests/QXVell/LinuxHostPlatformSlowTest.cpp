// The desktop platform on a private desktop of two monitors side by side (3840×1080) with a window
// manager: window commands from core threads, hiding under the app lock, spanning the monitors and
// its split form, and every requirement that waits for the GUI thread while that thread is busy.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After gtest: Xlib's macros would take over its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <future>
#include <thread>

#include "QXVell/gamepad/SdlGamepad.h"
#include "QXVell/shell/Launch.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/AppLock.h"
#include "QXVellCore/host/VellHost.h"
#include "support/DesktopSession.h"
#include "support/FakeAgentPlatform.h"
#include "support/TempDir.h"
#include "tests/QXVell/FakePage.h"
#include "tests/QXVell/TurnUntil.h"

namespace qxvell {
namespace {

constexpr const char* kTitle = "QXVell platform test";

JSON::Value obj(std::string_view text) { return JSON::parseText(text).value(); }

using test::turnUntil;

// Runs `call` on a core thread while the GUI loop turns, as the router's queue would.
template <typename Call>
auto fromWorker(Call call) {
    auto answer = std::async(std::launch::async, call);
    EXPECT_TRUE(turnUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
}

class FakeMonitors : public MonitorProvider {
public:
    class FakeWatch : public Watch {
    public:
        FakeWatch(FakeMonitors& owner, std::function<void()> changed) : owner_(owner) { owner_.changed_ = std::move(changed); }
        ~FakeWatch() override { owner_.changed_ = nullptr; }

    private:
        FakeMonitors& owner_;
    };
    std::vector<Span::Monitor> list;
    std::vector<Span::Monitor> monitors() override { return list; }
    std::unique_ptr<Watch> watch(std::function<void()> changed) override {
        return std::make_unique<FakeWatch>(*this, std::move(changed));
    }
    void change(std::vector<Span::Monitor> now) {
        list = std::move(now);
        if (changed_) changed_();
    }
    bool watched() const { return bool(changed_); }

private:
    std::function<void()> changed_;
};

class FakeMirror : public MirrorWindows {
public:
    std::vector<std::string> calls;
    std::vector<bool> levels;  // follow the main window's focus
    void open(const Span::Monitor& excluded, bool keepAbove) override {
        calls.push_back("open " + std::to_string(excluded.frame.x) + (keepAbove ? " above" : ""));
    }
    void close() override { calls.push_back("close"); }
    void setCells(const std::vector<JSON::Value>& cells) override { calls.push_back("cells " + std::to_string(cells.size())); }
    void resend(const std::string& window) override { calls.push_back("resend " + window); }
    void setLevel(bool keepAbove) override { levels.push_back(keepAbove); }
};

class DesktopPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        test::DesktopSession::Options options;
        options.width = 3840;
        options.logind = false;
        session = test::DesktopSession::start(options);
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->x().setMonitors({{"QA", 0, 0, 1920, 1080}, {"QB", 1920, 0, 1920, 1080}}));
        session->exportEnvironment();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        MainThread::adopt();
        x = XOpenDisplay(session->display().c_str());
        ASSERT_TRUE(x);
    }

    void TearDown() override {
        window.reset();
        if (host) host->stop();
        host.reset();
        platform.reset();
        if (x) XCloseDisplay(x);
    }

    // The platform, its core host and a shown main window; `monitors` stands in for the display's.
    void build(std::shared_ptr<MonitorProvider> monitors = nullptr, std::shared_ptr<SdlGamepad> gamepads = nullptr) {
        platform = LinuxHostPlatform::create(page, data.path(), data / "recv", std::move(monitors), std::move(gamepads));
        host = VellHost::create(Launch::hostConfig(true, Launch::Choices{}), platform,
                                std::make_shared<test::FakeAgentPlatform>());
        platform->setHost(host);
        platform->setTerminate([this] { ++terminations; });
        std::weak_ptr<LinuxHostPlatform> weak = platform;
        MainWindow::Hooks hooks;
        hooks.stateChanged = [weak] {
            if (auto p = weak.lock()) p->emit("window-state", p->windowState());
        };
        window = std::make_shared<MainWindow>(kTitle, nullptr, nullptr, std::move(hooks));
        platform->setWindow(window);
        window->present(true);
        ASSERT_TRUE(turnUntil([&] { return xWindow() && gtk_widget_get_mapped(window->widget()); }));
    }

    JSON::Value command(const std::string& name) {
        return fromWorker([this, name] { return platform->mainWindowCommand(name); });
    }
    JSON::Value state() {
        return fromWorker([this] { return platform->mainWindowState(); });
    }
    bool stateIs(const char* key, bool value) { return JSON::bool_(state(), key, !value) == value; }
    bool spanning() { return state().contains("span"); }

    std::optional<test::DesktopSession::WindowInfo> xWindow() {
        auto all = session->windowsTitled(kTitle);
        for (const auto& w : all)
            if (w.mapped) return w;
        return std::nullopt;
    }
    bool covers(int x0, int y0, int w, int h) {
        auto info = xWindow();
        if (info) lastSeen = std::to_string(info->x) + "," + std::to_string(info->y) + " " + std::to_string(info->width) + "x" + std::to_string(info->height);
        return info && info->x == x0 && info->y == y0 && info->width == w && info->height == h;
    }
    std::string lastSeen;
    bool netState(const char* atomName) {
        auto info = xWindow();
        if (!info) return false;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom wanted = XInternAtom(x, atomName, False);
        bool found = false;
        if (XGetWindowProperty(x, info->id, XInternAtom(x, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                               &format, &count, &after, &data) == Success &&
            data) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            found = std::find(atoms, atoms + count, wanted) != atoms + count;
            XFree(data);
        }
        return found;
    }
    std::string log() { return test::readFile(data / "logs" / "QXVell.log"); }
    size_t windowStates() { return page->payloads("window-state").size(); }

    std::unique_ptr<test::DesktopSession> session;
    Display* x = nullptr;
    test::TempDir data;
    std::shared_ptr<test::FakePage> page = std::make_shared<test::FakePage>();
    std::shared_ptr<LinuxHostPlatform> platform;
    std::shared_ptr<VellHost> host;
    std::shared_ptr<MainWindow> window;
    int terminations = 0;
};

TEST_F(DesktopPlatform, CommandsFromACoreThreadActOnTheWindowAndItsStateFollows) {
    build();
    // The desktop's double-click time, followed when it changes.
    GtkSettings* settings = gtk_settings_get_default();
    gint doubleClick = 0;
    g_object_get(settings, "gtk-double-click-time", &doubleClick, nullptr);
    EXPECT_EQ(platform->doubleClickIntervalMs(), doubleClick);
    g_object_set(settings, "gtk-double-click-time", 321, nullptr);
    EXPECT_EQ(fromWorker([this] { return platform->doubleClickIntervalMs(); }), 321);

    EXPECT_EQ(state(), obj(R"({"fullscreen":false,"maximized":false})"));
    EXPECT_TRUE(fromWorker([this] { return platform->isMainWindowVisible(); }));

    command("maximize");
    EXPECT_TRUE(turnUntil([&] { return stateIs("maximized", true); }));
    command("restore");
    EXPECT_TRUE(turnUntil([&] { return stateIs("maximized", false); }));

    command("fullscreen");
    EXPECT_TRUE(turnUntil([&] { return netState("_NET_WM_STATE_FULLSCREEN"); }));
    EXPECT_TRUE(turnUntil([&] {
        for (const auto& s : page->payloads("window-state"))
            if (JSON::bool_(s, "fullscreen", false)) return true;
        return false;
    }));
    // Asked again while in full screen: nothing changes.
    EXPECT_TRUE(JSON::bool_(command("fullscreen"), "fullscreen", false));
    command("exitFullscreen");
    EXPECT_TRUE(turnUntil([&] { return !netState("_NET_WM_STATE_FULLSCREEN") && stateIs("fullscreen", false); }));

    command("minimize");
    EXPECT_TRUE(turnUntil([&] { return window->isIconified(); }));
    EXPECT_FALSE(fromWorker([this] { return platform->isMainWindowVisible(); }));
    command("show");
    EXPECT_TRUE(turnUntil([&] { return !window->isIconified() && xWindow(); }));

    // Relative motion released here reaches the core host, which tells the page.
    platform->relative().onRelease(1);
    EXPECT_EQ(page->payloads("control-released"), std::vector<JSON::Value>{obj(R"({"reason":1})")});

    // Quitting asks the program's quit decision, which alone ends it; only the confirmation counts.
    command("quit");
    EXPECT_TRUE(turnUntil([&] { return terminations == 1; }));
    EXPECT_FALSE(platform->confirmedQuit());
    command("quitConfirmed");
    EXPECT_TRUE(turnUntil([&] { return terminations == 2; }));
    EXPECT_TRUE(platform->confirmedQuit());
}

TEST_F(DesktopPlatform, HideIsImmediateWithoutAnAppLockPasswordAndFollowsTheLockScreenWithOne) {
    build();
    command("hide");
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(turnUntil([&] { return !xWindow(); }));
    command("show");
    ASSERT_TRUE(turnUntil([&] { return bool(xWindow()); }));

    const JSON::Value set = host->appLock()->handle(obj(R"({"action":"set","password":"right1"})"), "POST");
    ASSERT_TRUE(JSON::bool_(set, "success", false)) << set;
    const gint64 asked = g_get_monotonic_time();
    command("trayHide");
    EXPECT_TRUE(host->appLock()->isLocked());
    // The page draws its lock screen before the window goes.
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(turnUntil([&] { return !window->isVisible(); }));
    EXPECT_GE(g_get_monotonic_time() - asked, (LinuxHostPlatform::kLockedHideDelayMs - 10) * 1000);
    EXPECT_TRUE(turnUntil([&] { return !xWindow(); }));
}

TEST_F(DesktopPlatform, SpanCoversBothMonitorsUndecoratedUntilAnotherCommandOrAMonitorChange) {
    build();
    const JSON::Value spanned = obj(R"({"fullscreen":false,"maximized":false,"span":{"monitors":[
        {"h":1080,"scale":1,"w":1920,"x":0,"y":0},{"h":1080,"scale":1,"w":1920,"x":1920,"y":0}],"split":false}})");
    command("span");
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(window->widget())));
    ASSERT_TRUE(turnUntil([&] { return covers(0, 0, 3840, 1080); })) << lastSeen << " gtk " << window->frame().width << "x" << window->frame().height << " at " << window->frame().x;
    EXPECT_TRUE(turnUntil([&] { return state() == spanned; })) << state();
    EXPECT_TRUE(turnUntil([&] { return netState("_NET_WM_STATE_ABOVE"); }));
    // "show" keeps the span; "span" again fits it to the monitors as they are.
    EXPECT_EQ(command("show"), spanned);
    EXPECT_EQ(command("span"), spanned);

    // Any other command ends the span first, then acts.
    EXPECT_FALSE(command("minimize").contains("span"));
    EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(window->widget())));
    EXPECT_TRUE(turnUntil([&] { return window->isIconified(); }));
    command("show");
    ASSERT_TRUE(turnUntil([&] { return !window->isIconified() && xWindow(); }));

    // Monitors rearranged under a span end it, say so and tell the page.
    command("span");
    ASSERT_TRUE(turnUntil([&] { return covers(0, 0, 3840, 1080); }));
    const size_t before = windowStates();
    ASSERT_TRUE(session->x().deleteMonitor("QB"));
    EXPECT_TRUE(turnUntil([&] { return !spanning(); }));
    EXPECT_TRUE(turnUntil([&] {
        const auto states = page->payloads("window-state");
        for (size_t i = before; i < states.size(); ++i)
            if (!states[i].contains("span")) return true;
        return false;
    }));
    EXPECT_NE(log().find("[窗口] 屏幕插拔 / 排列变了：不再横跨所有屏"), std::string::npos);
    EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(window->widget())));
}

TEST_F(DesktopPlatform, SpanFromFullScreenWaitsForFullScreenToEndAndUnspanCancelsTheWait) {
    build();
    command("fullscreen");
    ASSERT_TRUE(turnUntil([&] { return stateIs("fullscreen", true); }));
    const size_t before = windowStates();
    command("span");
    // Asked again meanwhile: still one span to come.
    command("span");
    EXPECT_TRUE(turnUntil([&] { return covers(0, 0, 3840, 1080); })) << lastSeen;
    EXPECT_TRUE(spanning());
    EXPECT_TRUE(turnUntil([&] {
        const auto states = page->payloads("window-state");
        for (size_t i = before; i < states.size(); ++i)
            if (states[i].contains("span")) return true;
        return false;
    }));
    command("unspan");
    ASSERT_FALSE(spanning());

    // "unspan" while the span waits: full screen ends, no span follows.
    command("fullscreen");
    ASSERT_TRUE(turnUntil([&] { return stateIs("fullscreen", true); }));
    command("span");
    command("unspan");
    EXPECT_TRUE(turnUntil([&] { return stateIs("fullscreen", false); }));
    // Let the window manager's answers arrive; none of them starts a span.
    command("show");
    EXPECT_FALSE(spanning());
    EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(window->widget())));
}

TEST_F(DesktopPlatform, UnspanPutsBackTheFrameAndTheMaximizedState) {
    build();
    const MainWindow::Frame plain = window->frame();
    command("maximize");
    ASSERT_TRUE(turnUntil([&] { return stateIs("maximized", true); }));
    command("span");
    ASSERT_TRUE(turnUntil([&] { return covers(0, 0, 3840, 1080); }));
    // Maximized is not reported while spanning, whatever the window manager says.
    EXPECT_FALSE(JSON::bool_(state(), "maximized", true));

    command("unspan");
    EXPECT_TRUE(turnUntil([&] { return stateIs("maximized", true); }));
    EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(window->widget())));
    EXPECT_FALSE(spanning());
    command("restore");
    EXPECT_TRUE(turnUntil([&] {
        const auto now = window->frame();
        return stateIs("maximized", false) && now.width == plain.width && now.height == plain.height;
    })) << plain.x << "," << plain.y << " " << plain.width << "x" << plain.height << " now " << window->frame().x << ","
        << window->frame().y << " " << window->frame().width << "x" << window->frame().height;
}

TEST_F(DesktopPlatform, MonitorsOfTwoScalesSpanSplitWithMirrorWindowsOnTheOthers) {
    auto monitors = std::make_shared<FakeMonitors>();
    monitors->list = {{{0, 0, 1920, 1080}, 1, true}, {{1920, 0, 1920, 1080}, 2, false}};
    build(monitors);
    auto mirror = std::make_shared<FakeMirror>();
    int made = 0;
    platform->setMirrorFactory([&](std::weak_ptr<VellHost> linked) {
        ++made;
        EXPECT_EQ(linked.lock(), host);
        return mirror;
    });
    int64_t now = 1'000'000;
    platform->setWallClock([&] { return now; });
    const auto own = Span::monitorOf({window->frame().x, window->frame().y, window->frame().width,
                                      window->frame().height},
                                     monitors->list);
    ASSERT_TRUE(own);
    const std::string opened = "open " + std::to_string(monitors->list[*own].frame.x) + " above";

    // Cells wait for a split span.
    platform->setMirrorScreens({JSON::Value::object()});
    const JSON::Value split = command("span");
    EXPECT_TRUE(JSON::bool_(split.get("span").value_or(JSON::Value()), "split", false)) << split;
    EXPECT_EQ(mirror->calls, std::vector<std::string>{opened});
    EXPECT_NE(log().find("[窗口] 复刻：每台显示器一个窗口（几台显示器倍率不一样，主窗口铺满它那台）"), std::string::npos);
    EXPECT_TRUE(turnUntil([&] { return covers(monitors->list[*own].frame.x, 0, 1920, 1080); }));
    platform->setMirrorScreens({JSON::Value::object(), JSON::Value::object()});
    platform->mirrorWindowUpdate("mirror-1");
    command("span");  // a split span stays as it is
    EXPECT_TRUE(turnUntil([&] { return mirror->calls.size() == 3; }));
    EXPECT_EQ(mirror->calls, (std::vector<std::string>{opened, "cells 2", "resend mirror-1"}));
    // The same monitors reported again change nothing.
    monitors->change(monitors->list);
    EXPECT_TRUE(spanning());

    command("unspan");
    EXPECT_EQ(mirror->calls.back(), "close");
    EXPECT_FALSE(monitors->watched());
    EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(window->widget())));

    // Asked for full screen less than 2 s before, the window is left as it is, and so on ending.
    command("fullscreen");
    now += LinuxHostPlatform::kFullscreenGraceMs - 1;
    command("span");
    EXPECT_NE(log().find("主窗口在系统全屏里）"), std::string::npos);
    EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(window->widget())));
    command("unspan");
    command("exitFullscreen");
    ASSERT_TRUE(turnUntil([&] { return stateIs("fullscreen", false) && !netState("_NET_WM_STATE_FULLSCREEN"); }));
    now += 1;
    command("span");
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(window->widget())));
    EXPECT_EQ(made, 1);

    // A monitor gone ends the split span too.
    const size_t before = windowStates();
    monitors->change({monitors->list[0]});
    const auto states = page->payloads("window-state");
    ASSERT_EQ(states.size(), before + 1);
    EXPECT_FALSE(states.back().contains("span"));
    EXPECT_FALSE(spanning());
    EXPECT_EQ(mirror->calls.back(), "close");
}

TEST_F(DesktopPlatform, TheControllersAreForwardedWhileTheMainWindowHasTheFocus) {
    SdlGamepad::Options options;
    options.pumpItself = false;
    auto gamepads = SdlGamepad::create(SdlSeam::real(), options);
    build(nullptr, gamepads);
    EXPECT_EQ(platform->padSource(), gamepads);
    EXPECT_TRUE(turnUntil([&] { return gamepads->active(); })) << "the shown main window has the focus";

    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(other), "another program");
    gtk_widget_show(other);
    gtk_window_present(GTK_WINDOW(other));
    EXPECT_TRUE(turnUntil([&] { return !gamepads->active(); })) << "another window took the focus";
    window->present(true);
    EXPECT_TRUE(turnUntil([&] { return gamepads->active(); }));
    gtk_widget_destroy(other);
}

TEST_F(DesktopPlatform, EveryWaitingRequirementIsServedWhileTheGuiThreadRunsADialog) {
    build();
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "busy");
    std::vector<JSON::Value> answers;
    bool visible = false;
    size_t geometries = 99;
    std::thread worker([&] {
        answers.push_back(platform->mainWindowState());
        answers.push_back(platform->mainWindowCommand("show"));
        answers.push_back(platform->screenWindowState("screen-1"));
        answers.push_back(platform->screenWindowCommand("screen-1", "maximize"));
        visible = platform->isMainWindowVisible();
        geometries = platform->screenWindowGeometries({"main", "screen-1"}).size();
        MainThread::post([dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK); });
    });
    // A hang guard: the dialog ends by itself if the worker never gets its answers.
    const guint guard = g_timeout_add_seconds(120, [](gpointer d) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
    }, dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    worker.join();
    if (response == GTK_RESPONSE_OK) g_source_remove(guard);
    gtk_widget_destroy(dialog);
    EXPECT_EQ(response, GTK_RESPONSE_OK);
    const JSON::Value plain = obj(R"({"fullscreen":false,"maximized":false})");
    EXPECT_EQ(answers, (std::vector<JSON::Value>{plain, plain, plain, plain}));
    EXPECT_TRUE(visible);
    EXPECT_EQ(geometries, 1u) << "the shown main window has one; no screen window is open";

    // Once the loop has ended, callers get the defaults at once.
    MainThread::close();
    EXPECT_EQ(std::async(std::launch::async, [this] { return platform->mainWindowCommand("maximize"); }).get(), plain);
}

}  // namespace
}  // namespace qxvell
