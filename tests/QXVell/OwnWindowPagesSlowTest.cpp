// The pages in the program's own window: A is the developer program on a private desktop, driven
// through its page script endpoint and through the X server's test input as a person would; B is a
// host in this process showing a known pattern. Everything runs in a network namespace of the
// test's own holding only its loopback, so that nothing A or B sends can reach a real interface.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/Viewer.h"
#include "OwnNamespace.h"
#include "support/DesktopSession.h"
#include "support/PatternScreenStream.h"
#include "support/QXVellWindow.h"
#include "support/SignedInWindow.h"
#include "support/TwoInstances.h"
#include "support/ViewerPageSteps.h"
#include "support/XTestInput.h"
#include "support/XvfbServer.h"
#include "tests/lab/LabProcess.h"

namespace qxvell::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kGuard = 120000;  // a hang guard for any one step on a loaded machine
constexpr const char* kChooserTitle = "选择要发送的文件";

// Root coordinates of a point of the page, found once by moving the pointer over the page and
// reading where the page saw it.
struct PageOrigin {
    int x = 0, y = 0;
};

std::optional<PageOrigin> findPageOrigin(PageDriver& page, XTestInput& input, const DesktopSession::WindowInfo& window) {
    page.evaluate("(document.addEventListener('mousemove', (e) => { window.__pointerAt = [e.clientX, e.clientY]; }, true), true)");
    // Where the page sees the pointer once it has moved to a root point (the page may merge or
    // drop motion, so each look starts from a cleared mark and one single move).
    const auto seenAt = [&](int x, int y) -> std::optional<std::pair<int, int>> {
        page.evaluate("(window.__pointerAt = null, true)");
        input.move(x, y);
        if (!page.waitFor("window.__pointerAt", 10000)) return std::nullopt;
        const auto seen = page.evaluate("window.__pointerAt");
        if (!seen || !seen->isArray() || seen->size() != 2) return std::nullopt;
        return std::pair{int(std::lround(JSON::toDouble(seen->at(0), 0))), int(std::lround(JSON::toDouble(seen->at(1), 0)))};
    };
    const int x = window.x + window.width / 2, y = window.y + window.height / 2;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int dx = 5 + attempt, dy = 3 + attempt;
        const auto first = seenAt(x + dx, y + dy);
        const auto second = seenAt(x - dx, y - dy);
        // Both looks agree on one origin: neither was an earlier move's late report.
        if (first && second && first->first - second->first == 2 * dx && first->second - second->second == 2 * dy) {
            return PageOrigin{x - dx - second->first, y - dy - second->second};
        }
    }
    return std::nullopt;
}

// The program's main page: script through its endpoint; text typed as a person does, clicking
// into the focused field with the real pointer first and typing on the real keyboard.
class OwnWindowDriver : public PageDriver {
public:
    OwnWindowDriver(QXVellWindow& window, XTestInput& input) : window_(window), input_(input) {}
    std::optional<JSON::Value> evaluate(const std::string& expression, int64_t timeoutMs = 30000) override {
        const auto answer = window_.eval("return (" + expression + ");", "", timeoutMs);
        if (!answer) return error_ = "no answer from the endpoint", std::nullopt;
        if (answer->status != 200) return error_ = JSON::text(answer->document), std::nullopt;
        return answer->document.get("result");
    }
    bool typeText(const std::string& text) override {
        if (!origin) return false;
        const auto at = evaluate("(() => { const r = document.activeElement.getBoundingClientRect();"
                                 " return [Math.floor(r.left + r.width / 2), Math.floor(r.top + r.height / 2)]; })()");
        if (!at || !at->isArray() || at->size() != 2) return false;
        input_.click(origin->x + int(JSON::toDouble(at->at(0), 0)), origin->y + int(JSON::toDouble(at->at(1), 0)));
        // Keys reach the page a moment after the X server has them: the field shows them then.
        return input_.type(text) &&
               waitFor("String(document.activeElement.value).endsWith(" + ViewerPage::jsText(text) + ")", typeWaitMs);
    }
    std::string error() const override { return error_; }

    std::optional<PageOrigin> origin;
    // How long typed text may take to show in the field.
    int64_t typeWaitMs = kGuard;

private:
    QXVellWindow& window_;
    XTestInput& input_;
    std::string error_;
};

// Waits until the main page is ready and its window mapped, and finds where the page lies on the
// screen for the real pointer and keyboard.
void showPage(DesktopSession& session, XTestInput& input, QXVellWindow& window, OwnWindowDriver& page) {
    ASSERT_TRUE(page.waitFor("document.documentElement.dataset.ready === '1' && !document.getElementById('home').hidden", kGuard))
        << window.output();
    const auto mainWindow = session.waitForMapped("QXVell", int(kGuard));
    ASSERT_TRUE(mainWindow);
    input.focus(mainWindow->id);
    page.origin = findPageOrigin(page, input, *mainWindow);
    ASSERT_TRUE(page.origin) << "the page never saw the pointer";
}

