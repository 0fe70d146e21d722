#include "QXVell/shell/platform/X11MaskTracker.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// After GTK: Xlib's macros would take over its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <mutex>

#include "QXVell/capture/PrivacyShield.h"
#include "QXVell/capture/X11Connection.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/platform/WindowCovers.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/SerialQueue.h"

namespace qxvell {

struct X11MaskTracker::State {
    Hooks hooks;
    std::mutex lock;
    std::optional<MaskPlacement> placement;  // under lock
    int64_t at = -1000000;                   // under lock
    bool busy = false;                       // under lock

    void refresh() {
        std::optional<MaskPlacement> next;
        if (auto seen = hooks.observe ? hooks.observe() : std::nullopt) {
            MaskPlacement p{seen->originX, seen->originY, seen->scale, seen->visible, {}};
            if (p.visible && hooks.covers) p.covers = hooks.covers(*seen);
            // A window entirely under others is not seen, unless the privacy cover stands: then
            // nothing here is seen by the person at this screen anyway.
            const bool shield = hooks.shieldUp && hooks.shieldUp();
            if (p.visible && !shield &&
                WindowCovers::obscured({seen->originX, seen->originY, seen->width, seen->height}, p.covers)) {
                p.visible = false;
            }
            if (!p.visible) p.covers.clear();
            next = std::move(p);
        }
        std::lock_guard guard(lock);
        placement = std::move(next);
        at = hooks.clock();
        busy = false;
    }
};

namespace {

std::vector<uint32_t> cardinals(Display* d, Window w, Atom property, Atom type) {
    std::vector<uint32_t> out;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) != Success)
        return out;
    if (data && format == 32) {
        // Xlib hands 32-bit items over as longs.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) out.push_back(uint32_t(items[i]));
    }
    if (data) XFree(data);
    return out;
}

// The stacking of one display, read on the tracker's queue over a connection of its own.
class StackReader {
public:
    explicit StackReader(std::string display) : display_(std::move(display)) {}

    std::vector<MaskRect> covers(const X11MaskTracker::Seen& seen) {
        if (!conn_ && !tried_) {
            tried_ = true;
            conn_ = X11Connection::open(display_);
            if (conn_) intern();
        }
        if (!conn_ || conn_->lost() || seen.number == 0) return {};
        Display* d = conn_->display();
        const Window root = DefaultRootWindow(d);
        std::vector<uint32_t> order;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool managed = XGetWindowProperty(d, root, stacking_, 0, 0, False, XA_WINDOW, &actual, &format, &count,
                                                &after, &data) == Success &&
                             actual == XA_WINDOW;
        if (data) XFree(data);
        std::vector<uint32_t> front;
        if (managed) {
            front = WindowCovers::above(cardinals(d, root, stacking_, XA_WINDOW), seen.number);
        } else {
            // Without a window manager the root's children stack as they are, our window among them.
            front = WindowCovers::above(rootChildren(d, root), topLevel(d, root, seen.number));
        }
        const auto read = [&](uint32_t id) { return client(d, root, id); };
        auto out = WindowCovers::covers(front, read, uint32_t(getpid()), atoms_, seen.unit);
        X11Connection::takeError();
        return out;
    }

private:
    void intern() {
        Display* d = conn_->display();
        stacking_ = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
        pid_ = XInternAtom(d, "_NET_WM_PID", False);
        type_ = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
        state_ = XInternAtom(d, "_NET_WM_STATE", False);
        opacity_ = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
        atoms_.normal = uint32_t(XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False));
        atoms_.hidden = uint32_t(XInternAtom(d, "_NET_WM_STATE_HIDDEN", False));
    }

    static std::vector<uint32_t> rootChildren(Display* d, Window root) {
        std::vector<uint32_t> out;
        Window r = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, root, &r, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i) out.push_back(uint32_t(children[i]));
        }
        if (children) XFree(children);
        return out;
    }

    // The root's child that holds the window.
    static uint32_t topLevel(Display* d, Window root, Window w) {
        for (int depth = 0; depth < 64; ++depth) {
            Window r = 0, parent = 0, *children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(d, w, &r, &parent, &children, &n)) return 0;
            if (children) XFree(children);
            if (parent == root) return uint32_t(w);
            w = parent;
        }
        return 0;
    }

    std::optional<WindowCovers::Client> client(Display* d, Window root, uint32_t id) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, id, &attributes)) return std::nullopt;
        WindowCovers::Client c;
        c.viewable = attributes.map_state == IsViewable;
        // A window not shown covers nothing: its properties are not asked for.
        if (!c.viewable) return c;
        Window child = 0;
        if (!XTranslateCoordinates(d, id, root, 0, 0, &c.x, &c.y, &child)) return std::nullopt;
        c.width = attributes.width;
        c.height = attributes.height;
        c.pid = cardinals(d, id, pid_, XA_CARDINAL);
        c.types = cardinals(d, id, type_, XA_ATOM);
        c.states = cardinals(d, id, state_, XA_ATOM);
        c.opacity = cardinals(d, id, opacity_, XA_CARDINAL);
        return c;
    }

    const std::string display_;
    bool tried_ = false;
    std::unique_ptr<X11Connection> conn_;
    Atom stacking_ = None, pid_ = None, type_ = None, state_ = None, opacity_ = None;
    WindowCovers::Atoms atoms_;
};

}  // namespace

