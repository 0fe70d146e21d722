#pragma once
// Game controllers that exist only inside SDL (its virtual joysticks), for the tests and the
// benchmark of the gamepad source: a test moves their sticks and presses their buttons, and they
// record the rumble and light that reach them. No display and no device files are needed.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qxvell::test {

// SDL's joystick subsystem, held by a test for as long as its virtual controllers live.
class VirtualJoysticks {
public:
    VirtualJoysticks();
    ~VirtualJoysticks();
    VirtualJoysticks(const VirtualJoysticks&) = delete;
    VirtualJoysticks& operator=(const VirtualJoysticks&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

class VirtualPad {
public:
    struct Options {
        std::string name = "QXVell test pad";
        bool ps = true;  // a PS5 controller's vendor and product, else an Xbox one's
        bool rumble = true;
        bool led = true;
        bool rumbleFails = false;  // the motors answer with an error
    };
    struct Rumble {
        uint16_t low = 0, high = 0;
        bool operator==(const Rumble&) const = default;
    };
    using Light = std::array<uint8_t, 3>;

    // Attaches the controller; SDL sends its added event at the next pump.
    explicit VirtualPad(Options options);
    VirtualPad() : VirtualPad(Options{}) {}
    ~VirtualPad();
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    bool attached() const { return joystick_ != nullptr; }
    // SDL's own axis and button numbers of a game controller; triggers go -32768 (rest) to 32767.
    void axis(int axis, int16_t value);
    void button(int button, bool down);
    // Unplugs it; SDL sends the removed event at the next pump.
    void detach();
    // The device index SDL lists it at now, or -1.
    int deviceIndex() const;

    std::vector<Rumble> rumbles() const;
    std::vector<Light> lights() const;
    // Waits (on the real clock, as a hang guard) until this rumble came.
    bool waitRumble(Rumble wanted, int64_t timeoutMs) const;

    struct Record;

private:
    std::unique_ptr<Record> record_;
    void* joystick_ = nullptr;  // SDL_Joystick
    int32_t instance_ = -1;
};

}  // namespace qxvell::test
