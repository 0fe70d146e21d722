#include "QXVellCore/host/PlatformTypes.h"

#include <algorithm>

namespace qxvell {

JSON::Value MonitorInfo::json() const {
    JSON::Value out = JSON::Value::object({{"index", index},
                                           {"x", x},
                                           {"y", y},
                                           {"w", w},
                                           {"h", h},
                                           {"primary", primary},
                                           {"name", name},
                                           {"hz", hz},
                                           {"hdr", false},
                                           {"sdrWhite", 0}});
    if (virtual_) out.set("virtual", true);
    if (!key.empty()) out.set("key", key);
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
