#pragma once
// Constants and small helpers the connection's source files share; not part of the interface.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "QXVellCore/transport/RudpWire.h"

namespace qxvell::rudpconn {

// Enters the derivation of both direction keys; the same in every installation.
inline constexpr char kKeyLabel[17] = "qxvell-rudp-key1";
static_assert(sizeof kKeyLabel == 17);

inline constexpr int kHelloTtl[5] = {2, 3, 4, 6, 9};
inline constexpr uint64_t kSegBytes = RudpWire::kMaxPayload;
inline constexpr int64_t kDeadUs = 15'000'000;
inline constexpr int64_t kKeepAliveUs = 1'000'000;

inline const char* const kTextClosed = "连接已经关了";
inline const char* const kTextPeerClosed = "对方已经关闭了连接";
inline const char* const kTextReset = "对方放弃了这条连接（重置）";
inline const char* const kTextDead = "十几秒收不到对方的包（判死）";

using SteadyClock = std::chrono::steady_clock;

// A time-out of at most this many milliseconds (about 31 years) is added to the clock as it is;
// longer ones stop there, so a caller's INT64_MAX cannot overflow the nanosecond clock.
inline constexpr int64_t kLongestWaitMs = 1'000'000'000'000;

// Now plus `timeoutMs`, saturated at the longest wait.
inline SteadyClock::time_point deadlineAfter(int64_t timeoutMs) {
    return SteadyClock::now() + std::chrono::milliseconds(std::clamp<int64_t>(timeoutMs, 0, kLongestWaitMs));
}

// No deadline for a negative time-out, else `deadlineAfter`.
inline std::optional<SteadyClock::time_point> deadlineFor(int64_t timeoutMs) {
    if (timeoutMs < 0) return std::nullopt;
    return deadlineAfter(timeoutMs);
}

// How much the round's best RTT may exceed the base before it counts as a queue.
inline int64_t queueThreshold(int64_t minRtt) { return minRtt <= 19'999 ? 5000 : std::min<int64_t>(minRtt / 4, 30'000); }

inline void earliest(int64_t& t, int64_t v) {
    if (v > 0 && v < t) t = v;
}

}  // namespace qxvell::rudpconn
