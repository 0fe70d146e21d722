// The viewer menu's "铺满本机所有显示器" and "退出铺满" in the program's own window, on a desktop of two
// monitors side by side, against a second instance in this process that has two displays. On
// monitors of one scale the window covers both and the picture goes on; in the split form (which a
// developer build takes when told to, since an X server gives every monitor the same scale) the
// other monitor gets a mirror window that paints the device's second display live. Either way
// "退出铺满" puts the window back, and closes the mirror window. The run stays in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/DesktopSession.h"
#include "support/PatternScreenStream.h"
#include "support/QXVellWindow.h"
#include "support/SignedInWindow.h"
#include "support/TwoInstances.h"
#include "support/ViewerPageSteps.h"
#include "support/WindowPage.h"
#include "tests/lab/LabProcess.h"

namespace qxvell::test {
namespace {

constexpr int64_t kGuard = 120000;  // a hang guard for any one step on a loaded machine
constexpr int kMonitorWidth = 1280, kMonitorHeight = 800;

std::string shown(const std::optional<JSON::Value>& value) { return value ? JSON::text(*value) : std::string("(none)"); }

struct Place {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Place&) const = default;
};

std::string placeText(const Place& p) {
    return std::to_string(p.width) + "x" + std::to_string(p.height) + "+" + std::to_string(p.x) + "+" + std::to_string(p.y);
}

// Where the program's mapped windows are, its main window first (by its id), the others in the
// order the server lists them.
std::vector<Place> placesOf(DesktopSession& session, unsigned long mainId) {
    std::vector<Place> out;
    std::vector<Place> others;
    for (const auto& w : session.windowsTitled("QXVell")) {
        if (!w.mapped) continue;
        (w.id == mainId ? out : others).push_back({w.x, w.y, w.width, w.height});
    }
    out.insert(out.end(), others.begin(), others.end());
    return out;
}

std::string placesText(const std::vector<Place>& places) {
    std::string out;
    for (const auto& p : places) out += (out.empty() ? "" : " ") + placeText(p);
    return out.empty() ? "(none)" : out;
}

// Looks again every 100 ms until the condition holds, under the hang guard.
bool poll(const std::function<bool()>& done) {
    for (int64_t waited = 0; waited < kGuard; waited += 100) {
        if (done()) return true;
        sleepMs(100);
    }
    return done();
}

void spanInOwnWindow(bool split) {
    DesktopSession::Options options;
    options.width = 2 * kMonitorWidth;
    options.height = kMonitorHeight;
    options.logind = false;
    auto session = DesktopSession::start(options);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->x().setMonitors({{"QA", 0, 0, kMonitorWidth, kMonitorHeight},
                                          {"QB", kMonitorWidth, 0, kMonitorWidth, kMonitorHeight}}));
    std::mutex mu;
    std::vector<StreamOptions> opened;
    TwoInstances pair;
    pair.b().agentPlatform->configure([&](auto& a) {
        a.monitors = {MonitorInfo{0, 0, 0, 640, 360, true, "Left", 60, 1, false, ""},
                      MonitorInfo{1, 640, 0, 480, 270, false, "Right", 60, 1, false, ""}};
        a.streamMaker = [&](const StreamOptions& o) {
            std::lock_guard<std::mutex> lock(mu);
            opened.push_back(o);
            return std::make_shared<PatternScreenStream>(o);
        };
    });
    std::vector<std::string> environment{"QXVELL_DISABLE_NATIVE_VIDEO=1"};
    if (split) environment.push_back("QXVELL_DEV_SPAN_SPLIT=1");
    std::string error;
    auto window = startSignedInWindow(*session, QXVELL_PROGRAM, pair, kGuard, error, {.environment = environment});
    ASSERT_TRUE(window) << error;
    WindowPage page(*window, "");
    ASSERT_TRUE(page.waitFor("document.documentElement.dataset.ready === '1' && window.qxvellViewer", kGuard)) << window->output();

    // The main window on the left monitor, as a user would have it.
    const auto mainWindow = session->waitForMapped("QXVell", int(kGuard));
    ASSERT_TRUE(mainWindow);
    const Place before{40, 40, 1000, 700};
    session->moveResize(mainWindow->id, before.x, before.y, before.width, before.height);
    ASSERT_TRUE(poll([&] { return placesOf(*session, mainWindow->id) == std::vector<Place>{before}; }))
        << placesText(placesOf(*session, mainWindow->id));

