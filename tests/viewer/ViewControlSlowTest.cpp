// Control of a real host: A takes control of B, B's platform injects A's input, and releasing
// control lets go of B.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "ConnectRoadFixture.h"
#include "QXVellCore/viewer/WsBridge.h"
#include "support/WsTestClient.h"

namespace qxvell::test {
namespace {

class ViewControlSlowTest : public ConnectRoadTest {
protected:
    // Whether B's session from A is marked as controlling B.
    bool bControlled() {
        auto& agent = *pair->hostB().agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        for (const auto& s : agent.sessions) {
            if (s && s->peer == pair->a().deviceId && s->controlling) return true;
        }
        return false;
    }
};

Bytes moveRecord(int32_t x) {
    Bytes out(12, 0);
    out[0] = 2;
    out[4] = uint8_t(x >> 24);
    out[5] = uint8_t(x >> 16);
    out[6] = uint8_t(x >> 8);
    out[7] = uint8_t(x);
    return out;
}

TEST_F(ViewControlSlowTest, ControlListInputAndReleaseReachTheHost) {
    auto session = openB();
    ASSERT_TRUE(session && session->state == ViewSession::State::live) << (session ? session->error() : "");
    const std::string b = pair->b().deviceId;

    pair->hostA().setControlPeers({b}, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return bControlled(); })) << "B never heard the control flag";
    // The session's own thread may still be finishing its start, which sets the flag afresh from
    // what it finds: the record settles on what was sent.
    EXPECT_TRUE(waitFor([&] { return session->controlSent.get() == std::optional<bool>(true); }))
        << "A does not record the flag it sent";

    Bytes batch = moveRecord(100);
    const Bytes second = moveRecord(200);
    batch.insert(batch.end(), second.begin(), second.end());
    viewerA().sendInput(batch);
    auto& injected = *pair->b().agentPlatform;
    ASSERT_TRUE(waitFor([&] {
        const auto records = injected.injected();
        return std::find(records.begin(), records.end(), second) != records.end();
    })) << "B injected nothing";
    const auto records = injected.injected();
    const auto first = std::find(records.begin(), records.end(), moveRecord(100));
    ASSERT_NE(first, records.end());
    ASSERT_NE(first + 1, records.end());
    EXPECT_EQ(*(first + 1), second);

    pair->hostA().setControlPeers({}, false, std::nullopt, std::nullopt);
    EXPECT_FALSE(session->controlled);
    ASSERT_TRUE(waitFor([&] { return !bControlled(); })) << "B still counts A as controlling";
    EXPECT_TRUE(waitFor([&] { return session->controlSent.get() == std::optional<bool>(false); }));
}

TEST_F(ViewControlSlowTest, APageClaimGetsAKeyFrameThroughTheBridge) {
    auto session = openB();
    ASSERT_TRUE(session && session->state == ViewSession::State::live) << (session ? session->error() : "");
    VellHost& a = pair->hostA();
    const int port = a.uiPort();
    ASSERT_GT(port, 0);
    auto page = WsTestClient::open(port, "/vell?token=" + a.ws()->token, "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitFor([&] { return JSON::bool_(a.ws()->windowInfo(""), "connected", false); }));
    auto stream = pair->b().agentPlatform->waitForStream(1, 20000);
    ASSERT_TRUE(stream) << "B opened no screen stream";
    const int64_t asked = stream->keyframeRequests();
    ASSERT_TRUE(page->send(Bytes{17, uint8_t(session->slot >> 8), uint8_t(session->slot)}));
    ASSERT_TRUE(waitFor([&] { return stream->keyframeRequests() > asked; })) << "B was asked for no key frame";

    const Bytes data = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    stream->push(EncodedFrame(data, true, false, 640, 480, 77, 1));
    // Whatever came before, this frame arrives whole behind its slot prefix and video header.
    bool seen = false;
    const int64_t due = Clock::ms() + 20000;
    while (!seen && Clock::ms() < due) {
        auto message = page->receive(2000);
        if (!message || message->size() != 3 + 10 + data.size() || (*message)[0] != 18) continue;
        EXPECT_EQ((((*message)[1] << 8) | (*message)[2]), session->slot);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), message->end() - data.size()));
        EXPECT_EQ((*message)[3] & 1, 1) << "the key frame flag";
        seen = true;
    }
    EXPECT_TRUE(seen) << "the frame never reached the page";
}

}  // namespace
}  // namespace qxvell::test
