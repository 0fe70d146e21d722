#pragma once
// Turns a viewer's 12-byte input records into X input through a sink: keys by keysym through the
// host's keymap (or a scratch keycode), pointer moves, buttons, wheel clicks and typed text. It
// remembers everything it holds down so that one call releases all of it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "QXVell/capture/X11Displays.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class InjectSink;

class X11Injector {
public:
    static constexpr int kScratchKeycodes = 8;
    static constexpr int64_t kScratchReuseMs = 200;
    static constexpr int kMaxWheelClicks = 100;

    explicit X11Injector(std::unique_ptr<InjectSink> sink);
    // Releases what it holds and empties the scratch keycodes.
    ~X11Injector();
    X11Injector(const X11Injector&) = delete;
    X11Injector& operator=(const X11Injector&) = delete;

    // Whole records from offset 0; a shorter tail is ignored. One flush per batch.
    void apply(ByteView records, const MonitorInfo& monitor);
    // Every key, media key, button and modifier held, in that order (modifiers last).
    void releaseAll();

    int64_t wheelSpeed();
    void setWheelSpeed(int64_t percent);  // clamped to 20..300
    void modifyWheelSpeed(const std::function<void(int64_t&)>& change);

    // What is held down (tests and fuzzing).
    bool holdsNothing();

private:
    struct Scratch {
        uint32_t code = 0;
        uint32_t keysym = 0;
        int64_t usedAt = -1000000;
        bool held = false;
    };
    using Held = std::map<uint32_t, uint32_t>;  // keysym -> keycode

    bool checkConnection();
    void startConnection();
    void key(uint32_t vk, uint32_t scan, bool down, bool extended);
    void toggleCapsLock();
    uint32_t keycodeFor(uint32_t keysym, bool hold);
    Scratch* scratchOf(uint32_t code);
    void touch(uint32_t code, std::optional<bool> held);
    Scratch* scratchFor(uint32_t keysym);
    void text(uint16_t unit);
    std::optional<X11Displays::Info> displayFor(const MonitorInfo& monitor);
    const std::vector<X11Displays::Info>& monitors();
    void moveTo(int64_t x, int64_t y, const MonitorInfo& monitor);
    void moveBy(int64_t dx, int64_t dy);
    std::pair<double, double> clampToDisplays(std::pair<double, double> p);
    void postMove(std::pair<double, double> target);
    void button(uint32_t number, bool down);
    void wheel(int64_t amount, bool vertical);
    void releaseAllLocked();

    std::mutex lock_;
    std::unique_ptr<InjectSink> sink_;
    int64_t wheelSpeedPct_ = 100;
    int64_t wheelScaleRestV_ = 0, wheelScaleRestH_ = 0;
    Held heldKeys_, heldModifiers_, heldMedia_;
    std::set<uint32_t> heldButtons_;  // record numbers 0..4
    bool capsOn_ = false;
    uint16_t pendingHigh_ = 0;
    std::optional<std::pair<double, double>> lastPosted_;
    int64_t lastPostedAt_ = -1000000;
    int64_t wheelResidual_ = 0, hwheelResidual_ = 0;
    int64_t wheelPixels_ = 0, hwheelPixels_ = 0;  // pixels not yet a whole click
    bool trusted_ = false;
    int64_t trustedAt_ = -1000000;
    bool warned_ = false;
    std::vector<X11Displays::Info> monitors_;
    int64_t monitorsAt_ = -1000000;
    std::vector<Scratch> scratch_;
};

}  // namespace qxvell
