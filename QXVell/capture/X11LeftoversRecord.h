#pragma once
// The note of what a run changed on the X server (see X11Leftovers), as it is kept on disk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

struct X11LeftoversRecord {
    static constexpr size_t kMaxFileBytes = 65536;
    static constexpr size_t kMaxEntries = 256;

    std::string display;                // the display name as the program was given it
    std::vector<std::string> monitors;  // monitor names, each beginning with the virtual prefix
    std::vector<uint32_t> repeatOff;    // keycodes 8..255
    std::vector<uint32_t> scratch;      // keycodes 8..255 that were empty before the run typed on them
    bool operator==(const X11LeftoversRecord&) const = default;
    bool empty() const { return monitors.empty() && repeatOff.empty() && scratch.empty(); }

    Bytes encode() const;
    // None for anything but a JSON object; names and codes that are not ours or out of range
    // are left out, and at most kMaxEntries of each are kept.
    static std::optional<X11LeftoversRecord> parse(ByteView bytes);
    // A name the virtual display gives its monitors.
    static bool ourMonitorName(const std::string& name);
};

}  // namespace qxvell
