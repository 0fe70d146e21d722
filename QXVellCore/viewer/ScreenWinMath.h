#pragma once
// The value types of detached screen windows and the pure checks and mapping behind them: which
// ids may go into a window's page query, how a page's report of where it draws remote displays
// is read, and how every window's cells map into one window's pixels. No locks, no threads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

// One detached screen window.
struct ScreenWinEntry {
    std::string name;  // "screen-" and a decimal number
    std::string peer;  // the device shown
    int64_t mon = 0;   // its display index, 0 to 15
    int64_t vid = 0;   // the page's own number; 0 for none
    std::string label; // at most 40 characters
    bool open = false; // the platform reported the native window open

    // The page query: "qxWindow=<name>&peer=<peer>&mon=<mon>", then "&vid=<vid>" when above 0.
    // Nothing is escaped: names and peers are safe ids.
    std::string query() const;
    bool operator==(const ScreenWinEntry&) const = default;
};

// One area of a page that shows a remote display, in that page's own units.
struct ScreenWinCell {
    std::string peer;
    int64_t mon = 0;
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const ScreenWinCell&) const = default;
};

using ScreenWinReports = std::vector<std::pair<std::string, std::vector<ScreenWinCell>>>;

namespace ScreenWinMath {

// 1 to 64 ASCII letters, digits, "-" or "_": safe to put into a window's page query unescaped.
bool isSafeId(std::string_view text);

// The valid cells of a page's report {"dpr", "cells": [{"peer","mon","x","y","w","h"}]}, at most
// 16, in order. The device pixel ratio (0.25 to 8, else 1) serves only the 2-pixel size test.
std::vector<ScreenWinCell> parseCells(const JSON::Value& body);

// Rounds to the nearest integer, halves away from zero; none outside the 64-bit range (or NaN).
std::optional<int64_t> roundAway(double value);

// Every window's cells mapped into the target window's pixels: {"rects": [...], "origins": {...}}.
// A window without a geometry adds nothing; a cell whose mapped values leave the 64-bit range is
// left out, as is such an origin.
JSON::Value report(const std::string& target, const ScreenWinReports& reports,
                   const std::map<std::string, ScreenWinGeometry>& geometries);

}  // namespace ScreenWinMath
}  // namespace qxvell
