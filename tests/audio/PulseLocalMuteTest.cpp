// The local mute's decisions over outputs kept in memory, on a clock the test moves: what each
// kind of output answers, what the watch does when the output is unmuted by hand, replaced, or
// turns out to silence the capture, and how a marker left by an earlier run is handled.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "QXVell/audio/PulseLocalMute.h"
#include "QXVellCore/foundation/Log.h"
#include "support/FakeMuteBackend.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

using Output = test::FakeMuteBackend::Output;

class PulseLocalMuteTest : public ::testing::Test {
protected:
    void SetUp() override { Log::setPath(log().string()); }
    void TearDown() override { Log::resetForTesting(); }

    std::filesystem::path log() const { return dir / "log.txt"; }
    std::string logText() const { return test::readFile(log()); }
    std::string marker() const { return (dir / "audio-mute.flag").string(); }
    bool markerExists() const { return std::filesystem::exists(marker()); }

    // Outputs 1 ("Speakers") and 2 ("Headphones"), both unmuted, 1 the default.
    void twoOutputs() {
        fake->with([](auto& s) {
            s.outputs[1] = Output{"Speakers", "spk", {{0, false}}};
            s.outputs[2] = Output{"Headphones", "hp", {{0, false}}};
            s.defaultOutput = 1;
        });
    }
    PulseLocalMute::Options options() {
        PulseLocalMute::Options o;
        o.watchMs = 0;
        o.now = [this] { return clock.load(); };
        o.lastAudible = [this] { return audibleAt.load(); };
        return o;
    }

    test::TempDir dir;
    std::atomic<int64_t> clock{100000};
    std::atomic<int64_t> audibleAt{0};
    test::FakeMuteBackend* fake = new test::FakeMuteBackend();
    PulseLocalMute mute{std::unique_ptr<MuteBackend>(fake), options()};
};

