// A view session of A to B through the services by the LAN dial and the punched path. The host's
// own attempts on the other roads run out before it stops, which takes some seconds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "viewer/ConnectRoadFixture.h"

namespace qxvell::test {
namespace {

class ConnectRoadSlowTest : public ConnectRoadTest {};

TEST_F(ConnectRoadSlowTest, AScriptedLanRouteGivesLanAndItsReport) {
    rv().setLanRoute(std::vector<std::string>{"127.0.0.1"}, agentPort());
    auto session = openB();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->state.load(), ViewSession::State::live) << session->error();
    EXPECT_EQ(session->path(), "lan");
    EXPECT_FALSE(session->lan) << "not a LAN-direct link";
    EXPECT_EQ(session->welcome.get().size(), 19u);
    EXPECT_EQ(viewerA().liveSids(), std::vector<std::string>{session->sid()});
    ASSERT_TRUE(waitFor([&] { return !reportsOfA().empty(); }));
    const JSON::Value report = reportsOfA().back();
    EXPECT_EQ(JSON::string(report, "via", ""), "lan");
    EXPECT_EQ(JSON::int_(report, "ms", -1), 0);
    EXPECT_EQ(JSON::string(report, "why", "x"), "");
    EXPECT_EQ(JSON::string(report, "sid", ""), session->sid());
}

TEST_F(ConnectRoadSlowTest, WithoutALanRouteTheSessionIsPunched) {
    rv().setLanRoute(std::vector<std::string>{}, 0);
    testing::internal::CaptureStderr();
    auto session = openB();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->state.load(), ViewSession::State::live) << session->error();
    EXPECT_EQ(session->path(), "p2p");
    // The viewer says at once that the session went direct.
    EXPECT_NE(err.find(" 直连上了（打洞，"), std::string::npos) << err;
    ASSERT_TRUE(waitFor([&] { return !reportsOfA().empty(); }));
    EXPECT_EQ(JSON::string(reportsOfA().back(), "via", ""), "p2p");
    EXPECT_EQ(JSON::string(reportsOfA().back(), "why", "x"), "");
}

TEST_F(ConnectRoadSlowTest, ASilentLanListenerFailsTheHandshakeAndThePunchedPathFollows) {
    // Listens on loopback and never answers: the kernel accepts the dial into its backlog.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    rv().setLanRoute(std::vector<std::string>{"127.0.0.1"}, ntohs(addr.sin_port));

    const int64_t started = Clock::ms();
    auto session = openB();
    const int64_t took = Clock::ms() - started;
    ::close(fd);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->state.load(), ViewSession::State::live) << session->error();
    EXPECT_EQ(session->path(), "p2p");
    EXPECT_GE(took, 3900) << "the welcome was waited for";
    ASSERT_TRUE(waitFor([&] { return !reportsOfA().empty(); }));
    EXPECT_EQ(JSON::string(reportsOfA().back(), "via", ""), "p2p");
    EXPECT_GE(JSON::int_(reportsOfA().back(), "ms", 0), 3900);
}

}  // namespace
}  // namespace qxvell::test
