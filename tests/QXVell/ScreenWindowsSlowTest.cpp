// The detached screen and terminal windows, the split span's mirror windows and the display mask's
// trackers, on a private desktop of three monitors side by side with a window manager: the program's
// platform in this process with its core host, the windows' pages given by the test.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// After gtest: Xlib's macros would take over its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <future>
#include <mutex>

#include "QXVell/capture/PrivacyShield.h"
#include "QXVell/shell/Launch.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/WebHost.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVell/shell/platform/MirrorWindowSet.h"
#include "QXVellCore/host/VellHost.h"
#include "support/DesktopSession.h"
#include "support/FakeAgentPlatform.h"
#include "support/TempDir.h"
#include "tests/QXVell/FakePage.h"
#include "tests/QXVell/PageScript.h"
#include "tests/QXVell/TurnUntil.h"

namespace qxvell {
namespace {

using test::turnUntil;
using Info = test::DesktopSession::WindowInfo;

constexpr const char* kMainTitle = "QXVell window test";
constexpr int kMonitor = 1280, kHeight = 800;

// A page that keeps every UI event it hears, in load order. It has no title: the window keeps the
// one it was opened with.
// A page of the UI's origin that records every event it hears (windows of another origin hear none).
std::string recordingPage(const std::shared_ptr<VellHost>& host) {
    return "http://127.0.0.1:" + std::to_string(host->uiPort()) + "/test-events.html";
}

std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

template <typename Call>
auto fromWorker(Call call) {
    auto answer = std::async(std::launch::async, call);
    EXPECT_TRUE(turnUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
}

class ProgramWindows : public ::testing::Test {
protected:
    void SetUp() override {
        test::DesktopSession::Options options;
        options.width = 3 * kMonitor;
        options.height = kHeight;
        options.logind = false;
        session = test::DesktopSession::start(options);
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->x().setMonitors({{"QA", 0, 0, kMonitor, kHeight},
                                              {"QB", kMonitor, 0, kMonitor, kHeight},
                                              {"QC", 2 * kMonitor, 0, kMonitor, kHeight}}));
        session->exportEnvironment();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        MainThread::adopt();
        x = XOpenDisplay(session->display().c_str());
        ASSERT_TRUE(x);

        platform = LinuxHostPlatform::create(mainPage, data.path(), data / "recv");
        host = VellHost::create(Launch::hostConfig(true, Launch::Choices{}), platform,
                                std::make_shared<test::FakeAgentPlatform>());
        platform->setHost(host);
        // Its UI server serves the windows' pages: a window hears events only on the UI's origin.
        host->start();
        ScreenWindowRegistry::Calls calls;
        calls.pageURL = [this](const std::string& query) -> std::optional<std::string> {
            std::lock_guard guard(lock);
            queries.push_back(query);
            return recordingPage(host);
        };
        calls.opened = [this](const std::string& name) {
            std::lock_guard guard(lock);
            opened.push_back(name);
        };
        calls.closed = [this](const std::string& name) {
            std::lock_guard guard(lock);
            closed.push_back(name + " on " + threadName());
        };
        platform->screens().setCalls(calls);
        // The main window on the middle monitor.
        mainWindow = std::make_shared<MainWindow>(kMainTitle, nullptr, nullptr, MainWindow::Hooks{});
        gtk_window_set_position(GTK_WINDOW(mainWindow->widget()), GTK_WIN_POS_NONE);
        gtk_window_move(GTK_WINDOW(mainWindow->widget()), kMonitor + 100, 50);
        platform->setWindow(mainWindow);
        mainWindow->present(true);
        ASSERT_TRUE(mapped(kMainTitle));
    }

    void TearDown() override {
        for (Window w : clients) XDestroyWindow(x, w);
        mainWindow.reset();
        if (host) host->stop();
        host.reset();
        platform.reset();
        // What the platform left to the GUI thread.
        turnUntil([] { return !g_main_context_pending(nullptr); }, 5000);
        if (x) XCloseDisplay(x);
    }

    ScreenWinOpen request(const std::string& name, int w, int h) {
        ScreenWinOpen r;
        r.name = name;
        r.query = "qxWindow=" + name;
        r.title = "QXVell · " + name;
        r.width = w;
        r.height = h;
        return r;
    }
    // The one mapped window of that title, once there is exactly one, while the GUI loop turns.
    std::optional<Info> mapped(const std::string& title) {
        std::optional<Info> found;
        turnUntil([&] {
            found.reset();
            int n = 0;
            for (const auto& w : session->windowsTitled(title))
                if (w.mapped) found = w, ++n;
            if (n != 1) found.reset();
            return found.has_value();
        });
        return found;
    }
    bool noneMapped(const std::string& title) {
        return turnUntil([&] {
            for (const auto& w : session->windowsTitled(title))
                if (w.mapped) return false;
            return true;
        });
    }
    std::vector<std::string> openedNow() {
        std::lock_guard guard(lock);
        return opened;
    }
    std::vector<std::string> closedNow() {
        std::lock_guard guard(lock);
        return closed;
    }
    std::string log() { return test::readFile(data / "logs" / "QXVell.log"); }
    size_t count(const std::string& text) {
        const std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // The web view of a window's page.
    static WebKitWebView* viewOf(GtkWidget* window) {
        WebKitWebView* view = nullptr;
        GtkWidget* container = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
        GList* children = container ? gtk_container_get_children(GTK_CONTAINER(container)) : nullptr;
        for (GList* c = children; c; c = c->next)
            if (WEBKIT_IS_WEB_VIEW(c->data)) view = WEBKIT_WEB_VIEW(c->data);
        g_list_free(children);
        return view;
    }
    // The payloads of the UI events of that name a window's page has heard so far.
    static std::vector<JSON::Value> heard(GtkWidget* window, const std::string& name) {
        WebKitWebView* view = viewOf(window);
        if (!view) return {};
        const auto text = test::pageScript(
            view, "return (window.__events || []).filter(e => e.type === " + JSON::text(JSON::Value(name)) + ").map(e => e.payload);",
            [](const std::function<bool()>& done) { return turnUntil(done); });
        const auto list = text ? JSON::parseText(*text) : std::nullopt;
        std::vector<JSON::Value> out;
        if (list && list->isArray())
            for (size_t i = 0; i < list->size(); ++i) out.push_back(list->at(i));
        return out;
    }
    // What a script gives in a window's page, as JSON text ("" when it threw or did not answer).
    static std::string inPage(GtkWidget* window, const std::string& expression) {
        WebKitWebView* view = viewOf(window);
        if (!view) return "";
        const auto text = test::pageScript(view, "return (" + expression + ");",
                                           [](const std::function<bool()>& done) { return turnUntil(done, 10000); });
        return text.value_or("");
    }
    static bool loaded(GtkWidget* window) {
        return turnUntil([&] {
            WebKitWebView* view = viewOf(window);
            return view && !webkit_web_view_is_loading(view);
        });
    }

    std::string netStates(Window w) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) == Success && data) {
            for (unsigned long i = 0; i < n; ++i) {
                char* name = XGetAtomName(x, reinterpret_cast<Atom*>(data)[i]);
                out += std::string(name) + " ";
                XFree(name);
            }
            XFree(data);
        }
        return out;
    }
    // Another program's window over a rectangle: a process id of its own (or ours, or none) and an
    // opacity when given.
    Window otherWindow(const std::string& title, int x0, int y0, int w, int h, std::optional<uint32_t> pid,
                       std::optional<double> opacity) {
        Window win = XCreateSimpleWindow(x, DefaultRootWindow(x), x0, y0, w, h, 0, 0, 0xffffff);
        XStoreName(x, win, title.c_str());
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x0, hints.y = y0, hints.width = w, hints.height = h;
        XSetWMNormalHints(x, win, &hints);
        if (pid) {
            const unsigned long value = *pid;
            XChangeProperty(x, win, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
        if (opacity) {
            const unsigned long value = static_cast<unsigned long>(*opacity * 0xffffffffu);
            XChangeProperty(x, win, XInternAtom(x, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        }
        XMapRaised(x, win);
        XFlush(x);
        clients.push_back(win);
        return win;
    }

    std::unique_ptr<test::DesktopSession> session;
    Display* x = nullptr;
    test::TempDir data;
    std::shared_ptr<test::FakePage> mainPage = std::make_shared<test::FakePage>();
    std::shared_ptr<LinuxHostPlatform> platform;
    std::shared_ptr<VellHost> host;
    std::shared_ptr<MainWindow> mainWindow;
    std::vector<Window> clients;
    std::mutex lock;
    std::vector<std::string> queries, opened, closed;
};


TEST_F(ProgramWindows, ScreenAndTerminalWindowsOpenOncePlacedAndTellTheCoreWhenGone) {
    auto& screens = platform->screens();
    // Centred on the main window's monitor, the size asked for.
    platform->openScreenWindow(request("screen-1", 800, 600));
    const auto one = mapped("QXVell · screen-1");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->width, 800);
    EXPECT_EQ(one->height, 600);
    EXPECT_GE(one->x, kMonitor);
    EXPECT_LT(one->x + one->width, 2 * kMonitor);
    EXPECT_EQ(one->minWidth, ScreenWindowRegistry::kScreenMinWidth);
    EXPECT_EQ(one->minHeight, ScreenWindowRegistry::kScreenMinHeight);
    EXPECT_EQ(openedNow(), std::vector<std::string>{"screen-1"});
    EXPECT_EQ(queries, std::vector<std::string>{"qxWindow=screen-1"});
    EXPECT_EQ(count("[窗口] 屏幕窗口 screen-1 开了（800×600）"), 1u);
    ASSERT_TRUE(loaded(screens.window("screen-1")));

    // The same name again only brings it forward.
    platform->openScreenWindow(request("screen-1", 500, 400));
    platform->openScreenWindow(request("term-2", 400, 200));
    const auto term = mapped("QXVell · term-2");
    ASSERT_TRUE(term);
    EXPECT_EQ(session->windowsTitled("QXVell · screen-1").size(), 1u);
    EXPECT_EQ(openedNow(), std::vector<std::string>{"screen-1"}) << "terminal windows are not announced";
    EXPECT_EQ(term->minWidth, ScreenWindowRegistry::kTermMinWidth);
    EXPECT_EQ(term->minHeight, ScreenWindowRegistry::kTermMinHeight);
    EXPECT_GE(term->width, ScreenWindowRegistry::kTermMinWidth);

    // A rectangle is where the page goes, exactly.
    auto at = request("screen-3", 10, 10);
    at.rect = MaskRect{100, 50, 640, 480};
    platform->openScreenWindow(at);
    const auto placed = mapped("QXVell · screen-3");
    ASSERT_TRUE(placed);
    EXPECT_EQ((std::array{placed->x, placed->y, placed->width, placed->height}), (std::array{100, 50, 640, 480}));

    // At the pointer near a corner: inside that monitor (the clamping itself is checked on its own).
    session->x().warpPointer(3 * kMonitor - 5, kHeight - 5);
    auto cursor = request("screen-4", 1000, 700);
    cursor.atCursor = true;
    platform->openScreenWindow(cursor);
    std::optional<Info> corner;
    EXPECT_TRUE(turnUntil([&] {
        corner = mapped("QXVell · screen-4");
        return corner && corner->x >= 2 * kMonitor && corner->x + corner->width < 3 * kMonitor &&
               corner->y + corner->height < kHeight;
    })) << (corner ? std::to_string(corner->x) + "," + std::to_string(corner->y) : "");
    EXPECT_EQ(corner->width, 1000);

    // Closed by the window manager: the core hears of it on a thread of its own; an unknown name
    // is answered at once, on the thread that asked.
    session->sendDelete(one->id);
    ASSERT_TRUE(turnUntil([&] { return !closedNow().empty(); }));
    EXPECT_EQ(closedNow(), std::vector<std::string>{"screen-1 on screenwin-gone"});
    EXPECT_EQ(screens.window("screen-1"), nullptr);
    EXPECT_EQ(fromWorker([&] { return platform->screenWindowState("screen-1"); }),
              JSON::parseText(R"({"fullscreen":false,"maximized":false})").value());
    platform->closeScreenWindow("screen-9");
    ASSERT_TRUE(turnUntil([&] { return closedNow().size() == 2; }));
    EXPECT_EQ(closedNow().back(), "screen-9 on " + threadName());
    platform->closeScreenWindow("term-2");
    EXPECT_TRUE(noneMapped("QXVell · term-2"));
    ASSERT_TRUE(turnUntil([&] { return closedNow().size() == 3; }));
    EXPECT_EQ(closedNow().back(), "term-2 on screenwin-gone");
}

TEST_F(ProgramWindows, CommandsStateEventsAndGeometryFollowTheWindow) {
    auto& screens = platform->screens();
    platform->openScreenWindow(request("screen-1", 800, 600));
    const auto shown = mapped("QXVell · screen-1");
    ASSERT_TRUE(shown);
    GtkWidget* window = screens.window("screen-1");
    ASSERT_TRUE(loaded(window));
    const auto command = [&](const char* name) {
        return fromWorker([&] { return platform->screenWindowCommand("screen-1", name); });
    };
    const auto stateIs = [&](bool maximized, bool fullscreen) {
        const auto s = fromWorker([&] { return platform->screenWindowState("screen-1"); });
        return JSON::bool_(s, "maximized", !maximized) == maximized && JSON::bool_(s, "fullscreen", !fullscreen) == fullscreen;
    };

    // Where the page is, while it can be seen.
    auto geometries = fromWorker([&] { return platform->screenWindowGeometries({"main", "screen-1", "screen-7"}); });
    ASSERT_TRUE(geometries.count("screen-1"));
    EXPECT_EQ(geometries["screen-1"], (ScreenWinGeometry{double(shown->x), double(shown->y), 1, 1}));
    EXPECT_TRUE(geometries.count("main"));
    EXPECT_FALSE(geometries.count("screen-7"));

    command("fullscreen");
    ASSERT_TRUE(turnUntil([&] { return stateIs(false, true); }));
    // Maximizing a full-screen window changes nothing; the window's page heard the new state.
    EXPECT_EQ(command("maximize"), JSON::parseText(R"({"fullscreen":true,"maximized":false})").value());
    EXPECT_TRUE(turnUntil([&] {
        const auto states = heard(window, "window-state");
        return !states.empty() && JSON::bool_(states.back(), "fullscreen", false);
    }));
    command("restore");
    ASSERT_TRUE(turnUntil([&] { return stateIs(false, false); }));
    EXPECT_TRUE(stateIs(false, false)) << "nothing was maximized behind full screen";
    command("toggleMaximize");
    ASSERT_TRUE(turnUntil([&] { return stateIs(true, false); }));
    command("restore");
    ASSERT_TRUE(turnUntil([&] { return stateIs(false, false); }));

    // Events for every window reach it; those about one window only do not.
    platform->emit("term-data", JSON::Value::object({{"n", 1}}));
    platform->emit("vell-sessions", JSON::Value::object({{"n", 2}}));
    platform->emitToWindow("screen-1", "term-exit", JSON::Value::object({{"n", 3}}));
    EXPECT_TRUE(turnUntil([&] { return heard(window, "term-exit").size() == 1; }));
    EXPECT_EQ(heard(window, "vell-sessions").size(), 1u);
    EXPECT_TRUE(heard(window, "term-data").empty());
    EXPECT_EQ(mainPage->payloads("term-data").size(), 1u);

    // The window's title follows the page's, except to an empty one.
    const auto retitle = [&](const char* title) {
        return test::pageScript(viewOf(window), std::string("document.title = '") + title + "'; return true;",
                                [](const std::function<bool()>& done) { return turnUntil(done); });
    };
    ASSERT_TRUE(retitle("named"));
    EXPECT_TRUE(turnUntil([&] { return std::string(gtk_window_get_title(GTK_WINDOW(window))) == "named"; }));
    ASSERT_TRUE(retitle(""));
    ASSERT_TRUE(turnUntil([&] { return webkit_web_view_get_title(viewOf(window)) == nullptr || !*webkit_web_view_get_title(viewOf(window)); }));
    command("minimize");
    ASSERT_TRUE(turnUntil([&] { return gdk_window_get_state(gtk_widget_get_window(window)) & GDK_WINDOW_STATE_ICONIFIED; }));
    geometries = fromWorker([&] { return platform->screenWindowGeometries({"screen-1"}); });
    EXPECT_TRUE(geometries.empty()) << "an iconified window has no geometry";
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "named");
    command("show");
    EXPECT_TRUE(turnUntil([&] { return !(gdk_window_get_state(gtk_widget_get_window(window)) & GDK_WINDOW_STATE_ICONIFIED); }));
}

TEST_F(ProgramWindows, TheMaskTrackerSeesTheWindowAndTheOpaqueWindowsOfOthersAboveIt) {
    platform->openScreenWindow(request("screen-1", 800, 600));
    const auto shown = mapped("QXVell · screen-1");
    ASSERT_TRUE(shown);
    // The first answer is none; the next ones have the page's corner.
    EXPECT_FALSE(platform->windowMaskPlacement("screen-1"));
    std::optional<MaskPlacement> p;
    ASSERT_TRUE(turnUntil([&] { return (p = platform->windowMaskPlacement("screen-1")) && p->visible; }));
    EXPECT_EQ(p->originX, shown->x);
    EXPECT_EQ(p->originY, shown->y);
    EXPECT_EQ(p->scale, 1);
    EXPECT_TRUE(p->covers.empty());
    EXPECT_TRUE(turnUntil([&] { return platform->maskPlacement().has_value(); })) << "the main window's own tracker";

    otherWindow("other opaque", shown->x + 10, shown->y + 10, 200, 100, 1, std::nullopt);
    otherWindow("other faint", shown->x + 300, shown->y + 10, 200, 100, 1, 0.9);
    otherWindow("ours too", shown->x + 10, shown->y + 300, 200, 100, uint32_t(getpid()), 1.0);
    const auto opaque = mapped("other opaque");
    ASSERT_TRUE(opaque && mapped("other faint") && mapped("ours too"));
    const MaskRect expected{double(opaque->x), double(opaque->y), 200, 100};
    EXPECT_TRUE(turnUntil([&] {
        p = platform->windowMaskPlacement("screen-1");
        return p && p->covers == std::vector<MaskRect>{expected};
    })) << (p ? p->covers.size() : 99);

    // Buried under another program's window: not seen, unless the privacy cover stands.
    otherWindow("other over all", shown->x - 20, shown->y - 40, 900, 700, std::nullopt, std::nullopt);
    ASSERT_TRUE(mapped("other over all"));
    EXPECT_TRUE(turnUntil([&] { return (p = platform->windowMaskPlacement("screen-1")) && !p->visible; }));
    EXPECT_TRUE(p->covers.empty());
    PrivacyShield::shared().ids.set({12345});
    EXPECT_TRUE(turnUntil([&] { return (p = platform->windowMaskPlacement("screen-1")) && p->visible; }));
    EXPECT_EQ(p->covers.size(), 2u);
    PrivacyShield::shared().ids.set({});

    // Iconified: not seen, no covers, its corner still known.
    platform->screenWindowCommand("screen-1", "minimize");
    EXPECT_TRUE(turnUntil([&] {
        p = platform->windowMaskPlacement("screen-1");
        return p && !p->visible && p->covers.empty() && p->originX == shown->x;
    }));
    platform->closeScreenWindow("screen-1");
    EXPECT_TRUE(turnUntil([&] { return !platform->windowMaskPlacement("screen-1"); }));
}

TEST_F(ProgramWindows, MirrorWindowsCoverTheOtherMonitorsAndHoldTheirCells) {
    auto monitors = MonitorProvider::randr();
    MirrorWindowSet mirrors(host, monitors, [this](const std::string&) { return recordingPage(host); });
    const auto all = monitors->monitors();
    ASSERT_EQ(all.size(), 3u);
    const auto middle = std::find_if(all.begin(), all.end(), [](const auto& m) { return m.frame.x == kMonitor; });
    ASSERT_NE(middle, all.end());

    mirrors.open(*middle, true);
    auto windows = mirrors.windows();
    ASSERT_EQ(windows.size(), 2u);
    ASSERT_TRUE(windows.count(0) && windows.count(2));
    EXPECT_EQ(count("[窗口] 复刻分窗口：另外 2 台显示器各开一个窗口"), 1u);
    const auto covered = [&](int index, int left) {
        return turnUntil([&] {
            GdkWindow* gdk = gtk_widget_get_window(windows[index]);
            if (!gdk || !gtk_widget_get_mapped(windows[index])) return false;
            int ox = 0, oy = 0;
            gdk_window_get_origin(gdk, &ox, &oy);
            return ox == left && oy == 0 && gdk_window_get_width(gdk) == kMonitor && gdk_window_get_height(gdk) == kHeight;
        });
    };
    EXPECT_TRUE(covered(0, 0));
    EXPECT_TRUE(covered(2, 2 * kMonitor));
    const auto above = [&](int index) {
        return netStates(gdk_x11_window_get_xid(gtk_widget_get_window(windows[index]))).find("_NET_WM_STATE_ABOVE") !=
               std::string::npos;
    };
    EXPECT_TRUE(turnUntil([&] { return above(0) && above(2); }));
    ASSERT_TRUE(loaded(windows[0]) && loaded(windows[2]));

    // Cells for 1 and 5: neither has a window, both windows get an empty cell.
    mirrors.setCells({JSON::Value::object({{"local", 1}}), JSON::Value::object({{"local", 5}})});
    const auto empty = std::vector<JSON::Value>{JSON::Value::object()};
    EXPECT_TRUE(turnUntil([&] { return heard(windows[0], "mirror-cell") == empty && heard(windows[2], "mirror-cell") == empty; }));
    const JSON::Value mine = JSON::Value::object({{"local", 2}, {"tile", "b"}});
    mirrors.setCells({JSON::Value::object({{"local", 2}, {"tile", "a"}}), mine});
    EXPECT_TRUE(turnUntil([&] { return heard(windows[2], "mirror-cell").size() == 2; }));
    EXPECT_EQ(heard(windows[2], "mirror-cell").back(), mine);
    for (const char* name : {"mirror-x", "mirror-", "screen-2", "mirror-1"}) mirrors.resend(name);
    mirrors.resend("mirror-2");
    EXPECT_TRUE(turnUntil([&] { return heard(windows[2], "mirror-cell").size() == 3; }));
    EXPECT_EQ(heard(windows[0], "mirror-cell").size(), 2u);

    mirrors.setLevel(false);
    EXPECT_TRUE(turnUntil([&] { return !above(0) && !above(2); }));
    mirrors.close();
    mirrors.close();
    EXPECT_TRUE(mirrors.windows().empty());
    EXPECT_TRUE(noneMapped(Launch::kAppName));
    EXPECT_EQ(count("[窗口] 复刻分窗口收起"), 1u);
}

TEST_F(ProgramWindows, TheMirrorWindowsRealPageShowsTheCellItIsHanded) {
    auto monitors = MonitorProvider::randr();
    MirrorWindowSet mirrors(host, monitors, [this](const std::string& query) { return host->uiURL("index.html", query); });
    const auto all = monitors->monitors();
    const auto middle = std::find_if(all.begin(), all.end(), [](const auto& m) { return m.frame.x == kMonitor; });
    ASSERT_NE(middle, all.end());
    mirrors.open(*middle, true);
    auto windows = mirrors.windows();
    ASSERT_TRUE(windows.count(0) && windows.count(2));
    // What the page shows: its state, its words, its label, the cell it holds.
    const auto shows = [&](int index) {
        return inPage(windows[index], "document.documentElement.dataset.ready === '1' ? [document.querySelector('#screen-window').dataset.state,"
                                      " document.querySelector('#sw-note').textContent, document.querySelector('#sw-label').textContent,"
                                      " document.querySelector('#sw-screen').hidden, !!document.querySelector('#home')] : null");
    };
    std::string seen;
    EXPECT_TRUE(turnUntil([&] { return (seen = shows(0)) == R"(["empty","这台显示器还没分到画面","",true,false])"; })) << seen;
    EXPECT_TRUE(turnUntil([&] { return (seen = shows(2)) == R"(["empty","这台显示器还没分到画面","",true,false])"; })) << seen;

    // A display of a device this computer is not connected to: the window says so, with the label
    // it was given; the other window is told it has nothing.
    const std::string device = "0123456789abcdef0123456789abcdef";
    mirrors.setCells({JSON::Value::object({{"local", 2}, {"peer", device}, {"mon", 1}, {"label", "右边那块"}})});
    EXPECT_TRUE(turnUntil([&] { return (seen = shows(2)) == R"(["refused","还没连上这台","右边那块",true,false])"; })) << seen;
    EXPECT_TRUE(turnUntil([&] { return (seen = shows(0)) == R"(["empty","这台显示器没分到画面","",true,false])"; })) << seen;
    EXPECT_EQ(inPage(windows[2], "JSON.parse(document.querySelector('#screen-window').dataset.cell).peer"), JSON::text(JSON::Value(device)));
    EXPECT_EQ(inPage(windows[2], "!document.querySelector('#sw-retry').hidden"), "true");
    // Without a label, the display's own; a cell that names no display is nothing to show.
    mirrors.setCells({JSON::Value::object({{"local", 0}, {"peer", device}, {"mon", 0}}),
                      JSON::Value::object({{"local", 2}, {"peer", "a b"}, {"mon", 1}})});
    EXPECT_TRUE(turnUntil([&] { return (seen = shows(0)) == R"(["refused","还没连上这台","显示屏 1",true,false])"; })) << seen;
    EXPECT_TRUE(turnUntil([&] { return (seen = shows(2)) == R"(["empty","这台显示器没分到画面","",true,false])"; })) << seen;
    mirrors.close();
}

}  // namespace
}  // namespace qxvell
