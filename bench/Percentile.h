#pragma once
// The p-th percentile of a set of samples (nearest rank), for the latency benchmarks.
#include <algorithm>
#include <cmath>
#include <vector>

namespace qxvell::bench {

inline double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const double rank = std::ceil(p / 100.0 * double(samples.size()));
    const size_t index = size_t(std::clamp(rank, 1.0, double(samples.size()))) - 1;
    return samples[index];
}

}  // namespace qxvell::bench
