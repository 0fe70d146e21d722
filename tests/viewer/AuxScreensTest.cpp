// Further displays of a device watched at once: auxiliary screen sessions opened beside a
// device's main session (between two instances, and against hosts of another make), the
// request for the host's gamepad driver, and the commands of one slot.
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Settings.h"
#include "support/ForeignHost.h"
#include "support/TwoInstances.h"
#include "viewer/ViewerFixture.h"

namespace qxvell::test {
namespace {

bool isLive(const std::shared_ptr<ViewSession>& session) {
    return session && session->state == ViewSession::State::live;
}

class AuxScreensTwoInstancesTest : public ::testing::Test {
protected:
    void TearDown() override {
        pair.reset();
        Log::resetForTesting();
    }
    std::unique_ptr<TwoInstances> pair;
};

TEST_F(AuxScreensTwoInstancesTest, ASecondDisplayOfBGetsAnAuxiliarySessionOfItsOwn) {
    pair = std::make_unique<TwoInstances>();
    pair->b().agentPlatform->configure([](auto& a) {
        a.monitors = {MonitorInfo{0, 0, 0, 1920, 1080, true, "Left", 60, 1, false, ""},
                      MonitorInfo{1, 1920, 0, 1280, 1024, false, "Right", 60, 2, false, ""}};
    });
    ASSERT_TRUE(pair->startSignedIn()) << pair->error();
    ASSERT_TRUE(pair->waitReady()) << pair->error();
    auto& viewer = *pair->hostA().viewer();
    const std::string b = pair->b().deviceId;

    EXPECT_EQ(viewer.open(b, JSON::Value::object({{"aux", 1}})),
              JSON::Value::object({{"success", false}, {"message", "还没连上这台"}}));
    const int64_t mainSlot = JSON::int_(viewer.open(b, JSON::Value::object()), "slot", -1);
    auto main = viewer.sessionAt(mainSlot);
    ASSERT_TRUE(waitUntil([&] { return isLive(main); }, 30000)) << main->error();

    const auto opened = viewer.open(b, JSON::Value::object({{"aux", 1}}));
    ASSERT_TRUE(JSON::bool_(opened, "success", false)) << opened;
    const int64_t auxSlot = JSON::int_(opened, "slot", -1);
    EXPECT_NE(auxSlot, mainSlot);
    auto aux = viewer.sessionAt(auxSlot);
    ASSERT_TRUE(aux);
    EXPECT_EQ(aux->aux, 1);
    EXPECT_EQ(aux->mode, "view");
    EXPECT_EQ(JSON::text(aux->config.get()), R"({"aux":true,"monitor":1})");
    ASSERT_TRUE(waitUntil([&] { return isLive(aux); }, 30000)) << aux->error();

    // B streams its second display to a session it knows as auxiliary.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& stream : pair->b().agentPlatform->streams()) {
            if (stream->options().monitor.index == 1 && !stream->isClosed()) return true;
        }
        return false;
    }));
    ASSERT_TRUE(waitUntil([&] {
        auto& agent = *pair->hostB().agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        return std::count_if(agent.sessions.begin(), agent.sessions.end(),
                             [](const auto& s) { return s->mode == "view" && s->aux; }) == 1;
    }));

    // Opening it again only replaces the request; the slot stays.
    EXPECT_EQ(JSON::int_(viewer.open(b, JSON::Value::object({{"aux", 1}, {"width", 800}})), "slot", -1), auxSlot);
    EXPECT_EQ(JSON::int_(aux->config.get(), "width", 0), 800);
    EXPECT_EQ(viewer.open(b, JSON::Value::object({{"aux", 16}})),
              JSON::Value::object({{"success", false}, {"message", "没有这块屏"}}));
    const auto info = viewer.sessionInfoAt(auxSlot);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, "live");
    EXPECT_EQ(info->peer, b);

    // Closing the main session by slot ends its auxiliary screens too.
    viewer.closeAt(mainSlot);
    EXPECT_FALSE(main->wanted);
    EXPECT_FALSE(aux->wanted);
    ASSERT_TRUE(waitUntil([&] {
        auto& agent = *pair->hostB().agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        return std::none_of(agent.sessions.begin(), agent.sessions.end(),
                            [](const auto& s) { return s->mode == "view" && s->state == AgentSession::State::live; });
    }, 30000));
}

