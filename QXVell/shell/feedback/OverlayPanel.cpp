#include "QXVell/shell/feedback/OverlayPanel.h"

#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "QXVell/shell/DevEval.h"
#include "QXVell/shell/Launch.h"
#include "QXVell/shell/WebHost.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

// The monitor as it shows now, for a display that cannot blend windows: copied within the X
// server into a pixmap of the panel's own (reading the pixels out takes seconds for a large
// monitor on a busy machine, longer than a page may take to come up).
void OverlayPanel::takeStill(const FeedbackCapture::Monitor& m) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const int screen = DefaultScreen(x);
    const Window root = RootWindow(x, screen);
    const int px = m.x * m.scale, py = m.y * m.scale;
    const unsigned w = unsigned(m.width * m.scale), h = unsigned(m.height * m.scale);
    if (w == 0 || h == 0) return;
    gdk_x11_display_error_trap_push(display);
    const Pixmap pixmap = XCreatePixmap(x, root, w, h, unsigned(DefaultDepth(x, screen)));
    GC gc = XCreateGC(x, pixmap, 0, nullptr);
    // What the windows show, not only the root's own background.
    XSetSubwindowMode(x, gc, IncludeInferiors);
    XCopyArea(x, root, pixmap, gc, px, py, w, h, 0, 0);
    XFreeGC(x, gc);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
        gdk_x11_display_error_trap_push(display);
        XFreePixmap(x, pixmap);
        gdk_x11_display_error_trap_pop_ignored(display);
        Log::write("[问题反馈] 取不到屏幕画面，框选层只有页面");
        return;
    }
    stillPixmap_ = pixmap;
    still_ = cairo_xlib_surface_create(x, pixmap, DefaultVisual(x, screen), int(w), int(h));
    cairo_surface_set_device_scale(still_, m.scale, m.scale);
}

namespace {

gboolean paintUnder(GtkWidget*, cairo_t* cr, OverlayPanel* self) {
    // Over the video layer's backdrop: the monitor's picture, or nothing at all.
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (cairo_surface_t* still = self->still()) {
        cairo_set_source_surface(cr, still, 0, 0);
    } else {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

}  // namespace

OverlayPanel::OverlayPanel(Setup setup) : setup_(std::move(setup)) {}

std::unique_ptr<OverlayPanel> OverlayPanel::open(const std::shared_ptr<VellHost>& host, Setup setup) {
    if (!host) return nullptr;
    const FeedbackCapture::Monitor m = setup.monitor;
    std::unique_ptr<OverlayPanel> self(new OverlayPanel(std::move(setup)));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    self->window_ = window;
    const std::string title = self->setup_.title;
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_widget_set_app_paintable(window, TRUE);
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (gdk_screen_is_composited(screen) && rgba) {
        gtk_widget_set_visual(window, rgba);
    } else if (self->setup_.still) {
        self->takeStill(m);
    }
    gtk_window_move(GTK_WINDOW(window), m.x, m.y);
    gtk_widget_set_size_request(window, m.width, m.height);
    gtk_window_set_default_size(GTK_WINDOW(window), m.width, m.height);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);

    self->web_ = WebHost::create("linux", self->setup_.windowName, self->setup_.inspectable, false, self->setup_.related);
    self->web_->attachHost(host);
    self->web_->onBridge = self->setup_.hook;
    GtkWidget* layer = self->web_->videoHostView();
    g_signal_connect(layer, "draw", G_CALLBACK(paintUnder), self.get());
    gtk_container_add(GTK_CONTAINER(window), self->web_->containerView());

    OverlayPanel* raw = self.get();
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, OverlayPanel* p) -> gboolean {
                         if (event->keyval != GDK_KEY_Escape || !p->setup_.escape) return FALSE;
                         return p->setup_.escape() ? TRUE : FALSE;
                     }),
                     raw);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, OverlayPanel* p) -> gboolean {
                         if (p->wantKeyboard_) p->grabKeyboard();
                         return FALSE;
                     }),
                     raw);
    self->web_->load(self->setup_.url);
    gtk_widget_show_all(window);
    // GTK names only managed windows; the popup gets its name on the X window itself.
    if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_set_title(gdk, title.c_str());
    if (!self->setup_.evalName.empty() && Launch::isDevBuild())
        DevEval::addPage(self->setup_.evalName, self->web_->webView());
    gtk_window_set_focus(GTK_WINDOW(window), GTK_WIDGET(self->web_->webView()));
    return self;
}

OverlayPanel::~OverlayPanel() {
    if (!setup_.evalName.empty() && Launch::isDevBuild()) DevEval::removePage(setup_.evalName);
    if (grabbed_) gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_hide(window_);
    if (web_) {
        g_signal_handlers_disconnect_by_data(web_->videoHostView(), this);
        // The page stops at once, its bridge and video go, then the window.
        webkit_web_view_load_html(web_->webView(), "", nullptr);
        web_->detach();
        gtk_container_remove(GTK_CONTAINER(window_), web_->containerView());
    }
    gtk_widget_destroy(window_);
    web_.reset();
    if (still_) cairo_surface_destroy(still_);
    if (stillPixmap_) XFreePixmap(gdk_x11_display_get_xdisplay(gdk_display_get_default()), stillPixmap_);
}

void OverlayPanel::evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(web_->webView(), script.c_str(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

unsigned long OverlayPanel::windowId() const {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_window_get_xid(gdk) : 0;
}

void OverlayPanel::takeKeyboard() {
    wantKeyboard_ = true;
    if (gtk_widget_get_mapped(window_)) grabKeyboard();
}

void OverlayPanel::grabKeyboard() {
    if (grabbed_) return;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    const GdkGrabStatus status =
        gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr, nullptr);
    grabbed_ = status == GDK_GRAB_SUCCESS;
    if (!grabbed_) Log::write("[问题反馈] 框选层拿不到键盘（" + std::to_string(int(status)) + "）");
}

}  // namespace qxvell
