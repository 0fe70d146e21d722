// A feedback recording in the developer program on a private desktop (Xvfb, openbox, private
// buses) over a pattern window: a scripted page client speaks the recorder routes through the
// bar's own bridge, and the self-test records through the region page driven by script. Both
// WebM files are read back with libavformat and libavcodec.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/DesktopSession.h"
#include "support/PatternWindow.h"
#include "support/QXVellWindow.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "tests/QXVell/feedback/WebmReadBack.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::PatternWindow;

constexpr int64_t kGuard = 90000;  // a hang guard for any one step on a loaded machine
constexpr int kPatternWidth = 1920, kPatternHeight = 1080;
// Decoded luma may stray this far from the pattern's.
constexpr int kLumaSlack = 40;

bool waitUntil(const std::function<bool()>& condition) { return test::waitFor(condition, kGuard, 50); }

// The pattern's luma at a root point of its window (at 0, 0): the bars, or the grey strip.
int patternLuma(int x, int y) {
    if (y < PatternWindow::kStrip) return 126;
    return PatternWindow::kBarLuma[x / (kPatternWidth / 4)];
}

// The film's last picture shows the pattern at each point (region coordinates; the region's
// top-left at root x0, y0).
void expectPattern(const test::WebmReadBack& film, const std::vector<std::pair<int, int>>& points, int x0, int y0) {
    ASSERT_GT(film.pictureWidth, 0);
    for (const auto& [x, y] : points) {
        ASSERT_LT(x, film.pictureWidth);
        ASSERT_LT(y, film.pictureHeight);
        EXPECT_NEAR(film.lumaAt(x, y), patternLuma(x0 + x, y0 + y), kLumaSlack) << "at " << x << "," << y;
    }
}

class FeedbackRecordingDesktop : public ::testing::Test {
protected:
    void start(std::vector<std::string> env) {
        session = test::DesktopSession::start(test::DesktopSession::Options{3840, 1080, true, true});
        ASSERT_TRUE(session);
        pattern = PatternWindow::start(session->display(), {{0, 0, kPatternWidth, kPatternHeight}});
        ASSERT_TRUE(pattern);
        ASSERT_TRUE(session->waitForMapped("QXVell pattern", int(kGuard)));
        launch(env);
    }
    void launch(const std::vector<std::string>& env) {
        program.reset();
        std::string error;
        program = test::QXVellWindow::start(*session, QXVELL_PROGRAM, kGuard, &error,
                                            test::QXVellWindow::addingEnvironment(env));
        ASSERT_TRUE(program) << error;
    }
    // The script's result in the window's page; none when it gave none.
    std::optional<JSON::Value> run(const std::string& script, const std::string& window = "") {
        const auto answer = program->eval(script, window);
        if (!answer) return std::nullopt;
        auto result = JSON::dict(answer->document, "result");
        if (!result) ADD_FAILURE() << JSON::text(answer->document);
        return result;
    }
    // One recorder route called from the bar's page through its bridge, as the page calls it.
    std::optional<JSON::Value> recorder(const std::string& route, const std::string& extra = "") {
        return run("const id = new URLSearchParams(location.search).get('id');"
                   "const r = await window.RuelGUI.call('bridge', {method: 'POST', path: '/api/feedback/recorder/" +
                       route + "', query: {}, body: JSON.stringify({id" + extra +
                       "}), windowId: 'feedback-recorder'}); return JSON.parse(r.body);",
                   "feedback-recorder");
    }
    std::string statuses() {
        const auto result = run("return {list: (window.__capture || []).map((e) => e.status).join(',')};");
        return result ? JSON::string(*result, "list", "") : "";
    }

    std::unique_ptr<test::DesktopSession> session;
    std::unique_ptr<PatternWindow> pattern;
    std::unique_ptr<test::QXVellWindow> program;
    test::TempDir dir;
};

