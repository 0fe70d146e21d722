// Input on the host: filtering, merging of piled-up moves, click pacing and per-display routing.
#include <condition_variable>
#include <mutex>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Thread.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

const MonitorInfo kFirst{0, 0, 0, 1920, 1080, true, "Test display", 60, 1, false, ""};
const MonitorInfo kSecond{1, 1920, 0, 1280, 1024, false, "Second", 60, 2, false, ""};

class AgentInputTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        agentPlatform->configure([](auto& a) { a.monitors = {kFirst, kSecond}; });
        make();
        session = std::make_shared<AgentSession>("0123456789abcdef", "p", "view", Bytes(32, 1), Bytes(32, 2));
    }
    // Queues the batches, closes the queue and runs the inject loop over them on this thread.
    void injectAll(std::initializer_list<Bytes> batches) {
        for (const auto& b : batches) ASSERT_TRUE(session->inputQueue.push(b));
        session->inputQueue.close();
        agent().injectLoop(session);
    }
    std::vector<FakeAgentPlatform::Call> injections() { return agentPlatform->callsNamed("inject"); }

    std::shared_ptr<AgentSession> session;
};

TEST_F(AgentInputTest, GamepadRecordsAreFilteredOut) {
    const Bytes move = record(2, 0, 0, 5, 6);
    const Bytes pad = record(10, 0, 1);
    const Bytes thirteen = concat({move, Bytes{9}});
    EXPECT_EQ(Agent::filterInput(thirteen), thirteen) << "kept whole, tail and all";
    EXPECT_EQ(Agent::filterInput(concat({pad, move})), move);
    EXPECT_EQ(Agent::filterInput(concat({move, record(11, 0, 0), move, Bytes{1, 2}})), concat({move, move}));
    EXPECT_TRUE(Agent::filterInput(pad).empty());
}

TEST_F(AgentInputTest, ClicksArePacedAndOthersAreNot) {
    const Bytes move = record(2, 0, 0, 100, 100);
    const Bytes press1 = record(4, 1, 1), release1 = record(4, 0, 1), release2 = record(4, 0, 2);
    using Plan = std::vector<std::pair<size_t, int64_t>>;
    EXPECT_EQ(Agent::inputPacing(concat({move, press1, release1})), (Plan{{12, 16}, {24, 40}}));
    EXPECT_EQ(Agent::inputPacing(concat({move, press1, release1, press1, release1})), (Plan{{12, 16}, {24, 40}, {48, 40}}));
    EXPECT_EQ(Agent::inputPacing(concat({move, press1, release2})), Plan{}) << "another button's release";
    EXPECT_EQ(Agent::inputPacing(concat({release1, press1})), Plan{});
    EXPECT_EQ(Agent::inputPacing(concat({press1, release1})), (Plan{{12, 40}}));
    // Only whole records count: a press cut short by the end of the batch has no release.
    const Bytes cut = concat({move, press1, Bytes(11, 4)});
    EXPECT_EQ(Agent::inputPacing(cut), Plan{});
}

TEST_F(AgentInputTest, AClickIsReplayedAsThreeInjectionsWithPauses) {
    agent().applyInputBatch(concat({record(2, 0, 0, 100, 100), record(4, 1, 1), record(4, 0, 1)}), *session);
    const auto calls = injections();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_GE(calls[1].at - calls[0].at, 16);
    EXPECT_GE(calls[2].at - calls[1].at, 40);
    EXPECT_EQ(agentPlatform->injected().size(), 3u);
}

TEST_F(AgentInputTest, PiledUpMovesAreMerged) {
    std::vector<Bytes> moves;
    for (int i = 0; i < 10; ++i) moves.push_back(record(2, 0, 0, i, i));
    for (const auto& m : moves) ASSERT_TRUE(session->inputQueue.push(m));
    session->inputQueue.close();
    agent().injectLoop(session);
    EXPECT_EQ(agentPlatform->injected(), std::vector<Bytes>{moves.back()});

    agentPlatform = std::make_shared<FakeAgentPlatform>();
    SetUp();
    injectAll({record(3, 0, 0, 5, -3), record(3, 0, 0, 2, 4)});
    EXPECT_EQ(agentPlatform->injected(), std::vector<Bytes>{record(3, 0, 0, 7, 1)});

    // An absolute move behind a relative one is not merged with it, and order is kept.
    agentPlatform = std::make_shared<FakeAgentPlatform>();
    SetUp();
    injectAll({record(3, 0, 0, 1, 1), record(2, 0, 0, 9, 9), record(2, 0, 0, 8, 8), record(4, 1, 1), record(3, 0, 0, 1, 0),
               record(3, 0, 0, -3, 0)});
    EXPECT_EQ(agentPlatform->injected(),
              (std::vector<Bytes>{record(3, 0, 0, 1, 1), record(2, 0, 0, 8, 8), record(4, 1, 1), record(3, 0, 0, -2, 0)}));
}

