#include "QXVell/shell/NativeVideoBridge.h"

#include <gtk/gtk.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "QXVell/shell/MainThread.h"
#include "QXVell/video/NativeVideoCoordinator.h"
#include "QXVell/video/NativeVideoSurface.h"
#include "QXVell/video/NativeVideoView.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

const char* const kLightKey = "qxvell-video-light";

GWeakRef* weakRef(void* held) { return static_cast<GWeakRef*>(held); }

// Each value of "frames" must be an object for the list to count.
std::vector<JSON::Value> framesOf(const JSON::Value& args) {
    const auto frames = JSON::value(args, "frames");
    if (!frames || !frames->isArray()) return {};
    std::vector<JSON::Value> out = frames->elements();
    for (const auto& element : out) {
        if (!element.isObject()) return {};
    }
    return out;
}

}  // namespace

NativeVideoBridge::Rect NativeVideoBridge::align(Rect rect, double scale) {
    if (!(scale > 0)) return rect;
    const auto snap = [scale](double value) { return std::round(value * scale) / scale; };
    rect.x = snap(rect.x);
    rect.y = snap(rect.y);
    rect.width = std::max(snap(rect.width), 1 / scale);
    rect.height = std::max(snap(rect.height), 1 / scale);
    return rect;
}

std::shared_ptr<NativeVideoBridge> NativeVideoBridge::create(const std::shared_ptr<VellHost>& host, GtkWidget* videoHost,
                                                             std::shared_ptr<NativeVideoCoordinator> coordinator,
                                                             OnReady onReady) {
    return std::shared_ptr<NativeVideoBridge>(
        new NativeVideoBridge(host, videoHost, std::move(coordinator), std::move(onReady)));
}

NativeVideoBridge::NativeVideoBridge(const std::shared_ptr<VellHost>& host, GtkWidget* videoHost,
                                     std::shared_ptr<NativeVideoCoordinator> coordinator, OnReady onReady)
    : host_(host), videoHost_(new GWeakRef), coordinator_(std::move(coordinator)), onReady_(std::move(onReady)) {
    g_weak_ref_init(weakRef(videoHost_), videoHost);
    std::weak_ptr<VellHost> weak = host;
    requestKeyFrame = [weak](int64_t slot) {
        if (auto held = weak.lock()) held->viewer()->requestKeyFrame(slot);
    };
}

NativeVideoBridge::~NativeVideoBridge() {
    teardown();
    g_weak_ref_clear(weakRef(videoHost_));
    delete weakRef(videoHost_);
}

void NativeVideoBridge::paintBackdrop(GtkWidget* videoHost, cairo_t* cr) {
    if (g_object_get_data(G_OBJECT(videoHost), kLightKey)) {
        cairo_set_source_rgb(cr, 0.91, 0.93, 0.94);
    } else {
        cairo_set_source_rgb(cr, 0.03, 0.06, 0.10);
    }
    // Not under a picture that covers its whole widget: that area is painted again with every
    // picture, and the backdrop there would be painted over at once.
    cairo_save(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    const int width = gtk_widget_get_allocated_width(videoHost), height = gtk_widget_get_allocated_height(videoHost);
    cairo_rectangle(cr, 0, 0, width, height);
    GList* children = gtk_container_get_children(GTK_CONTAINER(videoHost));
    for (GList* child = children; child; child = child->next) {
        GtkWidget* widget = GTK_WIDGET(child->data);
        if (!NativeVideoView::paintsAllOf(widget)) continue;
        // The layout's children are placed in its scrolled bin window; the backdrop is drawn in
        // the layout's own coordinates, so their offsets cancel only when it is not scrolled.
        GtkAllocation box;
        gtk_widget_get_allocation(widget, &box);
        const int x = box.x - int(gtk_adjustment_get_value(gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(videoHost))));
        const int y = box.y - int(gtk_adjustment_get_value(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(videoHost))));
        cairo_rectangle(cr, x, y, box.width, box.height);
    }
    g_list_free(children);
    cairo_fill(cr);
    cairo_restore(cr);
}

std::shared_ptr<NativeVideoSurface> NativeVideoBridge::surface(int64_t slot) const {
    const auto found = surfaces_.find(slot);
    return found == surfaces_.end() ? nullptr : found->second.surface;
}

std::shared_ptr<NativeVideoView> NativeVideoBridge::view(int64_t slot) const {
    const auto found = surfaces_.find(slot);
    return found == surfaces_.end() ? nullptr : found->second.view;
}

void NativeVideoBridge::remove(int64_t slot, Entry& entry) {
    coordinator_->detach(windowName_, slot, entry.surface.get());
    entry.surface->stop();
}

void NativeVideoBridge::teardown() {
    for (auto& [slot, entry] : surfaces_) remove(slot, entry);
    surfaces_.clear();
}

