// The mask's geometry: page to screen through a placement, the cover test, display fractions and
// frame pixels.
#include <gtest/gtest.h>

#include "QXVellCore/agent/MaskMath.h"

namespace qxvell {
namespace {

using Rects = std::vector<MaskRect>;

TEST(MaskMath, PlaceMapsVisibleRectanglesAndDropsCoveredOnes) {
    const Rects page{{10, 10, 20, 20}, {100, 0, 10, 10}};
    EXPECT_TRUE(MaskMath::place(page, std::nullopt).empty());
    EXPECT_TRUE(MaskMath::place(page, MaskPlacement{100, 200, 2, false, {}}).empty());
    EXPECT_TRUE(MaskMath::place({}, MaskPlacement{100, 200, 2, true, {}}).empty());
    EXPECT_EQ(MaskMath::place(page, MaskPlacement{100, 200, 2, true, {}}), (Rects{{120, 220, 40, 40}, {300, 200, 20, 20}}));
    // A window in front hides the second rectangle entirely, the first only in part.
    EXPECT_EQ(MaskMath::place(page, MaskPlacement{100, 200, 2, true, {{290, 190, 50, 50}, {120, 220, 10, 10}}}),
              (Rects{{120, 220, 40, 40}}));
}

TEST(MaskMath, CoveredLeavesOutSliversNarrowerThanTwoPoints) {
    const MaskRect r{0, 0, 100, 100};
    struct Case {
        const char* name;
        Rects covers;
        bool covered;
    } cases[] = {
        {"no covers", {}, false},
        {"one cover over all", {{-5, -5, 200, 200}}, true},
        {"touching only", {{100, 0, 50, 100}}, false},
        {"two covers leave a 1-point strip", {{0, 0, 100, 50}, {0, 51, 100, 49}}, true},
        {"two covers leave a 2-point strip", {{0, 0, 100, 50}, {0, 52, 100, 48}}, false},
        {"left and right leave a 1-point column", {{0, 0, 60, 100}, {61, 0, 39, 100}}, true},
        {"a hole in the middle stays visible", {{0, 0, 100, 40}, {0, 60, 100, 40}, {0, 40, 40, 20}, {60, 40, 40, 20}}, false},
        {"the hole filled as well", {{0, 0, 100, 40}, {0, 60, 100, 40}, {0, 40, 40, 20}, {60, 40, 40, 20}, {40, 40, 20, 20}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskMath::covered(c.covers, r), c.covered) << c.name;
}

TEST(MaskMath, CoveredGivesUpBeyondSixtyFourPieces) {
    const MaskRect r{0, 0, 1000, 1000};
    // Each small square inside one piece splits it into four.
    const auto squares = [](int n) {
        Rects covers;
        for (int i = 0; i < n; ++i) covers.push_back({10.0 + 30 * i, 10.0 + 30 * i, 3, 3});
        covers.push_back({0, 0, 1000, 1000});
        return covers;
    };
    EXPECT_TRUE(MaskMath::covered(squares(10), r));
    EXPECT_FALSE(MaskMath::covered(squares(30), r));
}

TEST(MaskMath, NormalizedCutsAtTheDisplayEdges) {
    struct Case {
        const char* name;
        MaskRect in;
        std::optional<MaskRect> out;
    } cases[] = {
        {"inside", {150, 75, 50, 25}, MaskRect{0.25, 0.25, 0.25, 0.25}},
        {"partly left of it", {50, 50, 100, 50}, MaskRect{0, 0, 0.25, 0.5}},
        {"over every edge", {0, 0, 1000, 1000}, MaskRect{0, 0, 1, 1}},
        {"touching the right edge", {300, 50, 10, 10}, std::nullopt},
        {"touching the top edge", {100, 40, 10, 10}, std::nullopt},
        {"elsewhere", {-500, -500, 10, 10}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = MaskMath::normalized({c.in}, 100, 50, 200, 100);
        EXPECT_EQ(got, c.out ? Rects{*c.out} : Rects{}) << c.name;
    }
    EXPECT_TRUE(MaskMath::normalized({{0, 0, 10, 10}}, 0, 0, 0, 100).empty());
    EXPECT_TRUE(MaskMath::normalized({{0, 0, 10, 10}}, 0, 0, 100, -1).empty());
}

TEST(MaskMath, PixelRectsSnapOutwardToEvenPixels) {
    struct Case {
        const char* name;
        MaskRect in;
        int64_t width, height, margin;
        std::vector<MaskPixels> out;
    } cases[] = {
        {"odd frame", {0.1, 0.1, 0.5, 0.5}, 101, 101, 0, {{10, 10, 52, 52}}},
        {"exact edges stay", {0.25, 0.25, 0.5, 0.5}, 1920, 1080, 0, {{480, 270, 960, 540}}},
        {"margin below zero is clipped", {0, 0, 0.1, 0.1}, 100, 100, 3, {{0, 0, 14, 14}}},
        {"margin past the far edge is clipped", {0.9, 0.9, 0.1, 0.1}, 100, 100, 3, {{86, 86, 14, 14}}},
        {"outside the frame", {1.5, 0, 0.2, 1}, 100, 100, 0, {}},
        {"no frame", {0, 0, 1, 1}, 0, 100, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskMath::pixelRects({c.in}, c.width, c.height, c.margin), c.out) << c.name;
    }
    // Input order is kept.
    EXPECT_EQ(MaskMath::pixelRects({{0.5, 0.5, 0.1, 0.1}, {0, 0, 0.1, 0.1}}, 100, 100, 0),
              (std::vector<MaskPixels>{{50, 50, 10, 10}, {0, 0, 10, 10}}));
}

}  // namespace
}  // namespace qxvell
