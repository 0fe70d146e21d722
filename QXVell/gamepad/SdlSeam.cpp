#include "QXVell/gamepad/SdlSeam.h"

#include <SDL.h>

#include <map>

namespace qxvell {

static_assert(int(SdlSeam::axisLeftX) == SDL_CONTROLLER_AXIS_LEFTX && int(SdlSeam::axisRightY) == SDL_CONTROLLER_AXIS_RIGHTY &&
              int(SdlSeam::axisTriggerRight) == SDL_CONTROLLER_AXIS_TRIGGERRIGHT &&
              int(SdlSeam::axisCount) == SDL_CONTROLLER_AXIS_MAX);
static_assert(int(SdlSeam::buttonA) == SDL_CONTROLLER_BUTTON_A && int(SdlSeam::buttonGuide) == SDL_CONTROLLER_BUTTON_GUIDE &&
              int(SdlSeam::buttonDpadRight) == SDL_CONTROLLER_BUTTON_DPAD_RIGHT &&
              int(SdlSeam::buttonTouchpad) == SDL_CONTROLLER_BUTTON_TOUCHPAD &&
              int(SdlSeam::buttonCount) == SDL_CONTROLLER_BUTTON_MAX);

namespace {

class RealSdl : public SdlSeam {
public:
    ~RealSdl() override { stop(); }

    bool start() override {
        // The program keeps its own stop signals, and the controllers are read whichever window
        // has the focus (there is no SDL window at all).
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        started_ = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
        return started_;
    }

    void stop() override {
        if (!started_) return;
        for (auto& [instance, controller] : open_) SDL_GameControllerClose(controller);
        open_.clear();
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        started_ = false;
    }

    std::optional<Event> poll() override {
        SDL_Event e;
        if (!started_ || SDL_PollEvent(&e) != 1) return std::nullopt;
        Event out;
        switch (e.type) {
        case SDL_CONTROLLERDEVICEADDED:
            out.kind = Event::Kind::added;
            out.which = e.cdevice.which;
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            out.kind = Event::Kind::removed;
            out.which = e.cdevice.which;
            break;
        case SDL_CONTROLLERAXISMOTION:
            out.kind = Event::Kind::axis;
            out.which = e.caxis.which;
            out.part = e.caxis.axis;
            out.value = e.caxis.value;
            break;
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            out.kind = Event::Kind::button;
            out.which = e.cbutton.which;
            out.part = e.cbutton.button;
            out.value = e.cbutton.state == SDL_PRESSED ? 1 : 0;
            break;
        default:
            break;
        }
        return out;
    }

    int32_t instanceAt(int32_t deviceIndex) override {
        if (!started_ || !SDL_IsGameController(deviceIndex)) return -1;
        return SDL_JoystickGetDeviceInstanceID(deviceIndex);
    }

    std::optional<Controller> open(int32_t deviceIndex) override {
        if (!started_ || !SDL_IsGameController(deviceIndex)) return std::nullopt;
        SDL_GameController* controller = SDL_GameControllerOpen(deviceIndex);
        if (!controller) return std::nullopt;
        Controller out;
        out.instance = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller));
        if (out.instance < 0 || open_.count(out.instance)) {
            SDL_GameControllerClose(controller);  // gone already, or this one's second reference
            return std::nullopt;
        }
        const char* name = SDL_GameControllerName(controller);
        out.name = name ? name : "";
        const SDL_GameControllerType type = SDL_GameControllerGetType(controller);
        out.ps = type == SDL_CONTROLLER_TYPE_PS3 || type == SDL_CONTROLLER_TYPE_PS4 || type == SDL_CONTROLLER_TYPE_PS5;
        out.rumble = SDL_GameControllerHasRumble(controller) == SDL_TRUE;
        out.led = SDL_GameControllerHasLED(controller) == SDL_TRUE;
        for (int a = 0; a < axisCount; ++a)
            out.state.axes[size_t(a)] = SDL_GameControllerGetAxis(controller, SDL_GameControllerAxis(a));
        for (int b = 0; b < buttonCount; ++b)
            if (SDL_GameControllerGetButton(controller, SDL_GameControllerButton(b))) out.state.buttons |= 1u << b;
        open_[out.instance] = controller;
        return out;
    }

    void close(int32_t instance) override {
        auto at = open_.find(instance);
        if (at == open_.end()) return;
        SDL_GameControllerClose(at->second);
        open_.erase(at);
    }

    std::optional<std::string> rumble(int32_t instance, uint16_t low, uint16_t high, uint32_t ms) override {
        auto at = open_.find(instance);
        if (at == open_.end()) return std::string("no such controller");
        if (SDL_GameControllerRumble(at->second, low, high, ms) == 0) return std::nullopt;
        return std::string(SDL_GetError());
    }

    void setLED(int32_t instance, uint8_t red, uint8_t green, uint8_t blue) override {
        auto at = open_.find(instance);
        if (at != open_.end()) SDL_GameControllerSetLED(at->second, red, green, blue);
    }

private:
    bool started_ = false;
    std::map<int32_t, SDL_GameController*> open_;
};

}  // namespace

std::unique_ptr<SdlSeam> SdlSeam::real() { return std::make_unique<RealSdl>(); }

}  // namespace qxvell
