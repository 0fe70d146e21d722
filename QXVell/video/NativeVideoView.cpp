#include "QXVell/video/NativeVideoView.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "QXVell/video/PictureHandoff.h"
#include "QXVell/video/RecentTimes.h"

namespace qxvell {

// Shared by the view and its widget: the widget's handlers use it for as long as the widget lives,
// whichever of the two goes first.
struct NativeVideoView::State {
    PictureHandoff handoff;
    // The wake at the next due time, on the main context; destroyed with the widget. `lock` keeps a
    // wake set from the surface's queue from crossing one the painter sets after taking.
    std::mutex lock;
    GSource* wake = nullptr;
    // Device pixels of the widget, read by the surface's queue.
    std::atomic<int> width{0}, height{0};
    // Main thread.
    std::shared_ptr<const BgraPicture> current;
    std::optional<Clip> clip;
    // Main thread: the X server has not yet drawn the window's last frame. Without a compositor
    // nothing else tells the window that its frames are on the screen, and frames sent faster than
    // the server draws them would queue up there, each picture later than the one before; so the
    // window paints again once the server has done the last frame (the hand-off holds the picture
    // due meanwhile).
    bool fencePending = false;
    // Main thread: inside a paint of the view's own (not the frame clock's).
    bool paintingNow = false;
    // X11: the connection, the view's own unmapped window and the property changed on it, and the
    // connection's next request serial just after the last fence went out (nothing sent since:
    // no frame to wait for).
    void* xdisplay = nullptr;
    unsigned long fenceWindow = 0;
    unsigned long fenceAtom = 0;
    unsigned long afterFence = 0;
    double fenceSentAt = 0;
    // Main thread: the picture being painted, with its times (seconds), for the stage figures.
    PictureHandoff::Due painting;
    double takenAt = 0;
    // Where a painted picture's time went, in ms: how far ahead of its hand-over it was due (the
    // pacing's lead), from its due time to its painting's start (the wake, a frame in flight),
    // the painting (the window's frame built and its requests sent), and the server's answer to
    // the frame's fence.
    mutable std::mutex figuresLock;
    RecentTimes ahead, dueToPaint, paint, server;
    int64_t paintedDirect = 0, paintedOnClock = 0;
    // The window whose updates wait for the server's answer.
    GdkWindow* frozen = nullptr;
    GdkFrameClock* clock = nullptr;
    gulong afterPaint = 0;