// A text the host types slowly does not hold the pointer: a move sent behind it is injected while
// the text still waits, and keys, clicks and the moves behind a click keep their order after it.
TEST_F(AgentInputTest, PointerMovesGoPastALongTextAndTheRestKeepsItsOrder) {
    std::mutex mutex;
    std::condition_variable changed;
    bool typed = false;
    agentPlatform->configure([&](auto& a) {
        a.injectHook = [&](ByteView records) {
            if (records.empty() || records[0] != 9) return;
            std::unique_lock<std::mutex> guard(mutex);
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return typed; });
        };
    });
    const Bytes text = concat({record(9, 0, 0x4E2D), record(9, 0, 0x6587)});
    const Bytes move = record(2, 0, 0, 10, 10), key = record(1, 1, 65), press = record(4, 1, 1),
                later = record(2, 0, 0, 20, 20);
    for (const auto& b : {text, move, key}) ASSERT_TRUE(session->inputQueue.push(b));
    NamedThread loop("test-inject", [&] { agent().injectLoop(session); });

    // The text's call blocks before its records count; the move's arrive meanwhile.
    for (int i = 0; i < 2000 && agentPlatform->injected().empty(); ++i) sleepMs(5);
    EXPECT_EQ(agentPlatform->injected(), std::vector<Bytes>{move}) << "the move went past the waiting text";

    for (const auto& b : {press, later}) ASSERT_TRUE(session->inputQueue.push(b));
    for (int i = 0; i < 1000 && session->inputQueue.count() > 0; ++i) sleepMs(5);
    {
        std::lock_guard<std::mutex> guard(mutex);
        typed = true;
    }
    changed.notify_all();
    session->inputQueue.close();
    loop.join();
    agentPlatform->configure([](auto& a) { a.injectHook = nullptr; });
    EXPECT_EQ(agentPlatform->injected(), (std::vector<Bytes>{move, record(9, 0, 0x4E2D), record(9, 0, 0x6587), key, press, later}));
}

TEST_F(AgentInputTest, AbsoluteMovesGoToTheDisplayTheyName) {
    const auto routed = Agent::routeInput(concat({record(2, 0, 2, 1, 1), record(2, 0, 9, 2, 2), record(4, 1, 1)}), kFirst,
                                          {kFirst, kSecond});
    ASSERT_EQ(routed.size(), 2u);
    EXPECT_EQ(routed[0].monitor, kSecond);
    EXPECT_EQ(routed[0].records, record(2, 0, 2, 1, 1));
    EXPECT_EQ(routed[1].monitor, kFirst) << "an unknown display is the session's";
    EXPECT_EQ(routed[1].records, concat({record(2, 0, 9, 2, 2), record(4, 1, 1)}));

    // Without a routed move the stretch goes whole, tail included.
    const Bytes plain = concat({record(2, 0, 0, 1, 1), Bytes{1}});
    EXPECT_EQ(Agent::routeInput(plain, kSecond, {kFirst, kSecond}), (std::vector<Agent::InputStretch>{{kSecond, plain}}));

    agent().applyInputBatch(record(2, 0, 2, 3, 3), *session);
    const auto calls = injections();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, JSON::Value::array({12, 1}));
}

TEST_F(AgentInputTest, ARefusedBatchReleasesEverythingBeforeTheNextOne) {
    SendQueue queue;
    for (size_t i = 0; i < SendQueue::defaultCapacity; ++i) ASSERT_TRUE(queue.push(Bytes{1}));
    EXPECT_FALSE(queue.push(Bytes{1})) << "full at 512";
    queue.close();
    EXPECT_FALSE(queue.push(Bytes{1}));
    EXPECT_TRUE(queue.pop(0)) << "a closed queue still hands out what it holds";

    session->inputDropped = true;
    agent().applyInputBatch(record(4, 1, 1), *session);
    agent().applyInputBatch(record(4, 0, 1), *session);
    const auto calls = agentPlatform->calls();
    std::vector<std::string> names;
    for (const auto& c : calls) {
        if (c.name == "inject" || c.name == "releaseHeldKeys") names.push_back(c.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"releaseHeldKeys", "inject", "inject"}));
    EXPECT_FALSE(session->inputDropped.load());
}

TEST_F(AgentInputTest, AHostWithoutDisplaysDropsInput) {
    agentPlatform->configure([](auto& a) { a.monitors.clear(); });
    agent().applyInputBatch(record(4, 1, 1), *session);
    EXPECT_TRUE(injections().empty());
}

}  // namespace
}  // namespace qxvell::test
