// The worker set: stop fires the token, wakes sleepers and joins; a closed set starts nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/WorkerSet.h"

namespace qxvell {
namespace {

TEST(WorkerSetTest, StopWakesSleepingWorkersAndJoinsThem) {
    WorkerSet workers;
    std::atomic<int> asleep{0};
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(workers.start("sleeper", [&](std::stop_token stop) {
            ++asleep;
            EXPECT_FALSE(WorkerSet::pause(stop, 600000));
            ++ended;
        }));
    }
    // Most of them are inside the pause by now; the stop must reach them there as well.
    while (asleep.load() < 3) std::this_thread::yield();
    const int64_t start = Clock::ms();
    workers.stop();
    EXPECT_EQ(ended.load(), 3);  // joined, not merely told
    EXPECT_LT(Clock::ms() - start, 10000);
    EXPECT_EQ(workers.count(), 0u);

    // After a stop the set takes workers again, under a token that has not fired.
    std::promise<bool> fired;
    ASSERT_TRUE(workers.start("again", [&](std::stop_token stop) { fired.set_value(stop.stop_requested()); }));
    EXPECT_FALSE(fired.get_future().get());
    EXPECT_TRUE(WorkerSet::pause(workers.token(), 1));
}

TEST(WorkerSetTest, AClosedSetStartsNothingAndAWorkerMayStopItsOwnSet) {
    WorkerSet workers;
    std::promise<void> stopped;
    ASSERT_TRUE(workers.start("self-stop", [&](std::stop_token) {
        workers.stop();  // must not wait for itself
        stopped.set_value();
    }));
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    workers.close();
    std::atomic<bool> ran{false};
    EXPECT_FALSE(workers.start("late", [&](std::stop_token) { ran = true; }));
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(workers.token().stop_requested());
}

TEST(WorkerSetTest, FinishedWorkersAreReapedAsNewOnesStart) {
    WorkerSet workers;
    for (int i = 0; i < 50; ++i) {
        std::promise<void> done;
        ASSERT_TRUE(workers.start("short", [&](std::stop_token) { done.set_value(); }));
        done.get_future().wait();
    }
    EXPECT_LT(workers.count(), 10u);  // not one thread kept per finished worker
}

}  // namespace
}  // namespace qxvell