TEST_F(PulseLocalMuteTest, SwitchingOnAnswersWhatTheDefaultOutputAllows) {
    const struct {
        const char* what;
        bool answers;
        uint32_t defaultOutput;
        Output output;
        std::string state;
        std::optional<bool> mutedAfter;     // of output 1
        std::optional<bool> mutedAfterOff;  // only what this object muted is unmuted
        bool marker;
        const char* logged;
    } cases[] = {
        {"an unmuted output", true, 1, {"Speakers", "spk", {{0, false}}}, "on", true, false, true, ""},
        {"channels without a main switch", true, 1, {"Speakers", "spk", {{1, false}, {2, false}}}, "on", true, false, true, ""},
        {"an output muted already", true, 1, {"Speakers", "spk", {{0, true}}}, "kept", true, true, false, ""},
        {"no default output", true, 0, {"Speakers", "spk", {{0, false}}}, "error", false, false, false, ""},
        {"no sound server", false, 1, {"Speakers", "spk", {{0, false}}}, "error", false, false, false, ""},
        {"no mute switch", true, 1, {"Speakers", "spk", {}}, "unsupported", std::nullopt, std::nullopt, false,
         "[声音] 这个输出设备（Speakers）没有静音开关，本机静不了音"},
        {"a switch that refuses", true, 1, {"Speakers", "spk", {{0, false}}, true}, "error", false, false, false,
         "[声音] 输出设备（Speakers）没静上"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir caseDir;
        const std::string path = (caseDir / "audio-mute.flag").string();
        auto* backend = new test::FakeMuteBackend();
        backend->with([&](auto& s) {
            s.answers = c.answers;
            s.defaultOutput = c.defaultOutput;
            s.outputs[1] = c.output;
        });
        PulseLocalMute m(std::unique_ptr<MuteBackend>(backend), options());
        EXPECT_EQ(m.set(true, path), c.state);
        backend->with([](auto& s) { s.answers = true; });
        EXPECT_EQ(backend->allMuted(1), c.mutedAfter);
        EXPECT_EQ(std::filesystem::exists(path), c.marker);
        if (c.marker) {
            EXPECT_EQ(test::readFile(path), "spk");
        }
        if (*c.logged) {
            EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
        }

        EXPECT_EQ(m.set(false, path), "off");
        EXPECT_EQ(backend->allMuted(1), c.mutedAfterOff);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(PulseLocalMuteTest, TheSameRequestTwiceOnlyTakesTheNewMarkerPath) {
    twoOutputs();
    ASSERT_EQ(mute.set(true, marker()), "on");
    const int writes = fake->with([](auto& s) { return s.writes; });
    const std::string other = (dir / "other.flag").string();
    EXPECT_EQ(mute.set(true, other), "on");
    EXPECT_EQ(fake->with([](auto& s) { return s.writes; }), writes);
    EXPECT_EQ(mute.set(false, other), "off");
    EXPECT_TRUE(markerExists()) << "the marker was removed at the old path";
    EXPECT_EQ(fake->allMuted(1), false);
    EXPECT_EQ(mute.set(false, other), "off");
}

TEST_F(PulseLocalMuteTest, AnOutputUnmutedByHandIsLeftAlone) {
    twoOutputs();
    ASSERT_EQ(mute.set(true, marker()), "on");
    mute.watchTick();
    EXPECT_EQ(mute.set(true, marker()), "on");
    fake->setMuted(1, false);
    mute.watchTick();
    EXPECT_EQ(mute.set(true, marker()), "cancelled");
    EXPECT_FALSE(markerExists());
    EXPECT_NE(logText().find("[声音] 本机静音被手动取消了，这次不再静"), std::string::npos);
    // Muted again by the user: switching off does not touch it.
    fake->setMuted(1, true);
    mute.watchTick();
    EXPECT_EQ(mute.set(false, marker()), "off");
    EXPECT_EQ(fake->allMuted(1), true);
    // Off and on again mutes anew.
    fake->setMuted(1, false);
    EXPECT_EQ(mute.set(true, marker()), "on");
    EXPECT_EQ(fake->allMuted(1), true);
}

TEST_F(PulseLocalMuteTest, TheMuteFollowsANewDefaultOutput) {
    twoOutputs();
    ASSERT_EQ(mute.set(true, marker()), "on");
    fake->with([](auto& s) { s.defaultOutput = 2; });
    mute.watchTick();
    EXPECT_EQ(fake->allMuted(1), false);
    EXPECT_EQ(fake->allMuted(2), true);
    EXPECT_EQ(test::readFile(marker()), "hp");
    EXPECT_NE(logText().find("[声音] 默认输出设备换成了 Headphones，静音跟过去"), std::string::npos);

    // A cancelled mute resumes on the next output; one that goes away is an error until another comes.
    fake->setMuted(2, false);
    mute.watchTick();
    ASSERT_EQ(mute.set(true, marker()), "cancelled");
    fake->with([](auto& s) { s.defaultOutput = 1; });
    mute.watchTick();
    EXPECT_EQ(mute.set(true, marker()), "on");
    fake->with([](auto& s) {
        s.outputs.erase(1);
        s.defaultOutput = 0;
    });
    mute.watchTick();
    EXPECT_EQ(mute.set(true, marker()), "error");
    EXPECT_NE(logText().find("[声音] 默认输出设备换成了 设备 0，静音跟过去"), std::string::npos) << logText();
    EXPECT_FALSE(markerExists());
    fake->with([](auto& s) { s.defaultOutput = 2; });
    mute.watchTick();
    EXPECT_EQ(mute.set(true, marker()), "on");
    EXPECT_EQ(fake->allMuted(2), true);
}

TEST_F(PulseLocalMuteTest, AMuteThatSilencesTheCaptureIsGivenUpForTheRun) {
    const struct {
        const char* what;
        int64_t audibleBefore;  // ms before the mute; 0: never
        int64_t audibleAfter;   // ms after the mute; 0: not again
        bool broken;
    } cases[] = {
        {"sound before, silence after", 100, 0, true},
        {"sound before and still heard", 100, 400, false},
        {"heard only while the mute settled", 100, 250, true},
        {"nothing playing before", 0, 0, false},
        {"sound long before", 600, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir caseDir;
        const std::string path = (caseDir / "audio-mute.flag").string();
        auto* backend = new test::FakeMuteBackend();
        backend->with([](auto& s) {
            s.outputs[1] = Output{"Speakers", "spk", {{0, false}}};
            s.defaultOutput = 1;
        });
        PulseLocalMute m(std::unique_ptr<MuteBackend>(backend), options());
        const size_t logFrom = logText().size();
        const int64_t mutedAt = clock.load();
        audibleAt = c.audibleBefore ? mutedAt - c.audibleBefore : 0;
        ASSERT_EQ(m.set(true, path), "on");
        if (c.audibleAfter) audibleAt = mutedAt + c.audibleAfter;
        clock = mutedAt + 2499;
        m.watchTick();
        EXPECT_EQ(m.set(true, path), "on") << "checked before 2.5 s";
        clock = mutedAt + 2500;
        m.watchTick();
        EXPECT_EQ(m.set(true, path), c.broken ? "broken" : "on");
        EXPECT_EQ(backend->allMuted(1), !c.broken);
        EXPECT_EQ(std::filesystem::exists(path), !c.broken);
        EXPECT_EQ(logText().find("[声音] 本机静音以后采不到声音了，已放开（这次运行不再静音）", logFrom) != std::string::npos, c.broken);
        // The check is made once per mute.
        audibleAt = 0;
        clock = mutedAt + 10000;
        m.watchTick();
        EXPECT_EQ(m.set(true, path), c.broken ? "broken" : "on");
        // Broken lasts: off and on again neither mutes nor changes the answer.
        EXPECT_EQ(m.set(false, path), "off");
        EXPECT_EQ(m.set(true, path), c.broken ? "broken" : "on");
        EXPECT_EQ(backend->allMuted(1), !c.broken);
        clock = mutedAt + 100000;
    }
}

TEST_F(PulseLocalMuteTest, AMarkerLeftBehindIsActedOnOnceAndRemoved) {
    const struct {
        const char* what;
        std::optional<std::string> marker;  // none: no file
        bool speakersMuted;
        bool unmuted;
        const char* logged;
    } cases[] = {
        {"the output still muted", std::string("spk"), true, true, "[声音] 上次退出时本机还静着音，现在放开了"},
        {"blanks around the id", std::string(" spk\r\n"), true, true, "[声音] 上次退出时本机还静着音，现在放开了"},
        {"unmuted since", std::string("spk"), false, false, ""},
        {"an output that is gone", std::string("usb-dac"), true, false, "[声音] 上次退出时本机还静着音，可那个输出设备现在不在了"},
        {"an empty marker", std::string("\n"), true, false, "[声音] 上次退出时本机还静着音，可那个输出设备现在不在了"},
        {"no marker", std::nullopt, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t logFrom = logText().size();
        twoOutputs();
        fake->setMuted(1, c.speakersMuted);
        fake->setMuted(2, true);
        if (c.marker) test::writeFile(marker(), *c.marker);
        mute.restoreAtLaunch(marker());
        EXPECT_FALSE(markerExists());
        EXPECT_EQ(fake->allMuted(1), c.speakersMuted && !c.unmuted);
        EXPECT_EQ(fake->allMuted(2), true) << "an output the marker does not name was touched";
        const std::string text = logText().substr(logFrom);
        if (*c.logged) {
            EXPECT_EQ(test::occurrences(text, c.logged), 1u) << text;
        } else {
            EXPECT_EQ(text.find("[声音] 上次退出"), std::string::npos) << text;
        }
    }

    // While this run keeps an output muted, its marker is its own.
    twoOutputs();
    ASSERT_EQ(mute.set(true, marker()), "on");
    mute.restoreAtLaunch(marker());
    EXPECT_EQ(test::readFile(marker()), "spk");
    EXPECT_EQ(fake->allMuted(1), true);
}

}  // namespace
}  // namespace qxvell
