#include "QXVell/clipboard/ClipboardImage.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>

#include "QXVell/clipboard/ClipboardData.h"

namespace qxvell::ClipboardImage {

namespace {

struct LoaderState {
    int64_t maxPixels = 0;
    bool refused = false;
};

void sizePrepared(GdkPixbufLoader*, gint width, gint height, gpointer data) {
    auto* state = static_cast<LoaderState*>(data);
    if (!pixelsAllowed(width, height, state->maxPixels)) state->refused = true;
}

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

uint32_t le32(ByteView b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The picture's format by its first bytes: "png", "bmp", "tiff", or empty for anything else.
std::string formatOf(ByteView image) {
    static const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (image.size() >= 8 && std::equal(png, png + 8, image.begin())) return "png";
    if (image.size() >= 2 && image[0] == 'B' && image[1] == 'M') return "bmp";
    if (image.size() >= 4 && ((image[0] == 'I' && image[1] == 'I' && image[2] == 42 && image[3] == 0) ||
                              (image[0] == 'M' && image[1] == 'M' && image[2] == 0 && image[3] == 42)))
        return "tiff";
    return "";
}

// A BMP header the library may be given: one of the known header sizes, the pixels' offset
// past the headers and inside the file, a colour table that fits before them, and a size within
// the limit. (The library trusts the
// header's own size field when it buffers the header, and the offset when it buffers up to the
// pixels.)
bool bmpHeaderAllowed(ByteView image, int64_t maxPixels) {
    if (image.size() < 26) return false;
    const uint32_t header = le32(image, 14);
    const uint32_t pixelsAt = le32(image, 10);
    if (pixelsAt < 14 + uint64_t(header) || pixelsAt >= image.size()) return false;
    int64_t width = 0, height = 0;
    if (header == 12) {
        width = int64_t(image[18] | image[19] << 8);
        height = int64_t(image[20] | image[21] << 8);
    } else if (header == 40 || header == 52 || header == 56 || header == 64 || header == 108 || header == 124) {
        width = int32_t(le32(image, 18));
        height = int32_t(le32(image, 22));
        // The colour table the header announces lies between the headers and the pixels; the
        // library sizes it by the count alone.
        if (14 + uint64_t(header) + 4 * uint64_t(le32(image, 46)) > pixelsAt) return false;
    } else {
        return false;
    }
    return pixelsAllowed(width, height < 0 ? -height : height, maxPixels);
}

}  // namespace

bool pixelsAllowed(int64_t width, int64_t height, int64_t maxPixels) {
    return width >= 1 && height >= 1 && width <= maxPixels / height;
}

std::optional<Bytes> convert(ByteView image, const std::string& format, int64_t maxPixels) {
    if (image.empty() || image.size() > ClipboardData::kMaxBytes) return std::nullopt;
    // Only the formats a clipboard carries, each read by its own reader: nothing is guessed.
    const std::string from = formatOf(image);
    if (from.empty() || (from == "bmp" && !bmpHeaderAllowed(image, maxPixels))) return std::nullopt;
    LoaderState state{maxPixels};
    std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type(from.c_str(), nullptr));
    if (!loader) return std::nullopt;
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
    if (!pixbuf || !pixelsAllowed(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), maxPixels))
        return std::nullopt;
    gchar* buffer = nullptr;
    gsize length = 0;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, format.c_str(), nullptr, nullptr)) return std::nullopt;
    Bytes out(reinterpret_cast<const uint8_t*>(buffer), reinterpret_cast<const uint8_t*>(buffer) + length);
    g_free(buffer);
    return out;
}

}  // namespace qxvell::ClipboardImage
