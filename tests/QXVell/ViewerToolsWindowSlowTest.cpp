// The viewer's tools in the program's own window, against a second instance in this process: a
// folder pulled from the device and a file sent back, a terminal window that runs a command and
// stops one with Ctrl+C on the real keyboard, another display, quick launch, and a restart and a
// shutdown that go through the host's own power path to the (mocked) login manager, whose refusal
// the page shows. The whole run stays in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "EnvGuard.h"
#include "QXVell/shell/platform/RemoteUpdate.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "support/DesktopSession.h"
#include "support/PatternScreenStream.h"
#include "support/PageDriver.h"
#include "support/QXVellWindow.h"
#include "support/SignedInWindow.h"
#include "support/TempDir.h"
#include "support/TwoInstances.h"
#include "support/ViewerPageSteps.h"
#include "support/WindowPage.h"
#include "support/XTestInput.h"
#include "tests/lab/LabProcess.h"

namespace qxvell::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kGuard = 120000;  // a hang guard for any one step on a loaded machine

// B's power actions take the desktop program's own road: the Linux layer, over D-Bus, to the login
// manager on the test's private system bus.
class SystemPowerPlatform : public FakeHostPlatform {
public:
    JSON::Value remoteUpdateCommand(const std::string& op, const std::string& action) override {
        return RemoteUpdate::command(op, action, RemoteUpdate::systemPower, std::nullopt);
    }
};

// With QXVELL_TEST_SHOTS naming a folder, a picture of the whole desktop there, for a person to look at.
void shot(DesktopSession& session, const std::string& name) {
    const char* folder = std::getenv("QXVELL_TEST_SHOTS");
    if (folder == nullptr || *folder == '\0') return;
    const std::string command = "import -display " + session.display() + " -window root '" + (fs::path(folder) / (name + ".png")).string() + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "no picture: %s\n", command.c_str());
}

std::string text(const std::optional<JSON::Value>& value) { return value ? JSON::text(*value) : std::string("(none)"); }

// What a terminal of the terminal page shows, line by line.
std::string termLines(int tab) {
    return "(() => { const t = window.qxTerminals.tabs[" + std::to_string(tab) + "].term; const b = t.buffer.active; const out = [];"
           " for (let i = 0; i < b.length; i += 1) out.push(b.getLine(i).translateToString(true)); return out.join('\\n'); })()";
}

