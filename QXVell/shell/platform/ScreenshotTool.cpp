#include "QXVell/shell/platform/ScreenshotTool.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// After GTK: Xlib's macros would take over its names.
#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/shell/MainThread.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

namespace {

constexpr const char* kFailed = "截图程序没跑起来：";
// The seat may be held for a moment by whoever had the pointer; the grab is tried this often.
constexpr int kGrabTries = 40;
constexpr int kGrabRetryMs = 50;

struct PixbufUnref {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

Pixbuf decodePng(const Bytes& png, std::string& error) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) {
        error = "读不了 PNG";
        return nullptr;
    }
    GError* failure = nullptr;
    const bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &failure) &&
                    gdk_pixbuf_loader_close(loader, failure ? nullptr : &failure);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    Pixbuf picture;
    if (GdkPixbuf* got = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) picture.reset(GDK_PIXBUF(g_object_ref(got)));
    if (!picture) error = std::string("屏幕画面读不回来") + (failure ? std::string("：") + failure->message : "");
    g_clear_error(&failure);
    g_object_unref(loader);
    return picture;
}

// The rectangle of the picture as PNG; empty when it cannot be made.
Bytes cropToPng(GdkPixbuf* picture, const GdkRectangle& r) {
    const int channels = gdk_pixbuf_get_n_channels(picture);
    if (gdk_pixbuf_get_bits_per_sample(picture) != 8 || channels < 3) return {};
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const guint8* pixels = gdk_pixbuf_read_pixels(picture);
    Bytes rgb(size_t(r.width) * size_t(r.height) * 3);
    for (int y = 0; y < r.height; ++y) {
        const guint8* in = pixels + size_t(r.y + y) * size_t(stride) + size_t(r.x) * size_t(channels);
        uint8_t* out = rgb.data() + size_t(y) * size_t(r.width) * 3;
        for (int x = 0; x < r.width; ++x) std::memcpy(out + x * 3, in + x * channels, 3);
    }
    return X11RegionShot::encodePng(rgb.data(), r.width, r.height);
}

}  // namespace

// The still picture over every monitor, and the drag on it. Whatever ends the pick gives the
// keyboard and the pointer back, takes the windows off the screen and calls `done`, once; the
// owner destroys the picker on a later turn.
class ScreenshotTool::Picker {
public:
    // A rectangle of the picture; none and no error when the user cancelled.
    using Done = std::function<void(std::optional<GdkRectangle> rect, std::string error)>;

    Picker(GdkPixbuf* still, Done done) : still_(GDK_PIXBUF(g_object_ref(still))), done_(std::move(done)) {}

    ~Picker() {
        for (guint source : {grabRetry_, limit_})
            if (source) g_source_remove(source);
        if (grabbed_) gdk_seat_ungrab(grabbed_);
        for (GtkWidget* window : windows_) gtk_widget_destroy(window);
        if (cursor_) g_object_unref(cursor_);
    }
    Picker(const Picker&) = delete;
    Picker& operator=(const Picker&) = delete;

    // One window per monitor; false when the display has none.
    bool open() {
        GdkDisplay* display = gdk_display_get_default();
        cursor_ = gdk_cursor_new_from_name(display, "crosshair");
        // The toolkit counts in scaled pixels, the picture in the screen's own.
        scale_ = std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkRectangle frame{};
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &frame);
            if (frame.width <= 0 || frame.height <= 0) continue;
            GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
            gtk_window_set_title(GTK_WINDOW(window), kTitle);
            gtk_widget_set_app_paintable(window, TRUE);
            gtk_window_move(GTK_WINDOW(window), frame.x, frame.y);
            gtk_window_resize(GTK_WINDOW(window), frame.width, frame.height);
            gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                              GDK_KEY_PRESS_MASK);
            g_object_set_data(G_OBJECT(window), "qxvell-frame", GINT_TO_POINTER(int(frames_.size())));
            g_signal_connect(window, "draw", G_CALLBACK(onDraw), this);
            g_signal_connect(window, "button-press-event", G_CALLBACK(onPress), this);
            g_signal_connect(window, "motion-notify-event", G_CALLBACK(onMotion), this);
            g_signal_connect(window, "button-release-event", G_CALLBACK(onRelease), this);
            g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), this);
            frames_.push_back(frame);
            windows_.push_back(window);
        }
        if (windows_.empty()) return false;
        g_signal_connect(windows_.front(), "map-event", G_CALLBACK(onMapped), this);
        for (GtkWidget* window : windows_) {
            gtk_widget_show(window);
            gdk_window_set_cursor(gtk_widget_get_window(window), cursor_);
        }
        limit_ = g_timeout_add(kPickLimitMs, onLimit, this);
        return true;
    }

