#include "QXVell/capture/X11RegionShot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <bit>
#include <cstdlib>
#include <memory>

#include "QXVell/capture/X11Connection.h"

namespace qxvell::X11RegionShot {

namespace {

// One colour channel of a pixel as 8 bits, whatever the mask's width and place.
struct Channel {
    unsigned long mask = 0;
    int shift = 0;
    int bits = 0;
    explicit Channel(unsigned long m) : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}
    uint8_t of(unsigned long pixel) const {
        if (bits == 0) return 0;
        const unsigned long v = (pixel & mask) >> shift;
        if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
        // Widen by repeating the bits, so that the channel's maximum stays white.
        unsigned long out = 0;
        for (int filled = 0; filled < 8; filled += bits) out = (out << bits) | v;
        return static_cast<uint8_t>(out >> (((8 + bits - 1) / bits) * bits - 8));
    }
};

struct ImageFree {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

// The common 24-bit layouts are copied byte by byte; anything else goes through XGetPixel.
void toRgb(XImage* image, uint8_t* out) {
    const Channel r(image->red_mask), g(image->green_mask), b(image->blue_mask);
    const int w = image->width, h = image->height;
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                        image->green_mask == 0x00FF00 && image->blue_mask == 0x0000FF;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = out + static_cast<size_t>(y) * static_cast<size_t>(w) * 3;
        if (direct) {
            const auto* in = reinterpret_cast<const uint8_t*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
            for (int x = 0; x < w; ++x) {
                row[x * 3] = in[x * 4 + 2];
                row[x * 3 + 1] = in[x * 4 + 1];
                row[x * 3 + 2] = in[x * 4];
            }
            continue;
        }
        for (int x = 0; x < w; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            row[x * 3] = r.of(p);
            row[x * 3 + 1] = g.of(p);
            row[x * 3 + 2] = b.of(p);
        }
    }
}

}  // namespace

Bytes encodePng(const uint8_t* rgb, int width, int height) {
    if (!rgb || width <= 0 || height <= 0) return {};
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // The simplified interface reports failures as results, which keeps libpng's longjmp out of
    // this C++ code.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb, 0, nullptr) || size == 0) {
        png_image_free(&image);
        return {};
    }
    Bytes out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgb, 0, nullptr)) {
        png_image_free(&image);
        return {};
    }
    out.resize(size);
    return out;
}

Shot take(const std::string& displayName, int x, int y, int width, int height) {
    Shot shot;
    if (width <= 0 || height <= 0) {
        shot.error = "截图区域是空的";
        return shot;
    }
    auto connection = X11Connection::open(displayName);
    if (!connection) {
        shot.error = "打不开 X 显示 " + X11Connection::describe(displayName);
        return shot;
    }
    Display* d = connection->display();
    const int screen = DefaultScreen(d);
    const int64_t rootW = DisplayWidth(d, screen), rootH = DisplayHeight(d, screen);
    if (x < 0 || y < 0 || int64_t{x} + width > rootW || int64_t{y} + height > rootH) {
        shot.error = "截图区域 " + std::to_string(width) + "x" + std::to_string(height) + " @" + std::to_string(x) + "," +
                     std::to_string(y) + " 不在屏幕 " + std::to_string(rootW) + "x" + std::to_string(rootH) + " 上";
        return shot;
    }
    X11Connection::takeError();
    std::unique_ptr<XImage, ImageFree> image(XGetImage(d, RootWindow(d, screen), x, y, static_cast<unsigned>(width),
                                                       static_cast<unsigned>(height), AllPlanes, ZPixmap));
    const int code = X11Connection::takeError();
    if (!image || connection->lost()) {
        shot.error = connection->lost() ? "X 显示断了" : "X 不给画面（错误 " + std::to_string(code) + "）";
        return shot;
    }
    Bytes rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    toRgb(image.get(), rgb.data());
    image.reset();
    shot.png = encodePng(rgb.data(), width, height);
    if (shot.png.empty()) shot.error = "PNG 编码失败";
    return shot;
}

}  // namespace qxvell::X11RegionShot
