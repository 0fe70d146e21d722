// The local mouse and keyboard held for the controlled devices, on a private desktop with a window
// manager and a real core host: captured motion goes to the core while the pointer stays put, the
// release chord, the focus, the window and the program's end each give the pointer back; the pointer
// warp; the Super key and the window manager's own combinations reach the program instead of the
// window manager; the web windows hidden while the app lock shows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// After gtest: Xlib's macros would take over its names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <future>

#include "QXVell/shell/Launch.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVell/shell/platform/SuperKeyForwarder.h"
#include "QXVellCore/host/VellHost.h"
#include "support/DesktopSession.h"
#include "support/FakeAgentPlatform.h"
#include "support/TempDir.h"
#include "support/XTestInput.h"
#include "tests/QXVell/FakePage.h"
#include "tests/QXVell/TurnUntil.h"

namespace qxvell {
namespace {

constexpr const char* kTitle = "QXVell capture test";
constexpr const char* kOther = "another program";
constexpr const char* kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

using test::turnUntil;
using Moves = std::vector<std::pair<int64_t, int64_t>>;

template <typename Call>
auto fromWorker(Call call) {
    auto answer = std::async(std::launch::async, call);
    EXPECT_TRUE(turnUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
}

class PointerCapture : public ::testing::Test {
protected:
    void SetUp() override {
        test::DesktopSession::Options options;
        options.logind = false;
        session = test::DesktopSession::start(options);
        ASSERT_TRUE(session);
        session->exportEnvironment();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        MainThread::adopt();
        x = XOpenDisplay(session->display().c_str());
        ASSERT_TRUE(x);
        input = test::XTestInput::open(session->display());
        ASSERT_TRUE(input);

        // Another program on the desktop, for the focus to go to.
        other = XCreateSimpleWindow(x, DefaultRootWindow(x), 1200, 600, 300, 200, 0, 0, 0);
        XStoreName(x, other, kOther);
        XMapWindow(x, other);
        XSync(x, False);
        ASSERT_TRUE(session->waitForMapped(kOther, 20000));

        platform = LinuxHostPlatform::create(page, data.path(), data / "recv");
        host = VellHost::create(Launch::hostConfig(true, Launch::Choices{}), platform,
                                std::make_shared<test::FakeAgentPlatform>());
        platform->setHost(host);
        window = std::make_shared<MainWindow>(kTitle, nullptr, nullptr, MainWindow::Hooks{});
        platform->setWindow(window);
        showMain();
        // What reaches the core is recorded on its way there.
        auto forward = platform->relative().onMove;
        platform->relative().onMove = [this, forward](int64_t dx, int64_t dy) {
            moves.emplace_back(dx, dy);
            forward(dx, dy);
        };
    }

    void TearDown() override {
        window.reset();
        if (host) host->stop();
        host.reset();
        platform.reset();
        if (x) XCloseDisplay(x);
    }

    unsigned long mainXid() { return gdk_x11_window_get_xid(gtk_widget_get_window(window->widget())); }
    bool mapped(const char* title) {
        for (const auto& w : session->windowsTitled(title))
            if (w.mapped) return true;
        return false;
    }
    bool mainActive() { return gtk_window_is_active(GTK_WINDOW(window->widget())); }
    void showMain() {
        window->present(true);
        ASSERT_TRUE(turnUntil([&] {
            GdkWindow* gdk = gtk_widget_get_window(window->widget());
            return gdk && gdk_window_is_viewable(gdk) && mapped(kTitle);
        }));
        focusMain();
    }

    // Focuses the main window at the server and lets the toolkit hear every focus change before
    // asking it: a focus it still reports from before would be taken away a moment later.
    void focusMain() {
        ASSERT_TRUE(turnUntil([&] {
            input->focus(mainXid(), 200);
            gdk_display_sync(gdk_display_get_default());
            for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
            }
            return mainActive();
        }));
    }

    std::pair<int, int> pointer() {
        Window root = None, child = None;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
    bool pointerAt(int px, int py) { return pointer() == std::make_pair(px, py); }

    // Another client's grab: it succeeds only when nobody else holds the device.
    bool canGrabPointer() {
        const bool ok = XGrabPointer(x, DefaultRootWindow(x), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                                     None, None, CurrentTime) == GrabSuccess;
        if (ok) XUngrabPointer(x, CurrentTime);
        XSync(x, False);
        return ok;
    }
    bool canGrabKeyboard() {
        const bool ok = XGrabKeyboard(x, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
                        GrabSuccess;
        if (ok) XUngrabKeyboard(x, CurrentTime);
        XSync(x, False);
        return ok;
    }

    // As a pager or task bar asks the window manager to make a client active.
    void activate(unsigned long xid) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = xid;
        e.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XSync(x, False);
    }

    std::vector<int64_t> releases() {
        std::vector<int64_t> out;
        for (const auto& p : page->payloads("control-released")) out.push_back(JSON::int_(p, "reason", -1));
        return out;
    }

    JSON::Value control(bool relative) {
        return fromWorker([this, relative] {
            return host->setControlPeers({kPeer}, relative, std::nullopt, std::nullopt);
        });
    }

    // The pointer in the window's content, where a capture starts from.
    std::pair<int, int> pointerInWindow(int dx = 200, int dy = 150) {
        const MainWindow::Frame content = window->content();
        input->move(content.x + dx, content.y + dy);
        return {content.x + dx, content.y + dy};
    }

    test::TempDir data;
    std::shared_ptr<test::FakePage> page = std::make_shared<test::FakePage>();
    std::unique_ptr<test::DesktopSession> session;
    std::unique_ptr<test::XTestInput> input;
    Display* x = nullptr;
    Window other = None;
    std::shared_ptr<LinuxHostPlatform> platform;
    std::shared_ptr<VellHost> host;
    std::shared_ptr<MainWindow> window;
    Moves moves;
};

TEST_F(PointerCapture, MotionGoesToTheCoreThePointerStaysAndTheChordGivesItBack) {
    const auto held = pointerInWindow();
    const int hx = held.first, hy = held.second;
    EXPECT_TRUE(JSON::bool_(control(true), "relative", false));
    ASSERT_TRUE(platform->relative().active);
    EXPECT_TRUE(platform->relative().rawMotion());
    EXPECT_FALSE(canGrabPointer());

    input->moveBy(10, 5);
    ASSERT_TRUE(turnUntil([&] { return !moves.empty() && pointerAt(hx, hy); })) << pointer().first << "," << pointer().second;
    EXPECT_EQ(moves, (Moves{{10, 5}}));

    // Asked again while on: nothing new is installed, the next move still arrives once.
    EXPECT_TRUE(fromWorker([this] { return platform->setPointerCapture(true); }));
    input->moveBy(3, -2);
    ASSERT_TRUE(turnUntil([&] { return moves.size() >= 2 && pointerAt(hx, hy); }));
    EXPECT_EQ(moves, (Moves{{10, 5}, {3, -2}}));

    // Two of the three keys do nothing; the third ends the capture.
    input->key("Shift_L", true);
    input->key("Control_L", true);
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(platform->relative().active);
    input->key("Alt_L", true);
    EXPECT_TRUE(turnUntil([&] { return !releases().empty(); }));
    for (const char* key : {"Alt_L", "Control_L", "Shift_L"}) input->key(key, false);
    EXPECT_EQ(releases(), std::vector<int64_t>{1});
    EXPECT_FALSE(platform->relative().active);
    EXPECT_FALSE(platform->relative().cursorHidden);
    EXPECT_FALSE(JSON::bool_(host->controlStatus(), "relative", true));
    EXPECT_TRUE(canGrabPointer());

    // Released, the pointer moves as usual and nothing reaches the core.
    input->moveBy(7, 7);
    EXPECT_TRUE(turnUntil([&] { return pointerAt(hx + 7, hy + 7); }));
    EXPECT_EQ(moves.size(), 2u);
}

TEST_F(PointerCapture, AnotherProgramTakingTheFocusEndsItAndACaptureWithoutTheFocusGrabsNothing) {
    pointerInWindow();
    ASSERT_TRUE(JSON::bool_(control(true), "relative", false));
    input->focus(other);
    EXPECT_TRUE(turnUntil([&] { return !releases().empty(); }));
    EXPECT_EQ(releases(), std::vector<int64_t>{2});
    EXPECT_FALSE(JSON::bool_(host->controlStatus(), "relative", true));
    EXPECT_TRUE(canGrabPointer());

    ASSERT_TRUE(turnUntil([&] { return !mainActive(); }));
    EXPECT_FALSE(fromWorker([this] { return platform->setPointerCapture(true); }));
    EXPECT_FALSE(platform->relative().active);
    EXPECT_TRUE(canGrabPointer());
}

TEST_F(PointerCapture, TheGrabEndsWithTheWindowAndWithTheProgram) {
    pointerInWindow();
    ASSERT_TRUE(JSON::bool_(control(true), "relative", false));
    window->hide();
    EXPECT_TRUE(turnUntil([&] { return !releases().empty(); }));
    EXPECT_EQ(releases(), std::vector<int64_t>{2});
    EXPECT_TRUE(canGrabPointer());

    showMain();
    pointerInWindow();
    // Taken without the core's relative mode, so that only the platform's end lets it go.
    ASSERT_TRUE(fromWorker([this] { return platform->setPointerCapture(true); }));
    EXPECT_FALSE(canGrabPointer());
    host->stop();
    host.reset();
    platform.reset();
    EXPECT_TRUE(canGrabPointer());
}

TEST_F(PointerCapture, WithoutRawEventsThePositionIsMeasuredFromTheCentre) {
    platform->relative().allowRawMotion(false);
    pointerInWindow();
    ASSERT_TRUE(JSON::bool_(control(true), "relative", false));
    EXPECT_FALSE(platform->relative().rawMotion());
    const MainWindow::Frame content = window->content();
    const int cx = content.x + content.width / 2, cy = content.y + content.height / 2;
    ASSERT_TRUE(turnUntil([&] { return pointerAt(cx, cy); }));

    const auto sum = [&] {
        std::pair<int64_t, int64_t> s{0, 0};
        for (auto [dx, dy] : moves) s = {s.first + dx, s.second + dy};
        return s;
    };
    for (auto [dx, dy] : {std::pair{10, 5}, {-4, 7}, {30, -20}}) input->moveBy(dx, dy);
    EXPECT_TRUE(turnUntil([&] { return sum() == std::pair<int64_t, int64_t>{36, -8} && pointerAt(cx, cy); }))
        << sum().first << "," << sum().second;
}

TEST_F(PointerCapture, TheWarpPutsThePointerOnTheContentPointAndHoldsItThereWhileCaptured) {
    const MainWindow::Frame content = window->content();
    const auto near = [&](int px, int py) {
        const auto at = pointer();
        return std::abs(at.first - px) <= 1 && std::abs(at.second - py) <= 1;
    };
    platform->warpCursorToWindowPoint(0, 0);
    EXPECT_TRUE(turnUntil([&] { return near(content.x, content.y); }));
    platform->warpCursorToWindowPoint(40, 30);
    EXPECT_TRUE(turnUntil([&] { return near(content.x + 40, content.y + 30); }));

    ASSERT_TRUE(JSON::bool_(control(true), "relative", false));
    platform->warpCursorToWindowPoint(300, 200);
    EXPECT_TRUE(turnUntil([&] { return near(content.x + 300, content.y + 200); }));
    input->moveBy(10, 5);
    EXPECT_TRUE(turnUntil([&] { return !moves.empty() && near(content.x + 300, content.y + 200); }));
}

TEST_F(PointerCapture, SuperKeysReachTheForwarderAndTheWindowManagerActsOnNothing) {
    // A screen window that is not open binds nothing; the main window is bound as the core binds
    // it, then to a recording send function.
    platform->setCommandKeyCapture(true, "screen-3", std::nullopt);
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(platform->superKeys().bound());
    platform->setCommandKeyCapture(true, "main", std::nullopt);
    ASSERT_TRUE(turnUntil([&] { return platform->superKeys().grabbing(); }));
    EXPECT_FALSE(canGrabKeyboard());
    std::vector<Bytes> sent;
    platform->superKeys().attach(window->widget(), [&](const Bytes& b) { sent.push_back(b); });
    std::vector<unsigned> seen;  // what goes on to the window's page
    g_signal_connect(window->widget(), "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer data) {
                         static_cast<std::vector<unsigned>*>(data)->push_back(e->keyval);
                         return FALSE;
                     }),
                     &seen);
    const auto key = [](uint32_t keysym, bool down) { return *SuperKeyForwarder::keyRecord(keysym, down, false); };

