// The viewer page in headless Chromium against two instances: A's page reaches A's core through a
// script bridge the test provides over the DevTools protocol, pairs with B over the local network,
// shows B's picture, controls B and sends it files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/LocalServer.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "support/ChromiumPage.h"
#include "support/PatternScreenStream.h"
#include "support/TempDir.h"
#include "support/TwoInstances.h"
#include "support/ViewerPageSteps.h"
#ifdef QXVELL_REAL_HOST_PAGE_TEST
#include "QXVell/input/LinuxAgentPlatform.h"
#include "support/X11InputRecorder.h"
#include "support/XvfbServer.h"
#endif

namespace qxvell::test {
namespace {

namespace fs = std::filesystem;

const char* kNoAckLine = "[被控] 对方没有回画面确认，按老办法推流";

// What the desktop shell would inject: the raw message handler "ruel", here a DevTools binding.
const char* kShim =
    "window.webkit = {messageHandlers: {ruel: {postMessage: (m) => window.__ruelPost(JSON.stringify(m))}}};";
// Keeps the input messages the page sends (kind 32), for failure messages.
const char* kInputLog =
    "window.__inputSent = []; const send = WebSocket.prototype.send; WebSocket.prototype.send = function (d) {"
    " if (d instanceof Uint8Array && d[0] === 32) window.__inputSent.push([...d].join(','));"
    " return send.call(this, d); };";

class PageFixture {
public:
    explicit PageFixture(int width = 640, int height = 360, std::shared_ptr<AgentPlatform> realB = nullptr)
        : page(dir / "browser") {
        fs::copy(QXVELL_UI_DIR, dir / "ui", fs::copy_options::recursive);
        pair.b().realAgent = std::move(realB);
        pair.setUiDirectoryA(dir / "ui");
        pair.b().agentPlatform->configure([&](auto& a) {
            a.monitors = {MonitorInfo{0, 0, 0, width, height, true, "Test display", 60, 1, false, ""}};
            a.supportsDraw = true;
            a.streamMaker = [this](const StreamOptions& options) {
                auto stream = std::make_shared<PatternScreenStream>(options);
                std::lock_guard<std::mutex> lock(mu);
                streams.push_back(stream);
                return stream;
            };
        });
        pair.b().platform->configure([&](auto& a) { a.receiveDirectory = dir / "b-recv"; });
    }

    ~PageFixture() {
        pair.a().platform->setEventSink(nullptr);
        page.stop();
    }

