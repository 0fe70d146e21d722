#pragma once
// Pacing of guesses (app codes, access passwords) that slows a guesser without ever locking the
// right user out. Each source's tries line up one behind the other, and after a few free
// failures each one waits longer than the one before; a source whose next turn is further off
// than one request may wait is told to come back later (only that source). Against a crowd of
// sources, every try waits a little more the more failures all sources made together in the
// window, never more than `surgeMaxMs`: guessing stays slow, and a right answer from anywhere
// still gets through after that wait. Not locked: its owner's lock guards it.
#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>

namespace qxvell::services {

class GuessPace {
public:
    struct Rules {
        int freeFailures = 3;             // failures of one source before its tries wait
        int64_t firstDelayMs = 1000;      // then 1 s, doubled with every failure ...
        int64_t sourceDelayMaxMs = 60000; // ... up to a minute between two tries of one source
        int64_t waitMaxMs = 5000;         // the longest one request is held; a later turn is refused
        int64_t windowMs = 600000;        // failures are remembered this long
        size_t surgeAfter = 100;          // failures of everyone in the window before all tries wait
        int64_t surgeStepMs = 20;         // the wait for each failure past that ...
        int64_t surgeMaxMs = 3000;        // ... up to this
        size_t keysMax = 4096;            // sources remembered at most (the least recent goes first)
    };

    explicit GuessPace(Rules rules) : rules_(rules) {}
    GuessPace() : GuessPace(Rules{}) {}

    // Takes this source's next turn: the wait before its try may be looked at, or none when that
    // turn is further off than a request may be held (the source is to try later).
    std::optional<int64_t> admit(const std::string& source, int64_t nowMs);
    // The try was wrong / right. A right one forgets the source's failures.
    void failed(const std::string& source, int64_t nowMs);
    void succeeded(const std::string& source);

    // Failures of everyone within the window, and the wait they add to every try.
    size_t failures(int64_t nowMs);
    int64_t surgeDelay(int64_t nowMs);
    // True from the failure that starts a surge until the count falls back; `surgeBegan` is set
    // once when it starts, for the owner's alarm.
    bool surging(int64_t nowMs);
    bool takeSurgeBegan();
    size_t keys() const { return index_.size(); }
    const Rules& rules() const { return rules_; }

private:
    struct Source {
        std::string key;
        std::deque<int64_t> failures;  // within the window, oldest first
        int64_t nextMs = 0;            // the earliest moment of its next try
    };
    using Order = std::list<Source>;  // least recently used first
    static constexpr int64_t kBuckets = 60;

    int64_t delayAfter(size_t failures) const;
    void forgetOld(Source& s, int64_t nowMs) const;
    Source* find(const std::string& key, bool create, int64_t nowMs);
    void countFailure(int64_t nowMs);

    const Rules rules_;
    Order order_;
    std::map<std::string, Order::iterator> index_;
    // Failures of everyone, in kBuckets slices of the window.
    std::array<size_t, kBuckets> buckets_{};
    std::array<int64_t, kBuckets> bucketSlice_{};
    bool surging_ = false;
    bool surgeBegan_ = false;
};

}  // namespace qxvell::services
