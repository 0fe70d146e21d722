// The program's own sound player: what the AAC decoder makes of a peer's packets, and how the
// player keeps its latency bounded, retries a failed output and stops, against a recording output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "QXVell/audio/AACDecoder.h"
#include "QXVell/audio/NativeAudioCoordinator.h"
#include "QXVell/audio/NativeAudioPlayer.h"
#include "QXVellCore/foundation/Data.h"
#include "tests/audio/AudioProbe.h"

namespace qxvell {
namespace {

constexpr int64_t kGuardMs = 30000;

using test::tonePackets;

// What the player handed to its outputs, shared by every output it made.
struct Recorded {
    std::mutex lock;
    std::condition_variable cv;
    int opens = 0;
    int closed = 0;
    int writes = 0;
    int held = 0;  // writes waiting for holdWrites to clear
    std::vector<float> samples;
    std::vector<std::pair<int, int>> formats;
    bool failOpen = false;
    bool holdWrites = false;
    int64_t buffered = 0;
    int64_t writeDelayMs = 0;
    std::vector<std::pair<bool, std::string>> states;

    template <typename Done>
    bool waitFor(Done done) {
        std::unique_lock<std::mutex> guard(lock);
        return cv.wait_for(guard, std::chrono::milliseconds(kGuardMs), done);
    }
    void changed() {
        std::lock_guard<std::mutex> guard(lock);
        cv.notify_all();
    }
};

class RecordingOutput : public SoundOutput {
public:
    explicit RecordingOutput(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
    ~RecordingOutput() override {
        std::lock_guard<std::mutex> guard(r_->lock);
        ++r_->closed;
        r_->cv.notify_all();
    }
    bool open(int rate, int channels) override {
        std::lock_guard<std::mutex> guard(r_->lock);
        ++r_->opens;
        r_->formats.emplace_back(rate, channels);
        r_->cv.notify_all();
        return !r_->failOpen;
    }
    bool write(std::span<const float> samples) override {
        std::unique_lock<std::mutex> guard(r_->lock);
        ++r_->held;
        r_->cv.notify_all();
        r_->cv.wait(guard, [&] { return !r_->holdWrites; });
        --r_->held;
        if (r_->writeDelayMs > 0) {
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(r_->writeDelayMs));
            guard.lock();
        }
        r_->samples.insert(r_->samples.end(), samples.begin(), samples.end());
        ++r_->writes;
        r_->cv.notify_all();
        return true;
    }
    int64_t bufferedMs() override {
        std::lock_guard<std::mutex> guard(r_->lock);
        return r_->buffered;
    }
    std::string error() const override { return "测试的输出打不开"; }

private:
    std::shared_ptr<Recorded> r_;
};

struct PlayerRig {
    std::shared_ptr<Recorded> r = std::make_shared<Recorded>();
    std::atomic<int64_t> now{0};
    std::unique_ptr<NativeAudioPlayer> player;

