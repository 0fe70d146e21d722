#include "QXVell/shell/feedback/RegionBorder.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace qxvell {

namespace {

gboolean paintSide(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_set_source_rgb(cr, 0.937, 0.267, 0.267);
    cairo_paint(cr);
    return TRUE;
}

}  // namespace

std::unique_ptr<RegionBorder> RegionBorder::open(const FeedbackCapture::Rect& f) {
    const int b = FeedbackCapture::kBorderWidth;
    if (f.width <= 2 * b || f.height <= 2 * b) return nullptr;
    // Top and bottom span the whole width; the sides fill in between.
    const FeedbackCapture::Rect sides[4] = {{f.x, f.y, f.width, b},
                                            {f.x, f.y + f.height - b, f.width, b},
                                            {f.x, f.y + b, b, f.height - 2 * b},
                                            {f.x + f.width - b, f.y + b, b, f.height - 2 * b}};
    std::unique_ptr<RegionBorder> self(new RegionBorder);
    for (size_t i = 0; i < 4; ++i) {
        const auto& r = sides[i];
        GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
        self->sides_[i] = window;
        gtk_window_set_title(GTK_WINDOW(window), kTitle);
        gtk_widget_set_app_paintable(window, TRUE);
        gtk_window_move(GTK_WINDOW(window), r.x, r.y);
        gtk_widget_set_size_request(window, r.width, r.height);
        gtk_window_set_default_size(GTK_WINDOW(window), r.width, r.height);
        gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
        gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
        g_signal_connect(window, "draw", G_CALLBACK(paintSide), nullptr);
        gtk_widget_realize(window);
        GdkWindow* gdk = gtk_widget_get_window(window);
        // Clicks go through to whatever lies below.
        cairo_region_t* none = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, none, 0, 0);
        cairo_region_destroy(none);
        gdk_window_set_title(gdk, kTitle);
        gtk_widget_show(window);
    }
    return self;
}

RegionBorder::~RegionBorder() {
    for (GtkWidget* window : sides_)
        if (window) gtk_widget_destroy(window);
}

std::vector<unsigned long> RegionBorder::windowIds() const {
    std::vector<unsigned long> ids;
    for (GtkWidget* window : sides_) {
        GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
        if (gdk && GDK_IS_X11_WINDOW(gdk)) ids.push_back(gdk_x11_window_get_xid(gdk));
    }
    return ids;
}

}  // namespace qxvell
