#include "QXVell/input/X11Cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <mutex>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11Displays.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/link/DisplayGeometry.h"

namespace qxvell {

namespace {

constexpr uint64_t kOffset = 0xcbf29ce484222325ull, kPrime = 0x100000001b3ull;
constexpr size_t kMaxIds = 48;
// Without a display the pointer is asked for every frame: the display is tried again this often.
constexpr int64_t kReopenMs = 1000;

uint32_t fold(uint64_t g) {
    const uint32_t f = static_cast<uint32_t>(g >> 32) ^ static_cast<uint32_t>(g & 0xFFFFFFFFull);
    return f == 0 ? 1 : f;
}

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * kPrime; }

void logVisibilityOnce() {
    static std::once_flag once;
    std::call_once(once, [] { Log::write("[被控] X11 报不出光标是否显示：光标一律按显示着报"); });
}

}  // namespace

X11Cursor::X11Cursor(std::string displayName) : displayName_(std::move(displayName)) {}

X11Cursor::~X11Cursor() = default;

uint32_t X11Cursor::fingerprint(const Shape& s) {
    uint64_t h = kOffset;
    h = mix(h, static_cast<uint64_t>(s.width));
    h = mix(h, static_cast<uint64_t>(s.height));
    h = mix(h, static_cast<uint64_t>(s.hotX * 16));
    h = mix(h, static_cast<uint64_t>(s.hotY * 16));
    h = mix(h, static_cast<uint64_t>(s.width * 16));
    // Pixels in pairs as 8-byte little-endian words, an odd last one alone.
    size_t i = 0;
    for (; i + 1 < s.argb.size(); i += 2) h = mix(h, static_cast<uint64_t>(s.argb[i]) | (static_cast<uint64_t>(s.argb[i + 1]) << 32));
    if (i < s.argb.size())
        for (int b = 0; b < 4; ++b) h = mix(h, (s.argb[i] >> (8 * b)) & 0xFF);
    return fold(h);
}

std::optional<CursorImage> X11Cursor::render(const Shape& s) {
    if (s.width < 1 || s.height < 1 || s.argb.size() != static_cast<size_t>(s.width * s.height)) return std::nullopt;
    const int64_t w = std::min<int64_t>(s.width, 256), h = std::min<int64_t>(s.height, 256);
    CursorImage img;
    img.width = w;
    img.height = h;
    img.hotX = std::clamp<int64_t>(s.hotX, 0, w - 1);
    img.hotY = std::clamp<int64_t>(s.hotY, 0, h - 1);
    img.bgra.resize(static_cast<size_t>(w * h * 4));
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            const uint32_t p = s.argb[static_cast<size_t>(y * s.width + x)];
            const uint32_t a = p >> 24;
            uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            if (a >= 1 && a <= 254) {
                r = std::min<uint32_t>(255, r * 255 / a);
                g = std::min<uint32_t>(255, g * 255 / a);
                b = std::min<uint32_t>(255, b * 255 / a);
            }
            uint8_t* o = img.bgra.data() + (y * w + x) * 4;
            o[0] = static_cast<uint8_t>(b);
            o[1] = static_cast<uint8_t>(g);
            o[2] = static_cast<uint8_t>(r);
            o[3] = static_cast<uint8_t>(a);
        }
    }
    return img;
}

bool X11Cursor::connected() {
    if (conn_ && !conn_->lost()) return true;
    conn_.reset();
    const int64_t now = Clock::ms();
    if (now - openedAt_ < kReopenMs) return false;
    openedAt_ = now;
    conn_ = X11Connection::open(displayName_);
    if (!conn_) return false;
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(conn_->display(), &eventBase, &errorBase)) {
        conn_.reset();
        return false;
    }
    return true;
}

void X11Cursor::refresh() {
    const int64_t now = Clock::ms();
    if (now - sampledAt_ <= 11 && shape_) return;
    sampledAt_ = now;
    logVisibilityOnce();
    XFixesCursorImage* ci = XFixesGetCursorImage(conn_->display());
    if (!ci) return;
    Shape s;
    s.width = ci->width;
    s.height = ci->height;
    s.hotX = ci->xhot;
    s.hotY = ci->yhot;
    s.argb.resize(static_cast<size_t>(s.width * s.height));
    for (size_t i = 0; i < s.argb.size(); ++i) s.argb[i] = static_cast<uint32_t>(ci->pixels[i]);
    XFree(ci);
    if (s.width < 1 || s.height < 1) return;
    const uint32_t f = fingerprint(s);
    if (f != fingerprint_ || !shape_) {
        fingerprint_ = f;
        shape_ = std::move(s);
    }
}

uint32_t X11Cursor::shapeId() {
    const uint64_t s = 100;  // scale 1: X11 pictures are in pixels
    const uint32_t id = fold(mix(mix(kOffset, fingerprint_), s));
    if (!images_.count(id) && !pending_.count(id)) {
        pending_[id] = *shape_;
        order_.push_back(id);
        while (order_.size() > kMaxIds) {
            images_.erase(order_.front());
            pending_.erase(order_.front());
            order_.erase(order_.begin());
        }
    }
    return id;
}

std::optional<CursorSample> X11Cursor::sample(const MonitorInfo& monitor, bool secure) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!connected()) return std::nullopt;
    Display* d = conn_->display();
    auto info = X11Displays::info(d, monitor.platformId);
    if (!info) {
        const auto all = X11Displays::query(d);
        if (all.empty()) return std::nullopt;
        info = all.front();
    }
    Window rootReturn = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &rootReturn, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    refresh();
    if (fingerprint_ == 0 || !shape_) return std::nullopt;
    CursorSample out;
    out.shape = shapeId();
    DisplayGeometry g;
    g.minX = static_cast<double>(info->x);
    g.minY = static_cast<double>(info->y);
    g.scale = 1;
    g.pixelWidth = static_cast<int>(info->w);
    g.pixelHeight = static_cast<int>(info->h);
    const auto [nx, ny] = g.normalize(rx, ry);
    out.x = nx;
    out.y = ny;
    // X11 cannot tell whether the pointer is hidden: it is always reported as shown.
    const bool visible = true;
    const bool inside = rx >= info->x && rx < info->x + info->w && ry >= info->y && ry < info->y + info->h;
    out.visible = (!secure && !visible) ? 0 : (inside ? 1 : 2);
    return out;
}

std::optional<CursorImage> X11Cursor::image(uint32_t shape) {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = images_.find(shape); it != images_.end()) return it->second;
    auto it = pending_.find(shape);
    if (it == pending_.end()) return std::nullopt;
    auto img = render(it->second);
    if (!img) return std::nullopt;
    images_[shape] = *img;
    pending_.erase(it);
    return img;
}

}  // namespace qxvell
