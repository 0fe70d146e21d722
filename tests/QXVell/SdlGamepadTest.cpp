// The game controllers of this machine through SDL, on SDL's virtual controllers: adoption and
// ids, readings, rumble and light. The pump is turned by the test with a made-up clock, so SDL
// runs only when the test asks and every timer is the test's.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>

#include "QXVell/gamepad/SdlGamepad.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/viewer/PadWire.h"
#include "support/TempDir.h"
#include "support/VirtualPad.h"

namespace qxvell {
namespace {

using test::VirtualPad;
using Rumble = VirtualPad::Rumble;

// The real SDL, counting the calls that reach it and keeping the rumbles asked of it.
class CountingSdl : public SdlSeam {
public:
    struct Asked {
        int32_t instance;
        uint16_t low, high;
        uint32_t ms;
        bool operator==(const Asked&) const = default;
    };
    explicit CountingSdl(std::unique_ptr<SdlSeam> real) : real_(std::move(real)) {}
    bool start() override { return ++calls, real_->start(); }
    void stop() override { ++calls, real_->stop(); }
    std::optional<Event> poll() override { return ++calls, real_->poll(); }
    int32_t instanceAt(int32_t index) override { return ++calls, real_->instanceAt(index); }
    std::optional<Controller> open(int32_t index) override { return ++calls, real_->open(index); }
    void close(int32_t instance) override { ++calls, real_->close(instance); }
    std::optional<std::string> rumble(int32_t instance, uint16_t low, uint16_t high, uint32_t ms) override {
        ++calls;
        std::lock_guard<std::mutex> guard(mu_);
        asked_.push_back({instance, low, high, ms});
        return real_->rumble(instance, low, high, ms);
    }
    void setLED(int32_t instance, uint8_t r, uint8_t g, uint8_t b) override { ++calls, real_->setLED(instance, r, g, b); }
    std::vector<Asked> asked() {
        std::lock_guard<std::mutex> guard(mu_);
        return asked_;
    }

    std::atomic<int64_t> calls{0};

private:
    const std::unique_ptr<SdlSeam> real_;
    std::mutex mu_;
    std::vector<Asked> asked_;
};

class SdlGamepadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(joysticks.ok()) << SDL_GetError();
        Log::setPath((logs / "QXVell.log").string());
    }
    void TearDown() override {
        gamepad.reset();
        Log::resetForTesting();
    }

    void make() {
        auto seam = std::make_unique<CountingSdl>(SdlSeam::real());
        sdl = seam.get();
        SdlGamepad::Options options;
        options.clock = [this] { return now.load(); };
        options.pumpItself = false;
        gamepad = SdlGamepad::create(std::move(seam), options);
        pump();
    }
    // One turn of the pump `advance` ms after the previous; the time it asks until the next.
    int64_t pump(int64_t advance = 4) {
        now += advance;
        return gamepad->pump(now);
    }
    PadReading only() {
        auto all = gamepad->readings();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? PadReading{} : all[0];
    }
    std::string log() const { return test::readFile(logs / "QXVell.log"); }

    test::VirtualJoysticks joysticks;  // outlives the source and every pad
    test::TempDir logs;
    std::atomic<int64_t> now{1'000'000};
    CountingSdl* sdl = nullptr;
    std::shared_ptr<SdlGamepad> gamepad;
};

TEST_F(SdlGamepadTest, ControllersTakeIdsInOrderNeverReusedAndThePumpQuickensWhileOneIsThere) {
    auto first = std::make_unique<VirtualPad>();
    make();
    const PadReading one = only();
    EXPECT_EQ(one.id, 1) << "attached before construction";
    EXPECT_EQ(one.name, "QXVell test pad");
    EXPECT_TRUE(one.ps);
    EXPECT_EQ(pump(), SdlGamepad::kBusyPumpMs);
    EXPECT_NE(log().find("[手柄] 接上了 QXVell test pad（PS）"), std::string::npos) << log();

    first->detach();
    EXPECT_EQ(pump(), SdlGamepad::kIdlePumpMs);
    EXPECT_TRUE(gamepad->readings().empty());
    EXPECT_NE(log().find("[手柄] 拔掉了 QXVell test pad"), std::string::npos) << log();

    VirtualPad::Options xbox;
    xbox.name = "Second pad";
    xbox.ps = false;
    VirtualPad second(xbox);
    pump();
    EXPECT_EQ(only().id, 2);
    EXPECT_FALSE(only().ps);
    EXPECT_NE(log().find("[手柄] 接上了 Second pad（Xbox）"), std::string::npos) << log();

    // The same device announced again is no new controller.
    SDL_Event again;
    SDL_zero(again);
    again.type = SDL_CONTROLLERDEVICEADDED;
    again.cdevice.which = second.deviceIndex();
    ASSERT_EQ(SDL_PushEvent(&again), 1);
    pump();
    EXPECT_EQ(only().id, 2);
}

