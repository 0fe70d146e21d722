// LAN direct between whole hosts on loopback: pairing by code with remember, a session on the
// host's agent, a dial after a restart, untrusting; the host's handshake limit, control switched
// off and a controller that never sends its link hello; and the parked link's timing.
#include <future>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/link/Msg.h"
#include "connect/LanResponder.h"
#include "support/TestController.h"

namespace qxvell::test {
namespace {

bool waitUntil(const std::function<bool()>& done, int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (!done()) {
        if (Clock::ms() >= due) return false;
        sleepMs(10);
    }
    return true;
}

// The reply of one local web API request, through the host's router.
JSON::Value route(VellHost& host, const std::string& path, const JSON::Value& body) {
    auto promise = std::make_shared<std::promise<JSON::Value>>();
    auto future = promise->get_future();
    const JSON::Value request = JSON::Value::object(
        {{"method", "POST"}, {"path", path}, {"body", JSON::text(body)}, {"windowId", "main"}, {"query", JSON::Value::object()}});
    host.router()->handle(request, [promise](JSON::Value reply) { promise->set_value(std::move(reply)); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return JSON::Value();
    return future.get();
}

class LanDirectSlowTest : public LanFixture {
protected:
    void SetUp() override {
        b = &start("b", std::string(32, '2'), "Desk");
        a = &start("a", std::string(32, '1'), "Laptop");
        bId = JSON::string(b->lan().status(), "id", "");
        bCode = JSON::string(b->lan().status(), "code", "");
        Log::setPath((data / "test.log").string());
    }
    LanNode& start(const std::string& folder, const std::string& machineId, const std::string& name) {
        LanNode& node = make(folder, machineId, name);
        startOnLoopback(node);
        return node;
    }

    // B's sessions whose controller is A, in order.
    std::vector<std::shared_ptr<AgentSession>> sessionsOfA() {
        const std::string aId = JSON::string(a->lan().status(), "id", "");
        std::vector<std::shared_ptr<AgentSession>> out;
        Agent& agent = *b->host->agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        for (const auto& s : agent.sessions) {
            if (s->peer == aId) out.push_back(s);
        }
        return out;
    }
    AgentSession::State stateOf(const std::shared_ptr<AgentSession>& s) {
        std::lock_guard<std::mutex> guard(b->host->agent()->lock);
        return s->state;
    }

    // A view session over a dialled stream: the link hello, the viewer's hello and the welcome.
    std::unique_ptr<TestController> open(const LanDirect::LanDial& dial) {
        auto controller = std::make_unique<TestController>(dial.stream, SessionKeys{dial.c2a, dial.a2c, {}});
        EXPECT_TRUE(controller->hello(dial.sid));
        EXPECT_TRUE(controller->send(Msg::hello, Bytes{}));
        EXPECT_TRUE(controller->nextOfKind(Msg::welcome, 10000)) << "no answer to the hello";
        return controller;
    }

    std::string logText() { return readFile(data / "test.log"); }

    LanNode* a = nullptr;
    LanNode* b = nullptr;
    std::string bId, bCode;
};

TEST_F(LanDirectSlowTest, PairRememberRestartDialAndUntrust) {
    const auto rows = a->lan().scanFor(1500);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(JSON::int_(rows[0], "tcp", 0), b->host->agent()->tcpPort());

    std::string typed = " " + bCode.substr(0, 4) + " - " + bCode.substr(4) + "\n";
    for (char& c : typed) c = char(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(a->lan().validateConnect(bId, typed, true), "");
    const LanDirect::LanDial first = a->lan().dial(bId, "view");
    ASSERT_TRUE(first.ok) << first.text;
    auto viewer = open(first);

    ASSERT_TRUE(waitUntil([&] { return sessionsOfA().size() == 1 && stateOf(sessionsOfA()[0]) == AgentSession::State::live; },
                          10000));
    const JSON::Value listed = b->host->agent()->viewerList();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(JSON::string(listed.at(0), "name", ""), "Laptop（局域网）");
    EXPECT_TRUE(JSON::bool_(listed.at(0), "lan", false));
    EXPECT_EQ(JSON::string(listed.at(0), "path", ""), "lan");
    EXPECT_EQ(JSON::string(listed.at(0), "sid", ""), first.sid);
    EXPECT_NE(logText().find("[被控] 局域网直连：Laptop（局域网） 连进来了（view）"), std::string::npos);

    const JSON::Value trusted = JSON::array(b->lan().status(), "trusted");
    ASSERT_EQ(trusted.size(), 1u);
    EXPECT_EQ(JSON::string(trusted.at(0), "name", ""), "Laptop");
    const std::string kid = JSON::string(trusted.at(0), "kid", "");
    const JSON::Value known = JSON::array(a->lan().status(), "known");
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(JSON::string(known.at(0), "id", ""), bId);
    {
        std::lock_guard<std::mutex> guard(b->lan().lock);
        EXPECT_EQ(b->lan().adopted.count(kid), 1u);
    }

    // A restarts: the known entry carries the address and the credential.
    a->host->stop();
    a->host.reset();
    a = &start("a", std::string(32, '1'), "Laptop");
    ASSERT_EQ(a->lan().validateConnect(bId, "", false), "");
    const LanDirect::LanDial again = a->lan().dial(bId, "view");
    ASSERT_TRUE(again.ok) << again.text;
    auto second = open(again);
    const auto liveOfA = [&] {
        size_t live = 0;
        for (const auto& s : sessionsOfA()) live += stateOf(s) == AgentSession::State::live ? 1 : 0;
        return live;
    };
    ASSERT_TRUE(waitUntil([&] { return liveOfA() == 2; }, 10000));

    // Untrusting A on B ends its live sessions, and A's credential no longer opens the door.
    const JSON::Value reply = route(*b->host, "/api/lan/untrust", JSON::Value::object({{"kid", kid}}));
    EXPECT_EQ(JSON::int_(reply, "status", 0), 200);
    EXPECT_TRUE(viewer->waitEnded(10000));
    EXPECT_TRUE(second->waitEnded(10000));
    EXPECT_TRUE(waitUntil([&] { return liveOfA() == 0; }, 10000));
    EXPECT_EQ(JSON::array(b->lan().status(), "trusted").size(), 0u);
    const LanDirect::LanDial refused = a->lan().dial(bId, "view");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "对方断开了你的连接");
    EXPECT_FALSE(a->lan().isKnown(bId));
}

TEST_F(LanDirectSlowTest, HandshakeLimitControlOffAndNoLinkHello) {
    const int port = b->host->agent()->tcpPort();
    a->lan().registerPeer(bId, "Desk", "127.0.0.1", port, bCode, false);

    // Four handshakes that stall after their start hold every place.
    std::vector<std::shared_ptr<TcpSocket>> stalled;
    for (int i = 0; i < 4; ++i) {
        auto socket = TcpSocket::connect("127.0.0.1", port, 5000);
        ASSERT_TRUE(socket);
        Bytes start;
        Data::appendU32BE(start, 0x51584C31);
        Data::appendU32BE(start, 100);
        ASSERT_TRUE(socket->write(start));
        stalled.push_back(socket);
    }
    ASSERT_TRUE(waitUntil([&] { return b->lan().handshakes.get() == 4; }, 10000));
    const LanDirect::LanDial busy = a->lan().dial(bId, "view");
    EXPECT_EQ(busy.text, "对方连着的人太多了");
    EXPECT_FALSE(busy.halt);
    for (auto& socket : stalled) socket->close();
    ASSERT_TRUE(waitUntil([&] { return b->lan().handshakes.get() == 0; }, 10000));

    // A file handshake makes a file session.
    const LanDirect::LanDial file = a->lan().dial(bId, "file");
    ASSERT_TRUE(file.ok) << file.text;
    TestController fileController(file.stream, SessionKeys{file.c2a, file.a2c, {}});
    ASSERT_TRUE(fileController.hello(file.sid));
    ASSERT_TRUE(fileController.send(Msg::ping, Bytes{1}));
    ASSERT_TRUE(fileController.nextOfKind(Msg::pong, 10000));
    ASSERT_EQ(sessionsOfA().size(), 1u);
    EXPECT_EQ(sessionsOfA()[0]->mode, "file");
    fileController.close();

    // Paired, but the link hello never comes: the session is closed when the wait runs out.
    const int64_t dialledAt = Clock::ms();
    const LanDirect::LanDial silent = a->lan().dial(bId, "view");
    ASSERT_TRUE(silent.ok) << silent.text;
    std::shared_ptr<AgentSession> pending;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& s : sessionsOfA()) {
                if (s->sid == silent.sid) pending = s;
            }
            return pending != nullptr;
        },
        10000));
    ASSERT_TRUE(waitUntil([&] { return stateOf(pending) == AgentSession::State::closed; }, 20000));
    EXPECT_GE(Clock::ms() - dialledAt, Agent::kHelloWaitMs);
    EXPECT_FALSE(silent.stream->readSome(16, 5000)) << "the host closed the stream";
    EXPECT_TRUE(b->host->agent()->viewerList().size() == 0);

