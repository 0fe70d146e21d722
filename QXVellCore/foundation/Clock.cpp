#include "QXVellCore/foundation/Clock.h"

#include <ctime>

namespace qxvell::Clock {

namespace {
int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

int64_t uptimeMs() { return monotonicNs() / 1'000'000; }

int64_t ms() {
    static const int64_t base = monotonicNs();  // set once, thread-safe
    const int64_t now = monotonicNs();
    return now < base ? 0 : (now - base) / 1'000'000;
}

int64_t unixSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec);
}

}  // namespace qxvell::Clock
