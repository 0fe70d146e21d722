// A device signed out by the services' admin, or taken off its account by another device, loses
// its live views in both directions at once, and cannot open new ones.
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/connect/Account.h"
#include "viewer/ConnectRoadFixture.h"

namespace qxvell::test {
namespace {

class RevocationTest : public ConnectRoadTest {
protected:
    // Opens `to` from `from`'s viewer and waits until the session is live or has given up.
    static std::shared_ptr<ViewSession> open(VellHost& from, const std::string& to) {
        Viewer& viewer = *from.viewer();
        const int64_t slot = JSON::int_(viewer.open(to, JSON::Value::object()), "slot", -1);
        std::shared_ptr<ViewSession> session;
        {
            std::lock_guard<std::recursive_mutex> guard(viewer.lock);
            if (slot >= 0 && size_t(slot) < viewer.sessions.size()) session = viewer.sessions[size_t(slot)];
        }
        if (session) waitFor([&] { return session->state == ViewSession::State::live || !session->busy; });
        return session;
    }
    static size_t liveAgentSessions(VellHost& host) {
        auto& agent = *host.agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        size_t n = 0;
        for (const auto& s : agent.sessions) n += s->state == AgentSession::State::live;
        return n;
    }
};

TEST_F(RevocationTest, KickAndRemovalEndTheViewsBothWaysAtOnce) {
    const struct {
        const char* name;
        std::function<void(TwoInstances&, const std::string&)> revoke;
    } cases[] = {
        {"admin kick",
         [](TwoInstances& p, const std::string& id) {
             const auto answer = p.services().admin(JSON::Value::object({{"cmd", "kick"}, {"device", id}}));
             ASSERT_TRUE(JSON::bool_(answer, "success", false)) << JSON::text(answer);
         }},
        {"removal by B",
         [](TwoInstances& p, const std::string& id) {
             const auto reply = p.hostB().account()->request("POST", "/api/vell/device/remove", JSON::Value::object({{"id", id}}));
             ASSERT_EQ(reply.status, 200);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!pair) {
            pair = std::make_unique<TwoInstances>();
            ASSERT_TRUE(pair->startSignedIn()) << pair->error();
            ASSERT_TRUE(pair->waitReady()) << pair->error();
        }
        const std::string aId = pair->a().deviceId;
        const std::string bId = pair->b().deviceId;
        auto aViewsB = open(pair->hostA(), bId);
        auto bViewsA = open(pair->hostB(), aId);
        ASSERT_TRUE(aViewsB && bViewsA);
        // A first try may meet the other device's control connection still settling; the
        // session tries again by itself.
        const auto live = [](const std::shared_ptr<ViewSession>& s) { return s->state == ViewSession::State::live; };
        ASSERT_TRUE(waitFor([&] { return live(aViewsB); }, 30000)) << aViewsB->error();
        ASSERT_TRUE(waitFor([&] { return live(bViewsA); }, 30000)) << bViewsA->error();
        ASSERT_TRUE(waitFor([&] { return liveAgentSessions(pair->hostA()) == 1 && liveAgentSessions(pair->hostB()) == 1; }));

        c.revoke(*pair, aId);
        // Both views end and stay down: the one of the revoked device and the one of its peer.
        ASSERT_TRUE(waitFor([&] {
            return aViewsB->state != ViewSession::State::live && bViewsA->state != ViewSession::State::live &&
                   liveAgentSessions(pair->hostA()) == 0 && liveAgentSessions(pair->hostB()) == 0;
        }, 10000));
        // Each end halts its view when its own notice arrives, which may come after the other
        // end has already closed the link.
        EXPECT_TRUE(waitFor([&] { return aViewsB->halted && bViewsA->halted; }, 10000))
            << aViewsB->halted << bViewsA->halted;
        EXPECT_EQ(bViewsA->error(), "对方或本机已退出账号，连接已断开");
        // A is signed out and offline: nothing new starts from it until it signs in again.
        ASSERT_TRUE(waitFor([&] { return !pair->hostA().account()->signedIn(); }, 15000));
        EXPECT_NE(pair->hostA().rendezvous()->state(), "online");
        auto again = ViewSession::init(0, bId, "view", JSON::Value::object(), -1);
        EXPECT_NE(again->connect(*pair->hostA().viewer()), "");
        EXPECT_NE(aViewsB->state.load(), ViewSession::State::live);
        pair.reset();
    }
}

}  // namespace
}  // namespace qxvell::test
