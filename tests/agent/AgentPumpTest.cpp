// The stream pump end to end on loopback: frames paced by acknowledgements, draw batch ids, the
// pointer, the caret, audio, and streams that break or are reopened.
#include "QXVellCore/foundation/Data.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

constexpr const char* kSid = "0123456789abcdef";
constexpr const char* kPeer = "cccccccccccccccccccccccccccccccc";

class AgentPumpTest : public AgentFixture {
protected:
    TestController& liveSession() {
        make();
        agent().running = true;
        session = addPending(kSid, kPeer);
        return live(session);
    }
    // Waits until the log holds `text`.
    bool waitLog(const std::string& text, int64_t timeoutMs = 10000) {
        const int64_t due = Clock::ms() + timeoutMs;
        while (logText().find(text) == std::string::npos) {
            if (Clock::ms() >= due) return false;
            sleepMs(10);
        }
        return true;
    }
    std::shared_ptr<AgentSession> session;
};

TEST_F(AgentPumpTest, AcknowledgedFramesShowTheRoundTripOnceAndKeepFlowing) {
    TestController& controller = liveSession();
    controller.acknowledgeAfter(80);
    FrameFeeder feeder(agentPlatform, 30, [](uint32_t n) { return FrameFeeder::video(n); });
    ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object({{"fps", 30}, {"ack", true}})));

    const std::string prefix = "[被控] 画面从发出到对方显示完回来确认约 ";
    ASSERT_TRUE(waitLog(prefix));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(controller.nextOfKind(Msg::video, 10000)) << "frame " << i;
    const std::string log = logText();
    const size_t at = log.find(prefix) + prefix.size();
    const std::string middle = " 毫秒（含对方解码、显示的时间，不只是链路往返），在途的画面放宽到 ";
    const size_t mid = log.find(middle, at);
    const size_t end = log.find(" 毫秒的量（relay）", mid);
    ASSERT_NE(end, std::string::npos);
    const int64_t rtt = std::stoll(log.substr(at, mid - at));
    const int64_t budget = std::stoll(log.substr(mid + middle.size(), end - mid - middle.size()));
    EXPECT_GE(rtt, 51);
    EXPECT_EQ(budget, std::clamp<int64_t>(rtt + 100, 150, 500));
    EXPECT_EQ(log.find(prefix), log.rfind(prefix)) << "written once";
    EXPECT_GT(session->ackSeen.load(), 0);
    EXPECT_TRUE(session->ackOn.load());
}

TEST_F(AgentPumpTest, VideoFramesCarryTheirHeaderAndDrawBatchIdsWrapToOne) {
    TestController& controller = liveSession();
    agentPlatform->configure([](auto& a) { a.supportsDraw = true; });
    ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object()));
    auto stream = agentPlatform->waitForStream(1, 10000);
    ASSERT_TRUE(stream);
    stream->push(EncodedFrame(Bytes{9, 8, 7}, true, false, 70000, 1080, 0xDEADBEEF, 2));
    auto video = controller.nextOfKind(Msg::video, 10000);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->body, (Bytes{1, 2, 0x11, 0x70, 0x04, 0x38, 0xDE, 0xAD, 0xBE, 0xEF, 9, 8, 7}));

    ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object({{"render", "draw"}})));
    auto drawStream = agentPlatform->waitForStream(2, 10000);
    ASSERT_TRUE(drawStream);
    session->drawBatch = 0xFFFFFFFE;
    for (int i = 0; i < 3; ++i) {
        EncodedFrame batch(Bytes{0, 0, 0, 0, uint8_t(i)}, false, false, 1920, 1080, 0, 0);
        batch.messageKind = Msg::drawBatch;
        drawStream->push(batch);
    }
    for (uint32_t want : {0xFFFFFFFFu, 1u, 2u}) {
        auto m = controller.nextOfKind(Msg::drawBatch, 10000);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->body.size(), 5u);
        EXPECT_EQ(Data::readU32BE(m->body, 0), want);
    }
    EXPECT_EQ(logText().find("屏幕流断了"), std::string::npos) << "a replaced stream did not fail";
}

TEST_F(AgentPumpTest, PointerPositionsAreClampedAndShapesSentOnce) {
    TestController& controller = liveSession();
    agentPlatform->configure([](auto& a) {
        a.cursor = CursorSample{-5, 70000, 1, 7};
        a.cursorImage = CursorImage{1, 1, 0, 0, Bytes{1, 2, 3, 4}};
    });
    ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object()));
    auto image = controller.nextOfKind(Msg::cursorImage, 10000);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->body, (Bytes{0, 0, 0, 7, 0, 1, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}));
    auto cursor = controller.nextOfKind(Msg::cursor, 10000);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->body, (Bytes{0, 0, 0xFF, 0xFF, 1, 0, 0, 0, 7}));

    agentPlatform->configure([](auto& a) { a.cursor = CursorSample{70000, 5, 1, 7}; });
    for (;;) {
        auto m = controller.next(10000);
        ASSERT_TRUE(m);
        ASSERT_NE(m->kind, Msg::cursorImage) << "the shape was sent already";
        if (m->kind != Msg::cursor) continue;
        EXPECT_EQ(m->body, (Bytes{0xFF, 0xFF, 0, 5, 1, 0, 0, 0, 7}));
        break;
    }
}

