// The local mute against a private sound server with two null outputs: muting the default output,
// noticing a hand-made unmute, following a new default output, giving up when the mute silences
// what the capture hears, repairing a marker left behind, and answering when there is no server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "QXVell/audio/PulseAudioCapture.h"
#include "QXVell/audio/PulseLocalMute.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/foundation/Log.h"
#include "support/XvfbServer.h"
#include "tests/audio/AudioProbe.h"

namespace qxvell {
namespace {

// Hang guards: the watch looks every 0.5 s.
constexpr int64_t kWatchWaitMs = 10000;

class PulseLocalMuteSlowTest : public test::PulseServerTest {
protected:
    std::string marker() const { return (dir / "audio-mute.flag").string(); }
    bool markerExists() const { return std::filesystem::exists(marker()); }
    // "yes", "no", or empty when the output cannot be read.
    std::string sinkMute(const std::string& sink) const {
        std::string out;
        if (server->pactl({"get-sink-mute", sink}, &out) != 0) return "";
        if (out.find("yes") != std::string::npos) return "yes";
        if (out.find("no") != std::string::npos) return "no";
        return "";
    }
    bool waitForState(PulseLocalMute& mute, const std::string& state) {
        const int64_t due = Clock::ms() + kWatchWaitMs;
        while (mute.set(true, marker()) != state) {
            if (Clock::ms() > due) return false;
            sleepMs(20);
        }
        return true;
    }
};

TEST_F(PulseLocalMuteSlowTest, MutesTheDefaultOutputStopsWhenUnmutedByHandAndFollowsANewOne) {
    auto mute = PulseLocalMute::forServer(server->address());
    ASSERT_TRUE(mute->serverAnswers());
    ASSERT_EQ(mute->set(true, marker()), "on");
    EXPECT_EQ(sinkMute("qxt_a"), "yes");
    EXPECT_EQ(sinkMute("qxt_b"), "no");
    EXPECT_EQ(test::readFile(marker()), "qxt_a");

    ASSERT_EQ(server->pactl({"set-sink-mute", "qxt_a", "0"}), 0);
    ASSERT_TRUE(waitForState(*mute, "cancelled"));
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(test::waitForLog(log(), "[声音] 本机静音被手动取消了，这次不再静", kWatchWaitMs));
    EXPECT_EQ(mute->set(false, marker()), "off");
    EXPECT_EQ(sinkMute("qxt_a"), "no");

    ASSERT_EQ(mute->set(true, marker()), "on");
    ASSERT_EQ(server->pactl({"set-default-sink", "qxt_b"}), 0);
    ASSERT_TRUE(test::waitForLog(log(), "[声音] 默认输出设备换成了 ", kWatchWaitMs));
    EXPECT_NE(test::readFile(log()).find("，静音跟过去"), std::string::npos);
    EXPECT_EQ(sinkMute("qxt_a"), "no");
    EXPECT_EQ(sinkMute("qxt_b"), "yes");
    EXPECT_EQ(test::readFile(marker()), "qxt_b");
    EXPECT_EQ(mute->set(true, marker()), "on");

    EXPECT_EQ(mute->set(false, marker()), "off");
    EXPECT_EQ(sinkMute("qxt_a"), "no");
    EXPECT_EQ(sinkMute("qxt_b"), "no");
    EXPECT_FALSE(markerExists());
}

// A null output is muted in software, which silences its monitor too: with sound playing before
// the mute and none captured after it, the output gets its sound back and stays unmuted.
TEST_F(PulseLocalMuteSlowTest, AMuteThatSilencesTheCaptureIsUndoneForTheRun) {
    test::GroupProbe probe;
    PulseAudioCapture capture(server->address());
    ASSERT_TRUE(capture.start(probe.sink()));
    test::LoopingPlayer tone(*server, "", test::PulseServer::tone(1000, 0.1));
    ASSERT_TRUE(tone.ok());
    ASSERT_TRUE(probe.waitFor(0, [](const auto& g) { return test::audible(g.bytes); }, 15000)) << "no sound captured";

    auto mute = PulseLocalMute::forServer(server->address());
    // The tone keeps playing: the capture heard it just now.
    ASSERT_TRUE(probe.waitFor(probe.count(), [](const auto& g) { return test::audible(g.bytes); }, 15000));
    const int64_t mutedAt = Clock::ms();
    ASSERT_EQ(mute->set(true, marker()), "on");
    ASSERT_TRUE(waitForState(*mute, "broken"));
    std::cout << "given up " << (Clock::ms() - mutedAt) << " ms after the mute\n";
    EXPECT_EQ(sinkMute("qxt_a"), "no");
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(test::waitForLog(log(), "[声音] 本机静音以后采不到声音了，已放开（这次运行不再静音）", kWatchWaitMs));
    EXPECT_EQ(mute->set(false, marker()), "off");
    EXPECT_EQ(mute->set(true, marker()), "broken");
    EXPECT_EQ(sinkMute("qxt_a"), "no");
    capture.stop();
}

TEST_F(PulseLocalMuteSlowTest, AnOutputMutedBeforehandIsKeptAndNeverUnmuted) {
    ASSERT_EQ(server->pactl({"set-sink-mute", "qxt_a", "1"}), 0);
    auto mute = PulseLocalMute::forServer(server->address());
    EXPECT_EQ(mute->set(true, marker()), "kept");
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(mute->set(false, marker()), "off");
    EXPECT_EQ(sinkMute("qxt_a"), "yes");
}

TEST_F(PulseLocalMuteSlowTest, AMarkerLeftBehindUnmutesTheOutputItNames) {
    ASSERT_EQ(server->pactl({"set-sink-mute", "qxt_b", "1"}), 0);
    ASSERT_EQ(server->pactl({"set-sink-mute", "qxt_a", "1"}), 0);
    test::writeFile(marker(), "qxt_b\n");
    auto mute = PulseLocalMute::forServer(server->address());
    mute->restoreAtLaunch(marker());
    EXPECT_EQ(sinkMute("qxt_b"), "no");
    EXPECT_EQ(sinkMute("qxt_a"), "yes") << "an output the marker does not name was unmuted";
    EXPECT_FALSE(markerExists());
    EXPECT_NE(test::readFile(log()).find("[声音] 上次退出时本机还静着音，现在放开了"), std::string::npos);

    test::writeFile(marker(), "qxt_gone");
    mute->restoreAtLaunch(marker());
    EXPECT_FALSE(markerExists());
    EXPECT_NE(test::readFile(log()).find("[声音] 上次退出时本机还静着音，可那个输出设备现在不在了"), std::string::npos);
    EXPECT_EQ(sinkMute("qxt_a"), "yes");
}

// No server, or one that takes the connection and never answers: every call answers in bounded
// time, with "error" for a mute.
TEST_F(PulseLocalMuteSlowTest, WithoutAnAnsweringServerTheMuteIsAnErrorInBoundedTime) {
    test::SilentServer silent(dir / "silent-server");
    ASSERT_TRUE(silent.ok());
    for (const std::string& address : {"unix:" + (dir / "no-server").string(), silent.address()}) {
        SCOPED_TRACE(address);
        auto mute = PulseLocalMute::forServer(address);
        const int64_t began = Clock::ms();
        EXPECT_FALSE(mute->serverAnswers());
        EXPECT_EQ(mute->set(true, marker()), "error");
        mute->watchTick();
        mute->restoreAtLaunch(marker());
        EXPECT_EQ(mute->set(false, marker()), "off");
        EXPECT_LT(Clock::ms() - began, 30000) << "a call hung";
        EXPECT_FALSE(markerExists());
    }

    // The server goes away under a mute that is on: the answer follows it.
    auto mute = PulseLocalMute::forServer(server->address());
    ASSERT_EQ(mute->set(true, marker()), "on");
    EXPECT_TRUE(mute->serverAnswers());
    server->kill();
    const int64_t due = Clock::ms() + kWatchWaitMs;
    while (mute->serverAnswers() && Clock::ms() < due) sleepMs(50);
    EXPECT_FALSE(mute->serverAnswers());
}

// The platform answers the mute when the session's sound server does, and HDR never matters on X.
TEST_F(PulseLocalMuteSlowTest, ThePlatformMutesThroughTheSessionsServerAndHasNoHdrSwitch) {
    setenv("PULSE_SERVER", server->address().c_str(), 1);
    auto x = test::XvfbServer::start(640, 480);
    ASSERT_TRUE(x) << "Xvfb did not start";
    auto platform = LinuxAgentPlatform::create(x->display());
    ASSERT_TRUE(platform);
    EXPECT_TRUE(platform->supportsLocalMute());
    EXPECT_EQ(platform->setLocalMute(true, marker()), "on");
    EXPECT_EQ(sinkMute("qxt_a"), "yes");
    EXPECT_EQ(platform->setLocalMute(false, marker()), "off");
    EXPECT_EQ(sinkMute("qxt_a"), "no");

    EXPECT_FALSE(platform->supportsHdrOff());
    EXPECT_FALSE(platform->hdrState());
    EXPECT_FALSE(platform->hdrTurnedOff());
    unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace qxvell
