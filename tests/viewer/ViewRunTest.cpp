// A view session of A to B run by itself through the services: its stream request reaches B's
// screen stream, B's frames reach A in order, and the keepalive measures the round trip.
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Data.h"
#include "viewer/ViewRunFixture.h"

namespace qxvell::test {
namespace {

TEST_F(ViewRunTest, FramesOfBReachAInOrderAndTheKeepaliveMeasuresTheRoundTrip) {
    auto session = openB(JSON::Value::object({{"width", 1280}, {"height", 720}, {"fps", 30}}));
    ASSERT_TRUE(session);
    ASSERT_EQ(session->state.load(), ViewSession::State::live) << session->error();
    const int64_t liveAt = Clock::ms();
    auto stream = pair->b().agentPlatform->waitForStream(1, 20000);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->options().width, 1280);
    EXPECT_EQ(stream->options().height, 720);
    EXPECT_EQ(stream->options().fps, 30);

    std::vector<Bytes> expected;
    for (uint32_t i = 0; i < 300; ++i) {
        Bytes data(100 + i * 37 % 4000);
        for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(i * 7 + k);
        EncodedFrame frame(std::move(data), i % 60 == 0, i == 0, 1280, 720, 1000 + i * 33, 1);
        Bytes body = Agent::videoHeader(frame);
        body.insert(body.end(), frame.data.begin(), frame.data.end());
        expected.push_back(std::move(body));
        stream->push(std::move(frame));
    }
    ASSERT_TRUE(waitFor([&] { return sink->count(Msg::video) >= 300; })) << sink->count(Msg::video);
    EXPECT_EQ(sink->bodies(Msg::video), expected);
    EXPECT_EQ(session->frames.load(), 300);

    ASSERT_TRUE(waitFor([&] { return sink->count(Msg::pong) >= 1; }, 10000)) << "the page hears the round trip";
    const Bytes echo = sink->bodies(Msg::pong).front();
    ASSERT_EQ(echo.size(), 4u);
    const int64_t rtt = Data::readU32BE(echo, 0);
    EXPECT_GE(session->rttMs.load(), 0);
    // Timed when the pong came, not when this thread (busy with the frames meanwhile) looked.
    const int64_t pingedAt = *sink->firstOf(Msg::pong) - rtt - liveAt;
    EXPECT_GE(pingedAt, 700) << "the first ping leaves about a second after live";
    EXPECT_LT(pingedAt, 2000) << "the first ping leaves about a second after live, before the second is due";
    // A loopback round trip, even behind the frames on a loaded machine; a wrong reckoning (another
    // clock, a wrapped difference) is off by far more.
    EXPECT_LT(rtt, 5000);
}

TEST_F(ViewRunTest, AFileSessionEndsWithItsFirstLinkAndClosesItsSessionId) {
    auto session = viewerA().openFileSession(pair->b().deviceId);
    ASSERT_TRUE(session) << viewerA().lastError();
    const std::string sid = session->sid();
    ASSERT_FALSE(sid.empty());
    const int64_t closesBefore = rv().received(pair->a().deviceId, "close");
    breakB("file");
    ASSERT_TRUE(waitFor([&] { return !session->busy; }));
    EXPECT_EQ(session->state.load(), ViewSession::State::closed);
    EXPECT_FALSE(session->wanted);
    ASSERT_TRUE(waitFor([&] { return rv().received(pair->a().deviceId, "close") > closesBefore; }));
    EXPECT_TRUE(waitFor([&] { return viewerA().heldFileSessions() == 0; })) << "its slot is emptied";
}

TEST_F(ViewRunTest, TheServicesWordThatTheOtherEndIsGoneEndsTheViewersSession) {
    auto session = viewerA().openFileSession(pair->b().deviceId);
    ASSERT_TRUE(session) << viewerA().lastError();
    const std::string sid = session->sid();
    ASSERT_FALSE(sid.empty());
    // B's end tells the services the session is over, with the link itself still up: only the
    // services' "closed" can end A's side before the link's own time-out.
    ASSERT_TRUE(pair->hostB().rendezvous()->send(JSON::Value::object({{"t", "close"}, {"sid", sid}})));
    ASSERT_TRUE(waitFor([&] { return !session->busy; }));
    EXPECT_EQ(session->state.load(), ViewSession::State::closed);
}

}  // namespace
}  // namespace qxvell::test
