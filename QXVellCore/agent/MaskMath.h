#pragma once
// Geometry of the display mask: stateless conversions between rectangle spaces.
#include <vector>

#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell::MaskMath {

// Display fractions to frame pixels, widened by margin on every side and snapped outward to even
// pixels (4:2:0 chroma covers 2×2 luma), clipped to the frame. Empty for an empty list or a frame
// without area; rectangles that end up empty are left out.
std::vector<MaskPixels> pixelRects(const std::vector<MaskRect>& rects, int64_t width, int64_t height, int64_t margin);

}  // namespace qxvell::MaskMath
