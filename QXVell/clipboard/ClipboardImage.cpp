#include "QXVell/clipboard/ClipboardImage.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>

#include "QXVell/clipboard/ClipboardData.h"

namespace qxvell::ClipboardImage {

namespace {

struct LoaderState {
    bool refused = false;
};

void sizePrepared(GdkPixbufLoader*, gint width, gint height, gpointer data) {
    if (!pixelsAllowed(width, height)) static_cast<LoaderState*>(data)->refused = true;
}

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

bool pixelsAllowed(int64_t width, int64_t height) {
    return width >= 1 && height >= 1 && width <= ClipboardData::kMaxPixels / height;
}

std::optional<Bytes> convert(ByteView image, const std::string& format) {
    if (image.empty() || image.size() > ClipboardData::kMaxBytes) return std::nullopt;
    LoaderState state;
    std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new());
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(sizePrepared), &state);
    // Fed in pieces, so that a picture too large is refused from its header, before its pixels.
    constexpr size_t kPiece = 65536;
    bool fed = true;
    for (size_t offset = 0; fed && !state.refused && offset < image.size(); offset += kPiece) {
        const size_t size = std::min(kPiece, image.size() - offset);
        fed = gdk_pixbuf_loader_write(loader.get(), image.data() + offset, size, nullptr);
    }
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (!fed || !closed || state.refused) return std::nullopt;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf || !pixelsAllowed(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf))) return std::nullopt;
    gchar* buffer = nullptr;
    gsize length = 0;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, format.c_str(), nullptr, nullptr)) return std::nullopt;
    Bytes out(reinterpret_cast<const uint8_t*>(buffer), reinterpret_cast<const uint8_t*>(buffer) + length);
    g_free(buffer);
    return out;
}

}  // namespace qxvell::ClipboardImage
