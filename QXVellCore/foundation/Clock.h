#pragma once
#include <cstdint>

namespace qxvell::Clock {

// Milliseconds on the monotonic clock since its first use in this process (the first call gives 0).
// Every deadline and time-out of the program is computed on this clock.
int64_t ms();
// The monotonic clock itself, in milliseconds. Like an uptime clock, it stops while suspended.
int64_t uptimeMs();
// Whole seconds since 1970-01-01 00:00 UTC.
int64_t unixSeconds();

}  // namespace qxvell::Clock
