// The program's own windows never reach a viewer's picture: the grab leaves this process's
// windows masked from the first frame on, where they are, less what other windows cover, and
// follows them when they move. End to end, the real program on a private desktop is viewed by
// another device of its account, then started again and viewed again.
#include <gtest/gtest.h>
// After gtest: the X headers define names as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QXVell/capture/FrameMask.h"
#include "QXVell/capture/X11OwnWindows.h"
#include "QXVell/capture/X11ScreenStream.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/viewer/WsBridge.h"
#include "OwnNamespace.h"
#include "support/DesktopSession.h"
#include "support/PatternWindow.h"
#include "support/QXVellWindow.h"
#include "support/SignedInWindow.h"
#include "support/TwoInstances.h"
#include "support/WsTestClient.h"
#include "tests/QXVell/Decoder.h"
#include "tests/lab/LabProcess.h"

namespace qxvell::test {
namespace {

constexpr int kGuard = 120000;  // a hang guard for any one step on a loaded machine
constexpr int kMaskLuma = FrameMask::kLuma;

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

// A connection of the test's own, closed however the test ends.
struct DisplayHolder {
    explicit DisplayHolder(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
    ~DisplayHolder() {
        if (d) XCloseDisplay(d);
    }
    DisplayHolder(const DisplayHolder&) = delete;
    DisplayHolder& operator=(const DisplayHolder&) = delete;
    Display* d;
};

// The root's child that holds `window` (the window manager's frame around it).
Window topLevel(Display* d, Window window) {
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, window, &root, &parent, &children, &n)) return window;
        if (children) XFree(children);
        if (parent == root || parent == 0) return window;
        window = parent;
    }
}

// Marks a window as belonging to process `pid`, as the toolkit marks its windows.
void markOwner(const std::string& display, unsigned long window, uint32_t pid) {
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_TRUE(d);
    const unsigned long value = pid;
    XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(d, False);
    XCloseDisplay(d);
}

// The viewable top-level window (frame included) holding a window of process `pid`, the largest.
std::optional<Box> windowOf(Display* d, uint32_t pid) {
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    const auto owned = [&](auto& self, Window w, int depth) -> bool {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool mine = false;
        if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            mine = count == 1 && static_cast<uint32_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
            XFree(data);
        }
        if (mine || depth >= 3) return mine;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
        for (unsigned i = 0; i < n && !mine; ++i) mine = self(self, children[i], depth + 1);
        if (children) XFree(children);
        return mine;
    };
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<Box> best;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return best;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        if (!owned(owned, children[i], 0)) continue;
        const Box box{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
        if (!best || box.w * box.h > best->w * best->h) best = box;
    }
    if (children) XFree(children);
    return best;
}

// Share of sample points (a grid over the box, 6 pixels in from its edges, in screen pixels) that
// show the mask in the picture of a screen `screenW` wide.
double maskedShare(const DecodedPicture& pic, const Box& box, int screenW, int screenH) {
    int masked = 0, total = 0;
    for (int gy = 0; gy < 8; ++gy) {
        for (int gx = 0; gx < 8; ++gx) {
            const int sx = box.x + 6 + (box.w - 12) * gx / 7, sy = box.y + 6 + (box.h - 12) * gy / 7;
            if (sx < 0 || sy < 0 || sx >= screenW || sy >= screenH) continue;
            const int px = sx * pic.width / screenW, py = sy * pic.height / screenH;
            ++total;
            if (std::abs(pic.lumaAt(px, py) - kMaskLuma) <= 4) ++masked;
        }
    }
    return total ? double(masked) / total : 0;
}

// ---- The grab alone, on a desktop with a window manager ----

class OwnWindowGrab : public ::testing::Test {
protected:
    void SetUp() override {
        DesktopSession::Options options;
        options.width = 1280;
        options.height = 720;
        options.logind = false;
        session = DesktopSession::start(options);
        ASSERT_TRUE(session);
        session->x().fill(0, 0, 1280, 720, 0xFFFFFF);
        session->x().sync();
        platform = LinuxAgentPlatform::create(session->display());
        ASSERT_TRUE(platform);
        ASSERT_FALSE(platform->monitors().empty());
    }

