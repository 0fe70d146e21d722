// Game controllers forwarded from the viewer to a controlled host that takes a gamepad (a scripted
// host of another make: this program's own host takes none), and the rumble and light it asks
// back. Passes are driven with a made-up clock through Pads::tick, except where the "pad-in"
// worker itself is under test.
#include <algorithm>
#include <future>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/viewer/PadWire.h"
#include "QXVellCore/viewer/Pads.h"
#include "support/ForeignHost.h"
#include "support/ScriptedPadSource.h"
#include "viewer/ViewerFixture.h"

namespace qxvell::test {
namespace {

using Effect = ScriptedPadSource::Effect;

PadReading reading(int64_t id, bool ps = false, std::string name = "") {
    PadReading r;
    r.id = id;
    r.ps = ps;
    r.name = std::move(name);
    return r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The kind-10 and kind-11 records of a controller's full state.
Bytes full(int64_t slot, const PadReading& r) {
    return cat({PadWire::buttonsRecord(slot, r.ps, r.buttons, r.lt, r.rt, true),
                PadWire::sticksRecord(slot, r.ps, r.lx, r.ly, r.rx, r.ry)});
}

class PadsTest : public ViewerFixture {
protected:
    void SetUp() override {
        ViewerFixture::SetUp();
        platform->configure([&](auto& a) { a.padSource = source; });
    }
    // The host's service is stopped (joining the session threads) before the scripted host goes.
    void TearDown() override {
        ViewerFixture::TearDown();
        foreign.reset();
    }

    // A live main view session to the scripted host; controlled from here when `control`.
    std::shared_ptr<ViewSession> openForeign(bool control = true, const char* welcome = R"({"caps":["pad1"]})") {
        foreign = std::make_unique<ForeignHost>(*JSON::parseText(welcome));
        make();
        foreign->attach(viewer());
        const int64_t slot = JSON::int_(viewer().open(kDeviceB, JSON::Value::object()), "slot", -1);
        auto session = viewer().sessionAt(slot);
        if (!session || !waitUntil([&] { return session->state == ViewSession::State::live; })) return nullptr;
        if (control) controlPeers({kDeviceB});
        return session;
    }
    void controlPeers(const std::vector<std::string>& peers) {
        host->setControlPeers(peers, false, std::nullopt, std::nullopt);
    }
    Pads& pads() { return *host->pads(); }
    int64_t wantRumble(size_t slot) {
        std::lock_guard<std::mutex> guard(pads().lock);
        return pads().wantRumble[slot];
    }
    // One pass, `advance` ms after the previous one.
    bool tick(int64_t advance = 4) {
        now += advance;
        return pads().tick(now);
    }
    // The next input message of gamepad records on the host's side (a release-all and the like
    // skipped).
    Bytes nextPad() {
        while (auto m = foreign->nextOf(Msg::input, 10000)) {
            if (!m->body.empty() && (m->body[0] == PadWire::kindButtons || m->body[0] == PadWire::kindSticks)) {
                return m->body;
            }
        }
        ADD_FAILURE() << "no gamepad records came";
        return {};
    }
    std::string log() const { return readFile(data / "data" / "logs" / "QXVell.log"); }
    void setting(const char* key, bool on) { host->settings()->set(key, on); }
    // The body of a GET of the local web API.
    JSON::Value get(const std::string& path) {
        auto promise = std::make_shared<std::promise<JSON::Value>>();
        auto reply = promise->get_future();
        const JSON::Value request = JSON::Value::object(
            {{"method", "GET"}, {"path", path}, {"body", "{}"}, {"windowId", "main"}, {"query", JSON::Value::object()}});
        host->router()->handle(request, [promise](JSON::Value r) { promise->set_value(std::move(r)); });
        if (reply.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return JSON::Value();
        const JSON::Value r = reply.get();
        EXPECT_EQ(JSON::int_(r, "status", 0), 200);
        return JSON::parseText(JSON::string(r, "body", "")).value_or(JSON::Value());
    }

    std::shared_ptr<ScriptedPadSource> source = std::make_shared<ScriptedPadSource>();
    std::unique_ptr<ForeignHost> foreign;
    int64_t now = 1'000'000;
};

TEST_F(PadsTest, ThePadInWorkerForwardsPluggingAndUnplugging) {
    auto session = openForeign();
    ASSERT_TRUE(session);
    pads().start();
    ASSERT_TRUE(pads().running.get());
    source->plug(reading(7));
    EXPECT_EQ(nextPad(), full(0, reading(7))) << "one message, a kind-10 and a kind-11 record";
    source->unplug(7);
    // A slow machine may see the 5 s resend of the same state before the removal.
    Bytes removal;
    do removal = nextPad();
    while (removal == full(0, reading(7)));
    EXPECT_EQ(removal, PadWire::removedRecord(0, false));
    EXPECT_NE(log().find("[手柄] 接上了 手柄（Xbox，手柄号 0）"), std::string::npos);
    EXPECT_NE(log().find("[手柄] 拔掉了 手柄"), std::string::npos);

    host->stop();
    EXPECT_FALSE(pads().running.get());
    EXPECT_EQ(host->workers().count(), 0u) << "stop joined pad-in";
}

TEST_F(PadsTest, WithoutASourceNothingRuns) {
    platform->configure([&](auto& a) { a.padSource = nullptr; });
    make();
    pads().start();
    EXPECT_FALSE(pads().running.get());
    EXPECT_FALSE(pads().tick(now));
    pads().handleFeedback(Bytes{0, 200, 200});
    EXPECT_EQ(wantRumble(0), 0);
    EXPECT_EQ(JSON::text(pads().status()),
              R"({"forward":true,"pads":[],"rumble":true,"sending":false,"targets":{"missing":0,"ready":0}})");
}

TEST_F(PadsTest, NothingGoesWhileNothingIsControlledAndOneRemovalWhenUnplugged) {
    auto session = openForeign(false);
    ASSERT_TRUE(session);
    source->plug(reading(1));
    EXPECT_TRUE(tick());
    source->unplug(1);
    EXPECT_FALSE(tick());
    controlPeers({kDeviceB});
    tick();
    // The first records the host gets are those of the next controller, in the freed slot 0.
    source->plug(reading(2, true));
    tick();
    EXPECT_EQ(nextPad(), full(0, reading(2, true)));
    source->unplug(2);
    tick();
    tick();
    source->plug(reading(3));
    tick();
    EXPECT_EQ(nextPad(), PadWire::removedRecord(0, true)) << "one removal record, ps bit kept";
    EXPECT_EQ(nextPad(), full(0, reading(3)));
}

TEST_F(PadsTest, StickNoiseWaitsForTheFullResendAndZeroGoesAtOnce) {
    ASSERT_TRUE(openForeign());
    PadReading r = reading(1);
    source->plug(r);
    tick();
    const int64_t sentAt = now;
    EXPECT_EQ(nextPad(), full(0, r));

    r.lx = 150;
    r.ly = 191;
    source->plug(r);
    tick();
    tick();
    r.buttons = PadWire::buttonA;
    source->plug(r);
    tick();
    EXPECT_EQ(nextPad(), PadWire::buttonsRecord(0, false, PadWire::buttonA, 0, 0, true)) << "no sticks before it";

    tick(sentAt + 4999 - now);
    r.buttons = 0;
    source->plug(r);
    tick(1);  // 5 s after the first full send
    EXPECT_EQ(nextPad(), full(0, r)) << "the resting stick rides along with the full resend only";

    r.lx = 0;
    source->plug(r);
    tick();
    EXPECT_EQ(nextPad(), PadWire::sticksRecord(0, false, 0, 191, 0, 0)) << "back at 0 goes at once";
    r.ly = 191 + 192;
    source->plug(r);
    tick();
    EXPECT_EQ(nextPad(), PadWire::sticksRecord(0, false, 0, 383, 0, 0)) << "192 steps";
    r.ry = -191;
    source->plug(r);
    tick();
    r.rx = -192;
    source->plug(r);
    tick();
    EXPECT_EQ(nextPad(), PadWire::sticksRecord(0, false, 0, 383, -192, -191)) << "191 waits, then rides along";
}

TEST_F(PadsTest, AHeldButtonGoesAgainEveryFiveSecondsAndAtNoOtherTime) {
    ASSERT_TRUE(openForeign());
    PadReading r = reading(1, false, "pad");
    r.buttons = PadWire::buttonB;
    r.rt = 255;
    source->plug(r);
    const int64_t start = now;
    tick(0);
    while (now < start + 30000) tick(4);
    const PadReading held = r;
    r.buttons = 0;
    source->plug(r);
    tick();
    for (int i = 0; i <= 6; ++i) EXPECT_EQ(nextPad(), full(0, held)) << "full state " << i;
    EXPECT_EQ(nextPad(), PadWire::buttonsRecord(0, false, 0, 0, 255, true)) << "seven full sends in 30 s, then the release";
}

TEST_F(PadsTest, ForwardingOffSendsTheNeutralPairAndThenNothing) {
    ASSERT_TRUE(openForeign());
    PadReading r = reading(4, true);
    r.buttons = PadWire::buttonY;
    r.lx = 20000;
    source->plug(r);
    tick();
    EXPECT_EQ(nextPad(), full(0, r));
    pads().handleFeedback(Bytes{0, 50, 60});
    tick();
    EXPECT_EQ(source->effects(), std::vector<Effect>{ScriptedPadSource::rumbleOf(4, 50, 60)});

    setting("padForward", false);
    tick();
    EXPECT_EQ(nextPad(), PadWire::neutralRecords(0, true));
    EXPECT_EQ(source->effects().back(), ScriptedPadSource::rumbleOf(4, 0, 0)) << "the rumble stops";
    EXPECT_FALSE(JSON::bool_(pads().status(), "sending", true));
    EXPECT_FALSE(JSON::bool_(pads().status(), "forward", true));
    r.buttons = 0;
    source->plug(r);
    tick(6000);
    tick();

    setting("padForward", true);
    tick();
    EXPECT_EQ(nextPad(), full(0, r)) << "nothing in between; the controller goes in full again";
    EXPECT_EQ(wantRumble(0), 0) << "the old rumble is not taken up again";
}

TEST_F(PadsTest, LeavingTheWindowOrLosingTheLastTargetStopsForwardingToo) {
    ASSERT_TRUE(openForeign());
    source->plug(reading(1));
    tick();
    EXPECT_EQ(nextPad(), full(0, reading(1)));
    source->setActive(false);
    tick();
    EXPECT_EQ(nextPad(), PadWire::neutralRecords(0, false));
    source->setActive(true);
    tick();
    EXPECT_EQ(nextPad(), full(0, reading(1)));
}

TEST_F(PadsTest, AFifthControllerWaitsForASlotAndAReplugTakesTheLowestFree) {
    ASSERT_TRUE(openForeign());
    source->setReadings({reading(1), reading(2), reading(3), reading(4), reading(5, true, "five")});
    tick();
    EXPECT_EQ(nextPad(), cat({full(0, reading(1)), full(1, reading(2)), full(2, reading(3)), full(3, reading(4))}))
        << "all records of a pass in one message";
    EXPECT_EQ(log().find("five"), std::string::npos) << "no slot, no log line";

    source->unplug(2);
    tick();
    EXPECT_EQ(nextPad(), cat({PadWire::removedRecord(1, false), full(1, reading(5, true))}));
    EXPECT_NE(log().find("[手柄] 接上了 five（PS，手柄号 1）"), std::string::npos);

    source->unplug(3);
    source->unplug(1);
    tick();
    EXPECT_EQ(nextPad(), cat({PadWire::removedRecord(0, false), PadWire::removedRecord(2, false)}));
    source->plug(reading(3));
    tick();
    EXPECT_EQ(nextPad(), full(0, reading(3))) << "slot 0, not its old slot 2";

    EXPECT_EQ(JSON::text(get("/api/pads")),
              R"({"forward":true,"pads":[{"index":0,"name":"手柄","ps":false},{"index":1,"name":"five","ps":true},)"
              R"({"index":3,"name":"手柄","ps":false}],"rumble":true,"sending":true,"targets":{"missing":0,"ready":1}})");
}

TEST_F(PadsTest, FeedbackRumblesAndLightsTheControllerInItsSlot) {
    ASSERT_TRUE(openForeign());
    source->setReadings({reading(10), reading(11, true)});
    tick();
    // Ticks until the source saw `effect`; what it saw on the way is returned.
    auto tickUntil = [&](const Effect& effect) {
        waitUntil([&] {
            tick();
            const auto seen = source->effects();
            return std::find(seen.begin(), seen.end(), effect) != seen.end();
        });
        return source->effects();
    };

    ASSERT_TRUE(foreign->send(Msg::padFeedback, Bytes{1, 200}));  // too short: nothing
    ASSERT_TRUE(foreign->send(Msg::padFeedback, Bytes{0xFD, 200, 0}));
    EXPECT_EQ(tickUntil(ScriptedPadSource::rumbleOf(11, 200, 0)),
              std::vector<Effect>{ScriptedPadSource::rumbleOf(11, 200, 0)})
        << "only the controller in slot 1";

    source->clearEffects();
    ASSERT_TRUE(foreign->send(Msg::padFeedback, Bytes{0, 0, 0, 255, 0, 0}));
    ASSERT_TRUE(foreign->send(Msg::padFeedback, Bytes{1, 200, 0, 1, 2, 3}));
    EXPECT_EQ(tickUntil(ScriptedPadSource::lightOf(11, 1, 2, 3)),
              std::vector<Effect>{ScriptedPadSource::lightOf(11, 1, 2, 3)})
        << "the controller without ps has no light; the rumble did not change";
    {
        std::lock_guard<std::mutex> guard(pads().lock);
        EXPECT_EQ(pads().wantLight[0], 255) << "stored all the same";
    }

    source->clearEffects();
    setting("padRumble", false);
    tick();
    EXPECT_EQ(source->effects(), std::vector<Effect>{ScriptedPadSource::rumbleOf(11, 0, 0)}) << "a running rumble stops";
    ASSERT_TRUE(foreign->send(Msg::padFeedback, Bytes{0, 30, 40}));
    ASSERT_TRUE(waitUntil([&] { return wantRumble(0) == (30 | 40 << 8); }));
    tick();
    EXPECT_EQ(source->effects().size(), 1u) << "no rumble while padRumble is off";
    setting("padRumble", true);
    tick();
    EXPECT_EQ(source->effects(), (std::vector<Effect>{ScriptedPadSource::rumbleOf(11, 0, 0),
                                                      ScriptedPadSource::rumbleOf(10, 30, 40),
                                                      ScriptedPadSource::rumbleOf(11, 200, 0)}));
}

TEST_F(PadsTest, FeedbackCountsOnlyFromThePrimaryControlledSession) {
    auto session = openForeign(false);
    ASSERT_TRUE(session);
    source->plug(reading(1));
    controlPeers({kDeviceC, kDeviceB});  // both controlled, C first
    tick();
    ASSERT_TRUE(foreign->send(Msg::padFeedback, Bytes{0, 10, 0}));
    // A pong behind it shows when the receive loop is past the feedback.
    Bytes pong;
    Data::appendU32BE(pong, uint32_t(Clock::ms()) - 600000);
    ASSERT_TRUE(foreign->send(Msg::pong, pong));
    ASSERT_TRUE(waitUntil([&] { return session->rttMs.load() >= 600000; }));
    tick();
    controlPeers({kDeviceB, kDeviceC});
    ASSERT_TRUE(foreign->send(Msg::padFeedback, Bytes{0, 20, 0}));
    ASSERT_TRUE(waitUntil([&] {
        tick();
        return !source->effects().empty();
    }));
    EXPECT_EQ(source->effects(), std::vector<Effect>{ScriptedPadSource::rumbleOf(1, 20, 0)})
        << "the feedback of a session that was not the primary one was dropped";
}

TEST_F(PadsTest, ThePadsEventGoesOnlyWhenTheSummaryChanges) {
    ASSERT_TRUE(openForeign(false));
    auto events = [&] { return platform->eventsNamed("pads"); };
    tick();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(JSON::text(events()[0].payload),
              R"({"forward":true,"pads":[],"rumble":true,"sending":false,"targets":{"missing":0,"ready":0}})");
    tick();
    source->plug(reading(1, false, "left"));
    tick();
    PadReading moved = reading(1, false, "left");
    moved.lx = 30000;
    moved.buttons = 0xFFFF;
    source->plug(moved);
    tick();
    tick();
    ASSERT_EQ(events().size(), 2u) << "readings are not part of the summary";
    EXPECT_EQ(JSON::text(events()[1].payload),
              R"({"forward":true,"pads":[{"index":0,"name":"left","ps":false}],"rumble":true,"sending":false,)"
              R"("targets":{"missing":0,"ready":0}})");
    controlPeers({kDeviceB});
    tick();
    tick();
    ASSERT_EQ(events().size(), 3u);
    EXPECT_EQ(JSON::text(JSON::value(events()[2].payload, "targets").value_or(JSON::Value())), R"({"missing":0,"ready":1})");
    EXPECT_TRUE(JSON::bool_(events()[2].payload, "sending", false));
    setting("padRumble", false);
    tick();
    tick();
    ASSERT_EQ(events().size(), 4u);
    EXPECT_FALSE(JSON::bool_(events()[3].payload, "rumble", true));
}

TEST_F(PadsTest, ANewTargetCountForcesAFullResend) {
    ASSERT_TRUE(openForeign());
    PadReading r = reading(1);
    source->plug(r);
    tick();
    EXPECT_EQ(nextPad(), full(0, r));
    // Another controlled device whose host has no gamepad driver yet: it counts as missing.
    auto other = put(kDeviceC);
    other->welcome.set(*JSON::parseText(R"({"caps":[],"pad":"missing"})"));
    other->state = ViewSession::State::live;
    other->controlled = true;
    tick();
    r.buttons = PadWire::buttonX;
    source->plug(r);
    tick();
    EXPECT_EQ(nextPad(), full(0, reading(1))) << "the missing count changed";
    EXPECT_EQ(nextPad(), PadWire::buttonsRecord(0, false, PadWire::buttonX, 0, 0, true)) << "then only changes";
    EXPECT_EQ(JSON::text(JSON::value(pads().status(), "targets").value_or(JSON::Value())), R"({"missing":1,"ready":1})");
    other->state = ViewSession::State::closed;
}

}  // namespace
}  // namespace qxvell::test