class AuxScreensForeignTest : public ViewerFixture {
protected:
    void TearDown() override {
        ViewerFixture::TearDown();
        foreign.reset();
    }
    ForeignHost& script(const char* welcome) {
        foreign = std::make_unique<ForeignHost>(*JSON::parseText(welcome));
        make();
        foreign->attach(viewer());
        return *foreign;
    }
    std::shared_ptr<ViewSession> openLive() {
        auto session = viewer().sessionAt(JSON::int_(viewer().open(kDeviceB, JSON::Value::object()), "slot", -1));
        waitUntil([&] { return isLive(session); });
        return session;
    }
    std::unique_ptr<ForeignHost> foreign;
};

TEST_F(AuxScreensForeignTest, AnOldHostIsRefusedOnlyOnceItsWelcomeIsKnown) {
    script(R"({"caps":["control2"]})");
    // The main session is still connecting: its host's capabilities are not known yet.
    auto connecting = put(kDeviceB);
    const auto early = viewer().openAux(kDeviceB, 2, JSON::Value::object());
    EXPECT_TRUE(JSON::bool_(early, "success", false)) << early;
    viewer().closeAt(connecting->slot);

    auto main = openLive();
    ASSERT_TRUE(isLive(main));
    EXPECT_EQ(viewer().openAux(kDeviceB, 1, JSON::Value::object()),
              JSON::Value::object({{"success", false}, {"message", "对方的版本太老，先更新"}}));
}

TEST_F(AuxScreensForeignTest, PadDriverRequestsAndSlotCommands) {
    auto& host = script(R"({"caps":["control2","display1","display3","mon2","pad1"],"pad":"missing"})");
    auto main = openLive();
    ASSERT_TRUE(isLive(main));
    // The session's first stream request goes out just after it is live.
    ASSERT_TRUE(host.nextOf(Msg::streamConfig, 10000));
    EXPECT_EQ(viewer().requestPadDriverAt(main->slot), JSON::Value::object({{"success", true}}));
    const auto install = host.nextOf(Msg::pad, 10000);
    ASSERT_TRUE(install);
    EXPECT_EQ(JSON::text(*JSON::parse(install->body)), R"({"op":"install"})");
    EXPECT_EQ(viewer().requestPadDriverAt(99), JSON::Value::object({{"success", false}, {"message", "还没连上这台"}}));

    const auto info = viewer().sessionInfoAt(main->slot);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pad, "missing");
    EXPECT_TRUE(info->canPad);
    EXPECT_FALSE(viewer().sessionInfoAt(99));

    EXPECT_TRUE(JSON::bool_(viewer().displayCommandAt(main->slot, JSON::Value::object({{"op", "privacy"}, {"on", true}})),
                            "success", false));
    EXPECT_TRUE(main->privacyOn);
    ASSERT_TRUE(host.nextOf(Msg::display, 10000));
    viewer().displayCommandAt(main->slot, JSON::Value::object({{"op", "restore"}}));
    EXPECT_FALSE(main->privacyOn);

    main->controlBlocked.set(true);
    EXPECT_TRUE(viewer().isControlBlockedAt(main->slot));
    viewer().takeoverAt(main->slot);
    EXPECT_FALSE(viewer().isControlBlockedAt(main->slot));
    EXPECT_EQ(main->controlSent.get(), std::optional<bool>(true));
    const auto control = host.nextOf(Msg::control, 10000);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->body, Bytes{1});

    viewer().setConfigAt(main->slot, JSON::Value::object({{"fps", 30}}));
    const auto request = host.nextOf(Msg::streamConfig, 10000);
    ASSERT_TRUE(request);
    EXPECT_EQ(JSON::int_(*JSON::parse(request->body), "fps", 0), 30);
}

TEST_F(AuxScreensForeignTest, AHostWithoutAPadDriverAnswerIsTooOld) {
    script(R"({"caps":["control2"]})");
    auto main = openLive();
    ASSERT_TRUE(isLive(main));
    EXPECT_EQ(viewer().requestPadDriver(*main),
              JSON::Value::object({{"success", false}, {"message", "对方的版本太老，先更新到 1.11.0"}}));
}

}  // namespace
}  // namespace qxvell::test
