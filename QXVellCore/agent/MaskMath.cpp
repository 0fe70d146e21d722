#include "QXVellCore/agent/MaskMath.h"

#include <algorithm>
#include <cmath>

namespace qxvell::MaskMath {

namespace {

// The tolerance keeps an edge that lands on a pixel boundary (up to rounding of the fraction)
// from growing by a whole pixel.
constexpr double kSlack = 0.000001;

// Pieces thinner than this are slivers between windows, not something a viewer could make out.
constexpr double kMinPiece = 2;
constexpr size_t kMaxPieces = 64;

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

// The parts of p outside c: above, below, then left and right of the overlap. (Computed here
// rather than with MaskRect::intersection, which lives in the host library that the agent
// library's users may link before this one.)
void subtract(const MaskRect& p, const MaskRect& c, std::vector<MaskRect>& out) {
    const double left = std::max(p.x, c.x), top = std::max(p.y, c.y);
    const double right = std::min(p.maxX(), c.maxX()), bottom = std::min(p.maxY(), c.maxY());
    if (!(right > left) || !(bottom > top)) {
        out.push_back(p);
        return;
    }
    const MaskRect i{left, top, right - left, bottom - top};
    if (p.y < i.y) out.push_back({p.x, p.y, p.w, i.y - p.y});
    if (p.maxY() > i.maxY()) out.push_back({p.x, i.maxY(), p.w, p.maxY() - i.maxY()});
    if (p.x < i.x) out.push_back({p.x, i.y, i.x - p.x, i.h});
    if (p.maxX() > i.maxX()) out.push_back({i.maxX(), i.y, p.maxX() - i.maxX(), i.h});
}

}  // namespace

std::vector<MaskRect> place(const std::vector<MaskRect>& rects, const std::optional<MaskPlacement>& placement) {
    std::vector<MaskRect> out;
    if (!placement || !placement->visible || rects.empty()) return out;
    for (const MaskRect& r : rects) {
        const MaskRect mapped = placement->apply(r);
        if (!covered(placement->covers, mapped)) out.push_back(mapped);
    }
    return out;
}

bool covered(const std::vector<MaskRect>& covers, const MaskRect& rect) {
    if (covers.empty()) return false;
    std::vector<MaskRect> pieces{rect}, next;
    for (const MaskRect& cover : covers) {
        next.clear();
        for (const MaskRect& piece : pieces) subtract(piece, cover, next);
        pieces.clear();
        for (const MaskRect& piece : next) {
            if (piece.w >= kMinPiece && piece.h >= kMinPiece) pieces.push_back(piece);
        }
        if (pieces.empty()) return true;
        if (pieces.size() > kMaxPieces) return false;
    }
    return false;
}

std::vector<MaskRect> normalized(const std::vector<MaskRect>& rects, double x, double y, double w, double h) {
    std::vector<MaskRect> out;
    if (!(w > 0) || !(h > 0)) return out;
    for (const MaskRect& r : rects) {
        const double ox = std::max(r.x, x), oy = std::max(r.y, y);
        const double fx = std::min(r.maxX(), x + w), fy = std::min(r.maxY(), y + h);
        if (fx > ox && fy > oy) out.push_back({(ox - x) / w, (oy - y) / h, (fx - ox) / w, (fy - oy) / h});
    }
    return out;
}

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
