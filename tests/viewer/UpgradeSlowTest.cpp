// A relayed view session of A to B moving to a direct path in the background, through the
// in-process services, with the upgrade interval shortened to 200 ms.
#include <cstdlib>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "support/ThreadNames.h"
#include "viewer/ViewRunFixture.h"

namespace qxvell::test {
namespace {

// The answer to the first connect offers nothing direct: no LAN address, no punch candidate.
JSON::Value relayOnly() {
    return JSON::Value::object({{"lan", JSON::Value::array()},
                                {"tcp", 0},
                                {"udp", ""},
                                {"udp6", ""},
                                {"udp_port", 0},
                                {"v6", JSON::Value::array()},
                                {"punch", JSON::Value::object()}});
}

class UpgradeSlowTest : public ViewRunTest {
protected:
    void SetUp() override {
        ::setenv("QXVELL_UPGRADE_MS", "200", 1);
        ViewRunTest::SetUp();
    }
    void TearDown() override {
        // No attempt may still run against hosts that go away: the slot is held from when the
        // last one ends, so that no thread that has not yet seen its session closed begins one.
        viewerA().closeAll();
        waitFor([&] { return claim(); });
        ViewRunTest::TearDown();
        ::unsetenv("QXVELL_UPGRADE_MS");
    }
    bool busy() {
        std::lock_guard<std::mutex> guard(viewerA().upBusyLock);
        return viewerA().upBusy;
    }
    // Takes the viewer's single attempt slot when no attempt holds it: none runs until setBusy(false).
    bool claim() {
        std::lock_guard<std::mutex> guard(viewerA().upBusyLock);
        if (held_) return true;
        if (viewerA().upBusy) return false;
        viewerA().upBusy = held_ = true;
        return true;
    }
    void setBusy(bool on) {
        std::lock_guard<std::mutex> guard(viewerA().upBusyLock);
        viewerA().upBusy = held_ = on;
    }
    void allowPaths(bool on) {
        viewerA().setAllowLan(on);
        viewerA().setAllowP2p(on);
    }
    // A relayed live session of A to B; no attempt starts before the paths are allowed again.
    std::shared_ptr<ViewSession> openRelayed() {
        allowPaths(false);
        rv().setRouteFields(relayOnly(), std::nullopt);
        auto session = openB(JSON::Value::object());
        EXPECT_TRUE(session);
        if (!session) return nullptr;
        EXPECT_EQ(session->state.load(), ViewSession::State::live) << session->error();
        EXPECT_EQ(session->path(), "relay");
        const std::string sid = session->sid();
        EXPECT_TRUE(waitFor([&] { return !reportsFor(sid).empty(); })) << "the first connect's report";
        return session;
    }
    std::string upNote(ViewSession& session) {
        std::lock_guard<std::mutex> guard(session.fieldLock);
        return session.upNoteValue;
    }
    std::vector<JSON::Value> reportsFor(const std::string& sid) {
        std::vector<JSON::Value> out;
        for (const auto& p : reportsOfA()) {
            if (JSON::string(p, "sid", "") == sid) out.push_back(p);
        }
        return out;
    }
    // The path report A sent for `sid`, once the services have it.
    JSON::Value lastReportFor(const std::string& sid) {
        waitFor([&] { return !reportsFor(sid).empty(); });
        const auto reports = reportsFor(sid);
        return reports.empty() ? JSON::Value::object() : reports.back();
    }
    bool held_ = false;  // the test holds the attempt slot; under upBusyLock
    int64_t closesOfA() { return rv().received(pair->a().deviceId, "close"); }
    int64_t connectsOfA() { return rv().received(pair->a().deviceId, "connect"); }
};

TEST_F(UpgradeSlowTest, ARelayedSessionMovesToTheLanAndKeepsEverythingElse) {
    pair->b().agentPlatform->configure([](auto& a) { a.supportsHdrOff = true; });
    auto session = openRelayed();
    ASSERT_TRUE(session);
    const std::string oldSid = session->sid();
    const int64_t slot = session->slot;
    ASSERT_TRUE(waitFor([&] { return !reportsFor(oldSid).empty(); }));
    EXPECT_EQ(JSON::string(reportsFor(oldSid).front(), "via", ""), "relay");
    EXPECT_TRUE(session->relayGrant);

    // Frames over the relay first.
    auto first = pair->b().agentPlatform->waitForStream(1, 20000);
    ASSERT_TRUE(first);
    const auto push = [](FakeScreenStream& stream, uint32_t i) {
        EncodedFrame frame(Bytes(200, uint8_t(i)), true, i == 0, 1280, 720, 1000 + i * 33, 1);
        stream.push(std::move(frame));
    };
    for (uint32_t i = 0; i < 5; ++i) push(*first, i);
    ASSERT_TRUE(waitFor([&] { return sink->count(Msg::video) >= 5; }));

    // The state the host must hear again on the new link.
    session->autoOff = true;
    session->hdrOff = true;
    session->privacyOn = true;
    session->controlled = true;
    const int64_t closesBefore = closesOfA();
    rv().setRouteFields(relayOnly(), JSON::Value::object({{"lan", JSON::Value::array({"127.0.0.1"})}, {"tcp", agentPort()}}));
    allowPaths(true);

    ASSERT_TRUE(waitFor([&] { return session->upgrades.load() == 1; })) << upNote(*session);
    ASSERT_TRUE(waitFor([&] { return session->state == ViewSession::State::live; }));
    EXPECT_EQ(session->path(), "lan");
    EXPECT_EQ(session->note(), "");
    EXPECT_EQ(upNote(*session), "");
    EXPECT_FALSE(session->relayGrant);
    EXPECT_EQ(session->slot, slot);
    EXPECT_GE(session->upTries.load(), 1);
    EXPECT_EQ(viewerA().sessionAt(slot), session);
    const std::string newSid = session->sid();
    EXPECT_NE(newSid, oldSid);
    EXPECT_EQ(JSON::string(lastReportFor(newSid), "via", ""), "lan");
    EXPECT_TRUE(waitFor([&] { return closesOfA() > closesBefore; })) << "the relayed id is closed";

    // B's new session got the display state and control; its old one has ended.
    std::shared_ptr<AgentSession> onB;
    ASSERT_TRUE(waitFor([&] {
        onB = sessionOfB("view");
        if (!onB || !onB->privacyOptOut || !onB->hdrOff || !onB->privacy) return false;
        std::lock_guard<std::mutex> guard(pair->hostB().agent()->lock);
        return onB->controlling;
    }));
    ASSERT_TRUE(waitFor([&] {
        Agent& agent = *pair->hostB().agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        int live = 0;
        for (const auto& s : agent.sessions) live += s->state == AgentSession::State::live && s->mode == "view";
        return live == 1;
    }));

    // Frames keep reaching the page over the new link.
    auto second = pair->b().agentPlatform->waitForStream(2, 20000);
    ASSERT_TRUE(second);
    const size_t before = sink->count(Msg::video);
    for (uint32_t i = 0; i < 5; ++i) push(*second, i);
    EXPECT_TRUE(waitFor([&] { return sink->count(Msg::video) >= before + 5; }));
}

TEST_F(UpgradeSlowTest, AnUpgradeAnsweredWithPunchCandidatesOnlyGoesPeerToPeer) {
    auto session = openRelayed();
    ASSERT_TRUE(session);
    rv().setRouteFields(relayOnly(), JSON::Value::object({{"lan", JSON::Value::array()}, {"tcp", 0}}));
    allowPaths(true);
    // A hang guard only: a punch that a loaded machine lets run out is tried again.
    ASSERT_TRUE(waitFor([&] { return session->upgrades.load() == 1; }, 120000)) << upNote(*session);
    ASSERT_TRUE(waitFor([&] { return session->state == ViewSession::State::live; }));
    EXPECT_EQ(session->path(), "p2p");
    EXPECT_EQ(JSON::string(lastReportFor(session->sid()), "via", ""), "p2p");
}

TEST_F(UpgradeSlowTest, FailedAttemptsLeaveTheRelayedSessionRunning) {
    struct Case {
        const char* name;
        std::optional<JSON::Value> up;
        std::optional<std::pair<std::string, std::string>> refusal;
        const char* note;
        bool pathReport;  // a "path" report "via" "relay"
        bool closes;      // the new id is closed
    };
    const Case cases[] = {
        {"relay only", JSON::Value::object({{"net", "relay"}}), std::nullopt, "这个会话只走中继", false, true},
        {"refused", std::nullopt, std::make_pair(std::string("quota"), std::string()), "会合服务：quota", false,
         false},
        {"bad pub", JSON::Value::object({{"pub", "zz"}}), std::nullopt, "密钥协商失败", false, true},
        {"no candidate", relayOnly(), std::nullopt, "对方没有可以打洞的地址", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = openRelayed();
        ASSERT_TRUE(session);
        const size_t reportsBefore = reportsOfA().size();
        const int64_t closesBefore = closesOfA();
        rv().setRouteFields(relayOnly(), c.up);
        rv().setRefusal(c.refusal);
        setBusy(false);
        allowPaths(true);
        // Once an attempt has ended the slot is taken: a loop that saw the paths allowed before
        // they were switched off again would otherwise start one more, into the next case.
        ASSERT_TRUE(waitFor([&] { return session->upTries.load() >= 1 && claim(); }));
        allowPaths(false);
        rv().setRefusal(std::nullopt);
        EXPECT_EQ(upNote(*session), c.note);
        EXPECT_EQ(session->state.load(), ViewSession::State::live);
        EXPECT_EQ(session->path(), "relay");
        EXPECT_EQ(session->upgrades.load(), 0);
        if (c.pathReport) {
            // The report goes to the services on its own after the attempt ends.
            waitFor([&] {
                const auto sent = reportsOfA();
                for (size_t i = reportsBefore; i < sent.size(); ++i) {
                    if (JSON::string(sent[i], "why", "") == c.note) return true;
                }
                return false;
            });
        }
        const auto reports = reportsOfA();
        bool relayReport = false;
        for (size_t i = reportsBefore; i < reports.size(); ++i) {
            EXPECT_EQ(JSON::string(reports[i], "via", ""), "relay");
            relayReport = relayReport || JSON::string(reports[i], "why", "") == c.note;
        }
        EXPECT_EQ(relayReport, c.pathReport);
        if (!c.pathReport) {
            EXPECT_EQ(reports.size(), reportsBefore);
        }
        if (c.closes) {
            EXPECT_TRUE(waitFor([&] { return closesOfA() > closesBefore; }));
        }
        viewerA().close(pair->b().deviceId, -1, true);
        ASSERT_TRUE(waitFor([&] { return !session->busy; }));
    }
}

TEST_F(UpgradeSlowTest, NoCredentialsMeansNoMessageToTheServices) {
    auto session = openRelayed();
    ASSERT_TRUE(session);
    const int64_t connectsBefore = connectsOfA();
    // An expired guest grant for B.
    {
        std::lock_guard<std::recursive_mutex> guard(viewerA().lock);
        viewerA().guests[pair->b().deviceId] = JSON::Value::object(
            {{"key", std::string(64, 'a')}, {"grant", "g"}, {"expires_at", Clock::unixSeconds() - 1}});
    }
    allowPaths(true);
    ASSERT_TRUE(waitFor([&] { return session->upTries.load() >= 2 && !busy(); }));
    allowPaths(false);
    {
        std::lock_guard<std::recursive_mutex> guard(viewerA().lock);
        viewerA().guests.erase(pair->b().deviceId);
    }
    // B gone from the online list: counted, not attempted.
    const int64_t tries = session->upTries.load();
    Rendezvous& rvA = *pair->hostA().rendezvous();
    {
        std::lock_guard<std::mutex> guard(rvA.lock);
        rvA.online.clear();
    }
    allowPaths(true);
    ASSERT_TRUE(waitFor([&] { return session->upTries.load() >= tries + 1 && !busy(); }));
    allowPaths(false);
    ASSERT_TRUE(waitFor([&] { return !busy(); }));
    EXPECT_EQ(connectsOfA(), connectsBefore);
    EXPECT_EQ(upNote(*session), "");
    EXPECT_EQ(session->path(), "relay");
}

TEST_F(UpgradeSlowTest, EightAttemptsEndTheThreadAndAReconnectStartsAgain) {
    auto session = openRelayed();
    ASSERT_TRUE(session);
    rv().setRouteFields(relayOnly(), relayOnly());
    allowPaths(true);
    ASSERT_TRUE(waitFor([&] { return session->upTries.load() >= 8 && !busy(); }));
    // Ten intervals and more: no ninth attempt on this link.
    const int64_t connects = connectsOfA();
    sleepMs(3000);
    EXPECT_EQ(session->upTries.load(), 8);
    EXPECT_EQ(connectsOfA(), connects);
    EXPECT_EQ(session->state.load(), ViewSession::State::live);
    EXPECT_EQ(session->path(), "relay");

    // The link reconnects (over the relay again): a fresh count, while upTries goes on.
    const int64_t gen = session->linkGen.load();
    ASSERT_TRUE(breakB("view"));
    ASSERT_TRUE(waitFor([&] { return session->linkGen.load() > gen && session->state == ViewSession::State::live; }));
    EXPECT_TRUE(waitFor([&] { return session->upTries.load() > 8; }));
}

TEST_F(UpgradeSlowTest, TheHostsStopWaitsForAnAttemptInTheMiddleOfItsHandshake) {
    // A direct path that takes the connection and never answers keeps the attempt waiting for
    // the welcome while the host stops.
    auto silent = TcpListener::listenIPv4(0, true);
    ASSERT_TRUE(silent);
    auto session = openRelayed();
    ASSERT_TRUE(session);
    rv().setRouteFields(relayOnly(),
                        JSON::Value::object({{"lan", JSON::Value::array({"127.0.0.1"})}, {"tcp", silent->port()}}));
    allowPaths(true);
    auto held = silent->accept(60000);
    ASSERT_TRUE(held) << upNote(*session);
    ASSERT_GT(test::threadsNamed("view-upgrade"), 0u);
    pair->hostA().stop();
    EXPECT_EQ(test::threadsNamed("view-upgrade"), 0u) << "the upgrade thread outlived its host's stop";
}

TEST_F(UpgradeSlowTest, ASecondSessionWaitsWhileAnAttemptRuns) {
    setBusy(true);  // an attempt of another session is running
    auto session = openRelayed();
    ASSERT_TRUE(session);
    const int64_t connects = connectsOfA();
    rv().setRouteFields(relayOnly(), JSON::Value::object({{"lan", JSON::Value::array({"127.0.0.1"})}, {"tcp", agentPort()}}));
    allowPaths(true);
    sleepMs(1500);
    EXPECT_EQ(session->upTries.load(), 0) << "waiting counts no attempt";
    EXPECT_EQ(connectsOfA(), connects);
    setBusy(false);
    ASSERT_TRUE(waitFor([&] { return session->upgrades.load() == 1; })) << upNote(*session);
    EXPECT_EQ(session->upTries.load(), 1);
}

}  // namespace
}  // namespace qxvell::test
