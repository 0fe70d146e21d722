// The viewer's link handshake: the link hello, the viewer's hello and the host's welcome, against
// a scripted host end and against the host agent itself.
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "support/TestController.h"
#include "viewer/ViewerFixture.h"

namespace qxvell::test {
namespace {

class HandshakeTest : public ViewerFixture {
protected:
    // Runs the session's handshake on a thread while `host` plays the host's end.
    bool run(const std::shared_ptr<ViewSession>& session, FakeHostEnd& end,
             const std::function<void(Link&)>& hostSide) {
        bool ok = false;
        NamedThread viewerSide("test-handshake", [&] {
            ok = session->handshake(end.viewerStream, "lan", kSid, end.controllerToAgent, end.agentToController, viewer());
        });
        if (auto link = end.accept()) hostSide(*link);
        viewerSide.join();
        return ok;
    }
};

TEST_F(HandshakeTest, HelloThenWelcomeInstallsTheLink) {
    make();
    auto session = put(kDeviceB);
    const auto placeholder = session->link.get();
    FakeHostEnd end;
    std::optional<Link::Message> hello;
    const bool ok = run(session, end, [&](Link& link) {
        hello = link.receive(10000);
        link.sendText(Msg::welcome, R"({"caps":["dgram1"],"fg":{"game":"chess","pid":4},"os":"linux"})");
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(end.tag, Link::helloTag(kSid));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->kind, Msg::hello);
    const std::string text(hello->body.begin(), hello->body.end());
    EXPECT_EQ(text, R"({"caps":["carrier1","control2"],"name":")" + host->account()->deviceName() + R"(","version":"0.1.0"})");
    EXPECT_EQ(session->path(), "lan");
    EXPECT_EQ(JSON::string(session->welcome.get(), "os", ""), "linux");
    {
        std::lock_guard<std::mutex> guard(session->fieldLock);
        EXPECT_EQ(JSON::text(session->fgValue), R"({"game":"chess","pid":4})");
    }
    EXPECT_TRUE(session->welcomed);
    EXPECT_NE(session->link.get(), placeholder);
    EXPECT_TRUE(session->link->isAlive());
    EXPECT_EQ(session->link->kind(), "lan");
}

TEST_F(HandshakeTest, WelcomeBodiesAndWrongKinds) {
    make();
    const struct {
        const char* name;
        uint8_t kind;
        const char* body;
        bool ok;
        const char* welcome;
        const char* fg;
    } cases[] = {
        {"an empty welcome", Msg::welcome, "", true, "{}", "{}"},
        {"a welcome that is not JSON", Msg::welcome, "not json", true, "{}", "{}"},
        {"a welcome that is an array", Msg::welcome, "[1]", true, "{}", "{}"},
        {"a null game leaves no foreground", Msg::welcome, R"({"fg":{"game":null}})", true, R"({"fg":{"game":null}})", "{}"},
        {"another kind first", Msg::pong, "{}", false, "{}", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = put(kDeviceB);
        FakeHostEnd end;
        const int64_t started = Clock::ms();
        const bool ok = run(session, end, [&](Link& link) {
            ASSERT_TRUE(link.receive(10000));
            link.sendText(c.kind, c.body);
        });
        EXPECT_EQ(ok, c.ok);
        EXPECT_LT(Clock::ms() - started, 3000) << "no wait for the guard";
        EXPECT_EQ(JSON::text(session->welcome.get()), c.welcome);
        std::lock_guard<std::mutex> guard(session->fieldLock);
        EXPECT_EQ(JSON::text(session->fgValue), c.fg);
        EXPECT_EQ(session->pathValue, c.ok ? "lan" : "");
        EXPECT_EQ(session->link->kind(), c.ok ? "lan" : "none");
    }
}

TEST_F(HandshakeTest, AClosedStreamFailsWithoutAGuard) {
    make();
    auto session = put(kDeviceB);
    FakeHostEnd end;
    end.viewerStream->close();
    EXPECT_FALSE(session->handshake(end.viewerStream, "relay", kSid, end.controllerToAgent, end.agentToController,
                                    viewer()));
    EXPECT_EQ(session->attempt.load(), 0) << "nothing was started";
}

TEST_F(HandshakeTest, AnUpgradeHandshakeLeavesTheSessionAlone) {
    make();
    auto session = put(kDeviceB);
    session->pathValue = "relay";
    session->welcome.set(*JSON::parseText(R"({"os":"before"})"));
    const auto current = session->link.get();
    FakeHostEnd end;
    std::optional<ViewSession::UpLink> up;
    NamedThread viewerSide("test-up", [&] {
        up = ViewSession::upHandshake(end.viewerStream, "p2p", kSid, end.controllerToAgent, end.agentToController,
                                      viewer());
    });
    auto link = end.accept();
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->receive(10000));
    link->sendText(Msg::welcome, R"({"os":"after"})");
    viewerSide.join();
    ASSERT_TRUE(up);
    EXPECT_EQ(JSON::string(up->welcome, "os", ""), "after");
    EXPECT_EQ(up->link->kind(), "p2p");
    EXPECT_EQ(session->path(), "relay");
    EXPECT_EQ(JSON::string(session->welcome.get(), "os", ""), "before");
    EXPECT_EQ(session->link.get(), current);
}

TEST_F(HandshakeTest, TheHostAgentWelcomesTheViewer) {
    make();
    host->agent()->start();
    ASSERT_GT(host->agent()->tcpPort(), 0);
    const SessionKeys keys = TestController::keysFor(kSid);
    {
        auto pending = std::make_shared<AgentSession>(kSid, kDeviceB, "view", keys.agentToController, keys.controllerToAgent);
        std::lock_guard<std::mutex> guard(host->agent()->lock);
        host->agent()->sessions.push_back(pending);
    }
    auto session = put(kDeviceB);
    auto socket = TcpSocket::connect("127.0.0.1", host->agent()->tcpPort(), 5000);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(session->handshake(socket, "lan", kSid, keys.controllerToAgent, keys.agentToController, viewer()));
    const JSON::Value welcome = session->welcome.get();
    EXPECT_EQ(welcome.size(), 19u) << JSON::text(welcome);
    for (const char* key : {"caps", "os", "fg", "pad", "monitor", "screen"}) {
        EXPECT_TRUE(JSON::value(welcome, key)) << key;
    }
    // The link runs: the host answers a ping on it.
    auto link = session->link.get();
    ASSERT_TRUE(link->send(Msg::ping, {}, Bytes{1, 2, 3, 4}));
    std::optional<Link::Message> reply;
    while ((reply = link->receive(10000)) && reply->kind != Msg::pong) {
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, (Bytes{1, 2, 3, 4}));
    link->close();
}

}  // namespace
}  // namespace qxvell::test
