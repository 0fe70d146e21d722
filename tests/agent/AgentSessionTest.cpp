// Admission of a viewer's stream, the session's life and its end, and the agent's own bookkeeping.
#include <unistd.h>

#include <chrono>

#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "QXVellCore/tools/Tools.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

using State = AgentSession::State;
constexpr const char* kSid = "0123456789abcdef";
constexpr const char* kPeer = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

class AgentSessionTest : public AgentFixture {};

TEST_F(AgentSessionTest, AViewSessionGoesLiveOnTheLanListenerAndEndsInOrder) {
    make();
    agent().start();
    ASSERT_GT(agent().tcpPort(), 0);
    auto session = addPending(kSid, kPeer);

    TestController controller(TestController::dial(agent().tcpPort()), TestController::keysFor(kSid));
    ASSERT_TRUE(controller.hello(kSid));
    ASSERT_TRUE(controller.send(Msg::ping, Bytes{1, 2}));
    ASSERT_TRUE(controller.nextOfKind(Msg::pong, 10000));
    EXPECT_EQ(stateOf(session), State::live);
    EXPECT_EQ(session->path, "lan");

    ASSERT_TRUE(platform->waitForEvent("agent-sessions", 10000));
    auto rows = platform->eventsNamed("agent-sessions");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].payload.size(), 1u);
    EXPECT_EQ(JSON::string(rows[0].payload.at(0), "peer", ""), kPeer);
    EXPECT_EQ(JSON::string(rows[0].payload.at(0), "path", ""), "lan");
    EXPECT_EQ(JSON::string(rows[0].payload.at(0), "sid", ""), kSid);
    // Since when, on the wall clock: not in the future, and not before this test began.
    const int64_t since = JSON::int_(rows[0].payload.at(0), "since", 0);
    const int64_t wallNow = int64_t(Clock::unixSeconds()) * 1000 + 1000;
    EXPECT_LE(since, wallNow);
    EXPECT_GT(since, wallNow - 600000);

    // The session's kinds reach the loop: a file kind goes to the tools.
    ASSERT_TRUE(controller.send(Msg::fileOpen, Bytes{}));
    EXPECT_TRUE(waitJournal("Tools.handleAgentMessage 48"));

    controller.close();
    ASSERT_TRUE(waitState(session, State::closed));
    ASSERT_TRUE(waitJournal("Tools.agentSessionEnded"));
    const std::string closeMessage = R"(Rendezvous.send {"sid":"0123456789abcdef","t":"close"})";
    ASSERT_TRUE(waitJournal(closeMessage));
    // The last step of the teardown is the second event.
    const int64_t due = Clock::ms() + 10000;
    while (platform->eventsNamed("agent-sessions").size() < 2 && Clock::ms() < due) sleepMs(5);
    rows = platform->eventsNamed("agent-sessions");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].payload.size(), 0u);
    EXPECT_EQ(countOf("releaseHeldKeys"), 1u);
    EXPECT_EQ(journalCount(closeMessage), 1u);
    EXPECT_NE(logText().find("[被控] 会话结束"), std::string::npos);
    EXPECT_NE(logText().find("[被控] 会话建立（lan，view）"), std::string::npos);
}

