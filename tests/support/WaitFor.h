#pragma once
// Waits for a condition that other threads or processes make true, looking again every `stepMs`.
// The timeout is a hang guard for a loaded machine, never a budget.
#include <cstdint>
#include <functional>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell::test {

inline bool waitFor(const std::function<bool()>& condition, int64_t timeoutMs = 30000, int64_t stepMs = 5) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (!condition()) {
        if (Clock::ms() > due) return false;
        sleepMs(stepMs);
    }
    return true;
}

}  // namespace qxvell::test