    // Remote control switched off on B: the handshake itself is refused.
    b->host->settings()->set("allowControl", false);
    const LanDirect::LanDial off = a->lan().dial(bId, "view");
    EXPECT_EQ(off.text, "对方没开「允许局域网直连」");
    EXPECT_TRUE(off.halt);
}

using LanParkSlowTest = LanPairFixture;

std::shared_ptr<ByteStream> parkedStream(LanNode& node, const std::string& id) {
    std::lock_guard<std::mutex> guard(node.lan().lock);
    const auto it = node.lan().parked.find(id);
    return it == node.lan().parked.end() ? nullptr : it->second.stream;
}

// When the host's link was parked (Clock::ms), 0 when none is.
int64_t parkedAt(LanNode& node, const std::string& id) {
    std::lock_guard<std::mutex> guard(node.lan().lock);
    const auto it = node.lan().parked.find(id);
    return it == node.lan().parked.end() ? 0 : it->second.at;
}

TEST_F(LanParkSlowTest, ATakenLinkStaysOpenAndAnUntakenOneClosesAfter3500ms) {
    // Taken by a dial at once: the expiry later leaves it alone.
    ASSERT_TRUE(a->lan().connectById(bId, "Desk", "127.0.0.1", responder->port(), bCode, false, true).ok);
    const int64_t takenAt = parkedAt(*a, bId);
    const LanDirect::LanDial dial = a->lan().dial(bId, "view");
    ASSERT_TRUE(dial.ok);
    EXPECT_LE(Clock::ms() - takenAt, LanDirect::kParkUseMs);
    EXPECT_EQ(responder->connections(), 1) << "no second handshake";
    sleepMs(takenAt + LanDirect::kParkKeepMs + 500 - Clock::ms());
    EXPECT_FALSE(dial.stream->isClosed());

    // Not taken: closed 3500 ms after it was parked, not before.
    ASSERT_TRUE(a->lan().connectById(bId, "Desk", "127.0.0.1", responder->port(), "", false, true).ok);
    const auto stream = parkedStream(*a, bId);
    const int64_t at = parkedAt(*a, bId);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(waitUntil([&] { return stream->isClosed(); }, 20000));
    EXPECT_GE(Clock::ms() - at, LanDirect::kParkKeepMs);
    EXPECT_FALSE(parkedStream(*a, bId));
}

