#pragma once
// The last few hundred durations of one stage of showing pictures, for the statistics document:
// where a picture's time goes between its arrival and the screen. Not locked: its owner's.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <vector>

namespace qxvell {

class RecentTimes {
public:
    static constexpr size_t kKept = 240;

    void add(double ms) {
        if (!std::isfinite(ms)) return;
        if (kept_.size() >= kKept) kept_.pop_front();
        kept_.push_back(ms);
    }
    // The p-th percentile (0-100) of what is kept; 0 when nothing is.
    double percentile(double p) const {
        if (kept_.empty()) return 0;
        std::vector<double> sorted(kept_.begin(), kept_.end());
        std::sort(sorted.begin(), sorted.end());
        const double at = std::clamp(p, 0.0, 100.0) / 100.0 * double(sorted.size() - 1);
        return sorted[size_t(std::floor(at))];
    }
    void clear() { kept_.clear(); }

private:
    std::deque<double> kept_;
};

}  // namespace qxvell