// The program met nothing its sanitizers object to on the way.
void expectNoSanitizerReports(const std::string& output) {
    EXPECT_EQ(output.find("ERROR: AddressSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
}

// One file through A's chooser: the send button, then the path typed into the chooser's location
// field as a person does (Ctrl+L, the path, Enter).
void sendThroughChooser(PageDriver& page, XTestInput& input, DesktopSession& session, const std::string& lanId,
                        const fs::path& file) {
    page.evaluate(ViewerPage::guestRow(lanId) + ".querySelector('button.send').click(), true");
    const auto chooser = session.waitForMapped(kChooserTitle, int(kGuard));
    ASSERT_TRUE(chooser) << "no chooser titled " << kChooserTitle;
    // Keys sent while the chooser is still setting itself up are lost: each try starts over, with
    // the location field's text replaced, until the chooser takes the file and goes.
    for (int attempt = 0; attempt < 10; ++attempt) {
        ASSERT_TRUE(input.focus(chooser->id)) << "the chooser never had the keyboard";
        ASSERT_TRUE(input.chord("Control_L", "l") && input.chord("Control_L", "a"));
        ASSERT_TRUE(input.type(file.string())) << file;
        ASSERT_TRUE(input.key("Return", true) && input.key("Return", false));
        if (session.waitForNoneMapped(kChooserTitle, 10000)) return;
    }
    FAIL() << "the chooser stayed open";
}

// A as the program in its own window on a private desktop, paired by code with B, whose screen
// shows the pattern. Fatal failures of `start` end the caller (check HasFatalFailure).
struct PairedWindow {
    // `environment` goes to A's program; a wrong code is typed first when asked.
    void start(const std::vector<std::string>& environment, bool wrongCodeFirst);

    TempDir dir;
    std::unique_ptr<DesktopSession> session;
    std::unique_ptr<XTestInput> input;
    // Before the pair: B's host, which makes the streams, ends first.
    std::mutex mu;
    std::vector<std::shared_ptr<PatternScreenStream>> streams;
    TwoInstances pair;
    std::unique_ptr<QXVellWindow> window;
    std::unique_ptr<OwnWindowDriver> page;
    std::string bLan;
};

void PairedWindow::start(const std::vector<std::string>& environment, bool wrongCodeFirst) {
    session = DesktopSession::start();
    ASSERT_TRUE(session);
    input = XTestInput::open(session->display());
    ASSERT_TRUE(input);
    pair.b().agentPlatform->configure([&](auto& a) {
        a.monitors = {MonitorInfo{0, 0, 0, 640, 360, true, "Test display", 60, 1, false, ""}};
        a.supportsDraw = true;
        a.streamMaker = [&](const StreamOptions& options) {
            auto stream = std::make_shared<PatternScreenStream>(options);
            std::lock_guard<std::mutex> lock(mu);
            streams.push_back(stream);
            return stream;
        };
    });
    pair.b().platform->configure([&](auto& a) { a.receiveDirectory = dir / "b-recv"; });

    // A signs in to the test's services through its data folder, and scans B's discovery port (and
    // answers on one of its own): the namespace keeps every send on its loopback.
    std::string error;
    window = startSignedInWindow(*session, QXVELL_PROGRAM, pair, kGuard, error, {.lan = true, .environment = environment});
    ASSERT_TRUE(window) << error;
    page = std::make_unique<OwnWindowDriver>(*window, *input);
    showPage(*session, *input, *window, *page);
    if (::testing::Test::HasFatalFailure()) return;

    // The device list: B, signed in to the same account, online.
    const std::string accountRow = "document.querySelector('#account-devices [data-id=" + ViewerPage::jsText(pair.b().deviceId) + "]')";
    EXPECT_TRUE(page->waitFor(accountRow + " && " + accountRow + ".querySelector('.state').textContent === '在线'", kGuard))
        << JSON::text(page->evaluate("document.querySelector('#account-devices').textContent").value_or(JSON::Value()));

    // Pairing by code, typed into the page through the keyboard.
    bLan = JSON::string(pair.hostB().lan()->status(), "id", "");
    const std::string code = JSON::string(pair.hostB().lan()->status(), "code", "");
    std::string why;
    ASSERT_TRUE(ViewerPage::pairByCode(*page, bLan, code, wrongCodeFirst, why)) << why;
}

void pagesInOwnWindow() {
    // The page decodes the video itself here: the shell's own video is switched off.
    PairedWindow paired;
    paired.start({"QXVELL_DISABLE_NATIVE_VIDEO=1"}, true);
    if (::testing::Test::HasFatalFailure()) return;
    auto& page = *paired.page;
    auto& input = paired.input;
    auto& session = paired.session;
    auto& window = paired.window;
    auto& pair = paired.pair;
    auto& mu = paired.mu;
    auto& streams = paired.streams;
    auto& dir = paired.dir;
    const std::string& bLan = paired.bLan;

    // The viewer: the page decodes B's H.264 with the browser's own decoder and paints it.
    ASSERT_EQ(JSON::text(page.evaluate("[typeof VideoDecoder, document.querySelector('#draw-mode').checked]").value_or(JSON::Value())),
              R"(["function",false])");
    ViewerPage::open(page, bLan);
    ASSERT_TRUE(page.waitFor("Number(document.querySelector('#view-stats').dataset.painted || 0) > 0", kGuard))
        << ViewerPage::state(page);
    std::string lastCheck;
    ASSERT_TRUE(ViewerPage::showsPattern(page, 40, kGuard, &lastCheck)) << ViewerPage::state(page) << lastCheck;
    {
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_FALSE(streams.empty());
        EXPECT_EQ(streams.back()->jpegCells(), 0) << "the picture came as draw cells, not as video";
    }

    // A click on the canvas with the real pointer.
    const auto screen = ViewerPage::takeControl(page);
    ASSERT_TRUE(screen) << page.error();
    ASSERT_GT(screen->width, 10);
    const auto origin = page.origin;
    auto& agent = *pair.b().agentPlatform;
    const size_t buttonsBefore = ViewerPage::injectedOfKind(agent, 4).size();
    const int px = int(std::floor(screen->left + screen->width * 0.3)), py = int(std::floor(screen->top + screen->height * 0.7));
    input->move(origin->x + px - 3, origin->y + py - 2);
    input->click(origin->x + px, origin->y + py);
    ASSERT_TRUE(ViewerPage::waitInjected(agent, 4, buttonsBefore + 2, kGuard)) << ViewerPage::state(page);
    const auto buttons = ViewerPage::injectedOfKind(agent, 4);
    EXPECT_EQ(buttons[buttonsBefore][1] & 1, 1);
    EXPECT_EQ(buttons[buttonsBefore][2] << 8 | buttons[buttonsBefore][3], 0) << "a left click is button 0";
    EXPECT_EQ(buttons[buttonsBefore + 1][1] & 1, 0);
    const auto moves = ViewerPage::injectedOfKind(agent, 2);
    ASSERT_FALSE(moves.empty());
    EXPECT_NEAR(ViewerPage::field(moves.back(), 4), (px - screen->left) / screen->width * 65535, 1.0);
    EXPECT_NEAR(ViewerPage::field(moves.back(), 8), (py - screen->top) / screen->height * 65535, 1.0);

    // Key "a" on the real keyboard, while the picture has the focus the click gave it.
    ASSERT_TRUE(page.waitFor("document.activeElement === document.querySelector('#stage .input-catcher')", 10000));
    const size_t keysBefore = ViewerPage::injectedOfKind(agent, 1).size();
    ASSERT_TRUE(input->key("a", true) && input->key("a", false));
    ASSERT_TRUE(ViewerPage::waitInjected(agent, 1, keysBefore + 2, kGuard));
    const auto keys = ViewerPage::injectedOfKind(agent, 1);
    EXPECT_EQ(keys[keysBefore][2] << 8 | keys[keysBefore][3], 65);
    EXPECT_EQ(keys[keysBefore][1] & 1, 1);
    EXPECT_EQ(keys[keysBefore + 1][2] << 8 | keys[keysBefore + 1][3], 65);
    EXPECT_EQ(keys[keysBefore + 1][1] & 1, 0);

    // Blur: everything held is released on B.
    const size_t releasesBefore = ViewerPage::injectedOfKind(agent, 7).size();
    page.evaluate("document.querySelector('#stage .input-catcher').blur(), true");
    EXPECT_TRUE(ViewerPage::waitInjected(agent, 7, releasesBefore + 1, kGuard)) << "blur sent no kind 7 record";

    // Two files, each picked in A's chooser, arrive on B whole.
    const std::vector<fs::path> files = {dir / "out" / "one.bin", dir / "out" / "two.txt"};
    const auto digests = ViewerPage::writeRandomFiles(files, 11);
    ASSERT_EQ(digests.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        sendThroughChooser(page, *input, *session, bLan, files[i]);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string done = "document.querySelectorAll('#transfer-list .state[data-state=\"done\"]').length >= " + std::to_string(i + 1);
        ASSERT_TRUE(page.waitFor(done, kGuard))
            << JSON::text(page.evaluate("document.querySelector('#transfer-list').textContent").value_or(JSON::Value()));
    }
    EXPECT_EQ(ViewerPage::copiesDiffer(dir / "b-recv", files, digests), "");
    expectNoSanitizerReports(window->output());
}

// The shell's own decoder shows B's screen behind the page: the page places the surface where its
// canvas sits and lets it through, gets only notices of the frames, and the surface goes with the
// session.
void nativeVideoInOwnWindow() {
    PairedWindow paired;
    paired.start({}, false);
    if (::testing::Test::HasFatalFailure()) return;
    auto& page = *paired.page;
    ViewerPage::open(page, paired.bLan);
    ASSERT_TRUE(page.waitFor("document.documentElement.dataset.nativeVideo === 'shown'", kGuard)) << ViewerPage::state(page);

    // Frames keep coming as notices while the page paints none itself.
    const auto number = [&](const std::string& expression) {
        return int64_t(JSON::toDouble(page.evaluate(expression).value_or(JSON::Value()), -1));
    };
    const std::string notices = "Number(document.querySelector('#view-stats').dataset.notices || 0)";
    const int64_t painted = ViewerPage::painted(page);
    const int64_t noticed = number(notices);
    ASSERT_TRUE(page.waitFor(notices + " >= " + std::to_string(noticed + 30), kGuard)) << ViewerPage::state(page);
    EXPECT_EQ(ViewerPage::painted(page), painted) << "the page decoded frames the surface had";
    EXPECT_EQ(JSON::text(page.evaluate("getComputedStyle(document.querySelector('#screen')).opacity").value_or(JSON::Value())),
              "\"0\"");

    // The screen shows the pattern where the canvas sits.
    const auto box = page.evaluate(
        "(() => { const r = document.querySelector('#screen').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()");
    ASSERT_TRUE(box && box->isArray() && box->size() == 4) << page.error();
    const double left = JSON::toDouble(box->at(0), 0), top = JSON::toDouble(box->at(1), 0);
    const double width = JSON::toDouble(box->at(2), 0), height = JSON::toDouble(box->at(3), 0);
    ASSERT_GT(width, 100);
    XvfbServer& x = paired.session->x();
    const auto rootPoint = [&](double fx, double fy) {
        return std::pair{paired.page->origin->x + int(left + fx * width), paired.page->origin->y + int(top + fy * height)};
    };
    const auto near = [](unsigned long got, std::array<uint8_t, 3> want, int tolerance) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(int((got >> (16 - 8 * c)) & 0xFF) - int(want[size_t(c)])) > tolerance) return false;
        }
        return true;
    };
    const std::pair<double, double> points[] = {{0.25, 0.375}, {0.75, 0.3125}, {0.25, 0.75}};
    std::string seen;
    const auto showsPattern = [&] {
        seen.clear();
        bool all = true;
        for (const auto& [fx, fy] : points) {
            const auto [px, py] = rootPoint(fx, fy);
            const unsigned long got = x.pixel(px, py);
            char text[16];
            std::snprintf(text, sizeof text, "%06lx ", got);
            seen += text;
            all = all && near(got, PatternScreenStream::pixel(1000, 1000, 0, int(fx * 1000), int(fy * 1000)), 40);
        }
        return all;
    };
    const int64_t deadline = Clock::ms() + kGuard;
    while (!showsPattern() && Clock::ms() < deadline) sleepMs(100);
    ASSERT_TRUE(showsPattern()) << "the screen shows " << seen << ViewerPage::state(page);

    // The session ends: the surface goes and the page covers its place again.
    page.evaluate("(document.querySelector('#view-close').click(), true)");
    ASSERT_TRUE(page.waitFor("!document.documentElement.dataset.nativeVideo", kGuard));
    const int64_t gone = Clock::ms() + kGuard;
    while (showsPattern() && Clock::ms() < gone) sleepMs(100);
    EXPECT_FALSE(showsPattern()) << "the picture stayed after the session: " << seen;
    expectNoSanitizerReports(paired.window->output());
}

