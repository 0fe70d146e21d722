#pragma once
// Relative pointer motion on its way to the controlled peers: scaled by the pointer speed, whole
// units summed, and sent at most once every 4 ms. The caller supplies "now" and holds the lock.
#include <cstdint>
#include <optional>
#include <utility>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

struct RelativeMotion {
    static constexpr int64_t kIntervalMs = 4;

    double remX = 0;
    double remY = 0;
    int64_t x = 0;
    int64_t y = 0;
    // When motion last left.
    int64_t at = 0;
    bool flushScheduled = false;

    struct Step {
        // A record to send now.
        std::optional<std::pair<int32_t, int32_t>> send;
        // Queue the delayed flush kIntervalMs from now.
        bool scheduleFlush = false;
    };

    Step add(int64_t dx, int64_t dy, int64_t speedPercent, int64_t now);
    // The delayed flush: the summed motion, when relative mode is still on and there is any.
    std::optional<std::pair<int32_t, int32_t>> flush(bool relative, int64_t now);
    // Drops the pending motion and the fractions.
    void clear();
};

// Link message kind 32 followed by the 12-byte relative-move input record (kind 3).
Bytes relativeMoveMessage(int32_t x, int32_t y);

}  // namespace qxvell
