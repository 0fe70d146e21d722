#pragma once
// A PNG read back into 8-bit RGB rows, for checking what a screenshot holds.
#include <png.h>

#include <cstdint>
#include <optional>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::test {

struct PngPicture {
    int width = 0, height = 0;
    Bytes rgb;
    uint32_t at(int x, int y) const {
        const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    }
};

inline std::optional<PngPicture> readPng(ByteView png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    PngPicture out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

}  // namespace qxvell::test
