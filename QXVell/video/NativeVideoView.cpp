#include "QXVell/video/NativeVideoView.h"

#include <gtk/gtk.h>

#include <deque>
#include <mutex>
#include <utility>

namespace qxvell {

// Shared by the view and its widget: the widget's handlers use it for as long as the widget lives,
// whichever of the two goes first.
struct NativeVideoView::State {
    std::mutex lock;
    // Pictures not yet due, oldest first; due time 0 is due at once.
    std::deque<std::pair<double, std::shared_ptr<const BgraPicture>>> pending;
    // Main thread.
    std::shared_ptr<const BgraPicture> current;
    std::optional<Clip> clip;
};

namespace {

const char* const kStateKey = "qxvell-native-video";

NativeVideoView::State* stateOf(GtkWidget* widget) {
    auto* held = static_cast<std::shared_ptr<NativeVideoView::State>*>(g_object_get_data(G_OBJECT(widget), kStateKey));
    return held ? held->get() : nullptr;
}

gboolean tick(GtkWidget* widget, GdkFrameClock* clock, gpointer) {
    NativeVideoView::State* state = stateOf(widget);
    if (!state) return G_SOURCE_CONTINUE;
    // The frame clock's time is CLOCK_MONOTONIC, the clock the surface paces on.
    const double now = double(gdk_frame_clock_get_frame_time(clock)) / 1e6;
    std::shared_ptr<const BgraPicture> due;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        while (!state->pending.empty() && state->pending.front().first <= now) {
            due = std::move(state->pending.front().second);
            state->pending.pop_front();
        }
    }
    if (due) {
        state->current = std::move(due);
        gtk_widget_queue_draw(widget);
    }
    return G_SOURCE_CONTINUE;
}

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer) {
    NativeVideoView::State* state = stateOf(widget);
    if (!state || !state->current) return FALSE;
    const BgraPicture& picture = *state->current;
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    if (width <= 0 || height <= 0 || picture.width <= 0 || picture.height <= 0) return FALSE;
    cairo_save(cr);
    if (state->clip) {
        cairo_rectangle(cr, state->clip->x, state->clip->y, state->clip->width, state->clip->height);
        cairo_clip(cr);
    }
    cairo_surface_t* image = cairo_image_surface_create_for_data(const_cast<uint8_t*>(picture.pixels.data()),
                                                                 CAIRO_FORMAT_RGB24, picture.width, picture.height,
                                                                 picture.stride);
    // The picture fills the view exactly; its aspect ratio is the page's business.
    cairo_scale(cr, double(width) / picture.width, double(height) / picture.height);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
    return FALSE;
}

// The widget's own window stays under the web view's, which a newly shown window would cover.
void lower(GtkWidget* widget, gpointer) {
    if (GdkWindow* window = gtk_widget_get_window(widget)) gdk_window_lower(window);
}

}  // namespace

std::shared_ptr<NativeVideoView> NativeVideoView::create() {
    std::shared_ptr<NativeVideoView> view(new NativeVideoView());
    view->state_ = std::make_shared<State>();
    GtkWidget* area = gtk_drawing_area_new();
    g_object_ref_sink(area);
    g_object_set_data_full(G_OBJECT(area), kStateKey, new std::shared_ptr<State>(view->state_),
                           +[](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    gtk_widget_set_can_focus(area, FALSE);
    gtk_widget_set_no_show_all(area, TRUE);
    g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
    g_signal_connect_after(area, "realize", G_CALLBACK(lower), nullptr);
    g_signal_connect_after(area, "map", G_CALLBACK(lower), nullptr);
    gtk_widget_add_tick_callback(area, tick, nullptr, nullptr);
    view->widget_ = area;
    return view;
}

NativeVideoView::~NativeVideoView() {
    GtkWidget* area = widget_;
    // The last holder may be a surface's queue; the widget goes on the main thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            g_object_unref(static_cast<GtkWidget*>(data));
            return G_SOURCE_REMOVE;
        },
        area, nullptr);
}

void NativeVideoView::present(std::shared_ptr<const BgraPicture> picture, double dueSeconds) {
    std::lock_guard<std::mutex> guard(state_->lock);
    // A hidden view does not tick: only the newest few wait.
    if (state_->pending.size() >= kPendingMax) state_->pending.pop_front();
    state_->pending.emplace_back(dueSeconds, std::move(picture));
}

void NativeVideoView::setHidden(bool hidden) {
    if (hidden == !gtk_widget_get_visible(widget_)) return;
    if (hidden) {
        gtk_widget_hide(widget_);
    } else {
        gtk_widget_show(widget_);
    }
}

void NativeVideoView::remove() {
    if (GtkWidget* parent = gtk_widget_get_parent(widget_)) gtk_container_remove(GTK_CONTAINER(parent), widget_);
}

void NativeVideoView::setClip(std::optional<Clip> clip) {
    state_->clip = clip;
    gtk_widget_queue_draw(widget_);
}

std::shared_ptr<const BgraPicture> NativeVideoView::shown() const { return state_->current; }

}  // namespace qxvell
