#pragma once
// Pictures on the clipboard in the forms other programs use: anything the image library reads
// becomes PNG, PNG becomes BMP for programs that take only that. Any thread; nothing shared.
#include <cstdint>
#include <optional>
#include <string>

#include "QXVell/clipboard/ClipboardData.h"
#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::ClipboardImage {

// A picture of this size may be converted: at least 1 pixel each way, at most 64,000,000 pixels.
bool pixelsAllowed(int64_t width, int64_t height, int64_t maxPixels = ClipboardData::kMaxPixels);
// The picture re-encoded as `format` ("png" or "bmp"); none when it cannot be read, is of a size
// not allowed (found from its header, before its pixels are decoded) or cannot be written.
// `maxPixels` is lowered only where memory is tighter than a desktop's (the fuzz target).
std::optional<Bytes> convert(ByteView image, const std::string& format, int64_t maxPixels = ClipboardData::kMaxPixels);

}  // namespace qxvell::ClipboardImage
