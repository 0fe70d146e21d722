#pragma once
// Four controllers' readings, and the reference the pad benches measure against: one copy of
// them, under a mutex when the code measured takes one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell::bench {

inline std::vector<PadReading> fourReadings() {
    std::vector<PadReading> readings(4);
    for (size_t i = 0; i < readings.size(); ++i) {
        readings[i].id = int64_t(i) + 1;
        readings[i].name = "controller " + std::to_string(i);
        readings[i].ps = i % 2 == 1;
        readings[i].buttons = 0x1000;
        readings[i].lx = 1200;
        readings[i].ry = -3000;
    }
    return readings;
}

// Nanoseconds for one copy of four readings (under a mutex when locked), measured once per run.
inline double copyOfFourNs(bool locked) {
    const auto measure = [](bool withLock) {
        std::mutex mu;
        const std::vector<PadReading> readings = fourReadings();
        constexpr int rounds = 200000;
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r) {
            std::unique_lock<std::mutex> guard(mu, std::defer_lock);
            if (withLock) guard.lock();
            std::vector<PadReading> copy = readings;
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        return took.count() / rounds;
    };
    static const double bare = measure(false);
    static const double underLock = measure(true);
    return locked ? underLock : bare;
}

}  // namespace qxvell::bench
