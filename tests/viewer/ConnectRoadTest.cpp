// A view session of A to B through the services: the relay road and a direct-only failure, with
// what the viewer reports to the services.
#include "viewer/ConnectRoadFixture.h"

namespace qxvell::test {
namespace {

TEST_F(ConnectRoadTest, TheRelayNetGoesStraightToTheRelay) {
    rv().setNetPolicy("relay");
    rv().setLanRoute(std::vector<std::string>{"127.0.0.1"}, agentPort());
    auto session = openB();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->state.load(), ViewSession::State::live) << session->error();
    EXPECT_EQ(session->path(), "relay");
    EXPECT_TRUE(session->relayGrant);
    EXPECT_EQ(session->note(), "") << "the service chose the relay";
    ASSERT_TRUE(waitFor([&] { return !reportsOfA().empty(); }));
    EXPECT_EQ(JSON::string(reportsOfA().back(), "via", ""), "relay");
    EXPECT_EQ(JSON::string(reportsOfA().back(), "why", ""), "这台机器的 UDP 端口没开成");
}

TEST_F(ConnectRoadTest, ADirectOnlyNetWithNothingReachableFailsAndTellsTheService) {
    rv().setNetPolicy("p2p");
    rv().setLanRoute(std::vector<std::string>{}, 0);
    viewerA().setAllowP2p(false);
    auto session = ViewSession::init(0, pair->b().deviceId, "view", JSON::Value::object(), -1);
    EXPECT_EQ(session->connect(viewerA()), "没能直连");
    ASSERT_TRUE(waitFor([&] { return !reportsOfA().empty(); }));
    EXPECT_EQ(JSON::string(reportsOfA().back(), "via", ""), "fail");
    EXPECT_EQ(JSON::string(reportsOfA().back(), "why", ""), "这台机器的 UDP 端口没开成");
    ASSERT_TRUE(waitFor([&] { return rv().received(pair->a().deviceId, "close") >= 1; }));
    EXPECT_EQ(rv().relaysSpliced(), 0);
}

}  // namespace
}  // namespace qxvell::test