void toolsInOwnWindow() {
    TempDir dir;
    auto session = DesktopSession::start();
    ASSERT_TRUE(session);
    LogindMock* logind = session->logind();
    ASSERT_TRUE(logind);
    QXVELL_REQUIRE_PRIVATE_SYSTEM_BUS();
    // The developer build's power path reaches the login manager only when told to.
    EnvGuard realPower("QXVELL_DEV_POWER_REAL", "1");
    auto input = XTestInput::open(session->display());
    ASSERT_TRUE(input);
    // A key held a moment too long on a loaded machine must not type twice.
    input->noRepeat();
    std::mutex mu;
    std::vector<StreamOptions> opened;
    TwoInstances pair;
    pair.b().platform = std::make_shared<SystemPowerPlatform>();
    pair.b().agentPlatform->configure([&](auto& a) {
        a.monitors = {MonitorInfo{0, 0, 0, 640, 360, true, "Left", 60, 1, false, ""},
                      MonitorInfo{1, 640, 0, 480, 270, false, "Right", 60, 1, false, ""}};
        a.supportsDraw = true;
        a.installedApps = {JSON::Value::object({{"id", "calc"}, {"name", "计算器"}, {"path", "/usr/share/applications/calc.desktop"}})};
        a.streamMaker = [&](const StreamOptions& options) {
            std::lock_guard<std::mutex> lock(mu);
            opened.push_back(options);
            return std::make_shared<PatternScreenStream>(options);
        };
    });
    pair.b().platform->configure([&](auto& a) {
        a.receiveDirectory = dir / "b-recv";
        a.supportsPower = true;
    });
    // The plain shell: a user's login profile may take its time.
    ::setenv("SHELL", "/bin/sh", 1);

    std::string error;
    auto window =
        startSignedInWindow(*session, QXVELL_PROGRAM, pair, kGuard, error, {.environment = {"QXVELL_DISABLE_NATIVE_VIDEO=1"}});
    ASSERT_TRUE(window) << error;
    WindowPage page(*window, "");
    ASSERT_TRUE(page.waitFor("document.documentElement.dataset.ready === '1' && window.qxvellViewer", kGuard)) << window->output();
    const fs::path aRecv = dir / "a-recv";
    fs::create_directories(aRecv);
    ASSERT_TRUE(page.waitFor("window.qxvellViewer && true", kGuard));
    page.evaluate("(async () => (await import('./bridge.js')).postJSON('/api/settings', {receiveDir: " +
                  ViewerPage::jsText(aRecv.string()) + "}))().then(() => true)");

    // The viewer on B, by its account id, live.
    const std::string b = pair.b().deviceId;
    page.evaluate("window.qxvellViewer.open(" + ViewerPage::jsText(b) + ", 'B'), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#view-state').textContent.startsWith('已连接')", kGuard))
        << text(page.evaluate("document.querySelector('#viewer .bar').textContent"));

    // The bar: its buttons stay where they are whatever the status says.
    const std::string closeAt = "document.querySelector('#view-close').getBoundingClientRect().left";
    const auto before = page.evaluate(closeAt);
    page.evaluate("window.qxvellViewer.note('正在连接…' + '很长的说明'.repeat(40), true), true");
    EXPECT_EQ(text(page.evaluate(closeAt)), text(before));

    // A folder on B pulled into A's receive folder, whole.
    const fs::path share = dir / "b-share" / "album";
    const std::vector<fs::path> files = {share / "one.bin", share / "deeper" / "two.txt"};
    fs::create_directories(share / "deeper");
    const auto digests = ViewerPage::writeRandomFiles(files, 7);
    ASSERT_EQ(digests.size(), files.size());
    page.evaluate("document.querySelector('#view-files').click(), true");
    ASSERT_TRUE(page.waitFor("!document.querySelector('#file-manager').hidden", kGuard));
    page.evaluate("(() => { const f = document.querySelector('#file-manager .fm-path-field'); f.value = " +
                  ViewerPage::jsText((dir / "b-share").string()) +
                  "; f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); return true; })()");
    const std::string albumRow = "document.querySelector('#fm-remote-list tr[data-name=\"album\"]')";
    ASSERT_TRUE(page.waitFor(albumRow, kGuard)) << text(page.evaluate("document.querySelector('#file-manager').textContent"));
    page.evaluate(albumRow + ".click(), document.querySelector('#fm-pull').click(), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#fm-jobs .pull[data-state=\"done\"]')", kGuard))
        << text(page.evaluate("document.querySelector('#fm-jobs').textContent"));
    EXPECT_EQ(ViewerPage::copiesDiffer(aRecv, files, digests), "");
    shot(*session, "files");

    // One file sent back into the folder open on B's side, picked in A's chooser.
    const fs::path back = dir / "out" / "back.txt";
    const auto backDigest = ViewerPage::writeRandomFiles({back}, 9);
    page.evaluate("document.querySelector('#fm-send-files').click(), true");
    const auto chooser = session->waitForMapped("选择要发送的文件", int(kGuard));
    ASSERT_TRUE(chooser);
    bool picked = false;
    for (int attempt = 0; attempt < 10 && !picked; ++attempt) {
        ASSERT_TRUE(input->focus(chooser->id));
        ASSERT_TRUE(input->chord("Control_L", "l") && input->chord("Control_L", "a"));
        ASSERT_TRUE(input->type(back.string()));
        ASSERT_TRUE(input->key("Return", true) && input->key("Return", false));
        picked = session->waitForNoneMapped("选择要发送的文件", 10000);
    }
    ASSERT_TRUE(picked) << "the chooser stayed open";
    ASSERT_TRUE(page.waitFor("document.querySelector('#fm-jobs .send[data-state=\"done\"]')", kGuard))
        << text(page.evaluate("document.querySelector('#file-manager').textContent"));
    EXPECT_EQ(ViewerPage::copiesDiffer(dir / "b-share", {back}, backDigest), "");

    // The other display.
    page.evaluate("document.querySelector('#file-manager .fm-close').click(), document.querySelector('#view-menu').click(), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#view-menu-panel button.monitor[data-monitor=\"1\"]')", kGuard));
    page.evaluate("document.querySelector('#view-menu-panel button.monitor[data-monitor=\"1\"]').click(), true");
    const auto onRight = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return !opened.empty() && opened.back().monitor.index == 1;
    };
    for (int64_t waited = 0; !onRight() && waited < kGuard; waited += 50) sleepMs(50);
    EXPECT_TRUE(onRight()) << "no stream of display 2";

    // Display 1 in a window of its own: its page paints that display's own stream, and the menu
    // knows the display has a window.
    const std::string ownWindowButton = "document.querySelector('#view-menu-panel button.screen-window[data-monitor=\"0\"]')";
    ASSERT_TRUE(page.waitFor(ownWindowButton, kGuard));
    page.evaluate(ownWindowButton + ".click(), true");
    WindowPage screen(*window, "screen-1");
    const std::string screenShows = "JSON.stringify([document.querySelector('#screen-window').dataset.state,"
                                    " document.querySelector('#sw-note').textContent, document.querySelector('#sw-label').textContent])";
    EXPECT_TRUE(screen.waitFor("document.documentElement.dataset.ready === '1' && document.querySelector('#screen-window').dataset.state === 'live'"
                               " && Number(document.querySelector('#sw-screen').dataset.painted || 0) >= 3",
                               kGuard))
        << text(screen.evaluate(screenShows));
    // The label the menu shows for the display.
    EXPECT_EQ(text(screen.evaluate("document.querySelector('#sw-label').textContent")), "\"显示屏 1（Left） 640×360\"");
    const auto auxStream = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return std::count_if(opened.begin(), opened.end(), [](const StreamOptions& o) { return o.monitor.index == 0; }) >= 2;
    };
    EXPECT_TRUE(auxStream()) << "no second stream of display 1";
    EXPECT_TRUE(page.waitFor(ownWindowButton + ".textContent === '到它的窗口'", kGuard));
    shot(*session, "screen-window");

    // Quick launch: the list with its names, and a launch.
    page.evaluate("document.querySelector('#view-apps-load').click(), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#view-apps button[title=\"计算器\"]')", kGuard))
        << text(page.evaluate("document.querySelector('#view-menu-panel').textContent"));
    page.evaluate("document.querySelector('#view-apps button[title=\"计算器\"]').click(), true");
    shot(*session, "menu");
    const auto launched = [&] { return pair.b().agentPlatform->callsNamed("launchApp").size(); };
    for (int64_t waited = 0; launched() == 0 && waited < kGuard; waited += 50) sleepMs(50);
    EXPECT_EQ(launched(), 1u);

    // A restart and a shutdown, each confirmed in the page's dialog: one call each reaches the
    // login manager, not asking it to talk to a person at B (nobody there sees it), and the page
    // says it went.
    const auto power = [&](const std::string& action) {
        const std::string button = "document.querySelector('#view-menu-panel button[data-power=\"" + action + "\"]')";
        EXPECT_TRUE(page.waitFor(button + " && !" + button + ".disabled", kGuard));
        page.evaluate(button + ".click(), true");
        EXPECT_TRUE(page.waitFor("document.querySelector('.veil .dialog button.primary')", kGuard));
        page.evaluate("document.querySelector('.veil .dialog button.primary').click(), true");
        // The answer is in once the button is free again.
        EXPECT_TRUE(page.waitFor("!" + button + ".dataset.busy", kGuard));
        return text(page.evaluate(button + ".nextElementSibling.textContent"));
    };
    struct PowerCase {
        const char* action;
        const char* method;  // what the login manager is asked
        const char* said;    // the bar's note
    };
    for (const PowerCase& c : {PowerCase{"restart", "Reboot", "\"重启：已发出\""}, PowerCase{"shutdown", "PowerOff", "\"关机：已发出\""}}) {
        EXPECT_EQ(power(c.action), "\"\"") << c.action;
        EXPECT_EQ(text(page.evaluate("document.querySelector('#view-tool-note').textContent")), c.said);
        EXPECT_EQ(logind->count(std::string(c.method) + " False"), 1u) << logind->callLog();
        EXPECT_EQ(logind->count(std::string(c.method) + " True"), 0u) << logind->callLog();
    }
    // The login manager refuses: the refusal and its reason stand under the button clicked, and
    // the bar no longer says a restart went out.
    ASSERT_TRUE(logind->failManagerMethod("Reboot", "b", "org.freedesktop.login1.BlockedByInhibitor",
                                          "Operation inhibited by \"backup\" (PID 4242), reason is \"夜间备份\""));
    EXPECT_EQ(power("restart"), "\"对方的系统没有接受：Operation inhibited by \\\"backup\\\" (PID 4242), reason is \\\"夜间备份\\\"\"");
    EXPECT_EQ(text(page.evaluate("document.querySelector('#view-tool-note').textContent")), "\"\"");
    shot(*session, "power-refused");

    // A terminal window: a command, then one stopped with Ctrl+C on the real keyboard.
    page.evaluate("document.querySelector('#view-term').click(), true");
    const auto termWindow = session->waitForMapped("终端", int(kGuard));
    ASSERT_TRUE(termWindow) << "no terminal window";
    WindowPage term(*window, "term-1");
    ASSERT_TRUE(term.waitFor("document.documentElement.dataset.ready === '1' && window.qxTerminals.tabs[0].tid", kGuard))
        << text(term.evaluate("document.body.textContent"));
    ASSERT_TRUE(input->focus(termWindow->id));
    term.evaluate("window.qxTerminals.tabs[0].term.focus(), true");
    // What is typed while the shell starts may be lost: type until it answers.
    bool answered = false;
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
        ASSERT_TRUE(input->type("echo qx$((6*7))"));
        ASSERT_TRUE(input->key("Return", true) && input->key("Return", false));
        answered = term.waitFor(termLines(0) + ".includes('qx42')", 5000);
    }
    ASSERT_TRUE(answered) << text(term.evaluate(termLines(0)));
    // Quoted apart, so the command line itself never shows the word its output would.
    ASSERT_TRUE(input->type("sleep 600; echo nev''er"));
    ASSERT_TRUE(input->key("Return", true) && input->key("Return", false));
    // The command runs: its line ended and no prompt came back.
    ASSERT_TRUE(term.waitFor("(() => { const b = window.qxTerminals.tabs[0].term.buffer.active;"
                             " return b.cursorX === 0 && b.getLine(b.baseY + b.cursorY - 1).translateToString(true).endsWith(\"nev''er\"); })()",
                             kGuard))
        << text(term.evaluate(termLines(0)));
    ASSERT_TRUE(input->chord("Control_L", "c"));
    // The shell is back: its prompt follows the interrupted line.
    ASSERT_TRUE(term.waitFor("window.qxTerminals.tabs[0].term.buffer.active.cursorX > 0", kGuard)) << text(term.evaluate(termLines(0)));
    ASSERT_TRUE(input->type("echo after$((1+1))"));
    ASSERT_TRUE(input->key("Return", true) && input->key("Return", false));
    EXPECT_TRUE(term.waitFor(termLines(0) + ".includes('after2')", 60000)) << text(term.evaluate(termLines(0)));
    EXPECT_EQ(text(term.evaluate(termLines(0) + ".split('\\n').includes('never')")), "false");
    term.evaluate("window.qxTerminals.tabs[0].term.write('\\x1b[31m红\\x1b[32m绿\\x1b[34m蓝\\x1b[0m\\r\\n'), true");
    shot(*session, "terminal");

    // A second terminal beside it; with terminals switched off on B the next is refused and says why.
    term.evaluate("document.querySelector('#term-new').click(), true");
    EXPECT_TRUE(term.waitFor("window.qxTerminals.tabs.length === 2 && window.qxTerminals.tabs[1].tid", kGuard));
    pair.hostB().settings()->applyUpdate(JSON::Value::object({{"allowTerminal", false}}));
    term.evaluate("document.querySelector('#term-new').click(), true");
    EXPECT_TRUE(term.waitFor("document.querySelector('#term-note').textContent === '对方关掉了远程终端'", kGuard))
        << text(term.evaluate("document.querySelector('#term-note').textContent"));

    // The device closed in the main window: the screen window says its display is gone.
    page.evaluate("document.querySelector('#view-close').click(), true");
    EXPECT_TRUE(screen.waitFor(screenShows + " === JSON.stringify(['offline', '和这台设备的连接已经断开', '显示屏 1（Left） 640×360'])", kGuard))
        << text(screen.evaluate(screenShows));
    EXPECT_EQ(window->output().find("ERROR: AddressSanitizer"), std::string::npos) << window->output();
}

TEST(ViewerToolsWindowSlowTest, FilesTerminalsDisplaysLaunchAndPowerFromTheViewerWindow) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    lab::Namespaces namespaces;
    std::string error;
    const auto ns = namespaces.add("viewer-tools", &error);
    ASSERT_TRUE(ns) << error;
    ASSERT_TRUE(lab::callIn(*ns, toolsInOwnWindow));
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell::test
