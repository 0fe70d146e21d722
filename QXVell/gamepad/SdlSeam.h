#pragma once
// The few SDL game-controller calls the gamepad source makes, behind one interface so that the
// source's bookkeeping runs against a scripted stand-in too. No SDL header here: axes and buttons
// carry SDL's own numbers, checked against SDL's header where the real seam is built.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qxvell {

class SdlSeam {
public:
    enum Axis : int { axisLeftX, axisLeftY, axisRightX, axisRightY, axisTriggerLeft, axisTriggerRight, axisCount };
    enum Button : int {
        buttonA, buttonB, buttonX, buttonY, buttonBack, buttonGuide, buttonStart, buttonLeftStick, buttonRightStick,
        buttonLeftShoulder, buttonRightShoulder, buttonDpadUp, buttonDpadDown, buttonDpadLeft, buttonDpadRight,
        buttonMisc1, buttonPaddle1, buttonPaddle2, buttonPaddle3, buttonPaddle4, buttonTouchpad, buttonCount
    };

    // What a controller reports: sticks -32768..32767, triggers 0..32767, bit n for button n.
    struct State {
        std::array<int16_t, axisCount> axes{};
        uint32_t buttons = 0;
    };
    struct Event {
        enum class Kind { added, removed, axis, button, other } kind = Kind::other;
        int32_t which = 0;  // added: a device index; otherwise the controller's instance id
        int32_t part = 0;   // the axis or button
        int32_t value = 0;  // the axis value, or 1 for a pressed button
    };
    struct Controller {
        int32_t instance = -1;
        std::string name;  // as the device reports it
        bool ps = false;   // a PS3, PS4 or PS5 controller
        bool rumble = false;
        bool led = false;
        State state;
    };

    virtual ~SdlSeam() = default;
    // Starts the controller subsystem without video; false when SDL cannot.
    virtual bool start() = 0;
    // Closes every controller still open and ends the subsystem.
    virtual void stop() = 0;
    // The next pending event, pumping the devices first; none when there is none.
    virtual std::optional<Event> poll() = 0;
    // The instance id of the device at this index when it is a game controller, else -1.
    virtual int32_t instanceAt(int32_t deviceIndex) = 0;
    virtual std::optional<Controller> open(int32_t deviceIndex) = 0;
    virtual void close(int32_t instance) = 0;
    // Rumbles both motors (0..65535) for `ms`; the error text when it fails.
    virtual std::optional<std::string> rumble(int32_t instance, uint16_t low, uint16_t high, uint32_t ms) = 0;
    virtual void setLED(int32_t instance, uint8_t red, uint8_t green, uint8_t blue) = 0;

    // The seam over the SDL library itself.
    static std::unique_ptr<SdlSeam> real();
};

}  // namespace qxvell
