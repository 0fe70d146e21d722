#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QXVellCore/link/DisplayGeometry.h"

using namespace qxvell;

TEST(DisplayGeometryTest, PointMapsCornersAndClamps) {
    const DisplayGeometry g{100, -50, 2, 2880, 1800};
    EXPECT_EQ(g.point(0, 0), (std::pair<double, double>{100, -50}));
    EXPECT_EQ(g.point(65535, 65535), (std::pair<double, double>{100 + 1439.5, -50 + 899.5}));
    EXPECT_EQ(g.point(-7, 70000), g.point(0, 65535));

    const DisplayGeometry tiny{10, 20, 1, 1, 1};
    auto [x, y] = tiny.point(30000, 65535);
    EXPECT_DOUBLE_EQ(x, 10 + 30000.0 / 65535);
    EXPECT_DOUBLE_EQ(y, 21);

    // A scale of 0 (or below) behaves as 1.
    EXPECT_EQ((DisplayGeometry{0, 0, 0, 1920, 1080}.point(65535, 32768)),
              (DisplayGeometry{0, 0, 1, 1920, 1080}.point(65535, 32768)));
    EXPECT_EQ((DisplayGeometry{0, 0, -3, 1920, 1080}.normalize(959.5, 3)),
              (DisplayGeometry{0, 0, 1, 1920, 1080}.normalize(959.5, 3)));
}

TEST(DisplayGeometryTest, NormalizeInvertsPointAndClamps) {
    const DisplayGeometry g{-1440, 0, 2, 2880, 1800};
    EXPECT_EQ(g.normalize(-1440, 0), (std::pair<int, int>{0, 0}));
    EXPECT_EQ(g.normalize(-1440 + 1439.5, 899.5), (std::pair<int, int>{65535, 65535}));
    EXPECT_EQ(g.normalize(-5000, 5000), (std::pair<int, int>{0, 65535}));
    for (int v : {1, 12345, 32768, 65534}) {
        auto [px, py] = g.point(v, 65535 - v);
        EXPECT_EQ(g.normalize(px, py), (std::pair<int, int>{v, 65535 - v}));
    }
    // Halves round away from zero: x = 0.5 / 65535 of the span.
    const DisplayGeometry unit{0, 0, 1, 65536, 2};
    EXPECT_EQ(unit.normalize(0.5, 0).first, 1);
    EXPECT_EQ(unit.normalize(0.49, 0).first, 0);
    // Not-a-number and infinities stay in range.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(g.normalize(nan, inf), (std::pair<int, int>{0, 65535}));
    EXPECT_EQ(g.normalize(-inf, 1e300), (std::pair<int, int>{0, 65535}));
}

TEST(DisplayGeometryTest, ContainsUsesPointSize) {
    const DisplayGeometry g{100, 200, 2, 2880, 1800};
    EXPECT_TRUE(g.contains(100, 200));
    EXPECT_TRUE(g.contains(1539.9, 1099.9));
    EXPECT_FALSE(g.contains(1540, 500));
    EXPECT_FALSE(g.contains(500, 1100));
    EXPECT_FALSE(g.contains(99.9, 500));
    EXPECT_FALSE(g.contains(500, 199.9));
}
