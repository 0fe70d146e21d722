// The encoder's wire details (ADTS headers, stamps, bit rate), its time base and silence rules,
// and that what it sends decodes to the sound it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "QXVell/audio/AACEncoder.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/PulseServer.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qxvell {
namespace {

struct Sent {
    std::vector<Bytes> groups;
    std::vector<uint32_t> stamps;
    AACEncoder::Emit emit() {
        return [this](ByteView g, uint32_t s) {
            groups.emplace_back(g.begin(), g.end());
            stamps.push_back(s);
        };
    }
    Bytes all() const {
        Bytes out;
        for (const auto& g : groups) out.insert(out.end(), g.begin(), g.end());
        return out;
    }
};

std::vector<float> toneAt(double rate, double hz, size_t frames, float amplitude, size_t offset = 0) {
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i + offset) / rate));
        out[2 * i] = v;
        out[2 * i + 1] = v;
    }
    return out;
}

// A chunk whose peak is exactly `peak`.
std::vector<float> chunkWithPeak(float peak) {
    std::vector<float> out(AACEncoder::kChunkFloats, 0.0f);
    out[100] = peak;
    out[101] = -peak / 2;
    return out;
}

TEST(AACEncoderTest, AdtsHeadersCarryTheFrameLengthAndRefuseWhatDoesNotFit) {
    const auto h300 = AACEncoder::adtsHeader(300);
    ASSERT_TRUE(h300);
    EXPECT_EQ(*h300, (std::array<uint8_t, 7>{0xFF, 0xF1, 0x4C, 0x80, 0x26, 0x7F, 0xFC}));
    for (size_t length : {size_t(1), size_t(2040), size_t(8184)}) {
        const auto h = AACEncoder::adtsHeader(length);
        ASSERT_TRUE(h) << length;
        const size_t f = (size_t((*h)[3] & 0x03) << 11) | (size_t((*h)[4]) << 3) | ((*h)[5] >> 5);
        EXPECT_EQ(f, length + 7);
    }
    EXPECT_FALSE(AACEncoder::adtsHeader(8185));
    EXPECT_FALSE(AACEncoder::adtsHeader(0));
}

TEST(AACEncoderTest, StampsRoundHalvesAwayFromZeroAndWrapAt32Bits) {
    const struct {
        double ms;
        uint32_t stamp;
    } cases[] = {{1234.5, 1235}, {1234.4, 1234}, {4294967296.4, 0}, {4294967297.5, 2}, {0.49, 0}, {-0.5, 0xFFFFFFFFu}};
    for (const auto& c : cases) EXPECT_EQ(AACEncoder::groupStamp(c.ms), c.stamp) << c.ms;
    EXPECT_EQ(AACEncoder::groupStamp(NAN), 0u);
}

TEST(AACEncoderTest, BitRateHasAFloorOf32Kbps) {
    EXPECT_EQ(AACEncoder::bitRateFor(16), 32000);
    EXPECT_EQ(AACEncoder::bitRateFor(128), 128000);
    Sent sent;
    auto encoder = AACEncoder::create(16, sent.emit(), 48000);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->bitRate(), 32000);
}

// The groups decode to the tone, at 48 kHz stereo whatever the input rate; each chunk moves the
// stamps on by its own length at the input rate.
TEST(AACEncoderTest, GroupsDecodeToTheToneAt48kHzStereo) {
    for (double rate : {48000.0, 44100.0}) {
        Sent sent;
        auto encoder = AACEncoder::create(128, sent.emit(), rate);
        ASSERT_TRUE(encoder);
        const auto samples = toneAt(rate, 1000, static_cast<size_t>(rate), 0.5f);
        for (size_t at = 0; at < samples.size(); at += 960) {
            const size_t n = std::min<size_t>(960, samples.size() - at);
            encoder->push(std::span<const float>(samples.data() + at, n), 5000 + (at / 2) * 1000.0 / rate);
        }
        ASSERT_GT(sent.groups.size(), 15u) << rate;
        const double chunkMs = 1024 * 1000.0 / rate;
        for (uint32_t s : sent.stamps) {
            const double k = (s - 5000) / chunkMs;
            EXPECT_EQ(s, AACEncoder::groupStamp(5000 + std::round(k) * chunkMs)) << rate;
        }
        const auto decoded = test::decodeAdts(sent.all());
        ASSERT_TRUE(decoded.ok) << rate;
        EXPECT_EQ(decoded.profile, FF_PROFILE_AAC_LOW);
        EXPECT_EQ(decoded.rate, 48000);
        EXPECT_EQ(decoded.channels, 2);
        EXPECT_NEAR(test::spectralPeak(decoded.samples, 48000, 500, 2000), 1000, 20) << rate;
    }
}