// The service address and the authority file on the main page: shown as the settings hold them,
// typed on the real keyboard, refused with the core's own reason beside the field, and kept in
// the settings file once taken.
// The text a page expression came to; "" for anything else.
std::string textOf(const std::optional<JSON::Value>& value) {
    return value && value->isString() ? JSON::toString(*value, "") : std::string();
}

void serviceSettingsInOwnWindow() {
    auto session = DesktopSession::start();
    ASSERT_TRUE(session);
    auto input = XTestInput::open(session->display());
    ASSERT_TRUE(input);
    // As a user left them: a loopback address where nothing answers, and an authority file.
    fs::path settingsFile;
    const auto prepare = [&](const fs::path& data, std::vector<std::string>&, std::string& why) {
        std::error_code ec;
        fs::create_directories(data, ec);
        settingsFile = data / "settings.json";
        std::ofstream out(settingsFile);
        out << R"({"apiBase":"http://127.0.0.1:9","apiCaFile":"/etc/qxvell-test/ca.pem","autostart":false})";
        return out.good() || (why = "settings not written", false);
    };
    std::string error;
    auto window = QXVellWindow::start(*session, QXVELL_PROGRAM, kGuard, &error, prepare);
    ASSERT_TRUE(window) << error;
    OwnWindowDriver page(*window, *input);
    showPage(*session, *input, *window, page);
    if (::testing::Test::HasFatalFailure()) return;
    // The account lives in the section of this device.
    page.evaluate("(location.hash = 'this-device', true)");
    ASSERT_TRUE(page.waitFor("!document.querySelector('#pane-this-device').hidden", kGuard));
    const auto text = [&](const std::string& selector) {
        return textOf(page.evaluate("document.querySelector(" + ViewerPage::jsText(selector) + ").textContent"));
    };
    const auto stored = [&](const std::string& key) {
        return textOf(page.evaluate("import('./bridge.js').then((b) => b.get('/api/settings')).then((r) => r.data." + key + ")"));
    };

    EXPECT_TRUE(page.waitFor("document.querySelector('#api-base').value === 'http://127.0.0.1:9' && "
                             "document.querySelector('#api-ca-file').value === '/etc/qxvell-test/ca.pem'",
                             kGuard));
    // Signed out with an address: the QR sign-in cannot ask the service, since the authority file
    // the settings name cannot be read; the note says so rather than blaming the network.
    EXPECT_TRUE(page.waitFor("document.querySelector('#login-note').textContent === '设置里的根证书文件不能用（要是只有自己能改的 PEM 文件）'", kGuard))
        << text("#account");
    EXPECT_EQ(text("#account-state"), "未登录");
    EXPECT_NE(text("#account").find("改了服务地址，本机就退出登录"), std::string::npos) << text("#account");

    // Keys typed on a loaded machine: no repeat of a key whose release comes late, and a key lost
    // all the same is typed again from an empty field.
    input->noRepeat();
    page.typeWaitMs = 20000;
    // A value typed into a field, then saved; the note beside the field once the core answered.
    const auto typeAndSave = [&](const std::string& field, const std::string& value) {
        bool typed = false;
        for (int attempt = 0; attempt < 5 && !typed; ++attempt) {
            page.evaluate("(() => { const f = document.querySelector(" + ViewerPage::jsText(field) + "); f.value = ''; f.focus(); "
                          "document.querySelector('#service-note').textContent = '…'; return true; })()");
            typed = page.typeText(value) &&
                    textOf(page.evaluate("document.querySelector(" + ViewerPage::jsText(field) + ").value")) == value;
        }
        ASSERT_TRUE(typed) << field << " " << value;
        page.evaluate("(document.querySelector('#service-save').click(), true)");
        ASSERT_TRUE(page.waitFor("document.querySelector('#service-note').textContent !== '…'", kGuard));
    };
    const struct {
        std::string field, value, note, key, kept;
    } steps[] = {
        {"#api-base", "http://vell.example.org", "服务地址不是 https 也不是本机", "apiBase", "http://127.0.0.1:9"},
        {"#api-base", "https://vell example.org", "服务地址里不能有空格或控制字符，也不能太长", "apiBase", "http://127.0.0.1:9"},
        {"#api-base", "https://vell.example.org/", "", "apiBase", "https://vell.example.org"},
        {"#api-ca-file", "ca.pem", "证书文件要写完整路径（以 / 开头）", "apiCaFile", "/etc/qxvell-test/ca.pem"},
        {"#api-ca-file", "/etc/qxvell-test/other.pem", "", "apiCaFile", "/etc/qxvell-test/other.pem"},
    };
    for (const auto& step : steps) {
        typeAndSave(step.field, step.value);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(text(step.field + "-note"), step.note) << step.value;
        EXPECT_EQ(stored(step.key), step.kept) << step.value;
        // A refused value stays for the user to mend; a taken one shows as stored.
        EXPECT_EQ(textOf(page.evaluate("document.querySelector(" + ViewerPage::jsText(step.field) + ").value")),
                  step.note.empty() ? step.kept : step.value);
    }
    std::ifstream in(settingsFile);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const JSON::Value file = JSON::parseText(saved).value_or(JSON::Value());
    EXPECT_EQ(JSON::string(file, "apiBase", ""), "https://vell.example.org") << saved;
    EXPECT_EQ(JSON::string(file, "apiCaFile", ""), "/etc/qxvell-test/other.pem") << saved;
    expectNoSanitizerReports(window->output());
}

