// The receive loop of a live session: replies, gates and the kinds a secondary session may not send.
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Settings.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

constexpr const char* kSid = "0123456789abcdef";
constexpr const char* kPeer = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

class AgentDispatchTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        make();
        agent().running = true;
    }
    // Sends a ping with a marker and returns every message that came before its pong.
    std::vector<Link::Message> before(TestController& c, uint8_t marker) {
        std::vector<Link::Message> seen;
        EXPECT_TRUE(c.send(Msg::ping, Bytes{marker}));
        for (;;) {
            auto m = c.next(10000);
            if (!m) {
                ADD_FAILURE() << "no pong";
                return seen;
            }
            if (m->kind == Msg::pong && m->body == Bytes{marker}) return seen;
            seen.push_back(*m);
        }
    }
};

TEST_F(AgentDispatchTest, APingComesBackUnchanged) {
    auto session = addPending(kSid, kPeer);
    auto& c = live(session);
    for (const Bytes& body : {Bytes{}, Bytes{0, 1, 2, 255}, Bytes(70000, 0x5a)}) {
        ASSERT_TRUE(c.send(Msg::ping, body));
        auto pong = c.next(10000);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->kind, Msg::pong);
        EXPECT_EQ(pong->body, body);
    }
}

TEST_F(AgentDispatchTest, CommandsAreRefusedForTheFirstReasonThatApplies) {
    struct Case {
        const char* name;
        bool guest, lan, allowControl, allowPower, loginWindow;
        std::string op, action, why;
    };
    const Case cases[] = {
        {"guest first", true, false, false, false, false, "power", "shutdown", "guest"},
        {"LAN direct first", false, true, true, true, false, "power", "restart", "guest"},
        {"then control", false, false, false, false, false, "power", "shutdown", "control"},
        {"then power off", false, false, true, false, false, "power", "shutdown", "off"},
        {"update before log-in", false, false, true, true, true, "update", "install", "prelogon"},
        {"other power action", false, false, true, true, false, "power", "sleep", "bad"},
        {"unknown op", false, false, true, true, false, "dance", "", "bad"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host->settings()->set("allowControl", c.allowControl);
        host->settings()->set("allowPower", c.allowPower);
        if (c.loginWindow) {
            controllers.clear();
            agent().stop();
            serves.clear();
            make(true);
            agent().running = true;
        }
        char sid[17];
        std::snprintf(sid, sizeof sid, "%016x", 0x100 + n++);
        auto session = addPending(sid, kPeer);
        session->guest = c.guest;
        session->lan = c.lan;
        auto& controller = live(session);
        ASSERT_TRUE(controller.sendJSON(Msg::command, JSON::Value::object({{"id", "x1"}, {"op", c.op}, {"action", c.action}})));
        auto answer = controller.nextOfKind(Msg::command, 10000);
        ASSERT_TRUE(answer);
        EXPECT_EQ(JSON::parseObject(answer->body),
                  JSON::Value::object({{"id", "x1"}, {"ok", false}, {"why", c.why}}));
    }
    EXPECT_TRUE(platform->callsNamed("remoteUpdateCommand").empty());
}

TEST_F(AgentDispatchTest, AnAcceptedCommandRunsOnItsOwnThreadWithItsIdCutTo64) {
    platform->configure([](auto& a) { a.remoteUpdateCommand = JSON::Value::object({{"ok", true}, {"id", "theirs"}}); });
    auto session = addPending(kSid, kPeer);
    auto& c = live(session);
    const std::string id(100, 'i');
    ASSERT_TRUE(c.sendJSON(Msg::command, JSON::Value::object({{"id", id}, {"op", "power"}, {"action", "restart"}})));
    auto answer = c.nextOfKind(Msg::command, 10000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(JSON::parseObject(answer->body), JSON::Value::object({{"id", std::string(64, 'i')}, {"ok", true}}));
    const auto calls = platform->callsNamed("remoteUpdateCommand");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, JSON::Value::array({"power", "restart"}));

    // A refusal cuts the id too, by characters.
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "界";
    host->settings()->set("allowPower", false);
    ASSERT_TRUE(c.sendJSON(Msg::command, JSON::Value::object({{"id", wide}, {"op", "power"}, {"action", "restart"}})));
    answer = c.nextOfKind(Msg::command, 10000);
    ASSERT_TRUE(answer);
    std::string cut;
    for (int i = 0; i < 64; ++i) cut += "界";
    EXPECT_EQ(JSON::string(*JSON::parseObject(answer->body), "id", ""), cut);
}

TEST_F(AgentDispatchTest, ASecondarySessionSendsOnlyStreamKinds) {
    host->settings()->set("allowControl", true);
    auto session = addPending(kSid, kPeer);
    session->aux = true;
    auto& c = live(session);
    test::journalOf(*host).clear();

    // Ignored: input, control, display, clipboard, audio on, file and terminal kinds, commands.
    const std::pair<uint8_t, Bytes> ignored[] = {
        {Msg::input, record(2, 0, 0, 10, 10)},
        {Msg::control, Bytes{1}},
        {Msg::display, JSON::encode(JSON::Value::object())},
        {Msg::clipText, Bytes{'x'}},
        {Msg::clipWant, Bytes{1}},
        {Msg::clipOp, JSON::encode(JSON::Value::object())},
        {Msg::audioOn, Bytes{1}},
        {Msg::fileOpen, Bytes{}},
        {Msg::termOpen, Bytes{}},
        {Msg::apps, Bytes{}},
        {Msg::command, JSON::encode(JSON::Value::object({{"id", "c"}, {"op", "power"}, {"action", "restart"}}))},
    };
    for (const auto& [kind, body] : ignored) ASSERT_TRUE(c.send(kind, body));
    EXPECT_TRUE(before(c, 1).empty()) << "no reply to an ignored kind";
    EXPECT_TRUE(agentPlatform->injected().empty());
    EXPECT_FALSE(session->clipWant.load());
    EXPECT_FALSE(session->audioWant.load());
    EXPECT_EQ(countOf("startAudio"), 0u);
    {
        std::lock_guard<std::mutex> guard(agent().lock);
        EXPECT_FALSE(session->controlling);
    }
    for (const auto& e : test::journalOf(*host).entries()) EXPECT_EQ(e.find("Tools."), std::string::npos) << e;

    // Handled: its stream request, key request, acknowledgements and tunnel kinds.
    ASSERT_TRUE(c.send(Msg::streamConfig, Bytes{'[', ']'}));
    ASSERT_TRUE(c.send(Msg::keyRequest, Bytes{}));
    Bytes ack;
    Data::appendU32BE(ack, 77);
    ASSERT_TRUE(c.send(Msg::frameAck, ack));
    ASSERT_TRUE(c.send(Msg::tunnelData, Bytes{1}));
    before(c, 2);
    {
        std::lock_guard<std::mutex> guard(agent().lock);
        EXPECT_TRUE(session->streamed);
    }
    EXPECT_TRUE(session->ackReset.load());
    EXPECT_EQ(session->ackTs.load(), 77u);
    EXPECT_EQ(session->ackSeen.load(), 1);
    EXPECT_EQ(journalCount("Tools.handleAgentMessage 118"), 1u);
}

TEST_F(AgentDispatchTest, GatesAndLengthChecksOfTheViewKinds) {
    auto session = addPending(kSid, kPeer);
    auto& c = live(session);
    // Too short, or gamepad records only: nothing queued, no control taken.
    ASSERT_TRUE(c.send(Msg::input, Bytes(11, 2)));
    ASSERT_TRUE(c.send(Msg::input, record(10, 0, 0)));
    ASSERT_TRUE(c.send(Msg::frameAck, Bytes{0, 0, 9}));
    ASSERT_TRUE(c.send(Msg::audioOn, Bytes{}));
    before(c, 1);
    {
        std::lock_guard<std::mutex> guard(agent().lock);
        EXPECT_FALSE(session->controlling);
    }
    EXPECT_EQ(session->ackSeen.load(), 0);

    // A draw acknowledgement while the picture is video is ignored.
    Bytes id;
    Data::appendU32BE(id, 1);
    session->drawBatch = 5;
    ASSERT_TRUE(c.send(Msg::drawAck, id));
    before(c, 2);
    EXPECT_EQ(session->ackSeen.load(), 0);

    // Audio on starts capture; a failed start is logged and tried again next time.
    ASSERT_TRUE(c.send(Msg::audioOn, Bytes{1}));
    before(c, 3);
    EXPECT_TRUE(session->audioWant.load());
    EXPECT_EQ(countOf("startAudio"), 1u);
    EXPECT_NE(logText().find("[声音] 开不了声音采集"), std::string::npos);
    agentPlatform->configure([](auto& a) { a.audioStarts = true; });
    agent().updateAudio();
    EXPECT_EQ(countOf("startAudio"), 2u);
    ASSERT_TRUE(c.send(Msg::audioOn, Bytes{0}));
    before(c, 4);
    EXPECT_EQ(countOf("stopAudio"), 1u);

    // Input takes control once control is allowed; refused while it is not.
    host->settings()->set("allowControl", false);
    ASSERT_TRUE(c.send(Msg::input, record(3, 0, 0, 1, 1)));
    before(c, 5);
    {
        std::lock_guard<std::mutex> guard(agent().lock);
        EXPECT_FALSE(session->controlling);
    }
    host->settings()->set("allowControl", true);
    ASSERT_TRUE(c.send(Msg::input, record(3, 0, 0, 1, 1)));
    before(c, 6);
    {
        std::lock_guard<std::mutex> guard(agent().lock);
        EXPECT_TRUE(session->controlling);
    }
    EXPECT_TRUE(agentPlatform->waitForCalls("inject", 1, 10000));
}

TEST(AgentDispatchRules, DrawAcknowledgementsAndRepairRegions) {
    struct Case {
        uint32_t id, drawBatch, ackTs;
        int64_t ackSeen;
        bool taken;
    };
    const Case cases[] = {
        {1, 0, 0, 0, false},           // nothing sent yet
        {6, 5, 0, 0, false},           // ahead of the last batch
        {5, 5, 0, 0, true},            // the last batch
        {3, 5, 4, 1, false},           // older than the last acknowledgement
        {4, 5, 4, 1, true},            // the same again
        {0xFFFFFFFF, 2, 0xFFFFFFF0, 1, true},  // across the wrap
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Agent::drawAckTaken(c.id, c.drawBatch, c.ackTs, c.ackSeen), c.taken) << c.id << " " << c.drawBatch;
    }
    const Bytes body = {0, 1, 0, 2, 0, 3, 0, 4, 0xFF, 0xFF, 0, 0, 1, 0, 0, 8};
    EXPECT_EQ(Agent::repairRects(body), (std::vector<MaskPixels>{{1, 2, 3, 4}, {65535, 0, 256, 8}}));
    EXPECT_TRUE(Agent::auxIgnores(Msg::input));
    EXPECT_FALSE(Agent::auxIgnores(Msg::command)) << "refused by its own case";
    EXPECT_FALSE(Agent::auxIgnores(Msg::tunnelOpen));
}

}  // namespace
}  // namespace qxvell::test