TEST_F(LanParkSlowTest, ANewerLinkReplacesTheOlderAndOutlivesItsExpiry) {
    ASSERT_TRUE(a->lan().connectById(bId, "Desk", "127.0.0.1", responder->port(), bCode, false, true).ok);
    const auto first = parkedStream(*a, bId);
    const int64_t firstAt = parkedAt(*a, bId);
    ASSERT_TRUE(first);
    ASSERT_TRUE(a->lan().connectById(bId, "Desk", "127.0.0.1", responder->port(), "", false, true).ok);
    const auto second = parkedStream(*a, bId);
    const int64_t secondAt = parkedAt(*a, bId);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->isClosed());

    // The first link's expiry passes; the second stays until its own.
    sleepMs(firstAt + LanDirect::kParkKeepMs + 200 - Clock::ms());
    const bool closed = second->isClosed();
    if (Clock::ms() - secondAt < LanDirect::kParkKeepMs) {
        EXPECT_FALSE(closed);
    }
    ASSERT_TRUE(waitUntil([&] { return second->isClosed(); }, 20000));
    EXPECT_GE(Clock::ms() - secondAt, LanDirect::kParkKeepMs);
    EXPECT_FALSE(parkedStream(*a, bId));
}

}  // namespace
}  // namespace qxvell::test
