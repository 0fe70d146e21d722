#include "QXVellCore/host/PlatformTypes.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qxvell {

JSONValue MonitorInfo::json() const {
    JSONValue out = {{"index", index}, {"x", x},     {"y", y},   {"w", w},     {"h", h},
                     {"primary", primary}, {"name", name}, {"hz", hz}, {"hdr", false}, {"sdrWhite", 0}};
    if (virtual_) out["virtual"] = true;
    if (!key.empty()) out["key"] = key;
    return out;
}

std::optional<MaskRect> MaskRect::intersection(const MaskRect& other) const {
    const double left = std::max(x, other.x);
    const double top = std::max(y, other.y);
    const double right = std::min(maxX(), other.maxX());
    const double bottom = std::min(maxY(), other.maxY());
    if (!(right > left) || !(bottom > top)) return std::nullopt;
    return MaskRect{left, top, right - left, bottom - top};
}

}  // namespace qxvell