TEST_F(AgentPumpTest, EachNewStreamGetsTheMaskOnce) {
    TestController& controller = liveSession();
    agentPlatform->configure([](auto& a) { a.supportsMask = true; });
    ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object()));
    auto first = agentPlatform->waitForStream(1, 10000);
    ASSERT_TRUE(first);
    const int64_t due = Clock::ms() + 10000;
    while (first->setMaskCalls() == 0 && Clock::ms() < due) sleepMs(10);
    EXPECT_EQ(first->setMaskCalls(), 1);
    ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object({{"focus", false}})));
    auto second = agentPlatform->waitForStream(2, 10000);
    ASSERT_TRUE(second);
    while (second->setMaskCalls() == 0 && Clock::ms() < due + 10000) sleepMs(10);
    sleepMs(300);  // a few more mask passes change nothing
    EXPECT_EQ(second->setMaskCalls(), 1);
    EXPECT_EQ(first->setMaskCalls(), 1);
}

TEST_F(AgentPumpTest, AnUnchangedCaretIsSentOnce) {
    TestController& controller = liveSession();
    agentPlatform->configure([](auto& a) {
        a.supportsCaret = true;
        a.caret = JSON::Value::object({{"x", 12.345}, {"y", 40}, {"h", 18}, {"edit", true}});
    });
    ASSERT_TRUE(controller.send(Msg::hello, Bytes{}));
    ASSERT_TRUE(controller.nextOfKind(Msg::welcome, 10000));
    ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object()));
    auto first = controller.nextOfKind(Msg::caret, 10000);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->body.begin(), first->body.end()), R"({"edit":true,"h":18.0,"x":12.35,"y":40.0})");
    // The pump looks at the caret every 250 ms; a second of the same caret sends nothing more.
    sleepMs(1000);
    agentPlatform->configure([](auto& a) { a.caret = JSON::Value::object({{"x", -3}, {"y", 40}, {"h", 18}}); });
    auto second = controller.nextOfKind(Msg::caret, 10000);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::string(second->body.begin(), second->body.end()), R"({"edit":false,"h":18.0,"x":-1,"y":40.0})");
}

TEST_F(AgentPumpTest, AudioChunksQueueAtMostEightAndGoOutInOrder) {
    make();
    agent().running = true;
    auto idle = addPending("1111111111111111", kPeer);
    {
        std::lock_guard<std::mutex> guard(agent().lock);
        idle->state = AgentSession::State::live;
    }
    idle->audioWant = true;
    for (uint8_t i = 0; i < 10; ++i) agent().queueAudio(Bytes(1000, i), i);
    {
        std::lock_guard<std::mutex> guard(idle->audioLock);
        ASSERT_EQ(idle->audioQueue.size(), 8u);
        EXPECT_EQ(idle->audioQueue.front(), Agent::audioBody(Bytes(1000, 2), 2)) << "the oldest went first";
        EXPECT_EQ(idle->audioQueue.front().size(), 1005u);
    }
    {
        std::lock_guard<std::mutex> guard(agent().lock);
        idle->state = AgentSession::State::closed;
    }

    agentPlatform->configure([](auto& a) { a.audioStarts = true; });
    session = addPending(kSid, kPeer);
    TestController& controller = live(session);
    ASSERT_TRUE(controller.send(Msg::audioOn, Bytes{1}));
    ASSERT_TRUE(agentPlatform->waitForCalls("startAudio", 1, 10000));
    ASSERT_TRUE(agentPlatform->feedAudio(Bytes{5, 6}, 0x01020304));
    auto audio = controller.nextOfKind(Msg::audio, 10000);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->body, (Bytes{1, 1, 2, 3, 4, 5, 6}));
}

TEST_F(AgentPumpTest, ABrokenStreamIsReopenedAndAReopenRequestTellsTheViewer) {
    TestController& controller = liveSession();
    ASSERT_TRUE(controller.send(Msg::hello, Bytes{}));
    ASSERT_TRUE(controller.nextOfKind(Msg::welcome, 10000));
    ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object({{"fps", 20}})));
    auto first = agentPlatform->waitForStream(1, 10000);
    ASSERT_TRUE(first);
    first->breakWith("抓屏停了");
    auto second = agentPlatform->waitForStream(2, 15000);
    ASSERT_TRUE(second) << "reopened within the 1.5 s rule";
    EXPECT_TRUE(first->isClosed());
    EXPECT_EQ(second->options().fps, 20);
    EXPECT_NE(logText().find("[被控] 屏幕流断了：抓屏停了"), std::string::npos);

    {
        std::lock_guard<std::mutex> guard(agent().lock);
        session->reopen = true;
    }
    ASSERT_TRUE(agentPlatform->waitForStream(3, 10000));
    EXPECT_TRUE(second->isClosed());
    ASSERT_TRUE(controller.nextOfKind(Msg::config, 10000));
    ASSERT_TRUE(platform->waitForEvent("media", 10000));

    session->statusDue = true;
    ASSERT_TRUE(controller.nextOfKind(Msg::config, 10000));
}

}  // namespace
}  // namespace qxvell::test
