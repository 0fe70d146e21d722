#include "QXVellCore/transport/RudpClock.h"

#include <atomic>
#include <ctime>

namespace qxvell::RudpClock {

namespace {

std::atomic<bool> manualOn{false};
std::atomic<int64_t> manualNow{0};

int64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace

int64_t nowUs() {
    if (manualOn.load(std::memory_order_acquire)) return manualNow.load(std::memory_order_acquire);
    static const int64_t base = monotonicUs();
    const int64_t now = monotonicUs();
    return (now < base ? 0 : now - base) + 1'000'000;
}

Manual::Manual(int64_t startUs) {
    manualNow.store(startUs);
    manualOn.store(true, std::memory_order_release);
}

Manual::~Manual() { manualOn.store(false, std::memory_order_release); }

void Manual::set(int64_t us) { manualNow.store(us, std::memory_order_release); }
void Manual::advance(int64_t us) { manualNow.fetch_add(us, std::memory_order_acq_rel); }
int64_t Manual::now() const { return manualNow.load(std::memory_order_acquire); }

}  // namespace qxvell::RudpClock
