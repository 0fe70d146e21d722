#pragma once
// The mean wall time of one call over a run of calls, for benchmarks that time a loop themselves.
#include <chrono>

namespace qxvell::bench {

// body(i) for i in 0..calls-1; nanoseconds per call.
template <typename Body>
double nsPerCall(int calls, Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) body(i);
    const auto spent = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()) / calls;
}

}  // namespace qxvell::bench
