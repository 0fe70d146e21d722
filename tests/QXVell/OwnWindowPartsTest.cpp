// Which parts of one of our windows are left to mask once the windows above it are taken away.
#include <gtest/gtest.h>

#include <vector>

#include "QXVell/capture/X11OwnWindows.h"

namespace qxvell {
namespace {

TEST(OwnWindowParts, WhatCoversAWindowIsTakenAwayAndTheRestKept) {
    using P = MaskPixels;
    const auto area = [](const std::vector<P>& parts) {
        int64_t sum = 0;
        for (const auto& p : parts) sum += p.w * p.h;
        return sum;
    };
    const P window{100, 100, 200, 100};
    struct Case {
        std::vector<P> covers;
        int64_t left;
    } cases[] = {
        {{}, 20000},
        {{{0, 0, 50, 50}}, 20000},                       // apart
        {{{300, 100, 50, 100}}, 20000},                  // touching an edge only
        {{{150, 120, 50, 40}}, 20000 - 2000},            // a hole in the middle
        {{{0, 0, 1000, 1000}}, 0},                       // all of it
        {{{100, 100, 100, 100}, {200, 100, 100, 100}}, 0},  // two halves
        {{{250, 50, 100, 100}}, 20000 - 2500},           // a corner
    };
    for (const auto& c : cases) EXPECT_EQ(area(X11OwnWindows::visibleParts(window, c.covers)), c.left);
    // Past the cap the rest of the covers are not taken away: more stays hidden, never less.
    std::vector<P> grid;
    for (int i = 0; i < 40; ++i) grid.push_back({100 + i * 5, 100 + i * 2, 2, 2});
    EXPECT_GT(area(X11OwnWindows::visibleParts(window, grid, 8)), area(X11OwnWindows::visibleParts(window, grid)));
}

}  // namespace
}  // namespace qxvell
