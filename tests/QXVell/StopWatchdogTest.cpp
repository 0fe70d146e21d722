// The stop signals' watchdog: a stop that runs over its deadline is ended with the forced status;
// once the orderly stop is over, the exit is the program's own, however long it takes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "QXVell/shell/StopWatchdog.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {
namespace {

TEST(StopWatchdogTest, AStopThatRunsOverIsEndedAndAFinishedOneIsNot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Still stopping at the deadline (the sleep stands for a wait that never ends).
    EXPECT_EXIT(
        {
            StopWatchdog::stopping(100);
            sleepMs(30000);
            std::_Exit(0);
        },
        testing::ExitedWithCode(StopWatchdog::kExitForced), "");
    // Finished before the deadline, then an exit slower than the deadline.
    EXPECT_EXIT(
        {
            StopWatchdog::stopping(200);
            StopWatchdog::finished();
            sleepMs(800);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    // Finished before a countdown began: it stands down at once.
    EXPECT_EXIT(
        {
            StopWatchdog::finished();
            StopWatchdog::stopping(100);
            sleepMs(500);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qxvell
