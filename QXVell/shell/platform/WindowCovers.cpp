#include "QXVell/shell/platform/WindowCovers.h"

#include <algorithm>

namespace qxvell::WindowCovers {

std::vector<uint32_t> above(const std::vector<uint32_t>& bottomToTop, uint32_t ours) {
    const auto at = std::find(bottomToTop.begin(), bottomToTop.end(), ours);
    if (at == bottomToTop.end()) return {};
    std::vector<uint32_t> out(at + 1, bottomToTop.end());
    std::reverse(out.begin(), out.end());
    return out;
}

bool counts(const Client& c, uint32_t ownPid, const Atoms& atoms, double unit) {
    if (!c.viewable) return false;
    if (std::find(c.states.begin(), c.states.end(), atoms.hidden) != c.states.end()) return false;
    if (!c.types.empty() && std::find(c.types.begin(), c.types.end(), atoms.normal) == c.types.end()) return false;
    if (!c.opacity.empty() && double(c.opacity.front()) / double(UINT32_MAX) < kMinOpacity) return false;
    if (!c.pid.empty() && c.pid.front() == ownPid) return false;
    return unit > 0 && c.width / unit >= 1 && c.height / unit >= 1;
}

std::vector<MaskRect> covers(const std::vector<uint32_t>& frontToBack,
                             const std::function<std::optional<Client>(uint32_t)>& read, uint32_t ownPid,
                             const Atoms& atoms, double unit) {
    std::vector<MaskRect> out;
    for (uint32_t id : frontToBack) {
        if (out.size() >= kMaxCovers) break;
        const auto client = read(id);
        if (!client || !counts(*client, ownPid, atoms, unit)) continue;
        out.push_back({client->x / unit, client->y / unit, client->width / unit, client->height / unit});
    }
    return out;
}

bool obscured(const MaskRect& view, const std::vector<MaskRect>& covers) {
    if (view.w <= 0 || view.h <= 0) return false;
    // The view cut along every cover's edges: each piece lies wholly inside or outside any cover,
    // so its centre decides.
    std::vector<double> xs{view.x, view.maxX()}, ys{view.y, view.maxY()};
    for (const auto& c : covers) {
        for (double x : {c.x, c.maxX()})
            if (x > view.x && x < view.maxX()) xs.push_back(x);
        for (double y : {c.y, c.maxY()})
            if (y > view.y && y < view.maxY()) ys.push_back(y);
    }
    std::sort(xs.begin(), xs.end());
    std::sort(ys.begin(), ys.end());
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
        for (size_t j = 0; j + 1 < ys.size(); ++j) {
            if (xs[i + 1] <= xs[i] || ys[j + 1] <= ys[j]) continue;
            const double cx = (xs[i] + xs[i + 1]) / 2, cy = (ys[j] + ys[j + 1]) / 2;
            const bool inside = std::any_of(covers.begin(), covers.end(), [&](const MaskRect& c) {
                return cx > c.x && cx < c.maxX() && cy > c.y && cy < c.maxY();
            });
            if (!inside) return false;
        }
    }
    return true;
}

}  // namespace qxvell::WindowCovers
