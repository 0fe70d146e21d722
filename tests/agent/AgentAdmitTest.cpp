// Admission of new sessions: the 12-session limit, the per-controller limit of view sessions,
// the eviction of a stale one, and the one hold of the lock that keeps concurrent requests within
// both limits.
#include <thread>

#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

using State = AgentSession::State;
const std::string kPeer(32, 'a');
const std::string kOther(32, 'b');

std::string sidOf(int n) {
    char text[17];
    std::snprintf(text, sizeof text, "%016x", n);
    return text;
}

class AgentAdmitTest : public AgentFixture {
protected:
    size_t notClosed() {
        std::lock_guard<std::mutex> guard(agent().lock);
        return size_t(std::count_if(agent().sessions.begin(), agent().sessions.end(),
                                    [](const auto& s) { return s->state != State::closed; }));
    }
    bool listed(const std::shared_ptr<AgentSession>& session) {
        std::lock_guard<std::mutex> guard(agent().lock);
        return std::find(agent().sessions.begin(), agent().sessions.end(), session) != agent().sessions.end();
    }
    int next_ = 1;
    std::shared_ptr<AgentSession> fresh(const std::string& peer, const std::string& mode) {
        return std::make_shared<AgentSession>(sidOf(next_++), peer, mode, Bytes(32, 1), Bytes(32, 2));
    }
};

TEST_F(AgentAdmitTest, CountsSessionsThatAreNotClosedAndViewSessionsPerController) {
    struct Case {
        const char* name;
        int displays;
        int othersOpen, othersClosed, peerViews, peerFiles;
        std::string mode;
        bool refused;
        const char* log;
    };
    const Case cases[] = {
        {"eleven open sessions", 1, 11, 0, 0, 0, "view", false, ""},
        {"twelve open sessions, a view", 1, 12, 0, 0, 0, "view", true, "[被控] 会话满了（12 条），拒绝"},
        {"twelve open sessions, a file", 1, 12, 0, 0, 0, "file", true, "[被控] 会话满了（12 条），拒绝"},
        {"closed sessions do not count", 1, 11, 5, 0, 0, "view", false, ""},
        {"one display: a third view", 1, 0, 0, 2, 0, "view", false, ""},
        {"one display: a fourth view", 1, 0, 0, 3, 0, "view", true,
         "[被控] 同一台控制端看画面的会话太多了（已经 3 条，屏数 + 2 = 3），拒绝"},
        {"file sessions do not count as views", 1, 0, 0, 2, 4, "view", false, ""},
        {"a file session past the view limit", 1, 0, 0, 3, 0, "file", false, ""},
        {"two displays: a fourth view", 2, 0, 0, 3, 0, "view", false, ""},
        {"two displays: a fifth view", 2, 0, 0, 4, 0, "view", true,
         "[被控] 同一台控制端看画面的会话太多了（已经 4 条，屏数 + 2 = 4），拒绝"},
        {"no display counts as one", 0, 0, 0, 3, 0, "view", true,
         "[被控] 同一台控制端看画面的会话太多了（已经 3 条，屏数 + 2 = 3），拒绝"},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agentPlatform->configure([&](auto& a) {
            a.monitors.clear();
            for (int i = 0; i < c.displays; ++i) {
                a.monitors.push_back(MonitorInfo{i, i * 1920, 0, 1920, 1080, i == 0, "d", 60, uint32_t(i + 1), false, ""});
            }
        });
        agent().refreshMonitors();
        {
            std::lock_guard<std::mutex> guard(agent().lock);
            agent().sessions.clear();
        }
        for (int i = 0; i < c.othersOpen; ++i) addPending(sidOf(100 + i), kOther, "view");
        for (int i = 0; i < c.othersClosed; ++i) addPending(sidOf(200 + i), kOther)->state = State::closed;
        for (int i = 0; i < c.peerViews; ++i) addPending(sidOf(300 + i), kPeer, "view");
        for (int i = 0; i < c.peerFiles; ++i) addPending(sidOf(400 + i), kPeer, "file");
        const size_t before = logText().size();

        auto session = fresh(kPeer, c.mode);
        EXPECT_EQ(agent().admit(kPeer, c.mode, session), c.refused);
        EXPECT_EQ(listed(session), !c.refused);
        const std::string logged = logText().substr(before);
        if (*c.log) {
            EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged.find("[被控]"), std::string::npos) << logged;
        }
        if (!c.refused) {
            // The admitted session took the place of the closed ones.
            std::lock_guard<std::mutex> guard(agent().lock);
            for (const auto& s : agent().sessions) EXPECT_NE(s->state, State::closed);
            EXPECT_EQ(agent().sessions.back(), session);
        }
    }
}

