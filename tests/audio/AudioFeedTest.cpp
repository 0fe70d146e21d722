// Captured buffers on their way to the encoder: which formats are taken, how they become clean
// stereo, and how they are stamped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "QXVell/audio/AACEncoder.h"
#include "QXVell/audio/AudioFeed.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

Bytes bytesOf(const std::vector<float>& samples) {
    Bytes out(samples.size() * 4);
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

SoundBuffer floatBuffer(const Bytes& bytes, uint32_t channels, double rate = 48000) {
    SoundBuffer b;
    b.format = 5;
    b.float32 = true;
    b.bits = 32;
    b.channels = channels;
    b.rate = rate;
    b.bytes = bytes;
    return b;
}

TEST(AudioFeedTest, BuffersBecomeCleanStereoPairs) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        uint32_t channels;
        std::vector<float> in;
        size_t extraBytes;
        std::vector<float> out;
    } cases[] = {
        {"mono goes to both sides", 1, {0.1f, -0.2f}, 0, {0.1f, 0.1f, -0.2f, -0.2f}},
        {"stereo stays", 2, {0.1f, 0.2f, 0.3f, 0.4f}, 0, {0.1f, 0.2f, 0.3f, 0.4f}},
        {"the first two of three channels", 3, {0.1f, 0.2f, 0.9f, 0.3f, 0.4f, 0.9f}, 0, {0.1f, 0.2f, 0.3f, 0.4f}},
        {"a partial frame is left out", 2, {0.1f, 0.2f, 0.3f}, 0, {0.1f, 0.2f}},
        {"stray bytes are left out", 2, {0.1f, 0.2f}, 3, {0.1f, 0.2f}},
        {"not finite becomes silence", 2, {nan, kInf, -kInf, 0.5f}, 0, {0, 0, 0, 0.5f}},
        {"past full scale is held", 2, {3.0f, -1e30f}, 0, {1.0f, -1.0f}},
    };
    for (const auto& c : cases) {
        Bytes bytes = bytesOf(c.in);
        bytes.resize(bytes.size() + c.extraBytes, 0xAB);
        EXPECT_EQ(AudioFeed::stereo(floatBuffer(bytes, c.channels)), c.out) << c.what;
    }
    // The server's buffers need not be aligned for floats.
    Bytes shifted(1 + 16);
    const auto four = bytesOf({0.25f, 0.5f, 0.75f, 1.0f});
    std::memcpy(shifted.data() + 1, four.data(), 16);
    SoundBuffer odd = floatBuffer(shifted, 2);
    odd.bytes = ByteView(shifted).subspan(1);
    EXPECT_EQ(AudioFeed::stereo(odd), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
}

TEST(AudioFeedTest, AnUnknownFormatIsLoggedOnceAndDropped) {
    test::TempDir dir;
    Log::setPath((dir / "log.txt").string());
    int groups = 0;
    AudioFeed feed([&](ByteView, uint32_t) { ++groups; });
    const Bytes bytes(48000 * 4, 0x11);
    SoundBuffer s16 = floatBuffer(bytes, 2);
    s16.format = 3;
    s16.float32 = false;
    s16.bits = 16;
    SoundBuffer f64 = floatBuffer(bytes, 2);
    f64.format = 99;
    f64.bits = 64;
    SoundBuffer noChannels = floatBuffer(bytes, 0);
    SoundBuffer oddRate = floatBuffer(bytes, 2, NAN);
    for (int i = 0; i < 3; ++i)
        for (const auto& b : {s16, f64, noChannels, oddRate}) feed.handle(b);
    EXPECT_EQ(groups, 0);
    const std::string log = test::readFile(dir / "log.txt");
    EXPECT_EQ(test::occurrences(log, "[声音] 采到的格式不认识（3 / 0 / 16 位）"), 1u) << log;
    EXPECT_EQ(test::occurrences(log, "采到的格式不认识"), 1u) << log;
    Log::resetForTesting();
}

// The encoders the feed makes, at every rate, use the frame coder it was given.
TEST(AudioFeedTest, TheEncodersItMakesUseItsFrameCoder) {
    size_t groups = 0;
    auto frames = std::make_shared<size_t>(0);
    AudioFeed feed([&](ByteView, uint32_t) { ++groups; },
                   [frames](const float*, const float*, const std::function<void(ByteView)>& out) {
                       ++*frames;
                       out(Bytes(10, 0));
                   });
    const Bytes bytes = bytesOf(std::vector<float>(2 * 4096, 0.25f));
    feed.handle(floatBuffer(bytes, 2));
    EXPECT_EQ(*frames, 4u);
    // A new encoder at 96 kHz: the 2048 frames the resampler makes of it, less its delay.
    feed.handle(floatBuffer(bytes, 2, 96000));
    EXPECT_EQ(*frames, 5u);
    EXPECT_EQ(groups, 2u);
}

// A buffer without a stamp is stamped with the uptime; a change of rate makes a new encoder,
// whose groups take their stamps from the first buffer at the new rate.
TEST(AudioFeedTest, StampsComeFromTheBufferOrTheUptime) {
    std::vector<uint32_t> stamps;
    AudioFeed feed([&](ByteView, uint32_t s) { stamps.push_back(s); });
    std::vector<float> tone(2 * 4800);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.3 * std::sin(static_cast<double>(i)));
    const Bytes bytes = bytesOf(tone);

    const auto before = static_cast<uint32_t>(Clock::uptimeMs());
    for (int i = 0; i < 10; ++i) feed.handle(floatBuffer(bytes, 2));
    ASSERT_FALSE(stamps.empty());
    EXPECT_GE(stamps.front(), before);
    EXPECT_LE(stamps.front(), static_cast<uint32_t>(Clock::uptimeMs()) + 1000);

    stamps.clear();
    SoundBuffer b = floatBuffer(bytes, 2);
    for (int i = 0; i < 10; ++i) {
        b.stampMs = 1000 + i * 100;
        feed.handle(b);
    }
    // (A group half filled before the jump keeps its earlier stamp.)
    ASSERT_FALSE(stamps.empty());
    EXPECT_GE(stamps.back(), 1800u);
    EXPECT_LT(stamps.back(), 2000u);

    stamps.clear();
    SoundBuffer slower = floatBuffer(bytes, 2, 44100);
    for (int i = 0; i < 10; ++i) {
        slower.stampMs = 70000 + i * 4800 * 1000.0 / 44100;
        feed.handle(slower);
    }
    ASSERT_FALSE(stamps.empty());
    EXPECT_GE(stamps.front(), 70000u) << "the groups of the old rate's encoder are gone";
    EXPECT_LT(stamps.front(), 70200u);
}

}  // namespace
}  // namespace qxvell
