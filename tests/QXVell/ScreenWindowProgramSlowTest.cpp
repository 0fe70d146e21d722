// A detached screen window of the real program on a private desktop of three monitors with a window
// manager, asked for by the main page as the viewer asks for it: the window, its page, the core's
// list and the log, through to closing it.
#include <gtest/gtest.h>

#include <functional>

#include "QXVellCore/foundation/JSON.h"
#include "support/DesktopSession.h"
#include "support/QXVellWindow.h"

namespace qxvell {
namespace {

constexpr int64_t kWait = 120000;  // a hang guard for any one step on a loaded machine

// A local API request from the main page through its bridge; the parsed reply body.
std::string api(const std::string& path, const std::string& body) {
    return "const r = await window.RuelGUI.call('bridge', {method: 'POST', path: '" + path +
           "', query: {}, body: JSON.stringify(" + body + ")}); return JSON.parse(r.body);";
}

TEST(ScreenWindowProgram, TheMainPageOpensAScreenWindowWithItsOwnPageAndClosesIt) {
    test::DesktopSession::Options options;
    options.width = 3 * 1280;
    options.height = 800;
    options.logind = false;
    auto session = test::DesktopSession::start(options);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->x().setMonitors({{"QA", 0, 0, 1280, 800}, {"QB", 1280, 0, 1280, 800}, {"QC", 2560, 0, 1280, 800}}));
    std::string error;
    auto program = test::QXVellWindow::start(*session, QXVELL_PROGRAM, kWait, &error);
    ASSERT_TRUE(program) << error;
    ASSERT_TRUE(program->waitFor("document.documentElement.dataset.ready === '1'", kWait)) << program->output();

    const auto opened = program->eval(api("/api/app/screen-window", "{action: 'open', peer: 'peer-a', mon: 0, w: 800, h: 600}"));
    ASSERT_TRUE(opened && opened->status == 200) << program->output();
    const JSON::Value reply = opened->document.get("result").value_or(JSON::Value());
    ASSERT_EQ(JSON::string(reply, "win", ""), "screen-1") << JSON::text(opened->document);

    // Checks again every 200 ms until the condition holds, under the hang guard.
    const auto poll = [&](const std::function<bool()>& done) {
        for (int64_t waited = 0; waited < kWait; waited += 200) {
            if (done()) return true;
            program->waitFor("new Promise(r => setTimeout(() => r(true), 200))", kWait);
        }
        return false;
    };

    // The window's own page, with its window's name, answers through the endpoint.
    std::optional<test::QXVellWindow::Answer> page;
    ASSERT_TRUE(poll([&] {
        page = program->eval("return location.protocol === 'http:' && document.readyState === 'complete' ? location.search : null;", "screen-1");
        return page && page->status == 200 && page->document.get("result").value_or(JSON::Value()).isString();
    })) << program->output();
    EXPECT_EQ(JSON::string(page->document, "result", ""), "?qxWindow=screen-1&peer=peer-a&mon=0");

    // One window of that size is on the screen (titled as asked, or by its page once loaded); the
    // core knows it opened, and the log says so.
    const auto sized = [&] {
        int n = 0;
        for (const char* title : {"QXVell", "QXVell · 显示屏 1"})
            for (const auto& w : session->windowsTitled(title))
                if (w.mapped && w.width == 800 && w.height == 600) ++n;
        return n;
    };
    EXPECT_TRUE(poll([&] { return sized() == 1; })) << sized();
    EXPECT_TRUE(program->waitFor(
        "window.RuelGUI.call('bridge', {method: 'POST', path: '/api/app/screen-window', query: {}, body: '{}'})"
        ".then(r => JSON.parse(r.body).list.some(w => w.win === 'screen-1' && w.open))",
        kWait))
        << program->output();
    const std::string log = program->output();
    EXPECT_NE(log.find("[窗口] 屏幕窗口 screen-1 开了（800×600）"), std::string::npos) << log;

