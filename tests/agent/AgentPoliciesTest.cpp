// The host policies through live sessions: the privacy shield, display requests, HDR, lock on
// leave and the secure desktop, on the fake platforms.
#include <cstdlib>
#include <functional>
#include <filesystem>

#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Settings.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

constexpr const char* kPeerA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kPeerB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class AgentPoliciesTest : public AgentFixture {
protected:
    // A host whose agent counts as running, without its threads: the tests sample by hand.
    void ready() {
        make();
        agent().running = true;
    }
    // Every message the controller sent before has been handled once its ping is answered.
    void settle(TestController& c) {
        ASSERT_TRUE(c.send(Msg::ping, Bytes{1}));
        ASSERT_TRUE(c.nextOfKind(Msg::pong, 10000));
    }
    void drainQueues() {
        agent().privacyQueue->sync([] {});
        agent().muteQueue->sync([] {});
    }
    bool waitLog(const std::string& text, int64_t timeoutMs = 10000) {
        const int64_t due = Clock::ms() + timeoutMs;
        while (logText().find(text) == std::string::npos) {
            if (Clock::ms() >= due) return false;
            sleepMs(5);
        }
        return true;
    }
    size_t logCount(const std::string& text) { return test::occurrences(logText(), text); }
    std::vector<bool> shieldCalls() {
        std::vector<bool> out;
        for (const auto& call : agentPlatform->callsNamed("setPrivacyShield")) out.push_back(JSON::toBool(call.args.at(0), false));
        return out;
    }
    JSON::Value privacyDoc() { return *JSON::dict(agent().displayStatus(), "privacy"); }
    bool statusDue(const std::shared_ptr<AgentSession>& s) { return s->statusDue.load(); }
    // The viewer has had the hello reply and streams.
    void streaming(TestController& c) {
        ASSERT_TRUE(c.send(Msg::hello, Bytes{}));
        ASSERT_TRUE(c.nextOfKind(Msg::welcome, 10000));
        const size_t opened = agentPlatform->streams().size();
        ASSERT_TRUE(c.sendJSON(Msg::streamConfig, JSON::Value::object()));
        ASSERT_TRUE(agentPlatform->waitForStream(opened + 1, 10000));
    }
    // Waits for a host status (kind 96) that satisfies `match`.
    bool statusWhere(TestController& c, const std::function<bool(const JSON::Value&)>& match) {
        const int64_t due = Clock::ms() + 10000;
        while (Clock::ms() < due) {
            auto m = c.nextOfKind(Msg::config, due - Clock::ms());
            if (!m) return false;
            auto doc = JSON::parseObject(m->body);
            if (doc && match(*doc)) return true;
        }
        return false;
    }

    void withPrivacy() {
        agentPlatform->configure([](auto& a) { a.supportsPrivacy = true; });
        ready();
        host->settings()->set("privacyAuto", true);
    }
};

TEST_F(AgentPoliciesTest, AControllingOwnViewerRaisesTheShieldOnce) {
    withPrivacy();
    auto session = addPending("0123456789abcdef", kPeerA);
    auto& c = live(session);
    streaming(c);
    ASSERT_TRUE(c.send(Msg::control, Bytes{1}));
    ASSERT_TRUE(agentPlatform->waitForCalls("setPrivacyShield", 1, 10000));
    ASSERT_TRUE(waitLog("[被控] 防窥：盖上（有人在操作）"));
    EXPECT_TRUE(statusWhere(c, [](const JSON::Value& status) {
        const auto privacy = JSON::dict(*JSON::dict(status, "display"), "privacy");
        return privacy && JSON::bool_(*privacy, "active", false) && JSON::string(*privacy, "by", "") == "control";
    })) << "the host status is resent";
    settle(c);
    drainQueues();
    const auto shown = platform->eventsNamed("display");
    ASSERT_FALSE(shown.empty());
    const auto doc = *JSON::dict(shown.back().payload, "privacy");
    EXPECT_EQ(doc, JSON::parseObjectText(R"({"active":true,"auto":true,"by":"control","error":"","on":true})"));

    // Later evaluations and messages switch nothing again.
    for (int i = 0; i < 3; ++i) agent().updatePrivacy(false);
    ASSERT_TRUE(c.send(Msg::control, Bytes{1}));
    settle(c);
    drainQueues();
    EXPECT_EQ(shieldCalls(), std::vector<bool>{true});
}

