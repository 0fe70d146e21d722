#pragma once
// Waits for a condition in another process (an X server's timers, a mock's log) under a hang
// guard of 30 s.
#include <chrono>
#include <functional>

#include "QXVellCore/foundation/Thread.h"

namespace qxvell::test {

inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        sleepMs(20);
    }
    return true;
}

}  // namespace qxvell::test
