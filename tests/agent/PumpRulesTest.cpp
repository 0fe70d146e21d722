// The pump's rules as pure functions: the in-flight budget and allowance, the round-trip windows,
// bitrate adaptation, and the byte layouts of the messages it writes.
#include <gtest/gtest.h>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/PumpRules.h"
#include "QXVellCore/foundation/Data.h"

namespace qxvell::test {
namespace {

using namespace PumpRules;

TEST(PumpRulesTest, BudgetFollowsTheRoundTrip) {
    struct Case {
        bool draw;
        int64_t rtt, budget;
    };
    const Case cases[] = {
        {false, -1, 150}, {false, 0, 150},  {false, 30, 150},  {false, 50, 150},  {false, 51, 151},
        {false, 80, 180}, {false, 400, 500}, {false, 9000, 500}, {true, -1, 160},  {true, 0, 160},
        {true, 100, 160}, {true, 250, 310},  {true, 440, 500},  {true, 5000, 500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(budget(c.draw, c.rtt), c.budget) << (c.draw ? "draw " : "video ") << c.rtt;
    }
}

TEST(PumpRulesTest, AllowanceIsTwoToTwoHundredFiftyFour) {
    struct Case {
        int64_t budget, fps, allowance;
    };
    const Case cases[] = {
        {150, 1, 2},  {150, 19, 2},  {150, 20, 3},   {150, 30, 4},     {500, 60, 30},
        {500, 509, 254}, {500, 510, 254}, {500, 600, 254}, {100, 0, 2}, {254, 1000, 254},
    };
    for (const auto& c : cases) EXPECT_EQ(allowance(c.budget, c.fps), c.allowance) << c.budget << " x " << c.fps;
}

TEST(PumpRulesTest, RoundTripWindowsKeepTheSmallerOfTwoWindows) {
    RttWindows w;
    w.began = 0;
    EXPECT_EQ(w.estimate(), -1);
    w.sample(-3);
    EXPECT_EQ(w.estimate(), -1) << "a negative sample is ignored";
    w.sample(90);
    w.sample(120);
    EXPECT_EQ(w.estimate(), 90);
    w.roll(4999);
    EXPECT_EQ(w.estimate(), 90) << "the window is not over yet";
    w.roll(5000);
    EXPECT_EQ(w.current, -1);
    EXPECT_EQ(w.previous, 90);
    w.sample(200);
    EXPECT_EQ(w.estimate(), 90);
    w.roll(10000);
    EXPECT_EQ(w.estimate(), 200) << "the older minimum ages out";
    w.roll(15000);
    EXPECT_EQ(w.estimate(), 200) << "an empty window keeps the previous minimum";
}

TEST(PumpRulesTest, TheRingReleasesWhatIsAcknowledgedAcrossTheStampWrap) {
    InflightRing ring;
    EXPECT_FALSE(ring.oldestAt());
    ring.push(0xFFFFFFFE, 10);
    ring.push(0xFFFFFFFF, 20);
    ring.push(1, 30);
    ring.push(5, 40);
    EXPECT_EQ(ring.size(), 4u);
    EXPECT_FALSE(ring.release(0xFFFFFFFD));
    EXPECT_EQ(ring.release(1), 30) << "acknowledging 1 covers the stamps before the wrap";
    EXPECT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring.oldestAt(), 40);
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    for (uint32_t i = 0; i < 300; ++i) ring.push(i, i);
    EXPECT_LE(ring.size(), InflightRing::kSlots - 1);
    EXPECT_EQ(ring.release(299), 299);
}

TEST(PumpRulesTest, AdaptationStepsDownFastAndUpSlowly) {
    struct Case {
        const char* name;
        bool draw;
        int64_t bitrate, target, sendMs, waitMs, lengthMs, sentBytes;
        int64_t want;
    };
    const Case cases[] = {
        {"video: long sends cut 30 %", false, 5000, 8000, 700, 0, 1000, 0, 3500},
        {"video: long waits cut 30 %", false, 5000, 8000, 0, 301, 1000, 0, 3500},
        {"video: quiet period climbs", false, 5000, 8000, 10, 10, 1000, 0, 5640},
        {"video: waiting 40 ms holds", false, 5000, 8000, 10, 40, 1000, 0, 5000},
        {"video: sending 80 ms holds", false, 5000, 8000, 80, 0, 1000, 0, 5000},
        {"video: climb stops at the target", false, 7900, 8000, 0, 0, 1000, 0, 8000},
        {"video: the floor is 120", false, 100, 8000, 700, 0, 1000, 0, 120},
        {"video: a target under the floor holds", false, 100, 100, 0, 0, 1000, 0, 100},
        {"video: at the target nothing moves", false, 8000, 8000, 0, 0, 1000, 0, 8000},
        {"draw: few bits cut 15 %", true, 10000, 20000, 200, 0, 250, 10, 8500},
        {"draw: a fast link keeps at most 90 %", true, 10000, 20000, 181, 0, 250, 400000, 9000},
        {"draw: 85 % of the measured rate", true, 10000, 20000, 181, 0, 250, 325000, 8840},
        {"draw: 180 ms of sending is fine", true, 10000, 20000, 180, 0, 250, 0, 10000},
        {"draw: quiet period climbs", true, 10000, 20000, 0, 500, 250, 0, 12900},
    };
    for (const auto& c : cases) {
        BitrateGuard guard;
        Period p{c.draw, c.bitrate, c.target, c.sendMs, c.waitMs, c.lengthMs, c.sentBytes, 100000};
        EXPECT_EQ(adapt(p, guard), c.want) << c.name;
    }
}

TEST(PumpRulesTest, AfterADecreaseIncreasesWaitAndStayCapped) {
    BitrateGuard guard;
    const auto period = [](int64_t bitrate, int64_t sendMs, int64_t now) {
        return Period{false, bitrate, 8000, sendMs, 0, 1000, 0, now};
    };
    int64_t bitrate = adapt(period(5000, 700, 1000), guard);
    ASSERT_EQ(bitrate, 3500);
    EXPECT_EQ(adapt(period(bitrate, 0, 4999), guard), 3500) << "held for 4 s";
    int64_t peak = 0;
    for (int64_t now = 5000; now < 31000; now += 1000) {
        bitrate = adapt(period(bitrate, 0, now), guard);
        peak = std::max(peak, bitrate);
    }
    EXPECT_EQ(peak, 4500) << "capped at 90 % of the bitrate before the cut for 30 s";
    bitrate = adapt(period(bitrate, 0, 31000), guard);
    EXPECT_EQ(bitrate, 4500 * 112 / 100 + 40);

    BitrateGuard drawGuard;
    const Period cut{true, 10000, 20000, 200, 0, 250, 10, 1000};
    ASSERT_EQ(adapt(cut, drawGuard), 8500);
    EXPECT_EQ(adapt({true, 8500, 20000, 0, 0, 250, 0, 2499}, drawGuard), 8500) << "held for 1.5 s";
    EXPECT_EQ(adapt({true, 8500, 20000, 0, 0, 250, 0, 2500}, drawGuard), 9000) << "capped for 8 s";
    EXPECT_EQ(adapt({true, 8500, 20000, 0, 0, 250, 0, 9000}, drawGuard), 8500 * 125 / 100 + 400);
}

TEST(PumpMessagesTest, LayoutsOfTheMessagesThePumpWrites) {
    EncodedFrame frame(Bytes{}, true, true, 70000, 1080, 0xA1B2C3D4, 7);
    EXPECT_EQ(Agent::videoHeader(frame), (Bytes{3, 7, 0x11, 0x70, 0x04, 0x38, 0xA1, 0xB2, 0xC3, 0xD4}))
        << "70000 is written as 4464";
    frame.keyframe = false;
    EXPECT_EQ(Agent::videoHeader(frame)[0], 2);

    EXPECT_EQ(Agent::cursorBody({-5, 70000, 1, 0x01020304}), (Bytes{0, 0, 0xFF, 0xFF, 1, 1, 2, 3, 4}));
    EXPECT_EQ(Agent::cursorBody({300, 2, 2, 0})[4], 0) << "shown elsewhere is not visible here";

    const Bytes chunk(1000, 0x5A);
    const Bytes audio = Agent::audioBody(chunk, 0x01020304);
    ASSERT_EQ(audio.size(), 1005u);
    EXPECT_EQ(Bytes(audio.begin(), audio.begin() + 5), (Bytes{1, 1, 2, 3, 4}));

    const Bytes image = Agent::cursorImageBody(9, CursorImage{2, 1, 1, 0, Bytes(8, 0xEE)});
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 12), (Bytes{0, 0, 0, 9, 0, 2, 0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(image.size(), 20u);

    EXPECT_EQ(Agent::nextDrawBatch(0), 1u);
    EXPECT_EQ(Agent::nextDrawBatch(41), 42u);
    EXPECT_EQ(Agent::nextDrawBatch(0xFFFFFFFF), 1u);
}

TEST(PumpMessagesTest, CaretTextRoundsToTwoDecimalsAndMarksUnknownPositions) {
    struct Case {
        JSON::Value caret;
        std::string text;
    };
    const Case cases[] = {
        {JSON::Value::object({{"x", 12.345}, {"y", -3}, {"h", 17.0}, {"edit", true}}),
         R"({"edit":true,"h":17.0,"x":12.35,"y":-1})"},
        {JSON::Value::object({{"x", 0.004}, {"y", 2.675}, {"h", 1.005}}), R"({"edit":false,"h":1.01,"x":0.0,"y":2.68})"},
        {JSON::Value::object(), R"({"edit":false,"h":0.0,"x":-1,"y":-1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(Agent::caretText(c.caret), c.text);
}

TEST(HostCapabilitiesTest, ListsInOrderForEachKindOfHost) {
    const std::vector<std::string> base = {"ack",   "fps240", "hw",   "fg1", "mon1", "mon2", "clip1",
                                           "audio1", "lock1", "clip2", "fs1", "term1", "apps1"};
    const auto with = [&](std::initializer_list<const char*> more) {
        auto list = base;
        list.insert(list.end(), more.begin(), more.end());
        return list;
    };
    Agent::CapabilityInputs plain;
    plain.supportsControl = true;
    EXPECT_EQ(Agent::capabilityList(plain), with({"tunnel1"}));

    Agent::CapabilityInputs all = plain;
    all.clipboardFiles = all.power = all.update = all.draw = all.hevc = all.caps1 = all.caret = true;
    all.privacy = all.virtualDisplay = all.hdrOff = all.repeat = all.text = true;
    EXPECT_EQ(Agent::capabilityList(all),
              with({"clip3", "clip4", "power1", "update1", "draw1", "hevc1", "caps1", "caret1", "display1", "privacy1",
                    "privacy2", "display2", "display3", "macvdd1", "hdroff1", "repeat1", "text1", "tunnel1"}))
        << "privacy and a virtual display list display1 once";

    Agent::CapabilityInputs noControl = all;
    noControl.supportsControl = false;
    EXPECT_EQ(Agent::capabilityList(noControl), std::vector<std::string>{"ack"});

    Agent::CapabilityInputs loginWindow = all;
    loginWindow.loginWindow = true;
    EXPECT_EQ(Agent::capabilityList(loginWindow),
              (std::vector<std::string>{"ack", "fps240", "hw", "fg1", "mon1", "mon2", "clip1", "audio1", "lock1",
                                        "clip3", "clip4", "power1", "draw1", "hevc1", "caps1", "caret1", "display1",
                                        "repeat1", "text1"}));

    Agent::CapabilityInputs vddOnly = plain;
    vddOnly.hdrOff = true;
    EXPECT_EQ(Agent::capabilityList(vddOnly), with({"display1", "hdroff1", "tunnel1"}));

    Agent::CapabilityInputs switchedOff = all;
    switchedOff.capsOff = "x,hevc1,hdroff1";
    switchedOff.tunnelsOff = true;
    const auto list = Agent::capabilityList(switchedOff);
    for (const char* gone : {"hevc1", "hdroff1", "tunnel1"}) {
        EXPECT_EQ(std::find(list.begin(), list.end(), gone), list.end()) << gone;
    }
    EXPECT_EQ(list.size(), Agent::capabilityList(all).size() - 3);
}

TEST(PumpRulesTest, TheStatisticsLineSaysWhatWasSentBesideTheTarget) {
    PumpRules::Stats still;
    still.path = "lan";
    still.render = "video";
    still.bitrate = 14010;
    still.sentBytes = 108750;  // 87 kbit/s over 10 s
    still.frames = 50;
    still.lengthMs = 10000;
    still.sendMs = 3;
    still.waitMs = 0;
    still.stream = "{}";
    EXPECT_EQ(PumpRules::statsLine(still),
              "[画面统计] lan video 实发 87kbps（编码目标 14010kbps） 发 5fps，发送等待 3ms，确认等待 0ms，采编 {}");
    PumpRules::Stats empty;
    empty.path = "relay";
    empty.render = "draw";
    EXPECT_EQ(PumpRules::statsLine(empty),
              "[画面统计] relay draw 实发 0kbps（编码目标 0kbps） 发 0fps，发送等待 0ms，确认等待 0ms，采编 ");
}

}  // namespace
}  // namespace qxvell::test
