#include "QXVellCore/foundation/LogThrottle.h"

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

LogThrottle::LogThrottle(int64_t intervalMs, std::function<int64_t()> clock)
    : intervalMs_(intervalMs), clock_(clock ? std::move(clock) : std::function<int64_t()>(&Clock::ms)) {}

std::optional<std::string> LogThrottle::admit(const std::string& kind, const std::string& line) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> guard(lock_);
    Kind& k = kinds_[kind];
    if (k.seen && now - k.lastAt < intervalMs_) {
        ++k.held;
        return std::nullopt;
    }
    std::string text = line;
    if (k.held > 0) text += "（之前还有 " + std::to_string(k.held) + " 次同样的，没逐条记）";
    k.seen = true;
    k.lastAt = now;
    k.held = 0;
    return text;
}

void LogThrottle::write(const std::string& kind, const std::string& line) {
    if (auto text = admit(kind, line)) Log::write(*text);
}

}  // namespace qxvell
