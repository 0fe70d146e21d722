#pragma once
// JPEG coding of draw-mode cells and whole frames (the lossy operations of a draw batch).
#include <optional>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class DrawJpeg {
public:
    DrawJpeg();
    ~DrawJpeg();
    DrawJpeg(const DrawJpeg&) = delete;
    DrawJpeg& operator=(const DrawJpeg&) = delete;

    // A baseline JPEG of w x h RGB pixels (rows of 3w bytes) at quality 0..1; none when the
    // pixels do not match the size or the coder fails.
    std::optional<Bytes> encode(ByteView rgb, int w, int h, double quality);

private:
    void* handle = nullptr;
};

}  // namespace qxvell