TEST_F(FeedbackRecordingDesktop, AScriptedPageRecordsTheRegionWithoutTheBarInIt) {
    // A region nearly the monitor's height: the bar goes inside it, over the pattern's white bar.
    constexpr int kX = 0, kY = 20, kW = 640, kH = 1040;
    start({"QXVELL_FEEDBACK_REGION=" + std::to_string(kX) + "," + std::to_string(kY) + "," + std::to_string(kW) + "," +
           std::to_string(kH)});
    if (HasFatalFailure()) return;
    // A busy machine may still be loading the main page: the listener goes into the loaded one.
    ASSERT_TRUE(program->waitFor("window.RuelGUI && document.readyState === 'complete'", kGuard))
        << program->output();
    const auto begun = run(
        "window.__capture = []; window.addEventListener('ruel-bridge-event', (e) => {"
        "  if (e.detail && e.detail.type === 'feedback-capture') window.__capture.push(e.detail.payload); });"
        "const r = await window.RuelGUI.call('bridge', {method: 'POST', path: '/api/feedback/capture/begin', "
        "query: {}, body: JSON.stringify({mode: 'record'})}); return JSON.parse(r.body);");
    ASSERT_TRUE(begun);
    ASSERT_TRUE(JSON::bool_(*begun, "success", false)) << JSON::text(*begun);
    const std::string captureId = JSON::string(*begun, "id", "");
    ASSERT_TRUE(waitUntil([&] { return program->eval("return 1;", "feedback-recorder").has_value(); }))
        << program->output();
    const auto bar = session->waitForMapped("QXVell 录屏", int(kGuard));
    ASSERT_TRUE(bar);
    EXPECT_EQ(std::make_tuple(bar->x, bar->y, bar->width, bar->height), std::make_tuple(180, 1002, 280, 52));
    EXPECT_TRUE(session->windowsTitled("QXVell 录屏边框").empty()) << "no border with the developer region";

    const auto size = recorder("state");
    ASSERT_TRUE(size);
    EXPECT_EQ(JSON::int_(*size, "width", 0), kW);
    EXPECT_EQ(JSON::int_(*size, "height", 0), kH);
    EXPECT_EQ(JSON::int_(*size, "frameRate", 0), 15);
    EXPECT_EQ(JSON::int_(*size, "limitMs", 0), 60000);
    const auto started = recorder("started");
    ASSERT_TRUE(started);
    EXPECT_TRUE(JSON::bool_(*started, "success", false));
    const int64_t startedAt = Clock::ms();
    EXPECT_TRUE(waitUntil([&] { return statuses() == "recording"; })) << statuses();

    const auto frame = recorder("frame");
    ASSERT_TRUE(frame);
    EXPECT_EQ(JSON::string(*frame, "status", ""), "ok") << JSON::text(*frame);
    const std::string image = JSON::string(*frame, "image", "");
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_EQ(image.rfind(prefix, 0), 0u);
    const auto jpeg = Base64::decode(std::string_view(image).substr(prefix.size()));
    ASSERT_TRUE(jpeg && jpeg->size() > 4);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);

    // Three seconds of recording, as the page would time it.
    sleepMs(3000);
    const int64_t ms = Clock::ms() - startedAt;
    ASSERT_TRUE(recorder("stopped", ", ms: " + std::to_string(ms)));
    ASSERT_TRUE(waitUntil([&] { return statuses().find("recording,") == 0; })) << statuses();
    EXPECT_EQ(statuses(), "recording,ok") << program->output();
    EXPECT_TRUE(session->waitForNoneMapped("QXVell 录屏", int(kGuard))) << "the bar goes with the recording";

    const auto read = run("const r = await window.RuelGUI.call('bridge', {method: 'POST', path: "
                          "'/api/feedback/capture/read', query: {}, body: JSON.stringify({id: '" +
                          captureId + "'})}); return JSON.parse(r.body);");
    ASSERT_TRUE(read);
    EXPECT_EQ(JSON::string(*read, "mime", ""), "video/webm");
    EXPECT_EQ(JSON::int_(*read, "ms", 0), ms);
    const auto webm = Base64::decode(JSON::string(*read, "base64", ""));
    ASSERT_TRUE(webm && webm->size() > 4);
    EXPECT_EQ(Bytes(webm->begin(), webm->begin() + 4), (Bytes{0x1A, 0x45, 0xDF, 0xA3}));
    const fs::path file = dir / "scripted.webm";
    ASSERT_TRUE(FileIO::replace(file, *webm, 0600));
    // Inside the white bar, the black one, the grey strip (under the counter), and where the recorder bar lies.
    const std::vector<std::pair<int, int>> points = {{100, 500}, {560, 500}, {300, 130}, {320, 1028}, {200, 1010}};
    const auto film = test::readWebm(file.string());
    ASSERT_TRUE(film.opened);
    EXPECT_EQ(film.codec, AV_CODEC_ID_VP8);
    EXPECT_EQ(film.width, kW);
    EXPECT_EQ(film.height, kH);
    EXPECT_GE(film.packets, 2);
    EXPECT_GE(film.durationMs, 2000);
    EXPECT_LE(film.durationMs, ms + 1500);
    expectPattern(film, points, kX, kY);
}

TEST_F(FeedbackRecordingDesktop, TheRecordingSelfTestWritesATwoSecondWebm) {
    const std::vector<std::string> env = {"QXVELL_FEEDBACK_SELFTEST=record-ui:2"};
    start(env);
    if (HasFatalFailure()) return;
    std::string line;
    // The pick page has 8 s to come up. A machine loaded past that ends the self-test with the
    // tool's own "region_page_failed": the program is started again, a few times at most.
    for (int launches = 1;; ++launches) {
        ASSERT_TRUE(waitUntil([&] {
            const std::string out = program->output();
            const size_t at = out.find("[问题反馈] 自测结束 ");
            if (at == std::string::npos) return false;
            line = out.substr(at, out.find('\n', at) - at);
            return true;
        })) << program->output();
        if (line.find(" region_page_failed ") == std::string::npos || launches == 3) break;
        launch(env);
        ASSERT_TRUE(program);
    }
    const fs::path output = program->dataDirectory() / "data" / "feedback-selftest.webm";
    EXPECT_EQ(line.find("[问题反馈] 自测结束 ok "), 0u) << line << "\n" << program->output();
    EXPECT_NE(line.find(" → " + output.string()), std::string::npos) << line;
    EXPECT_NE(program->output().find("[问题反馈] 框选 600x360 @300,200（第 0 块屏）"), std::string::npos);
    // The drive script framed root 300,200 to 900,560: white and black bars of the pattern.
    const std::vector<std::pair<int, int>> points = {{90, 180}, {400, 180}, {300, 300}};
    const auto film = test::readWebm(output.string());
    ASSERT_TRUE(film.opened) << output;
    EXPECT_EQ(film.codec, AV_CODEC_ID_VP8);
    EXPECT_EQ(film.width, 600);
    EXPECT_EQ(film.height, 360);
    EXPECT_GE(film.durationMs, 1500);
    EXPECT_LE(film.durationMs, 4000);
    expectPattern(film, points, 300, 200);
    // The recording's temporary file went with it.
    for (const auto& entry : fs::recursive_directory_iterator(program->dataDirectory()))
        EXPECT_EQ(entry.path().filename().string().find("qxvell-feedback-"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace qxvell