// The program on a private desktop with settings of its own, its page shown; none when it did
// not start (the failure is recorded).
struct PlainWindow {
    std::unique_ptr<DesktopSession> session;
    std::unique_ptr<XTestInput> input;
    std::unique_ptr<QXVellWindow> window;
    std::unique_ptr<OwnWindowDriver> page;
    fs::path settingsFile;

    bool start() {
        session = DesktopSession::start();
        if (!session) return ADD_FAILURE() << "no desktop", false;
        input = XTestInput::open(session->display());
        if (!input) return ADD_FAILURE() << "no test input", false;
        const auto prepare = [&](const fs::path& data, std::vector<std::string>&, std::string& why) {
            std::error_code ec;
            fs::create_directories(data, ec);
            settingsFile = data / "settings.json";
            std::ofstream out(settingsFile);
            out << R"({"autostart":false})";
            return out.good() || (why = "settings not written", false);
        };
        std::string error;
        window = QXVellWindow::start(*session, QXVELL_PROGRAM, kGuard, &error, prepare);
        if (!window) return ADD_FAILURE() << error, false;
        page = std::make_unique<OwnWindowDriver>(*window, *input);
        showPage(*session, *input, *window, *page);
        return !::testing::Test::HasFatalFailure();
    }
    std::string text(const std::string& expression) { return textOf(page->evaluate(expression)); }
    // Sets a field's value as typed and lets the page hear it.
    // Both say when the page did not take the step, rather than leaving a later wait to fail.
    void fill(const std::string& selector, const std::string& value) {
        EXPECT_EQ(page->evaluate("(() => { const f = document.querySelector(" + ViewerPage::jsText(selector) + "); f.value = " +
                                 ViewerPage::jsText(value) + "; f.dispatchEvent(new Event('input')); return true; })()")
                      .value_or(JSON::Value()),
                  JSON::Value(true))
            << "fill " << selector;
    }
    void click(const std::string& selector) {
        EXPECT_EQ(page->evaluate("(document.querySelector(" + ViewerPage::jsText(selector) + ").click(), true)").value_or(JSON::Value()),
                  JSON::Value(true))
            << "click " << selector;
    }
    JSON::Value storedSettings() {
        std::ifstream in(settingsFile);
        const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return JSON::parseText(saved).value_or(JSON::Value());
    }
    // The settings file once it holds what `holds` looks for, or as it is when the guard ran out.
    // The program takes a value, and other requests read it, a moment before the file has it.
    JSON::Value storedOnce(const std::function<bool(const JSON::Value&)>& holds) {
        const int64_t due = Clock::ms() + kGuard;
        JSON::Value stored = storedSettings();
        while (!holds(stored) && Clock::ms() < due) {
            sleepMs(50);
            stored = storedSettings();
        }
        return stored;
    }
};

