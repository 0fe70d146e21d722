// Control of a real host: A takes control of B, B's platform injects A's input, and releasing
// control lets go of B.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "ConnectRoadFixture.h"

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
    EXPECT_EQ(session->controlSent.get(), std::optional<bool>(true));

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
    EXPECT_EQ(session->controlSent.get(), std::optional<bool>(false));
}

}  // namespace
}  // namespace qxvell::test