    std::shared_ptr<X11ScreenStream> open() {
        StreamOptions options(platform->monitors().front());
        options.fps = 30;
        std::string error;
        auto s = X11ScreenStream::open(options, session->display(), error);
        EXPECT_TRUE(s) << error;
        return s;
    }

    // The next decoded frame whose picture passes `good`, within a hang guard.
    std::optional<DecodedPicture> frameWhere(ScreenStream& s, Decoder& decoder,
                                             const std::function<bool(const DecodedPicture&)>& good) {
        const int64_t due = Clock::ms() + 20000;
        while (Clock::ms() < due) {
            auto r = s.nextFrame(200);
            if (r.isBroken()) return std::nullopt;
            if (!r.isFrame()) continue;
            auto pic = decoder.decode(r.frame.data);
            if (pic && good(*pic)) return pic;
        }
        return std::nullopt;
    }

    std::unique_ptr<DesktopSession> session;
    std::shared_ptr<LinuxAgentPlatform> platform;
};

TEST_F(OwnWindowGrab, OurWindowsAreMaskedFromTheFirstFrameFollowedWhenMovedAndOthersShowAboveThem) {
    // Ours on the left, another program's on the right; both draw their bars all the time.
    auto windows = PatternWindow::start(session->display(), {{40, 60, 480, 400}, {700, 60, 480, 400}});
    ASSERT_TRUE(windows);
    markOwner(session->display(), windows->windows()[0], static_cast<uint32_t>(::getpid()));
    markOwner(session->display(), windows->windows()[1], static_cast<uint32_t>(::getpid()) + 1);
    const DisplayHolder held(session->display());
    Display* d = held.d;
    ASSERT_TRUE(d);
    const auto ours = windowOf(d, static_cast<uint32_t>(::getpid()));
    const auto theirs = windowOf(d, static_cast<uint32_t>(::getpid()) + 1);
    ASSERT_TRUE(ours && theirs) << "the window manager framed both";

    auto s = open();
    ASSERT_TRUE(s);
    Decoder decoder;
    auto first = s->nextFrame(20000);
    ASSERT_TRUE(first.isFrame());
    auto pic = decoder.decode(first.frame.data);
    ASSERT_TRUE(pic);
    EXPECT_EQ(maskedShare(*pic, *ours, 1280, 720), 1.0) << "our window, title bar included, in the very first frame";
    // (A sample on an edge of its pattern may come out near the mask's grey.)
    EXPECT_LE(maskedShare(*pic, *theirs, 1280, 720), 0.1) << "another program's window shows";
    EXPECT_NEAR(pic->lumaAt(620, 600), 235, 6) << "the desktop between them shows";

    // Moved: masked where it is now, and where it was the desktop shows again.
    XMoveWindow(d, topLevel(d, windows->windows()[0]), 60, 280);
    XSync(d, False);
    const Box moved{60, 280, ours->w, ours->h};
    pic = frameWhere(*s, decoder, [&](const DecodedPicture& p) { return maskedShare(p, moved, 1280, 720) == 1.0; });
    ASSERT_TRUE(pic) << "the moved window was never masked where it is";
    EXPECT_GT(std::abs(pic->lumaAt(ours->x + 8, ours->y + 8) - kMaskLuma), 4) << "its old place is not masked";

    // The other program's window raised over part of ours: that part shows it, the rest stays masked.
    const Window otherFrame = topLevel(d, windows->windows()[1]);
    XMoveWindow(d, otherFrame, 400, 400);
    XRaiseWindow(d, otherFrame);
    XSync(d, False);
    const Box uncovered{60, 280, 300, 100};  // above and left of the other window
    const Box covered{420, 420, 100, 200};   // inside both: the other one is on top
    pic = frameWhere(*s, decoder, [&](const DecodedPicture& p) {
        return maskedShare(p, covered, 1280, 720) <= 0.1 && maskedShare(p, uncovered, 1280, 720) == 1.0;
    });
    EXPECT_TRUE(pic) << "the window above ours never showed over it, or ours lost its mask";
    s->close();
}

// ---- The program itself ----

