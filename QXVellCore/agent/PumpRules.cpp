#include "QXVellCore/agent/PumpRules.h"

#include <algorithm>

namespace qxvell::PumpRules {

int64_t budget(bool draw, int64_t rttMs) {
    if (draw) return rttMs < 0 ? 160 : std::clamp<int64_t>(rttMs, 100, 440) + 60;
    return rttMs < 0 ? 150 : std::clamp<int64_t>(rttMs + 100, 150, 500);
}

int64_t allowance(int64_t budgetMs, int64_t fps) {
    const int64_t product = budgetMs * fps;
    if (product < 3000) return 2;
    if (product >= 255000) return kMaxInflight;
    return product / 1000;
}

void RttWindows::sample(int64_t rttMs) {
    if (rttMs < 0) return;
    current = current < 0 ? rttMs : std::min(current, rttMs);
}

void RttWindows::roll(int64_t now) {
    if (now - began < kRttWindowMs) return;
    if (current >= 0) previous = current;
    current = -1;
    began = now;
}

int64_t RttWindows::estimate() const {
    if (current >= 0 && previous >= 0) return std::min(current, previous);
    return current >= 0 ? current : previous;
}

int64_t adapt(const Period& p, BitrateGuard& guard) {
    const int64_t b = p.bitrate;
    int64_t next = b;
    bool decreased = false;
    if (!p.draw && (p.sendMs > 600 || p.waitMs > 300)) {
        next = b * 70 / 100;
        guard = {p.now + 4000, p.now + 30000, b};
        decreased = true;
    } else if (p.draw && p.sendMs >= 181) {
        const int64_t bits = p.sentBytes * 8;
        if (bits < p.lengthMs || p.lengthMs <= 0) {
            next = b * 85 / 100;
        } else {
            const int64_t measured = bits / p.lengthMs;
            next = std::min(std::max(b * 85 / 100, measured * 85 / 100), b * 90 / 100);
        }
        guard = {p.now + 1500, p.now + 8000, b};
        decreased = true;
    }
    if (!decreased && p.sendMs < 80 && (p.draw || p.waitMs < 40) && b < p.target && p.now >= guard.holdUntil) {
        next = p.draw ? b * 125 / 100 + 400 : b * 112 / 100 + 40;
        if (p.now < guard.capUntil) {
            const int64_t cap = guard.preDecrease * 9 / 10;
            if (cap < next) next = std::max(b, cap);
        }
    }
    return std::min(std::max(next, kMinBitrate), p.target);
}

std::string statsLine(const Stats& st) {
    const int64_t ms = std::max<int64_t>(1, st.lengthMs);
    return "[画面统计] " + st.path + " " + st.render + " 实发 " + std::to_string(st.sentBytes * 8 / ms) +
           "kbps（编码目标 " + std::to_string(st.bitrate) + "kbps） 发 " + std::to_string(st.frames * 1000 / ms) +
           "fps，发送等待 " + std::to_string(st.sendMs) + "ms，确认等待 " + std::to_string(st.waitMs) + "ms，采编 " +
           st.stream;
}

void InflightRing::push(uint32_t stamp, int64_t sentAt) {
    slots_[head_ % kSlots] = {stamp, sentAt};
    head_ = (head_ + 1) % kSlots;
    // Never more than 254 in flight, so the ring cannot fill; should it, the oldest goes.
    if (head_ == tail_) tail_ = (tail_ + 1) % kSlots;
}

std::optional<int64_t> InflightRing::oldestAt() const {
    if (head_ == tail_) return std::nullopt;
    return slots_[tail_].second;
}

std::optional<int64_t> InflightRing::release(uint32_t acked) {
    std::optional<int64_t> last;
    while (tail_ != head_ && int32_t(acked - slots_[tail_].first) >= 0) {
        last = slots_[tail_].second;
        tail_ = (tail_ + 1) % kSlots;
    }
    return last;
}

}  // namespace qxvell::PumpRules