std::optional<JSON::Value> NativeVideoBridge::handle(const JSON::Value& args) {
    auto host = host_.lock();
    GtkWidget* videoHost = static_cast<GtkWidget*>(g_weak_ref_get(weakRef(videoHost_)));
    if (!host || !videoHost) {
        if (videoHost) g_object_unref(videoHost);
        return std::nullopt;
    }

    std::string name = JSON::string(args, "windowId", "");
    if (name == "main") name.clear();
    if (name != windowName_) {
        teardown();
        windowName_ = name;
    }

    const bool light = JSON::bool_(args, "light", false);
    if (isLightTheme_ != light) {
        isLightTheme_ = light;
        g_object_set_data(G_OBJECT(videoHost), kLightKey, light ? GINT_TO_POINTER(1) : nullptr);
        gtk_widget_queue_draw(videoHost);
    }

    const std::vector<JSON::Value> frames = framesOf(args);
    std::set<int64_t> wanted;
    for (const auto& element : frames) {
        const int64_t slot = JSON::int_(element, "slot", -1);
        if (slot >= 0) wanted.insert(slot);
    }
    for (auto it = surfaces_.begin(); it != surfaces_.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        remove(it->first, it->second);
        it = surfaces_.erase(it);
    }

    JSON::Value placed = JSON::Value::array();
    const double scale = double(gtk_widget_get_scale_factor(videoHost));
    for (const auto& element : frames) {
        const int64_t slot = JSON::int_(element, "slot", -1);
        const Rect asked{JSON::double_(element, "x", 0), JSON::double_(element, "y", 0), JSON::double_(element, "w", 0),
                         JSON::double_(element, "h", 0)};
        const bool finite = std::isfinite(asked.x) && std::isfinite(asked.y) && std::isfinite(asked.width) &&
                            std::isfinite(asked.height);
        if (slot < 0 || slot > 65535 || !finite || !(asked.width > 0) || asked.width > kMaxSide ||
            !(asked.height > 0) || asked.height > kMaxSide)
            continue;
        bool needKey = false;
        auto found = surfaces_.find(slot);
        if (found != surfaces_.end()) {
            needKey = found->second.surface->leaveDrawModeForPlacement();
        } else {
            found = surfaces_.emplace(slot, Entry{}).first;
            makeSurface(slot, videoHost, found->second);
            needKey = true;
        }
        Entry& entry = found->second;
        place(entry, align(asked, scale), videoHost);
        applyClip(element, entry);
        if (needKey && requestKeyFrame) requestKeyFrame(slot);
        placed.push(entry.surface->stats());
    }
    g_object_unref(videoHost);
    return JSON::Value::object({{"supported", true}, {"surfaces", placed}});
}

std::shared_ptr<NativeVideoSurface> NativeVideoBridge::makeSurface(int64_t slot, GtkWidget* videoHost, Entry& entry) {
    entry.view = NativeVideoView::create();
    NativeVideoSurface::Environment environment;
    environment.display = entry.view;
    environment.onMain = [](std::function<void()> work) { MainThread::post(std::move(work)); };
    std::weak_ptr<VellHost> host = host_;
    // The bridge may go before its surfaces' last packets: the callbacks hold what they use.
    auto request = requestKeyFrame;
    entry.surface = NativeVideoSurface::create(
        slot,
        [host, slot](uint32_t stamp) {
            if (auto held = host.lock()) held->viewer()->ackFrame(slot, stamp);
        },
        [request, slot] {
            if (request) request(slot);
        },
        [onReady = onReady_, slot](bool ready) {
            if (onReady) onReady(slot, ready);
        },
        std::move(environment));
    gtk_layout_put(GTK_LAYOUT(videoHost), entry.view->widget(), 0, 0);
    coordinator_->attach(windowName_, slot, entry.surface);
    return entry.surface;
}

void NativeVideoBridge::place(Entry& entry, const Rect& rect, GtkWidget* videoHost) {
    if (entry.frame == rect) return;
    entry.frame = rect;
    GtkWidget* widget = entry.view->widget();
    // The layer's coordinates are whole logical pixels.
    gtk_layout_move(GTK_LAYOUT(videoHost), widget, int(std::lround(rect.x)), int(std::lround(rect.y)));
    gtk_widget_set_size_request(widget, std::max(1, int(std::lround(rect.width))),
                                std::max(1, int(std::lround(rect.height))));
}

void NativeVideoBridge::applyClip(const JSON::Value& element, Entry& entry) {
    const double width = entry.frame ? entry.frame->width : 0;
    const double height = entry.frame ? entry.frame->height : 0;
    const auto clip = JSON::value(element, "clip");
    double x = 0, y = 0, w = width, h = height;
    if (clip && clip->isObject()) {
        x = JSON::double_(*clip, "x", 0);
        y = JSON::double_(*clip, "y", 0);
        w = JSON::double_(*clip, "w", width);
        h = JSON::double_(*clip, "h", height);
    }
    // Intersected with the surface's own bounds.
    const double left = std::max(x, 0.0), top = std::max(y, 0.0);
    const double right = std::min(x + w, width), bottom = std::min(y + h, height);
    const bool empty = !(right > left) || !(bottom > top);
    const NativeVideoView::Clip shown{left, top, empty ? 0 : right - left, empty ? 0 : bottom - top};
    const bool full = !empty && std::abs(shown.x) < 0.5 && std::abs(shown.y) < 0.5 &&
                      std::abs(shown.width - width) < 0.5 && std::abs(shown.height - height) < 0.5;
    entry.view->setClip(full ? std::nullopt : std::optional<NativeVideoView::Clip>(shown));
    const bool visible = entry.surface->applyPageState(!full, JSON::bool_(element, "hidden", false));
    entry.view->setHidden(!visible);
}

}  // namespace qxvell
