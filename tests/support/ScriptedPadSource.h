#pragma once
// Local game controllers as a test scripts them: the readings and the front flag are set by the
// test, rumble and light calls are recorded in order.
#include <cstdint>
#include <mutex>
#include <vector>

#include "QXVellCore/host/PadSource.h"

namespace qxvell::test {

class ScriptedPadSource : public PadSource {
public:
    struct Effect {
        bool light = false;  // else rumble
        int64_t id = 0;
        int64_t a = 0, b = 0, c = 0;  // large, small (rumble) or red, green, blue (light)
        bool operator==(const Effect&) const = default;
    };
    static Effect rumbleOf(int64_t id, int64_t large, int64_t small) { return {false, id, large, small, 0}; }
    static Effect lightOf(int64_t id, int64_t r, int64_t g, int64_t b) { return {true, id, r, g, b}; }

    std::vector<PadReading> readings() override;
    bool active() override;
    void rumble(int64_t id, int64_t large, int64_t small) override;
    void setLight(int64_t id, int64_t red, int64_t green, int64_t blue) override;

    void setReadings(std::vector<PadReading> readings);
    // Adds a reading, or replaces the one with the same id.
    void plug(const PadReading& reading);
    void unplug(int64_t id);
    void setActive(bool active);
    std::vector<Effect> effects() const;
    void clearEffects();

private:
    mutable std::mutex lock_;
    std::vector<PadReading> readings_;
    bool active_ = true;
    std::vector<Effect> effects_;
};

}  // namespace qxvell::test