TEST_F(AgentAdmitTest, AFullControllerEvictsItsMostSilentStaleViewSession) {
    make();
    agent().running = true;
    const int64_t now = Clock::ms();
    // Three live view sessions of one controller on a host with one display.
    std::vector<std::shared_ptr<AgentSession>> views;
    for (int i = 0; i < 3; ++i) {
        auto s = addPending(sidOf(10 + i), kPeer);
        s->createdAt = now - 60000;
        live(s);
        views.push_back(s);
    }
    auto& victimController = *controllers[1];
    // Heard from 20 s, 30 s and 5 s ago: the second is the most silent.
    views[0]->heardAt = now - 20000;
    views[1]->heardAt = now - 30000;
    views[2]->heardAt = now - 5000;

    // Another controller's stale session is not this controller's to evict.
    EXPECT_EQ(agent().evictStale(kOther), "");
    auto session = fresh(kPeer, "view");
    EXPECT_FALSE(agent().admit(kPeer, "view", session));
    EXPECT_EQ(stateOf(views[1]), State::closed);
    EXPECT_EQ(stateOf(views[0]), State::live);
    EXPECT_EQ(stateOf(views[2]), State::live);
    EXPECT_TRUE(victimController.waitEnded(10000));
    EXPECT_NE(logText().find("[被控] 同一台控制端看画面的会话满了（3 条），收掉一条收不到对方消息的旧会话，收下新的"),
              std::string::npos);

    // Now full again (two live, one pending): the remaining stale one goes next, then none is left.
    EXPECT_FALSE(agent().admit(kPeer, "view", fresh(kPeer, "view")));
    EXPECT_EQ(stateOf(views[0]), State::closed);
    EXPECT_TRUE(agent().admit(kPeer, "view", fresh(kPeer, "view")));
    EXPECT_EQ(stateOf(views[2]), State::live);
}

TEST_F(AgentAdmitTest, YoungOrRecentlyHeardSessionsAreNotStale) {
    make();
    agent().running = true;
    struct Case {
        const char* name;
        int64_t age, silence;
        bool evicted;
    };
    // The check reads the clock itself: each case sets its ages just before it, and the young
    // ones keep a second to spare for a loaded machine.
    const Case cases[] = {
        {"old and silent", 15000, 15000, true},
        {"old but heard 14 s ago", 60000, 14000, false},
        {"silent but only 14 s old", 14000, 60000, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = addPending(sidOf(50 + n++), kPeer);
        live(s);
        {
            std::lock_guard<std::mutex> guard(agent().lock);
            const int64_t now = Clock::ms();
            s->createdAt = now - c.age;
            s->heardAt = now - c.silence;
        }
        EXPECT_EQ(agent().evictStale(kPeer), c.evicted ? "收不到对方消息" : "");
        EXPECT_EQ(stateOf(s), c.evicted ? State::closed : State::live);
        if (!c.evicted) {
            std::lock_guard<std::mutex> guard(agent().lock);
            s->link->close();
        }
        ASSERT_TRUE(waitState(s, State::closed));
    }
}

TEST_F(AgentAdmitTest, ConcurrentAdmissionsNeverExceedEitherLimit) {
    make();
    struct Case {
        const char* name;
        bool samePeer;
        std::string mode;
        size_t admitted;
    };
    const Case cases[] = {
        {"twenty controllers", false, "file", 12},
        {"one controller, one display", true, "view", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> guard(agent().lock);
            agent().sessions.clear();
        }
        std::vector<std::shared_ptr<AgentSession>> made;
        for (int i = 0; i < 20; ++i) made.push_back(fresh(c.samePeer ? kPeer : sidOf(i) + sidOf(i), c.mode));
        std::atomic<int> ready{0};
        std::atomic<size_t> admitted{0};
        std::vector<std::thread> threads;
        for (auto& s : made) {
            threads.emplace_back([&, s] {
                ++ready;
                while (ready.load() < 20) std::this_thread::yield();
                if (!agent().admit(s->peer, s->mode, s)) ++admitted;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(admitted.load(), c.admitted);
        EXPECT_EQ(notClosed(), c.admitted);
    }
}

}  // namespace
}  // namespace qxvell::test
