#include "QXVell/shell/platform/Span.h"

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

class GdkMonitors : public MonitorProvider {
public:
    class ScreenWatch : public Watch {
    public:
        ScreenWatch(GdkScreen* screen, std::function<void()> changed) : screen_(screen), changed_(std::move(changed)) {
            g_object_ref(screen_);
            handler_ = g_signal_connect(screen_, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer self) {
                                            static_cast<ScreenWatch*>(self)->changed_();
                                        }),
                                        this);
        }
        ~ScreenWatch() override {
            g_signal_handler_disconnect(screen_, handler_);
            g_object_unref(screen_);
        }

    private:
        GdkScreen* screen_;
        std::function<void()> changed_;
        gulong handler_ = 0;
    };

    std::vector<Span::Monitor> monitors() override {
        std::vector<Span::Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle r{};
            gdk_monitor_get_geometry(monitor, &r);
            out.push_back({{r.x, r.y, r.width, r.height},
                           double(gdk_monitor_get_scale_factor(monitor)),
                           bool(gdk_monitor_is_primary(monitor))});
        }
        return out;
    }

    std::unique_ptr<Watch> watch(std::function<void()> changed) override {
        GdkScreen* screen = gdk_screen_get_default();
        if (!screen) return nullptr;
        return std::make_unique<ScreenWatch>(screen, std::move(changed));
    }
};

}  // namespace

std::shared_ptr<MonitorProvider> MonitorProvider::gdk() { return std::make_shared<GdkMonitors>(); }

}  // namespace qxvell