private:
    static gboolean onMapped(GtkWidget*, GdkEvent*, Picker* self) {
        if (!self->grabbed_ && !self->grabRetry_ && !self->ended_) self->tryGrab();
        return FALSE;
    }

    // Keys and the pointer come here while the pick lasts, wherever the pointer is.
    void tryGrab() {
        GdkWindow* window = gtk_widget_get_window(windows_.front());
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
        if (gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_ALL, TRUE, cursor_, nullptr, nullptr, nullptr) ==
            GDK_GRAB_SUCCESS) {
            grabbed_ = seat;
            grabRetry_ = 0;
            return;
        }
        if (++grabTries_ >= kGrabTries) {
            grabRetry_ = 0;
            return end(std::nullopt, "拿不到键盘和鼠标");
        }
        grabRetry_ = g_timeout_add(kGrabRetryMs, onGrabRetry, this);
    }

    static gboolean onGrabRetry(gpointer data) {
        auto* self = static_cast<Picker*>(data);
        self->grabRetry_ = 0;
        self->tryGrab();
        return G_SOURCE_REMOVE;
    }

    static gboolean onLimit(gpointer data) {
        auto* self = static_cast<Picker*>(data);
        self->limit_ = 0;
        self->end(std::nullopt, "5 分钟里没有选区域");
        return G_SOURCE_REMOVE;
    }

    // The selection in root coordinates, within the picture.
    GdkRectangle selection() const {
        const int width = gdk_pixbuf_get_width(still_.get()), height = gdk_pixbuf_get_height(still_.get());
        const int left = std::clamp(std::min(x0_, x1_), 0, width), right = std::clamp(std::max(x0_, x1_), 0, width);
        const int top = std::clamp(std::min(y0_, y1_), 0, height), bottom = std::clamp(std::max(y0_, y1_), 0, height);
        return {left, top, right - left, bottom - top};
    }

    void redraw() {
        for (GtkWidget* window : windows_) gtk_widget_queue_draw(window);
    }

    static gboolean onDraw(GtkWidget* window, cairo_t* cr, Picker* self) {
        const GdkRectangle& frame =
            self->frames_[size_t(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), "qxvell-frame")))];
        const int k = self->scale_;
        const int fx = frame.x * k, fy = frame.y * k;
        cairo_scale(cr, 1.0 / k, 1.0 / k);
        gdk_cairo_set_source_pixbuf(cr, self->still_.get(), -fx, -fy);
        cairo_paint(cr);
        // Outside the selection the picture is dimmed; the selection keeps its own colours.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_rectangle(cr, 0, 0, frame.width * k, frame.height * k);
        const GdkRectangle s = self->selection();
        const bool selecting = self->dragging_ && s.width > 0 && s.height > 0;
        if (selecting) cairo_rectangle(cr, s.x - fx, s.y - fy, s.width, s.height);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
        cairo_fill(cr);
        if (selecting) {
            cairo_set_source_rgb(cr, 0.2, 0.6, 1.0);
            cairo_set_line_width(cr, 1);
            cairo_rectangle(cr, s.x - fx - 0.5, s.y - fy - 0.5, s.width + 1, s.height + 1);
            cairo_stroke(cr);
        }
        return TRUE;
    }

    void end(std::optional<GdkRectangle> rect, const std::string& error) {
        if (ended_) return;
        ended_ = true;
        if (grabbed_) gdk_seat_ungrab(std::exchange(grabbed_, nullptr));
        for (GtkWidget* window : windows_) gtk_widget_hide(window);
        done_(rect, error);
    }

    static gboolean onPress(GtkWidget*, GdkEventButton* event, Picker* self) {
        if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return TRUE;
        self->dragging_ = true;
        self->x0_ = self->x1_ = int(event->x_root * self->scale_);
        self->y0_ = self->y1_ = int(event->y_root * self->scale_);
        return TRUE;
    }

    static gboolean onMotion(GtkWidget*, GdkEventMotion* event, Picker* self) {
        if (!self->dragging_) return TRUE;
        self->x1_ = int(event->x_root * self->scale_);
        self->y1_ = int(event->y_root * self->scale_);
        self->redraw();
        return TRUE;
    }

    static gboolean onRelease(GtkWidget*, GdkEventButton* event, Picker* self) {
        if (event->button != 1 || !self->dragging_) return TRUE;
        self->x1_ = int(event->x_root * self->scale_);
        self->y1_ = int(event->y_root * self->scale_);
        const GdkRectangle s = self->selection();
        // A click that covers no area is a cancel.
        if (s.width <= 0 || s.height <= 0) {
            self->end(std::nullopt, "");
        } else {
            self->end(s, "");
        }
        return TRUE;
    }

    static gboolean onKey(GtkWidget*, GdkEventKey* event, Picker* self) {
        if (event->keyval == GDK_KEY_Escape) self->end(std::nullopt, "");
        return TRUE;
    }

    Pixbuf still_;
    Done done_;
    GdkCursor* cursor_ = nullptr;
    std::vector<GtkWidget*> windows_;
    std::vector<GdkRectangle> frames_;
    GdkSeat* grabbed_ = nullptr;
    guint grabRetry_ = 0;
    guint limit_ = 0;
    int grabTries_ = 0;
    int scale_ = 1;
    bool dragging_ = false;
    bool ended_ = false;
    int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
};

