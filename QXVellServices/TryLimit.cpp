#include "QXVellServices/TryLimit.h"

namespace qxvell::services {

void TryLimit::forgetOld(int64_t now) {
    while (!order_.empty() && (order_.front().times.empty() || order_.front().times.back() <= now - windowSeconds_)) {
        index_.erase(order_.front().key);
        order_.pop_front();
    }
}

bool TryLimit::over(const std::string& key, int64_t now) {
    forgetOld(now);
    const auto found = index_.find(key);
    if (found == index_.end()) return false;
    auto& times = found->second->times;
    while (!times.empty() && times.front() <= now - windowSeconds_) times.pop_front();
    if (!times.empty()) return times.size() >= perWindow_;
    order_.erase(found->second);
    index_.erase(found);
    return false;
}

void TryLimit::note(const std::string& key, int64_t now) {
    forgetOld(now);
    auto found = index_.find(key);
    if (found == index_.end()) {
        if (index_.size() >= keysMax_ && !order_.empty()) {
            index_.erase(order_.front().key);
            order_.pop_front();
        }
        order_.push_back(Entry{key, {}});
        found = index_.emplace(key, std::prev(order_.end())).first;
    } else {
        order_.splice(order_.end(), order_, found->second);
    }
    auto& times = found->second->times;
    times.push_back(now);
    while (times.size() > perWindow_) times.pop_front();
}

void TryLimit::forget(const std::string& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return;
    order_.erase(found->second);
    index_.erase(found);
}

}  // namespace qxvell::services