// Settings, the app lock and updates as a user meets them in the window.
void settingsInOwnWindow() {
    PlainWindow w;
    if (!w.start()) return;
    auto& page = *w.page;
    page.evaluate("(location.hash = 'settings', true)");
    ASSERT_TRUE(page.waitFor("!document.querySelector('#pane-settings').hidden && document.querySelector('#setting-allowTerminal')", kGuard));
    ASSERT_TRUE(page.waitFor("document.querySelector('#setting-allowTerminal').checked === true", kGuard));

    // A permission switched off holds in the program and in its file.
    w.click("#setting-allowTerminal");
    ASSERT_TRUE(page.waitFor("import('./kit.js').then((k) => k.get('/api/settings')).then((r) => r.data.allowTerminal === false)", kGuard));
    EXPECT_TRUE(page.waitFor("document.querySelector('#setting-allowTerminal').checked === false", kGuard));
    EXPECT_FALSE(JSON::bool_(w.storedOnce([](const JSON::Value& v) { return !JSON::bool_(v, "allowTerminal", true); }),
                             "allowTerminal", true));
    // The theme follows the setting at once.
    page.evaluate("(() => { const s = document.querySelector('#setting-theme'); s.value = 'light'; s.dispatchEvent(new Event('change')); return true; })()");
    EXPECT_TRUE(page.waitFor("document.documentElement.dataset.theme === 'light'", kGuard));
    EXPECT_EQ(JSON::string(w.storedOnce([](const JSON::Value& v) { return JSON::string(v, "theme", "") == "light"; }),
                           "theme", ""),
              "light");
    // A number the program brings within its range says what it stored.
    page.evaluate("(() => { const s = document.querySelector('#setting-focusFps'); s.value = '1000'; s.dispatchEvent(new Event('change')); return true; })()");
    EXPECT_TRUE(page.waitFor("document.querySelector('#setting-focusFps').value === '500' && "
                             "document.querySelector('#setting-focusFps').parentElement.querySelector('.failure').textContent === '已改为 500'",
                             kGuard))
        << w.text("document.querySelector('#settings-quality').textContent");
    // The launch-at-login line says what the program answers for a switched-off start.
    EXPECT_TRUE(page.waitFor("document.querySelector('#status-autostart').textContent !== ''", kGuard));
    EXPECT_EQ(w.text("document.querySelector('#status-lockService').textContent"), "登录界面服务没有装");

    // Updates: this build has no update source, and says where updates come from.
    EXPECT_TRUE(page.waitFor("document.querySelector('#updates').dataset.source === 'none'", kGuard));
    EXPECT_NE(w.text("document.querySelector('#update-state').textContent").find("安装它的渠道"), std::string::npos);

    // The app lock: a short password is refused with the program's reason, what was typed stays.
    ASSERT_TRUE(page.waitFor("document.querySelector('#applock-new')", kGuard));
    w.fill("#applock-new", "abc");
    w.fill("#applock-again", "abc");
    w.click("#applock-set button.primary");
    ASSERT_TRUE(page.waitFor("document.querySelector('#applock-set .failure').textContent === '密码需要 4–32 位'", kGuard))
        << w.text("document.querySelector('#applock').textContent");
    EXPECT_EQ(w.text("document.querySelector('#applock-new').value"), "abc");
    // Set.
    w.fill("#applock-new", "tiger42");
    w.fill("#applock-again", "tiger42");
    w.click("#applock-set button.primary");
    ASSERT_TRUE(page.waitFor("document.querySelector('#applock').dataset.on === '1' && document.querySelector('#applock-current')", kGuard));
    // Hidden to the tray, the window locks; the lock screen refuses a wrong password, then opens.
    page.evaluate("import('./kit.js').then((k) => k.post('/api/app/window', { action: 'hide' })).then(() => true)");
    ASSERT_TRUE(page.waitFor("!document.querySelector('#lock-screen').hidden", kGuard));
    EXPECT_EQ(page.evaluate("import('./kit.js').then((k) => k.get('/api/settings')).then((r) => r.status)").value_or(JSON::Value()),
              JSON::Value(int64_t(423)));
    w.fill("#unlock-password", "wrong");
    w.click("#unlock");
    ASSERT_TRUE(page.waitFor("document.querySelector('#lock-screen .failure').textContent === '密码不对，还能试 4 次'", kGuard))
        << w.text("document.querySelector('#lock-screen').textContent + ' | ' + document.querySelector('#unlock-password').value") << " "
        << JSON::text(page.evaluate("import('./kit.js').then((k) => k.get('/api/applock')).then((r) => r.data)").value_or(JSON::Value()))
        << w.window->output();
    w.fill("#unlock-password", "tiger42");
    page.evaluate("(window.__beforeUnlock = true)");
    w.click("#unlock");
    // Unlocked, the page starts afresh.
    ASSERT_TRUE(page.waitFor("!window.__beforeUnlock && document.documentElement.dataset.ready === '1' && "
                             "document.querySelector('#lock-screen').hidden",
                             kGuard));

    // Quitting asks for the password: a wrong one keeps the program, the right one ends it.
    page.evaluate("(location.hash = 'settings', true)");
    w.click("#quit-button");
    ASSERT_TRUE(page.waitFor("document.querySelector('#quit-dialog #quit-password')", kGuard));
    w.fill("#quit-password", "nope");
    w.click("#quit-dialog button.primary");
    ASSERT_TRUE(page.waitFor("document.querySelector('#quit-dialog .failure').textContent.startsWith('密码不对')", kGuard));
    w.fill("#quit-password", "tiger42");
    w.click("#quit-dialog button.primary");
    const int64_t deadline = Clock::ms() + kGuard;
    while (w.window->eval("return 1", "", 5000) && Clock::ms() < deadline) sleepMs(200);
    EXPECT_FALSE(w.window->eval("return 1", "", 5000)) << "the program is still running";
    expectNoSanitizerReports(w.window->output());
}

