#pragma once
// Whether the keyboard focus is in a text field and where its caret is. The accessibility reads
// happen on a thread of their own ("caret") that samples every 250 ms while somebody asked within
// the last 30 s; a caller always gets the latest sample at once.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class CaretWatcher {
public:
    static constexpr int64_t kEveryMs = 250;
    static constexpr int64_t kWantedMs = 29999;  // the longest gap since the last request that keeps sampling

    struct Sample {
        bool edit = false;              // the focused element takes text
        std::optional<MaskRect> caret;  // in root-window pixels, when known
        bool operator==(const Sample&) const = default;
    };
    // None when there is no accessibility to ask. Runs on the caret thread only.
    using Sampler = std::function<std::optional<Sample>()>;

    explicit CaretWatcher(Sampler sampler, std::function<int64_t()> clock = nullptr);
    // Ends the thread after the sample it may be taking.
    ~CaretWatcher();
    CaretWatcher(const CaretWatcher&) = delete;
    CaretWatcher& operator=(const CaretWatcher&) = delete;

    // Notes the request and starts the thread when it is not running; the last sample, none
    // before the first one.
    std::optional<Sample> latest();
    bool running() const;

    // {"edit", "x", "y", "h"}: fractions of the display when the caret's left middle lies on it
    // (a display wider and taller than 1), else x = y = -1 and h = 0.
    static JSON::Value caretDocument(const Sample& sample, const std::optional<MaskRect>& display);

private:
    void run();

    const Sampler sampler_;
    const std::function<int64_t()> clock_;
    Locked<int64_t> wanted_{0};
    mutable std::mutex lock_;  // latest_, running_, stopping_, thread_
    std::condition_variable wake_;
    std::optional<Sample> latest_;
    bool running_ = false;
    bool stopping_ = false;
    NamedThread thread_;
};

}  // namespace qxvell
