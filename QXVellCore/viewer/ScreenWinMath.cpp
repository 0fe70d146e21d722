#include "QXVellCore/viewer/ScreenWinMath.h"

#include <algorithm>
#include <cmath>

namespace qxvell {

std::string ScreenWinEntry::query() const {
    std::string out = "qxWindow=" + name + "&peer=" + peer + "&mon=" + std::to_string(mon);
    if (vid > 0) out += "&vid=" + std::to_string(vid);
    return out;
}

namespace ScreenWinMath {

namespace {

constexpr size_t kMaxCells = 16;

// A JSON number, or a text holding a decimal number; 0 for anything else.
double number(const JSON::Value& object, std::string_view key) {
    const auto member = JSON::value(object, key);
    if (!member || !(member->isNumber() || member->isString())) return 0;
    return JSON::toDouble(*member, 0);
}

}  // namespace

bool isSafeId(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::vector<ScreenWinCell> parseCells(const JSON::Value& body) {
    double dpr = JSON::double_(body, "dpr", 1.0);
    if (!(dpr >= 0.25 && dpr <= 8.0)) dpr = 1.0;
    std::vector<ScreenWinCell> cells;
    for (const auto& element : JSON::array(body, "cells").elements()) {
        if (cells.size() >= kMaxCells) break;
        if (!element.isObject()) continue;
        ScreenWinCell cell;
        cell.peer = JSON::string(element, "peer", "");
        cell.mon = JSON::int_(element, "mon", 0);
        cell.x = number(element, "x");
        cell.y = number(element, "y");
        cell.w = number(element, "w");
        cell.h = number(element, "h");
        if (!isSafeId(cell.peer) || cell.mon < 0 || cell.mon > 15) continue;
        if (!std::isfinite(cell.x) || !std::isfinite(cell.y) || !std::isfinite(cell.w) || !std::isfinite(cell.h)) continue;
        if (!(dpr * cell.w >= 2) || !(dpr * cell.h >= 2)) continue;
        cells.push_back(std::move(cell));
    }
    return cells;
}

std::optional<int64_t> roundAway(double value) {
    const double r = std::round(value);  // halves away from zero
    // 2^63 is exact as a double; everything below it (and from -2^63 up) fits.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return std::nullopt;
    return int64_t(r);
}

JSON::Value report(const std::string& target, const ScreenWinReports& reports,
                   const std::map<std::string, ScreenWinGeometry>& geometries) {
    const auto own = geometries.find(target);
    const double s = own != geometries.end() && own->second.scale > 0 ? own->second.scale : 1.0;
    JSON::Value rects = JSON::Value::array();
    JSON::Value origins = JSON::Value::object();
    const auto origin = [&](const std::string& window, const ScreenWinGeometry& g) {
        const auto x = roundAway(g.originX * s), y = roundAway(g.originY * s);
        if (x && y) origins.set(window, JSON::Value::object({{"x", *x}, {"y", *y}}));
    };
    for (const auto& [window, cells] : reports) {
        const auto found = geometries.find(window);
        if (found == geometries.end()) continue;
        const ScreenWinGeometry& g = found->second;
        const double zoom = g.zoom > 0 ? g.zoom : 1.0;
        origin(window, g);
        for (const auto& cell : cells) {
            const auto x = roundAway((cell.x * zoom + g.originX) * s);
            const auto y = roundAway((cell.y * zoom + g.originY) * s);
            const auto w = roundAway(cell.w * zoom * s);
            const auto h = roundAway(cell.h * zoom * s);
            if (!x || !y || !w || !h) continue;
            rects.push(JSON::Value::object(
                {{"win", window}, {"peer", cell.peer}, {"mon", cell.mon}, {"x", *x}, {"y", *y}, {"w", *w}, {"h", *h}}));
        }
    }
    if (!origins.contains(target) && own != geometries.end()) origin(target, own->second);
    return JSON::Value::object({{"rects", rects}, {"origins", origins}});
}

}  // namespace ScreenWinMath
}  // namespace qxvell
