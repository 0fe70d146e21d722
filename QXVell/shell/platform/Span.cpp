#include "QXVell/shell/platform/Span.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace qxvell {

namespace Span {

std::vector<Rect> frames(const std::vector<Monitor>& monitors) {
    std::vector<Rect> out;
    for (const auto& m : monitors) out.push_back(m.frame);
    return out;
}

Rect allScreens(const std::vector<Monitor>& monitors) {
    if (monitors.empty()) return {};
    int left = monitors[0].frame.x, top = monitors[0].frame.y;
    int right = left + monitors[0].frame.width, bottom = top + monitors[0].frame.height;
    for (const auto& m : monitors) {
        left = std::min(left, m.frame.x);
        top = std::min(top, m.frame.y);
        right = std::max(right, m.frame.x + m.frame.width);
        bottom = std::max(bottom, m.frame.y + m.frame.height);
    }
    return {left, top, right - left, bottom - top};
}

bool wantsSplit(const std::vector<Monitor>& monitors) {
    std::set<double> scales;
    for (const auto& m : monitors) scales.insert(m.scale);
    return monitors.size() >= 2 && scales.size() > 1;
}

namespace {

Rect intersection(const Rect& a, const Rect& b) {
    const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

int64_t rounded(double v) { return int64_t(std::llround(v)); }

}  // namespace

std::optional<size_t> monitorOf(const Rect& window, const std::vector<Monitor>& monitors) {
    std::optional<size_t> best;
    int64_t bestArea = 0;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const Rect r = intersection(window, monitors[i].frame);
        const int64_t area = int64_t(r.width) * r.height;
        if (area > bestArea) {
            bestArea = area;
            best = i;
        }
    }
    if (best) return best;
    for (size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].primary) return i;
    if (!monitors.empty()) return 0;
    return std::nullopt;
}

JSON::Value monitorList(const std::vector<Monitor>& monitors, const Rect& content, const Rect& window,
                        double windowScale, bool split) {
    struct Entry {
        int64_t x, y, w, h;
        double scale;
    };
    std::vector<Entry> entries;
    const auto own = split ? monitorOf(window, monitors) : std::nullopt;
    for (size_t i = 0; i < monitors.size(); ++i) {
        Rect r = monitors[i].frame;
        if (own && *own == i) {
            const Rect covered = intersection(window, r);
            if (covered.width > 0 && covered.height > 0) r = covered;
        }
        entries.push_back({rounded((r.x - content.x) * windowScale), rounded((r.y - content.y) * windowScale),
                           rounded(r.width * windowScale), rounded(r.height * windowScale), monitors[i].scale});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    JSON::Value list = JSON::Value::array();
    for (const auto& e : entries) {
        // Whole scales, the only ones X11 has, read as whole numbers.
        const JSON::Value scale = e.scale == std::floor(e.scale) ? JSON::Value(int64_t(e.scale)) : JSON::Value(e.scale);
        list.push(JSON::Value::object({{"x", e.x}, {"y", e.y}, {"w", e.w}, {"h", e.h}, {"scale", scale}}));
    }
    return list;
}

}  // namespace Span

namespace {

// The X server's RandR monitors, as the capture lists them: unlike the toolkit's own list, this one
// holds monitors that have no output of their own.
class RandrMonitors : public MonitorProvider {
public:
    // The server reports a monitor set or deleted as a change of the root window's configuration.
    class RootWatch : public Watch {
    public:
        explicit RootWatch(std::function<void()> changed) : changed_(std::move(changed)) {
            root_ = gdk_get_default_root_window();
            gdk_window_set_events(root_, GdkEventMask(gdk_window_get_events(root_) | GDK_STRUCTURE_MASK));
            gdk_window_add_filter(root_, filter, this);
        }
        ~RootWatch() override {
            gdk_window_remove_filter(root_, filter, this);
            if (idle_) g_source_remove(idle_);
        }

    private:
        static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
            auto* self = static_cast<RootWatch*>(data);
            const auto* event = static_cast<const XEvent*>(xevent);
            // Handled once the burst of events is over, outside the toolkit's event processing.
            if (event->type == ConfigureNotify && !self->idle_) {
                self->idle_ = g_idle_add(
                    [](gpointer watch) -> gboolean {
                        auto* w = static_cast<RootWatch*>(watch);
                        w->idle_ = 0;
                        w->changed_();
                        return G_SOURCE_REMOVE;
                    },
                    self);
            }
            return GDK_FILTER_CONTINUE;
        }

        GdkWindow* root_ = nullptr;
        std::function<void()> changed_;
        guint idle_ = 0;
    };

    std::vector<Span::Monitor> monitors() override {
        std::vector<Span::Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) return out;
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        GdkWindow* root = gdk_get_default_root_window();
        // One scale for the whole server; the toolkit's units are device pixels divided by it.
        const int scale = std::max(1, gdk_window_get_scale_factor(root));
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(x, GDK_WINDOW_XID(root), True, &count);
        for (int i = 0; i < count; ++i) {
            const auto& m = list[i];
            out.push_back({{m.x / scale, m.y / scale, m.width / scale, m.height / scale}, double(scale), bool(m.primary)});
        }
        if (list) XRRFreeMonitors(list);
        return out;
    }

    std::unique_ptr<Watch> watch(std::function<void()> changed) override {
        if (!gdk_get_default_root_window()) return nullptr;
        return std::make_unique<RootWatch>(std::move(changed));
    }
};

}  // namespace

std::shared_ptr<MonitorProvider> MonitorProvider::randr() { return std::make_shared<RandrMonitors>(); }

}  // namespace qxvell
