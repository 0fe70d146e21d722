// A region of a private Xvfb taken as PNG and read back pixel by pixel.
#include <gtest/gtest.h>

#include "QXVell/capture/X11RegionShot.h"
#include "support/XvfbServer.h"
#include "tests/QXVell/PngPicture.h"

namespace qxvell {
namespace {

// Colours every depth shows exactly, so that a 16-bit screen reads back the same values.
struct Block {
    int x, y, w, h;
    uint32_t rgb;
};
constexpr uint32_t kBackground = 0x0000FF;
constexpr Block kBlocks[] = {
    {80, 40, 120, 100, 0xFF0000},
    {200, 40, 150, 100, 0x00FF00},
    {120, 140, 200, 90, 0xFFFFFF},
    {330, 200, 60, 60, 0x000000},
};

uint32_t expectedAt(int x, int y) {
    uint32_t c = kBackground;
    for (const Block& b : kBlocks)
        if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) c = b.rgb;
    return c;
}

class X11RegionShotDepth : public ::testing::TestWithParam<int> {};

TEST_P(X11RegionShotDepth, TheRectangleReadsBackAsThePaintedPixels) {
    auto server = test::XvfbServer::start(640, 480, GetParam());
    ASSERT_TRUE(server) << "Xvfb did not start";
    server->fill(0, 0, 640, 480, kBackground);
    for (const Block& b : kBlocks) server->fill(b.x, b.y, b.w, b.h, b.rgb);
    server->sync();

    const int x0 = 100, y0 = 50, w = 300, h = 200;
    auto shot = X11RegionShot::take(server->display(), x0, y0, w, h);
    ASSERT_TRUE(shot.ok()) << shot.error;
    auto picture = test::readPng(shot.png);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, w);
    ASSERT_EQ(picture->height, h);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (picture->at(x, y) != expectedAt(x0 + x, y0 + y) && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << picture->at(x, y);
    EXPECT_EQ(wrong, 0);

    // The whole screen, up to its last row and column, is a valid rectangle.
    auto full = X11RegionShot::take(server->display(), 0, 0, 640, 480);
    ASSERT_TRUE(full.ok()) << full.error;
    auto whole = test::readPng(full.png);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->at(639, 479), kBackground);
    EXPECT_EQ(whole->at(330, 200), 0x000000u);
}

INSTANTIATE_TEST_SUITE_P(Depths, X11RegionShotDepth, ::testing::Values(24, 16));

TEST(X11RegionShot, RectanglesOffTheScreenAndMissingDisplaysAreRefused) {
    auto server = test::XvfbServer::start(640, 480);
    ASSERT_TRUE(server) << "Xvfb did not start";
    struct Case {
        int x, y, w, h;
    };
    const Case cases[] = {{0, 0, 0, 10}, {0, 0, 10, -1}, {-1, 0, 10, 10}, {0, -1, 10, 10},
                          {631, 0, 10, 10}, {0, 471, 10, 10}, {0, 0, 641, 480}, {2147483000, 0, 1000, 10}};
    for (const Case& c : cases) {
        auto shot = X11RegionShot::take(server->display(), c.x, c.y, c.w, c.h);
        EXPECT_FALSE(shot.ok()) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        EXPECT_TRUE(shot.png.empty());
    }
    auto gone = X11RegionShot::take(":9999", 0, 0, 10, 10);
    EXPECT_FALSE(gone.ok());
    EXPECT_NE(gone.error.find(":9999"), std::string::npos) << gone.error;
}

}  // namespace
}  // namespace qxvell
