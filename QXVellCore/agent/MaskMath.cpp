#include "QXVellCore/agent/MaskMath.h"

#include <algorithm>
#include <cmath>

namespace qxvell::MaskMath {

namespace {

// The tolerance keeps an edge that lands on a pixel boundary (up to rounding of the fraction)
// from growing by a whole pixel.
constexpr double kSlack = 0.000001;

int64_t lowEdge(double fraction, int64_t size, int64_t margin) {
    int64_t v = static_cast<int64_t>(std::floor(fraction * static_cast<double>(size) + kSlack)) - margin;
    v &= ~int64_t{1};
    return std::max<int64_t>(v, 0);
}

int64_t highEdge(double fraction, int64_t size, int64_t margin) {
    int64_t v = static_cast<int64_t>(std::ceil(fraction * static_cast<double>(size) - kSlack)) + margin;
    v += v & 1;
    return std::min(v, size);
}

bool finite(const MaskRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

double near(double fraction) { return std::clamp(fraction, -1.0, 2.0); }

}  // namespace

std::vector<MaskPixels> pixelRects(const std::vector<MaskRect>& rects, int64_t width, int64_t height, int64_t margin) {
    std::vector<MaskPixels> out;
    if (width <= 0 || height <= 0 || rects.empty()) return out;
    for (const MaskRect& r : rects) {
        // A fraction that is not a number has no pixel position. Edges far outside the frame are
        // pulled in before converting (the frame clips them anyway), so no product overflows.
        if (!finite(r)) continue;
        const int64_t left = lowEdge(near(r.x), width, margin);
        const int64_t top = lowEdge(near(r.y), height, margin);
        const int64_t right = highEdge(near(r.x + r.w), width, margin);
        const int64_t bottom = highEdge(near(r.y + r.h), height, margin);
        if (left < right && top < bottom) out.push_back({left, top, right - left, bottom - top});
    }
    return out;
}

}  // namespace qxvell::MaskMath
