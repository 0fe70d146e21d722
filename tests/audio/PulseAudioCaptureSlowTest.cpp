// The capture against a private sound server: what the default output plays arrives as AAC
// groups that decode to it; silence stops being sent; the capture follows the default output and
// comes back after its output went away.
#include <gtest/gtest.h>


#include "QXVell/audio/PulseAudioCapture.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "tests/audio/AudioProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qxvell {
namespace {

constexpr int kChunk = 1024;

using PulseAudioCaptureSlowTest = test::PulseServerTest;

TEST_F(PulseAudioCaptureSlowTest, AToneOnTheDefaultOutputArrivesAsDecodableGroups) {
    test::GroupProbe probe;
    PulseAudioCapture capture(server->address());
    ASSERT_TRUE(capture.start(probe.sink()));
    EXPECT_TRUE(capture.running());
    EXPECT_NE(test::readFile(log()).find("[声音] 开始采集系统声音（AAC 48 kHz 立体声 128 kbps）"), std::string::npos);
    {
        // A deep buffer: a busy machine must not leave gaps in what is played.
        auto player = server->player("", 500);
        ASSERT_TRUE(player);
        ASSERT_TRUE(player->write(test::PulseServer::silence(0.3)));
        ASSERT_TRUE(player->write(test::PulseServer::tone(1000, 3.0)));
        ASSERT_TRUE(player->write(test::PulseServer::silence(0.3)));
        ASSERT_TRUE(player->drain());
    }
    // The output's monitor goes on with silence, of which only the start is sent.
    ASSERT_TRUE(probe.waitQuiet(1500, 30000)) << "silence is still being sent";

    const auto decoded = test::decodeAdts(probe.all());
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.profile, FF_PROFILE_AAC_LOW);
    EXPECT_EQ(decoded.rate, 48000);
    EXPECT_EQ(decoded.channels, 2);
    const size_t frames = decoded.samples.size() / 2;
    // Tone is where a millisecond's loudest sample is well above the codec's noise.
    constexpr size_t kWindow = 48;
    size_t loud = 0, firstLoud = frames, lastLoud = 0;
    for (size_t b = 0; b + kWindow <= frames; b += kWindow) {
        float peak = 0;
        for (size_t i = b; i < b + kWindow; ++i) peak = std::max(peak, std::fabs(decoded.samples[2 * i]));
        if (peak > 0.25f) {
            ++loud;
            firstLoud = std::min(firstLoud, b);
            lastLoud = b + kWindow;
        }
    }
    EXPECT_NEAR(loud * kWindow / 48000.0, 3.0, 0.1) << "seconds of tone";
    ASSERT_LT(firstLoud, lastLoud);
    const std::vector<float> tone(decoded.samples.begin() + 2 * firstLoud, decoded.samples.begin() + 2 * lastLoud);
    EXPECT_NEAR(test::spectralPeak(tone, 48000, 200, 4000), 1000, 20);
    const double tailChunks = static_cast<double>(frames - lastLoud) / kChunk;
    EXPECT_GE(tailChunks, 17) << "the start of the silence is sent";
    EXPECT_LE(tailChunks, 25) << "no more than 24 silent chunks are sent";

    capture.stop();
    EXPECT_FALSE(capture.running());
    EXPECT_NE(test::readFile(log()).find("[声音] 停止采集"), std::string::npos);
}

TEST_F(PulseAudioCaptureSlowTest, CaptureFollowsTheDefaultOutputAndComesBackAfterItWentAway) {
    test::GroupProbe probe;
    PulseAudioCapture capture(server->address());
    ASSERT_TRUE(capture.start(probe.sink()));
    auto onB = std::make_unique<test::LoopingPlayer>(*server, "qxt_b", test::PulseServer::tone(1000, 0.1));
    ASSERT_TRUE(onB->ok());
    ASSERT_TRUE(probe.waitQuiet(1500, 30000));
    for (const auto& g : probe.groups()) EXPECT_FALSE(test::audible(g.bytes)) << "the other output's sound was captured";

    size_t from = probe.count();
    ASSERT_EQ(server->pactl({"set-default-sink", "qxt_b"}), 0);
    ASSERT_TRUE(probe.waitFor(from, [](const auto& g) { return test::audible(g.bytes); }, 15000))
        << "the capture did not follow the new default output";

    // The default output goes away: the stream ends, and capture resumes on the output the
    // server falls back to.
    const int module = server->moduleOf("qxt_b");
    ASSERT_GE(module, 0);
    ASSERT_EQ(server->pactl({"unload-module", std::to_string(module)}), 0);
    ASSERT_TRUE(test::waitForLog(log(), "[声音] 采集停了：", 15000));
    onB.reset();
    ASSERT_EQ(server->defaultSink(), "qxt_a");
    const int64_t stoppedAt = Clock::ms();
    from = probe.count();
    test::LoopingPlayer onA(*server, "qxt_a", test::PulseServer::tone(1000, 0.1));
    ASSERT_TRUE(onA.ok());
    ASSERT_TRUE(probe.waitFor(from, [](const auto& g) { return test::audible(g.bytes); }, 20000))
        << "the capture did not come back";
    std::cout << "capture back " << (Clock::ms() - stoppedAt) << " ms after its output went away\n";
    EXPECT_TRUE(capture.running());
    capture.stop();
}