// The first decoded frame of a new view of the program from B, through a page socket of B's own
// opened for that view. A view that shows nothing is opened afresh: the program may still be
// coming online, and a page that falls behind (a loaded machine) is cut off by B's media writer, as
// a real page is, which then starts again.
std::optional<DecodedPicture> firstFrameOfAView(TwoInstances& pair, std::string& why) {
    VellHost& b = pair.hostB();
    Viewer& viewer = *b.viewer();
    const int64_t due = Clock::ms() + kGuard;
    while (Clock::ms() < due) {
        viewer.closeAll();
        auto page = WsTestClient::open(b.uiPort(), "/vell?token=" + b.ws()->token,
                                       "http://127.0.0.1:" + std::to_string(b.uiPort()));
        if (!page) {
            why = "B's page socket did not open";
            continue;
        }
        const JSON::Value reply = viewer.open(pair.a().deviceId, JSON::Value::object());
        const int64_t slot = JSON::int_(reply, "slot", -1);
        if (slot < 0) {
            why = JSON::text(reply);
            sleepMs(500);
            continue;
        }
        const int64_t until = std::min(due, Clock::ms() + 30000);
        why = "no frame within 30 s of the open";
        while (Clock::ms() < until) {
            const int64_t asked = Clock::ms();
            auto message = page->receive(1000);
            if (!message) {
                if (Clock::ms() - asked < 500) {
                    why = "B cut the page socket off";
                    break;
                }
                continue;
            }
            if (message->size() <= 13 || (*message)[0] != 18) continue;
            if ((((*message)[1] << 8) | (*message)[2]) != slot) continue;
            Decoder decoder;
            auto pic = decoder.decode(ByteView(*message).subspan(13));
            if (!pic) {
                why = "the first frame does not decode";
                return std::nullopt;
            }
            return pic;
        }
    }
    return std::nullopt;
}

void programWindowMaskedAcrossARestart() {
    // A screen larger than the program's window, so that some of it lies outside the window.
    constexpr int kW = 1920, kH = 1080;
    DesktopSession::Options options;
    options.width = kW;
    options.height = kH;
    auto session = DesktopSession::start(options);
    ASSERT_TRUE(session);
    session->x().fill(0, 0, kW, kH, 0xFFFFFF);
    session->x().sync();
    TwoInstances pair;
    std::string error;
    auto program = startSignedInWindow(*session, QXVELL_PROGRAM, pair, kGuard, error);
    ASSERT_TRUE(program) << error;

    const DisplayHolder held(session->display());
    Display* d = held.d;
    ASSERT_TRUE(d);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "after a restart");
        if (run == 1) ASSERT_TRUE(program->restart(kGuard, &error)) << error;
        // The main window is up, with its page, before anyone views the screen.
        ASSERT_TRUE(program->waitFor("document.documentElement.dataset.ready === '1'", kGuard)) << program->output();
        std::optional<Box> window;
        const int64_t due = Clock::ms() + kGuard;
        while (!(window = windowOf(d, static_cast<uint32_t>(program->pid()))) && Clock::ms() < due) sleepMs(50);
        ASSERT_TRUE(window) << "the program shows no window";
        auto pic = firstFrameOfAView(pair, error);
        ASSERT_TRUE(pic) << error;
        EXPECT_EQ(maskedShare(*pic, *window, kW, kH), 1.0) << "the program's window in the first frame";
        // Outside it nothing is masked.
        ASSERT_TRUE(window->x > 40 || window->x + window->w < kW - 40) << "the window fills the screen";
        const int ox = window->x > 40 ? window->x / 2 : (window->x + window->w + kW) / 2;
        EXPECT_GT(std::abs(pic->lumaAt(ox * pic->width / kW, kH / 2 * pic->height / kH) - kMaskLuma), 4);
        pair.hostB().viewer()->closeAll();
    }
}

TEST(OwnWindowMaskSlowTest, TheProgramsWindowIsMaskedInTheFirstFrameAndAgainAfterARestart) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    inOwnNamespace("ownmask", programWindowMaskedAcrossARestart);
}

}  // namespace
}  // namespace qxvell::test