    // Starts both instances and the page, with the bridge wired to A's router.
    bool start(std::string& why) {
        if (!pair.startSignedIn(true, true)) return why = pair.error(), false;
        if (!pair.waitReady()) return why = pair.error(), false;
        if (!page.started() || !page.attach()) return why = "no browser page: " + page.error(), false;
        auto router = pair.hostA().router();
        const bool bound = page.addBinding("__ruelPost", [this, router](const std::string&, const std::string& text) {
            const auto message = JSON::parseObjectText(text);
            if (!message) return;
            const int64_t id = JSON::int_(*message, "id", 0);
            const std::string name = JSON::string(*message, "name", "");
            if (name != "bridge") {
                page.fire("window.__ruelReply && window.__ruelReply(" + std::to_string(id) + ",null)");
                return;
            }
            JSON::Value args = JSON::dict(*message, "args").value_or(JSON::Value::object());
            router->handle(args, [this, id](JSON::Value reply) {
                page.fire("window.__ruelReply && window.__ruelReply(" + std::to_string(id) + "," + JSON::text(reply) + ")");
            });
        });
        if (!bound || !page.addStartScript(kShim) || !page.addStartScript(kInputLog)) return why = "no binding: " + page.error(), false;
        pair.a().platform->setEventSink([this](const std::string& window, const std::string& name, const JSON::Value& payload) {
            if (window != "main") return;
            const JSON::Value detail = JSON::Value::object({{"type", name}, {"payload", payload}});
            page.fire("window.dispatchEvent(new CustomEvent('ruel-bridge-event',{detail:" + JSON::text(detail) + "}))");
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(pair.hostA().uiPort()) + "/index.html";
        if (!page.navigate(url)) return why = "no navigation: " + page.error(), false;
        if (!page.waitFor("document.documentElement.dataset.ready === '1'", 30000)) {
            return why = "the page did not start: " + page.log(), false;
        }
        return true;
    }

    // A scans, B's code is typed into B's row and paired; B's LAN id, or empty.
    std::string pairThroughPage(std::string& why, bool wrongCodeFirst = false) {
        const std::string bId = JSON::string(pair.hostB().lan()->status(), "id", "");
        const std::string code = JSON::string(pair.hostB().lan()->status(), "code", "");
        return ViewerPage::pairByCode(page, bId, code, wrongCodeFirst, why) ? bId : "";
    }

    std::optional<ViewerPage::Rect> takeControl() { return ViewerPage::takeControl(page); }

    // The newest stream still open.
    std::shared_ptr<PatternScreenStream> latestStream() {
        std::lock_guard<std::mutex> lock(mu);
        for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
            if (!(*it)->closed()) return *it;
        }
        return nullptr;
    }

    bool showsPattern(int tolerance, int64_t timeoutMs) { return ViewerPage::showsPattern(page, tolerance, timeoutMs, &lastCheck); }
    std::string lastCheck;
    std::string pageState() { return ViewerPage::state(page); }

    static bool logHas(const std::string& text) {
        const auto bytes = FileIO::read(Log::path());
        return bytes && Data::string(*bytes).find(text) != std::string::npos;
    }

    TempDir dir;
    ChromiumPage page;  // declared before the pair: the hosts, whose queues call into it, go first
    TwoInstances pair;
    std::mutex mu;
    std::vector<std::shared_ptr<PatternScreenStream>> streams;
};

using ViewerPage::field;
using ViewerPage::injectedOfKind;

TEST(ViewerPageSlowTest, PairsShowsControlsAndSendsFiles) {
    if (ChromiumPage::findChromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    {
        PageFixture f;
        std::string why;
        ASSERT_TRUE(f.start(why)) << why;
        const std::string bLan = f.pairThroughPage(why, true);
        ASSERT_FALSE(bLan.empty()) << why;

        // Open: B's picture. How soon it shows is measured by the viewer page bench; here a
        // loaded machine only has to show it at all.
        const int64_t clicked = Clock::ms();
        ViewerPage::open(f.page, bLan);
        ASSERT_TRUE(f.showsPattern(40, 60000)) << "no pattern on the canvas; " << f.pageState() << f.lastCheck;
        RecordProperty("firstPictureMs", std::to_string(Clock::ms() - clicked));

        // Acknowledgements keep flowing: for 30 s B never falls back to pushing without them.
        const auto paintedAt = [&] { return ViewerPage::painted(f.page); };
        const int64_t before = paintedAt();
        const int64_t watchUntil = Clock::ms() + 30000;
        while (Clock::ms() < watchUntil) {
            ASSERT_FALSE(PageFixture::logHas(kNoAckLine)) << "B stopped waiting for acknowledgements";
            sleepMs(500);
        }
        // Frames go on reaching the canvas, at whatever pace the machine allows: a machine with
        // every core busy has captured fewer than one frame a second here.
        EXPECT_TRUE(f.page.waitFor("Number(document.querySelector('#view-stats').dataset.painted || 0) > " +
                                       std::to_string(before + 20),
                                   120000))
            << "frames stopped reaching the canvas: " << paintedAt() << " painted, " << before << " before";

        // Control: a click at a known point, a key, then blur.
        const auto screen = f.takeControl();
        ASSERT_TRUE(screen.has_value()) << f.page.error();
        const double left = screen->left, top = screen->top, width = screen->width, height = screen->height;
        ASSERT_GT(width, 10);
        const double cx = std::floor(left + width * 0.3) + 0.0, cy = std::floor(top + height * 0.7);
        for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
            JSON::Value event = JSON::Value::object({{"type", type}, {"x", cx}, {"y", cy}});
            if (std::string(type) != "mouseMoved") {
                event.set("button", "left");
                event.set("clickCount", 1);
            }
            ASSERT_TRUE(f.page.command("Input.dispatchMouseEvent", event)) << f.page.error();
        }
        auto& agent = *f.pair.b().agentPlatform;
        ViewerPage::waitInjected(agent, 4, 2, 10000);
        const auto buttons = injectedOfKind(agent, 4);
        ASSERT_GE(buttons.size(), 2u) << "the page sent " << JSON::text(f.page.evaluate("window.__inputSent").value_or(JSON::Value()))
                                      << "; " << f.pageState();
        EXPECT_EQ(buttons[0][1] & 1, 1);
        EXPECT_EQ(buttons[0][2] << 8 | buttons[0][3], 0) << "a left click is button 0";
        EXPECT_EQ(buttons[1][1] & 1, 0);
        const auto moves = injectedOfKind(agent, 2);
        ASSERT_FALSE(moves.empty());
        const double ex = (cx - left) / width * 65535, ey = (cy - top) / height * 65535;
        EXPECT_NEAR(field(moves.back(), 4), ex, 1.0);
        EXPECT_NEAR(field(moves.back(), 8), ey, 1.0);

        for (const char* type : {"keyDown", "keyUp"}) {
            JSON::Value event = JSON::Value::object(
                {{"type", type}, {"key", "a"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65}, {"nativeVirtualKeyCode", 65}});
            if (std::string(type) == "keyDown") event.set("text", "a");
            ASSERT_TRUE(f.page.command("Input.dispatchKeyEvent", event)) << f.page.error();
        }
        ViewerPage::waitInjected(agent, 1, 2, 10000);
        const auto keys = injectedOfKind(agent, 1);
        ASSERT_GE(keys.size(), 2u);
        EXPECT_EQ(keys[0][2] << 8 | keys[0][3], 65);
        EXPECT_EQ(keys[0][1] & 1, 1);
        EXPECT_EQ(keys[1][2] << 8 | keys[1][3], 65);
        EXPECT_EQ(keys[1][1] & 1, 0);

        const size_t releasesBefore = injectedOfKind(agent, 7).size() + agent.callsNamed("releaseHeldKeys").size();
        f.page.evaluate("document.querySelector('#stage .input-catcher').blur(), true");
        const int64_t blurDue = Clock::ms() + 10000;
        auto releases = [&] { return injectedOfKind(agent, 7).size() + agent.callsNamed("releaseHeldKeys").size(); };
        while (releases() <= releasesBefore && Clock::ms() < blurDue) sleepMs(20);
        EXPECT_GT(releases(), releasesBefore) << "blur sent no release-everything record";

        // Files: the chooser gives two files; the list reaches "done" and B holds equal copies.
        const std::vector<fs::path> files = {f.dir / "out" / "one.bin", f.dir / "out" / "two.txt"};
        const auto digests = ViewerPage::writeRandomFiles(files, 7);
        ASSERT_EQ(digests.size(), files.size());
        f.pair.a().platform->configure([&](auto& a) { a.pickedFiles = {files[0].string(), files[1].string()}; });
        // To B as paired over the LAN: the list names it as pairing did, in the page's language.
        const std::string guestRow = ViewerPage::guestRow(bLan);
        f.page.evaluate(guestRow + ".querySelector('button.send').click(), true");
        ASSERT_TRUE(f.page.waitFor("document.querySelector('#transfer-list .state[data-state=\"done\"]')", 60000))
            << JSON::text(f.page.evaluate("document.querySelector('#transfer-list').textContent").value_or(JSON::Value()));
        const auto shownName = f.page.evaluate(guestRow + ".querySelector('.name').textContent");
        ASSERT_TRUE(shownName && !JSON::toString(*shownName, "").empty());
        const auto transferText = f.page.evaluate("document.querySelector('#transfer-list .target').textContent");
        ASSERT_TRUE(transferText.has_value());
        EXPECT_EQ(JSON::toString(*transferText, ""), JSON::toString(*shownName, "") + "：已完成");
        EXPECT_EQ(ViewerPage::copiesDiffer(f.dir / "b-recv", files, digests), "");

        // A page loaded again finds the session live without waiting for it to change.
        const std::string url = "http://127.0.0.1:" + std::to_string(f.pair.hostA().uiPort()) + "/index.html";
        ASSERT_TRUE(f.page.navigate(url));
        ASSERT_TRUE(f.page.waitFor("document.documentElement.dataset.ready === '1'", 30000));
        ASSERT_TRUE(f.page.waitFor(guestRow + " && !" + guestRow + ".querySelector('button.open').disabled", 10000));
        f.page.evaluate(guestRow + ".querySelector('button.open').click(), true");
        EXPECT_TRUE(f.page.waitFor("document.querySelector('#view-state').textContent.startsWith('已连接')", 30000))
            << f.pageState();
    }
    Log::resetForTesting();
}

TEST(ViewerPageSlowTest, DrawModePaintsLosslessCellsExactlyAndSurvivesBadBatches) {
    if (ChromiumPage::findChromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    {
        PageFixture f;
        std::string why;
        ASSERT_TRUE(f.start(why)) << why;
        const std::string bLan = f.pairThroughPage(why);
        ASSERT_FALSE(bLan.empty()) << why;
        f.page.evaluate("document.querySelector('#draw-mode').checked = true, true");
        ViewerPage::open(f.page, bLan);
        ASSERT_TRUE(f.showsPattern(0, 30000)) << "no pattern on the canvas; " << f.pageState() << f.lastCheck;
        auto stream = f.latestStream();
        ASSERT_TRUE(stream);
        // The moving bar goes as JPEG cells first; they are refined once the picture stands still.
        const int64_t jpegDue = Clock::ms() + 20000;
        while (stream->jpegCells() == 0 && Clock::ms() < jpegDue) sleepMs(20);
        EXPECT_GT(stream->jpegCells(), 0);
        stream->freeze();
        const Bytes source = PatternScreenStream::picture(stream->width(), stream->height(), stream->step());

        // Every pixel, once the picture stands still.
        const std::string read =
            "(() => { const c = document.querySelector('#screen'); const d = c.getContext('2d').getImageData(0,0,c.width,c.height).data;"
            " let s = ''; for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i+1], d[i+2]); return btoa(s); })()";
        std::optional<Bytes> shown;
        const int64_t due = Clock::ms() + 20000;
        while (Clock::ms() < due) {
            const auto value = f.page.evaluate(read);
            if (value && value->isString()) shown = Base64::decode(JSON::toString(*value, ""));
            if (shown && *shown == source) break;
            sleepMs(200);
        }
        ASSERT_TRUE(shown.has_value()) << f.page.error();
        ASSERT_EQ(shown->size(), source.size());
        size_t differ = 0;
        for (size_t i = 0; i < source.size(); ++i) differ += (*shown)[i] != source[i];
        EXPECT_EQ(differ, 0u) << "bytes that differ from the source picture";

        // The page's readers over the draw seeds and mutated copies, then a good batch: nothing
        // escapes the decoders and drawing goes on.
        std::vector<std::string> seeds;
        for (const auto& entry : fs::directory_iterator(fs::path(QXVELL_FUZZ_DIR) / "corpus" / "draw")) {
            if (auto bytes = FileIO::read(entry.path())) seeds.push_back(Base64::encode(*bytes));
        }
        ASSERT_FALSE(seeds.empty());
        JSON::Value list = JSON::Value::array();
        for (auto& s : seeds) list.push(s);
        const std::string fuzz = R"((async () => {
  const draw = await import('./draw.js');
  const media = await import('./media.js');
  const seeds = )" + JSON::text(list) + R"(.map((t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0)));
  let state = 12345;
  const rand = (n) => { state = (Math.imul(state, 1103515245) + 12345) >>> 0; return state % n; };
  const canvas = document.createElement('canvas');
  const sent = [];
  const path = new draw.DrawPath(canvas, 0, (b) => sent.push(b));
  const video = new media.VideoPath(document.createElement('canvas'), () => {}, () => {});
  let escaped = 0, inputs = 0;
  for (let round = 0; round < 300; round += 1) {
    const seed = seeds[round % seeds.length];
    const copy = new Uint8Array(seed);
    const flips = 1 + rand(8);
    for (let i = 0; i < flips && copy.length > 0; i += 1) copy[rand(copy.length)] = rand(256);
    const cut = round % 5 === 0 ? copy.subarray(0, rand(copy.length + 1)) : copy;
    inputs += 1;
    try {
      await path.push(cut, performance.now(), () => {});
      const msg = media.parseMessage(cut.buffer.slice(cut.byteOffset, cut.byteOffset + cut.byteLength));
      if (msg) {
        const v = media.parseVideo(msg.body);
        if (v) { media.codecFromSps(v.data); video.push(Object.assign(v, { key: true, codec: 1 }), 0); }
      }
    } catch (e) {
      escaped += 1;
    }
  }
  // A good batch afterwards: a reset 2 by 2 frame with one solid operation.
  const good = new Uint8Array([0,0,0,9, 0,0,0,1, 0,2, 0,2, 1,
    0x53, 0,0, 0,0, 0,2, 0,2, 0,0,0,7, 0,0,0,4, 10,20,30,255]);
  let painted = false;
  await path.push(good, performance.now(), () => { painted = true; });
  const px = canvas.getContext('2d').getImageData(1, 1, 1, 1).data;
  return { escaped, inputs, painted, pixel: [px[0], px[1], px[2]], refused: path.refused };
})())";
        const auto result = f.page.evaluate(fuzz, 120000);
        ASSERT_TRUE(result.has_value()) << f.page.error();
        EXPECT_EQ(JSON::int_(*result, "escaped", -1), 0);
        EXPECT_EQ(JSON::int_(*result, "inputs", 0), 300);
        EXPECT_TRUE(JSON::bool_(*result, "painted", false)) << JSON::text(*result);
        EXPECT_EQ(JSON::text(JSON::array(*result, "pixel")), "[10,20,30]");
    }
    Log::resetForTesting();
}

