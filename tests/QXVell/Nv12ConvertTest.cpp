// The screen's BGRX pixels to NV12: known BT.709 video-range values, and agreement with libswscale
// (the converter for every other layout and for scaling) on a picture of 2×2 blocks, where the
// chroma does not depend on how the block is sampled.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <random>

#include "QXVell/capture/Nv12Frame.h"

namespace qxvell {
namespace {

Nv12Frame frameOf(int64_t w, int64_t h) {
    Nv12Frame f;
    f.width = w;
    f.height = h;
    f.data.assign(Nv12Frame::bytesFor(w, h), 0);
    return f;
}

// Rows of `stride` bytes, each 2×2 block one colour (0xRRGGBB) from `colourAt`, padding bytes 0xEE.
template <typename ColourAt>
Bytes blocks(int64_t w, int64_t h, int64_t stride, ColourAt colourAt) {
    Bytes pixels(static_cast<size_t>(stride * h), 0xEE);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const uint32_t c = colourAt(x / 2, y / 2);
            uint8_t* p = pixels.data() + y * stride + 4 * x;
            p[0] = c & 0xFF;
            p[1] = (c >> 8) & 0xFF;
            p[2] = (c >> 16) & 0xFF;
            p[3] = 0x5A;  // the unused byte never shows
        }
    return pixels;
}

TEST(Nv12Convert, KnownColoursGiveTheirVideoRangeValues) {
    struct Case {
        uint32_t rgb;
        int y, cb, cr;
    };
    const Case cases[] = {
        {0x000000, 16, 128, 128}, {0xFFFFFF, 235, 128, 128}, {0x808080, 126, 128, 128},
        {0xFF0000, 63, 102, 240}, {0x00FF00, 173, 42, 26},   {0x0000FF, 32, 240, 118},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.rgb);
        // 6×4 with a padded stride: every row starts where the stride says.
        const Bytes pixels = blocks(6, 4, 6 * 4 + 8, [&](int64_t, int64_t) { return c.rgb; });
        Nv12Frame f = frameOf(6, 4);
        bgrxToNv12(pixels.data(), 6 * 4 + 8, f);
        for (int64_t i = 0; i < 24; ++i) EXPECT_EQ(f.luma()[i], c.y) << i;
        for (int64_t i = 0; i < 6; ++i) {
            EXPECT_EQ(f.chroma()[2 * i], c.cb) << i;
            EXPECT_EQ(f.chroma()[2 * i + 1], c.cr) << i;
        }
    }
}

TEST(Nv12Convert, ChromaIsTheMeanOfEachBlock) {
    // Two white pixels, a blue and a red one: each keeps its own luma, the chroma is their mean's.
    Bytes pixels(2 * 2 * 4, 0);
    pixels[0] = pixels[1] = pixels[2] = 0xFF;     // top left white
    pixels[12] = pixels[13] = pixels[14] = 0xFF;  // bottom right white
    pixels[4] = 0xFF;                             // top right blue
    pixels[10] = 0xFF;                            // bottom left red
    Nv12Frame f = frameOf(2, 2);
    bgrxToNv12(pixels.data(), 8, f);
    EXPECT_EQ(f.luma()[0], 235);
    EXPECT_EQ(f.luma()[1], 32);
    EXPECT_EQ(f.luma()[2], 63);
    EXPECT_EQ(f.luma()[3], 235);
    // Mean colour (0.5, 0.5, 0.5) plus a quarter of red and of blue.
    EXPECT_NEAR(f.chroma()[0], 128 + (-0.1006 + 0.4392) * 255 / 4, 1);
    EXPECT_NEAR(f.chroma()[1], 128 + (0.4392 - 0.0403) * 255 / 4, 1);
}

TEST(Nv12Convert, AgreesWithLibswscaleWithinOneLevel) {
    const int w = 1920, h = 1080;  // the common screen, and a row length no vector width divides
    std::minstd_rand rng(7);
    std::vector<uint32_t> colours(static_cast<size_t>(w / 2 * h / 2));
    for (auto& c : colours) c = rng() & 0xFFFFFF;
    const Bytes pixels = blocks(w, h, w * 4, [&](int64_t x, int64_t y) { return colours[size_t(y * (w / 2) + x)]; });
    Nv12Frame ours = frameOf(w, h), theirs = frameOf(w, h);
    bgrxToNv12(pixels.data(), w * 4, ours);

    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
    ASSERT_TRUE(sws);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    const uint8_t* src[4] = {pixels.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {w * 4, 0, 0, 0};
    uint8_t* dst[4] = {theirs.luma(), theirs.chroma(), nullptr, nullptr};
    const int dstStride[4] = {w, w, 0, 0};
    sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);

    int worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < ours.data.size(); ++i) {
        const int d = std::abs(int(ours.data[i]) - int(theirs.data[i]));
        if (d > worst) {
            worst = d;
            at = i;
        }
    }
    EXPECT_LE(worst, 1) << "at byte " << at << " of " << ours.data.size();
}

}  // namespace
}  // namespace qxvell
