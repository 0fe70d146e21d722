#include "QXVell/capture/X11RegionShot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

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

// The common 24-bit layout is copied row by row; anything else goes through XGetPixel.
void toXrgb(XImage* image, uint32_t* out) {
    const Channel r(image->red_mask), g(image->green_mask), b(image->blue_mask);
    const int w = image->width, h = image->height;
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                        image->green_mask == 0x00FF00 && image->blue_mask == 0x0000FF;
    for (int y = 0; y < h; ++y) {
        uint32_t* row = out + static_cast<size_t>(y) * static_cast<size_t>(w);
        if (direct) {
            const auto* in = reinterpret_cast<const uint8_t*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
            std::memcpy(row, in, static_cast<size_t>(w) * 4);
            for (int x = 0; x < w; ++x) row[x] &= 0xFFFFFF;
            continue;
        }
        for (int x = 0; x < w; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            row[x] = (uint32_t{r.of(p)} << 16) | (uint32_t{g.of(p)} << 8) | b.of(p);
        }
    }
}

// A rectangle's pixels as 0x00RRGGBB words, rows top first.
struct Pixels {
    int width = 0, height = 0;
    std::vector<uint32_t> xrgb;
};

std::optional<Pixels> grab(Display* d, int x, int y, int width, int height, std::string& error) {
    if (width <= 0 || height <= 0) {
        error = "截图区域是空的";
        return std::nullopt;
    }
    const int screen = DefaultScreen(d);
    const int64_t rootW = DisplayWidth(d, screen), rootH = DisplayHeight(d, screen);
    if (x < 0 || y < 0 || int64_t{x} + width > rootW || int64_t{y} + height > rootH) {
        error = "截图区域 " + std::to_string(width) + "x" + std::to_string(height) + " @" + std::to_string(x) + "," +
                std::to_string(y) + " 不在屏幕 " + std::to_string(rootW) + "x" + std::to_string(rootH) + " 上";
        return std::nullopt;
    }
    X11Connection::takeError();
    std::unique_ptr<XImage, ImageFree> image(XGetImage(d, RootWindow(d, screen), x, y, static_cast<unsigned>(width),
                                                       static_cast<unsigned>(height), AllPlanes, ZPixmap));
    const int code = X11Connection::takeError();
    if (!image) {
        error = "X 不给画面（错误 " + std::to_string(code) + "）";
        return std::nullopt;
    }
    Pixels pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.xrgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    toXrgb(image.get(), pixels.xrgb.data());
    return pixels;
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
    auto connection = X11Connection::open(displayName);
    if (!connection) {
        shot.error = "打不开 X 显示 " + X11Connection::describe(displayName);
        return shot;
    }
    auto pixels = grab(connection->display(), x, y, width, height, shot.error);
    if (!pixels || connection->lost()) {
        if (connection->lost()) shot.error = "X 显示断了";
        return shot;
    }
    Bytes rgb(pixels->xrgb.size() * 3);
    for (size_t i = 0; i < pixels->xrgb.size(); ++i) {
        const uint32_t p = pixels->xrgb[i];
        rgb[i * 3] = static_cast<uint8_t>(p >> 16);
        rgb[i * 3 + 1] = static_cast<uint8_t>(p >> 8);
        rgb[i * 3 + 2] = static_cast<uint8_t>(p);
    }
    pixels.reset();
    shot.png = encodePng(rgb.data(), width, height);
    if (shot.png.empty()) shot.error = "PNG 编码失败";
    return shot;
}

}  // namespace qxvell::X11RegionShot