TEST(ViewerPageSlowTest, APlainBrowserShowsTheNoticeAndAsksNothing) {
    if (ChromiumPage::findChromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    TempDir dir;
    fs::copy(QXVELL_UI_DIR, dir / "ui", fs::copy_options::recursive);
    ChromiumPage page(dir / "browser");
    ASSERT_TRUE(page.started());
    ASSERT_TRUE(page.attach()) << page.error();
    // Every request the page makes is counted; a plain page may load only its own files.
    ASSERT_TRUE(page.addStartScript(
        "window.__sockets = 0; const O = window.WebSocket; window.WebSocket = function(...a) { window.__sockets += 1; return new O(...a); };"));
    auto server = LocalServer::create(dir / "ui");
    const int port = server->start(0, 0);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(page.navigate("http://127.0.0.1:" + std::to_string(port) + "/index.html"));
    ASSERT_TRUE(page.waitFor("!document.querySelector('#notice').hidden", 30000)) << page.log();
    EXPECT_TRUE(JSON::toBool(page.evaluate("document.querySelector('#home').hidden").value_or(JSON::Value()), false));
    const auto asked = page.evaluate(
        "performance.getEntriesByType('resource').map((e) => e.name).filter((n) => !n.endsWith('.js') && !n.endsWith('.css'))"
        ".concat(window.__sockets ? ['websocket'] : [])");
    ASSERT_TRUE(asked.has_value()) << page.error();
    EXPECT_EQ(JSON::text(*asked), "[]");
    page.stop();
    server->stop();
}

}  // namespace
}  // namespace qxvell::test

#ifdef QXVELL_REAL_HOST_PAGE_TEST
namespace qxvell::test {
namespace {

// The whole way through real parts: the page in Chromium, A's viewer, B's host on a private X
// server with its real input layer, and an X client on that display that records what arrives.
TEST(ViewerPageSlowTest, ClicksAndADragReachTheRealHostAsTheirXButtons) {
    if (ChromiumPage::findChromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    auto server = XvfbServer::start(640, 360);
    ASSERT_TRUE(server) << "Xvfb did not start";
    auto recorder = X11InputRecorder::start(server->display(), 640, 360);
    ASSERT_TRUE(recorder);
    auto platform = LinuxAgentPlatform::create(server->display());
    ASSERT_TRUE(platform);
    {
        PageFixture f(640, 360, platform);
        std::string why;
        ASSERT_TRUE(f.start(why)) << why;
        const std::string bLan = f.pairThroughPage(why);
        ASSERT_FALSE(bLan.empty()) << why;
        ViewerPage::open(f.page, bLan);
        ASSERT_TRUE(f.page.waitFor("Number(document.querySelector('#view-stats').dataset.painted || 0) > 0", 60000))
            << f.pageState();
        const auto screen = f.takeControl();
        ASSERT_TRUE(screen.has_value()) << f.page.error();
        const double left = screen->left, top = screen->top, width = screen->width, height = screen->height;
        ASSERT_GT(width, 10);
        const auto at = [&](double fx, double fy) { return std::pair{std::floor(left + width * fx), std::floor(top + height * fy)}; };
        const auto mouse = [&](const char* type, std::pair<double, double> p, const char* button) {
            JSON::Value event = JSON::Value::object({{"type", type}, {"x", p.first}, {"y", p.second}});
            if (std::string(type) != "mouseMoved") {
                event.set("button", button);
                event.set("clickCount", 1);
            } else if (std::string(button) != "none") {
                event.set("button", button);
            }
            ASSERT_TRUE(f.page.command("Input.dispatchMouseEvent", event)) << f.page.error();
        };
        recorder->clear();
        const auto click = at(0.25, 0.5);
        for (const char* button : {"left", "right", "middle"}) {
            mouse("mouseMoved", click, "none");
            mouse("mousePressed", click, button);
            mouse("mouseReleased", click, button);
        }
        // A drag: pressed at one place, moved with the button held, released at another.
        const auto from = at(0.5, 0.5), to = at(0.75, 0.25);
        mouse("mouseMoved", from, "none");
        mouse("mousePressed", from, "left");
        mouse("mouseMoved", to, "left");
        mouse("mouseReleased", to, "left");

        using Event = X11InputRecorder::Event;
        const auto buttonsOf = [](const std::vector<Event>& all) {
            std::vector<std::pair<bool, uint32_t>> out;
            for (const Event& e : all) {
                if (e.type == Event::ButtonDown || e.type == Event::ButtonUp) out.emplace_back(e.type == Event::ButtonDown, e.button);
            }
            return out;
        };
        const std::vector<std::pair<bool, uint32_t>> want = {{true, 1}, {false, 1}, {true, 3}, {false, 3},
                                                              {true, 2}, {false, 2}, {true, 1}, {false, 1}};
        EXPECT_TRUE(recorder->waitFor([&](const std::vector<Event>& all) { return buttonsOf(all).size() >= want.size(); }, 30000));
        const auto events = recorder->events();
        EXPECT_EQ(buttonsOf(events), want);
        // The drag's press and release land where the page's pointer was (the display is 640x360
        // and the picture shows all of it).
        std::vector<Event> presses;
        for (const Event& e : events) {
            if (e.type == Event::ButtonDown || e.type == Event::ButtonUp) presses.push_back(e);
        }
        ASSERT_EQ(presses.size(), want.size());
        EXPECT_NEAR(presses[6].x, 320, 2);
        EXPECT_NEAR(presses[6].y, 180, 2);
        EXPECT_NEAR(presses[7].x, 480, 2);
        EXPECT_NEAR(presses[7].y, 90, 2);
    }
    Log::resetForTesting();
}

// Text an input method composed in the page, and wheel notches, on the real host: the X client
// there sees the composed characters typed and every notch as one button 4 or 5 click.
TEST(ViewerPageSlowTest, ComposedTextAndEveryWheelNotchReachTheRealHostWhole) {
    if (ChromiumPage::findChromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    auto server = XvfbServer::start(640, 360);
    ASSERT_TRUE(server) << "Xvfb did not start";
    auto recorder = X11InputRecorder::start(server->display(), 640, 360);
    ASSERT_TRUE(recorder);
    auto platform = LinuxAgentPlatform::create(server->display());
    ASSERT_TRUE(platform);
    {
        PageFixture f(640, 360, platform);
        std::string why;
        ASSERT_TRUE(f.start(why)) << why;
        const std::string bLan = f.pairThroughPage(why);
        ASSERT_FALSE(bLan.empty()) << why;
        ViewerPage::open(f.page, bLan);
        ASSERT_TRUE(f.page.waitFor("Number(document.querySelector('#view-stats').dataset.painted || 0) > 0", 60000))
            << f.pageState();
        const auto screen = f.takeControl();
        ASSERT_TRUE(screen.has_value()) << f.page.error();
        ASSERT_TRUE(f.page.waitFor("document.activeElement === document.querySelector('#stage .input-catcher')", 10000));
        using Event = X11InputRecorder::Event;
        recorder->clear();

        // Composition through the browser's own input method path, then its commit.
        ASSERT_TRUE(f.page.command("Input.imeSetComposition",
                                   JSON::Value::object({{"text", "shijie"}, {"selectionStart", 6}, {"selectionEnd", 6}})))
            << f.page.error();
        ASSERT_TRUE(f.page.command("Input.insertText", JSON::Value::object({{"text", "世界"}}))) << f.page.error();
        const uint32_t shi = 0x1000000 + 0x4E16, jie = 0x1000000 + 0x754C;
        const auto typed = [&](const std::vector<Event>& all) {
            std::vector<uint32_t> out;
            for (const Event& e : all) {
                if (e.type == Event::KeyDown && (e.keysym == shi || e.keysym == jie)) out.push_back(e.keysym);
            }
            return out;
        };
        EXPECT_TRUE(recorder->waitFor([&](const auto& all) { return typed(all).size() >= 2; }, 30000))
            << "sent: " << JSON::text(f.page.evaluate("window.__inputSent").value_or(JSON::Value()));
        EXPECT_EQ(typed(recorder->events()), (std::vector<uint32_t>{shi, jie}));

        // Three fast notches up, then one down.
        const double x = std::floor(screen->left + screen->width / 2), y = std::floor(screen->top + screen->height / 2);
        const auto wheel = [&](double dy) {
            ASSERT_TRUE(f.page.command("Input.dispatchMouseEvent",
                                       JSON::Value::object({{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", 0}, {"deltaY", dy}})))
                << f.page.error();
        };
        recorder->clear();
        for (double dy : {-100.0, -100.0, -100.0, 100.0}) wheel(dy);
        const auto clicks = [](const std::vector<Event>& all) {
            std::vector<uint32_t> out;
            for (const Event& e : all) {
                if (e.type == Event::ButtonDown && (e.button == 4 || e.button == 5)) out.push_back(e.button);
            }
            return out;
        };
        EXPECT_TRUE(recorder->waitFor([&](const auto& all) { return clicks(all).size() >= 4; }, 30000))
            << "sent: " << JSON::text(f.page.evaluate("window.__inputSent").value_or(JSON::Value()));
        EXPECT_EQ(clicks(recorder->events()), (std::vector<uint32_t>{4, 4, 4, 5}));
    }
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell::test
#endif
