#include "support/VirtualPad.h"

#include <SDL.h>

#include <chrono>
#include <condition_variable>

namespace qxvell::test {

struct VirtualPad::Record {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool rumbleFails = false;
    std::vector<Rumble> rumbles;
    std::vector<Light> lights;
};

namespace {

int onRumble(void* data, Uint16 low, Uint16 high) {
    auto* record = static_cast<VirtualPad::Record*>(data);
    std::lock_guard<std::mutex> guard(record->mu);
    record->rumbles.push_back({low, high});
    record->cv.notify_all();
    if (record->rumbleFails) return SDL_SetError("motor jammed");
    return 0;
}

int onLight(void* data, Uint8 red, Uint8 green, Uint8 blue) {
    auto* record = static_cast<VirtualPad::Record*>(data);
    std::lock_guard<std::mutex> guard(record->mu);
    record->lights.push_back({red, green, blue});
    return 0;
}

}  // namespace

VirtualJoysticks::VirtualJoysticks() {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    ok_ = SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0;
}

VirtualJoysticks::~VirtualJoysticks() {
    if (ok_) SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
}

VirtualPad::VirtualPad(Options options) : record_(std::make_unique<Record>()) {
    record_->rumbleFails = options.rumbleFails;
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = options.ps ? 0x054c : 0x045e;
    desc.product_id = options.ps ? 0x0ce6 : 0x0b12;
    desc.name = options.name.c_str();
    desc.userdata = record_.get();
    if (options.rumble) desc.Rumble = onRumble;
    if (options.led) desc.SetLED = onLight;
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) return;
    joystick_ = SDL_JoystickOpen(index);
    if (joystick_) instance_ = SDL_JoystickInstanceID(static_cast<SDL_Joystick*>(joystick_));
}

VirtualPad::~VirtualPad() { detach(); }

int VirtualPad::deviceIndex() const {
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == instance_) return i;
    return -1;
}

void VirtualPad::axis(int axis, int16_t value) {
    if (joystick_) SDL_JoystickSetVirtualAxis(static_cast<SDL_Joystick*>(joystick_), axis, value);
}

void VirtualPad::button(int button, bool down) {
    if (joystick_) SDL_JoystickSetVirtualButton(static_cast<SDL_Joystick*>(joystick_), button, down ? 1 : 0);
}

void VirtualPad::detach() {
    if (!joystick_) return;
    const int index = deviceIndex();
    if (index >= 0) SDL_JoystickDetachVirtual(index);
    SDL_JoystickClose(static_cast<SDL_Joystick*>(joystick_));
    joystick_ = nullptr;
}

std::vector<VirtualPad::Rumble> VirtualPad::rumbles() const {
    std::lock_guard<std::mutex> guard(record_->mu);
    return record_->rumbles;
}

std::vector<VirtualPad::Light> VirtualPad::lights() const {
    std::lock_guard<std::mutex> guard(record_->mu);
    return record_->lights;
}

bool VirtualPad::waitRumble(Rumble wanted, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(record_->mu);
    return record_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const Rumble& r : record_->rumbles)
            if (r == wanted) return true;
        return false;
    });
}

}  // namespace qxvell::test
