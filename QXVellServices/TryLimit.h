#pragma once
// Tries per key in a sliding window, for the services' guess and flood limits. The table holds at
// most `keysMax` keys: when it is full, the key whose last try is oldest is forgotten first, so a
// flood of new keys costs a bounded amount of memory. Not locked: its owner's lock guards it.
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>

namespace qxvell::services {

class TryLimit {
public:
    TryLimit(size_t perWindow, int64_t windowSeconds, size_t keysMax)
        : perWindow_(perWindow), windowSeconds_(windowSeconds), keysMax_(keysMax) {}

    // True when `key` already has `perWindow` tries within the window ending at `now`.
    bool over(const std::string& key, int64_t now);
    // Counts one try of `key` at `now`.
    void note(const std::string& key, int64_t now);
    // Forgets every try of `key`.
    void forget(const std::string& key);
    size_t keys() const { return index_.size(); }

private:
    struct Entry {
        std::string key;
        std::deque<int64_t> times;  // oldest first, at most perWindow
    };
    using Order = std::list<Entry>;  // least recently tried first
    void forgetOld(int64_t now);

    const size_t perWindow_;
    const int64_t windowSeconds_;
    const size_t keysMax_;
    Order order_;
    std::map<std::string, Order::iterator> index_;
};

}  // namespace qxvell::services
