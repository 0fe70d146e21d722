#pragma once
// The two control loops of a session's stream pump as pure functions over numbers: how many
// frames may be in flight given the round trip the viewer's acknowledgements show, and how the
// encoder bitrate follows how long sending and waiting took. The pump owns the state they need.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qxvell::PumpRules {

inline constexpr int64_t kRttWindowMs = 5000;
inline constexpr int64_t kOldestFrameMs = 2000;
inline constexpr int64_t kMinBitrate = 120;
inline constexpr int64_t kMaxInflight = 254;

// The in-flight time budget (ms) for a round-trip estimate (-1: none known yet).
int64_t budget(bool draw, int64_t rttMs);
// How many frames may be in flight under that budget at that frame rate.
int64_t allowance(int64_t budgetMs, int64_t fps);

// Smallest round trip of the current and of the previous 5 s window.
struct RttWindows {
    int64_t current = -1, previous = -1;
    int64_t began = 0;

    void sample(int64_t rttMs);
    // Starts a new window once the current one is 5 s old.
    void roll(int64_t now);
    // The smaller of the two minima that are known, else -1.
    int64_t estimate() const;
};

// What keeps increases in check after a decrease.
struct BitrateGuard {
    int64_t holdUntil = 0;    // no increase before
    int64_t capUntil = 0;     // increases capped before
    int64_t preDecrease = 0;  // the bitrate before the last decrease
};

// One control period as it ended.
struct Period {
    bool draw = false;
    int64_t bitrate = 0, target = 0;
    int64_t sendMs = 0, waitMs = 0;
    int64_t lengthMs = 0;   // how long the period ran
    int64_t sentBytes = 0;  // what the link wrote during it
    int64_t now = 0;
};

// The bitrate for the next period; updates the guard on a decrease.
int64_t adapt(const Period& period, BitrateGuard& guard);

// One statistics period of a session's stream.
struct Stats {
    std::string path, render;
    int64_t bitrate = 0;    // the encoder's target, kbit/s
    int64_t sentBytes = 0;  // what the link wrote during the period
    int64_t frames = 0;     // frames sent
    int64_t lengthMs = 0;   // how long the period ran
    int64_t sendMs = 0, waitMs = 0;
    std::string stream;     // the stream's own statistics, JSON text
};
// Its log line: what left over the link beside what the encoder aims at, which a still picture
// or a frame rate held down by acknowledgements never reaches.
std::string statsLine(const Stats& stats);

// Frames sent and not yet acknowledged: a fixed ring of (stamp, sent at).
class InflightRing {
public:
    static constexpr size_t kSlots = 256;

    size_t size() const { return (head_ - tail_) % kSlots; }
    void clear() { tail_ = head_; }
    void push(uint32_t stamp, int64_t sentAt);
    // The send time of the oldest entry; none when empty.
    std::optional<int64_t> oldestAt() const;
    // Removes every entry not newer than `acked` from the oldest on; the send time of the last
    // one removed, none when nothing was.
    std::optional<int64_t> release(uint32_t acked);

private:
    std::array<std::pair<uint32_t, int64_t>, kSlots> slots_{};
    size_t head_ = 0, tail_ = 0;
};

}  // namespace qxvell::PumpRules
