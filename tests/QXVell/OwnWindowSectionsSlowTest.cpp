// The devices, access, account, port-mapping and feedback sections in the program's own window: A
// is the developer program on a private desktop, driven through its page script endpoint as a
// user's clicks and typing would; B (and a sleeping C the services know of) are hosts in this
// process. Everything runs in a network namespace of the test's own holding only its loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "QXVell/HeadlessHostPlatform.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "OwnNamespace.h"
#include "support/DesktopSession.h"
#include "support/PageDriver.h"
#include "support/QXVellWindow.h"
#include "support/StandInHttpServer.h"
#include "support/TwoInstances.h"
#include "support/WaitFor.h"
#include "support/ViewerPageSteps.h"
#include "tests/lab/LabProcess.h"

namespace qxvell::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kGuard = 120000;  // a hang guard for any one step on a loaded machine

using ViewerPage::jsText;

// The main page of the program, through its script endpoint. Text goes into the focused field as
// the page would have it typed.
class ScriptPage : public PageDriver {
public:
    explicit ScriptPage(QXVellWindow& window) : window_(window) {}
    std::optional<JSON::Value> evaluate(const std::string& expression, int64_t timeoutMs = 30000) override {
        const auto answer = window_.eval("return (" + expression + ");", "", timeoutMs);
        if (!answer) return error_ = "no answer from the endpoint", std::nullopt;
        if (answer->status != 200) return error_ = JSON::text(answer->document), std::nullopt;
        return answer->document.get("result");
    }
    bool typeText(const std::string& text) override {
        return evaluate("(() => { const f = document.activeElement; f.value = " + jsText(text) +
                        "; f.dispatchEvent(new Event('input', {bubbles: true})); return true; })()")
            .has_value();
    }
    std::string error() const override { return error_; }

    std::string text(const std::string& expression) {
        const auto value = evaluate(expression);
        return value && value->isString() ? JSON::toString(*value, "") : std::string();
    }
    // Sets the field's value and submits its form, as a user typing and pressing Enter.
    void fill(const std::string& selector, const std::string& value) {
        evaluate("(() => { const f = document.querySelector(" + jsText(selector) + "); f.value = " + jsText(value) +
                 "; return true; })()");
    }
    void submit(const std::string& formSelector) {
        evaluate("(document.querySelector(" + jsText(formSelector) + ").requestSubmit(), true)");
    }
    void click(const std::string& selector) {
        evaluate("(document.querySelector(" + jsText(selector) + ").click(), true)");
    }
    // Confirms the open dialog.
    void confirmDialog() { evaluate("(document.querySelector('.veil form.dialog').requestSubmit(), true)"); }

private:
    QXVellWindow& window_;
    std::string error_;
};

std::string rowOf(const std::string& list, const std::string& id) {
    return "document.querySelector('" + list + " [data-id=" + jsText(id) + "]')";
}

