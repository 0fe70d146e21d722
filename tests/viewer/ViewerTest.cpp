// The viewer's session registry: opening, closing, the session list and its event, the developer
// switches and the ids the rendezvous ping carries.
#include <cstdlib>

#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/agent/VellMask.h"
#include "viewer/ViewerFixture.h"

namespace qxvell::test {
namespace {

class ViewerTest : public ViewerFixture {};

// A live session whose link's far end the test reads.
struct LiveLink {
    explicit LiveLink(ViewSession& session) {
        auto [near, far] = MemoryStream::pair();
        session.link = Link::init(near, "lan", Bytes(32, 1), Bytes(32, 2));
        hostEnd = Link::init(far, "lan", Bytes(32, 2), Bytes(32, 1));
        session.state = ViewSession::State::live;
    }
    std::shared_ptr<Link> hostEnd;
};

TEST_F(ViewerTest, OpeningTwiceGivesOneSlotAndALiveSessionItsStreamRequestAtOnce) {
    make();
    // Not started: the session's connect fails at once, and the session stays wanted, retrying.
    const JSON::Value first = viewer().open(kDeviceB, JSON::Value::object({{"fps", 30}}));
    EXPECT_EQ(JSON::text(first), R"({"slot":0,"success":true})");
    ASSERT_TRUE(waitUntil([&] { return viewer().sessions[0]->error() == "正在连接服务"; }));
    EXPECT_TRUE(viewer().sessions[0]->busy);
    const JSON::Value again = viewer().open(kDeviceB, JSON::Value::object({{"fps", 60}}));
    EXPECT_EQ(JSON::text(again), R"({"slot":0,"success":true})");
    EXPECT_EQ(viewer().slotCount(), 1u);
    EXPECT_EQ(JSON::text(viewer().sessions[0]->config.get()), R"({"fps":60})");

    auto live = put(kDeviceC);
    LiveLink wire(*live);
    const JSON::Value reply = viewer().open(kDeviceC, JSON::Value::object({{"fps", 24}}));
    EXPECT_EQ(JSON::int_(reply, "slot", -1), 1);
    const auto request = wire.hostEnd->receive(10000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, Msg::streamConfig);
    EXPECT_EQ(JSON::text(ViewSession::parseWelcome(request->body)), R"({"fps":24,"hz":60})") << "the local display's rate added";
    EXPECT_EQ(viewer().slotCount(), 2u) << "no second session, no second thread";
}

TEST_F(ViewerTest, OnlyANumericAuxOpensAnAuxiliaryScreen) {
    make();
    const struct {
        const char* config;
        bool main;
    } cases[] = {
        {R"({"aux":true})", true}, {R"({"aux":"2"})", true}, {R"({"aux":null})", true},
        {R"({"aux":-1})", true},   {R"({"aux":2})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        test::journalOf(*host).clear();
        const JSON::Value reply = viewer().open(kDeviceB, *JSON::parseText(c.config));
        bool aux = false;
        for (const auto& e : test::journalOf(*host).entries()) aux = aux || e.starts_with("Viewer.openAux");
        EXPECT_EQ(aux, !c.main);
        if (c.main) {
            EXPECT_EQ(JSON::int_(reply, "slot", -1), 0);
            EXPECT_FALSE(JSON::value(viewer().sessions[0]->config.get(), "aux")) << "the key is removed";
        }
    }
    // The main session and the auxiliary screen of display 2.
    EXPECT_EQ(viewer().slotCount(), 2u);
}

TEST_F(ViewerTest, OpenAfterCloseGivesANewSlot) {
    make();
    EXPECT_EQ(JSON::int_(viewer().open(kDeviceB, JSON::Value::object()), "slot", -1), 0);
    viewer().close(kDeviceB, 0, true);
    EXPECT_FALSE(viewer().sessions[0]->wanted);
    EXPECT_EQ(JSON::int_(viewer().open(kDeviceB, JSON::Value::object()), "slot", -1), 1);
    ASSERT_TRUE(waitUntil([&] { return !viewer().sessions[0]->busy; }));
    EXPECT_TRUE(viewer().sessions[1]->wanted);
    EXPECT_EQ(viewer().sessions[0]->slot, 0);
    EXPECT_EQ(viewer().sessions[1]->slot, 1);
}

TEST_F(ViewerTest, CloseEndsViewSessionsOfTheDeviceAndCloseAllEveryOne) {
    make();
    auto main = put(kDeviceB);
    auto screen1 = put(kDeviceB, "view", 1);
    auto screen2 = put(kDeviceB, "view", 2);
    auto file = put(kDeviceB, "file");
    auto other = put(kDeviceC);
    LiveLink mainLink(*main);

    viewer().close(kDeviceB, 1, false);
    EXPECT_TRUE(main->wanted);
    EXPECT_FALSE(screen1->wanted);
    EXPECT_TRUE(screen2->wanted);

    viewer().close(kDeviceB, 0, true);
    EXPECT_FALSE(main->wanted);
    EXPECT_FALSE(main->link->isAlive());
    EXPECT_FALSE(screen2->wanted);
    EXPECT_TRUE(file->wanted) << "file sessions are not the device's view";
    EXPECT_TRUE(other->wanted);
    const auto events = platform->eventsNamed("vell-sessions");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(JSON::int_(events.back().payload.at(0), "slot", -1), other->slot);

    viewer().closeAll();
    EXPECT_FALSE(file->wanted);
    EXPECT_FALSE(other->wanted);
    EXPECT_EQ(JSON::text(platform->eventsNamed("vell-sessions").back().payload), "[]");
}

TEST_F(ViewerTest, TheSessionListShowsMainSessionsWithTheirScreens) {
    make();
    auto main = put(kDeviceB);
    auto screen = put(kDeviceB, "view", 1);
    put(kDeviceB, "view", 0)->welcome.set(*JSON::parseText(R"({"monitor":3})"));
    screen->state = ViewSession::State::live;
    screen->welcome.set(*JSON::parseText(R"({"monitor":"1","screen":{"w":800}})"));
    auto onlyScreens = put(kDeviceC, "view", 0);
    (void)main;
    (void)onlyScreens;

    const JSON::Value list = viewer().sessionList();
    ASSERT_EQ(list.size(), 1u) << "a device whose main session is gone has no row";
    const JSON::Value row = list.at(0);
    for (const char* key : {"slot", "peer", "mode", "state", "path", "error", "rtt", "note", "controlled", "fg",
                            "welcome", "upgrades", "upTries", "forward", "aux"}) {
        EXPECT_TRUE(JSON::value(row, key)) << key;
    }
    EXPECT_EQ(JSON::string(row, "state", ""), "connecting");
    EXPECT_EQ(JSON::int_(row, "rtt", 0), -1);
    EXPECT_EQ(JSON::text(JSON::array(row, "aux")),
              R"([{"k":0,"slot":2,"state":"connecting","welcome":{"monitor":3,"screenReady":false}},)"
              R"({"k":1,"slot":1,"state":"live","welcome":{"monitor":1,"screen":{"w":800},"screenReady":true}}])");
}

TEST_F(ViewerTest, DeveloperSwitchesAreReadOnlyInDeveloperBuilds) {
    const struct {
        const char* text;
        int64_t ms;
    } cases[] = {{"50", 200}, {"9999999", 600000}, {"+1000", 1000}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"", 0}, {"12x", 0}};
    for (const auto& c : cases) EXPECT_EQ(Viewer::parseUpgradeMs(c.text), c.ms) << c.text;

    ::setenv("QXVELL_UPGRADE_MS", "50", 1);
    ::setenv("QXVELL_NO_LAN", "1", 1);
    ::setenv("QXVELL_NO_P2P", "yes", 1);
    ::setenv("QXVELL_CAPS_OFF", "x,operator", 1);
    make(false);
    EXPECT_EQ(viewer().upTestMs(), 0);
    EXPECT_TRUE(viewer().allowLan());
    EXPECT_EQ(viewer().caps(), (std::vector<std::string>{"carrier1", "control2"}));
    host.reset();
    make(true);
    EXPECT_EQ(viewer().upTestMs(), 200);
    EXPECT_FALSE(viewer().allowLan());
    EXPECT_TRUE(viewer().allowP2p()) << "only the value 1 switches it off";
    EXPECT_TRUE(viewer().allowDgram());
    EXPECT_EQ(viewer().caps(), (std::vector<std::string>{"carrier1"}));
    for (const char* name : {"QXVELL_UPGRADE_MS", "QXVELL_NO_LAN", "QXVELL_NO_P2P", "QXVELL_CAPS_OFF"}) ::unsetenv(name);
}

TEST_F(ViewerTest, LiveSidsLeaveOutLanDirectAndEmptyIds) {
    make();
    const struct {
        const char* sid;
        bool live, lan;
    } cases[] = {{"s1", true, false}, {"s2", true, true}, {"", true, false}, {"s4", false, false}, {"s5", true, false}};
    for (const auto& c : cases) {
        auto s = put(kDeviceB, "file");
        s->sidValue = c.sid;
        s->lan = c.lan;
        if (c.live) s->state = ViewSession::State::live;
    }
    EXPECT_EQ(viewer().liveSids(), (std::vector<std::string>{"s1", "s5"}));
}

TEST_F(ViewerTest, ADeviceThatControlsThisMachineIsRefusedUntilTheMaskIsInForce) {
    make();
    auto controller = std::make_shared<AgentSession>(kSid, kDeviceB, "view", Bytes(32, 1), Bytes(32, 2));
    controller->state = AgentSession::State::live;
    controller->controlling = true;
    {
        std::lock_guard<std::mutex> guard(host->agent()->lock);
        host->agent()->sessions.push_back(controller);
    }
    const std::string refused = R"({"code":"controlling","message":"对方正在操作本机","success":false})";
    EXPECT_EQ(JSON::text(viewer().open(kDeviceB, JSON::Value::object())), refused);
    EXPECT_EQ(viewer().slotCount(), 0u);

    platform->configure([](auto& a) { a.supportsMask = true; });
    agentPlatform->configure([](auto& a) { a.supportsMask = true; });
    ASSERT_TRUE(host->mask()->supported());
    EXPECT_EQ(JSON::text(viewer().open(kDeviceB, JSON::Value::object())), refused) << "supported but not reported";
    {
        std::lock_guard<std::mutex> guard(host->mask()->lock);
        host->mask()->reportedFlag = true;
    }
    EXPECT_EQ(JSON::text(viewer().open(kDeviceB, JSON::Value::object())), R"({"slot":0,"success":true})");
    EXPECT_EQ(JSON::text(viewer().open("short", JSON::Value::object())), R"({"message":"设备号不对","success":false})");
}

TEST_F(ViewerTest, GuestGrantsAndResume) {
    make();
    viewer().guests[kDeviceB] = JSON::Value::object({{"key", "k"}, {"grant", "g"}});
    viewer().guests[kDeviceC] = JSON::Value::object({{"key", JSON::Value()}, {"grant", "g"}});
    EXPECT_EQ(JSON::string(viewer().guestGrant(kDeviceB).value_or(JSON::Value()), "grant", ""), "g");
    EXPECT_FALSE(viewer().guestGrant(kDeviceC));
    EXPECT_FALSE(viewer().guestGrant("dddddddddddddddddddddddddddddddd"));

    auto wanted = put(kDeviceB);
    auto closed = put(kDeviceB, "file");
    auto other = put(kDeviceC);
    for (auto* s : {wanted.get(), closed.get(), other.get()}) s->halted = true;
    closed->wanted = false;
    viewer().resumeDevice(kDeviceB);
    EXPECT_FALSE(wanted->halted);
    EXPECT_TRUE(closed->halted);
    EXPECT_TRUE(other->halted);
}

TEST_F(ViewerTest, AFailedFileSessionReportsItsErrorAndLeavesItsSlotEmpty) {
    make();
    EXPECT_FALSE(viewer().openFileSession(kDeviceB));
    EXPECT_EQ(viewer().lastError(), "正在连接服务");
    ASSERT_TRUE(waitUntil([&] { return viewer().heldFileSessions() == 0; }));
    EXPECT_EQ(viewer().slotCount(), 1u);
    EXPECT_EQ(JSON::int_(viewer().open(kDeviceB, JSON::Value::object()), "slot", -1), 1) << "slots are not reused";
    // Every walk of the list passes the empty entry.
    viewer().closeAll();
    EXPECT_EQ(viewer().liveSids().size(), 0u);
    host->stop();
}

}  // namespace
}  // namespace qxvell::test
