// The feedback capture tool in the developer program on a private desktop (Xvfb, openbox, private
// buses) over a pattern window: the developer region, the real region page driven by script on
// two monitors, and Escape typed through the X server during a pick.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "QXVell/capture/X11RegionShot.h"
#include "QXVell/input/X11InjectSink.h"
#include "QXVell/input/X11Injector.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/DesktopSession.h"
#include "support/InputRecords.h"
#include "support/PatternWindow.h"
#include "support/QXVellWindow.h"
#include "tests/QXVell/PngPicture.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::PatternWindow;

constexpr int64_t kGuard = 90000;  // a hang guard for any one step on a loaded machine
constexpr const char* kOverlayTitle = "QXVell 框选";
constexpr int kPatternWidth = 1920, kPatternHeight = 1080;

// The pattern's colour at a root point, for a window whose client area is `w`; none where the
// pattern changes while it runs (the counter's low bits) or outside the window.
std::optional<uint32_t> patternAt(const test::DesktopSession::WindowInfo& w, int x, int y) {
    const int lx = x - w.x, ly = y - w.y;
    if (lx < 0 || ly < 0 || lx >= w.width || ly >= w.height) return std::nullopt;
    if (ly >= PatternWindow::kStrip) {
        // The bars divide the width the window asked for.
        const int bar = lx / (kPatternWidth / 4);
        return bar < 4 ? std::optional<uint32_t>(uint32_t(PatternWindow::kBars[bar])) : std::nullopt;
    }
    for (int b = 0; b < PatternWindow::kBits; ++b) {
        const int left = PatternWindow::blockX(b) - PatternWindow::kBlock / 2;
        const int top = PatternWindow::kBlockY - PatternWindow::kBlock / 2;
        if (lx < left || lx >= left + PatternWindow::kBlock || ly < top || ly >= top + PatternWindow::kBlock) continue;
        // The five most significant bits stay clear for the first 2048 frames (over a minute).
        if (b < 5) return 0x000000u;
        return std::nullopt;
    }
    return 0x808080u;
}

// Pixels of the picture (whose top-left is root point x0, y0) that differ from the pattern, and
// how many could be compared.
std::pair<int, int> differences(const test::PngPicture& picture, const test::DesktopSession::WindowInfo& w, int x0,
                                int y0) {
    int wrong = 0, compared = 0;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            const auto expected = patternAt(w, x0 + x, y0 + y);
            if (!expected) continue;
            ++compared;
            if (picture.at(x, y) != *expected) ++wrong;
        }
    return {wrong, compared};
}

int mappedOverlays(test::DesktopSession& session) {
    int n = 0;
    for (const auto& w : session.windowsTitled(kOverlayTitle)) n += w.mapped ? 1 : 0;
    return n;
}

template <typename Pred>
bool waitUntil(Pred pred, int64_t ms = kGuard) {
    const int64_t deadline = Clock::ms() + ms;
    while (!pred()) {
        if (Clock::ms() > deadline) return false;
        sleepMs(50);
    }
    return true;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class FeedbackCaptureDesktop : public ::testing::Test {
protected:
    // A desktop of 3840 × 1080, as one monitor or split in two, under a pattern window.
    void start(bool twoMonitors, std::vector<std::string> env) {
        session = test::DesktopSession::start(test::DesktopSession::Options{3840, 1080, true, true});
        ASSERT_TRUE(session);
        if (twoMonitors) {
            ASSERT_TRUE(session->x().setMonitors({{"QXT-A", 0, 0, 1920, 1080}, {"QXT-B", 1920, 0, 1920, 1080}}));
        }
        pattern = PatternWindow::start(session->display(), {{0, 0, kPatternWidth, kPatternHeight}});
        ASSERT_TRUE(pattern);
        const auto shown = session->waitForMapped("QXVell pattern", int(kGuard));
        ASSERT_TRUE(shown);
        patternWindow = *shown;
        std::string error;
        program = test::QXVellWindow::start(*session, QXVELL_PROGRAM, kGuard, &error,
                                            test::QXVellWindow::addingEnvironment(env));
        ASSERT_TRUE(program) << error;
    }
    fs::path output() const { return program->dataDirectory() / "data" / "feedback-selftest.png"; }
    std::optional<std::string> endLine() {
        std::optional<std::string> line;
        waitUntil([&] {
            const std::string out = program->output();
            const size_t at = out.find("[问题反馈] 自测结束 ");
            if (at == std::string::npos) return false;
            line = out.substr(at, out.find('\n', at) - at);
            return true;
        });
        return line;
    }

    // The self-test's result: its end line says "ok" with the size of the PNG it wrote, which is
    // a picture of that size.
    void finishedShot(int width, int height, test::PngPicture& picture) {
        const auto line = endLine();
        ASSERT_TRUE(line) << program->output();
        EXPECT_EQ(line->find("[问题反馈] 自测结束 ok "), 0u) << *line << "\n" << program->output();
        const auto png = FileIO::read(output());
        ASSERT_TRUE(png);
        EXPECT_NE(line->find(" " + std::to_string(png->size()) + " 字节 0 ms  → " + output().string()),
                  std::string::npos)
            << *line;
        auto read = test::readPng(*png);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->width, width);
        ASSERT_EQ(read->height, height);
        picture = std::move(*read);
    }

    std::unique_ptr<test::DesktopSession> session;
    std::unique_ptr<PatternWindow> pattern;
    test::DesktopSession::WindowInfo patternWindow;
    std::unique_ptr<test::QXVellWindow> program;
};

