#include "QXVell/capture/X11ShieldWindows.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11Displays.h"
#include "QXVellCore/foundation/Clock.h"

namespace qxvell {

namespace {

// How often the monitors are compared with the windows while there are windows.
constexpr int64_t kMonitorCheckMs = 500;

struct Placed {
    Window id = 0;
    int64_t x = 0, y = 0, w = 0, h = 0;
};

class X11ShieldWindows : public PrivacyShield::Windows {
public:
    X11ShieldWindows() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~X11ShieldWindows() override {
        clear();
        if (wake_ >= 0) ::close(wake_);
    }

    std::vector<uint32_t> build(const std::string& displayName) override {
        clear();
        connect(displayName);
        std::vector<uint32_t> out;
        if (!conn_) return out;
        Display* d = conn_->display();
        const Window root = DefaultRootWindow(d);
        const int screen = DefaultScreen(d);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = BlackPixel(d, screen);
        a.border_pixel = BlackPixel(d, screen);
        XserverRegion nothing = XFixesCreateRegion(d, nullptr, 0);
        for (const X11Displays::Info& m : X11Displays::query(d)) {
            const Window w = XCreateWindow(d, root, static_cast<int>(m.x), static_cast<int>(m.y),
                                           static_cast<unsigned>(std::max<int64_t>(m.w, 1)),
                                           static_cast<unsigned>(std::max<int64_t>(m.h, 1)), 0, CopyFromParent,
                                           InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel,
                                           &a);
            XFixesSetWindowShapeRegion(d, w, ShapeInput, 0, 0, nothing);
            XStoreName(d, w, "QXVell privacy");
            windows_.push_back({w, m.x, m.y, m.w, m.h});
        }
        XFixesDestroyRegion(d, nothing);
        XSync(d, False);
        if (conn_->lost()) {
            windows_.clear();
            return out;
        }
        for (const Placed& p : windows_) out.push_back(static_cast<uint32_t>(p.id));
        lastCheck_ = Clock::ms();
        return out;
    }

    void show(bool opaque) override {
        mapped_ = opaque;
        if (!conn_ || conn_->lost()) return;
        Display* d = conn_->display();
        for (const Placed& p : windows_) {
            if (opaque) {
                XMapRaised(d, p.id);
            } else {
                XUnmapWindow(d, p.id);
            }
        }
        XSync(d, False);
    }

    // Closing the connection takes its windows with it; none is held while there is no cover.
    void clear() override {
        mapped_ = false;
        windows_.clear();
        conn_.reset();
    }

    bool empty() const override { return windows_.empty(); }

    Listing listed(const std::set<uint32_t>& ids) override {
        Listing out;
        if (!conn_ || conn_->lost()) {
            out.error = "X 显示断了";
            return out;
        }
        Display* d = conn_->display();
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        X11Connection::takeError();
        if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
            const int code = X11Connection::takeError();
            out.error = conn_->lost() ? "X 显示断了" : "XQueryTree 出错（" + std::to_string(code) + "）";
            return out;
        }
        out.answered = true;
        std::set<uint32_t> present;
        for (unsigned i = 0; i < count; ++i) present.insert(static_cast<uint32_t>(children[i]));
        if (children) XFree(children);
        out.all = std::includes(present.begin(), present.end(), ids.begin(), ids.end());
        return out;
    }

    Events wait(int64_t ms) override {
        Events out;
        if (!conn_ || conn_->lost()) {
            sleepOnWake(ms);
            return out;
        }
        Display* d = conn_->display();
        XFlush(d);
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(std::max<int64_t>(ms, 0)));
        drainWake(fds[1].revents);
        bool restacked = false;
        while (!conn_->lost() && XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == rrEvent_ + RRScreenChangeNotify || e.type == rrEvent_ + RRNotify) {
                XRRUpdateConfiguration(&e);
                out.screenChanged = true;
            }
            Window who = 0;
            if (e.type == MapNotify) who = e.xmap.window;
            if (e.type == ConfigureNotify) who = e.xconfigure.window;
            if (e.type == CirculateNotify) who = e.xcirculate.window;
            if (who && !ours(who)) restacked = true;
        }
        if (conn_->lost()) {
            // The windows went with the server, but the list stays until the shield clears it:
            // it still stands for a cover the shield put up, which a rebuild now finds gone.
            conn_.reset();
            out.screenChanged = !windows_.empty();
            return out;
        }
        if (restacked && mapped_) {
            for (const Placed& p : windows_) XRaiseWindow(d, p.id);
            XFlush(d);
        }
        if (!windows_.empty() && Clock::ms() - lastCheck_ >= kMonitorCheckMs) {
            lastCheck_ = Clock::ms();
            if (monitorsMoved(d)) out.screenChanged = true;
        }
        return out;
    }

    void wake() override {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }

private:
    void connect(const std::string& displayName) {
        conn_ = X11Connection::open(displayName);
        if (!conn_) return;
        Display* d = conn_->display();
        const Window root = DefaultRootWindow(d);
        int rrError = 0;
        if (XRRQueryExtension(d, &rrEvent_, &rrError))
            XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XSelectInput(d, root, SubstructureNotifyMask);
        XSync(d, False);
        if (conn_->lost()) conn_.reset();
    }

    bool ours(Window w) const {
        return std::any_of(windows_.begin(), windows_.end(), [w](const Placed& p) { return p.id == w; });
    }

    // The monitors no longer match the windows one for one.
    bool monitorsMoved(Display* d) const {
        const auto monitors = X11Displays::query(d);
        if (monitors.size() != windows_.size()) return true;
        for (size_t i = 0; i < monitors.size(); ++i) {
            const auto& m = monitors[i];
            const Placed& p = windows_[i];
            if (m.x != p.x || m.y != p.y || m.w != p.w || m.h != p.h) return true;
        }
        return false;
    }

    void sleepOnWake(int64_t ms) {
        pollfd fd{wake_, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::max<int64_t>(ms, 0)));
        drainWake(fd.revents);
    }

    void drainWake(short revents) {
        if (!(revents & POLLIN)) return;
        uint64_t n = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_, &n, sizeof n);
    }

    const int wake_;
    std::unique_ptr<X11Connection> conn_;  // while there are windows
    int rrEvent_ = -1000;
    std::vector<Placed> windows_;
    bool mapped_ = false;
    int64_t lastCheck_ = 0;
};

}  // namespace

std::unique_ptr<PrivacyShield::Windows> makeX11ShieldWindows() { return std::make_unique<X11ShieldWindows>(); }

}  // namespace qxvell
