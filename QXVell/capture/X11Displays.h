#pragma once
// The monitors an X screen offers to viewers, from RandR 1.5. A monitor's id is a number made
// from its name and its EDID identity, not its name's atom: atoms are numbered in the order the
// server met the names, so after a restart a remembered id would name another monitor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/host/PlatformTypes.h"

typedef struct _XDisplay Display;

namespace qxvell::X11Displays {

struct Info {
    uint32_t id = 0;  // displayNumber of the monitor
    int64_t x = 0, y = 0, w = 0, h = 0;  // pixels in the root window
    int64_t hz = 60;
    std::string name;
    bool primary = false;
    bool virtual_ = false;  // the host's own virtual display
    bool operator==(const Info&) const = default;
};

// What the virtual-display manager knows of its own monitor (named "QXVD-" and a number).
struct Own {
    bool headless = false;  // the machine has no physical display: ours is offered first, else last
    int64_t hz = 0;         // the rate it was asked for; a monitor without outputs has no mode
};

// Whether an output is a laptop's own panel, by its name (eDP, LVDS, DSI).
bool builtInOutput(const std::string& outputName);
// The text of an atom (a monitor's name); empty when the server has none.
std::string atomName(Display* display, unsigned long atom);
// A monitor's id: never 0, the same for the same name and EDID identity on every server start.
uint32_t displayNumber(const std::string& monitorName, ByteView edidIdentity);
// The offered monitors in order: the primary first (RandR's, else the one at 0,0), then the rest
// in RandR's order; a monitor repeating an earlier one's rectangle mirrors it and is left out.
// The own virtual display stands first on a headless machine and last otherwise.
std::vector<Info> query(Display* display, const Own& own = {});
// One monitor of query by id.
std::optional<Info> info(Display* display, uint32_t id);
// query as the core sees it; never empty (a made-up 1920×1080 entry stands in).
std::vector<MonitorInfo> list(Display* display, const Own& own = {});

}  // namespace qxvell::X11Displays
