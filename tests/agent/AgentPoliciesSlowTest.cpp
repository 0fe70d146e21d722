// The host policies' timers in real time, sampled by the agent's own threads: the privacy shield
// after the last controller and lock on leave.
#include "QXVellCore/agent/AgentPolicy.h"
#include "QXVellCore/foundation/Settings.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

constexpr const char* kPeer = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

class AgentPoliciesSlowTest : public AgentFixture {
protected:
    void settle(TestController& c) {
        ASSERT_TRUE(c.send(Msg::ping, Bytes{1}));
        ASSERT_TRUE(c.nextOfKind(Msg::pong, 10000));
    }
    // When the log first held `text`, or none after the timeout.
    std::optional<int64_t> waitLog(const std::string& text, int64_t timeoutMs) {
        const int64_t due = Clock::ms() + timeoutMs;
        while (logText().find(text) == std::string::npos) {
            if (Clock::ms() >= due) return std::nullopt;
            sleepMs(20);
        }
        return Clock::ms();
    }
};

TEST_F(AgentPoliciesSlowTest, TheShieldDropsThreeToThreeAndAHalfSecondsAfterTheLastController) {
    agentPlatform->configure([](auto& a) { a.supportsPrivacy = true; });
    make();
    host->settings()->set("privacyAuto", true);
    agent().start();
    auto session = addPending("0123456789abcdef", kPeer);
    auto& c = live(session);
    ASSERT_TRUE(c.send(Msg::control, Bytes{1}));
    ASSERT_TRUE(agentPlatform->waitForCalls("setPrivacyShield", 1, 10000));
    const int64_t left = Clock::ms();
    ASSERT_TRUE(c.send(Msg::control, Bytes{0}));
    settle(c);
    ASSERT_TRUE(agentPlatform->waitForCalls("setPrivacyShield", 2, 15000));
    const auto calls = agentPlatform->callsNamed("setPrivacyShield");
    EXPECT_FALSE(JSON::toBool(calls[1].args.at(0), true));
    const int64_t after = calls[1].at - left;
    EXPECT_GE(after, AgentPolicy::kPrivacyOffDelayMs);
    // The watch samples every 500 ms, so the drop comes 3 to 3.5 s after; the step itself is
    // checked on a fixed clock in AgentPolicyTest. Here the bound only has to tell the sampler
    // apart from a shield that waits for something else (the 10 s a session counts as heard),
    // and leaves a loaded machine seconds of room.
    EXPECT_LT(after, 2 * AgentPolicy::kPrivacyOffDelayMs) << "dropped " << after << " ms after control ended";
}

TEST_F(AgentPoliciesSlowTest, TheScreenLocksAtTheFirstSampleAfterFiveSeconds) {
    agentPlatform->configure([](auto& a) { a.canLockScreen = true; });
    make();
    host->settings()->set("lockOnLeave", true);
    agent().start();
    auto session = addPending("0123456789abcdef", kPeer);
    auto& c = live(session);
    ASSERT_TRUE(c.send(Msg::control, Bytes{1}));
    settle(c);
    const int64_t left = Clock::ms();
    ASSERT_TRUE(c.send(Msg::control, Bytes{0}));
    settle(c);
    const auto locked = waitLog("[锁屏] 开发版干跑：远程操作结束后锁屏", 20000);
    ASSERT_TRUE(locked);
    EXPECT_GE(*locked - left, AgentPolicy::kLeaveLockAfterMs);
    // Sampled every 300 ms; the step is checked on a fixed clock in AgentPolicyTest. Twice the
    // wait leaves a loaded machine room and still tells it from the 25 s a raised shield allows.
    EXPECT_LT(*locked - left, 2 * AgentPolicy::kLeaveLockAfterMs) << "locked " << *locked - left << " ms after";
    EXPECT_EQ(countOf("lockScreen"), 0u);
}

TEST_F(AgentPoliciesSlowTest, ANewControllerWithinFiveSecondsKeepsTheScreenUnlocked) {
    agentPlatform->configure([](auto& a) { a.canLockScreen = true; });
    make();
    host->settings()->set("lockOnLeave", true);
    agent().start();
    auto session = addPending("0123456789abcdef", kPeer);
    auto& c = live(session);
    ASSERT_TRUE(c.send(Msg::control, Bytes{1}));
    ASSERT_TRUE(c.send(Msg::control, Bytes{0}));
    settle(c);
    sleepMs(2000);
    ASSERT_TRUE(c.send(Msg::control, Bytes{1}));
    settle(c);
    EXPECT_FALSE(waitLog("[锁屏]", 6000)) << "nobody left for 5 s";
}

}  // namespace
}  // namespace qxvell::test
