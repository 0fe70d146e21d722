// Work handed to the GUI thread: in order, on that thread, and never leaving a caller stuck once
// the program ends.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "QXVell/shell/MainThread.h"

namespace qxvell {
namespace {

// Turns the default context until `done` or the deadline; true when done.
bool turnUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    const gint64 deadline = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    return done();
}

TEST(MainThread, PostAndSyncRunOnTheGuiThreadInOrder) {
    MainThread::adopt();
    const auto gui = std::this_thread::get_id();
    std::vector<int> order;
    bool inlineRan = false;
    // From the GUI thread: post waits for the loop, sync runs inside the caller.
    MainThread::post([&] { order.push_back(1); });
    MainThread::post([&] { order.push_back(2); });
    EXPECT_TRUE(MainThread::sync([&] { inlineRan = true; }));
    EXPECT_TRUE(inlineRan);
    EXPECT_TRUE(order.empty());

    // From another thread: sync returns once the GUI thread ran the work, after what was queued.
    std::atomic<bool> returned{false};
    std::thread::id ranOn;
    std::thread worker([&] {
        EXPECT_FALSE(MainThread::isCurrent());
        EXPECT_TRUE(MainThread::sync([&] {
            ranOn = std::this_thread::get_id();
            order.push_back(3);
        }));
        returned = true;
    });
    ASSERT_TRUE(turnUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(ranOn, gui);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainThread, CloseReleasesWaitingCallersAndDropsTheirWork) {
    MainThread::adopt();
    std::atomic<bool> ran{false};
    std::promise<bool> result;
    std::thread worker([&] { result.set_value(MainThread::sync([&] { ran = true; })); });
    // The worker's call is queued but the loop does not turn: only close lets it go.
    auto answer = result.get_future();
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    MainThread::close();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    worker.join();
    // The dropped work stays dropped when the loop turns again; plain posts still run, and a
    // later sync from another thread gives up at once.
    bool posted = false;
    MainThread::post([&] { posted = true; });
    EXPECT_TRUE(turnUntil([&] { return posted; }));
    EXPECT_FALSE(ran.load());
    std::thread late([&] { EXPECT_FALSE(MainThread::sync([&] { ran = true; })); });
    late.join();
    EXPECT_FALSE(ran.load());
}

TEST(MainThread, CallersOfAGuiThreadThatWaitsForThemGiveUpAndTheirWorkNeverRuns) {
    MainThread::adopt();
    std::atomic<bool> ran{false};
    {
        // The GUI thread waits for a worker that asks it for something: the ask gives up.
        MainThread::Blocking waiting;
        std::thread worker([&] { EXPECT_FALSE(MainThread::sync([&] { ran = true; })); });
        worker.join();
    }
    // One queued before the wait began is let go too, and stays dropped once the loop turns.
    std::promise<bool> result;
    std::thread queued([&] { result.set_value(MainThread::sync([&] { ran = true; })); });
    auto answer = result.get_future();
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    {
        MainThread::Blocking waiting;
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(answer.get());
        queued.join();
    }
    bool posted = false;
    MainThread::post([&] { posted = true; });
    EXPECT_TRUE(turnUntil([&] { return posted; }));
    EXPECT_FALSE(ran.load());
    // Once the wait is over, callers are served again.
    std::atomic<bool> returned{false};
    std::thread after([&] {
        EXPECT_TRUE(MainThread::sync([&] { ran = true; }));
        returned = true;
    });
    EXPECT_TRUE(turnUntil([&] { return returned.load(); }));
    after.join();
    EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace qxvell
