// A view session whose link B breaks: the pause, the reconnect with a fresh queue and the control
// and audio state asserted again; and a close during the pause.
#include "viewer/ViewRunFixture.h"

namespace qxvell::test {
namespace {

// The viewer's pause after a broken link before it connects again.
constexpr int64_t kRetryPauseMs = 3000;

TEST_F(ViewRunTest, ABrokenLinkReconnectsAfterThePauseAndAssertsControlAndAudioAgain) {
    auto session = openB(JSON::Value::object({{"fps", 30}}));
    ASSERT_TRUE(session);
    ASSERT_EQ(session->state.load(), ViewSession::State::live) << session->error();
    {
        std::lock_guard<std::recursive_mutex> guard(viewerA().lock);
        session->controlled = true;
        session->syncControl();
        session->audioOn = true;
        session->syncAudio();
    }
    ASSERT_TRUE(waitFor([&] {
        auto s = sessionOfB("view");
        return s && s->audioWant.load();
    }));
    const int64_t gen = session->linkGen.load();
    std::shared_ptr<SendQueue> firstQueue;
    {
        std::lock_guard<std::mutex> guard(session->queueLock);
        firstQueue = session->queue;
    }
    const auto first = sessionOfB("view");
    // Timed from before the break, so that a test thread kept off the CPU cannot shorten the pause.
    const int64_t brokeAt = Clock::ms();
    ASSERT_TRUE(breakB("view"));
    ASSERT_TRUE(waitFor([&] { return session->error() == "连接断了，正在重连"; }, 10000));
    EXPECT_EQ(session->state.load(), ViewSession::State::connecting);
    ASSERT_TRUE(waitFor([&] { return session->state == ViewSession::State::live; }, 20000)) << session->error();
    const int64_t pausedMs = Clock::ms() - brokeAt;
    EXPECT_GE(pausedMs, kRetryPauseMs - 100) << "the reconnect waits its pause";
    EXPECT_EQ(session->linkGen.load(), gen + 1);
    EXPECT_EQ(session->error(), "");
    {
        std::lock_guard<std::mutex> guard(session->queueLock);
        EXPECT_TRUE(session->queue && session->queue != firstQueue) << "a new queue for the new link";
    }
    std::shared_ptr<AgentSession> second;
    ASSERT_TRUE(waitFor([&] {
        second = sessionOfB("view");
        if (!second || second == first || !second->audioWant.load()) return false;
        std::lock_guard<std::mutex> guard(pair->hostB().agent()->lock);
        return second->controlling;
    })) << "control and audio asserted on the new link";
}

TEST_F(ViewRunTest, ACloseDuringThePauseEndsTheSessionAtOnce) {
    auto session = openB(JSON::Value::object());
    ASSERT_TRUE(session);
    ASSERT_EQ(session->state.load(), ViewSession::State::live) << session->error();
    ASSERT_TRUE(breakB("view"));
    ASSERT_TRUE(waitFor([&] { return session->error() == "连接断了，正在重连"; }, 10000));
    const int64_t closedAt = Clock::ms();
    viewerA().close(pair->b().deviceId, -1, true);
    ASSERT_TRUE(waitFor([&] { return session->state == ViewSession::State::closed; }, 5000));
    // The pause wakes on the close. A close that waited the pause out would end close to its 3 s
    // after the break; half of that leaves a loaded machine room and still tells the two apart.
    EXPECT_LT(Clock::ms() - closedAt, kRetryPauseMs / 2);
    EXPECT_TRUE(waitFor([&] { return !session->busy; }, 5000));
}

}  // namespace
}  // namespace qxvell::test