TEST_F(FeedbackCaptureDesktop, TheDeveloperRegionIsTakenWithoutOverlaysAsThePatternShowsIt) {
    start(false, {"QXVELL_FEEDBACK_REGION=10,20,300,200", "QXVELL_FEEDBACK_SELFTEST=shot"});
    if (HasFatalFailure()) return;
    test::PngPicture picture;
    finishedShot(300, 200, picture);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(session->windowsTitled(kOverlayTitle).empty()) << "no overlay was made";
    // What the screen shows there now (nothing moved since: the main window was left alone) ...
    auto now = X11RegionShot::take(session->display(), 10, 20, 300, 200);
    ASSERT_TRUE(now.ok()) << now.error;
    auto reference = test::readPng(now.png);
    ASSERT_TRUE(reference);
    EXPECT_EQ(picture.rgb, reference->rgb);
    // ... and that is the pattern wherever the pattern window covers the region.
    const auto [wrong, compared] = differences(picture, patternWindow, 10, 20);
    EXPECT_GT(compared, 300 * 150);
    EXPECT_EQ(wrong, 0);
}

TEST_F(FeedbackCaptureDesktop, TheRegionPageDrivenByScriptFramesPartOfTheFirstOfTwoMonitors) {
    start(true, {"QXVELL_FEEDBACK_SELFTEST=shot-ui"});
    if (HasFatalFailure()) return;
    // One overlay per monitor while the pick runs, each over its monitor.
    ASSERT_TRUE(waitUntil([&] { return mappedOverlays(*session) == 2 || program->output().find("自测结束") != std::string::npos; }))
        << program->output();
    auto overlays = session->windowsTitled(kOverlayTitle);
    ASSERT_EQ(overlays.size(), 2u) << program->output();
    std::sort(overlays.begin(), overlays.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
    EXPECT_EQ(overlays[0].x, 0);
    EXPECT_EQ(overlays[1].x, 1920);
    for (const auto& o : overlays) {
        EXPECT_EQ(o.y, 0);
        EXPECT_EQ(o.width, 1920);
        EXPECT_EQ(o.height, 1080);
    }

    test::PngPicture picture;
    finishedShot(600, 360, picture);
    if (HasFatalFailure()) return;
    EXPECT_NE(program->output().find("[问题反馈] 框选 600x360 @300,200（第 0 块屏）"), std::string::npos)
        << program->output();
    EXPECT_EQ(mappedOverlays(*session), 0);
    // Taken after the overlays left: the pattern, not the page over it.
    const auto [wrong, compared] = differences(picture, patternWindow, 300, 200);
    EXPECT_EQ(compared, 600 * 360);
    EXPECT_EQ(wrong, 0);
}

TEST_F(FeedbackCaptureDesktop, EscapeDuringThePickCancelsItAndANewStartPicksAgain) {
    start(true, {"QXVELL_FEEDBACK_SELFTEST=shot"});
    if (HasFatalFailure()) return;
    X11Injector keys(std::make_unique<X11InjectSink>(session->display()));
    MonitorInfo monitor;
    // Escape until the tool has it: the overlay takes the keyboard once it is mapped.
    const auto pressEscapeUntil = [&](size_t escapes) {
        return waitUntil([&] {
            if (count(program->output(), "[问题反馈] 框选时按了 Esc") >= escapes) return true;
            if (mappedOverlays(*session) == 2) keys.apply(test::cat({test::rec(1, 1, 27), test::rec(1, 0, 27)}), monitor);
            return waitUntil([&] { return count(program->output(), "[问题反馈] 框选时按了 Esc") >= escapes; }, 1000);
        });
    };
    ASSERT_TRUE(pressEscapeUntil(1)) << program->output();
    const auto line = endLine();
    ASSERT_TRUE(line) << program->output();
    EXPECT_EQ(line->find("[问题反馈] 自测结束 cancel 0 字节 0 ms "), 0u) << *line;
    EXPECT_TRUE(waitUntil([&] { return mappedOverlays(*session) == 0; })) << "every overlay is gone";
    EXPECT_FALSE(fs::exists(output()));

    // The feedback page starts the next capture at once. On a busy machine the main page may
    // still be loading after the self-test ended, so the call waits until it has loaded.
    ASSERT_TRUE(program->waitFor("window.RuelGUI && document.readyState === 'complete'", kGuard));
    const auto begun = program->eval(
        "const r = await window.RuelGUI.call('bridge', {method: 'POST', path: '/api/feedback/capture/begin', "
        "query: {}, body: JSON.stringify({mode: 'shot'})}); return JSON.parse(r.body);",
        "", kGuard);
    ASSERT_TRUE(begun);
    const auto result = JSON::dict(begun->document, "result");
    ASSERT_TRUE(result) << JSON::text(begun->document);
    EXPECT_TRUE(JSON::bool_(*result, "success", false)) << JSON::text(*result);
    ASSERT_TRUE(waitUntil([&] { return mappedOverlays(*session) == 2; })) << program->output();
    ASSERT_TRUE(pressEscapeUntil(2)) << program->output();
    EXPECT_TRUE(waitUntil([&] { return program->output().find("[问题反馈] shot cancel") != std::string::npos; }))
        << "the feedback page learns of the cancel";
    EXPECT_TRUE(waitUntil([&] { return mappedOverlays(*session) == 0; }));
}

}  // namespace
}  // namespace qxvell