// B, a device of the same account, views A and opens a terminal there: A's window names it in
// every section, says what each of its sessions does, and "断开" ends its sessions.
void connectedInOwnWindow() {
    auto session = DesktopSession::start();
    ASSERT_TRUE(session);
    auto input = XTestInput::open(session->display());
    ASSERT_TRUE(input);
    TwoInstances pair;
    // The terminal A opens is the plain shell: a user's login profile may take its time, and one
    // hung up while it starts may leave its own locks behind for every later login shell.
    ::setenv("SHELL", "/bin/sh", 1);
    std::string error;
    auto window = startSignedInWindow(*session, QXVELL_PROGRAM, pair, kGuard, error);
    ASSERT_TRUE(window) << error;
    OwnWindowDriver page(*window, *input);
    showPage(*session, *input, *window, page);
    if (::testing::Test::HasFatalFailure()) return;
    const auto text = [&](const std::string& expression) { return textOf(page.evaluate(expression)); };
    EXPECT_TRUE(page.waitFor("document.querySelector('#connected-banner').hidden", kGuard));

    const std::string bId = pair.b().deviceId;
    const std::string row = "document.querySelector('#connected-list .viewer-row[data-peer=" + ViewerPage::jsText(bId) + "]')";
    // B opens a view of A, and keeps it open.
    const int64_t deadline = Clock::ms() + kGuard;
    bool shown = false;
    while (!shown && Clock::ms() < deadline) {
        pair.hostB().viewer()->open(pair.a().deviceId, JSON::Value::object());
        shown = page.waitFor(row, 20000);
    }
    ASSERT_TRUE(shown) << text("document.querySelector('#connected').textContent");
    // The banner shows in every section.
    for (const char* section : {"devices", "settings", "this-device"}) {
        page.evaluate(std::string("(location.hash = '") + section + "', true)");
        EXPECT_TRUE(page.waitFor("document.documentElement.dataset.section === '" + std::string(section) +
                                     "' && !document.querySelector('#connected-banner').hidden",
                                 kGuard))
            << section;
    }
    EXPECT_NE(text("document.querySelector('#connected-banner').textContent").find("正在看本机屏幕"), std::string::npos)
        << text("document.querySelector('#connected-banner').textContent");
    EXPECT_EQ(text(row + ".dataset.doing"), "看屏幕") << text(row + ".textContent");

    // B opens a terminal on A: a row of its own says so, and says it no more once it is closed.
    std::promise<JSON::Value> opened;
    auto answer = opened.get_future();
    pair.hostB().tools()->openTerm(pair.a().deviceId, [&](JSON::Value v) { opened.set_value(std::move(v)); }, "", "main",
                                   80, 24);
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kGuard)), std::future_status::ready);
    const JSON::Value term = answer.get();
    const std::string tid = JSON::string(term, "tid", "");
    ASSERT_FALSE(tid.empty()) << JSON::text(term);
    const std::string fileRow = "document.querySelector('#connected-list .viewer-row[data-peer=" + ViewerPage::jsText(bId) +
                                "][data-mode=file]')";
    EXPECT_TRUE(page.waitFor(fileRow + " && " + fileRow + ".dataset.doing === '终端' && " + fileRow +
                                 ".textContent.includes('终端')",
                             kGuard))
        << text("document.querySelector('#connected').textContent");
    pair.hostB().tools()->closeTerm(tid);
    EXPECT_TRUE(page.waitFor(fileRow + " && " + fileRow + ".dataset.doing === '浏览文件'", kGuard))
        << text("document.querySelector('#connected').textContent");

    // "断开": that session ends (a device of the account may dial again: a new session).
    const std::string sid = text(row + ".dataset.id");
    ASSERT_FALSE(sid.empty());
    page.evaluate(row + ".querySelector('button.kick').click(), true");
    EXPECT_TRUE(page.waitFor("!document.querySelector('#connected-list .viewer-row[data-id=" + ViewerPage::jsText(sid) + "]')", kGuard));
    // B stops viewing: nobody is connected and the banner goes.
    pair.hostB().viewer()->closeAll();
    EXPECT_TRUE(page.waitFor("document.querySelector('#connected-banner').hidden && document.querySelector('#connected-list .empty')", kGuard))
        << text("document.querySelector('#connected').textContent");
    expectNoSanitizerReports(window->output());
}

TEST(OwnWindowPagesSlowTest, PairsShowsControlsAndSendsFilesInTheProgramsOwnWindow) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    inOwnNamespace("pages", pagesInOwnWindow);
}

TEST(OwnWindowPagesSlowTest, TheShellsOwnDecoderShowsTheRemoteScreenBehindThePage) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    inOwnNamespace("native", nativeVideoInOwnWindow);
}

TEST(OwnWindowPagesSlowTest, TheServiceAddressAndAuthorityAreSetOnTheMainPage) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    inOwnNamespace("service", serviceSettingsInOwnWindow);
}

TEST(OwnWindowPagesSlowTest, SettingsAppLockUpdatesAndQuitInTheProgramsOwnWindow) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    inOwnNamespace("settings", settingsInOwnWindow);
}

TEST(OwnWindowPagesSlowTest, WhoIsConnectedShowsInEverySectionAndIsDisconnected) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    inOwnNamespace("connected", connectedInOwnWindow);
}

}  // namespace
}  // namespace qxvell::test