std::shared_ptr<ScreenshotTool> ScreenshotTool::create(Hooks hooks) {
    return std::shared_ptr<ScreenshotTool>(new ScreenshotTool(std::move(hooks)));
}

ScreenshotTool::ScreenshotTool(Hooks hooks) : hooks_(std::move(hooks)) {}

ScreenshotTool::~ScreenshotTool() {
    picker_.reset();
    if (completion_) std::exchange(completion_, nullptr)(std::nullopt, false, std::string(kFailed) + "程序要退出了");
}

void ScreenshotTool::take(HostPlatform::ScreenshotCompletion completion) {
    if (!completion) return;
    if (completion_) return completion(std::nullopt, false, std::string(kFailed) + "上一次截图还没结束");
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return completion(std::nullopt, false, "打不开 X 显示（" + X11Connection::describe("") + "）");
    completion_ = std::move(completion);
    display_ = gdk_display_get_name(display);
    Display* x = gdk_x11_display_get_xdisplay(display);
    width_ = DisplayWidth(x, DefaultScreen(x));
    height_ = DisplayHeight(x, DefaultScreen(x));
    mainWasShown_ = hooks_.hideMain && hooks_.hideMain();
    // The window manager and the compositor get a moment to take the main window off the screen.
    std::weak_ptr<ScreenshotTool> weak = weak_from_this();
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kSettleMs,
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<ScreenshotTool>*>(data)->lock()) self->snap();
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<ScreenshotTool>(weak),
        [](gpointer data) { delete static_cast<std::weak_ptr<ScreenshotTool>*>(data); });
}

void ScreenshotTool::snap() {
    if (!completion_) return;
    // The picture is taken on a connection of its own, away from this thread: a large screen
    // takes a while to read and encode. The worker holds nothing but what it was given.
    std::weak_ptr<ScreenshotTool> weak = weak_from_this();
    auto snapshot = hooks_.snapshot;
    const bool started = startThread("screenshot", [weak, snapshot, display = display_, w = width_, h = height_] {
        X11RegionShot::Shot shot = snapshot ? snapshot(display, w, h) : X11RegionShot::Shot{{}, "没有截屏的办法"};
        MainThread::post([weak, shot = std::move(shot)]() mutable {
            if (auto self = weak.lock()) self->snapped(std::move(shot));
        });
    });
    if (!started) finish(std::nullopt, false, std::string(kFailed) + "起不了截屏的线程");
}

void ScreenshotTool::snapped(X11RegionShot::Shot shot) {
    if (!completion_) return;
    if (!shot.ok()) return finish(std::nullopt, false, kFailed + shot.error);
    std::string error;
    Pixbuf still = decodePng(shot.png, error);
    if (!still) return finish(std::nullopt, false, kFailed + error);
    std::weak_ptr<ScreenshotTool> weak = weak_from_this();
    auto* picture = still.get();
    picker_ = std::make_unique<Picker>(picture, [weak, still = std::shared_ptr<GdkPixbuf>(still.release(), PixbufUnref())](
                                                    std::optional<GdkRectangle> rect, std::string error) {
        auto self = weak.lock();
        if (!self) return;
        if (!error.empty()) return self->finish(std::nullopt, false, kFailed + error);
        if (!rect) return self->finish(std::nullopt, true, "");
        Bytes png = cropToPng(still.get(), *rect);
        if (png.size() <= kMinBytes) return self->finish(std::nullopt, false, std::string(kFailed) + "PNG 编码失败");
        self->finish(std::move(png), false, "");
    });
    if (!picker_->open()) finish(std::nullopt, false, std::string(kFailed) + "找不到显示器");
}

void ScreenshotTool::finish(std::optional<Bytes> png, bool cancelled, const std::string& error) {
    // The picker may be what called: it goes on a later turn, after its handler has returned.
    if (picker_) {
        auto* leaving = picker_.release();
        MainThread::post([leaving] { delete leaving; });
    }
    if (mainWasShown_ && hooks_.showMain) hooks_.showMain();
    mainWasShown_ = false;
    auto completion = std::exchange(completion_, nullptr);
    if (!error.empty()) Log::write("[截图] " + error);
    if (completion) completion(std::move(png), cancelled, error);
}

}  // namespace qxvell
