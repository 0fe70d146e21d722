#include "QXVellServices/GuessPace.h"

#include <algorithm>
#include <utility>

namespace qxvell::services {

int64_t GuessPace::delayAfter(size_t failures) const {
    if (failures < size_t(rules_.freeFailures)) return 0;
    const size_t doublings = std::min<size_t>(failures - size_t(rules_.freeFailures), 30);
    return std::min(rules_.sourceDelayMaxMs, rules_.firstDelayMs << doublings);
}

void GuessPace::forgetOld(Source& s, int64_t nowMs) const {
    while (!s.failures.empty() && s.failures.front() <= nowMs - rules_.windowMs) s.failures.pop_front();
}

GuessPace::Source* GuessPace::find(const std::string& key, bool create, int64_t nowMs) {
    auto found = index_.find(key);
    if (found != index_.end()) {
        order_.splice(order_.end(), order_, found->second);
        forgetOld(*found->second, nowMs);
        return &*found->second;
    }
    if (!create) return nullptr;
    // Sources quiet for a whole window have nothing left to remember; a full table gives up the
    // least recent one.
    while (!order_.empty() && (index_.size() >= rules_.keysMax ||
                               (order_.front().nextMs <= nowMs &&
                                (order_.front().failures.empty() || order_.front().failures.back() <= nowMs - rules_.windowMs)))) {
        index_.erase(order_.front().key);
        order_.pop_front();
    }
    order_.push_back(Source{key, {}, 0});
    index_.emplace(key, std::prev(order_.end()));
    return &order_.back();
}

std::optional<int64_t> GuessPace::admit(const std::string& source, int64_t nowMs) {
    const int64_t surge = surgeDelay(nowMs);
    Source* s = find(source, false, nowMs);
    if (!s) return surge;
    const int64_t turn = std::max(nowMs, s->nextMs);
    if (turn - nowMs > rules_.waitMaxMs) return std::nullopt;
    // The next try of this source lines up behind this one, as if this one fails too.
    s->nextMs = turn + delayAfter(s->failures.size() + 1);
    return std::max(turn - nowMs, surge);
}

void GuessPace::countFailure(int64_t nowMs) {
    const int64_t sliceMs = std::max<int64_t>(1, rules_.windowMs / kBuckets);
    const int64_t slice = nowMs / sliceMs;
    const size_t at = size_t(((slice % kBuckets) + kBuckets) % kBuckets);
    if (bucketSlice_[at] != slice) {
        bucketSlice_[at] = slice;
        buckets_[at] = 0;
    }
    ++buckets_[at];
}

void GuessPace::failed(const std::string& source, int64_t nowMs) {
    Source* s = find(source, true, nowMs);
    s->failures.push_back(nowMs);
    // Only the count up to the longest delay matters.
    while (s->failures.size() > size_t(rules_.freeFailures) + 32) s->failures.pop_front();
    s->nextMs = std::max(s->nextMs, nowMs + delayAfter(s->failures.size()));
    countFailure(nowMs);
    if (!surging_ && failures(nowMs) > rules_.surgeAfter) {
        surging_ = true;
        surgeBegan_ = true;
    }
}

void GuessPace::succeeded(const std::string& source) {
    auto found = index_.find(source);
    if (found == index_.end()) return;
    order_.erase(found->second);
    index_.erase(found);
}

size_t GuessPace::failures(int64_t nowMs) {
    const int64_t sliceMs = std::max<int64_t>(1, rules_.windowMs / kBuckets);
    const int64_t slice = nowMs / sliceMs;
    size_t total = 0;
    for (int64_t i = 0; i < kBuckets; ++i) {
        if (bucketSlice_[size_t(i)] > slice - kBuckets && bucketSlice_[size_t(i)] <= slice) total += buckets_[size_t(i)];
    }
    return total;
}

int64_t GuessPace::surgeDelay(int64_t nowMs) {
    const size_t count = failures(nowMs);
    if (count <= rules_.surgeAfter) {
        surging_ = false;
        return 0;
    }
    return std::min<int64_t>(rules_.surgeMaxMs, int64_t(count - rules_.surgeAfter) * rules_.surgeStepMs);
}

bool GuessPace::surging(int64_t nowMs) {
    surgeDelay(nowMs);
    return surging_;
}

bool GuessPace::takeSurgeBegan() { return std::exchange(surgeBegan_, false); }

}  // namespace qxvell::services