// A frame coder given in place of libavcodec's gets each chunk as 1024 left and 1024 right samples
// at 48 kHz (resampled from another rate), and its packets are framed, grouped and stamped as the
// codec's are; one an ADTS header cannot carry is left out.
TEST(AACEncoderTest, AGivenFrameCoderTakesThePlanarFramesAndItsPacketsAreGrouped) {
    const double chunkMs = 1024 * 1000.0 / 48000;
    Sent sent;
    std::vector<float> left, right;
    std::vector<Bytes> made;
    auto encoder = AACEncoder::create(128, sent.emit(), 48000,
                                      [&](const float* l, const float* r, const std::function<void(ByteView)>& out) {
                                          left.insert(left.end(), l, l + 1024);
                                          right.insert(right.end(), r, r + 1024);
                                          const size_t n = made.size();
                                          made.emplace_back(n == 2 ? 8185 : 100 + n, uint8_t(n));
                                          out(made.back());
                                      });
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->bitRate(), 128000);
    std::vector<float> samples = toneAt(48000, 1000, 5 * 1024, 0.5f);
    for (size_t i = 1; i < samples.size(); i += 2) samples[i] = -0.25f;
    encoder->push(samples, 5000);
    ASSERT_EQ(made.size(), 5u);
    for (size_t i = 0; i < 5 * 1024; ++i) {
        ASSERT_EQ(left[i], samples[2 * i]) << i;
        ASSERT_EQ(right[i], -0.25f) << i;
    }
    // Packets 0 and 1, then 3 and 4: the third is too long for a header.
    ASSERT_EQ(sent.groups.size(), 2u);
    const auto framed = [&](size_t a, size_t b) {
        Bytes out;
        for (size_t i : {a, b}) {
            const auto header = AACEncoder::adtsHeader(made[i].size());
            out.insert(out.end(), header->begin(), header->end());
            out.insert(out.end(), made[i].begin(), made[i].end());
        }
        return out;
    };
    EXPECT_EQ(sent.groups[0], framed(0, 1));
    EXPECT_EQ(sent.groups[1], framed(3, 4));
    EXPECT_EQ(sent.stamps, (std::vector<uint32_t>{5000, AACEncoder::groupStamp(5000 + 3 * chunkMs)}));

    // At 44.1 kHz the coder gets the resampled sound: a second of it makes about 47 frames.
    Sent slower;
    size_t frames = 0;
    float peakLeft = 0, peakRight = 0;
    auto resampling = AACEncoder::create(128, slower.emit(), 44100,
                                         [&](const float* l, const float* r, const std::function<void(ByteView)>& out) {
                                             for (size_t i = 0; i < 1024; ++i) {
                                                 peakLeft = std::max(peakLeft, std::fabs(l[i]));
                                                 peakRight = std::max(peakRight, std::fabs(r[i]));
                                             }
                                             ++frames;
                                             out(Bytes(10, 0));
                                         });
    ASSERT_TRUE(resampling);
    std::vector<float> tone = toneAt(44100, 1000, 44100, 0.5f);
    for (size_t i = 1; i < tone.size(); i += 2) tone[i] = 0;
    resampling->push(tone, 0);
    EXPECT_GE(frames, 44u);
    EXPECT_LE(frames, 47u);
    EXPECT_NEAR(peakLeft, 0.5f, 0.05f);
    EXPECT_LT(peakRight, 0.001f);
    EXPECT_EQ(slower.groups.size(), frames / 2);
}

