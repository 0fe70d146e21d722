#include "QXVell/capture/X11ComposedGrab.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <map>
#include <vector>

#include "QXVell/capture/X11Connection.h"

namespace qxvell {

namespace {

struct Rect {
    int64_t x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
};

Rect intersect(const Rect& a, const Rect& b) {
    const int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int64_t x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

struct X11ComposedGrab::State {
    struct Top {
        Window id = 0;
        Rect inside;  // the window's contents in root coordinates, border left out
        bool shown = false;  // viewable InputOutput
        int depth = 0;
        Visual* visual = nullptr;
        Damage damage = 0;
        Picture picture = 0;
    };
    Window root = 0;
    long rootMask = NoEventMask;  // what the connection selected on the root before
    int damageEvent = 0;
    Damage rootDamage = 0;
    std::vector<Top> tops;  // the root's children, bottom to top
    bool treeDirty = true;
    Atom rootPmap = 0;
    bool backgroundDirty = true;
    Pixmap background = 0;
    Picture backgroundPicture = 0;
    XRenderPictFormat* rootFormat = nullptr;
    Pixmap pixmap = 0;
    Picture target = 0;
    int64_t pw = 0, ph = 0;
};

bool X11ComposedGrab::supported(Display* d) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XCompositeQueryExtension(d, &event, &error)) return false;
    major = 0;
    minor = 2;
    if (!XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2)) return false;
    if (!XRenderQueryExtension(d, &event, &error)) return false;
    if (!XFixesQueryExtension(d, &event, &error)) return false;
    major = 2;
    minor = 0;
    if (!XFixesQueryVersion(d, &major, &minor) || major < 2) return false;
    return XDamageQueryExtension(d, &event, &error) != 0;
}

X11ComposedGrab::X11ComposedGrab(const X11Connection& connection)
    : conn_(connection), display_(connection.display()), state_(std::make_unique<State>()) {}

std::unique_ptr<X11ComposedGrab> X11ComposedGrab::start(const X11Connection& connection, std::string& error) {
    Display* d = connection.display();
    if (connection.lost()) {
        error = "X 显示断了";
        return nullptr;
    }
    if (!supported(d)) {
        error = "X 显示没有 Composite 0.2 / RENDER / XFixes 2 / DAMAGE";
        return nullptr;
    }
    std::unique_ptr<X11ComposedGrab> grab(new X11ComposedGrab(connection));
    State& s = *grab->state_;
    s.root = DefaultRootWindow(d);
    int damageError = 0;
    XDamageQueryExtension(d, &s.damageEvent, &damageError);
    s.rootPmap = XInternAtom(d, "_XROOTPMAP_ID", False);
    s.rootFormat = XRenderFindVisualFormat(d, DefaultVisual(d, DefaultScreen(d)));
    X11Connection::takeError();
    XCompositeRedirectSubwindows(d, s.root, CompositeRedirectAutomatic);
    XWindowAttributes rootAttributes;
    if (XGetWindowAttributes(d, s.root, &rootAttributes)) s.rootMask = rootAttributes.your_event_mask;
    XSelectInput(d, s.root, s.rootMask | SubstructureNotifyMask | PropertyChangeMask);
    s.rootDamage = XDamageCreate(d, s.root, XDamageReportNonEmpty);
    XSync(d, False);
    if (const int code = X11Connection::takeError(); code != 0 || connection.lost() || !s.rootFormat) {
        error = connection.lost() ? "X 显示断了" : "X 显示不让重定向窗口（错误 " + std::to_string(code) + "）";
        return nullptr;  // the destructor takes back what was made
    }
    return grab;
}

X11ComposedGrab::~X11ComposedGrab() {
    // A dead connection takes no more requests; the server let go of everything with it.
    if (conn_.lost()) return;
    Display* d = display_;
    State& s = *state_;
    for (State::Top& t : s.tops) {
        if (t.picture) XRenderFreePicture(d, t.picture);
        if (t.damage) XDamageDestroy(d, t.damage);
    }
    if (s.backgroundPicture) XRenderFreePicture(d, s.backgroundPicture);
    if (s.target) XRenderFreePicture(d, s.target);
    if (s.pixmap) XFreePixmap(d, s.pixmap);
    if (s.rootDamage) XDamageDestroy(d, s.rootDamage);
    XSelectInput(d, s.root, s.rootMask);
    XCompositeUnredirectSubwindows(d, s.root, CompositeRedirectAutomatic);
    XSync(d, False);
    // Windows that went meanwhile took their pictures and damage with them.
    X11Connection::takeError();
}

void X11ComposedGrab::setExcluded(std::set<uint32_t> ids) {
    if (ids == excluded_) return;
    excluded_ = std::move(ids);
    state_->treeDirty = true;
}

bool X11ComposedGrab::handleEvent(const XEvent& event, int64_t x, int64_t y, int64_t w, int64_t h) {
    State& s = *state_;
    const Rect area{x, y, w, h};
    if (event.type == s.damageEvent + XDamageNotify) {
        const auto& e = reinterpret_cast<const XDamageNotifyEvent&>(event);
        Rect damaged{e.area.x, e.area.y, e.area.width, e.area.height};
        bool ours = e.damage == s.rootDamage;
        for (const State::Top& t : s.tops) {
            if (t.damage == 0 || t.damage != e.damage) continue;
            ours = true;
            damaged.x += t.inside.x;
            damaged.y += t.inside.y;
        }
        if (!ours) return false;
        XDamageSubtract(display_, e.damage, None, None);
        return !intersect(damaged, area).empty();
    }
    switch (event.type) {
        case CreateNotify:
            s.treeDirty = true;
            return false;
        case DestroyNotify:
            // The server dropped the window's picture and damage with it.
            for (State::Top& t : s.tops) {
                if (t.id == event.xdestroywindow.window) t.picture = t.damage = 0;
            }
            s.treeDirty = true;
            return true;
        case MapNotify:
        case UnmapNotify:
        case ConfigureNotify:
        case ReparentNotify:
        case CirculateNotify:
        case GravityNotify:
            s.treeDirty = true;
            return true;
        case PropertyNotify:
            if (event.xproperty.window != s.root || event.xproperty.atom != s.rootPmap) return false;
            s.backgroundDirty = true;
            return true;
        default:
            return false;
    }
}

