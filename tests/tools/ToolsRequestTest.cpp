// The viewer side of the tools on sessions of its own making: requests and their replies, the
// viewer's message table, and the sweep of tool connections, terminals and waits.
#include <future>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/RecordingJournal.h"
#include "tools/ToolsFixture.h"

namespace qxvell {
namespace {

using test::ScopedEnv;

class ToolsRequestTest : public test::ToolsFixture {
protected:
    // A tool connection of the device that already holds `s`.
    std::shared_ptr<ToolConn> adopt(const std::shared_ptr<ViewSession>& s, int64_t usedAt = Clock::ms()) {
        std::lock_guard<std::mutex> guard(tools().lock);
        auto conn = std::make_shared<ToolConn>(s->peer + std::to_string(tools().conns.size()), usedAt);
        conn->session = s;
        tools().conns.push_back(conn);
        return conn;
    }
    // The link at the far end of a session's memory stream.
    std::shared_ptr<Link> farLink() {
        const Bytes key(32, 7);
        return Link::init(far.back(), "relay", key, key);
    }
    size_t journalCount(const std::string& prefix) {
        size_t n = 0;
        for (const auto& e : test::journalOf(*host).entries()) n += e.starts_with(prefix);
        return n;
    }
};

TEST_F(ToolsRequestTest, ADeviceIdMustHave32CharactersAndAnUnreachableDeviceSaysSo) {
    make();
    const std::string shortId(31, 'a');
    EXPECT_EQ(tools().request(shortId, Msg::files, "fs1", JSON::Value::object(), 1000),
              JSON::Value::object({{"success", false}, {"message", "设备号不对"}}));
    EXPECT_EQ(journalCount("Viewer.openFileSession"), 0u);
    // The viewer's reason comes back as it is (the host is not started); it is not one a retry
    // could cure, so none follows.
    EXPECT_EQ(tools().request(std::string(kPeer), Msg::files, "fs1", JSON::Value::object(), 1000),
              JSON::Value::object({{"success", false}, {"message", "正在连接服务"}}));
    EXPECT_EQ(journalCount("Viewer.openFileSession"), 1u);
    std::lock_guard<std::mutex> guard(tools().lock);
    ASSERT_EQ(tools().conns.size(), 1u);
    EXPECT_EQ(tools().conns[0]->error, "正在连接服务");
    EXPECT_FALSE(tools().conns[0]->opening);
}

TEST_F(ToolsRequestTest, ARequestGoesOutWithTheServicesRidAndTakesItsReply) {
    make();
    auto s = viewSession();
    s->welcome.set(JSON::Value::object({{"caps", JSON::Value::array({"term1", "fs1"})}}));
    {
        std::lock_guard<std::mutex> guard(tools().lock);
        tools().connFor(kPeer)->session = s;
        tools().nextRid = 40;
    }
    auto answer = std::async(std::launch::async, [&] {
        return tools().request(kPeer, Msg::files, "fs1", JSON::Value::object({{"op", "drives"}, {"rid", 999}}), 30000);
    });
    auto far = farLink();
    auto sent = far->receive(10000);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->kind, Msg::files);
    EXPECT_EQ(*JSON::parseObject(sent->body), JSON::Value::object({{"op", "drives"}, {"rid", 41}}));
    // A pull's end with the same rid is not this request's reply; a reply with the rid is.
    tools().handleViewMessage(*s, Msg::files, JSON::encode(JSON::Value::object({{"op", "done"}, {"rid", 41}})));
    tools().handleViewMessage(*s, Msg::files, JSON::encode(JSON::Value::object({{"rid", 41}, {"items", 1}})));
    tools().handleViewMessage(*s, Msg::files, JSON::encode(JSON::Value::object({{"rid", 41}, {"items", 2}})));
    EXPECT_EQ(answer.get(), JSON::Value::object({{"rid", 41}, {"items", 1}}));
    std::lock_guard<std::mutex> guard(tools().lock);
    EXPECT_TRUE(tools().waits.empty());
    EXPECT_EQ(tools().nextRid, 41);
}

TEST_F(ToolsRequestTest, ADeviceWithoutTheCapabilityGetsNoMessage) {
    make();
    auto s = viewSession();
    s->welcome.set(JSON::Value::object({{"caps", JSON::Value::array({"term1"})}}));
    {
        std::lock_guard<std::mutex> guard(tools().lock);
        tools().connFor(kPeer)->session = s;
    }
    EXPECT_EQ(tools().request(kPeer, Msg::apps, "apps1", JSON::Value::object(), 1000),
              JSON::Value::object({{"success", false}, {"message", "对方的版本太老，先更新"}}));
    EXPECT_EQ(s->link.get()->sentBytes(), 0);
    std::lock_guard<std::mutex> guard(tools().lock);
    EXPECT_EQ(tools().nextRid, 0);
    EXPECT_TRUE(tools().waits.empty());
}

TEST_F(ToolsRequestTest, NoReplyIsATimeoutWhileTheLinkLivesAndABreakOnceItDied) {
    make();
    auto s = viewSession();
    s->welcome.set(JSON::Value::object({{"caps", JSON::Value::array({"apps1"})}}));
    {
        std::lock_guard<std::mutex> guard(tools().lock);
        tools().connFor(kPeer)->session = s;
    }
    EXPECT_EQ(tools().request(kPeer, Msg::apps, "apps1", JSON::Value::object(), 200),
              JSON::Value::object({{"success", false}, {"message", "对方没有回应"}}));

    // A link that dies during a long wait ends it long before its time.
    auto answer = std::async(std::launch::async, [&] {
        return tools().request(kPeer, Msg::apps, "apps1", JSON::Value::object({{"op", "list"}}), 90000);
    });
    auto far = farLink();
    ASSERT_TRUE(far->receive(10000));  // the timed-out request
    ASSERT_TRUE(far->receive(10000));  // this one
    const int64_t start = Clock::ms();
    s->link.get()->close();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(Clock::ms() - start, 30000);
    EXPECT_EQ(answer.get(), JSON::Value::object({{"success", false}, {"message", "连接断了"}}));
}

TEST_F(ToolsRequestTest, TheViewerTableMatchesRepliesBySessionKindAndId) {
    make();
    auto s = viewSession();
    auto other = viewSession();
    auto power = tools().addWait(s, Msg::command, 12);
    auto apps = tools().addWait(s, Msg::apps, 12);
    auto elsewhere = tools().addWait(other, Msg::command, 12);
    // The id of a power reply is decimal text; an id of another kind or session answers nothing.
    tools().handleViewMessage(*s, Msg::command, JSON::encode(JSON::Value::object({{"id", "12"}, {"ok", true}})));
    tools().handleViewMessage(*s, Msg::command, Bytes{});
    tools().handleViewMessage(*s, Msg::command, Bytes{'[', ']'});
    EXPECT_EQ(tools().awaitReply(power, 1000), JSON::Value::object({{"id", "12"}, {"ok", true}}));
    EXPECT_FALSE(tools().awaitReply(apps, 50));
    EXPECT_FALSE(tools().awaitReply(elsewhere, 50));
    tools().handleViewMessage(*s, Msg::apps, JSON::encode(JSON::Value::object({{"rid", 12.9}})));
    EXPECT_EQ(tools().awaitReply(apps, 1000), JSON::Value::object({{"rid", 12.9}}));
    for (auto& w : {power, apps, elsewhere}) tools().removeWait(w);

    // Terminal opens answer by "id"; a replay notice only marks or tells its terminal.
    auto open = tools().addWait(s, Msg::termOpen, 3);
    auto term = std::make_shared<ToolTerm>();
    term->session = s;
    term->termId = 3;
    term->tid = "t3";
    term->window = "term-1";
    {
        std::lock_guard<std::mutex> guard(tools().lock);
        tools().terms.push_back(term);
    }
    tools().handleViewMessage(*s, Msg::termOpen, JSON::encode(JSON::Value::object({{"id", 3}, {"replayDone", true}})));
    EXPECT_FALSE(tools().awaitReply(open, 50));
    const auto events = platform->eventsNamed("term-replay-done");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].window, "term-1");
    EXPECT_EQ(events[0].payload, JSON::Value::object({{"tid", "t3"}}));
    {
        std::lock_guard<std::mutex> guard(tools().lock);
        term->held = true;
    }
    tools().handleViewMessage(*s, Msg::termOpen, JSON::encode(JSON::Value::object({{"id", 3}, {"replayDone", 1}})));
    EXPECT_EQ(platform->eventsNamed("term-replay-done").size(), 1u);
    {
        std::lock_guard<std::mutex> guard(tools().lock);
        EXPECT_TRUE(term->replayDone);
    }
    tools().handleViewMessage(*s, Msg::termOpen, JSON::encode(JSON::Value::object({{"id", 3}, {"ok", true}})));
    EXPECT_EQ(tools().awaitReply(open, 1000), JSON::Value::object({{"id", 3}, {"ok", true}}));
    tools().removeWait(open);
}