// A later push continues the buffered samples unless its stamp lies more than 200 ms from
// where they end; then the remainder is dropped and its stamp is the new base.
TEST(AACEncoderTest, AStampFarFromTheBufferedEndStartsANewTimeBase) {
    const double chunkMs = 1024 * 1000.0 / 48000;
    const struct {
        double offsetMs;
        bool reset;
    } cases[] = {{150, false}, {200, false}, {-200, false}, {250, true}, {-250, true}, {1000, true}};
    for (const auto& c : cases) {
        Sent sent;
        auto encoder = AACEncoder::create(128, sent.emit(), 48000);
        ASSERT_TRUE(encoder);
        // 1500 frames: one chunk goes, 476 frames stay buffered, ending at 31.25 ms.
        const auto first = toneAt(48000, 440, 1500, 0.3f);
        encoder->push(first, 0);
        const double end = 1500 * 1000.0 / 48000;
        const size_t before = sent.stamps.size();
        const double base = end + c.offsetMs;
        const auto more = toneAt(48000, 440, 40 * 1024, 0.3f, 1500);
        encoder->push(more, base);
        ASSERT_GT(sent.stamps.size(), before + 5) << c.offsetMs;
        for (size_t i = before; i < sent.stamps.size(); ++i) {
            const double origin = c.reset ? base : 0;
            const double k = std::round((sent.stamps[i] - origin) / chunkMs);
            EXPECT_EQ(sent.stamps[i], AACEncoder::groupStamp(origin + k * chunkMs)) << c.offsetMs;
        }
    }
}

// Of a silence, the packets of its first 24 chunks are sent; from the 25th on nothing, until a
// chunk that is not silent. A peak of exactly 0.00001 is not silent.
TEST(AACEncoderTest, LongSilenceStopsAfter24ChunksAndSoundResumesIt) {
    const double chunkMs = 1024 * 1000.0 / 48000;
    Sent sent;
    auto encoder = AACEncoder::create(128, sent.emit(), 48000);
    ASSERT_TRUE(encoder);
    double stamp = 0;
    auto pushChunk = [&](const std::vector<float>& chunk) {
        encoder->push(chunk, stamp);
        stamp += chunkMs;
    };
    for (int i = 0; i < 10; ++i) pushChunk(toneAt(48000, 1000, 1024, 0.5f, size_t(i) * 1024));
    const double silenceAt = stamp;
    for (int i = 0; i < 30; ++i) pushChunk(chunkWithPeak(0));
    const double resumeAt = stamp;
    const size_t beforeResume = sent.stamps.size();
    std::vector<uint32_t> during(sent.stamps.begin(), sent.stamps.end());
    uint32_t last = 0;
    for (uint32_t s : during) {
        EXPECT_LT(s, silenceAt + 24 * chunkMs) << "a packet of the 25th silent chunk or later went out";
        last = std::max(last, s);
    }
    // The last group's first packet is that of the 23rd silent chunk, or of the 22nd when the 24th
    // was left alone in a half group.
    EXPECT_GE(last, AACEncoder::groupStamp(silenceAt + 21 * chunkMs)) << "the first 24 silent chunks are sent";
    for (int i = 0; i < 30; ++i) pushChunk(chunkWithPeak(0.00001f));
    ASSERT_GT(sent.stamps.size(), beforeResume + 12) << "a peak of 0.00001 counts as sound";
    EXPECT_GE(sent.stamps[beforeResume], AACEncoder::groupStamp(resumeAt));
}

TEST(AACEncoderTest, AChunkWithAPeakOf0001MarksSoundAudible) {
    Sent sent;
    auto encoder = AACEncoder::create(128, sent.emit(), 48000);
    ASSERT_TRUE(encoder);
    encoder->push(chunkWithPeak(0.001f), 0);
    const int64_t marked = AACEncoder::lastAudibleMs();
    EXPECT_LE(marked, Clock::ms());
    EXPECT_GE(marked, 0);
    while (Clock::ms() <= marked) sleepMs(1);
    encoder->push(chunkWithPeak(0.00099f), 100);
    EXPECT_EQ(AACEncoder::lastAudibleMs(), marked) << "below 0.001 is not audible";
    const int64_t before = Clock::ms();
    encoder->push(chunkWithPeak(0.001f), 200);
    EXPECT_GE(AACEncoder::lastAudibleMs(), before);
}

}  // namespace
}  // namespace qxvell