    PlayerRig() {
        NativeAudioPlayer::Environment env;
        env.output = [r = r] { return std::make_unique<RecordingOutput>(r); };
        env.clockMs = [this] { return now.load(); };
        env.stateChanged = [r = r](bool playing, const std::string& why) {
            std::lock_guard<std::mutex> guard(r->lock);
            r->states.emplace_back(playing, why);
            r->cv.notify_all();
        };
        player = NativeAudioPlayer::start(std::move(env));
    }
    bool waitCounters(const std::function<bool(const NativeAudioPlayer::Counters&)>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
        while (!done(player->counters())) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

TEST(AACDecoderTest, PacketsParseToTheirWholeFramesOnly) {
    const Bytes packet = tonePackets(3)[2];
    const auto whole = AACDecoder::parse(packet);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->frames.size(), 2u);
    EXPECT_EQ(whole->stamp, Data::readU32BE(packet, 1));
    const size_t first = whole->frames[0].size();
    struct Case {
        const char* what;
        Bytes body;
        size_t frames;  // 0: refused
    };
    Bytes wrongKind = packet;
    wrongKind[0] = 2;
    Bytes badSecond = packet;
    badSecond[5 + first] = 0x00;
    Bytes cut = packet;
    cut.resize(cut.size() - 1);
    Bytes tiny = packet;
    tiny[5 + 3] &= 0xFC;
    tiny[5 + 4] = 0;
    tiny[5 + 5] = uint8_t((tiny[5 + 5] & 0x1F) | (7 << 5));  // a frame of its header alone
    const std::vector<Case> cases = {
        {"whole", packet, 2},
        {"another kind", wrongKind, 0},
        {"no frame", Bytes(packet.begin(), packet.begin() + 5), 0},
        {"second frame without its sync word", badSecond, 1},
        {"second frame cut short", cut, 1},
        {"a frame with nothing after its header", tiny, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = AACDecoder::parse(c.body);
        EXPECT_EQ(parsed ? parsed->frames.size() : 0u, c.frames);
    }
    Bytes many{1, 0, 0, 0, 0};
    for (int i = 0; i < 40; ++i) many.insert(many.end(), whole->frames[0].begin(), whole->frames[0].end());
    ASSERT_TRUE(AACDecoder::parse(many));
    EXPECT_EQ(AACDecoder::parse(many)->frames.size(), AACDecoder::kMaxFrames);
}

TEST(AACDecoderTest, TheTonesPacketsDecodeToTheToneAndGarbageToNothing) {
    auto decoder = AACDecoder::create();
    ASSERT_TRUE(decoder);
    std::vector<float> pcm;
    std::vector<AACDecoder::Format> formats;
    for (const Bytes& packet : tonePackets(30)) {
        EXPECT_EQ(decoder->decodePacket(packet,
                                        [&](const AACDecoder::Format& f, std::span<const float> s) {
                                            formats.push_back(f);
                                            pcm.insert(pcm.end(), s.begin(), s.end());
                                        }),
                  2u);
    }
    ASSERT_FALSE(formats.empty());
    for (const auto& f : formats) EXPECT_EQ(f, (AACDecoder::Format{48000, 2}));
    EXPECT_EQ(pcm.size(), 30u * 2 * 1024 * 2);
    // The first packets carry the encoder's start-up delay.
    const std::vector<float> later(pcm.begin() + std::ptrdiff_t(pcm.size() / 2), pcm.end());
    EXPECT_NEAR(test::spectralPeak(later, 48000, 500, 2000), 1000, 2);

    // Bytes with the sync word that are no AAC give nothing, and the decoder goes on after them.
    decoder->flush();
    Bytes junk{1, 0, 0, 0, 0, 0xFF, 0xF1, 0x4C, 0x80, 0x04, 0x1F, 0xFC};
    for (int i = 0; i < 25; ++i) junk.push_back(uint8_t(i * 37));
    junk[5 + 4] = uint8_t(((junk.size() - 5) >> 3) & 0xFF);
    junk[5 + 5] = uint8_t((((junk.size() - 5) & 7) << 5) | 0x1F);
    ASSERT_TRUE(AACDecoder::parse(junk));
    decoder->decodePacket(junk, [](const AACDecoder::Format&, std::span<const float>) {});
    EXPECT_EQ(decoder->decodePacket(tonePackets(2)[1], [](const AACDecoder::Format&, std::span<const float>) {}), 2u);
}

TEST(NativeAudioPlayerTest, PlaysEachPacketOnceThroughOneOutputAndSaysSoOnce) {
    PlayerRig rig;
    ASSERT_TRUE(rig.player);
    const auto packets = tonePackets(12);
    for (const auto& p : packets) {
        ASSERT_TRUE(rig.player->submit(p));
        // One at a time, as they come from the host: nothing is dropped.
        ASSERT_TRUE(rig.waitCounters([&](const auto& c) { return c.written + c.queueDrops >= c.taken; }));
    }
    const auto c = rig.player->counters();
    EXPECT_EQ(c.taken, 12);
    EXPECT_EQ(c.written, 12);
    EXPECT_EQ(c.queueDrops + c.behindDrops + c.outputDrops + c.undecoded, 0);
    EXPECT_EQ(c.opens, 1);
    std::lock_guard<std::mutex> guard(rig.r->lock);
    EXPECT_EQ(rig.r->formats, (std::vector<std::pair<int, int>>{{48000, 2}}));
    EXPECT_EQ(rig.r->samples.size(), 12u * 2048 * 2);
    ASSERT_EQ(rig.r->states.size(), 1u);
    EXPECT_TRUE(rig.r->states[0].first);
}

TEST(NativeAudioPlayerTest, AnOutputTooFarBehindGetsNoMoreSoundUntilItCatchesUp) {
    PlayerRig rig;
    ASSERT_TRUE(rig.player);
    const auto packets = tonePackets(6);
    rig.r->buffered = NativeAudioPlayer::kMaxBufferedMs + 1;
    for (size_t i = 0; i < 3; ++i) {
        rig.player->submit(packets[i]);
        ASSERT_TRUE(rig.waitCounters([&](const auto& c) { return c.behindDrops + c.queueDrops >= int64_t(i + 1); }));
    }
    EXPECT_EQ(rig.player->counters().written, 0);
    {
        std::lock_guard<std::mutex> guard(rig.r->lock);
        rig.r->buffered = NativeAudioPlayer::kMaxBufferedMs;
    }
    rig.player->submit(packets[3]);
    ASSERT_TRUE(rig.waitCounters([](const auto& c) { return c.written == 1; }));
    EXPECT_EQ(rig.player->counters().opens, 1);
}

TEST(NativeAudioPlayerTest, PacketsWaitingBehindAStuckOutputAreBoundedOldestFirst) {
    PlayerRig rig;
    ASSERT_TRUE(rig.player);
    const auto packets = tonePackets(20);
    rig.r->holdWrites = true;
    rig.player->submit(packets[0]);
    // The first packet is in the output's hands, which do not let go.
    ASSERT_TRUE(rig.r->waitFor([&] { return rig.r->held == 1; }));
    for (size_t i = 1; i < packets.size(); ++i) rig.player->submit(packets[i]);
    auto c = rig.player->counters();
    EXPECT_EQ(c.queueDrops, int64_t(packets.size() - 1 - NativeAudioPlayer::kMaxQueued));
    {
        std::lock_guard<std::mutex> guard(rig.r->lock);
        rig.r->holdWrites = false;
        rig.r->cv.notify_all();
    }
    ASSERT_TRUE(rig.waitCounters([&](const auto& c) { return c.written == int64_t(1 + NativeAudioPlayer::kMaxQueued); }));
    // The newest were kept: the last sound written is the last packet's.
    auto decoder = AACDecoder::create();
    std::vector<float> expected;
    for (size_t i = packets.size() - NativeAudioPlayer::kMaxQueued - 1; i < packets.size(); ++i) {
        expected.clear();
        decoder->decodePacket(packets[i], [&](const AACDecoder::Format&, std::span<const float> s) {
            expected.assign(s.begin(), s.end());
        });
    }
    std::lock_guard<std::mutex> guard(rig.r->lock);
    ASSERT_GE(rig.r->samples.size(), expected.size());
    // Decoded from another starting point the samples differ a little; the tone's level matches.
    double mine = 0, theirs = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        mine += std::fabs(rig.r->samples[rig.r->samples.size() - expected.size() + i]);
        theirs += std::fabs(expected[i]);
    }
    EXPECT_NEAR(mine / theirs, 1.0, 0.2);
}

TEST(NativeAudioPlayerTest, AFailedOutputIsToldOnceAndTriedAgainAfterItsPause) {
    PlayerRig rig;
    ASSERT_TRUE(rig.player);
    const auto packets = tonePackets(8);
    rig.r->failOpen = true;
    rig.player->submit(packets[0]);
    ASSERT_TRUE(rig.waitCounters([](const auto& c) { return c.outputDrops == 1; }));
    // Within the pause no output is tried.
    rig.now = NativeAudioPlayer::kRetryMs[0] - 1;
    rig.player->submit(packets[1]);
    ASSERT_TRUE(rig.waitCounters([](const auto& c) { return c.outputDrops == 2; }));
    {
        std::lock_guard<std::mutex> guard(rig.r->lock);
        EXPECT_EQ(rig.r->opens, 1);
        EXPECT_EQ(rig.r->closed, 1);
        ASSERT_EQ(rig.r->states.size(), 1u);
        EXPECT_FALSE(rig.r->states[0].first);
        EXPECT_EQ(rig.r->states[0].second, "测试的输出打不开");
    }
    // After it, again (and the failure is not told again); the next pause is longer.
    rig.now = NativeAudioPlayer::kRetryMs[0];
    rig.player->submit(packets[2]);
    ASSERT_TRUE(rig.waitCounters([](const auto& c) { return c.outputDrops == 3; }));
    rig.now = NativeAudioPlayer::kRetryMs[0] + NativeAudioPlayer::kRetryMs[1] - 1;
    rig.player->submit(packets[3]);
    ASSERT_TRUE(rig.waitCounters([](const auto& c) { return c.outputDrops == 4; }));
    {
        std::lock_guard<std::mutex> guard(rig.r->lock);
        EXPECT_EQ(rig.r->opens, 2);
        EXPECT_EQ(rig.r->states.size(), 1u);
        rig.r->failOpen = false;
    }
    rig.now = NativeAudioPlayer::kRetryMs[0] + NativeAudioPlayer::kRetryMs[1];
    rig.player->submit(packets[4]);
    ASSERT_TRUE(rig.waitCounters([](const auto& c) { return c.written == 1; }));
    // Told after the sound went out.
    ASSERT_TRUE(rig.r->waitFor([&] { return rig.r->states.size() == 2; }));
    std::lock_guard<std::mutex> guard(rig.r->lock);
    EXPECT_EQ(rig.r->opens, 3);
    EXPECT_TRUE(rig.r->states[1].first);
}

TEST(NativeAudioPlayerTest, StopJoinsTheThreadAndClosesTheOutputBeforeItReturns) {
    PlayerRig rig;
    ASSERT_TRUE(rig.player);
    const auto packets = tonePackets(6);
    rig.r->writeDelayMs = 100;
    for (const auto& p : packets) rig.player->submit(p);
    ASSERT_TRUE(rig.r->waitFor([&] { return rig.r->opens == 1; }));
    rig.player->stop();
    int writes = 0;
    {
        std::lock_guard<std::mutex> guard(rig.r->lock);
        EXPECT_EQ(rig.r->closed, 1);
        writes = rig.r->writes;
    }
    EXPECT_LT(writes, 6);
    EXPECT_FALSE(rig.player->submit(packets[0]));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::lock_guard<std::mutex> guard(rig.r->lock);
    EXPECT_EQ(rig.r->writes, writes);
}

TEST(NativeAudioCoordinatorTest, EachWindowPlaysItsOneSlotAndEndingNeverWaitsForTheOutput) {
    auto r = std::make_shared<Recorded>();
    auto coordinator = std::make_unique<NativeAudioCoordinator>([r] { return std::make_unique<RecordingOutput>(r); });
    const auto packets = tonePackets(4);
    EXPECT_FALSE(coordinator->submit("", 3, packets[0]));
    ASSERT_TRUE(coordinator->play("", 3, nullptr));
    EXPECT_TRUE(coordinator->submit("", 3, packets[0]));
    EXPECT_FALSE(coordinator->submit("", 4, packets[0]));
    EXPECT_FALSE(coordinator->submit("screen-1", 3, packets[0]));
    EXPECT_EQ(coordinator->playing(""), 3);
    ASSERT_TRUE(r->waitFor([&] { return r->writes == 1; }));
    // The same slot again keeps its player; another slot takes the window's place.
    ASSERT_TRUE(coordinator->play("", 3, nullptr));
    EXPECT_EQ(coordinator->counters("")->taken, 1);
    ASSERT_TRUE(coordinator->play("", 4, nullptr));
    EXPECT_FALSE(coordinator->submit("", 3, packets[1]));
    EXPECT_TRUE(coordinator->submit("", 4, packets[1]));
    ASSERT_TRUE(r->waitFor([&] { return r->writes == 2; }));
    coordinator->waitForEndedForTesting();
    {
        std::lock_guard<std::mutex> guard(r->lock);
        EXPECT_EQ(r->closed, 1);
    }
    // A player whose output is stuck: ending it returns at once, its join comes later.
    {
        std::lock_guard<std::mutex> guard(r->lock);
        r->holdWrites = true;
    }
    coordinator->submit("", 4, packets[2]);
    ASSERT_TRUE(r->waitFor([&] { return r->held == 1; }));
    const auto before = std::chrono::steady_clock::now();
    coordinator->end("");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(coordinator->playing(""), -1);
    EXPECT_FALSE(coordinator->submit("", 4, packets[3]));
    {
        std::lock_guard<std::mutex> guard(r->lock);
        r->holdWrites = false;
        r->cv.notify_all();
    }
    coordinator->waitForEndedForTesting();
    std::lock_guard<std::mutex> guard(r->lock);
    EXPECT_EQ(r->closed, 2);
}

}  // namespace
}  // namespace qxvell
