#pragma once
// Repeated log lines of one kind, at most one per interval: a flood of refused connections must
// not bury the rest of the log. The line that gets through says how many were held back before it.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qxvell {

class LogThrottle {
public:
    static constexpr int64_t kIntervalMs = 1000;

    // `clock` gives milliseconds on a monotonic clock (Clock::ms unless a test injects one).
    explicit LogThrottle(int64_t intervalMs = kIntervalMs, std::function<int64_t()> clock = {});

    // The text to log for one occurrence of `kind` with this line, or none when it is held back.
    // Kinds are throttled each on its own.
    std::optional<std::string> admit(const std::string& kind, const std::string& line);
    // admit, then Log::write when it let the line through.
    void write(const std::string& kind, const std::string& line);

private:
    struct Kind {
        int64_t lastAt = 0;
        int64_t held = 0;
        bool seen = false;
    };
    const int64_t intervalMs_;
    const std::function<int64_t()> clock_;
    std::mutex lock_;
    std::map<std::string, Kind> kinds_;
};

}  // namespace qxvell
