// Control of remote peers and relative pointer motion.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/host/Control.h"
#include "tests/host/HostFixture.h"

namespace qxvell {
namespace {

using Obj = JSON::Value;
using Record = std::optional<std::pair<int32_t, int32_t>>;

TEST(RelativeMotionTest, MovesOneMillisecondApartLeaveOncePerIntervalWithTheirSum) {
    RelativeMotion motion;
    motion.at = 1000;
    std::vector<std::pair<int64_t, Record>> sent;
    int flushes = 0;
    for (int64_t now = 1004; now < 1016; ++now) {
        const auto step = motion.add(2, -1, 100, now);
        if (step.scheduleFlush) ++flushes;
        if (step.send) sent.emplace_back(now, step.send);
    }
    // 1004 sends its own move; 1005..1007 wait; 1008 carries four moves, and so on.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], std::make_pair(int64_t(1004), Record({2, -1})));
    EXPECT_EQ(sent[1], std::make_pair(int64_t(1008), Record({8, -4})));
    EXPECT_EQ(sent[2], std::make_pair(int64_t(1012), Record({8, -4})));
    // One flush is queued while motion waits, and no second one before it ran.
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(motion.flush(true, 1016), Record({6, -3}));
    EXPECT_EQ(motion.flush(true, 1017), std::nullopt);
}

TEST(RelativeMotionTest, FractionsCarryOverAndAFlushWithoutRelativeModeKeepsTheSums) {
    RelativeMotion motion;
    EXPECT_EQ(motion.add(1, 1, 150, 100).send, Record({1, 1}));
    EXPECT_EQ(motion.add(1, -1, 150, 200).send, Record({2, -1}));
    EXPECT_EQ(motion.add(-1, 0, 150, 300).send, Record({-1, 0}));
    EXPECT_EQ(motion.add(-1, 0, 150, 400).send, Record({-2, 0}));  // -1.5 - 0.5 carried

    EXPECT_TRUE(motion.add(5, 5, 100, 401).scheduleFlush);
    EXPECT_EQ(motion.flush(false, 405), std::nullopt);
    EXPECT_EQ(motion.add(0, 0, 100, 406).send, Record({5, 5}));
}

TEST(RelativeMotionTest, TheMessageIsAnInputRecordOfKindThree) {
    const Bytes message = relativeMoveMessage(-2, 70000);
    ASSERT_EQ(message.size(), 13u);
    EXPECT_EQ(message[0], 32);
    EXPECT_EQ(message[1], 3);
    EXPECT_EQ(Data::readU32BE(message, 5), uint32_t(-2));
    EXPECT_EQ(Data::readU32BE(message, 9), 70000u);
}

class ControlTest : public test::HostFixture {};

TEST_F(ControlTest, RemovingTheLastPeerEndsCapture) {
    platform->configure([](auto& a) { a.pointerCaptureEngages = true; });
    VellHost& host = make();
    Obj status = host.setControlPeers({"a"}, true, std::nullopt, 150);
    EXPECT_TRUE(JSON::bool_(status, "relative", false));
    EXPECT_EQ(platform->callsNamed("setPointerCapture").back().args, Obj::array({true}));

    status = host.setControlPeers({}, true, std::nullopt, std::nullopt);
    EXPECT_FALSE(JSON::bool_(status, "relative", true));
    EXPECT_EQ(JSON::int_(status, "speed", 0), 150);
    EXPECT_EQ(platform->callsNamed("setPointerCapture").back().args, Obj::array({false}));
    EXPECT_EQ(platform->callsNamed("setCommandKeyCapture").back().args, Obj::array({false, "", nullptr}));
}

TEST_F(ControlTest, ReleaseKeepsPeersAndAPlatformRefusalLeavesRelativeOff) {
    VellHost& host = make();
    EXPECT_FALSE(JSON::bool_(host.setControlPeers({"a"}, true, std::nullopt, std::nullopt), "relative", true));
    platform->configure([](auto& a) { a.pointerCaptureEngages = true; });
    host.setControlPeers({"a", "b"}, true, std::nullopt, std::nullopt);
    host.releaseControl(1);
    EXPECT_EQ(host.controlStatus(), *JSON::parseText(R"({"keyboard":false,"peers":["a","b"],"relative":false,"speed":100})"));
    EXPECT_EQ(platform->eventsNamed("control-released").back().payload, Obj::object({{"reason", 1}}));
}

TEST_F(ControlTest, APeerThatTakesControlOfThisMachineIsNotControlledBack) {
    VellHost& host = make();
    host.setControlPeers({"a", "b", "a"}, false, std::nullopt, std::nullopt);
    host.yieldControl("c");
    EXPECT_TRUE(platform->eventsNamed("control-released").empty());
    host.yieldControl("a");
    EXPECT_EQ(JSON::strings(host.controlStatus(), "peers"), std::vector<std::string>{"b"});
    ASSERT_EQ(platform->eventsNamed("control-released").size(), 1u);
    EXPECT_EQ(platform->eventsNamed("control-released")[0].payload, Obj::object({{"reason", 2}}));

    // A peer that controls this machine is left out of a new list.
    auto session = std::make_shared<AgentSession>();
    session->peer = "b";
    session->mode = "view";
    session->state = AgentSession::State::live;
    session->controlling = true;
    {
        std::lock_guard<std::mutex> guard(host.agent()->lock);
        host.agent()->sessions.push_back(session);
    }
    EXPECT_EQ(JSON::strings(host.setControlPeers({"b", "d"}, false, std::nullopt, std::nullopt), "peers"),
              std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace qxvell
