#include "support/ScriptedPadSource.h"

#include <algorithm>

namespace qxvell::test {

std::vector<PadReading> ScriptedPadSource::readings() {
    std::lock_guard<std::mutex> guard(lock_);
    return readings_;
}

bool ScriptedPadSource::active() {
    std::lock_guard<std::mutex> guard(lock_);
    return active_;
}

void ScriptedPadSource::rumble(int64_t id, int64_t large, int64_t small) {
    std::lock_guard<std::mutex> guard(lock_);
    effects_.push_back(rumbleOf(id, large, small));
}

void ScriptedPadSource::setLight(int64_t id, int64_t red, int64_t green, int64_t blue) {
    std::lock_guard<std::mutex> guard(lock_);
    effects_.push_back(lightOf(id, red, green, blue));
}

void ScriptedPadSource::setReadings(std::vector<PadReading> readings) {
    std::lock_guard<std::mutex> guard(lock_);
    readings_ = std::move(readings);
}

void ScriptedPadSource::plug(const PadReading& reading) {
    std::lock_guard<std::mutex> guard(lock_);
    auto at = std::find_if(readings_.begin(), readings_.end(), [&](const PadReading& r) { return r.id == reading.id; });
    if (at != readings_.end()) {
        *at = reading;
    } else {
        readings_.push_back(reading);
    }
}

void ScriptedPadSource::unplug(int64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    std::erase_if(readings_, [&](const PadReading& r) { return r.id == id; });
}

void ScriptedPadSource::setActive(bool active) {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = active;
}

std::vector<ScriptedPadSource::Effect> ScriptedPadSource::effects() const {
    std::lock_guard<std::mutex> guard(lock_);
    return effects_;
}

void ScriptedPadSource::clearEffects() {
    std::lock_guard<std::mutex> guard(lock_);
    effects_.clear();
}

}  // namespace qxvell::test
