// The host's 12-second waits on the road through our own services: a viewer that never arrives,
// and a punched connection that never comes while the relay carries the session.
#include "ConnectRoadFixture.h"
#include "QXVellCore/foundation/Ecdh.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"

namespace qxvell::test {
namespace {

class ConnectRoadSlowTest : public ConnectRoadFixture {
protected:
    // What the host sent the service about `sid`, as journal lines.
    std::vector<std::string> sentAbout(const std::string& sid) {
        std::vector<std::string> out;
        for (const auto& e : journalOf(*host).entries()) {
            if (e.rfind("Rendezvous.send ", 0) == 0 && e.find("\"sid\":\"" + sid + "\"") != std::string::npos) out.push_back(e);
        }
        return out;
    }
};

TEST_F(ConnectRoadSlowTest, AViewerThatNeverArrivesIsGivenUpAfterTwelveSeconds) {
    bringUp();
    service->rendezvous().setNetPolicy("relay");
    const auto key = Ecdh::create();
    const std::string sid = Hex::encodeData(Random::bytes(8));
    const int64_t asked = Clock::ms();
    const JSON::Value reply = viewer->rendezvous()->connect(hostId, sid, Hex::encodeData(key->publicKey()), "view", "", false);
    ASSERT_EQ(JSON::string(reply, "t", ""), "connect_ok") << reply;
    auto session = sessionOf(sid);
    ASSERT_TRUE(session);
    const std::string closeLine = R"(Rendezvous.send {"sid":")" + sid + R"(","t":"close"})";
    ASSERT_TRUE(waitFor([&] { return stateOf(session) == AgentSession::State::closed; }, 60000));
    const int64_t closedAfter = Clock::ms() - asked;
    EXPECT_GE(closedAfter, Agent::kPeerWaitMs - 100);
    ASSERT_TRUE(waitFor([&] {
        const auto sent = sentAbout(sid);
        return std::find(sent.begin(), sent.end(), closeLine) != sent.end();
    }));
    EXPECT_NE(logText().find("[被控] 对方没有连上来，会话作废"), std::string::npos);
    const auto sent = sentAbout(sid);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), closeLine), 1);
}

TEST_F(ConnectRoadSlowTest, APunchThatNeverComesIsReportedWhenTheRelayCarriesTheSession) {
    bringUp();
    // The service offers both; this viewer only attaches to the relay.
    TestController::RoadOptions relayOnly;
    relayOnly.p2p = false;
    auto& r = road(relayOnly);
    ASSERT_TRUE(r.controller) << r.failure;
    ASSERT_EQ(r.path, "relay");
    ASSERT_TRUE(greets(*r.controller));
    ASSERT_TRUE(waitFor([&] {
        for (const auto& e : sentAbout(r.sid)) {
            if (e.find(R"("t":"path")") != std::string::npos) return true;
        }
        return false;
    }, 60000));
    std::optional<JSON::Value> report;
    for (const auto& e : sentAbout(r.sid)) {
        if (e.find(R"("t":"path")") != std::string::npos) report = JSON::parseObjectText(e.substr(16));
    }
    ASSERT_TRUE(report);
    EXPECT_EQ(JSON::string(*report, "via", ""), "relay");
    EXPECT_FALSE(JSON::string(*report, "why", "").empty());
    EXPECT_GE(JSON::int_(*report, "ms", 0), Agent::kPeerWaitMs - 100);
    EXPECT_NE(logText().find("[被控] 这次没能直连，走了中继：" + JSON::string(*report, "why", "")), std::string::npos);
    // The service heard it too.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& p : service->rendezvous().paths()) {
            if (JSON::string(p, "sid", "") == r.sid && JSON::string(p, "via", "") == "relay") return true;
        }
        return false;
    }));
    EXPECT_TRUE(greets(*r.controller)) << "the session lives on over the relay";
}

}  // namespace
}  // namespace qxvell::test