void expectNoSanitizerReports(const std::string& output) {
    EXPECT_EQ(output.find("ERROR: AddressSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
}

// A picture of the whole screen for a person to look at, when QXVELL_PAGES_SHOTS names a folder.
void screenshot(DesktopSession& session, ScriptPage& page, const std::string& hash, const std::string& name) {
    const char* folder = std::getenv("QXVELL_PAGES_SHOTS");
    if (!folder || !*folder) return;
    page.evaluate("(location.hash = " + jsText(hash) + ", true)");
    sleepMs(1500);
    const std::string command = "import -display " + session.display() + " -window root " + std::string(folder) + "/" + name + ".png";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// A as the program signed in to the services with B (found on the LAN, when asked); B's screen is
// the fake platform's.
struct Program {
    void start(bool lan, std::vector<std::string> environment = {});
    // Ends A's program and starts it again on a copy of its data folder, as after a restart.
    void restart();

    std::unique_ptr<DesktopSession> session;
    TwoInstances pair;
    std::unique_ptr<QXVellWindow> window;
    std::unique_ptr<ScriptPage> page;
    std::vector<std::string> env;
    TempDir saved;
};

void waitPage(Program& p) {
    ASSERT_TRUE(p.page->waitFor("document.documentElement.dataset.ready === '1' && document.querySelector('#scan') && "
                                "document.querySelector('#access-code') && document.querySelector('#feedback-form')",
                                kGuard))
        << p.window->output();
}

void Program::start(bool lan, std::vector<std::string> environment) {
    session = DesktopSession::start();
    ASSERT_TRUE(session);
    pair.b().agentPlatform->configure([](auto& a) {
        a.monitors = {MonitorInfo{0, 0, 0, 640, 360, true, "Test display", 60, 1, false, ""}};
        a.supportsKeepAwake = true;
    });
    const auto prepare = [&, lan, environment](const fs::path& data, std::vector<std::string>& out, std::string& why) {
        pair.setAOutside(data, HeadlessHostPlatform::linuxMachineId());
        if (!pair.startSignedIn(true, lan)) return why = pair.error(), false;
        // B keeps awake only for its viewers, not by the mains rule: what a session holds shows.
        pair.hostB().settings()->set("noSleep", false);
        env = {"QXVELL_API=" + pair.services().apiBase()};
        if (lan) env.push_back("QXVELL_LAN_PORTS=" + std::to_string(pair.discoveryPortB()) + ",47777");
        env.insert(env.end(), environment.begin(), environment.end());
        out.insert(out.end(), env.begin(), env.end());
        return true;
    };
    std::string error;
    window = QXVellWindow::start(*session, QXVELL_PROGRAM, kGuard, &error, prepare);
    ASSERT_TRUE(window) << error;
    ASSERT_TRUE(pair.waitReady(kGuard)) << pair.error();
    page = std::make_unique<ScriptPage>(*window);
    waitPage(*this);
}

void Program::restart() {
    const fs::path copy = saved.path() / "data";
    std::error_code ec;
    fs::remove_all(copy, ec);
    // The program writes its files whole on change: a copy while it runs on is a copy of them.
    fs::copy(window->dataDirectory() / "data", copy, fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    page.reset();
    window.reset();
    const auto prepare = [&](const fs::path& data, std::vector<std::string>& out, std::string& why) {
        std::error_code copied;
        fs::copy(copy, data, fs::copy_options::recursive | fs::copy_options::overwrite_existing, copied);
        if (copied) return why = copied.message(), false;
        out.insert(out.end(), env.begin(), env.end());
        return true;
    };
    std::string error;
    window = QXVellWindow::start(*session, QXVELL_PROGRAM, kGuard, &error, prepare);
    ASSERT_TRUE(window) << error;
    page = std::make_unique<ScriptPage>(*window);
    waitPage(*this);
}

// B's agent serves no viewer, and the last word to its platform on staying awake was "no one".
bool hostIdle(TwoInstances& pair) {
    const auto awake = pair.b().agentPlatform->callsNamed("setSessionAwake");
    const bool asleep = awake.empty() || JSON::text(awake.back().args) == "[false,false]";
    return pair.hostB().agent()->viewerList().size() == 0 && asleep;
}

void pairingInOwnWindow() {
    Program p;
    p.start(true);
    if (::testing::Test::HasFatalFailure()) return;
    ScriptPage& page = *p.page;
    const std::string bLan = JSON::string(p.pair.hostB().lan()->status(), "id", "");
    const std::string code = JSON::string(p.pair.hostB().lan()->status(), "code", "");
    const std::string scanRow = ViewerPage::scanRow(bLan);
    const std::string guestRow = ViewerPage::guestRow(bLan);
    const std::string note = scanRow + ".querySelector('.pair-note')";
    for (int attempt = 0; attempt < 5 && !page.waitFor(scanRow, 8000); ++attempt) page.click("#scan");
    ASSERT_TRUE(page.waitFor(scanRow, 1000)) << "B never appeared in the scan";
    const auto pairWith = [&](const std::string& typed) {
        page.evaluate("(" + scanRow + ".querySelector('.pair-note').textContent = '', " + scanRow +
                      ".querySelector('.pair-code').value = " + jsText(typed) + ", " + scanRow +
                      ".querySelector('.pair').click(), true)");
    };

    // A wrong code: refused with the host's reason, and no row that offers "打开".
    pairWith(code == "22222222" ? "33333333" : "22222222");
    ASSERT_TRUE(page.waitFor(note + ".dataset.outcome === 'failed'", kGuard)) << page.text(note + ".textContent");
    // The host's reason, also on a loaded machine: the handshake's waits cover the key derivations.
    EXPECT_EQ(page.text(note + ".textContent"), "连接码不对（还能试 4 次）");
    ASSERT_TRUE(page.waitFor("!document.querySelector('#guest-devices button.open')", kGuard))
        << page.text("document.querySelector('#guest-devices').textContent");
    EXPECT_FALSE(JSON::toBool(page.evaluate("Boolean(" + guestRow + ")").value_or(JSON::Value(true)), true))
        << "a refused host stays listed";
    // Nothing keeps the host busy after a refusal either.
    EXPECT_TRUE(waitFor([&] { return p.pair.hostB().agent()->viewerList().size() == 0; }, kGuard));

    // The right code pairs, and the small session pairing opened ends with it: B stops capturing
    // and no longer holds the machine awake.
    pairWith(code);
    ASSERT_TRUE(page.waitFor(note + ".textContent === '已配对'", kGuard)) << page.text(note + ".textContent");
    ASSERT_TRUE(page.waitFor(guestRow + " && " + guestRow + ".querySelector('button.open')", kGuard));
    ASSERT_FALSE(p.pair.b().agentPlatform->callsNamed("setSessionAwake").empty()) << "pairing never reached B's agent";
    EXPECT_TRUE(waitFor([&] { return hostIdle(p.pair); }, kGuard))
        << JSON::text(p.pair.hostB().agent()->viewerList());
    EXPECT_EQ(JSON::text(page.evaluate("[...document.querySelectorAll('#guest-devices .row')].length").value_or(JSON::Value())), "1");
    screenshot(*p.session, page, "#devices", "devices");

    // After a restart the paired host is still listed, and opens without a code.
    const std::string output = p.window->output();
    p.restart();
    if (::testing::Test::HasFatalFailure()) return;
    expectNoSanitizerReports(output);
    ScriptPage& again = *p.page;
    ASSERT_TRUE(again.waitFor(guestRow + " && " + guestRow + ".querySelector('button.open')", kGuard))
        << again.text("document.querySelector('#guest-devices').textContent");
    EXPECT_EQ(again.text(guestRow + ".querySelector('.state').textContent"), "已配对");
    again.evaluate(guestRow + ".querySelector('button.open').click(), true");
    EXPECT_TRUE(waitFor([&] { return p.pair.hostB().agent()->viewerList().size() > 0; }, kGuard))
        << ViewerPage::state(again);
    again.click("#view-close");
    EXPECT_TRUE(waitFor([&] { return hostIdle(p.pair); }, kGuard));
    expectNoSanitizerReports(p.window->output());
}

// C, a device of the account that reported a wired card and B's gateway before it went to sleep.
// It has B's name, given back in `name`.
std::string addSleeper(TwoInstances& pair, std::string& name) {
    int64_t user = 0;
    for (const auto& device : pair.services().account().deviceList().elements()) {
        if (JSON::string(device, "id", "") != pair.b().deviceId) continue;
        user = JSON::int_(device, "user", 0);
        name = JSON::string(device, "name", "");
    }
    const std::string id(32, 'c');
    const std::string token = pair.services().account().createDevice(user, id, name);
    const JSON::Value card = JSON::Value::object(
        {{"name", "eth0"}, {"mac", "02:00:5e:10:20:30"}, {"ip", "192.168.7.9"}, {"mask", "255.255.255.0"}, {"wired", true}});
    services::ServiceRequest r;
    r.method = "POST";
    r.target = r.path = "/api/vell/hello";
    r.headers["authorization"] = "Vell " + id + "." + token;
    r.body = JSON::encode(JSON::Value::object(
        {{"name", name}, {"wake", JSON::Value::object({{"gw", "2222222222222222"}, {"nics", JSON::Value::array({card})}})}}));
    return pair.services().account().handle(r).status == 200 ? id : "";
}

void thisDeviceInOwnWindow() {
    // B's wake packets go to a port of the test's own.
    const auto sink = UdpSocket::bind(0, false, false);
    ASSERT_TRUE(sink);
    setenv("QXVELL_WAKE_PORT", std::to_string(sink->port()).c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("QXVELL_WAKE_PORT"); }
    } unset;
    Program p;
    p.pair.b().platform->configure([](auto& a) {
        a.canWakeOthers = true;
        a.wakeReport = JSON::Value::object({{"gw", "2222222222222222"}, {"nics", JSON::Value::array()}});
    });
    p.start(false, {"QXVELL_FEEDBACK_REGION=0,0,64,48"});
    if (::testing::Test::HasFatalFailure()) return;
    ScriptPage& page = *p.page;
    TwoInstances& pair = p.pair;
    const std::string bId = pair.b().deviceId;

    // ---- Access: the device code and password, a new one, a fixed one, switched off ----
    ASSERT_TRUE(page.waitFor("document.querySelector('#access-state').dataset.on === '1'", kGuard))
        << page.text("document.querySelector('#access-state').textContent");
    const auto accessOf = [&](const std::string& key) {
        return page.text("import('./kit.js').then((k) => k.get('/api/access')).then((r) => String(r.data." + key + "))");
    };
    EXPECT_EQ(page.text("document.querySelector('#access-code').textContent").size(), 11u);
    EXPECT_EQ(page.text("document.querySelector('#access-password').dataset.masked"), "1");
    page.click("#access-show");
    EXPECT_EQ(page.text("document.querySelector('#access-password').textContent"), accessOf("password"));
    const std::string first = accessOf("password");
    page.click("#access-refresh");
    ASSERT_TRUE(page.waitFor("document.querySelector('#access-password').textContent !== " + jsText(first), kGuard));
    EXPECT_EQ(page.text("document.querySelector('#access-password').textContent"), accessOf("password"));
    // A fixed password outside the rules is refused where it was typed, and stays there.
    page.fill("#access-custom-password", "ab");
    page.submit("#access-custom");
    ASSERT_TRUE(page.waitFor("document.querySelector('#access-custom .failure').textContent !== ''", kGuard));
    EXPECT_EQ(page.text("document.querySelector('#access-custom .failure').textContent"), "密码要 4 到 32 个字符");
    EXPECT_EQ(page.text("document.querySelector('#access-custom-password').value"), "ab");
    page.fill("#access-custom-password", "Garden42");
    page.submit("#access-custom");
    ASSERT_TRUE(page.waitFor("document.querySelector('#access-state').textContent.includes('固定密码')", kGuard))
        << page.text("document.querySelector('#access').textContent");
    EXPECT_EQ(accessOf("custom"), "true");
    // Letters count without case for a guest: the fixed password is set and shown as a guest types it.
    EXPECT_EQ(page.text("document.querySelector('#access-password').textContent"), "garden42");

    // ---- A guest: A reaches B by B's device code and access password ----
    // B's own upkeep keeps a password of the lifetime its setting names.
    pair.hostB().settings()->set("accessTtl", "1d");
    const JSON::Value issued = pair.hostB().access()->refresh("1d");
    ASSERT_TRUE(JSON::bool_(issued, "success", false)) << JSON::text(issued);
    const std::string bCode = JSON::string(pair.hostB().access()->status(), "code", "");
    const std::string bPassword = JSON::string(pair.hostB().access()->status(), "password", "");
    page.fill("#guest-code", bCode);
    page.fill("#guest-password", bPassword + "x");
    page.submit("#guest-connect");
    ASSERT_TRUE(page.waitFor("document.querySelector('#guest-connect .failure').textContent !== ''", kGuard));
    EXPECT_EQ(page.text("document.querySelector('#guest-connect .failure').textContent"), "设备码或密码不对");
    EXPECT_EQ(page.text("document.querySelector('#guest-code').value"), bCode) << "a refused form keeps what was typed";
    page.fill("#guest-password", bPassword);
    page.submit("#guest-connect");
    const std::string guestRow = rowOf("#guest-devices", bId);
    ASSERT_TRUE(page.waitFor(guestRow + " && " + guestRow + ".querySelector('button.open')", kGuard))
        << page.text("document.querySelector('#guest-connect').textContent");
    EXPECT_EQ(page.text("document.querySelector('#guest-password').value"), "");
    // Opened, the guest is a viewer of B; disconnected there, its grant is refused from then on.
    page.evaluate(guestRow + ".querySelector('button.open').click(), true");
    JSON::Value viewers;
    ASSERT_TRUE(waitFor([&] { return (viewers = pair.hostB().agent()->viewerList()).size() > 0; }, kGuard)) << ViewerPage::state(page);
    ASSERT_TRUE(JSON::bool_(viewers.at(0), "guest", false)) << JSON::text(viewers);
    EXPECT_TRUE(pair.hostB().agent()->kickViewer(JSON::string(viewers.at(0), "sid", "")));
    // A's viewer dials again by itself, and B turns the grant away.
    ASSERT_TRUE(page.waitFor("await import('./kit.js').then((k) => k.get('/api/vell/sessions')).then((r) => r.data.sessions.some("
                             "(s) => s.peer === " + jsText(bId) + " && s.error === '对方断开了你的连接'))",
                             kGuard))
        << ViewerPage::state(page);
    EXPECT_EQ(pair.hostB().agent()->viewerList().size(), 0u) << "a disconnected guest came straight back";
    page.click("#view-close");
    // Forgotten, the guest grant goes.
    page.evaluate(guestRow + ".querySelector('button.forget').click(), true");
    page.confirmDialog();
    ASSERT_TRUE(page.waitFor("!" + guestRow, kGuard));

    // ---- Wake: C sleeps; B shares its network and sends the packets ----
    std::string bName;
    const std::string cId = addSleeper(pair, bName);
    ASSERT_FALSE(cId.empty());
    page.evaluate("import('./kit.js').then((k) => k.post('/api/account/refresh', {})).then(() => true)");
    const std::string cRow = rowOf("#account-devices", cId);
    ASSERT_TRUE(page.waitFor(cRow + " && " + cRow + ".querySelector('button.wake')", kGuard))
        << page.text("document.querySelector('#account-devices').textContent");
    EXPECT_EQ(page.text(cRow + ".querySelector('.state').textContent"), "离线");
    // Two devices of one name: each row says which one it is.
    const std::string bRow = rowOf("#account-devices", bId);
    EXPECT_EQ(page.text(bRow + ".querySelector('.row-title').textContent"), bName);
    EXPECT_EQ(page.text(cRow + ".querySelector('.row-title').textContent"), bName);
    EXPECT_NE(page.text(cRow + ".querySelector('.row-subtitle').textContent").find("编号 cccccc"), std::string::npos);
    EXPECT_NE(page.text(bRow + ".querySelector('.row-subtitle').textContent").find("编号 " + bId.substr(0, 6)), std::string::npos);
    EXPECT_FALSE(JSON::toBool(page.evaluate("Boolean(" + cRow + ".querySelector('button.open'))").value_or(JSON::Value(true)), true));
    page.evaluate(cRow + ".querySelector('button.wake').click(), true");
    ASSERT_TRUE(page.waitFor(cRow + ".querySelector('.wake-note') && " + cRow + ".querySelector('.wake-note').dataset.outcome === 'ok'", kGuard))
        << page.text(cRow + ".textContent");
    EXPECT_EQ(page.text(cRow + ".querySelector('.wake-note').textContent"), "已请 1 台同网络的设备叫醒它，稍等一会儿");
    const auto datagram = sink->receive(2048, kGuard);
    ASSERT_TRUE(datagram) << "no magic packet";
    EXPECT_EQ(datagram->bytes.size(), 102u);

    // ---- Port mappings: one refused in its dialog, one added and listening, one open to all ----
    ASSERT_TRUE(page.waitFor("document.querySelector('#portmap-list')", kGuard));
    const auto addMapping = [&](const std::string& bind, const std::string& localPort) {
        page.click("#portmap-add");
        ASSERT_TRUE(page.waitFor("document.querySelector('#portmap-dialog')", kGuard));
        page.evaluate("(() => { const set = (id, v) => { document.querySelector(id).value = v; };"
                      " set('#portmap-bind', " + jsText(bind) + "); set('#portmap-local-port', " + jsText(localPort) + ");"
                      " set('#portmap-device', " + jsText(bId) + "); set('#portmap-port', '22'); return true; })()");
        page.confirmDialog();
    };
    addMapping("127.0.0.1", "0");
    ASSERT_TRUE(page.waitFor("document.querySelector('#portmap-dialog .failure').textContent !== ''", kGuard));
    EXPECT_EQ(page.text("document.querySelector('#portmap-dialog .failure').textContent"), "本机端口要在 1–65535 之间");
    EXPECT_EQ(page.text("document.querySelector('#portmap-local-port').value"), "0") << "the dialog keeps what was typed";
    page.fill("#portmap-local-port", "47311");
    page.confirmDialog();
    ASSERT_TRUE(page.waitFor("!document.querySelector('#portmap-dialog')", kGuard));
    addMapping("0.0.0.0", "47312");
    ASSERT_TRUE(page.waitFor("document.querySelectorAll('#portmap-list .portmap-row').length === 2", kGuard));
    ASSERT_TRUE(page.waitFor("[...document.querySelectorAll('#portmap-list .portmap-row .state')].every((s) => s.textContent.startsWith('在听'))", kGuard))
        << page.text("document.querySelector('#portmap-list').textContent");
    EXPECT_EQ(JSON::text(page.evaluate("[...document.querySelectorAll('#portmap-list .portmap-row')].map((r) => [r.dataset.open || '', "
                                       "Boolean(r.querySelector('.open-network'))])")
                             .value_or(JSON::Value())),
              R"([["",false],["1",true]])");
    // Switched off, a mapping says so.
    page.evaluate("document.querySelector('#portmap-list .portmap-row .portmap-on').click(), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#portmap-list .portmap-row .state').textContent === '已关闭'", kGuard));

    // ---- Feedback: a screenshot through the capture tool, a message with a bundle ----
    page.click("#feedback-shot");
    ASSERT_TRUE(page.waitFor("document.querySelector('#feedback-attached').textContent.startsWith('已附上截图')", kGuard))
        << page.text("document.querySelector('#feedback-note').textContent") << p.window->output();
    page.fill("#feedback-text", "打开设备列表时卡住了");
    page.submit("#feedback-form");
    const std::string message = "document.querySelector('#feedback-messages .feedback-message')";
    ASSERT_TRUE(page.waitFor(message, kGuard)) << page.text("document.querySelector('#feedback-note').textContent");
    EXPECT_EQ(page.text(message + ".querySelector('.feedback-text').textContent"), "打开设备列表时卡住了");
    EXPECT_NE(page.text(message + ".textContent").find("诊断包："), std::string::npos) << page.text(message + ".textContent");
    EXPECT_NE(page.text(message + ".textContent").find("截图"), std::string::npos);
    EXPECT_EQ(page.text("document.querySelector('#feedback-text').value"), "");

    // ---- Account: signed in with B listed; B renamed; signed out, the QR picture; back in by app code ----
    ASSERT_TRUE(page.waitFor("document.querySelector('#account-state').textContent === '已登录：Ann'", kGuard))
        << page.text("document.querySelector('#account-state').textContent");
    const std::string bAccountRow = rowOf("#account-device-list", bId);
    ASSERT_TRUE(page.waitFor(bAccountRow, kGuard));
    screenshot(*p.session, page, "#this-device", "this-device");
    page.evaluate(bAccountRow + ".querySelector('button.rename').click(), true");
    ASSERT_TRUE(page.waitFor("document.querySelector('#rename-name')", kGuard));
    page.fill("#rename-name", "客厅电脑");
    page.confirmDialog();
    ASSERT_TRUE(page.waitFor(bAccountRow + " && " + bAccountRow + ".querySelector('.row-title').textContent === '客厅电脑'", kGuard));
    bool renamed = false;
    for (const auto& device : pair.services().account().deviceList().elements()) {
        renamed = renamed || (JSON::string(device, "id", "") == bId && JSON::string(device, "name", "") == "客厅电脑");
    }
    EXPECT_TRUE(renamed);

    page.click("#account-logout");
    page.confirmDialog();
    ASSERT_TRUE(page.waitFor("document.querySelector('#account-state').textContent.startsWith('未登录')", kGuard))
        << page.text("document.querySelector('#account-state').textContent");
    ASSERT_TRUE(page.waitFor("document.querySelector('#login-qr').value !== '' && "
                             "document.querySelector('#login-qr-picture').src.startsWith('data:image/') && "
                             "!document.querySelector('#login-qr-picture').hidden && "
                             "document.querySelector('#login-qr-picture').naturalWidth >= 100",
                             kGuard))
        << page.text("document.querySelector('#login-note').textContent");
    screenshot(*p.session, page, "#this-device", "signed-out");
    page.fill("#login-app-code", "000000");
    page.submit("#login-app");
    ASSERT_TRUE(page.waitFor("document.querySelector('#login-app .failure').textContent !== ''", kGuard));
    EXPECT_EQ(page.text("document.querySelector('#login-app .failure').textContent"), "验证码不对或已过期");
    EXPECT_EQ(page.text("document.querySelector('#login-app-code').value"), "000000");
    int64_t user = 0;
    for (const auto& device : pair.services().account().deviceList().elements()) {
        if (JSON::string(device, "id", "") == bId) user = JSON::int_(device, "user", 0);
    }
    page.fill("#login-app-code", pair.services().account().issueAppCode(user));
    page.submit("#login-app");
    ASSERT_TRUE(page.waitFor("document.querySelector('#account-state').textContent.startsWith('已登录')", kGuard))
        << page.text("document.querySelector('#login-app').textContent");
    screenshot(*p.session, page, "#feedback", "feedback");
    expectNoSanitizerReports(p.window->output());
}

// Signed in, but the services have gone: the feedback page says so plainly and keeps the text.
void feedbackWithoutServicesInOwnWindow() {
    Program p;
    p.start(false);
    if (::testing::Test::HasFatalFailure()) return;
    ScriptPage& page = *p.page;
    p.pair.services().stop();
    page.fill("#feedback-text", "连不上的时候");
    page.submit("#feedback-form");
    ASSERT_TRUE(page.waitFor("document.querySelector('#feedback-note').textContent !== ''", kGuard));
    EXPECT_EQ(page.text("document.querySelector('#feedback-note').textContent"), "连不上服务器，请检查网络");
    EXPECT_EQ(page.text("document.querySelector('#feedback-text').value"), "连不上的时候");
    EXPECT_TRUE(page.waitFor("document.querySelector('#feedback-messages .empty')", kGuard));
    expectNoSanitizerReports(p.window->output());
}

// Services whose certificate nothing here trusts: the sign-in names the certificate as the fault.
void untrustedServicesInOwnWindow() {
    StandInHttpServer server(StandInHttpServer::Scheme::https);
    server.on("/api/vell/login/start", StandInResponse::json(200, R"({"success":true})"));
    auto session = DesktopSession::start();
    ASSERT_TRUE(session);
    const auto prepare = [&](const fs::path& data, std::vector<std::string>&, std::string& why) {
        std::error_code ec;
        fs::create_directories(data, ec);
        std::ofstream out(data / "settings.json");
        out << R"({"apiBase":")" << server.url("") << R"(","autostart":false})";
        return out.good() || (why = "settings not written", false);
    };
    std::string error;
    auto window = QXVellWindow::start(*session, QXVELL_PROGRAM, kGuard, &error, prepare);
    ASSERT_TRUE(window) << error;
    ScriptPage page(*window);
    ASSERT_TRUE(page.waitFor("document.documentElement.dataset.ready === '1' && document.querySelector('#login-note')", kGuard));
    ASSERT_TRUE(page.waitFor("document.querySelector('#login-note').textContent !== ''", kGuard));
    EXPECT_EQ(page.text("document.querySelector('#login-note').textContent"), "服务器的证书不受信任（不是系统或设置里的根证书签的）");
    expectNoSanitizerReports(window->output());
}

TEST(OwnWindowSectionsSlowTest, PairingEndsItsSessionARefusalLeavesNothingToOpenAndPairedHostsOutliveARestart) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    inOwnNamespace("pairing", pairingInOwnWindow);
}

TEST(OwnWindowSectionsSlowTest, AccessGuestsWakePortMappingsFeedbackAndAccountFromTheWindow) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    inOwnNamespace("thisdevice", thisDeviceInOwnWindow);
}

TEST(OwnWindowSectionsSlowTest, FeedbackSaysPlainlyThatTheServicesCannotBeReached) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    inOwnNamespace("feedback", feedbackWithoutServicesInOwnWindow);
}

TEST(OwnWindowSectionsSlowTest, AnUntrustedServicesCertificateIsNamedAtSignIn) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    inOwnNamespace("untrusted", untrustedServicesInOwnWindow);
}

}  // namespace
}  // namespace qxvell::test