TEST_F(AgentSessionTest, TheTeardownReleasesKeysAndTellsTheServiceOnlyWhereItShould) {
    make();
    agent().running = true;
    struct Case {
        const char* name;
        std::string mode;
        bool lan, aux;
        size_t releases, closeMessages;
    };
    const Case cases[] = {
        {"a primary view session", "view", false, false, 1, 1},
        {"a file session", "file", false, false, 0, 1},
        {"a secondary view session", "view", false, true, 0, 1},
        {"a LAN-direct view session", "view", true, false, 1, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char sid[17];
        std::snprintf(sid, sizeof sid, "%016x", 0x500 + n++);
        auto session = addPending(sid, kPeer, c.mode);
        session->lan = c.lan;
        session->aux = c.aux;
        const size_t releasesBefore = countOf("releaseHeldKeys");
        live(session).close();
        ASSERT_TRUE(waitState(session, State::closed));
        const std::string closeMessage = std::string(R"(Rendezvous.send {"sid":")") + sid + R"(","t":"close"})";
        // The session's end is logged after the message would have gone.
        ASSERT_TRUE(waitJournal("Tools.agentSessionEnded"));
        const int64_t due = Clock::ms() + 10000;
        while (platform->eventsNamed("agent-sessions").size() < size_t(2 * n) && Clock::ms() < due) sleepMs(5);
        EXPECT_EQ(countOf("releaseHeldKeys") - releasesBefore, c.releases);
        EXPECT_EQ(journalCount(closeMessage), c.closeMessages);
    }
}

TEST_F(AgentSessionTest, StreamsThatDoNotNameAPendingSessionAreClosed) {
    make();
    agent().running = true;
    auto session = addPending(kSid, kPeer);
    struct Case {
        const char* name;
        std::string path;
        Bytes hello;
    };
    const Bytes lanHello = {'Q', 'X', 'L', '1', 0x01, 0x23, 0x45, 0x67};
    const Bytes unknown = {'A', 'B', 'C', 'D', 0x01, 0x23, 0x45, 0x67};
    const Bytes otherSession = Link::helloTag("fedcba9876543210");
    const Case cases[] = {
        {"QXL1 on a relayed stream", "relay", lanHello},
        {"QXL1 on a punched stream", "p2p", lanHello},
        {"an unknown tag", "lan", unknown},
        {"a tag of no pending session", "relay", otherSession},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = serveLoopback(c.path);
        ASSERT_TRUE(stream->write(c.hello));
        TestController controller(stream, TestController::keysFor(kSid));
        EXPECT_TRUE(controller.waitEnded(4000));
        EXPECT_EQ(stateOf(session), State::pending);
    }
}

TEST_F(AgentSessionTest, AStreamWhoseFirstFrameDoesNotOpenLeavesTheSessionToTheRightViewer) {
    make();
    agent().running = true;
    auto session = addPending(kSid, kPeer);

    // Right tag, wrong keys.
    TestController stranger(serveLoopback("relay"), TestController::keysFor("ffffffffffffffff"));
    ASSERT_TRUE(stranger.hello(kSid));
    ASSERT_TRUE(stranger.send(Msg::ping, Bytes{1}));
    EXPECT_TRUE(stranger.waitEnded(10000));
    EXPECT_EQ(stateOf(session), State::pending);
    EXPECT_TRUE(platform->eventsNamed("agent-sessions").empty());

    live(session);
    EXPECT_EQ(stateOf(session), State::live);
    EXPECT_EQ(session->path, "relay");
}

TEST_F(AgentSessionTest, AHelloGoesToTheFirstOfTwoSessionsSharingItsTag) {
    make();
    agent().running = true;
    auto first = addPending("01234567aaaaaaaa", kPeer);
    auto second = addPending("01234567bbbbbbbb", kPeer);
    live(first);
    EXPECT_EQ(stateOf(first), State::live);
    EXPECT_EQ(stateOf(second), State::pending);
}

TEST_F(AgentSessionTest, ATwentyFifthLanConnectionIsClosedAtOnce) {
    make();
    agent().start();
    std::vector<std::shared_ptr<AgentSession>> sessions;
    std::vector<std::unique_ptr<TestController>> held;
    for (int i = 0; i < Agent::kMaxLanConnections; ++i) {
        char sid[17];
        std::snprintf(sid, sizeof sid, "%08x00000000", 0x10000000 + i);
        sessions.push_back(addPending(sid, kPeer));
        held.push_back(std::make_unique<TestController>(TestController::dial(agent().tcpPort()), TestController::keysFor(sid)));
        ASSERT_TRUE(held.back()->hello(sid));
        ASSERT_TRUE(held.back()->send(Msg::ping, Bytes{}));
        ASSERT_TRUE(held.back()->nextOfKind(Msg::pong, 10000));
    }
    EXPECT_EQ(agent().openingCount(), Agent::kMaxLanConnections);

    auto extra = addPending("7fffffff00000000", kPeer);
    TestController refused(TestController::dial(agent().tcpPort()), TestController::keysFor("7fffffff00000000"));
    EXPECT_TRUE(refused.waitEnded(10000));
    EXPECT_EQ(stateOf(extra), State::pending);
    for (auto& s : sessions) EXPECT_EQ(stateOf(s), State::live);

    // A place frees up when a session ends.
    held.front()->close();
    ASSERT_TRUE(waitState(sessions.front(), State::closed));
    const int64_t due = Clock::ms() + 10000;
    while (agent().openingCount() >= Agent::kMaxLanConnections && Clock::ms() < due) sleepMs(5);
    TestController later(TestController::dial(agent().tcpPort()), TestController::keysFor("7fffffff00000000"));
    ASSERT_TRUE(later.hello("7fffffff00000000"));
    ASSERT_TRUE(later.send(Msg::ping, Bytes{}));
    EXPECT_TRUE(later.nextOfKind(Msg::pong, 10000));
    held.clear();
}

TEST_F(AgentSessionTest, GenuineLanIsJudgedByThePeerAddressOnce) {
    make();
    struct Case {
        std::string path;
        std::string peer;
        bool genuine;
    };
    const Case cases[] = {
        {"lan", "192.168.1.20:51000", true}, {"lan", "100.100.1.1:51000", false}, {"lan", "[fd7a::1]:51000", true},
        {"lan", "", true},                   {"lan", "10.1.2.3:9", true},         {"lan", "8.8.8.8:443", false},
        {"lan", "[::ffff:172.20.0.1]:5", true}, {"lan", "[fe80::1%eth0]:5", true}, {"relay", "192.168.1.20:51000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer + " on " + c.path);
        auto [a, b] = loopbackTcpPair();
        ASSERT_TRUE(a && b);
        auto socket = std::make_shared<TcpSocket>(::dup(b->fd()), c.peer);
        AgentSession session("0123456789abcdef", kPeer, "view", Bytes(32, 1), Bytes(32, 2));
        session.link = Link::initOnTcpSocket(socket, c.path, session.sendKey, session.recvKey);
        session.path = c.path;
        EXPECT_EQ(session.isGenuineLan(), c.genuine);
        EXPECT_EQ(session.isGenuineLan(), c.genuine);
        session.link->close();
    }
    // One line for the address that only looks like a LAN one, however often it is asked.
    size_t lines = 0;
    for (size_t at = logText().find("100.100.1.1"); at != std::string::npos; at = logText().find("100.100.1.1", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u);

    const std::pair<const char*, bool> addresses[] = {
        {"10.0.0.1", true},     {"127.0.0.1", true},  {"169.254.3.4", true}, {"172.16.0.1", true},
        {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.0.1", true}, {"100.64.0.1", false},
        {"::1", true},          {"FD00::1", true},    {"fe80::1%en0", true}, {"febf::1", true},
        {"fec0::1", false},     {"2001:db8::1", false}, {"::ffff:192.168.1.1", true}, {"example.lan", false},
        {"", false},            {"1.2.3", false},
    };
    for (const auto& [address, private_] : addresses) EXPECT_EQ(isPrivateLanAddress(address), private_) << address;
}

TEST_F(AgentSessionTest, TheViewerListHasOneRowPerControllerForItsViewSessions) {
    make();
    struct S {
        std::string peer, mode;
        State state;
        bool aux, controlling, streamed;
        std::string sid;
    };
    struct Row {
        std::string sid;
        bool control;
    };
    struct Case {
        const char* name;
        std::vector<S> sessions;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        {"a secondary then a primary view session: the primary, controlling",
         {{"p", "view", State::live, true, false, false, "aux1"}, {"p", "view", State::live, false, true, false, "main"}},
         {{"main", true}}},
        {"control stays once a non-secondary session controls",
         {{"p", "view", State::live, false, true, true, "a"}, {"p", "view", State::live, false, false, false, "b"}},
         {{"a", true}}},
        {"a streamed primary replaces one that never streamed",
         {{"p", "view", State::live, false, false, false, "a"}, {"p", "view", State::live, false, false, true, "b"}},
         {{"b", false}}},
        {"a secondary session's control does not count",
         {{"p", "view", State::live, false, false, true, "a"}, {"p", "view", State::live, true, true, true, "b"}},
         {{"a", false}}},
        {"a file and a view session of one controller give two rows",
         {{"p", "file", State::live, false, false, false, "f"}, {"p", "view", State::live, false, true, false, "v"}},
         {{"f", false}, {"v", true}}},
        {"pending and closed sessions are left out",
         {{"p", "view", State::pending, false, false, false, "a"}, {"q", "view", State::closed, false, false, false, "b"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> guard(agent().lock);
            agent().sessions.clear();
            for (const auto& s : c.sessions) {
                auto session = std::make_shared<AgentSession>(s.sid, s.peer, s.mode, Bytes(), Bytes());
                session->state = s.state;
                session->aux = s.aux;
                session->controlling = s.controlling;
                session->streamed = s.streamed;
                agent().sessions.push_back(session);
            }
        }
        const JSON::Value list = agent().viewerList();
        ASSERT_EQ(list.size(), c.rows.size());
        for (size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(JSON::string(list.at(i), "sid", ""), c.rows[i].sid);
            EXPECT_EQ(JSON::bool_(list.at(i), "control", false), c.rows[i].control);
        }
    }
}

TEST_F(AgentSessionTest, TheViewerListSaysWhatEachViewerUsesAndGoesOutWhenThatChanges) {
    make();
    auto files = std::make_shared<AgentSession>("f000000000000001", kPeer, "file", Bytes(), Bytes());
    auto view = std::make_shared<AgentSession>("v000000000000001", kPeer, "view", Bytes(), Bytes());
    files->state = State::live;
    view->state = State::live;
    view->controlling = true;
    {
        std::lock_guard<std::mutex> guard(agent().lock);
        agent().sessions = {files, view};
    }
    const auto entryOf = [&](const JSON::Value& list, const std::string& sid) {
        for (const auto& entry : list.elements()) {
            if (JSON::string(entry, "sid", "") == sid) return entry;
        }
        ADD_FAILURE() << "no entry for " << sid << " in " << JSON::text(list);
        return JSON::Value::object();
    };
    struct Use {
        int64_t terminals, tunnels;
        bool transfer;
    };
    const auto expectUse = [&](const JSON::Value& entry, Use want) {
        EXPECT_EQ(JSON::int_(entry, "terminals", -1), want.terminals) << JSON::text(entry);
        EXPECT_EQ(JSON::int_(entry, "tunnels", -1), want.tunnels) << JSON::text(entry);
        EXPECT_EQ(JSON::bool_(entry, "transfer", !want.transfer), want.transfer) << JSON::text(entry);
    };
    const auto published = [&] { return platform->eventsNamed("agent-sessions").size(); };

    // Idle: the file session uses nothing yet, and the mode stays what it was.
    agent().publishSessions();
    const size_t first = published();
    JSON::Value list = agent().viewerList();
    expectUse(entryOf(list, files->sid), {0, 0, false});
    EXPECT_EQ(JSON::string(entryOf(list, files->sid), "mode", ""), "file");
    EXPECT_TRUE(JSON::bool_(entryOf(list, view->sid), "control", false));
    agent().publishIfUseChanged();
    EXPECT_EQ(published(), first) << "nothing changed, yet the list went out again";

    // A terminal, a tunnel channel of its link and an upload heard just now.
    auto record = host->tools()->agentState(*files);
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->terms[1] = std::make_shared<AgentTerm>();
        record->terms[2] = std::make_shared<AgentTerm>();
    }
    auto chan = host->tunnels()->newChan("", "tcp", "127.0.0.1", 80, host->tunnels()->agentStat);
    chan->agent = true;
    host->tunnels()->addForTesting(chan, files->link, "a:" + files->sid, 1, false);
    record->fileAt = Clock::ms();
    agent().publishIfUseChanged();
    ASSERT_EQ(published(), first + 1);
    const JSON::Value sent = platform->eventsNamed("agent-sessions").back().payload;
    expectUse(entryOf(sent, files->sid), {2, 1, true});
    expectUse(entryOf(sent, view->sid), {0, 0, false});
    agent().publishIfUseChanged();
    EXPECT_EQ(published(), first + 1);

    // Files fall quiet, the channel closes, a terminal ends: the list goes out once more.
    record->fileAt = Clock::ms() - Tools::kFileQuietMs;
    {
        std::lock_guard<std::mutex> guard(host->tunnels()->lock);
        host->tunnels()->closeLocked(*chan, "test", false);
    }
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->terms.erase(1);
    }
    agent().publishIfUseChanged();
    ASSERT_EQ(published(), first + 2);
    expectUse(entryOf(platform->eventsNamed("agent-sessions").back().payload, files->sid), {1, 0, false});
    // A pull or clipboard batch served counts as files moving.
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->serving = true;
    }
    expectUse(entryOf(agent().viewerList(), files->sid), {1, 0, true});
}

TEST_F(AgentSessionTest, KickEndsEverySessionOfTheController) {
    make();
    auto pending = addPending("1111111111111111", "p");
    auto other = addPending("2222222222222222", "p", "file");
    auto stranger = addPending("3333333333333333", "q");
    EXPECT_FALSE(agent().kickViewer("9999999999999999"));
    EXPECT_TRUE(agent().kickViewer("1111111111111111"));
    EXPECT_EQ(stateOf(pending), State::closed);
    EXPECT_EQ(stateOf(other), State::closed);
    EXPECT_EQ(stateOf(stranger), State::pending);
    // A closed session's id no longer names anyone.
    EXPECT_FALSE(agent().kickViewer("1111111111111111"));
}

TEST_F(AgentSessionTest, KickAndCloseAllEndLiveSessions) {
    make();
    agent().running = true;
    auto a = addPending("1111111111111111", "p");
    auto b = addPending("2222222222222222", "q");
    live(a);
    live(b);
    EXPECT_TRUE(agent().kickViewer("1111111111111111"));
    EXPECT_TRUE(waitState(a, State::closed));
    EXPECT_EQ(stateOf(b), State::live);
    agent().closeAllSessions();
    EXPECT_TRUE(waitState(b, State::closed));
    EXPECT_TRUE(controllers[1]->waitEnded(10000));
}

TEST_F(AgentSessionTest, TheListenerPortIsRememberedAndOnlyTriedInRange) {
    for (int64_t saved : {int64_t(1024), int64_t(70000)}) {
        SCOPED_TRACE(saved);
        make();
        host->settings()->set("tcpPort", saved);
        agent().start();
        const int port = agent().tcpPort();
        EXPECT_GT(port, 1024);
        EXPECT_NE(port, saved);
        EXPECT_EQ(host->settings()->int_("tcpPort", 0), port);
        EXPECT_EQ(JSON::int_(agent().listenInfo(), "tcp", 0), port);
        agent().stop();
        host.reset();
    }
    // The remembered port is bound again by the next run.
    make();
    agent().start();
    const int port = agent().tcpPort();
    agent().stop();
    host.reset();
    make();
    agent().start();
    EXPECT_EQ(agent().tcpPort(), port);
}

TEST_F(AgentSessionTest, AMachineThatCannotBeControlledListensNowhere) {
    agentPlatform->configure([](auto& a) { a.supportsControl = false; });
    make();
    agent().start();
    EXPECT_TRUE(agent().isRunning());
    EXPECT_EQ(agent().tcpPort(), 0);
    EXPECT_EQ(agent().listenInfo(), JSON::Value::object({{"tcp", 0}, {"udp", 0}, {"accept", false}}));
}

TEST_F(AgentSessionTest, TheDisplayListIsAskedAtMostEveryTwoSeconds) {
    make();
    agentPlatform->configure([](auto& a) { a.monitors.push_back(MonitorInfo{1, 1920, 0, 1280, 1024, false, "B", 60, 2, false, ""}); });
    EXPECT_EQ(agent().monitors().size(), 2u);
    agentPlatform->configure([](auto& a) { a.monitors.pop_back(); });
    EXPECT_EQ(agent().monitors().size(), 2u) << "the cached list";
    EXPECT_EQ(agent().refreshMonitors().size(), 1u);
    EXPECT_EQ(agent().monitors().size(), 1u);
}

TEST_F(AgentSessionTest, StopEndsConnectionsStillWaitingForTheirHello) {
    make();
    agent().start();
    auto stream = TestController::dial(agent().tcpPort());
    ASSERT_TRUE(stream);
    const int64_t due = Clock::ms() + 10000;
    while (agent().openingCount() < 1 && Clock::ms() < due) sleepMs(5);
    ASSERT_EQ(agent().openingCount(), 1);
    const int64_t began = Clock::ms();
    agent().stop();
    EXPECT_LT(Clock::ms() - began, Agent::kHelloWaitMs - 1000) << "the stream is closed, not waited out";
    EXPECT_EQ(agent().openingCount(), 0);
    EXPECT_FALSE(stream->readSome(1, 5000)) << "closed by the host";
}

TEST_F(AgentSessionTest, StopReturnsWhileTheRestoresHang) {
    agentPlatform->configure([](auto& a) {
        a.supportsHdrOff = true;
        a.hdrTurnedOff = true;
        a.supportsLocalMute = true;
        a.holdRestores = true;
    });
    make();
    agent().start();
    {
        std::lock_guard<std::mutex> guard(agent().muteLock);
        agent().muteOn = true;
    }
    const auto began = std::chrono::steady_clock::now();
    agent().stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(took, 2 * Agent::kRestoreWaitMs - 50);
    // A hang guard: the fake holds the restores for 30 s, which a stop that waited for them would
    // take; the rest of the stop gets ample room on a loaded machine.
    EXPECT_LT(took, 2 * Agent::kRestoreWaitMs + 10000);
    EXPECT_TRUE(agentPlatform->waitForCalls("setHdrOff", 1, 5000));
    EXPECT_TRUE(agentPlatform->waitForCalls("setLocalMute", 1, 5000));
    agentPlatform->configure([](auto& a) { a.holdRestores = false; });
}

}  // namespace
}  // namespace qxvell::test
