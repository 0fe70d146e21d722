#include "QXVell/capture/X11VirtualBackend.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11Displays.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

namespace {

struct Rect {
    int64_t x = 0, y = 0, w = 0, h = 0;
};

struct Monitors {
    Monitors(Display* d, Window root) { list = XRRGetMonitors(d, root, True, &count); }
    ~Monitors() {
        if (list) XRRFreeMonitors(list);
    }
    Monitors(const Monitors&) = delete;
    Monitors& operator=(const Monitors&) = delete;
    XRRMonitorInfo* list = nullptr;
    int count = 0;
};

class X11VirtualBackend : public X11VirtualDisplay::Backend {
public:
    explicit X11VirtualBackend(std::string displayName) : displayName_(std::move(displayName)) {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~X11VirtualBackend() override {
        stopWatching();
        if (wake_ >= 0) ::close(wake_);
    }

    bool supported() override {
        std::lock_guard<std::mutex> guard(lock_);
        Display* d = display();
        int event = 0, error = 0, major = 0, minor = 0;
        if (!d || !XRRQueryExtension(d, &event, &error) || !XRRQueryVersion(d, &major, &minor)) return false;
        return major > 1 || (major == 1 && minor >= 5);
    }

    bool physicalDisplay() override {
        std::lock_guard<std::mutex> guard(lock_);
        Display* d = display();
        if (!d) return false;
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
        if (!res) return false;
        bool found = false;
        for (int i = 0; i < res->noutput && !found; ++i) {
            if (XRROutputInfo* oi = XRRGetOutputInfo(d, res, res->outputs[i])) {
                found = oi->connection == RR_Connected || oi->crtc != 0;
                XRRFreeOutputInfo(oi);
            }
        }
        XRRFreeScreenResources(res);
        return found;
    }

    bool usableDisplay() override {
        std::lock_guard<std::mutex> guard(lock_);
        Display* d = display();
        if (!d) return false;
        Monitors all(d, DefaultRootWindow(d));
        for (int i = 0; i < all.count; ++i)
            if (all.list[i].width >= 64 && all.list[i].height >= 64) return true;
        return false;
    }

    Placed place(const std::string& name, int64_t width, int64_t height) override {
        std::lock_guard<std::mutex> guard(lock_);
        Display* d = display();
        if (!d) return {};
        const Window root = DefaultRootWindow(d);
        const Atom atom = XInternAtom(d, name.c_str(), False);
        if (atom == None) return {Outcome::noId, 0};

        // Right of the union of the other monitors, at the top.
        int64_t x = 0;
        {
            Monitors all(d, root);
            for (int i = 0; i < all.count; ++i)
                if (all.list[i].name != atom) x = std::max<int64_t>(x, all.list[i].x + all.list[i].width);
        }
        int minW = 0, minH = 0, maxW = 0, maxH = 0;
        if (!XRRGetScreenSizeRange(d, root, &minW, &minH, &maxW, &maxH)) return {};
        if (x + width > maxW || height > maxH) return {Outcome::tooLarge, 0};

        const Rect screen = screenSize(d);
        const int64_t needW = std::max(screen.w, x + width), needH = std::max(screen.h, height);
        bool grewNow = false;
        if (needW > screen.w || needH > screen.h) {
            if (!setScreenSize(d, needW, needH)) return {};
            grewNow = !grown_.count(name);
            if (grewNow) grown_[name] = screen;
        }

        XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
        if (!m) {
            if (grewNow) giveBack(d, name);
            return {};
        }
        m->name = atom;
        m->primary = False;
        m->automatic = False;
        m->x = static_cast<int>(x);
        m->y = 0;
        m->width = static_cast<int>(width);
        m->height = static_cast<int>(height);
        m->mwidth = static_cast<int>(width * 254 / 960);  // 96 dots per inch
        m->mheight = static_cast<int>(height * 254 / 960);
        X11Connection::takeError();
        XRRSetMonitor(d, root, m);
        XSync(d, False);
        XRRFreeMonitors(m);
        if (X11Connection::takeError() != 0 || conn_->lost()) {
            if (grewNow) giveBack(d, name);
            return {};
        }
        return {Outcome::placed, X11Displays::displayNumber(name, {})};
    }

    std::optional<std::pair<int64_t, int64_t>> size(const std::string& name) override {
        std::lock_guard<std::mutex> guard(lock_);
        Display* d = display();
        if (!d) return std::nullopt;
        const Atom atom = XInternAtom(d, name.c_str(), True);
        if (atom == None) return std::nullopt;
        Monitors all(d, DefaultRootWindow(d));
        for (int i = 0; i < all.count; ++i)
            if (all.list[i].name == atom) return std::make_pair<int64_t, int64_t>(all.list[i].width, all.list[i].height);
        return std::nullopt;
    }

    void remove(const std::string& name) override {
        std::lock_guard<std::mutex> guard(lock_);
        Display* d = display();
        if (!d) return;
        const Atom atom = XInternAtom(d, name.c_str(), True);
        if (atom != None) {
            XRRDeleteMonitor(d, DefaultRootWindow(d), atom);
            XSync(d, False);
            X11Connection::takeError();  // already gone
        }
        giveBack(d, name);
    }

    void watch(std::function<void()> changed) override {
        stopWatching();
        if (!changed) return;
        auto conn = X11Connection::open(displayName_);
        int event = 0, error = 0;
        if (!conn || wake_ < 0 || !XRRQueryExtension(conn->display(), &event, &error)) {
            Log::write("[虚拟屏] 收不到显示器变化的通知");
            return;
        }
        Display* d = conn->display();
        const Window root = DefaultRootWindow(d);
        XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        // Monitors set or deleted reconfigure the root window.
        XSelectInput(d, root, StructureNotifyMask);
        XSync(d, False);
        watchConn_ = std::move(conn);
        stop_ = false;
        watcher_ = NamedThread("vdd-events", [this, event, changed = std::move(changed)] { loop(event, changed); });
        if (!watcher_.joinable()) watchConn_.reset();
    }

private:
    // Under lock_.
    Display* display() {
        if (!conn_ || conn_->lost()) conn_ = X11Connection::open(displayName_);
        return conn_ ? conn_->display() : nullptr;
    }

    static Rect screenSize(Display* d) {
        Window rootOut = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        Rect r;
        if (XGetGeometry(d, DefaultRootWindow(d), &rootOut, &x, &y, &w, &h, &border, &depth)) {
            r.w = w;
            r.h = h;
        }
        return r;
    }

    bool setScreenSize(Display* d, int64_t w, int64_t h) {
        const int screen = DefaultScreen(d);
        // The physical size keeps the screen's dots per inch.
        const double mmPerPixel =
            DisplayWidth(d, screen) > 0 ? double(DisplayWidthMM(d, screen)) / DisplayWidth(d, screen) : 254.0 / 960;
        X11Connection::takeError();
        XRRSetScreenSize(d, DefaultRootWindow(d), static_cast<int>(w), static_cast<int>(h),
                         static_cast<int>(double(w) * mmPerPixel), static_cast<int>(double(h) * mmPerPixel));
        XSync(d, False);
        return X11Connection::takeError() == 0 && !conn_->lost();
    }

    // Back to the size before the monitor grew the framebuffer, unless another monitor now lies in
    // the area that would go.
    void giveBack(Display* d, const std::string& name) {
        const auto it = grown_.find(name);
        if (it == grown_.end()) return;
        const Rect before = it->second;
        grown_.erase(it);
        const Rect now = screenSize(d);
        if (now.w <= before.w && now.h <= before.h) return;
        const Atom atom = XInternAtom(d, name.c_str(), True);
        Monitors all(d, DefaultRootWindow(d));
        for (int i = 0; i < all.count; ++i) {
            const XRRMonitorInfo& m = all.list[i];
            if (m.name == atom) continue;
            if (m.x + m.width > before.w || m.y + m.height > before.h) return;
        }
        setScreenSize(d, before.w, before.h);
    }

    void loop(int event, const std::function<void()>& changed) {
        Display* d = watchConn_->display();
        const Window root = DefaultRootWindow(d);
        while (!stop_.load() && !watchConn_->lost()) {
            while (!stop_.load() && !watchConn_->lost() && XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                XRRUpdateConfiguration(&e);
                const bool screen = e.type == event + RRScreenChangeNotify;
                const bool output = e.type == event + RRNotify &&
                                    (reinterpret_cast<XRRNotifyEvent*>(&e)->subtype == RRNotify_OutputChange ||
                                     reinterpret_cast<XRRNotifyEvent*>(&e)->subtype == RRNotify_CrtcChange);
                const bool monitors = e.type == ConfigureNotify && e.xconfigure.window == root;
                if (screen || output || monitors) changed();
            }
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(fds, 2, 1000);
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
            }
        }
    }

    void stopWatching() {
        if (!watcher_.joinable()) return;
        stop_ = true;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
        watcher_.join();
        watcher_ = NamedThread();
        watchConn_.reset();
    }

    const std::string displayName_;
    std::mutex lock_;  // guards conn_ and grown_
    std::unique_ptr<X11Connection> conn_;
    std::map<std::string, Rect> grown_;  // the framebuffer's size before a monitor grew it

    std::unique_ptr<X11Connection> watchConn_;  // the watcher thread's alone
    NamedThread watcher_;
    std::atomic<bool> stop_{false};
    int wake_ = -1;
};

}  // namespace

std::unique_ptr<X11VirtualDisplay::Backend> makeX11VirtualBackend(const std::string& displayName) {
    return std::make_unique<X11VirtualBackend>(displayName);
}

}  // namespace qxvell
