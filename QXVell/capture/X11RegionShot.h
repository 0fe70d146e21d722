#pragma once
// A still picture of part of an X screen as PNG: a connection of its own, one XGetImage of the
// root window, libpng. Any thread; nothing shared between calls.
#include <cstdint>
#include <string>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::X11RegionShot {

struct Shot {
    Bytes png;          // empty on failure
    std::string error;  // empty on success
    bool ok() const { return error.empty(); }
};

// The rectangle (root coordinates, pixels, top-left origin) of the display `displayName` (empty:
// $DISPLAY). A rectangle that is empty or does not lie wholly on the root window is refused,
// never clipped, so the caller learns that what it asked for was not what the screen shows.
Shot take(const std::string& displayName, int x, int y, int width, int height);

// Rows of 8-bit red, green, blue (3 × width bytes each, top row first) as PNG; empty on failure.
Bytes encodePng(const uint8_t* rgb, int width, int height);

}  // namespace qxvell::X11RegionShot
