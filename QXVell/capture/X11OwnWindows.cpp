#include "QXVell/capture/X11OwnWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>

#include "QXVell/capture/X11Connection.h"

namespace qxvell {

namespace {

// How deep below a top-level window its owner's id is looked for: a frame, the client inside it,
// and one more level for window managers that put a plate between them.
constexpr int kSearchDepth = 3;
// Inner windows looked at per top-level window, at most.
constexpr unsigned kSearchWidth = 64;

struct Top {
    Window id = 0;
    MaskPixels rect;
    bool opaque = true;
};

}  // namespace

X11OwnWindows::X11OwnWindows(Display* display, uint32_t pid) : display_(display), pid_(pid) {
    root_ = DefaultRootWindow(display_);
    pidAtom_ = XInternAtom(display_, "_NET_WM_PID", False);
}

void X11OwnWindows::watch() {
    XWindowAttributes attributes;
    long mask = 0;
    if (XGetWindowAttributes(display_, root_, &attributes)) mask = attributes.your_event_mask;
    XSelectInput(display_, root_, mask | SubstructureNotifyMask);
    dirty_ = true;
}

void X11OwnWindows::setIgnored(std::set<uint32_t> ids) {
    if (ids == ignored_) return;
    ignored_ = std::move(ids);
    dirty_ = true;
}

void X11OwnWindows::handleEvent(const XEvent& event) {
    switch (event.type) {
        case CreateNotify:
            if (event.xcreatewindow.parent != root_) return;
            known_.erase(event.xcreatewindow.window);
            break;
        case DestroyNotify:
            if (event.xdestroywindow.event != root_) return;
            known_.erase(event.xdestroywindow.window);
            break;
        case MapNotify:
            // A window manager maps its frame once the client is inside: who owns it is asked anew.
            if (event.xmap.event != root_) return;
            known_.erase(event.xmap.window);
            break;
        case ReparentNotify:
            if (event.xreparent.event != root_) return;
            known_.erase(event.xreparent.window);
            known_.erase(event.xreparent.parent);
            break;
        case UnmapNotify:
            if (event.xunmap.event != root_) return;
            break;
        case ConfigureNotify:
            if (event.xconfigure.event != root_) return;
            break;
        case GravityNotify:
            if (event.xgravity.event != root_) return;
            break;
        case CirculateNotify:
            if (event.xcirculate.event != root_) return;
            break;
        default:
            return;
    }
    dirty_ = true;
}

bool X11OwnWindows::isOwn(unsigned long window, int depth) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool own = false;
    if (XGetWindowProperty(display_, window, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        own = type == XA_CARDINAL && format == 32 && count == 1 &&
              static_cast<uint32_t>(*reinterpret_cast<unsigned long*>(data)) == pid_;
        XFree(data);
        if (count == 1) return own;  // a window that names its process is decided by it
    } else if (data) {
        XFree(data);
    }
    if (depth >= kSearchDepth) return false;
    Window rootOut = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display_, window, &rootOut, &parent, &children, &n)) return false;
    for (unsigned i = 0; i < n && i < kSearchWidth && !own; ++i) own = isOwn(children[i], depth + 1);
    if (children) XFree(children);
    return own;
}

void X11OwnWindows::refresh() {
    dirty_ = false;
    rects_.clear();
    X11Connection::takeError();
    Window rootOut = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display_, root_, &rootOut, &parent, &children, &n)) {
        // Nothing to read it from: asked again at the next picture.
        dirty_ = true;
        return;
    }
    const MaskPixels screen{0, 0, DisplayWidth(display_, DefaultScreen(display_)),
                            DisplayHeight(display_, DefaultScreen(display_))};
    std::vector<Top> shown;  // bottom to top
    std::vector<size_t> ours;
    std::set<unsigned long> present;
    for (unsigned i = 0; i < n; ++i) {
        const Window w = children[i];
        present.insert(w);
        if (ignored_.count(static_cast<uint32_t>(w))) continue;
        XWindowAttributes a;
        if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable || a.c_class != InputOutput) continue;
        const int64_t border = a.border_width;
        Top top{w, {a.x, a.y, a.width + 2 * border, a.height + 2 * border}, true};
        // A window with an alpha channel may let what is under it through.
        top.opaque = a.depth != 32;
        auto known = known_.find(w);
        if (known == known_.end()) known = known_.emplace(w, isOwn(w, 0)).first;
        if (known->second) ours.push_back(shown.size());
        shown.push_back(top);
    }
    if (children) XFree(children);
    // Windows that went without an event seen here (before the watch began) are forgotten.
    std::erase_if(known_, [&](const auto& entry) { return !present.count(entry.first); });
    for (const size_t i : ours) {
        const Top& mine = shown[i];
        const int64_t x0 = std::max(mine.rect.x, screen.x), y0 = std::max(mine.rect.y, screen.y);
        const int64_t x1 = std::min(mine.rect.x + mine.rect.w, screen.w);
        const int64_t y1 = std::min(mine.rect.y + mine.rect.h, screen.h);
        if (x1 <= x0 || y1 <= y0) continue;
        std::vector<MaskPixels> covers;
        for (size_t j = i + 1; j < shown.size(); ++j) {
            if (!shown[j].opaque || std::find(ours.begin(), ours.end(), j) != ours.end()) continue;
            covers.push_back(shown[j].rect);
        }
        const auto parts = visibleParts({x0, y0, x1 - x0, y1 - y0}, covers);
        rects_.insert(rects_.end(), parts.begin(), parts.end());
    }
    // A window that went between the list and its questions is simply not there any more.
    X11Connection::takeError();
}

const std::vector<MaskPixels>& X11OwnWindows::rects() {
    if (dirty_) refresh();
    return rects_;
}

std::vector<MaskPixels> X11OwnWindows::visibleParts(const MaskPixels& rect, const std::vector<MaskPixels>& covers,
                                                    size_t maxPieces) {
    std::vector<MaskPixels> pieces;
    if (rect.w >= 1 && rect.h >= 1) pieces.push_back(rect);
    for (const MaskPixels& c : covers) {
        if (pieces.empty() || pieces.size() > maxPieces) break;
        std::vector<MaskPixels> next;
        for (const MaskPixels& p : pieces) {
            const int64_t ix = std::max(p.x, c.x), iy = std::max(p.y, c.y);
            const int64_t ix1 = std::min(p.x + p.w, c.x + c.w), iy1 = std::min(p.y + p.h, c.y + c.h);
            if (ix1 <= ix || iy1 <= iy) {
                next.push_back(p);
                continue;
            }
            const int64_t px1 = p.x + p.w, py1 = p.y + p.h;
            if (p.y < iy) next.push_back({p.x, p.y, p.w, iy - p.y});
            if (py1 > iy1) next.push_back({p.x, iy1, p.w, py1 - iy1});
            if (p.x < ix) next.push_back({p.x, iy, ix - p.x, iy1 - iy});
            if (px1 > ix1) next.push_back({ix1, iy, px1 - ix1, iy1 - iy});
        }
        pieces = std::move(next);
    }
    return pieces;
}

}  // namespace qxvell