void X11ComposedGrab::rebuildTree() {
    Display* d = display_;
    State& s = *state_;
    s.treeDirty = false;
    std::map<Window, State::Top> old;
    for (State::Top& t : s.tops) old[t.id] = t;
    s.tops.clear();
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, s.root, &rootReturn, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, children[i], &a)) continue;
            State::Top t;
            auto was = old.find(children[i]);
            if (was != old.end()) {
                t = was->second;
                old.erase(was);
            }
            t.id = children[i];
            t.inside = {a.x + a.border_width, a.y + a.border_width, a.width, a.height};
            t.shown = a.map_state == IsViewable && a.c_class == InputOutput;
            if (t.picture && (t.depth != a.depth || t.visual != a.visual)) {
                XRenderFreePicture(d, t.picture);
                t.picture = 0;
            }
            t.depth = a.depth;
            t.visual = a.visual;
            const bool excluded = excluded_.count(static_cast<uint32_t>(t.id)) != 0;
            if (a.c_class == InputOutput && !excluded && !t.damage) {
                t.damage = XDamageCreate(d, t.id, XDamageReportNonEmpty);
            } else if (excluded && t.damage) {
                XDamageDestroy(d, t.damage);
                t.damage = 0;
            }
            s.tops.push_back(t);
        }
        if (children) XFree(children);
    }
    // Windows no longer the root's children (reparented, or gone unseen).
    for (auto& [id, t] : old) {
        if (t.picture) XRenderFreePicture(d, t.picture);
        if (t.damage) XDamageDestroy(d, t.damage);
    }
}

void X11ComposedGrab::readBackground() {
    Display* d = display_;
    State& s = *state_;
    s.backgroundDirty = false;
    if (s.backgroundPicture) XRenderFreePicture(d, s.backgroundPicture);
    s.backgroundPicture = 0;
    s.background = 0;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, s.root, s.rootPmap, 0, 1, False, XA_PIXMAP, &type, &format, &items, &after, &data) ==
            Success &&
        type == XA_PIXMAP && format == 32 && items == 1 && data) {
        s.background = static_cast<Pixmap>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    if (!s.background) return;
    XRenderPictureAttributes pa{};
    pa.repeat = RepeatNormal;
    s.backgroundPicture = XRenderCreatePicture(d, s.background, s.rootFormat, CPRepeat, &pa);
}

unsigned long X11ComposedGrab::compose(int64_t x, int64_t y, int64_t w, int64_t h) {
    if (conn_.lost() || w <= 0 || h <= 0) return 0;
    Display* d = display_;
    State& s = *state_;
    X11Connection::takeError();
    if (s.treeDirty) rebuildTree();
    if (s.backgroundDirty) readBackground();
    if (!s.pixmap || s.pw != w || s.ph != h) {
        if (s.target) XRenderFreePicture(d, s.target);
        if (s.pixmap) XFreePixmap(d, s.pixmap);
        s.pixmap = XCreatePixmap(d, s.root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                 static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
        s.target = XRenderCreatePicture(d, s.pixmap, s.rootFormat, 0, nullptr);
        s.pw = w;
        s.ph = h;
    }
    const XRenderColor black{0, 0, 0, 0xFFFF};
    XRenderFillRectangle(d, PictOpSrc, s.target, &black, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (s.backgroundPicture)
        XRenderComposite(d, PictOpSrc, s.backgroundPicture, None, s.target, static_cast<int>(x), static_cast<int>(y), 0,
                         0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    const Rect area{x, y, w, h};
    for (State::Top& t : s.tops) {
        if (!t.shown || excluded_.count(static_cast<uint32_t>(t.id)) != 0) continue;
        const Rect part = intersect(t.inside, area);
        if (part.empty()) continue;
        if (!t.picture) {
            XRenderPictFormat* format = XRenderFindVisualFormat(d, t.visual);
            if (!format) continue;
            XRenderPictureAttributes pa{};
            pa.subwindow_mode = IncludeInferiors;
            t.picture = XRenderCreatePicture(d, t.id, format, CPSubwindowMode, &pa);
        }
        // A window with an alpha channel is laid over what is under it; others replace it.
        XRenderComposite(d, t.depth == 32 ? PictOpOver : PictOpSrc, t.picture, None, s.target,
                         static_cast<int>(part.x - t.inside.x), static_cast<int>(part.y - t.inside.y), 0, 0,
                         static_cast<int>(part.x - x), static_cast<int>(part.y - y), static_cast<unsigned>(part.w),
                         static_cast<unsigned>(part.h));
    }
    XSync(d, False);
    if (X11Connection::takeError() != 0) {
        // A window that went between the listing and the drawing, or a background pixmap freed
        // by its owner: both are read again, and the next picture is whole.
        s.treeDirty = true;
        s.backgroundDirty = true;
    }
    return conn_.lost() ? 0 : s.pixmap;
}

}  // namespace qxvell
