// The wait before each relay-to-direct attempt.
#include <gtest/gtest.h>

#include "QXVellCore/viewer/Viewer.h"

namespace qxvell::test {
namespace {

TEST(UpgradeScheduleTest, WaitsGrowThenStayAtTenMinutesAndATestIntervalReplacesThemAll) {
    struct Case {
        int64_t attempts, testMs, wait;
    };
    const Case cases[] = {
        {0, 0, 6000},      {1, 0, 20000},    {2, 0, 60000},  {3, 0, 180000}, {4, 0, 600000},
        {7, 0, 600000},    {100, 0, 600000}, {-1, 0, 600000}, {0, 200, 200},  {3, 200, 200},
        {9, 600000, 600000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Viewer::upgradeWaitMs(c.attempts, c.testMs), c.wait) << c.attempts << " " << c.testMs;
    }
}

}  // namespace
}  // namespace qxvell::test