// A second start only swaps the sink; a stop while idle logs nothing; a server that is not
// there fails the start at once, with its reason.
TEST_F(PulseAudioCaptureSlowTest, StartSwapsTheSinkAndStopEndsDelivery) {
    auto onA = std::make_unique<test::LoopingPlayer>(*server, "qxt_a", test::PulseServer::tone(440, 0.1));
    test::GroupProbe first, second;
    PulseAudioCapture capture(server->address());
    capture.stop();
    ASSERT_TRUE(capture.start(first.sink()));
    ASSERT_TRUE(first.waitFor(0, [](const auto&) { return true; }, 15000));
    ASSERT_TRUE(capture.start(second.sink()));
    const size_t firstHad = first.count();
    ASSERT_TRUE(second.waitFor(0, [](const auto& g) { return test::audible(g.bytes); }, 15000));
    EXPECT_LE(first.count(), firstHad + 1) << "the old sink kept receiving";
    capture.stop();
    const size_t secondHad = second.count();
    ASSERT_TRUE(second.waitQuiet(500, 5000));
    EXPECT_EQ(second.count(), secondHad) << "a group came after stop";
    const std::string text = test::readFile(log());
    EXPECT_EQ(test::occurrences(text, "[声音] 开始采集系统声音"), 1u) << text;
    EXPECT_EQ(test::occurrences(text, "[声音] 停止采集"), 1u) << text;

    PulseAudioCapture nowhere("unix:" + (dir / "no-server").string());
    EXPECT_FALSE(nowhere.start(first.sink()));
    EXPECT_FALSE(nowhere.running());
    EXPECT_NE(test::readFile(log()).find("[声音] 连不上声音服务："), std::string::npos);
}

// The server goes away while capture runs: the capture says so once per reason and keeps trying,
// also after a try that failed, until the server is back.
TEST_F(PulseAudioCaptureSlowTest, CaptureComesBackWhenTheServerDoes) {
    test::GroupProbe probe;
    PulseAudioCapture capture(server->address());
    ASSERT_TRUE(capture.start(probe.sink()));
    server->kill();
    ASSERT_TRUE(test::waitForLog(log(), "[声音] 采集停了：", 10000));
    EXPECT_FALSE(capture.running());
    // The first try, 3 s on, finds nobody; the next comes 6 s after it.
    ASSERT_TRUE(test::waitForLog(log(), "[声音] 采集停了：Connection refused", 15000)) << test::readFile(log());
    ASSERT_TRUE(server->restart());
    test::LoopingPlayer tone(*server, "", test::PulseServer::tone(1000, 0.1));
    ASSERT_TRUE(tone.ok());
    const size_t from = probe.count();
    ASSERT_TRUE(probe.waitFor(from, [](const auto& g) { return test::audible(g.bytes); }, 30000))
        << "the capture did not come back";
    EXPECT_TRUE(capture.running());
    const std::string text = test::readFile(log());
    EXPECT_EQ(test::occurrences(text, "[声音] 采集停了：Connection refused"), 1u) << text;
    EXPECT_EQ(test::occurrences(text, "[声音] 开始采集系统声音"), 2u) << text;
    capture.stop();
}

// A server that takes the connection and never answers holds the start for its 5 s at most.
TEST_F(PulseAudioCaptureSlowTest, AServerThatNeverAnswersTimesTheStartOut) {
    test::SilentServer silent(dir / "mute-server");
    ASSERT_TRUE(silent.ok());
    test::GroupProbe probe;
    PulseAudioCapture capture(silent.address());
    const int64_t began = Clock::ms();
    EXPECT_FALSE(capture.start(probe.sink()));
    EXPECT_LT(Clock::ms() - began, 30000) << "the start hung";
    EXPECT_NE(test::readFile(log()).find("[声音] 开采集超时"), std::string::npos) << test::readFile(log());
    EXPECT_FALSE(capture.running());
}

}  // namespace
}  // namespace qxvell