    input->key("Super_L", true);
    input->key("d", true);
    input->key("d", false);
    input->key("Super_L", false);
    ASSERT_TRUE(turnUntil([&] { return sent.size() >= 4; }));
    EXPECT_EQ(sent, (std::vector<Bytes>{key(XK_Super_L, true), key(XK_d, true), key(XK_d, false), key(XK_Super_L, false)}));
    EXPECT_EQ(sent[0][3], 91);
    EXPECT_EQ(sent[1][3], 68);
    // The page hears of it through the main loop, after the keys went out: wait for it. Two key
    // downs within the notice gap give one notice; a loaded machine may part them by more than
    // the gap (the gap itself is proved on an injected clock in SuperKeyForwarderTest), so the
    // count checked once the Alt+Tab below went through the same loop is one or two, never more.
    EXPECT_TRUE(turnUntil([&] { return !page->payloads("control-key").empty(); }));

    input->key("Alt_L", true);
    input->key("Tab", true);
    input->key("Tab", false);
    input->key("Alt_L", false);
    EXPECT_TRUE(turnUntil([&] { return std::find(seen.begin(), seen.end(), GDK_KEY_Tab) != seen.end(); }));
    EXPECT_EQ(sent.size(), 4u);
    // Neither showing the desktop nor switching windows happened.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(mainActive());
    EXPECT_FALSE(window->isIconified());
    EXPECT_LE(page->payloads("control-key").size(), 2u);

