#pragma once
// The viewer's local game controllers, as the desktop platform offers them.
#include <cstdint>
#include <vector>

#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class PadSource {
public:
    virtual ~PadSource() = default;
    // One sample of every connected controller; the ids name them in later rumble and light calls.
    virtual std::vector<PadReading> readings() = 0;
    // The controllers are to be forwarded now (the application is in front).
    virtual bool active() = 0;
    // Motor levels 0..255, already clamped.
    virtual void rumble(int64_t id, int64_t large, int64_t small) = 0;
    virtual void setLight(int64_t id, int64_t red, int64_t green, int64_t blue) = 0;
};

}  // namespace qxvell
