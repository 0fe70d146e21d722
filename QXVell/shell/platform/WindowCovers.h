#pragma once
// Which other programs' windows lie over one of ours, from the window properties the window
// manager and the clients publish. Free of Xlib so that any property values can be fed through it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell::WindowCovers {

constexpr size_t kMaxCovers = 64;
constexpr double kMinOpacity = 0.95;

// One top-level window as its properties read; an absent property is an empty list of its 32-bit
// items.
struct Client {
    bool viewable = false;
    std::vector<uint32_t> pid;      // _NET_WM_PID
    std::vector<uint32_t> types;    // _NET_WM_WINDOW_TYPE
    std::vector<uint32_t> states;   // _NET_WM_STATE
    std::vector<uint32_t> opacity;  // _NET_WM_WINDOW_OPACITY, 0xffffffff is opaque
    int x = 0, y = 0, width = 0, height = 0;  // root coordinates, device pixels
};

// The atoms the filter compares with.
struct Atoms {
    uint32_t normal = 0;  // _NET_WM_WINDOW_TYPE_NORMAL
    uint32_t hidden = 0;  // _NET_WM_STATE_HIDDEN
};

// The windows stacked above `ours`, front to back, from a bottom-to-top order; none when ours is
// not in it.
std::vector<uint32_t> above(const std::vector<uint32_t>& bottomToTop, uint32_t ours);

// A window hides what lies under it: shown, not hidden, an ordinary application window (no type
// counts as one), nearly opaque, of another process (a window naming no process counts), at least
// one point wide and high.
bool counts(const Client& client, uint32_t ownPid, const Atoms& atoms, double unit);

// The rectangles (global points: device pixels divided by `unit`) of the counted windows among
// `frontToBack`, read one by one until 64 are found; `read` answers none for a window that went.
std::vector<MaskRect> covers(const std::vector<uint32_t>& frontToBack,
                             const std::function<std::optional<Client>(uint32_t)>& read, uint32_t ownPid,
                             const Atoms& atoms, double unit);

// No part of `view` is left uncovered by the rectangles.
bool obscured(const MaskRect& view, const std::vector<MaskRect>& covers);

}  // namespace qxvell::WindowCovers
