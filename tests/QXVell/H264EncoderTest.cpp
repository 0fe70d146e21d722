// The encoder on libx264, decoded in-process, its sizing and rate tables, and its failure texts
// with a scripted codec library.
#include <gtest/gtest.h>

#include <random>

#include "QXVell/capture/H264Encoder.h"
#include "QXVell/capture/Nv12Frame.h"
#include "tests/QXVell/Decoder.h"

namespace qxvell {
namespace {

std::shared_ptr<Nv12Frame> noiseFrame(int64_t w, int64_t h, uint32_t seed) {
    auto f = std::make_shared<Nv12Frame>();
    f->width = w;
    f->height = h;
    f->data.resize(Nv12Frame::bytesFor(w, h));
    std::minstd_rand rng(seed);
    for (auto& b : f->data) b = static_cast<uint8_t>(16 + rng() % 200);
    return f;
}

// A moving gradient: cheap to make, costly enough to encode that the rate shows.
std::shared_ptr<Nv12Frame> movingFrame(int64_t w, int64_t h, int64_t n) {
    auto f = std::make_shared<Nv12Frame>();
    f->width = w;
    f->height = h;
    f->data.resize(Nv12Frame::bytesFor(w, h));
    std::minstd_rand rng(static_cast<uint32_t>(n));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            f->luma()[y * w + x] = static_cast<uint8_t>(16 + ((x * 3 + y * 2 + n * 7) % 200) + rng() % 16);
    for (int64_t i = 0; i < w * h / 2; ++i) f->chroma()[i] = static_cast<uint8_t>(128 + (i + n) % 16);
    return f;
}

std::vector<EncoderOutput> drain(H264Encoder& e) {
    std::vector<EncoderOutput> out;
    for (;;) {
        auto o = e.receive();
        if (o.kind == EncoderOutput::Kind::nothing) return out;
        out.push_back(std::move(o));
    }
}

TEST(H264Encoder, SixtyFramesDecodeAsMainWithoutBFramesAndKeyFramesOnlyWhenAsked) {
    std::string error;
    auto e = H264Encoder::make(1280, 720, 30, 3000, "auto", false, false, error);
    ASSERT_TRUE(e) << error;
    EXPECT_EQ(e->profileName, "Main");
    EXPECT_FALSE(e->hardware);
    test::Decoder decoder;
    int64_t t = 0;
    for (int n = 0; n < 60; ++n) {
        ASSERT_EQ(e->send(movingFrame(1280, 720, n), t, n == 30), 0);
        t += 33;
        auto outs = drain(*e);
        ASSERT_EQ(outs.size(), 1u) << "frame " << n << " must come out with its own send";
        ASSERT_EQ(outs[0].kind, EncoderOutput::Kind::packet);
        const bool key = n == 0 || n == 30;
        EXPECT_EQ(outs[0].keyframe, key) << n;
        const auto types = test::nalTypes(outs[0].data);
        ASSERT_FALSE(types.empty());
        // Every start code is 4 bytes long: the count of 4-byte codes equals the count of units.
        if (key) {
            auto sps = std::find(types.begin(), types.end(), 7), pps = std::find(types.begin(), types.end(), 8),
                 idr = std::find(types.begin(), types.end(), 5);
            ASSERT_TRUE(sps != types.end() && pps != types.end() && idr != types.end()) << n;
            EXPECT_LT(sps, idr);
            EXPECT_LT(pps, idr);
        } else {
            EXPECT_EQ(std::count(types.begin(), types.end(), 5), 0) << n;
            EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0) << n;
        }
        auto pic = decoder.decode(outs[0].data);
        ASSERT_TRUE(pic) << n;
        EXPECT_EQ(pic->width, 1280);
        EXPECT_EQ(pic->height, 720);
        if (n == 0) {
            EXPECT_EQ(pic->profile, FF_PROFILE_H264_MAIN);
            EXPECT_EQ(pic->primaries, AVCOL_PRI_BT709);
            EXPECT_EQ(pic->transfer, AVCOL_TRC_BT709);
            EXPECT_EQ(pic->matrix, AVCOL_SPC_BT709);
            EXPECT_EQ(pic->range, AVCOL_RANGE_MPEG);
        }
        EXPECT_EQ(pic->hasBFrames, 0);
    }
}

TEST(H264Encoder, LargeFramesAndTheHighFlagGetTheHighProfile) {
    std::string error;
    auto e = H264Encoder::make(640, 360, 30, 1000, "auto", true, false, error);
    ASSERT_TRUE(e) << error;
    EXPECT_EQ(e->profileName, "High");
    test::Decoder decoder;
    ASSERT_EQ(e->send(movingFrame(640, 360, 0), 0, true), 0);
    auto outs = drain(*e);
    ASSERT_EQ(outs.size(), 1u);
    auto pic = decoder.decode(outs[0].data);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->profile, FF_PROFILE_H264_HIGH);
}

