// The device's sound in the program's own window: the device plays a tone into its sound server,
// its capture encodes what its speakers play, and the viewer's page decodes what arrives; the
// tone's pitch is measured in the page's decoded sound. A web engine whose AAC decoder lets nothing
// out must leave the page going and say so; the test then skips. The whole run stays in a network
// namespace of the test's own; the sound server is the test's own too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "QXVell/HeadlessHostPlatform.h"
#include "QXVell/audio/PulseAudioCapture.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/DesktopSession.h"
#include "support/PageDriver.h"
#include "support/PatternScreenStream.h"
#include "support/PulseServer.h"
#include "support/QXVellWindow.h"
#include "support/TwoInstances.h"
#include "support/ViewerPageSteps.h"
#include "tests/audio/AudioProbe.h"
#include "tests/lab/LabProcess.h"

namespace qxvell::test {
namespace {

constexpr int64_t kGuard = 120000;  // a hang guard for any one step on a loaded machine
constexpr double kToneHz = 1000;

class MainPage : public PageDriver {
public:
    explicit MainPage(QXVellWindow& window) : window_(window) {}
    std::optional<JSON::Value> evaluate(const std::string& expression, int64_t timeoutMs = 30000) override {
        const auto answer = window_.eval("return (" + expression + ");", "", timeoutMs);
        if (!answer) return error_ = "no answer from the endpoint", std::nullopt;
        if (answer->status != 200) return error_ = JSON::text(answer->document), std::nullopt;
        return answer->document.get("result");
    }
    bool typeText(const std::string&) override { return false; }
    std::string error() const override { return error_; }

private:
    QXVellWindow& window_;
    std::string error_;
};

std::string text(const std::optional<JSON::Value>& value) { return value ? JSON::text(*value) : std::string("(none)"); }

// Wraps the viewer's player: each decoded piece of sound that is loud enough gives the pitch of its
// first channel, from the times its rising zero crossings fall at (interpolated between samples).
const char* kListen = R"((() => {
  const player = window.qxvellViewer.tools.player;
  window.__pitches = [];
  const play = player.play.bind(player);
  player.play = (data) => {
    try {
      const n = data.numberOfFrames;
      const s = new Float32Array(n);
      data.copyTo(s, { planeIndex: 0, format: "f32-planar" });
      let peak = 0;
      for (const v of s) peak = Math.max(peak, Math.abs(v));
      const ups = [];
      for (let i = 1; i < n; i += 1) if (s[i - 1] < 0 && s[i] >= 0) ups.push(i - 1 + s[i - 1] / (s[i - 1] - s[i]));
      if (peak > 0.05 && ups.length >= 3) window.__pitches.push((ups.length - 1) * data.sampleRate / (ups[ups.length - 1] - ups[0]));
    } catch (error) {
      window.__listenError = String(error);
    }
    return play(data);
  };
  return true;
})())";

void soundInOwnWindow(std::string& skipWhy) {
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
    const auto prepare = [&](const std::filesystem::path& data, std::vector<std::string>& env, std::string& why) {
        pair.setAOutside(data, HeadlessHostPlatform::linuxMachineId());
        if (!pair.startSignedIn(true, false)) return why = pair.error(), false;
        env.push_back("QXVELL_API=" + pair.services().apiBase());
        env.push_back("QXVELL_DISABLE_NATIVE_VIDEO=1");
        // The viewer plays into the server's other output: what it plays never comes back.
        env.push_back("PULSE_SERVER=" + sound->address());
        env.push_back("PULSE_SINK=qxt_b");
        return true;
    };
    std::string error;
    auto window = QXVellWindow::start(*session, QXVELL_PROGRAM, kGuard, &error, prepare);
    ASSERT_TRUE(window) << error;
    ASSERT_TRUE(pair.waitReady(kGuard)) << pair.error();
    MainPage page(*window);
    ASSERT_TRUE(page.waitFor("document.documentElement.dataset.ready === '1' && window.qxvellViewer", kGuard)) << window->output();
    page.evaluate("window.qxvellViewer.open(" + ViewerPage::jsText(pair.b().deviceId) + ", 'B'), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#view-state').textContent.startsWith('已连接')", kGuard))
        << text(page.evaluate("document.querySelector('#viewer .bar').textContent"));
    ASSERT_EQ(text(page.evaluate(kListen)), "true");

    // Sound on, from the menu, as a person turns it on.
    page.evaluate("document.querySelector('#view-menu').click(), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#view-audio')", kGuard));
    page.evaluate("document.querySelector('#view-audio').click(), true");
    const auto asked = [&] { return !pair.b().agentPlatform->callsNamed("startAudio").empty(); };
    for (int64_t waited = 0; !asked() && waited < kGuard; waited += 50) sleepMs(50);
    ASSERT_TRUE(asked()) << text(page.evaluate("document.querySelector('#view-menu-panel').textContent"));

    // The device's capture of what its speakers play, handed to the viewer as the agent would.
    PulseAudioCapture capture(sound->address());
    auto& device = *pair.b().agentPlatform;
    ASSERT_TRUE(capture.start([&device](ByteView group, uint32_t stamp) { device.feedAudio(group, stamp); }));
    const bool answered = page.waitFor("window.__pitches.length >= 25 || document.querySelector('#view-tool-note').textContent !== ''", kGuard);
    capture.stop();
    ASSERT_TRUE(answered) << text(page.evaluate("[window.__listenError, window.__pitches.length]"));
    const auto note = page.evaluate("document.querySelector('#view-tool-note').textContent");
    if (note && JSON::toString(*note, "") != "") {
        // The page's engine decodes no AAC: the page says so and goes on showing the picture.
        EXPECT_EQ(JSON::toString(*note, ""), "这里放不了 AAC 声音（解码器一直没出声）");
        const auto painted = ViewerPage::painted(page);
        EXPECT_TRUE(page.waitFor("Number(document.querySelector('#view-stats').dataset.painted || 0) > " + std::to_string(painted + 3), kGuard))
            << "the page stopped after the sound";
        skipWhy = "this web engine's AAC decoder gives no sound";
        return;
    }
    // The middle of what was measured: a piece cut at a packet's edge measures wrong.
    const auto median = page.evaluate("(() => { const p = [...window.__pitches].sort((a, b) => a - b); return p[Math.floor(p.length / 2)]; })()");
    ASSERT_TRUE(median);
    EXPECT_NEAR(JSON::toDouble(*median, 0), kToneHz, 20) << text(page.evaluate("window.__pitches"));
    EXPECT_EQ(window->output().find("ERROR: AddressSanitizer"), std::string::npos) << window->output();
}

TEST(ViewerSoundWindowSlowTest, TheViewerHearsTheTonePlayedOnTheDevice) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    lab::Namespaces namespaces;
    std::string error;
    const auto ns = namespaces.add("viewer-sound", &error);
    ASSERT_TRUE(ns) << error;
    std::string skipWhy;
    ASSERT_TRUE(lab::callIn(*ns, [&] { soundInOwnWindow(skipWhy); }));
    Log::resetForTesting();
    if (!skipWhy.empty()) GTEST_SKIP() << skipWhy;
}

}  // namespace
}  // namespace qxvell::test
