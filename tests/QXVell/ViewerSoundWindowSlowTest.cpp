// The device's sound in the program's own window: the device plays a tone into its sound server,
// its capture encodes what its speakers play, and the viewer's window plays what arrives itself
// (the page's web engine may decode no AAC) into the server's other output; the tone's pitch is
// measured in what that output's monitor hears. The picture goes on meanwhile. The whole run stays
// in a network namespace of the test's own; the sound server is the test's own too.
#include <gtest/gtest.h>

#include <vector>

#include "QXVell/audio/PulseAudioCapture.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/DesktopSession.h"
#include "support/PatternScreenStream.h"
#include "support/PulseServer.h"
#include "support/QXVellWindow.h"
#include "support/SignedInWindow.h"
#include "support/TwoInstances.h"
#include "support/ViewerPageSteps.h"
#include "support/WindowPage.h"
#include "tests/audio/AudioProbe.h"
#include "tests/lab/LabProcess.h"

namespace qxvell::test {
namespace {

constexpr int64_t kGuard = 120000;  // a hang guard for any one step on a loaded machine
constexpr double kToneHz = 1000;

std::string text(const std::optional<JSON::Value>& value) { return value ? JSON::text(*value) : std::string("(none)"); }

void soundInOwnWindow() {
    auto sound = PulseServer::start();
    ASSERT_TRUE(sound) << "the sound server did not start";
    // The device's speakers play the tone: the default output of the test's server.
    LoopingPlayer tone(*sound, "", PulseServer::tone(kToneHz, 0.1));
    ASSERT_TRUE(tone.ok());
    auto session = DesktopSession::start();
    ASSERT_TRUE(session);

    TwoInstances pair;
    pair.b().agentPlatform->configure([&](auto& a) {
        a.monitors = {MonitorInfo{0, 0, 0, 640, 360, true, "Left", 60, 1, false, ""}};
        a.audioStarts = true;
        a.streamMaker = [](const StreamOptions& options) { return std::make_shared<PatternScreenStream>(options); };
    });
    std::string error;
    // The viewer plays into the server's other output: what it plays never comes back.
    auto window = startSignedInWindow(*session, QXVELL_PROGRAM, pair, kGuard, error,
                                      {.environment = {"PULSE_SERVER=" + sound->address(), "PULSE_SINK=qxt_b"}});
    ASSERT_TRUE(window) << error;
    WindowPage page(*window, "");
    ASSERT_TRUE(page.waitFor("document.documentElement.dataset.ready === '1' && window.qxvellViewer", kGuard)) << window->output();
    page.evaluate("window.qxvellViewer.open(" + ViewerPage::jsText(pair.b().deviceId) + ", 'B'), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#view-state').textContent.startsWith('已连接')", kGuard))
        << text(page.evaluate("document.querySelector('#viewer .bar').textContent"));

    // Sound on, from the menu, as a person turns it on.
    page.evaluate("document.querySelector('#view-menu').click(), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#view-audio')", kGuard));
    page.evaluate("document.querySelector('#view-audio').click(), true");
    auto& device = *pair.b().agentPlatform;
    ASSERT_TRUE(device.waitForCalls("startAudio", 1, kGuard))
        << text(page.evaluate("document.querySelector('#view-menu-panel').textContent"));

    // The device's capture of what its speakers play, handed to the viewer as the agent would.
    PulseAudioCapture capture(sound->address());
    ASSERT_TRUE(capture.start([&device](ByteView group, uint32_t stamp) { device.feedAudio(group, stamp); }));
    const std::string said = "document.documentElement.dataset.nativeAudio";
    const bool answered = page.waitFor(said + " === 'playing' || " + said + " === 'failed'", kGuard);
    ASSERT_TRUE(answered) << text(page.evaluate("[" + said + ", document.querySelector('#view-tool-note').textContent]"));
    ASSERT_EQ(text(page.evaluate(said)), "\"playing\"")
        << text(page.evaluate("document.querySelector('#view-tool-note').textContent"));
    // What the viewer plays, heard from the server's other output, which nothing else plays into.
    auto heard = sound->recorder("qxt_b.monitor");
    ASSERT_TRUE(heard);
    const auto pitches = pitchesHeard(*heard, 15, kGuard);
    ASSERT_GE(pitches.size(), 15u) << "the viewer's output stayed quiet";
    EXPECT_NEAR(median(pitches), kToneHz, 20) << ::testing::PrintToString(pitches);

    // The picture goes on while the sound plays, drawn by the page or behind it.
    const std::string frames = "(Number(document.querySelector('#view-stats').dataset.painted || 0) + "
                               "Number(document.querySelector('#view-stats').dataset.notices || 0))";
    const auto before = page.evaluate(frames);
    ASSERT_TRUE(before);
    EXPECT_TRUE(page.waitFor(frames + " > " + std::to_string(JSON::toDouble(*before, 0) + 3), kGuard))
        << "the picture stopped with the sound";
    capture.stop();
    EXPECT_EQ(text(page.evaluate("document.querySelector('#view-tool-note').textContent")), "\"\"");
    EXPECT_EQ(window->output().find("ERROR: AddressSanitizer"), std::string::npos) << window->output();
}

TEST(ViewerSoundWindowSlowTest, TheViewerHearsTheTonePlayedOnTheDevice) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    lab::Namespaces namespaces;
    std::string error;
    const auto ns = namespaces.add("viewer-sound", &error);
    ASSERT_TRUE(ns) << error;
    ASSERT_TRUE(lab::callIn(*ns, [&] { soundInOwnWindow(); }));
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell::test
