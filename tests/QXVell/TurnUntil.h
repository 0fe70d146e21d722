#pragma once
// Turns this thread's GLib main loop until a condition holds, under a hang guard. The loop is
// turned without blocking: work on other threads (decoding, X events) does not wake it.
#include <glib.h>

#include <functional>

namespace qxvell::test {

inline bool turnUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    const gint64 deadline = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

}  // namespace qxvell::test
