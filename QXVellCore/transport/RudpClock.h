#pragma once
// The transport clock: microseconds of the monotonic clock since its first use in the process,
// plus 1,000,000, so that a valid time is never 0 and 0 can mean "not set" in every timer field.
// On the wire a time is its low 32 bits.
#include <cstdint>

namespace qxvell::RudpClock {

int64_t nowUs();

// Replaces the clock with a hand-driven one for as long as the object lives, so timer paths run
// in tests without sleeping. Only one may exist at a time; the real clock returns afterwards.
class Manual {
public:
    explicit Manual(int64_t startUs = 1'000'000);
    ~Manual();
    Manual(const Manual&) = delete;
    Manual& operator=(const Manual&) = delete;

    void set(int64_t us);
    void advance(int64_t us);
    int64_t now() const;
};

}  // namespace qxvell::RudpClock