    page.evaluate("window.qxvellViewer.open(" + ViewerPage::jsText(pair.b().deviceId) + ", 'B'), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#view-state').textContent.startsWith('已连接')", kGuard))
        << shown(page.evaluate("document.querySelector('#viewer .bar').textContent"));
    const std::string painted = "Number(document.querySelector('#view-stats').dataset.painted || 0)";
    ASSERT_TRUE(page.waitFor(painted + " >= 3", kGuard)) << shown(page.evaluate("document.querySelector('#viewer .bar').textContent"));

    page.evaluate("document.querySelector('#view-menu').click(), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#view-span')", kGuard));
    page.evaluate("document.querySelector('#view-span').click(), true");
    const Place left{0, 0, kMonitorWidth, kMonitorHeight}, right{kMonitorWidth, 0, kMonitorWidth, kMonitorHeight};
    const std::vector<Place> spanned = split ? std::vector<Place>{left, right} : std::vector<Place>{{0, 0, 2 * kMonitorWidth, kMonitorHeight}};
    EXPECT_TRUE(poll([&] { return placesOf(*session, mainWindow->id) == spanned; })) << placesText(placesOf(*session, mainWindow->id));
    // What the button said: nothing went wrong.
    EXPECT_TRUE(page.waitFor("!document.querySelector('#view-span').dataset.busy", kGuard));
    EXPECT_EQ(shown(page.evaluate("document.querySelector('#view-span').nextElementSibling.textContent")), "\"\"");

    // The main window's picture goes on.
    const auto count = page.evaluate(painted);
    ASSERT_TRUE(count);
    EXPECT_TRUE(page.waitFor(painted + " >= " + JSON::text(*count) + " + 3", kGuard));

    WindowPage mirror(*window, "mirror-1");
    if (split) {
        // The right monitor's window paints the device's second display, frame after frame.
        const std::string mirrorShows = "JSON.stringify([document.querySelector('#screen-window').dataset.state, document.querySelector('#sw-note').textContent,"
                                        " document.querySelector('#screen-window').dataset.cell, document.querySelector('#sw-label').textContent])";
        const std::string mirrorPainted = "Number(document.querySelector('#sw-screen').dataset.painted || 0)";
        EXPECT_TRUE(mirror.waitFor("document.documentElement.dataset.ready === '1' && document.querySelector('#screen-window').dataset.state === 'live'"
                                   " && " + mirrorPainted + " >= 3",
                                   kGuard))
            << shown(mirror.evaluate(mirrorShows)) << " " << mirror.error();
        EXPECT_EQ(shown(mirror.evaluate("document.querySelector('#sw-label').textContent")), "\"显示屏 2\"");
        const auto frames = mirror.evaluate(mirrorPainted);
        ASSERT_TRUE(frames);
        EXPECT_TRUE(mirror.waitFor(mirrorPainted + " >= " + JSON::text(*frames) + " + 3", kGuard)) << shown(mirror.evaluate(mirrorShows));
        const auto secondDisplay = [&] {
            std::lock_guard<std::mutex> lock(mu);
            return std::count_if(opened.begin(), opened.end(), [](const StreamOptions& o) { return o.monitor.index == 1; });
        };
        EXPECT_EQ(secondDisplay(), 1);
    } else {
        // One window over both monitors: no other window of the program.
        const auto answer = window->eval("return 1;", "mirror-1");
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->status, 200);
    }

    // "退出铺满": the window where it was, the mirror window gone with its page.
    page.evaluate("document.querySelector('#view-unspan').click(), true");
    EXPECT_TRUE(poll([&] { return placesOf(*session, mainWindow->id) == std::vector<Place>{before}; }))
        << placesText(placesOf(*session, mainWindow->id));
    EXPECT_TRUE(poll([&] {
        const auto answer = window->eval("return 1;", "mirror-1");
        return answer && answer->status != 200;
    }));
    if (split) {
        // Nothing goes on streaming the second display once no window shows it.
        const std::string auxOfB = "(async () => { const kit = await import('./kit.js'); const r = await kit.get('/api/vell/sessions');"
                                   " const main = (r.data.sessions || []).find((s) => s && s.peer === " + ViewerPage::jsText(pair.b().deviceId) + ");"
                                   " return JSON.stringify(main ? (main.aux || []).map((s) => [s.k, s.state]) : null); })()";
        EXPECT_TRUE(poll([&] { return shown(page.evaluate(auxOfB)) == "\"[]\""; })) << shown(page.evaluate(auxOfB));
    }
    const auto after = page.evaluate(painted);
    ASSERT_TRUE(after);
    EXPECT_TRUE(page.waitFor(painted + " >= " + JSON::text(*after) + " + 3", kGuard));
    EXPECT_EQ(window->output().find("ERROR: AddressSanitizer"), std::string::npos) << window->output();
}

void inNamespace(const char* name, bool split) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    lab::Namespaces namespaces;
    std::string error;
    const auto ns = namespaces.add(name, &error);
    ASSERT_TRUE(ns) << error;
    ASSERT_TRUE(lab::callIn(*ns, [split] { spanInOwnWindow(split); }));
    Log::resetForTesting();
}

TEST(ViewerSpanWindowSlowTest, OnMonitorsOfOneScaleTheWindowCoversBothAndComesBack) { inNamespace("viewer-span", false); }

TEST(ViewerSpanWindowSlowTest, InTheSplitFormTheOtherMonitorPaintsTheNextDisplayUntilItEnds) { inNamespace("viewer-split", true); }

}  // namespace
}  // namespace qxvell::test
