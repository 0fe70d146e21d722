#pragma once
// Rewrites the key records a Mac viewer sends to a Windows host: Command and Control, held in
// any combination, reach the host as a single left Control key.
#include <set>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

struct KeyboardMapping {
    // Command and Control key codes down on the viewer while the mapping is active.
    std::set<int> held;

    // The 12-byte records to send, possibly fewer and rewritten; a trailing partial record is
    // ignored. An empty result means nothing is to be sent.
    Bytes map(ByteView records, std::string_view localOS, std::string_view peerOS);

    static bool isWindows(std::string_view os);
};

}  // namespace qxvell
