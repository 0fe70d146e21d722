#include "QXVellCore/link/DisplayGeometry.h"

#include <algorithm>
#include <cmath>

namespace qxvell {

namespace {
constexpr double span = 65535.0;

double effectiveScale(double scale) { return scale > 0 ? scale : 1.0; }
// The pixel distance from the first to the last pixel, at least 1 so a 1-pixel display still maps.
double pixelSpan(int pixels) { return double(std::max(pixels - 1, 1)); }

int toNormalised(double v) {
    if (std::isnan(v)) return 0;
    return int(std::clamp(std::round(v), 0.0, span));
}
}  // namespace

std::pair<double, double> DisplayGeometry::point(int x, int y) const {
    const double s = effectiveScale(scale);
    const double cx = std::clamp(x, 0, 65535), cy = std::clamp(y, 0, 65535);
    return {minX + pixelSpan(pixelWidth) * cx / span / s, minY + pixelSpan(pixelHeight) * cy / span / s};
}

std::pair<int, int> DisplayGeometry::normalize(double x, double y) const {
    const double s = effectiveScale(scale);
    return {toNormalised((x - minX) * s * span / pixelSpan(pixelWidth)),
            toNormalised((y - minY) * s * span / pixelSpan(pixelHeight))};
}

bool DisplayGeometry::contains(double x, double y) const {
    const double s = effectiveScale(scale);
    return x >= minX && y >= minY && x < minX + pixelWidth / s && y < minY + pixelHeight / s;
}

}  // namespace qxvell
