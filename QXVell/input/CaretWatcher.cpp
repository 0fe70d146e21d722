#include "QXVell/input/CaretWatcher.h"

#include <chrono>

#include "QXVellCore/foundation/Clock.h"

namespace qxvell {

CaretWatcher::CaretWatcher(Sampler sampler, std::function<int64_t()> clock)
    : sampler_(std::move(sampler)), clock_(clock ? std::move(clock) : std::function<int64_t()>(Clock::ms)) {}

CaretWatcher::~CaretWatcher() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::optional<CaretWatcher::Sample> CaretWatcher::latest() {
    wanted_.set(clock_());
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_ && !stopping_) {
        // The last thread cleared the flag as its final step under this lock; wait for its end
        // before another one starts.
        thread_.join();
        running_ = true;
        thread_ = NamedThread("caret", [this] { run(); });
        running_ = thread_.joinable();
    }
    return latest_;
}

bool CaretWatcher::running() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
}

void CaretWatcher::run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        // Tested under the lock a request takes: a request either sees the thread running and is
        // served by it, or sees it ended and starts the next.
        if (stopping_ || clock_() - wanted_.get() > kWantedMs) {
            running_ = false;
            return;
        }
        guard.unlock();
        auto sample = sampler_();
        guard.lock();
        latest_ = std::move(sample);
        wake_.wait_for(guard, std::chrono::milliseconds(kEveryMs), [this] { return stopping_; });
    }
}

JSON::Value CaretWatcher::caretDocument(const Sample& sample, const std::optional<MaskRect>& display) {
    if (sample.caret && display && display->w > 1 && display->h > 1) {
        const MaskRect& c = *sample.caret;
        const double midY = c.y + c.h / 2;
        if (c.x >= display->x && c.x < display->maxX() && midY >= display->y && midY < display->maxY()) {
            return JSON::Value::object({{"edit", sample.edit},
                                        {"x", (c.x - display->x) / display->w},
                                        {"y", (c.y - display->y) / display->h},
                                        {"h", c.h / display->h}});
        }
    }
    return JSON::Value::object({{"edit", sample.edit}, {"x", -1}, {"y", -1}, {"h", 0}});
}

}  // namespace qxvell