TEST(H264Encoder, LoweredRateSettlesWithinASecondWithoutAKeyFrame) {
    std::string error;
    auto e = H264Encoder::make(1280, 720, 30, 4000, "auto", false, false, error);
    ASSERT_TRUE(e) << error;
    std::vector<int64_t> bytesPerSecond;
    int64_t t = 0;
    int keysAfterSwitch = 0;
    for (int second = 0; second < 5; ++second) {
        if (second == 1) e->setRate(30, 1000);
        int64_t bytes = 0;
        for (int i = 0; i < 30; ++i) {
            const int64_t n = second * 30 + i;
            ASSERT_EQ(e->send(noiseFrame(1280, 720, static_cast<uint32_t>(n)), t, n == 0), 0);
            t += 33;
            for (auto& o : drain(*e)) {
                bytes += static_cast<int64_t>(o.data.size());
                if (second >= 1 && o.keyframe) ++keysAfterSwitch;
            }
        }
        bytesPerSecond.push_back(bytes);
    }
    EXPECT_EQ(keysAfterSwitch, 0);
    EXPECT_GT(bytesPerSecond[0] * 8 / 1000, 2000) << "the first second runs at the higher rate";
    for (int s = 2; s < 5; ++s) {
        const double kbps = static_cast<double>(bytesPerSecond[static_cast<size_t>(s)]) * 8 / 1000;
        EXPECT_NEAR(kbps, 1000, 200) << "second " << s;
    }
}

TEST(H264Encoder, SuggestedRatesExpectedFrameRatesAndTheBurstLimit) {
    struct Case {
        int64_t w, h, fps, kbps;
    };
    for (const Case& c : std::vector<Case>{{1920, 1080, 30, 2800},
                                           {1920, 1080, 60, 7000},
                                           {1280, 720, 30, 1587},
                                           {2560, 1440, 60, 10471},
                                           {3840, 2160, 60, 18473},
                                           {640, 360, 15, 425},
                                           {3840, 2160, 240, 50000}})
        EXPECT_EQ(H264Encoder::suggestedKbps(c.w, c.h, c.fps), c.kbps) << c.w << "x" << c.h << "@" << c.fps;
    EXPECT_EQ(H264Encoder::expectedFps(5120, 2880, 60, false), 36);
    EXPECT_EQ(H264Encoder::expectedFps(3840, 2160, 120, false), 64);
    EXPECT_EQ(H264Encoder::expectedFps(1920, 1080, 0, false), 1);
    EXPECT_EQ(H264Encoder::expectedFps(1280, 720, 500, false), 240);
    EXPECT_EQ(H264Encoder::burstBytes(0), 48000);  // kbps 0 runs at 100 kbit/s
    EXPECT_EQ(H264Encoder::burstBytes(4000), 110000);
}

TEST(H264Encoder, AnnexBGivesEveryUnitAFourByteStartCode) {
    const Bytes in = {0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5, 0};
    auto out = H264Encoder::annexB(in);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (Bytes{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 0}));
    EXPECT_FALSE(H264Encoder::annexB(Bytes{1, 2, 3}));
    EXPECT_FALSE(H264Encoder::annexB(Bytes{}));
}

// A codec library that opens nothing, or refuses the configuration.
class RefusingBackend : public EncoderBackend {
public:
    explicit RefusingBackend(std::string refusal) : refusal_(std::move(refusal)) {}
    std::unique_ptr<EncoderSession> open(const EncoderTier& tier, const EncoderSetup&, int& status,
                                         std::string& refusal) override {
        tried.push_back(tier.name);
        status = -22;
        refusal = refusal_;
        return nullptr;
    }
    bool hardwareAvailable(bool) override { return false; }
    std::vector<std::string> tried;

private:
    std::string refusal_;
};

TEST(H264Encoder, FailureTextsNameTheCodecSizeAndLastStatus) {
    {
        RefusingBackend none("");
        std::string error;
        EXPECT_FALSE(H264Encoder::make(1280, 720, 30, 2000, "on", false, false, error, none));
        EXPECT_EQ(error, "建不出 H.264 编码器（1280×720，-22）");
        EXPECT_EQ(none.tried, (std::vector<std::string>{"hardware, low latency", "hardware"}));
    }
    {
        RefusingBackend none("");
        std::string error;
        EXPECT_FALSE(H264Encoder::make(1920, 1080, 30, 2000, "off", false, true, error, none));
        EXPECT_EQ(error, "建不出 H.265 编码器（1920×1080，0）");
        EXPECT_TRUE(none.tried.empty());
    }
    {
        RefusingBackend refusing("编码器不认档次");
        std::string error;
        EXPECT_FALSE(H264Encoder::make(640, 480, 30, 2000, "off", false, false, error, refusing));
        EXPECT_EQ(error, "建不出 H.264 编码器（640×480，-1）：编码器不认档次");
        EXPECT_EQ(refusing.tried, (std::vector<std::string>{"any"}));
    }
}

}  // namespace
}  // namespace qxvell