TEST_F(AgentPoliciesTest, AGuestOrLanViewerNeverRaisesTheAutomaticShield) {
    for (const bool guest : {true, false}) {
        SCOPED_TRACE(guest ? "guest" : "lan");
        TearDown();
        agentPlatform = std::make_shared<FakeAgentPlatform>();
        withPrivacy();
        auto session = addPending("0123456789abcdef", kPeerA);
        {
            std::lock_guard<std::mutex> g(agent().lock);
            (guest ? session->guest : session->lan) = true;
        }
        auto& c = live(session);
        ASSERT_TRUE(c.send(Msg::control, Bytes{1}));
        settle(c);
        agent().updatePrivacy(false);
        drainQueues();
        EXPECT_TRUE(shieldCalls().empty());
        EXPECT_FALSE(JSON::bool_(privacyDoc(), "on", true));
    }
}

TEST_F(AgentPoliciesTest, TheShieldStaysAfterControlEndsUntilAForcedEvaluation) {
    withPrivacy();
    auto session = addPending("0123456789abcdef", kPeerA);
    auto& c = live(session);
    ASSERT_TRUE(c.send(Msg::control, Bytes{1}));
    ASSERT_TRUE(agentPlatform->waitForCalls("setPrivacyShield", 1, 10000));
    const int64_t before = Clock::ms();
    ASSERT_TRUE(c.send(Msg::control, Bytes{0}));
    settle(c);
    agent().updatePrivacy(false);
    drainQueues();
    EXPECT_EQ(shieldCalls(), std::vector<bool>{true});
    {
        std::lock_guard<std::mutex> g(agent().privacyLock);
        EXPECT_TRUE(agent().privacyOn);
        EXPECT_GE(agent().privacyOffAt, before + 3000);
    }
    EXPECT_FALSE(JSON::bool_(privacyDoc(), "on", true)) << "no longer wanted";
    EXPECT_TRUE(JSON::bool_(privacyDoc(), "active", false)) << "but still up";

    agent().updatePrivacy(true);
    drainQueues();
    EXPECT_EQ(shieldCalls(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(waitLog("[被控] 防窥：掀开"));
}

TEST_F(AgentPoliciesTest, AFailedRaiseIsReportedAndNotRetriedAtOnce) {
    agentPlatform->configure([](auto& a) { a.privacyError = "盖不上"; });
    withPrivacy();
    auto session = addPending("0123456789abcdef", kPeerA);
    auto& c = live(session);
    ASSERT_TRUE(c.send(Msg::control, Bytes{1}));
    ASSERT_TRUE(waitLog("[被控] 防窥：盖上（有人在操作），没盖成：盖不上"));
    for (int i = 0; i < 3; ++i) agent().updatePrivacy(false);
    drainQueues();
    EXPECT_EQ(shieldCalls(), std::vector<bool>{true});
    EXPECT_EQ(privacyDoc(), JSON::parseObjectText(R"({"active":false,"auto":true,"by":"control","error":"盖不上","on":true})"));
}

TEST_F(AgentPoliciesTest, ALocalRestoreDropsEveryRequestAndTheShieldAtOnce) {
    withPrivacy();
    host->settings()->set("privacyAuto", false);
    auto session = addPending("0123456789abcdef", kPeerA);
    auto& c = live(session);
    ASSERT_TRUE(c.sendJSON(Msg::display, JSON::Value::object({{"op", "privacy"}, {"on", true}})));
    ASSERT_TRUE(agentPlatform->waitForCalls("setPrivacyShield", 1, 10000));
    drainQueues();
    EXPECT_EQ(JSON::string(privacyDoc(), "by", ""), "manual");

    const auto status = agent().restoreDisplay();
    drainQueues();
    EXPECT_EQ(shieldCalls(), (std::vector<bool>{true, false}));
    EXPECT_EQ(JSON::int_(status, "closeGen", -1), 1);
    EXPECT_FALSE(session->privacy.load());
    EXPECT_TRUE(session->restoreOptOut.load());
}

TEST_F(AgentPoliciesTest, DisplayRequestsOutOfRangeOrUnsupportedAreRefusedWithoutAPlatformCall) {
    agentPlatform->configure([](auto& a) { a.supportsVirtualDisplay = true; });
    ready();
    auto session = addPending("0123456789abcdef", kPeerA);
    auto& c = live(session);
    const char* const refusals[] = {
        R"({"op":"apply","width":100000,"height":100000})",
        R"({"mode":"native","scale":2})",
        R"({"op":"apply","mode":"mirror"})",
        R"({"op":"hdr","off":true})",
        R"({"op":"reboot"})",
    };
    for (const char* text : refusals) {
        SCOPED_TRACE(text);
        agent().restoreDisplay();  // clears the last error
        drainQueues();
        ASSERT_TRUE(c.send(Msg::display, JSON::encode(*JSON::parseObjectText(text))));
        settle(c);
        drainQueues();
        EXPECT_EQ(JSON::string(agent().displayStatus(), "error", ""), "本机暂不支持这项显示调节");
    }
    EXPECT_EQ(countOf("createVirtualDisplay"), 0u);
    EXPECT_EQ(countOf("setHdrOff"), 0u);
}

TEST_F(AgentPoliciesTest, ANewVirtualDisplayAtIndexZeroMovesEveryPrimarySession) {
    struct Case {
        int64_t virtualIndex;
        bool otherMoves;
    };
    for (const Case& k : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE(k.virtualIndex);
        TearDown();
        agentPlatform = std::make_shared<FakeAgentPlatform>();
        agentPlatform->configure([&](auto& a) {
            a.supportsVirtualDisplay = true;
            const MonitorInfo physical{0, 0, 0, 1920, 1080, true, "P", 60, 1, false, ""};
            const MonitorInfo made{0, 1920, 0, 2560, 1440, false, "V", 60, 9, true, ""};
            a.monitors = k.virtualIndex == 0 ? std::vector<MonitorInfo>{made, physical} : std::vector<MonitorInfo>{physical, made};
            for (size_t i = 0; i < a.monitors.size(); ++i) a.monitors[i].index = int64_t(i);
        });
        ready();
        auto asker = addPending("0123456789abcdef", kPeerA);
        auto other = addPending("fedcba9876543210", kPeerB);
        auto& c = live(asker);
        auto& d = live(other);
        // A session told to reopen closes the stream it had.
        std::vector<std::shared_ptr<FakeScreenStream>> streams;
        for (const auto& s : {asker, other}) {
            streams.push_back(std::make_shared<FakeScreenStream>(StreamOptions{}));
            std::lock_guard<std::mutex> g(s->streamLock);
            s->stream = streams.back();
        }
        const auto reopened = [](const std::shared_ptr<FakeScreenStream>& stream) {
            const int64_t due = Clock::ms() + 10000;
            while (!stream->isClosed() && Clock::ms() < due) sleepMs(5);
            return stream->isClosed();
        };
        ASSERT_TRUE(c.sendJSON(Msg::display, JSON::Value::object({{"width", 2560}, {"height", 1440}})));
        ASSERT_TRUE(agentPlatform->waitForCalls("createVirtualDisplay", 1, 10000));
        settle(c);
        settle(d);
        drainQueues();
        const auto moved = [&](const std::shared_ptr<AgentSession>& s) {
            std::lock_guard<std::mutex> g(s->streamLock);
            return s->monitor && s->monitor->virtual_ && JSON::int_(s->config, "monitor", -1) == k.virtualIndex;
        };
        EXPECT_TRUE(moved(asker));
        EXPECT_EQ(moved(other), k.otherMoves);
        EXPECT_TRUE(reopened(streams[0]));
        if (k.otherMoves) {
            EXPECT_TRUE(reopened(streams[1]));
        } else {
            std::lock_guard<std::mutex> g(agent().lock);
            EXPECT_FALSE(other->reopen);
            EXPECT_FALSE(streams[1]->isClosed());
        }
        const auto status = agent().displayStatus();
        EXPECT_FALSE(JSON::bool_(status, "pending", true));
        EXPECT_EQ(JSON::string(status, "error", "x"), "");
    }
}

TEST_F(AgentPoliciesTest, HdrIsOffOnlyWhileItsViewerControlsOrNobodyDoes) {
    agentPlatform->configure([](auto& a) { a.supportsHdrOff = true; });
    ready();
    auto a = addPending("0123456789abcdef", kPeerA);
    auto b = addPending("fedcba9876543210", kPeerB);
    auto& ca = live(a);
    auto& cb = live(b);
    const auto switches = [&] {
        drainQueues();
        std::vector<bool> out;
        for (const auto& call : agentPlatform->callsNamed("setHdrOff")) out.push_back(JSON::toBool(call.args.at(0), false));
        return out;
    };
    ASSERT_TRUE(ca.sendJSON(Msg::display, JSON::Value::object({{"op", "hdr"}, {"off", true}})));
    settle(ca);
    EXPECT_EQ(switches(), std::vector<bool>{true}) << "nobody controls";
    ASSERT_TRUE(cb.send(Msg::control, Bytes{1}));
    settle(cb);
    EXPECT_EQ(switches(), (std::vector<bool>{true, false})) << "another viewer controls";
    ASSERT_TRUE(ca.send(Msg::control, Bytes{1}));
    settle(ca);
    EXPECT_EQ(switches(), (std::vector<bool>{true, false, true})) << "the asking viewer controls too";
}

TEST_F(AgentPoliciesTest, AControllingOwnDeviceThatListensMutesTheSpeakersUntilControlEnds) {
    agentPlatform->configure([](auto& a) {
        a.supportsLocalMute = true;
        a.audioStarts = true;
        a.localMuteState = "on";
    });
    ready();
    auto session = addPending("0123456789abcdef", kPeerA);
    auto& c = live(session);
    const auto mutes = [&] {
        drainQueues();
        std::vector<bool> out;
        for (const auto& call : agentPlatform->callsNamed("setLocalMute")) {
            out.push_back(JSON::toBool(call.args.at(0), false));
            EXPECT_EQ(std::filesystem::path(JSON::toString(call.args.at(1), "")).filename(), "audio-mute.flag");
        }
        return out;
    };
    ASSERT_TRUE(c.send(Msg::audioOn, Bytes{1}));
    settle(c);
    EXPECT_TRUE(mutes().empty()) << "listening without control";
    ASSERT_TRUE(c.send(Msg::control, Bytes{1}));
    settle(c);
    EXPECT_EQ(mutes(), std::vector<bool>{true});
    EXPECT_TRUE(waitLog("[声音] 自己的设备在操作并听着声音：本机静音"));
    ASSERT_TRUE(c.send(Msg::audioOn, Bytes{0}));
    settle(c);
    EXPECT_EQ(mutes(), std::vector<bool>{true}) << "still controlling";
    ASSERT_TRUE(c.send(Msg::control, Bytes{0}));
    settle(c);
    EXPECT_EQ(mutes(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(waitLog("[声音] 本机不静音了"));
}

class LockOnLeaveTest : public AgentPoliciesTest {
protected:
    void SetUp() override {
        AgentPoliciesTest::SetUp();
        agentPlatform->configure([](auto& a) {
            a.canLockScreen = true;
            a.lockScreenWorks = true;
        });
        ready();
        host->settings()->set("lockOnLeave", true);
        session = addPending("0123456789abcdef", kPeerA);
        c = &live(session);
    }
    void TearDown() override {
        unsetenv("QXVELL_DEV_LOCK_REAL");
        AgentPoliciesTest::TearDown();
    }
    void control(bool on) {
        ASSERT_TRUE(c->send(Msg::control, Bytes{uint8_t(on)}));
        settle(*c);
    }
    // The first sample without a controller starts the timer; the next one finds 5000 ms gone.
    void leaveAndWait() {
        agent().secureWatch();
        agent().leaveLock.withLock([](Agent::LeaveLock& l) {
            if (l.since) *l.since -= 5000;
        });
        agent().secureWatch();
    }
    std::shared_ptr<AgentSession> session;
    TestController* c = nullptr;
};

TEST_F(LockOnLeaveTest, ADeveloperBuildOnlyLogsTheDryRun) {
    control(true);
    control(false);
    leaveAndWait();
    EXPECT_EQ(logCount("[锁屏] 开发版干跑：远程操作结束后锁屏"), 1u);
    EXPECT_EQ(countOf("lockScreen"), 0u);
    EXPECT_FALSE(agent().leaveLock.get().armed);
}

TEST_F(LockOnLeaveTest, TheRealLockWhenAskedFor) {
    setenv("QXVELL_DEV_LOCK_REAL", "1", 1);
    control(true);
    control(false);
    leaveAndWait();
    EXPECT_EQ(countOf("lockScreen"), 1u);
    EXPECT_EQ(logCount("[锁屏] 远程操作结束，锁定本机"), 1u);
}

TEST_F(LockOnLeaveTest, ANewControllerWithinFiveSecondsPreventsIt) {
    setenv("QXVELL_DEV_LOCK_REAL", "1", 1);
    control(true);
    control(false);
    agent().secureWatch();
    control(true);
    agent().secureWatch();
    EXPECT_FALSE(agent().leaveLock.get().since) << "the timer waits for this controller to leave";
    agent().leaveLock.withLock([](Agent::LeaveLock& l) { EXPECT_TRUE(l.armed); });
    agent().secureWatch();
    EXPECT_EQ(countOf("lockScreen"), 0u);
}

TEST_F(LockOnLeaveTest, AlreadyLockedOrSettingOffDisarmsWithoutLocking) {
    setenv("QXVELL_DEV_LOCK_REAL", "1", 1);
    agentPlatform->configure([](auto& a) { a.lockState = SecureState{true, true}; });
    control(true);
    control(false);
    leaveAndWait();
    agentPlatform->configure([](auto& a) { a.lockState = SecureState{false, true}; });
    host->settings()->set("lockOnLeave", false);
    control(true);
    control(false);
    leaveAndWait();
    EXPECT_EQ(countOf("lockScreen"), 0u);
    EXPECT_EQ(logCount("[锁屏]"), 0u);
    EXPECT_FALSE(agent().leaveLock.get().armed);
}

TEST_F(AgentPoliciesTest, TheSecureDesktopIsLoggedOncePerChange) {
    ready();
    auto session = addPending("0123456789abcdef", kPeerA);
    auto& c = live(session);
    streaming(c);
    agentPlatform->configure([](auto& a) { a.lockState = SecureState{true, false}; });
    for (int i = 0; i < 3; ++i) agent().secureWatch();
    EXPECT_EQ(logCount("[被控] 进了锁屏 / 登录窗口（看不到画面）"), 1u);
    EXPECT_TRUE(statusWhere(c, [](const JSON::Value& status) { return JSON::bool_(status, "secure", false); }));
    session->statusDue = false;
    agent().secureWatch();
    EXPECT_FALSE(statusDue(session)) << "no change, no resend";
    agentPlatform->configure([](auto& a) { a.lockState = SecureState{false, true}; });
    agent().secureWatch();
    agent().secureWatch();
    EXPECT_EQ(logCount("[被控] 回到桌面"), 1u);
    EXPECT_TRUE(statusWhere(c, [](const JSON::Value& status) { return !JSON::bool_(status, "secure", true); }));
}

}  // namespace
}  // namespace qxvell::test