TEST_F(SdlGamepadTest, SticksTriggersAndButtonsReadAsTheWireCountsThem) {
    VirtualPad pad;
    make();
    struct Case {
        int axis;
        int16_t value;
        int64_t PadReading::*field;
        int64_t reads;
    } cases[] = {
        {SDL_CONTROLLER_AXIS_LEFTX, 999, &PadReading::lx, 0},
        {SDL_CONTROLLER_AXIS_LEFTX, -999, &PadReading::lx, 0},
        {SDL_CONTROLLER_AXIS_LEFTX, 1000, &PadReading::lx, 1000},
        {SDL_CONTROLLER_AXIS_LEFTX, 32767, &PadReading::lx, 32767},
        {SDL_CONTROLLER_AXIS_LEFTX, -32767, &PadReading::lx, -32767},
        {SDL_CONTROLLER_AXIS_RIGHTX, -32768, &PadReading::rx, -32768},
        // SDL counts y downwards; the readings count it upwards.
        {SDL_CONTROLLER_AXIS_LEFTY, -32768, &PadReading::ly, 32767},
        {SDL_CONTROLLER_AXIS_RIGHTY, 32767, &PadReading::ry, -32767},
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767, &PadReading::lt, 255},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, &PadReading::rt, 255},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768, &PadReading::rt, 0},  // at rest
    };
    for (const Case& c : cases) {
        pad.axis(c.axis, c.value);
        pump();
        EXPECT_EQ(only().*c.field, c.reads) << "axis " << c.axis << " at " << c.value;
    }

    const std::pair<int, int64_t> buttons[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, PadWire::dpadUp},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, PadWire::dpadDown},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, PadWire::dpadLeft},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, PadWire::dpadRight},
        {SDL_CONTROLLER_BUTTON_START, PadWire::menu},
        {SDL_CONTROLLER_BUTTON_BACK, PadWire::options},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, PadWire::leftThumb},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, PadWire::rightThumb},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, PadWire::leftShoulder},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, PadWire::rightShoulder},
        {SDL_CONTROLLER_BUTTON_GUIDE, 0x0400},
        {SDL_CONTROLLER_BUTTON_A, PadWire::buttonA},
        {SDL_CONTROLLER_BUTTON_B, PadWire::buttonB},
        {SDL_CONTROLLER_BUTTON_X, PadWire::buttonX},
        {SDL_CONTROLLER_BUTTON_Y, PadWire::buttonY},
        {SDL_CONTROLLER_BUTTON_PADDLE1, 0},
        {SDL_CONTROLLER_BUTTON_MISC1, 0},
    };
    for (const auto& [button, bit] : buttons) {
        pad.button(button, true);
        pump();
        EXPECT_EQ(only().buttons, bit) << "button " << button;
        pad.button(button, false);
        // SDL holds back the release of a guide button pressed less than 250 ms ago.
        const int64_t deadline = Clock::ms() + 10000;
        while (pump() && only().buttons != 0 && Clock::ms() < deadline) sleepMs(2);
        EXPECT_EQ(only().buttons, 0) << "button " << button << " released";
    }
    // SDL's virtual controllers have no touchpad button.
    SdlSeam::State touched;
    touched.buttons = 1u << SDL_CONTROLLER_BUTTON_TOUCHPAD;
    EXPECT_EQ(SdlGamepad::readingOf(1, "", true, touched).buttons, PadWire::touchpad);
}

TEST_F(SdlGamepadTest, RumbleReachesTheMotorsOnlyWhenItChangesAndLastsUntilStopped) {
    VirtualPad pad;
    make();
    const int64_t id = only().id;
    gamepad->rumble(id, 0, 0);
    pump();
    EXPECT_TRUE(pad.rumbles().empty()) << "(0, 0) on a controller that never rumbled";

    gamepad->rumble(id, 200, 100);
    pump();
    EXPECT_EQ(pad.rumbles(), (std::vector<Rumble>{Rumble{51400, 25700}}));
    gamepad->rumble(id, 300, -5);
    gamepad->rumble(id, 255, 0);  // the same levels once clamped
    pump();
    EXPECT_EQ(pad.rumbles(), (std::vector<Rumble>{{51400, 25700}, {65535, 0}}));
    EXPECT_EQ(sdl->asked().back().ms, 5000u) << "SDL ends it after its duration";

    // Asked of SDL again before its duration runs out, and every 4 s after that (SDL then only
    // moves the end of the rumble it plays).
    const size_t before = sdl->asked().size();
    pump(3990);
    EXPECT_EQ(sdl->asked().size(), before);
    pump(10);
    EXPECT_EQ(sdl->asked().size(), before + 1);
    EXPECT_EQ(sdl->asked().back().high, 0);
    EXPECT_EQ(sdl->asked().back().low, 65535);
    pump(4000);
    EXPECT_EQ(sdl->asked().size(), before + 2);

    gamepad->rumble(id, 0, 0);
    pump();
    EXPECT_EQ(pad.rumbles().back(), (Rumble{0, 0}));
    const size_t stopped = sdl->asked().size();
    pump(9000);
    EXPECT_EQ(sdl->asked().size(), stopped) << "a stopped rumble is not asked again";
    gamepad->rumble(id + 5, 100, 100);  // no such controller
    pump();
    EXPECT_EQ(sdl->asked().size(), stopped);
}

