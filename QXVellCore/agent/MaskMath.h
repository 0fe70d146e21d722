#pragma once
// Geometry of the display mask: stateless conversions between rectangle spaces (UI page units,
// global screen points, fractions of a display, pixels of a frame).
#include <optional>
#include <vector>

#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell::MaskMath {

// Page rectangles to global screen points through a window's placement, leaving out those hidden
// behind the windows in front of it. Empty without a placement, for an invisible one, or without
// rectangles.
std::vector<MaskRect> place(const std::vector<MaskRect>& rects, const std::optional<MaskPlacement>& placement);

// Whether the rectangle is hidden behind the covers: true when nothing of it at least 2 points wide
// and high stays in sight. Beyond 64 visible pieces it gives up and answers false (not covered).
bool covered(const std::vector<MaskRect>& covers, const MaskRect& rect);

// Screen rectangles to fractions of the display (x, y, w, h), cut at the display's edges; those
// that do not overlap it with positive area are left out.
std::vector<MaskRect> normalized(const std::vector<MaskRect>& rects, double x, double y, double w, double h);

// Display fractions to frame pixels, widened by margin on every side and snapped outward to even
// pixels (4:2:0 chroma covers 2×2 luma), clipped to the frame. Empty for an empty list or a frame
// without area; rectangles that end up empty are left out.
std::vector<MaskPixels> pixelRects(const std::vector<MaskRect>& rects, int64_t width, int64_t height, int64_t margin);

}  // namespace qxvell::MaskMath