std::optional<X11MaskTracker::Seen> X11MaskTracker::look(const Target& target) {
    if (!target.window || !target.view) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(target.window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
    Seen seen;
    const XID number = GDK_WINDOW_XID(gdk);
    if (number == 0 || number > UINT32_MAX) return std::nullopt;
    seen.number = uint32_t(number);
    // A window the window manager hides is reported iconified.
    const GdkWindowState state = gdk_window_get_state(gdk);
    seen.visible = gtk_widget_get_mapped(target.window) &&
                   !(state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
    int ox = 0, oy = 0, vx = 0, vy = 0;
    gdk_window_get_origin(gdk, &ox, &oy);
    gtk_widget_translate_coordinates(target.view, target.window, 0, 0, &vx, &vy);
    seen.originX = ox + vx;
    seen.originY = oy + vy;
    seen.width = gtk_widget_get_allocated_width(target.view);
    seen.height = gtk_widget_get_allocated_height(target.view);
    if (WEBKIT_IS_WEB_VIEW(target.view)) {
        const double zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(target.view));
        if (zoom >= 0.1 && zoom <= 10) seen.scale = zoom;
    }
    seen.unit = std::max(1, gtk_widget_get_scale_factor(target.window));
    return seen;
}

std::optional<ScreenWinGeometry> X11MaskTracker::geometry(const Target& target) {
    const auto seen = look(target);
    if (!seen || !seen->visible) return std::nullopt;
    return ScreenWinGeometry{seen->originX, seen->originY, seen->unit, seen->scale};
}

std::function<std::vector<MaskRect>(const X11MaskTracker::Seen&)> X11MaskTracker::stackCovers(const std::string& display) {
    auto reader = std::make_shared<StackReader>(display);
    return [reader](const Seen& seen) { return reader->covers(seen); };
}

std::unique_ptr<X11MaskTracker> X11MaskTracker::create(TargetGetter target) {
    GdkDisplay* display = gdk_display_get_default();
    const char* name = display ? gdk_display_get_name(display) : nullptr;
    Hooks hooks;
    hooks.observe = [target = std::move(target)]() -> std::optional<Seen> {
        std::optional<Seen> seen;
        MainThread::sync([&] {
            if (auto t = target()) seen = look(*t);
        });
        return seen;
    };
    hooks.covers = stackCovers(name ? name : "");
    hooks.shieldUp = [] { return !PrivacyShield::shared().ids.get().empty(); };
    return std::make_unique<X11MaskTracker>(std::move(hooks));
}

X11MaskTracker::X11MaskTracker(Hooks hooks)
    : state_(std::make_shared<State>()), queue_(std::make_unique<SerialQueue>("qxvell.mask-window")) {
    if (!hooks.clock) hooks.clock = [] { return Clock::ms(); };
    state_->hooks = std::move(hooks);
}

X11MaskTracker::~X11MaskTracker() {
    // A refresh waiting for the GUI thread gives up at once when that thread is the one waiting here.
    std::optional<MainThread::Blocking> blocking;
    if (MainThread::isCurrent()) blocking.emplace();
    queue_.reset();
}

std::optional<MaskPlacement> X11MaskTracker::placement() {
    const int64_t now = state_->hooks.clock();
    bool due = false;
    std::optional<MaskPlacement> out;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->busy && now - state_->at >= kRefreshMs) {
            state_->busy = true;
            due = true;
        }
        out = state_->placement;
    }
    if (due) {
        queue_->async([weak = std::weak_ptr<State>(state_)] {
            if (auto state = weak.lock()) state->refresh();
        });
    }
    return out;
}

}  // namespace qxvell