    // Asking again for the same screen only brings the window forward.
    const auto again = program->eval(api("/api/app/screen-window", "{action: 'open', peer: 'peer-a', mon: 0}"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(JSON::bool_(again->document.get("result").value_or(JSON::Value()), "existing", false));

    // Closed: the window goes, the core drops it and its page is no longer offered.
    ASSERT_TRUE(program->eval(api("/api/app/screen-window", "{action: 'close', win: 'screen-1'}")));
    EXPECT_TRUE(program->waitFor(
        "window.RuelGUI.call('bridge', {method: 'POST', path: '/api/app/screen-window', query: {}, body: '{}'})"
        ".then(r => !JSON.parse(r.body).list.some(w => w.win === 'screen-1'))",
        kWait))
        << program->output();
    EXPECT_TRUE(poll([&] { return sized() == 0; }));
    const auto gone = program->eval("return 1", "screen-1");
    ASSERT_TRUE(gone);
    EXPECT_NE(gone->status, 200);
}

// The screen window's own page in the real program: what it shows of the display it was opened
// for, of the label the core lists for it and of the other windows that show the same display.
TEST(ScreenWindowProgram, TheScreenWindowPageShowsWhatItsEventsCarry) {
    test::DesktopSession::Options options;
    options.logind = false;
    auto session = test::DesktopSession::start(options);
    ASSERT_TRUE(session);
    std::string error;
    auto program = test::QXVellWindow::start(*session, QXVELL_PROGRAM, kWait, &error);
    ASSERT_TRUE(program) << error;
    ASSERT_TRUE(program->waitFor("document.documentElement.dataset.ready === '1'", kWait)) << program->output();

    // A device this computer is not connected to.
    const std::string device = "0123456789abcdef0123456789abcdef";
    const auto opened = program->eval(api("/api/app/screen-window", "{action: 'open', peer: '" + device + "', mon: 1, label: '左边的屏'}"));
    ASSERT_TRUE(opened && opened->status == 200) << program->output();
    ASSERT_EQ(JSON::string(opened->document.get("result").value_or(JSON::Value()), "win", ""), "screen-1");

    // What the window's page shows, once it is ready: state, words, label, whether the main
    // window's sections are there, and which other windows show the same display.
    const std::string shows =
        "document.documentElement.dataset.ready === '1' ? [document.querySelector('#screen-window').dataset.state,"
        " document.querySelector('#sw-note').textContent, document.querySelector('#sw-label').textContent,"
        " !!document.querySelector('#home'), document.querySelector('#sw-also').textContent] : null";
    // Checks again every 200 ms until the condition holds, under the hang guard.
    const auto poll = [&](const std::function<bool()>& done) {
        for (int64_t waited = 0; waited < kWait; waited += 200) {
            if (done()) return true;
            program->waitFor("new Promise(r => setTimeout(() => r(true), 200))", kWait);
        }
        return false;
    };
    const auto showsNow = [&](const std::string& expected, std::string& seen) {
        return poll([&] {
            const auto a = program->eval("return JSON.stringify(" + shows + ");", "screen-1");
            seen = a && a->status == 200 ? JSON::string(a->document, "result", "") : std::string("(no answer)");
            return seen == expected;
        });
    };
    std::string seen;
    EXPECT_TRUE(showsNow(R"(["refused","还没连上这台","左边的屏",false,""])", seen)) << seen;
    const auto titled = [&](const std::string& title) {
        return poll([&] {
            for (const auto& w : session->windowsTitled(title))
                if (w.mapped) return true;
            return false;
        });
    };
    EXPECT_TRUE(titled("QXVell · 左边的屏"));

    // "screen-windows": the core's new label for the window, in the page and the window's title.
    ASSERT_TRUE(program->eval(api("/api/app/screen-window", "{action: 'update', win: 'screen-1', mon: 1, label: '改过名字的屏'}")));
    EXPECT_TRUE(showsNow(R"(["refused","还没连上这台","改过名字的屏",false,""])", seen)) << seen;
    EXPECT_TRUE(titled("QXVell · 改过名字的屏"));

    // "screen-rects": the main window reports that it draws the same display, then another one.
    const auto report = [&](int mon) {
        return program->eval(api("/api/app/screen-rects", "{cells: [{peer: '" + device + "', mon: " + std::to_string(mon) +
                                                              ", x: 10, y: 20, w: 300, h: 200}], dpr: 1}"));
    };
    ASSERT_TRUE(report(1));
    EXPECT_TRUE(showsNow(R"(["refused","还没连上这台","改过名字的屏",false,"主窗口里也在显示这块屏"])", seen)) << seen;
    ASSERT_TRUE(report(0));
    EXPECT_TRUE(showsNow(R"(["refused","还没连上这台","改过名字的屏",false,""])", seen)) << seen;

    // "收回" in the window's own bar closes it.
    ASSERT_TRUE(program->eval("document.querySelector('#sw-back').click(); return true;", "screen-1"));
    EXPECT_TRUE(program->waitFor(
        "window.RuelGUI.call('bridge', {method: 'POST', path: '/api/app/screen-window', query: {}, body: '{}'})"
        ".then(r => JSON.parse(r.body).list.length === 0)",
        kWait))
        << program->output();
    EXPECT_EQ(program->output().find("ERROR: AddressSanitizer"), std::string::npos);
}

}  // namespace
}  // namespace qxvell