TEST_F(SdlGamepadTest, UnpluggingARumblingControllerStopsItsRumble) {
    VirtualPad pad;
    make();
    const int64_t id = only().id;
    gamepad->rumble(id, 90, 80);
    pump();
    ASSERT_EQ(sdl->asked().size(), 1u);
    const int32_t instance = sdl->asked()[0].instance;
    pad.detach();
    pump();
    EXPECT_EQ(sdl->asked().back(), (CountingSdl::Asked{instance, 0, 0, 0}));
    const size_t asked = sdl->asked().size();
    pump(8000);
    EXPECT_EQ(sdl->asked().size(), asked) << "nothing asked of a controller that is gone";
}

TEST_F(SdlGamepadTest, ControllersWithoutMotorsSayItOnceAndFailingMotorsTryAgain) {
    VirtualPad::Options still;
    still.name = "Still pad";
    still.rumble = false;
    still.led = false;
    VirtualPad quiet(still);
    VirtualPad::Options jammed;
    jammed.name = "Jammed pad";
    jammed.ps = false;  // SDL names controllers of one make alike
    jammed.rumbleFails = true;
    VirtualPad broken(jammed);
    make();
    auto all = gamepad->readings();
    ASSERT_EQ(all.size(), 2u);
    const int64_t quietId = all[0].name == "Still pad" ? all[0].id : all[1].id;
    const int64_t brokenId = quietId == all[0].id ? all[1].id : all[0].id;

    gamepad->rumble(quietId, 10, 10);
    gamepad->rumble(quietId, 20, 20);
    gamepad->setLight(quietId, 255, 0, 0);
    pump();
    EXPECT_EQ(test::occurrences(log(), "[手柄] Still pad 没有马达"), 1u) << log();
    EXPECT_TRUE(sdl->asked().empty());

    gamepad->rumble(brokenId, 50, 60);
    pump();
    EXPECT_EQ(broken.rumbles(), (std::vector<Rumble>{Rumble{12850, 15420}}));
    EXPECT_NE(log().find("[手柄] 震不了：motor jammed"), std::string::npos) << log();
    pump(5000);
    EXPECT_EQ(broken.rumbles().size(), 1u) << "a failed rumble is not repeated by itself";
    gamepad->rumble(brokenId, 50, 60);
    pump();
    EXPECT_EQ(broken.rumbles().size(), 2u) << "the same levels are tried again after a failure";
}

TEST_F(SdlGamepadTest, TheLightReachesAControllerThatHasOneAndReadingsNeverCallSdl) {
    VirtualPad pad;
    make();
    const int64_t id = only().id;
    gamepad->setLight(id, 255, 0, 0);
    pump();
    EXPECT_EQ(pad.lights(), (std::vector<VirtualPad::Light>{VirtualPad::Light{255, 0, 0}}));

    const int64_t calls = sdl->calls;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(gamepad->readings().size(), 1u);
    EXPECT_EQ(sdl->calls, calls);
}

TEST(SdlGamepadNames, NamesArePrintableValidAndAtMost64Characters) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Wireless Controller", "Wireless Controller"},
        {std::string(80, 'x'), std::string(64, 'x')},
        {std::string(70, 'x') + "\xC3", std::string(64, 'x')},
        {"\xE6\x89\x8B" + std::string(63, 'y') + "zz", "\xE6\x89\x8B" + std::string(63, 'y')},
        {"Pad\xFF\n1", "Pad\xEF\xBF\xBD 1"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SdlGamepad::cleanName(c.in), c.out) << c.in;
}

// A seam whose SDL cannot start: one line, and nothing else ever happens.
class DeadSdl : public SdlSeam {
public:
    bool start() override { return false; }
    void stop() override {}
    std::optional<Event> poll() override { return Event{Event::Kind::added, 0, 0, 0}; }
    int32_t instanceAt(int32_t) override { return 1; }
    std::optional<Controller> open(int32_t) override { return Controller{}; }
    void close(int32_t) override {}
    std::optional<std::string> rumble(int32_t, uint16_t, uint16_t, uint32_t) override { return std::nullopt; }
    void setLED(int32_t, uint8_t, uint8_t, uint8_t) override {}
};

TEST(SdlGamepadStart, WithoutSdlThereAreNoControllersAndOneLine) {
    test::TempDir logs;
    Log::setPath((logs / "QXVell.log").string());
    SdlGamepad::Options options;
    options.pumpItself = false;
    auto gamepad = SdlGamepad::create(std::make_unique<DeadSdl>(), options);
    EXPECT_EQ(gamepad->pump(0), SdlGamepad::kIdlePumpMs);
    EXPECT_TRUE(gamepad->readings().empty());
    gamepad.reset();
    EXPECT_EQ(test::occurrences(test::readFile(logs / "QXVell.log"), "[手柄] 没有手柄可读"), 1u);
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell
