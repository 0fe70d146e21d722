// The script bridge in a real web view on the tests' private desktop: what the page's own calls
// get, what other frames and pages cannot get, where navigations go, the page's key handling and
// files, and the host's life around the page.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/WebHost.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/LocalServer.h"
#include "QXVellCore/host/VellHost.h"
#include "PageScript.h"
#include "support/DesktopSession.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/RecordingJournal.h"
#include "support/TempDir.h"
#include "support/XTestInput.h"

namespace qxvell::test {
namespace {

namespace fs = std::filesystem;

// The bundled UI that the build copies beside the program.
fs::path bundledUI() { return fs::path(QXVELL_PROGRAM).parent_path() / "ui"; }

// A page that keeps every core event it receives.
const char* kEventsPage = R"(<!doctype html><html><head><title>t</title></head><body>
<input id="text" value="hello world"><input id="check" type="checkbox"><div id="plain" tabindex="0">x</div>
<input id="files" type="file" multiple>
<script>window.events = []; window.addEventListener("ruel-bridge-event", (e) => window.events.push(e.detail));</script>
</body></html>)";

class WebHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = DesktopSession::start();
        ASSERT_TRUE(session) << "no private desktop";
        for (const auto& entry : session->environment()) {
            const size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        MainThread::adopt();

        fs::copy(bundledUI(), data / "ui", fs::copy_options::recursive);
        fs::create_directories(data / "ui" / "t");
        page("events.html", kEventsPage);
        platform->configure([&](auto& a) { a.dataDirectory = data / "data"; });
        HostConfig config("0.1.0", "", true, "QXVell", data / "ui", "", "", "1.0");
        host = VellHost::create(std::move(config), platform, agentPlatform, std::make_shared<RecordingJournal>());
        host->start();
        ASSERT_GT(host->uiPort(), 0);

        web = WebHost::create("linux", "main", true, false);
        web->attachHost(host);
        web->onBridge = [this](const JSON::Value&, const WebHost::Reply&) {
            ++routerCalls;
            return false;
        };
        g_signal_connect(web->webView(), "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, WebHostTest* self) {
                             if (event == WEBKIT_LOAD_FINISHED) ++self->loadsFinished;
                             const char* uri = webkit_web_view_get_uri(view);
                             self->loadsSeen.emplace_back(uri ? uri : "");
                         }),
                         this);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
        gtk_container_add(GTK_CONTAINER(window), web->containerView());
        gtk_widget_show_all(window);
    }

    void TearDown() override {
        if (web) g_signal_handlers_disconnect_by_data(web->webView(), this);
        if (window) gtk_widget_destroy(window);
        web.reset();
        if (host) host->stop();
        host.reset();
        MainThread::close();
        Log::resetForTesting();
    }

    static bool turnUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
        const gint64 deadline = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
        while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
        return done();
    }

    void page(const std::string& name, const std::string& html) { writeFile(data / "ui" / "t" / name, html); }
    std::string url(const std::string& name, const std::string& query = "") const {
        return host->uiURL("t/" + name, query);
    }
    bool loadAndWait(const std::string& address) {
        const int before = loadsFinished;
        web->load(address);
        return turnUntil([&] { return loadsFinished > before; });
    }

    // Runs `body` as an async function in the page's world: the JSON text of its result, or none
    // when it threw or did not finish.
    std::optional<std::string> js(const std::string& body, int timeoutMs = 60000) {
        return pageScript(web->webView(), body, [&](const std::function<bool()>& done) { return turnUntil(done, timeoutMs); });
    }
    JSON::Value jsValue(const std::string& body) {
        auto text = js(body);
        if (!text) {
            ADD_FAILURE() << "script failed: " << body;
            return JSON::Value();
        }
        return JSON::parseText(*text).value_or(JSON::Value("unparsable: " + *text));
    }
    // A bridge call from the page that must be answered (as late as the machine's load makes it).
    JSON::Value answerOf(const std::string& name, const std::string& args) {
        return jsValue("return await RuelGUI.call(" + name + ", " + args + ");");
    }
    // A bridge call from the page, or "no answer" when none came within 2 s.
    JSON::Value callFromPage(const std::string& name, const std::string& args) {
        return jsValue("return await Promise.race([RuelGUI.call(" + name + ", " + args +
                       "), new Promise((r) => setTimeout(() => r('no answer'), 2000))]);");
    }

    // Clicks the element's centre with the X server's test extension.
    bool click(const std::string& selector) {
        auto rect = jsValue("const r = document.querySelector(" + JSON::text(JSON::Value(selector)) +
                            ").getBoundingClientRect(); return {x: r.left + r.width / 2, y: r.top + r.height / 2};");
        if (!rect.isObject()) return false;
        GtkWidget* view = GTK_WIDGET(web->webView());
        int inTop_x = 0, inTop_y = 0, originX = 0, originY = 0;
        gtk_widget_translate_coordinates(view, window, 0, 0, &inTop_x, &inTop_y);
        gdk_window_get_origin(gtk_widget_get_window(window), &originX, &originY);
        const int x = originX + inTop_x + int(JSON::double_(rect, "x", 0));
        const int y = originY + inTop_y + int(JSON::double_(rect, "y", 0));
        auto input = XTestInput::open(session->display());
        if (!input) return false;
        input->click(x, y);
        return true;
    }
    size_t opened() const { return platform->callsNamed("openURL").size(); }

    TempDir data;
    std::unique_ptr<DesktopSession> session;
    std::shared_ptr<FakeHostPlatform> platform = std::make_shared<FakeHostPlatform>();
    std::shared_ptr<FakeAgentPlatform> agentPlatform = std::make_shared<FakeAgentPlatform>();
    std::shared_ptr<VellHost> host;
    std::shared_ptr<WebHost> web;
    GtkWidget* window = nullptr;
    std::atomic<int> routerCalls{0};
    int loadsFinished = 0;
    // The view's address at each of its load events.
    std::vector<std::string> loadsSeen;
};

TEST_F(WebHostTest, ThePageReachesTheRouterAndHearsEventsOnceLoaded) {
    // Raised before any page has loaded: lost.
    web->emit("early", JSON::Value::object({{"n", 1}}));
    page("kind.html", R"(<!doctype html><script type="module">
import { kind, get } from "/bridge.js";
window.kindSeen = kind();
window.stateSeen = get("/api/app/state");
</script>)");
    ASSERT_TRUE(loadAndWait(url("events.html")));
    EXPECT_TRUE(web->ready());

    const JSON::Value state = answerOf("'bridge'", "{method: 'GET', path: '/api/app/state'}");
    ASSERT_TRUE(state.isObject()) << state;
    EXPECT_EQ(JSON::int_(state, "status", 0), 200);
    EXPECT_EQ(JSON::string(state, "contentType", ""), "application/json; charset=utf-8");
    auto body = JSON::parseObjectText(JSON::string(state, "body", ""));
    ASSERT_TRUE(body) << state;
    EXPECT_TRUE(body->contains("version")) << *body;
    EXPECT_EQ(routerCalls.load(), 1);

    EXPECT_EQ(answerOf("'noSuchThing'", "{}"), JSON::Value());
    EXPECT_EQ(JSON::text(jsValue("return [RuelGUI.platform, document.documentElement.getAttribute('data-host-platform'),"
                                 " typeof window.webkit?.messageHandlers?.ruel];")),
              R"(["linux","linux","undefined"])");

    web->emit("late", JSON::Value::object({{"n", 2}}));
    ASSERT_TRUE(turnUntil([&] { return jsValue("return window.events.length;") == JSON::Value(1); }));
    EXPECT_EQ(JSON::text(jsValue("return window.events;")), R"([{"payload":{"n":2},"type":"late"}])");

    // The landed bridge module speaks through the shell's bridge.
    ASSERT_TRUE(loadAndWait(url("kind.html")));
    // The module may run a moment after the load is reported.
    EXPECT_TRUE(turnUntil([&] { return jsValue("return window.kindSeen ?? null;") == JSON::Value("shell"); }))
        << JSON::text(jsValue("return window.kindSeen ?? null;"));
    EXPECT_EQ(JSON::int_(jsValue("return await window.stateSeen;"), "status", 0), 200);
}

TEST_F(WebHostTest, OtherFramesAndForeignPagesGetNoAnswer) {
    // A second loopback server with a page that tries every road to the bridge.
    const char* attempts = R"(
function attempt(w) {
  const msg = JSON.stringify({id: 900, name: "bridge", args: {method: "GET", path: "/api/app/state"}});
  const tries = [
    () => w.top.dispatchEvent(new CustomEvent("qxvell-ruel-call", {detail: msg})),
    () => w.dispatchEvent(new CustomEvent("qxvell-ruel-call", {detail: msg})),
    () => w.webkit.messageHandlers.ruel.postMessage(msg),
    () => w.top.webkit.messageHandlers.ruel.postMessage(msg),
    () => w.top.RuelGUI.call("bridge", {method: "GET", path: "/api/app/state"}),
    () => w.RuelGUI.call("bridge", {method: "GET", path: "/api/app/state"}),
    () => w.open("https://127.0.0.1:65534/popup"),
  ];
  for (const t of tries) { try { t(); } catch (e) {} }
}
)";
    TempDir other;
    writeFile(other / "foreign.html", std::string("<!doctype html><script>") + attempts +
                                          "attempt(window); parent.postMessage('foreign', '*');</script>");
    auto foreign = LocalServer::create(other.path());
    const int foreignPort = foreign->start(0, 0);
    ASSERT_GT(foreignPort, 0);

    // A data: frame, and an about:blank frame that it writes itself: both of an origin not ours.
    page("frames.html", std::string("<!doctype html><body><script>window.seen = [];"
                                    "window.addEventListener('message', (e) => window.seen.push(e.data));</script>"
                                    "<iframe id='foreign' src='http://127.0.0.1:") +
                            std::to_string(foreignPort) + "/foreign.html'></iframe><script>const attempts = " +
                            JSON::text(JSON::Value(attempts)) + R"JS(;
const inner = "<script>" + attempts + "attempt(window); top.postMessage('blank', '*');</" + "script>";
const outer = "<body><script>" + attempts + "attempt(window); parent.postMessage('data', '*');" +
  "try { const f = document.createElement('iframe'); document.body.appendChild(f);" +
  " f.contentDocument.write(" + JSON.stringify(inner).replace(/<\//g, "<\\/") + "); f.contentDocument.close(); }" +
  " catch (e) { parent.postMessage('blank: ' + e, '*'); }</" + "script></body>";
const frame = document.createElement("iframe");
frame.src = "data:text/html," + encodeURIComponent(outer);
document.body.appendChild(frame);
</script></body>)JS");
    ASSERT_TRUE(loadAndWait(url("frames.html")));
    ASSERT_TRUE(turnUntil([&] {
        auto seen = jsValue("return window.seen.slice().sort();");
        return JSON::text(seen) == R"(["blank","data"])";
    })) << JSON::text(jsValue("return window.seen;"));
    // The page's own call comes after every attempt and is the only one the router sees.
    EXPECT_EQ(JSON::int_(answerOf("'bridge'", "{method: 'GET', path: '/api/app/state'}"), "status", 0), 200);
    EXPECT_EQ(routerCalls.load(), 1);
    EXPECT_EQ(opened(), 0u);
    // The other server's page never loaded into its frame: the frame is still our own blank one.
    EXPECT_EQ(jsValue("return document.getElementById('foreign').contentDocument?.URL ?? 'foreign';"),
              JSON::Value("about:blank"));

    foreign->stop();
}

TEST_F(WebHostTest, APageOfAnotherWindowCannotSpeakForTheMainWindow) {
    ASSERT_TRUE(loadAndWait(url("events.html")));
    const std::string update = "method: 'POST', path: '/api/settings', body: JSON.stringify({apiCaFile: '/tmp/x.pem', "
                               "apiBase: 'http://127.0.0.1:9', wheelSpeed: 120})";
    using Seen = std::vector<std::string>;
    auto settingsSeen = [&] {
        return Seen{host->settings()->string("apiCaFile", ""), host->settings()->string("apiBase", "")};
    };
    for (const std::string name : {"screen-1", "term-1", "mirror-0", "feedback-region"}) {
        auto other = WebHost::create("linux", name, true, false);
        other->attachHost(host);
        GtkWidget* otherWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(otherWindow), other->containerView());
        gtk_widget_show_all(otherWindow);
        other->load(url("events.html", "qxWindow=" + name));
        ASSERT_TRUE(turnUntil([&] { return other->ready(); })) << name;
        for (const std::string claim : {"", ", windowId: 'main'", ", windowId: ''", ", windowId: 7"}) {
            const auto answer = pageScript(other->webView(), "return await RuelGUI.call('bridge', {" + update + claim + "});",
                                           [&](const std::function<bool()>& done) { return turnUntil(done); });
            ASSERT_TRUE(answer) << name << claim;
            EXPECT_EQ(settingsSeen(), (Seen{"", ""})) << name << claim << " " << *answer;
        }
        other->detach();
        gtk_widget_destroy(otherWindow);
    }
    // The same request from the main window's own page is taken.
    EXPECT_EQ(JSON::int_(answerOf("'bridge'", "{" + update + ", windowId: 'screen-1'}"), "status", 0), 200);
    EXPECT_EQ(settingsSeen(), (Seen{"/tmp/x.pem", "http://127.0.0.1:9"}));
}

TEST_F(WebHostTest, TheTopFrameStaysOnTheUIAndOnlyItsPagesHearTheCore) {
    ASSERT_TRUE(loadAndWait(url("events.html", "qxWindow=main")));
    const std::string home = url("events.html", "qxWindow=main");
    // Pages and scripts that would take the window off the UI: it comes back to the UI's page.
    const char* leaves[] = {
        "location = 'about:blank';",
        "location = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));",
    };
    for (const char* leave : leaves) {
        js("window.marker = 1; setTimeout(() => { " + std::string(leave) + " }, 0); return 1;");
        // Back on a fresh page of the UI, ready, hearing events and getting answers.
        // A script cut off by the page going away never answers: each try is short, and once seen
        // the page counts as back (a try on a loaded machine may time out again).
        bool back = false;
        ASSERT_TRUE(turnUntil([&] {
            const auto seen = back ? std::nullopt : js("return [location.href, window.marker ?? null];", 5000);
            back = back || (web->ready() && seen && JSON::parseText(*seen) == JSON::Value::array({home, JSON::Value()}));
            return back;
        })) << leave << " " << js("return [location.href, window.marker ?? null];").value_or("?");
        web->emit("back", JSON::Value::object({{"n", 1}}));
        ASSERT_TRUE(turnUntil([&] { return jsValue("return window.events.length;") == JSON::Value(1); })) << leave;
        EXPECT_EQ(JSON::int_(answerOf("'bridge'", "{method: 'GET', path: '/api/app/state'}"), "status", 0), 200);
    }

    // (A script's move of the top frame to a data: address WebKit refuses by itself.) A page loaded
    // into the view that is not ours is not kept either. (The UI's page answers until the foreign
    // one replaces it, which may start seconds later in a web process of its own, and the load it
    // cuts short finishes too: the view is back once it set out for the foreign page and no load
    // is under way.)
    loadsSeen.clear();
    web->load("data:text/html,<p>foreign</p>");
    ASSERT_TRUE(turnUntil([&] {
        return std::any_of(loadsSeen.begin(), loadsSeen.end(), [](const std::string& uri) { return uri.rfind("data:", 0) == 0; });
    }));
    bool back = false;
    ASSERT_TRUE(turnUntil([&] {
        const bool settled = !webkit_web_view_is_loading(web->webView());
        const auto seen = back || !settled ? std::nullopt : js("return location.href;", 5000);
        back = back || (web->ready() && seen && JSON::parseText(*seen) == JSON::Value(home));
        return back;
    }));
    EXPECT_EQ(opened(), 0u);

    // Each navigation starts unready: events wait until the next page has finished loading.
    ASSERT_TRUE(loadAndWait(url("events.html", "qxWindow=main&second")));
    EXPECT_TRUE(web->ready());
    const int before = loadsFinished;
    web->load(url("events.html", "qxWindow=main&third"));
    EXPECT_FALSE(web->ready());
    ASSERT_TRUE(turnUntil([&] { return loadsFinished > before && web->ready(); }));
    EXPECT_EQ(jsValue("return location.search;"), JSON::Value("?qxWindow=main&third"));
}

TEST_F(WebHostTest, OnlyAUsersClickOpensAWebAddressAndOnlyInTheBrowser) {
    page("links.html", R"HTML(<!doctype html><body style="margin:0">
<a id="web" href="https://127.0.0.1:65534/clicked" style="display:block;height:60px">web</a>
<button id="popup" style="display:block;height:60px" onclick="window.open('https://127.0.0.1:65534/opened')">popup</button>
<a id="file" href="file:///etc/hostname" style="display:block;height:60px">file</a>
<a id="ftp" href="ftp://127.0.0.1:65534/x" style="display:block;height:60px">ftp</a>
<button id="script" style="display:block;height:60px"
  onclick="setTimeout(() => { location = 'https://127.0.0.1:65534/scripted'; }, 1500); setTimeout(() => { location = '/t/events.html?after'; }, 2500)">script</button>
</body>)HTML");
    ASSERT_TRUE(loadAndWait(url("links.html")));
    const std::string here = url("links.html");
    auto windowCount = [] {
        GList* toplevels = gtk_window_list_toplevels();
        const unsigned count = g_list_length(toplevels);
        g_list_free(toplevels);
        return count;
    };
    const unsigned windowsBefore = windowCount();

    ASSERT_TRUE(click("#web"));
    ASSERT_TRUE(turnUntil([&] { return opened() == 1; }));
    ASSERT_TRUE(click("#popup"));
    ASSERT_TRUE(turnUntil([&] { return opened() == 2; }));
    auto calls = platform->callsNamed("openURL");
    EXPECT_EQ(calls[0].args, JSON::Value::array({"https://127.0.0.1:65534/clicked"}));
    EXPECT_EQ(calls[1].args, JSON::Value::array({"https://127.0.0.1:65534/opened"}));
    EXPECT_EQ(jsValue("return location.href;"), JSON::Value(here));

    // Other schemes go nowhere, clicked or not; a script's own move to a web address neither
    // opens the browser nor leaves the page, which then moves on to one of ours.
    ASSERT_TRUE(click("#file"));
    ASSERT_TRUE(click("#ftp"));
    ASSERT_TRUE(click("#script"));
    // (Scripts fail while the document changes.)
    ASSERT_TRUE(turnUntil([&] { return js("return location.search;") == std::optional<std::string>("\"?after\""); }));
    EXPECT_EQ(opened(), 2u);
    // No view was made for the popup.
    EXPECT_EQ(windowCount(), windowsBefore);
}

TEST_F(WebHostTest, BrowserKeysDoNothingAndFieldsKeepTheirEditing) {
    ASSERT_TRUE(loadAndWait(url("events.html")));
    // Whether the page's default action was prevented, for a key on a target.
    struct Key {
        const char* init;
        const char* target;
        bool prevented;
    };
    const Key keys[] = {
        {"{key: 'f', code: 'KeyF', ctrlKey: true}", "#plain", true},
        {"{key: 'p', code: 'KeyP', ctrlKey: true}", "#plain", true},
        {"{key: 'F5', code: 'F5'}", "#plain", true},
        {"{key: 'F12', code: 'F12', shiftKey: true}", "#plain", true},
        {"{key: '=', code: 'Equal', ctrlKey: true}", "#text", true},
        {"{key: 'f', code: 'KeyF', ctrlKey: true, altKey: true}", "#plain", false},
        {"{key: 'z', code: 'KeyZ', ctrlKey: true, shiftKey: true}", "#plain", false},
        {"{key: 'Backspace', code: 'Backspace'}", "#plain", true},
        {"{key: 'Backspace', code: 'Backspace'}", "#text", false},
        {"{key: 'Backspace', code: 'Backspace'}", "#check", true},
        {"{key: 'a', code: 'KeyA', ctrlKey: true}", "#plain", true},
        {"{key: 'a', code: 'KeyA', ctrlKey: true}", "#text", false},
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(std::string(key.init) + " on " + key.target);
        const JSON::Value notDone = jsValue(std::string("const e = new KeyboardEvent('keydown', Object.assign({bubbles: true, "
                                                        "cancelable: true}, ") + key.init + ")); return !document.querySelector('" +
                                            key.target + "').dispatchEvent(e);");
        EXPECT_EQ(notDone, JSON::Value(key.prevented));
    }
    EXPECT_EQ(jsValue("return !document.body.dispatchEvent(new WheelEvent('wheel', {bubbles: true, cancelable: true, "
                      "ctrlKey: true, deltaY: 5}));"),
              JSON::Value(true));
    EXPECT_EQ(jsValue("return !document.body.dispatchEvent(new WheelEvent('wheel', {bubbles: true, cancelable: true, "
                      "deltaY: 5}));"),
              JSON::Value(false));

    EXPECT_EQ(jsValue("document.getElementById('plain').focus(); return window.__qxSelectAllEditor();"), JSON::Value(false));
    EXPECT_EQ(JSON::text(jsValue("const t = document.getElementById('text'); t.focus(); t.setSelectionRange(0, 0);"
                                 " return [window.__qxSelectAllEditor(), t.selectionStart, t.selectionEnd];")),
              "[true,0,11]");
}

TEST_F(WebHostTest, PagesLearnThePathsOfFilesTheUserHandedThem) {
    fs::create_directories(data / "one");
    fs::create_directories(data / "two");
    writeFile(data / "one" / "a.txt", std::string(10, 'a'));
    writeFile(data / "two" / "a.txt", std::string(20, 'b'));
    writeFile(data / "two" / "b.bin", std::string(3, 'c'));
    web->rememberFiles({(data / "one" / "a.txt").string(), (data / "two" / "a.txt").string()});
    ASSERT_TRUE(loadAndWait(url("events.html")));
    EXPECT_EQ(answerOf("'filePaths'", "{files: [{name: 'a.txt', size: 20}, {name: 'a.txt', size: 30}]}"),
              JSON::Value::array({(data / "two" / "a.txt").string(), ""}));

    // The page's file input asks the user through the chooser; the picked files become known.
    int asked = 0;
    bool multiple = false;
    web->chooseFiles = [&](const WebHost::FileChoice& choice, std::function<void(std::vector<std::string>)> done) {
        ++asked;
        multiple = choice.multiple;
        done({(data / "two" / "b.bin").string(), (data / "one" / "a.txt").string()});
    };
    ASSERT_TRUE(click("#files"));
    ASSERT_TRUE(turnUntil([&] { return jsValue("return document.getElementById('files').files.length;") == JSON::Value(2); }));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(multiple);
    EXPECT_EQ(answerOf("'filePaths'", "{files: Array.from(document.getElementById('files').files, "
                                          "(f) => ({name: f.name, size: f.size}))}"),
              JSON::Value::array({(data / "two" / "b.bin").string(), (data / "one" / "a.txt").string()}));
    EXPECT_EQ(web->pathForFile("b.bin", 3), (data / "two" / "b.bin").string());
}

TEST_F(WebHostTest, ADetachedHostAnswersNothingAndACrashedPageComesBack) {
    ASSERT_TRUE(loadAndWait(url("events.html", "qxWindow=screen-3&x=1")));
    EXPECT_EQ(jsValue("window.marker = 1; return location.search;"), JSON::Value("?qxWindow=screen-3&x=1"));

    // The web process dies: the same page and query load again, in a fresh document.
    const int before = loadsFinished;
    webkit_web_view_terminate_web_process(web->webView());
    ASSERT_TRUE(turnUntil([&] { return loadsFinished > before; }));
    EXPECT_EQ(JSON::text(jsValue("return [location.search, window.marker ?? null];")), R"(["?qxWindow=screen-3&x=1",null])");
    EXPECT_EQ(JSON::int_(answerOf("'bridge'", "{method: 'GET', path: '/api/app/state'}"), "status", 0), 200);

    web->detach();
    EXPECT_EQ(callFromPage("'bridge'", "{method: 'GET', path: '/api/app/state'}"), JSON::Value("no answer"));
    EXPECT_EQ(callFromPage("'noSuchThing'", "{}"), JSON::Value("no answer"));
    EXPECT_EQ(routerCalls.load(), 1);
}

}  // namespace
}  // namespace qxvell::test
