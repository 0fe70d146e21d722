// Gamepad forwarding end to end with this machine's own controller source: an SDL virtual
// controller plugged in while a host of another make (which takes a gamepad) is controlled reaches
// that host as gamepad records, and the host's rumble feedback comes back to the controller. The
// source pumps SDL on its own queue and "pad-in" polls it, both on the real clock.
#include <gtest/gtest.h>

#include <SDL.h>

#include "QXVell/gamepad/SdlGamepad.h"
#include "QXVellCore/viewer/PadWire.h"
#include "QXVellCore/viewer/Pads.h"
#include "support/ForeignHost.h"
#include "support/VirtualPad.h"
#include "viewer/ViewerFixture.h"

namespace qxvell::test {
namespace {

Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

class SdlGamepadForwarding : public ViewerFixture {
protected:
    void SetUp() override {
        ViewerFixture::SetUp();
        ASSERT_TRUE(joysticks.ok()) << SDL_GetError();
        gamepad = SdlGamepad::create(SdlSeam::real(), SdlGamepad::Options{});
        gamepad->setActive(true);  // as if the main window had the focus
        platform->configure([&](auto& a) { a.padSource = gamepad; });
    }
    void TearDown() override {
        ViewerFixture::TearDown();
        foreign.reset();
        platform->configure([&](auto& a) { a.padSource = nullptr; });
        gamepad.reset();
    }
    // The next input message of gamepad records on the host's side.
    Bytes nextPad() {
        while (auto m = foreign->nextOf(Msg::input, 20000)) {
            if (!m->body.empty() && (m->body[0] == PadWire::kindButtons || m->body[0] == PadWire::kindSticks)) {
                return m->body;
            }
        }
        ADD_FAILURE() << "no gamepad records came";
        return {};
    }

    VirtualJoysticks joysticks;  // before the source: SDL's joysticks outlive it
    std::shared_ptr<SdlGamepad> gamepad;
    std::unique_ptr<ForeignHost> foreign;
};

TEST_F(SdlGamepadForwarding, APluggedControllerReachesTheHostAndItsFeedbackRumblesIt) {
    foreign = std::make_unique<ForeignHost>(*JSON::parseText(R"({"caps":["pad1"]})"));
    make();
    foreign->attach(viewer());
    const int64_t slot = JSON::int_(viewer().open(kDeviceB, JSON::Value::object()), "slot", -1);
    auto session = viewer().sessionAt(slot);
    ASSERT_TRUE(session);
    ASSERT_TRUE(waitUntil([&] { return session->state == ViewSession::State::live; }));
    host->setControlPeers({kDeviceB}, false, std::nullopt, std::nullopt);
    host->pads()->start();

    VirtualPad pad;
    ASSERT_TRUE(pad.attached());
    const Bytes plugged = cat(PadWire::buttonsRecord(0, true, 0, 0, 0, true), PadWire::sticksRecord(0, true, 0, 0, 0, 0));
    EXPECT_EQ(nextPad(), plugged) << "one message: a kind-10 and a kind-11 record";

    ASSERT_TRUE(foreign->send(Msg::padFeedback, Bytes{0, 200, 100}));
    EXPECT_TRUE(pad.waitRumble({51400, 25700}, 20000)) << "the host's feedback rumbles the controller";

    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    Bytes moved;
    do moved = nextPad();
    while (moved == plugged);  // a slow machine may see the 5 s resend first
    // The sticks record alone, or with the buttons when the resend falls on that pass.
    const Bytes sticks = PadWire::sticksRecord(0, true, 32767, 0, 0, 0);
    ASSERT_GE(moved.size(), sticks.size());
    EXPECT_EQ(Bytes(moved.end() - sticks.size(), moved.end()), sticks);

    pad.detach();
    Bytes removal;
    do removal = nextPad();
    while (removal.size() != PadWire::recordSize || removal[1] & 4);
    EXPECT_EQ(removal, PadWire::removedRecord(0, true));
}

}  // namespace
}  // namespace qxvell::test
