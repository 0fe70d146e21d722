// The host's side of a session through our own services: a viewer asks the rendezvous service,
// the agent admits and keys the request, and the link comes up over the relay or a punched
// reliable-UDP connection, the first stream to arrive taking the session.
#include <atomic>
#include <thread>

#include "ConnectRoadFixture.h"
#include "QXVellCore/foundation/Ecdh.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/transport/Rudp.h"

namespace qxvell::test {
namespace {

class ConnectRoadTest : public ConnectRoadFixture {};

TEST_F(ConnectRoadTest, TheServicesNetPolicyChoosesThePath) {
    bringUp();
    for (const std::string net : {"relay", "p2p"}) {
        SCOPED_TRACE(net);
        service->rendezvous().setNetPolicy(net);
        auto& r = road();
        ASSERT_TRUE(r.controller) << r.failure;
        EXPECT_EQ(r.path, net);
        EXPECT_TRUE(greets(*r.controller));
        auto session = sessionOf(r.sid);
        ASSERT_TRUE(session);
        EXPECT_EQ(stateOf(session), AgentSession::State::live);
        EXPECT_EQ(pathOf(session), net);
        EXPECT_EQ(session->sendKey, r.keys.agentToController);
        EXPECT_EQ(session->recvKey, r.keys.controllerToAgent);
        r.controller->close();
        ASSERT_TRUE(waitFor([&] { return stateOf(session) == AgentSession::State::closed; }));
    }
}

TEST_F(ConnectRoadTest, TheFirstStreamTakesTheSessionAndALateOneIsClosed) {
    bringUp();
    // The viewer punches through first, then also attaches to the relay.
    auto& r = road();
    ASSERT_TRUE(r.controller) << r.failure;
    ASSERT_EQ(r.path, "p2p");
    ASSERT_TRUE(greets(*r.controller));
    auto late = viewer->rendezvous()->openRelay(r.sid, r.reply);
    ASSERT_TRUE(late) << "the host's relay attach was there to meet it";
    // The host's relay thread found the session live and closed its end.
    const int64_t t0 = Clock::ms();
    EXPECT_FALSE(late->readSome(1, 15000).has_value());
    EXPECT_LT(Clock::ms() - t0, 14000) << "closed, not timed out";
    auto session = sessionOf(r.sid);
    ASSERT_TRUE(session);
    EXPECT_EQ(pathOf(session), "p2p");
    EXPECT_EQ(stateOf(session), AgentSession::State::live);
    EXPECT_TRUE(greets(*r.controller));
}

TEST_F(ConnectRoadTest, APunchedConnectionAfterTheRelayIsClosed) {
    bringUp();
    TestController::RoadOptions relayOnly;
    relayOnly.p2p = false;
    auto& r = road(relayOnly);
    ASSERT_TRUE(r.controller) << r.failure;
    ASSERT_EQ(r.path, "relay");
    ASSERT_TRUE(greets(*r.controller));
    // The host is still punching: the viewer meets it late.
    std::shared_ptr<Rudp> endpoint;
    {
        std::lock_guard<std::mutex> guard(viewer->rendezvous()->lock);
        endpoint = viewer->rendezvous()->udp;
    }
    ASSERT_TRUE(endpoint);
    const RudpPlan plan = RudpPlan::parse(Rendezvous::peerAddresses(r.reply, endpoint->dual()), JSON::dict(r.reply, "punch"));
    const RudpResult late = endpoint->connect(r.sid, r.keys.peerToPeer, plan, 8000);
    ASSERT_TRUE(late.ok()) << late.failed;
    const int64_t t0 = Clock::ms();
    EXPECT_FALSE(late.connected->readSome(1, 15000).has_value());
    EXPECT_LT(Clock::ms() - t0, 14000) << "closed, not timed out";
    auto session = sessionOf(r.sid);
    ASSERT_TRUE(session);
    EXPECT_EQ(pathOf(session), "relay");
    EXPECT_TRUE(greets(*r.controller));
}

TEST_F(ConnectRoadTest, TwentySimultaneousRequestsLeaveAtMostTwelveSessions) {
    bringUp();
    service->rendezvous().setNetPolicy("relay");
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread watcher([&] {
        while (!done) {
            const size_t n = notClosed();
            if (n > most) most = n;
            sleepMs(1);
        }
    });
    std::vector<std::thread> requests;
    std::atomic<int> accepted{0}, busy{0};
    for (int i = 0; i < 20; ++i) {
        requests.emplace_back([&] {
            const auto key = Ecdh::create();
            const JSON::Value reply = viewer->rendezvous()->connect(hostId, Hex::encodeData(Random::bytes(8)),
                                                                    Hex::encodeData(key->publicKey()), "file", "", false);
            if (JSON::string(reply, "t", "") == "connect_ok") ++accepted;
            if (JSON::string(reply, "detail", "") == "busy") ++busy;
        });
    }
    for (auto& t : requests) t.join();
    done = true;
    watcher.join();
    EXPECT_EQ(accepted.load(), 12);
    EXPECT_EQ(busy.load(), 8);
    EXPECT_LE(most.load(), 12u);
    EXPECT_EQ(notClosed(), 12u);
}

}  // namespace
}  // namespace qxvell::test