    // Turning to another program releases what is held and lets the keyboard go.
    input->key("Super_L", true);
    input->key("d", true);
    ASSERT_TRUE(turnUntil([&] { return sent.size() >= 6; }));
    activate(other);
    EXPECT_TRUE(turnUntil([&] { return !platform->superKeys().grabbing(); }));
    EXPECT_EQ(std::vector<Bytes>(sent.begin() + 6, sent.end()), (std::vector<Bytes>{key(XK_d, false), key(XK_Super_L, false)}));
    EXPECT_TRUE(canGrabKeyboard());
    input->key("d", false);
    input->key("Super_L", false);

    // Back in the window the keyboard is taken again; switching forwarding off releases it.
    focusMain();
    ASSERT_TRUE(turnUntil([&] { return platform->superKeys().grabbing(); }));
    sent.clear();
    input->key("Super_L", true);
    input->key("d", true);
    ASSERT_TRUE(turnUntil([&] { return sent.size() >= 2; }));
    platform->setCommandKeyCapture(false, "", std::nullopt);
    EXPECT_TRUE(turnUntil([&] { return !platform->superKeys().bound(); }));
    EXPECT_EQ(sent, (std::vector<Bytes>{key(XK_Super_L, true), key(XK_d, true), key(XK_d, false), key(XK_Super_L, false)}));
    EXPECT_TRUE(canGrabKeyboard());
    input->key("d", false);
    input->key("Super_L", false);
}

TEST_F(PointerCapture, TheLockHidesTheOtherWebWindowsAndShowsAgainOnlyThoseItHid) {
    const auto webWindow = [](const char* title, bool web) {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w), title);
        gtk_window_set_default_size(GTK_WINDOW(w), 320, 200);
        if (web) gtk_container_add(GTK_CONTAINER(w), webkit_web_view_new());
        gtk_widget_show_all(w);
        return w;
    };
    GtkWidget* screen = webWindow("screen one", true);
    GtkWidget* userHidden = webWindow("screen two", true);
    GtkWidget* panel = webWindow("a panel", false);
    ASSERT_TRUE(turnUntil([&] { return mapped("screen one") && mapped("screen two") && mapped("a panel"); }));
    gtk_widget_hide(userHidden);
    ASSERT_TRUE(turnUntil([&] { return !mapped("screen two"); }));
    platform->setCommandKeyCapture(true, "main", std::nullopt);
    ASSERT_TRUE(turnUntil([&] { return platform->superKeys().bound(); }));

    fromWorker([this] { platform->setWindowsHiddenForLock(true); });
    fromWorker([this] { platform->setWindowsHiddenForLock(true); });
    EXPECT_TRUE(turnUntil([&] { return !mapped("screen one"); }));
    EXPECT_TRUE(mapped(kTitle));
    EXPECT_TRUE(mapped("a panel"));
    EXPECT_FALSE(platform->superKeys().bound());

    fromWorker([this] { platform->setWindowsHiddenForLock(false); });
    EXPECT_TRUE(turnUntil([&] { return mapped("screen one"); }));
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(mapped("screen two"));
    for (GtkWidget* w : {screen, userHidden, panel}) gtk_widget_destroy(w);
}

}  // namespace
}  // namespace qxvell