    ~State() {
        if (wake) g_source_unref(wake);
    }
    // Under `lock`: wakes the painter at `due` seconds of the monotonic clock (GLib's own), or never.
    void arm(std::optional<double> due) {
        if (!wake) return;
        g_source_set_ready_time(wake, due ? std::max<gint64>(0, gint64(std::ceil(*due * 1e6))) : -1);
    }
};

namespace {

const char* const kStateKey = "qxvell-native-video";

NativeVideoView::State* stateOf(GtkWidget* widget) {
    auto* held = static_cast<std::shared_ptr<NativeVideoView::State>*>(g_object_get_data(G_OBJECT(widget), kStateKey));
    return held ? held->get() : nullptr;
}

double monotonicNow() { return double(g_get_monotonic_time()) / 1e6; }

// Developer builds: "1" leaves each picture to the frame clock's next tick, as before, for
// comparing the two.
bool onClockOnly() {
#ifdef QXVELL_DEV
    static const bool on = [] {
        const char* value = std::getenv("QXVELL_VIDEO_ON_CLOCK");
        return value && std::string(value) == "1";
    }();
    return on;
#else
    return false;
#endif
}

void sendFence(GtkWidget* widget, NativeVideoView::State* state);

// Main thread: paints `due` at once, outside the frame clock (whose next tick may be up to a
// refresh interval away), in a frame of the whole window limited to the view's area, then fences
// that frame. Without a fence (not X11) the frame clock paints it.
void paintNow(GtkWidget* widget, NativeVideoView::State* state, PictureHandoff::Due due) {
    state->current = due.picture;
    state->painting = std::move(due);
    state->takenAt = monotonicNow();
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
    gtk_widget_queue_draw(widget);
    if (onClockOnly() || !window || !state->fenceWindow || !gtk_widget_is_drawable(widget)) {
        // The frame clock paints it, and nothing answers for that frame: the hand-off must not
        // wait for it.
        std::lock_guard<std::mutex> guard(state->lock);
        state->handoff.frameDrawn();
        return;
    }
    state->paintingNow = true;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(window, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    state->paintingNow = false;
    {
        std::lock_guard<std::mutex> guard(state->figuresLock);
        state->paint.add((monotonicNow() - state->takenAt) * 1000);
        ++state->paintedDirect;
    }
    sendFence(widget, state);
}

// Main thread, at the earliest due time, or at once when the server answered a frame while a
// picture was held: the newest due picture is painted now unless a frame is still in flight.
gboolean wake(GSource*, GSourceFunc, gpointer data) {
    auto* widget = static_cast<GtkWidget*>(data);
    NativeVideoView::State* state = stateOf(widget);
    if (!state) return G_SOURCE_CONTINUE;
    PictureHandoff::Due due;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // GLib's monotonic time is CLOCK_MONOTONIC, the clock the surface paces on.
        due = state->handoff.paintable(monotonicNow());
        state->arm(state->handoff.nextDue());
    }
    if (due) paintNow(widget, state, std::move(due));
    return G_SOURCE_CONTINUE;
}

#ifdef GDK_WINDOWING_X11
// The server has done everything sent before the fence: a held picture is painted at once.
GdkFilterReturn fenceDone(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* widget = static_cast<GtkWidget*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    NativeVideoView::State* state = stateOf(widget);
    if (!state || event->type != PropertyNotify || event->xproperty.window != state->fenceWindow) return GDK_FILTER_CONTINUE;
    if (!state->fencePending) return GDK_FILTER_REMOVE;
    state->fencePending = false;
    {
        std::lock_guard<std::mutex> guard(state->figuresLock);
        state->server.add((monotonicNow() - state->fenceSentAt) * 1000);
    }
    if (GdkWindow* frozen = std::exchange(state->frozen, nullptr)) {
        gdk_window_thaw_updates(frozen);
        g_object_unref(frozen);
    }
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->handoff.frameDrawn()) state->arm(0.0);
    return GDK_FILTER_REMOVE;
}
#endif

// After a frame of the window: a property change on the view's own unmapped window, whose
// notification comes back once the server has drawn that frame (it handles one client's requests
// in order). Until then the window paints nothing more, the page included: what it would paint
// meanwhile is painted in one frame after.
void sendFence(GtkWidget* widget, NativeVideoView::State* state) {
#ifdef GDK_WINDOWING_X11
    if (!state->fenceWindow || state->fencePending) return;
    Display* xdisplay = static_cast<Display*>(state->xdisplay);
    if (GtkWidget* top = gtk_widget_get_toplevel(widget); top && gtk_widget_get_window(top)) {
        state->frozen = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
        gdk_window_freeze_updates(state->frozen);
    }
    const long stamp = long(g_get_monotonic_time() & 0x7fffffff);
    XChangeProperty(xdisplay, state->fenceWindow, state->fenceAtom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&stamp), 1);
    XFlush(xdisplay);
    state->afterFence = XNextRequest(xdisplay);
    state->fenceSentAt = monotonicNow();
    state->fencePending = true;
    std::lock_guard<std::mutex> guard(state->lock);
    state->handoff.frameSent();
#else
    (void)widget;
    (void)state;
#endif
}

#ifdef GDK_WINDOWING_X11
// The frame clock painted the window (the page, or a picture no wake could paint): its frame is
// fenced too, unless it sent the server nothing (a frame of a window with nothing to update).
void afterClockPaint(GdkFrameClock*, gpointer data) {
    auto* widget = static_cast<GtkWidget*>(data);
    NativeVideoView::State* state = stateOf(widget);
    if (!state || !state->fenceWindow || state->fencePending) return;
    if (XNextRequest(static_cast<Display*>(state->xdisplay)) == state->afterFence) return;
    sendFence(widget, state);
}
#endif

void startFence(GtkWidget* widget, gpointer) {
#ifdef GDK_WINDOWING_X11
    NativeVideoView::State* state = stateOf(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (!state || !GDK_IS_X11_DISPLAY(display) || state->fenceWindow) return;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    attributes.override_redirect = True;
    state->fenceWindow = XCreateWindow(xdisplay, DefaultRootWindow(xdisplay), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                       CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
    if (!state->fenceWindow) return;
    state->xdisplay = xdisplay;
    state->fenceAtom = gdk_x11_get_xatom_by_name_for_display(display, "_QXVELL_VIDEO_FENCE");
    gdk_window_add_filter(nullptr, fenceDone, widget);
    state->clock = GDK_FRAME_CLOCK(g_object_ref(gtk_widget_get_frame_clock(widget)));
    state->afterPaint = g_signal_connect(state->clock, "after-paint", G_CALLBACK(afterClockPaint), widget);
#else
    (void)widget;
#endif
}

void stopFence(GtkWidget* widget, gpointer) {
#ifdef GDK_WINDOWING_X11
    NativeVideoView::State* state = stateOf(widget);
    if (!state || !state->fenceWindow) return;
    gdk_window_remove_filter(nullptr, fenceDone, widget);
    XDestroyWindow(static_cast<Display*>(state->xdisplay), state->fenceWindow);
    state->fenceWindow = 0;
    g_signal_handler_disconnect(state->clock, state->afterPaint);
    g_clear_object(&state->clock);
    state->fencePending = false;
    if (GdkWindow* frozen = std::exchange(state->frozen, nullptr)) {
        gdk_window_thaw_updates(frozen);
        g_object_unref(frozen);
    }
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->handoff.frameDrawn()) state->arm(0.0);
    }
#else
    (void)widget;
#endif
}

