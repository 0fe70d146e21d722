// The pump with a viewer that asked for acknowledgements and never sends one, in real time.
#include "QXVellCore/agent/PumpRules.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

class AgentPumpSlowTest : public AgentFixture {};

TEST_F(AgentPumpSlowTest, WithoutAcknowledgementsThePumpFallsBackAfterTwoTimeouts) {
    make();
    agent().running = true;
    auto session = addPending("0123456789abcdef", "dddddddddddddddddddddddddddddddd");
    TestController& controller = live(session);
    FrameFeeder feeder(agentPlatform, 30, [](uint32_t n) { return FrameFeeder::video(n); });
    ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object({{"fps", 30}, {"ack", true}})));
    ASSERT_TRUE(controller.nextOfKind(Msg::video, 10000));
    const int64_t began = Clock::ms();

    const std::string fallback = "[被控] 对方没有回画面确认，按老办法推流";
    while (logText().find(fallback) == std::string::npos) {
        ASSERT_LT(Clock::ms() - began, 20000) << "no fallback";
        // Frames trickle meanwhile: four in flight, then 2 s until the oldest times out.
        controller.next(50);
    }
    EXPECT_GE(Clock::ms() - began, 3900);
    EXPECT_FALSE(session->ackOn.load());

    // Unthrottled now: a second of capture arrives in about a second. Still throttled, four
    // frames would go per timeout of the oldest, and 30 frames would take seven of them; half of
    // that leaves a loaded machine room and still tells the two apart.
    const int64_t from = Clock::ms();
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(controller.nextOfKind(Msg::video, 10000)) << "frame " << i;
    EXPECT_LT(Clock::ms() - from, 7 * PumpRules::kOldestFrameMs / 2);
    const std::string log = logText();
    EXPECT_EQ(log.find(fallback), log.rfind(fallback));
}

}  // namespace
}  // namespace qxvell::test
