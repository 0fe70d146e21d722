#pragma once
// Painting the display mask into NV12 frames.
#include <cstdint>
#include <vector>

#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

struct Nv12Frame;

namespace FrameMask {

// Video-range dark grey with a faint blue tint.
inline constexpr uint8_t kLuma = 37, kCb = 130, kCr = 127;

// Paints each rectangle (luma pixels), clipped to the frame; chroma covers every pair that any
// painted pixel shares.
void fillRects(Nv12Frame& frame, const std::vector<MaskPixels>& rects, uint8_t y, uint8_t cb, uint8_t cr);

}  // namespace FrameMask
}  // namespace qxvell