TEST_F(ToolsRequestTest, TheSweepClosesIdleConnectionsOnlyAndForgetsDeadOnes) {
    ScopedEnv idle("QXVELL_TOOLS_IDLE_MS", "500");
    make();
    const int64_t old = Clock::ms() - 10000;
    auto idleConn = adopt(viewSession(), old);
    auto waiting = viewSession();
    auto waitingConn = adopt(waiting, old);
    auto wait = tools().addWait(waiting, Msg::files, 1);
    auto terminal = viewSession();
    auto terminalConn = adopt(terminal, old);
    auto tunnel = viewSession();
    auto tunnelConn = adopt(tunnel, old);
    auto dead = viewSession();
    auto deadWait = tools().addWait(dead, Msg::apps, 2);
    auto deadConn = adopt(dead, old);
    auto opening = viewSession();
    auto openingConn = adopt(opening, old);
    auto idleSession = idleConn->session;
    {
        std::lock_guard<std::mutex> guard(tools().lock);
        openingConn->opening = true;
        auto t = std::make_shared<ToolTerm>();
        t->session = terminal;
        t->tid = "live";
        tools().terms.push_back(t);
        auto gone = std::make_shared<ToolTerm>();
        gone->session = dead;
        gone->tid = "gone";
        gone->window = "term-9";
        tools().terms.push_back(gone);
    }
    {
        auto& tunnels = *host->tunnels();
        std::lock_guard<std::mutex> guard(tunnels.lock);
        auto chan = std::make_shared<TunChan>(1, "", "tcp", "127.0.0.1", 80, nullptr);
        chan->owner = tunnel->link.get();
        tunnels.chans.push_back(chan);
    }
    dead->link.get()->close();
    opening->link.get()->close();

    tools().start();
    // The waiter on the dead session is woken by the sweep (its own check would take as long).
    EXPECT_FALSE(tools().awaitReply(deadWait, 60000));
    const int64_t due = Clock::ms() + 20000;
    // A pass closes the idle link first and tells the dead terminal's window after.
    while (Clock::ms() < due && (idleSession->link.get()->isAlive() || platform->eventsNamed("term-exit").empty())) {
        sleepMs(10);
    }
    EXPECT_FALSE(idleSession->link.get()->isAlive());
    EXPECT_FALSE(idleSession->wanted);

    std::lock_guard<std::mutex> guard(tools().lock);
    EXPECT_FALSE(idleConn->session);
    for (auto& conn : {waitingConn, terminalConn, tunnelConn}) {
        ASSERT_TRUE(conn->session);
        EXPECT_TRUE(conn->session->link.get()->isAlive());
    }
    EXPECT_FALSE(deadConn->session);
    EXPECT_EQ(openingConn->session, opening);
    ASSERT_EQ(tools().terms.size(), 1u);
    EXPECT_EQ(tools().terms[0]->tid, "live");
    const auto exits = platform->eventsNamed("term-exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].window, "term-9");
    EXPECT_EQ(exits[0].payload, JSON::Value::object({{"tid", "gone"}, {"code", -1}, {"error", "连接断了"}}));
    (void)wait;
}

}  // namespace
}  // namespace qxvell
