// The host policies' decisions, as tables of session snapshots, settings and times.
#include <gtest/gtest.h>

#include <tuple>

#include "QXVellCore/agent/AgentPolicy.h"

namespace qxvell::test {
namespace {

using AgentPolicy::SessionView;

constexpr int64_t kNow = 100000;

SessionView controller() {
    SessionView s;
    s.controlling = true;
    s.heardAt = kNow - 100;
    s.activeAt = kNow - 100;
    return s;
}
SessionView asking() {
    SessionView s;
    s.privacy = true;
    s.heardAt = kNow - 100;
    return s;
}
template <typename Change>
SessionView with(SessionView s, Change change) {
    change(s);
    return s;
}

struct WantCase {
    const char* name;
    std::vector<SessionView> sessions;
    bool enabled, autoOn, allowControl;
    AgentPolicy::PrivacyWant want;
};

TEST(AgentPolicyTest, WhoWantsThePrivacyShield) {
    const AgentPolicy::PrivacyWant control{true, "control"}, manual{true, "manual"}, none{};
    const std::vector<WantCase> cases = {
        {"auto off: a controller does not count", {controller()}, true, false, true, none},
        {"auto off: a request counts", {asking()}, true, false, true, manual},
        {"auto and control", {controller()}, true, true, true, control},
        {"auto without allowControl", {controller(), asking()}, true, true, false, manual},
        {"controlling guest", {with(controller(), [](auto& s) { s.guest = true; })}, true, true, true, none},
        {"controlling LAN viewer", {with(controller(), [](auto& s) { s.lan = true; })}, true, true, true, none},
        {"a guest's own request counts", {with(asking(), [](auto& s) { s.guest = true; })}, true, true, true, manual},
        {"opted out", {with(controller(), [](auto& s) { s.privacyOptOut = true; })}, true, true, true, none},
        {"opted out but asking", {with(controller(), [](auto& s) { s.privacyOptOut = s.privacy = true; })}, true, true,
         true, manual},
        {"restored: neither", {with(controller(), [](auto& s) { s.restoreOptOut = s.privacy = true; })}, true, true,
         true, none},
        {"control wins over manual", {asking(), controller()}, true, true, true, control},
        {"silent 10000 ms", {with(controller(), [](auto& s) { s.heardAt = kNow - 10000; })}, true, true, true, none},
        {"heard 9999 ms ago", {with(controller(), [](auto& s) { s.heardAt = kNow - 9999; })}, true, true, true, control},
        {"auxiliary", {with(controller(), [](auto& s) { s.aux = true; })}, true, true, true, none},
        {"file session", {with(asking(), [](auto& s) { s.view = false; })}, true, true, true, none},
        {"pending", {with(asking(), [](auto& s) { s.live = false; })}, true, true, true, none},
        {"no shield or login window", {controller(), asking()}, false, true, true, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AgentPolicy::privacyWanted(c.sessions, c.enabled, c.autoOn, c.allowControl, kNow), c.want) << c.name;
    }
}

TEST(AgentPolicyTest, TheShieldGoesOnOnceAndOffAfterItsDelay) {
    using Step = AgentPolicy::PrivacyStep;
    const AgentPolicy::PrivacyWant control{true, "control"}, manual{true, "manual"}, none{};
    AgentPolicy::PrivacyState s;
    EXPECT_EQ(AgentPolicy::privacyStep(s, none, false, 1000), Step::none);
    EXPECT_EQ(AgentPolicy::privacyStep(s, control, false, 1000), Step::raise);
    EXPECT_TRUE(s.on);
    EXPECT_EQ(s.by, "control");
    s.active = true;
    EXPECT_EQ(AgentPolicy::privacyStep(s, control, false, 1500), Step::none);
    // The cause changes while the shield stays: no new switch.
    EXPECT_EQ(AgentPolicy::privacyStep(s, manual, false, 2000), Step::causeOnly);
    EXPECT_EQ(s.by, "manual");
    // The last cause goes at 3000: the shield stays 3000 ms; a cause within that time cancels it.
    EXPECT_EQ(AgentPolicy::privacyStep(s, none, false, 3000), Step::none);
    EXPECT_EQ(s.offAt, 6000);
    EXPECT_EQ(AgentPolicy::privacyStep(s, none, false, 5999), Step::none);
    EXPECT_EQ(AgentPolicy::privacyStep(s, manual, false, 5999), Step::none);
    EXPECT_EQ(s.offAt, 0);
    EXPECT_EQ(AgentPolicy::privacyStep(s, none, false, 6500), Step::none);
    EXPECT_EQ(AgentPolicy::privacyStep(s, none, false, 9499), Step::none);
    EXPECT_EQ(AgentPolicy::privacyStep(s, none, false, 9500), Step::drop);
    EXPECT_FALSE(s.on);
    EXPECT_EQ(s.by, "");
    EXPECT_EQ(s.offAt, 0);
    EXPECT_EQ(AgentPolicy::privacyStep(s, none, false, 9600), Step::none);
}

TEST(AgentPolicyTest, AForcedEvaluationDropsAtOnceAndAFailedRaiseWaitsFiveSeconds) {
    using Step = AgentPolicy::PrivacyStep;
    const AgentPolicy::PrivacyWant control{true, "control"}, none{};
    AgentPolicy::PrivacyState s;
    ASSERT_EQ(AgentPolicy::privacyStep(s, control, false, 1000), Step::raise);
    s.active = true;
    EXPECT_EQ(AgentPolicy::privacyStep(s, none, true, 1001), Step::drop);

    AgentPolicy::PrivacyState failed;
    ASSERT_EQ(AgentPolicy::privacyStep(failed, control, false, 1000), Step::raise);
    for (int64_t t : {1000, 1500, 3000, 6000}) {
        EXPECT_EQ(AgentPolicy::privacyStep(failed, control, false, t), Step::none) << t;
    }
    EXPECT_EQ(AgentPolicy::privacyStep(failed, control, false, 6001), Step::raise);
    EXPECT_EQ(failed.triedAt, 6001);
}

struct AwakeCase {
    const char* name;
    std::vector<SessionView> sessions;
    bool noSleepRule;
    AgentPolicy::AwakeWant want;
};

TEST(AgentPolicyTest, KeepAwake) {
    const auto idle = [](SessionView s) {
        s.activeAt = kNow - 600000;
        return s;
    };
    const std::vector<AwakeCase> cases = {
        {"a file session: system only", {with(controller(), [](auto& s) { s.view = false; })}, false, {true, false}},
        {"a recent viewer", {controller()}, false, {true, true}},
        {"idle 600000 ms", {idle(controller())}, false, {true, false}},
        {"idle 599999 ms", {with(controller(), [](auto& s) { s.activeAt = kNow - 599999; })}, false, {true, true}},
        {"idle but watching", {with(idle(controller()), [](auto& s) { s.watching = true; })}, false, {true, true}},
        {"idle auxiliary watching", {with(idle(controller()), [](auto& s) { s.watching = s.aux = true; })}, false,
         {true, false}},
        {"nobody, rule holds", {}, true, {true, false}},
        {"nobody, rule does not hold", {}, false, {false, false}},
        {"only a pending session", {with(controller(), [](auto& s) { s.live = false; })}, false, {false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(AgentPolicy::awakeWanted(c.sessions, c.noSleepRule, kNow), c.want) << c.name;

    // The line says why the machine stays up: a connected device, or the no-sleep rule alone.
    const std::vector<std::tuple<AgentPolicy::AwakeWant, bool, const char*>> lines = {
        {{true, true}, true, "[电源] 有人在看：不睡、屏幕不熄"},
        {{true, false}, true, "[电源] 有人连着：不睡（屏幕照常熄）"},
        {{true, false}, false, "[电源] 没人连着，插着电：照样不睡，等人连进来（屏幕照常熄）"},
        {{false, false}, false, "[电源] 没人连着：放开防睡眠"},
    };
    for (const auto& [want, connected, line] : lines) EXPECT_EQ(AgentPolicy::awakeLine(want, connected), line) << line;

    EXPECT_FALSE(AgentPolicy::activityDue(1000, false, 1999));
    EXPECT_TRUE(AgentPolicy::activityDue(1000, false, 2000));
    EXPECT_TRUE(AgentPolicy::activityDue(1000, true, 1001));
}

struct MuteCase {
    const char* name;
    std::vector<SessionView> sessions;
    bool audioOn;
    bool want;
    std::vector<bool> engaged;
};

TEST(AgentPolicyTest, LocalMute) {
    const auto listening = with(controller(), [](auto& s) { s.audioWant = true; });
    const auto engagedBefore = with(controller(), [](auto& s) { s.muteEngaged = true; });
    const auto listener = with(SessionView{}, [](auto& s) { s.audioWant = true; });
    const auto guest = with(SessionView{}, [](auto& s) { s.guest = true; });
    const auto lan = with(SessionView{}, [](auto& s) { s.lan = true; });
    const std::vector<MuteCase> cases = {
        {"controlling and listening", {listening}, true, true, {true}},
        {"listening without audio running", {listening}, false, false, {false}},
        {"stopped listening, still controlling", {engagedBefore}, true, true, {true}},
        {"listening without control", {with(listener, [](auto& s) { s.muteEngaged = true; })}, true, false, {false}},
        {"a guest is live", {listening, guest}, true, false, {true, false}},
        {"a LAN viewer is live", {listening, lan}, true, false, {true, false}},
        {"auxiliary sessions are skipped", {with(listening, [](auto& s) { s.aux = true; })}, true, false, {false}},
    };
    for (auto c : cases) {
        EXPECT_EQ(AgentPolicy::localMuteWanted(c.sessions, c.audioOn), c.want) << c.name;
        std::vector<bool> engaged;
        for (const auto& s : c.sessions) engaged.push_back(s.muteEngaged);
        EXPECT_EQ(engaged, c.engaged) << c.name;
    }
}

TEST(AgentPolicyTest, HdrIsOffOnlyWhileItsViewerControlsOrNobodyDoes) {
    const auto asks = with(SessionView{}, [](auto& s) { s.hdrOff = true; });
    const auto asksControlling = with(controller(), [](auto& s) { s.hdrOff = true; });
    EXPECT_TRUE(AgentPolicy::hdrWantOff({asks}));
    EXPECT_TRUE(AgentPolicy::hdrWantOff({asksControlling, SessionView{}}));
    EXPECT_FALSE(AgentPolicy::hdrWantOff({asks, controller()}));
    EXPECT_FALSE(AgentPolicy::hdrWantOff({SessionView{}}));
    EXPECT_FALSE(AgentPolicy::hdrWantOff({with(asks, [](auto& s) { s.aux = true; })}));
    // An auxiliary controller does not take HDR back.
    EXPECT_TRUE(AgentPolicy::hdrWantOff({asks, with(controller(), [](auto& s) { s.aux = true; })}));
}

struct LeaveCase {
    const char* name;
    bool armed;
    std::optional<int64_t> since;
    bool controlled, shieldOn, secure, lockOnLeave;
    int64_t now;
    AgentPolicy::LeaveStep step;
    bool armedAfter;
    std::optional<int64_t> sinceAfter;
};

TEST(AgentPolicyTest, LockOnLeave) {
    using Step = AgentPolicy::LeaveStep;
    const std::vector<LeaveCase> cases = {
        {"first sample without a controller", true, {}, false, false, false, true, 1000, Step::none, true, 1000},
        {"4999 ms", true, 1000, false, false, false, true, 5999, Step::none, true, 1000},
        {"5000 ms", true, 1000, false, false, false, true, 6000, Step::lock, false, {}},
        {"a controller is back", true, 1000, true, false, false, true, 6000, Step::none, true, {}},
        {"not armed", false, {}, false, false, false, true, 60000, Step::none, false, {}},
        {"setting off", true, 1000, false, false, false, false, 6000, Step::disarm, false, {}},
        {"already locked", true, 1000, false, false, true, true, 6000, Step::disarm, false, {}},
        {"shield up: wait", true, 1000, false, true, false, true, 25999, Step::none, true, 1000},
        {"shield up, setting off", true, 1000, false, true, false, false, 6000, Step::disarm, false, {}},
        {"shield up, already locked", true, 1000, false, true, true, true, 6000, Step::disarm, false, {}},
        {"shield up 25000 ms", true, 1000, false, true, false, true, 26000, Step::lock, false, {}},
    };
    for (const auto& c : cases) {
        bool armed = c.armed;
        auto since = c.since;
        EXPECT_EQ(AgentPolicy::leaveStep(armed, since, c.controlled, c.shieldOn, c.secure, c.lockOnLeave, c.now), c.step)
            << c.name;
        EXPECT_EQ(armed, c.armedAfter) << c.name;
        EXPECT_EQ(since, c.sinceAfter) << c.name;
    }
}

TEST(AgentPolicyTest, AViewersVirtualDisplayGoesThreeSecondsAfterTheLastViewer) {
    bool opened = true;
    int64_t offAt = 0;
    EXPECT_FALSE(AgentPolicy::virtualIdleStep(opened, offAt, true, 1000));
    EXPECT_FALSE(AgentPolicy::virtualIdleStep(opened, offAt, false, 1000));
    EXPECT_EQ(offAt, 4000);
    EXPECT_FALSE(AgentPolicy::virtualIdleStep(opened, offAt, true, 2000));
    EXPECT_EQ(offAt, 0) << "a viewer came back";
    EXPECT_FALSE(AgentPolicy::virtualIdleStep(opened, offAt, false, 2500));
    EXPECT_FALSE(AgentPolicy::virtualIdleStep(opened, offAt, false, 5499));
    EXPECT_TRUE(AgentPolicy::virtualIdleStep(opened, offAt, false, 5500));
    EXPECT_FALSE(opened);
    EXPECT_FALSE(AgentPolicy::virtualIdleStep(opened, offAt, false, 9000));
}

TEST(AgentPolicyTest, VirtualDisplayRequestsWithinTheirRanges) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {R"({})", true},
        {R"({"op":"apply","width":1920,"height":1080,"hz":60,"scale":200})", true},
        {R"({"width":640,"height":480,"hz":24,"scale":100})", true},
        {R"({"width":7680,"height":4320,"hz":240,"scale":400})", true},
        {R"({"width":639})", false},
        {R"({"width":7681})", false},
        {R"({"height":479})", false},
        {R"({"height":4321})", false},
        {R"({"hz":23})", false},
        {R"({"hz":241})", false},
        {R"({"scale":99})", false},
        {R"({"scale":401})", false},
        {R"({"scale":150.5})", false},
        {R"({"scale":2})", false},
        {R"({"width":100000,"height":100000})", false},
        {R"({"width":"1920"})", false},
        {R"({"width":true})", false},
        {R"({"width":-1920})", false},
        {R"({"width":1e300})", false},
        {R"({"width":null})", true},
    };
    for (const auto& [text, accepted] : cases) {
        const auto request = JSON::parseObjectText(text);
        ASSERT_TRUE(request) << text;
        EXPECT_EQ(AgentPolicy::virtualRequestRefusal(*request).empty(), accepted) << text;
        if (!accepted) {
            EXPECT_EQ(AgentPolicy::virtualRequestRefusal(*request), "本机暂不支持这项显示调节") << text;
        }
    }
}

}  // namespace
}  // namespace qxvell::test
