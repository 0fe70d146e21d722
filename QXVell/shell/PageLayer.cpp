#include "QXVell/shell/PageLayer.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "QXVell/video/NativeVideoView.h"

namespace qxvell::PageLayer {

namespace {

const char* const kKey = "qxvell-page-layer";

struct Layer {
    GtkWidget* page = nullptr;
    GWeakRef videoHost;
    // The page's pixels at its size in device pixels (premultiplied ARGB), while pictures lie
    // under it; none otherwise.
    cairo_surface_t* kept = nullptr;
    int width = 0, height = 0, scale = 1;
    // In the page's coordinates: what the web view asked to have drawn again since it last drew
    // into `kept`.
    cairo_region_t* dirty = cairo_region_create();
    // The pictures' area when `clear` was last found, in the page's coordinates.
    cairo_region_t* checked = cairo_region_create();
    bool clear = false;
    // The window whose invalidations are the page's own.
    GdkWindow* watched = nullptr;

    explicit Layer(GtkWidget* p, GtkWidget* host) : page(p) { g_weak_ref_init(&videoHost, host); }
    ~Layer() {
        drop();
        cairo_region_destroy(dirty);
        cairo_region_destroy(checked);
        g_weak_ref_clear(&videoHost);
    }
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    void drop() {
        if (kept) cairo_surface_destroy(kept);
        kept = nullptr;
        emptyRegion(dirty);
        emptyRegion(checked);
        clear = false;
    }
    static void emptyRegion(cairo_region_t* region) {
        cairo_region_t* none = cairo_region_create();
        cairo_region_intersect(region, none);
        cairo_region_destroy(none);
    }
};

// The web view asks for its own pixels to be drawn again: they changed.
void invalidated(GdkWindow* window, cairo_region_t* region) {
    auto* layer = static_cast<Layer*>(g_object_get_data(G_OBJECT(window), kKey));
    if (!layer || !layer->kept) return;
    cairo_region_t* mine = cairo_region_copy(region);
    if (!gtk_widget_get_has_window(layer->page)) {
        GtkAllocation box;
        gtk_widget_get_allocation(layer->page, &box);
        cairo_region_translate(mine, -box.x, -box.y);
    }
    cairo_region_union(layer->dirty, mine);
    cairo_region_destroy(mine);
}

void watch(GtkWidget* page, gpointer data) {
    auto* layer = static_cast<Layer*>(data);
    GdkWindow* window = gtk_widget_get_window(page);
    if (!window || layer->watched) return;
    layer->watched = GDK_WINDOW(g_object_ref(window));
    g_object_set_data(G_OBJECT(window), kKey, layer);
    gdk_window_set_invalidate_handler(window, invalidated);
    layer->drop();
}

void unwatch(GtkWidget*, gpointer data) {
    auto* layer = static_cast<Layer*>(data);
    if (!layer->watched) return;
    gdk_window_set_invalidate_handler(layer->watched, nullptr);
    g_object_set_data(G_OBJECT(layer->watched), kKey, nullptr);
    g_clear_object(&layer->watched);
    layer->drop();
}

// The area of the views whose pictures cover them whole, in the page's coordinates.
cairo_region_t* pictures(Layer* layer) {
    cairo_region_t* out = cairo_region_create();
    auto* host = static_cast<GtkWidget*>(g_weak_ref_get(&layer->videoHost));
    if (!host) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(host));
    for (GList* child = children; child; child = child->next) {
        GtkWidget* widget = GTK_WIDGET(child->data);
        if (!NativeVideoView::paintsAllOf(widget)) continue;
        int x = 0, y = 0;
        if (!gtk_widget_translate_coordinates(widget, layer->page, 0, 0, &x, &y)) continue;
        const cairo_rectangle_int_t box{x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
        cairo_region_union_rectangle(out, &box);
    }
    g_list_free(children);
    g_object_unref(host);
    return out;
}

// What `cr` lets be drawn, in whole pixels of its user space.
cairo_region_t* clipOf(cairo_t* cr) {
    cairo_region_t* out = cairo_region_create();
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    if (list->status == CAIRO_STATUS_SUCCESS) {
        for (int i = 0; i < list->num_rectangles; ++i) {
            const cairo_rectangle_t& r = list->rectangles[i];
            const int x0 = int(std::floor(r.x)), y0 = int(std::floor(r.y));
            const cairo_rectangle_int_t box{x0, y0, int(std::ceil(r.x + r.width)) - x0, int(std::ceil(r.y + r.height)) - y0};
            cairo_region_union_rectangle(out, &box);
        }
    } else {
        GdkRectangle box;
        if (gdk_cairo_get_clip_rectangle(cr, &box)) cairo_region_union_rectangle(out, &box);
    }
    cairo_rectangle_list_destroy(list);
    return out;
}

// Whether every pixel of the rectangle [x0, x1) × [y0, y1) of a premultiplied 32-bit image is fully
// transparent.
bool transparent(const uint8_t* pixels, int stride, int x0, int y0, int x1, int y1) {
    if (x1 <= x0 || y1 <= y0) return true;
    const size_t bytes = size_t(x1 - x0) * 4;
    for (int y = y0; y < y1; ++y) {
        const uint8_t* row = pixels + size_t(y) * size_t(stride) + size_t(x0) * 4;
        // Premultiplied: a transparent pixel is all zero.
        uint64_t seen = 0;
        size_t i = 0;
        for (; i + 8 <= bytes; i += 8) {
            uint64_t word;
            std::memcpy(&word, row + i, 8);
            seen |= word;
        }
        for (; i < bytes; ++i) seen |= row[i];
        if (seen != 0) return false;
    }
    return true;
}

bool transparentOver(Layer* layer, const cairo_region_t* area) {
    const uint8_t* pixels = cairo_image_surface_get_data(layer->kept);
    const int stride = cairo_image_surface_get_stride(layer->kept);
    const int w = layer->width * layer->scale, h = layer->height * layer->scale;
    for (int i = 0; i < cairo_region_num_rectangles(area); ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(area, i, &r);
        const int x0 = std::clamp(r.x * layer->scale, 0, w), x1 = std::clamp((r.x + r.width) * layer->scale, 0, w);
        const int y0 = std::clamp(r.y * layer->scale, 0, h), y1 = std::clamp((r.y + r.height) * layer->scale, 0, h);
        if (!transparent(pixels, stride, x0, y0, x1, y1)) return false;
    }
    return true;
}

gboolean draw(GtkWidget* page, cairo_t* cr, gpointer data) {
    auto* layer = static_cast<Layer*>(data);
    cairo_region_t* under = pictures(layer);
    if (cairo_region_is_empty(under) || !layer->watched) {
        // No picture under the page: the web view draws itself as usual.
        cairo_region_destroy(under);
        layer->drop();
        return FALSE;
    }
    const int width = gtk_widget_get_allocated_width(page), height = gtk_widget_get_allocated_height(page);
    const int scale = gtk_widget_get_scale_factor(page);
    if (!layer->kept || width != layer->width || height != layer->height || scale != layer->scale) {
        layer->drop();
        layer->kept = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, width * scale), std::max(1, height * scale));
        cairo_surface_set_device_scale(layer->kept, scale, scale);
        layer->width = width;
        layer->height = height;
        layer->scale = scale;
        const cairo_rectangle_int_t all{0, 0, width, height};
        cairo_region_union_rectangle(layer->dirty, &all);
    }
    if (!cairo_region_is_empty(layer->dirty)) {
        cairo_t* into = cairo_create(layer->kept);
        gdk_cairo_region(into, layer->dirty);
        cairo_clip(into);
        cairo_set_operator(into, CAIRO_OPERATOR_CLEAR);
        cairo_paint(into);
        cairo_set_operator(into, CAIRO_OPERATOR_OVER);
        GTK_WIDGET_GET_CLASS(page)->draw(page, into);
        cairo_destroy(into);
        cairo_surface_flush(layer->kept);
        // What changed over the pictures is looked at again.
        cairo_region_t* touched = cairo_region_copy(layer->checked);
        cairo_region_intersect(touched, layer->dirty);
        if (!cairo_region_is_empty(touched)) Layer::emptyRegion(layer->checked);
        cairo_region_destroy(touched);
        Layer::emptyRegion(layer->dirty);
    }
    if (!cairo_region_equal(under, layer->checked)) {
        layer->clear = transparentOver(layer, under);
        cairo_region_destroy(layer->checked);
        layer->checked = cairo_region_copy(under);
    }
    cairo_region_t* shown = clipOf(cr);
    // A page transparent over the pictures is painted only around them.
    if (layer->clear) cairo_region_subtract(shown, under);
    cairo_region_destroy(under);
    if (!cairo_region_is_empty(shown)) {
        cairo_save(cr);
        cairo_new_path(cr);
        gdk_cairo_region(cr, shown);
        cairo_clip(cr);
        cairo_set_source_surface(cr, layer->kept, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    cairo_region_destroy(shown);
    return TRUE;
}

void resized(GtkWidget*, GdkRectangle* box, gpointer data) {
    auto* layer = static_cast<Layer*>(data);
    if (layer->kept && (box->width != layer->width || box->height != layer->height)) layer->drop();
}

}  // namespace

void attach(GtkWidget* page, GtkWidget* videoHost) {
    auto* layer = new Layer(page, videoHost);
    g_object_set_data_full(G_OBJECT(page), kKey, layer, +[](gpointer data) { delete static_cast<Layer*>(data); });
    g_signal_connect(page, "draw", G_CALLBACK(draw), layer);
    g_signal_connect_after(page, "realize", G_CALLBACK(watch), layer);
    g_signal_connect(page, "unrealize", G_CALLBACK(unwatch), layer);
    g_signal_connect(page, "size-allocate", G_CALLBACK(resized), layer);
    if (gtk_widget_get_realized(page)) watch(page, layer);
}

}  // namespace qxvell::PageLayer