GSourceFuncs wakeFuncs = {nullptr, nullptr, wake, nullptr, nullptr, nullptr};

void noteSize(GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    NativeVideoView::State* state = stateOf(widget);
    if (!state) return;
    const int scale = gtk_widget_get_scale_factor(widget);
    state->width = std::max(0, allocation->width * scale);
    state->height = std::max(0, allocation->height * scale);
}

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer) {
    NativeVideoView::State* state = stateOf(widget);
    if (!state || !state->current) return FALSE;
    const BgraPicture& picture = *state->current;
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    if (width <= 0 || height <= 0 || picture.width <= 0 || picture.height <= 0) return FALSE;
    if (state->painting.picture == state->current) {
        const PictureHandoff::Due& due = state->painting;
        std::lock_guard<std::mutex> guard(state->figuresLock);
        if (due.dueSeconds > 0) state->ahead.add((due.dueSeconds - due.offeredSeconds) * 1000);
        state->dueToPaint.add((monotonicNow() - std::max(due.dueSeconds, due.offeredSeconds)) * 1000);
        if (!state->paintingNow) ++state->paintedOnClock;
        state->painting = {};
    }
    cairo_save(cr);
    if (state->clip) {
        cairo_rectangle(cr, state->clip->x, state->clip->y, state->clip->width, state->clip->height);
        cairo_clip(cr);
    }
    cairo_surface_t* image = cairo_image_surface_create_for_data(const_cast<uint8_t*>(picture.pixels.data()),
                                                                 CAIRO_FORMAT_RGB24, picture.width, picture.height,
                                                                 picture.stride);
    // The picture fills the view exactly; its aspect ratio is the page's business. It comes at the
    // view's size in device pixels, so this is a copy; a picture made before a resize is scaled
    // the cheap way until the next one comes at the new size.
    cairo_scale(cr, double(width) / picture.width, double(height) / picture.height);
    cairo_set_source_surface(cr, image, 0, 0);
    const int scale = gtk_widget_get_scale_factor(widget);
    const bool exact = picture.width == width * scale && picture.height == height * scale;
    cairo_pattern_set_filter(cairo_get_source(cr), exact ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_FAST);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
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
    g_signal_connect(area, "size-allocate", G_CALLBACK(noteSize), nullptr);
    g_signal_connect_after(area, "realize", G_CALLBACK(lower), nullptr);
    g_signal_connect_after(area, "realize", G_CALLBACK(startFence), nullptr);
    g_signal_connect(area, "unrealize", G_CALLBACK(stopFence), nullptr);
    g_signal_connect_after(area, "map", G_CALLBACK(lower), nullptr);
    // Ahead of the page's own work: taking a picture is short, and its frame is painted next.
    GSource* source = g_source_new(&wakeFuncs, sizeof(GSource));
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(source, nullptr, area, nullptr);
    g_source_set_name(source, "qxvell-native-video-wake");
    g_source_attach(source, nullptr);
    {
        std::lock_guard<std::mutex> guard(view->state_->lock);
        view->state_->wake = source;
    }
    // The wake goes with the widget (its callback uses the widget); the state keeps the last
    // reference, so a picture handed over later arms a destroyed source, which never runs.
    g_object_set_data_full(G_OBJECT(area), "qxvell-native-video-wake", source,
                           +[](gpointer data) { g_source_destroy(static_cast<GSource*>(data)); });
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
    state_->arm(state_->handoff.offer(std::move(picture), dueSeconds, double(g_get_monotonic_time()) / 1e6));
}

JSON::Value NativeVideoView::figures() const {
    std::lock_guard<std::mutex> guard(state_->figuresLock);
    const auto stage = [](const RecentTimes& times) {
        return JSON::Value::object({{"p50", times.percentile(50)}, {"p95", times.percentile(95)}});
    };
    return JSON::Value::object({{"aheadMs", stage(state_->ahead)},
                                {"dueToPaintMs", stage(state_->dueToPaint)},
                                {"paintMs", stage(state_->paint)},
                                {"serverMs", stage(state_->server)},
                                {"paintedDirect", state_->paintedDirect},
                                {"paintedOnClock", state_->paintedOnClock}});
}

std::pair<int, int> NativeVideoView::paintedSize() const { return {state_->width.load(), state_->height.load()}; }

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

int64_t NativeVideoView::skipped() const { return state_->handoff.skipped(); }

bool NativeVideoView::waitingForServer() const { return state_->fencePending; }

bool NativeVideoView::paintsAllOf(GtkWidget* widget) {
    const State* state = stateOf(widget);
    return state && state->current && !state->clip && gtk_widget_is_drawable(widget);
}

}  // namespace qxvell
