// The pages' own modules in headless Chromium, served by the program's loopback server: the
// decisions they make on their own (button numbers, when to skip a decoding backlog, what a
// pairing came to), driven with made-up input.
#include <gtest/gtest.h>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/host/LocalServer.h"
#include "support/ChromiumPage.h"
#include "support/TempDir.h"

namespace qxvell::test {
namespace {

class PageModules : public ::testing::Test {
protected:
    void SetUp() override {
        if (ChromiumPage::findChromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
        server = LocalServer::create(QXVELL_UI_DIR);
        port = server->start(0, 0);
        ASSERT_GT(port, 0);
        page = std::make_unique<ChromiumPage>(dir / "browser");
        ASSERT_TRUE(page->started());
        ASSERT_TRUE(page->attach()) << page->error();
        ASSERT_TRUE(page->navigate("http://127.0.0.1:" + std::to_string(port) + "/index.html")) << page->error();
        ASSERT_TRUE(page->waitFor("document.readyState === 'complete'", 30000));
    }
    void TearDown() override {
        if (page) page->stop();
        if (server) server->stop();
    }
    // Runs an async function body with the module imported as `m`; its value.
    JSON::Value run(const std::string& module, const std::string& body) {
        const auto value = page->evaluate("(async () => { const m = await import('/" + module + "'); " + body + " })()");
        EXPECT_TRUE(value.has_value()) << page->error();
        return value.value_or(JSON::Value());
    }

    TempDir dir;
    std::shared_ptr<LocalServer> server;
    int port = 0;
    std::unique_ptr<ChromiumPage> page;
};

// A made-up decoder that paints only when told, and the frames a test hands the video path.
const char* kFakeDecoder = R"(
  window.__painted = [];
  window.VideoDecoder = class {
    constructor(init) { this.init = init; this.state = "unconfigured"; this.held = []; this.decodeQueueSize = 0; window.__decoder = this; }
    configure() { this.state = "configured"; }
    decode(chunk) { this.held.push(chunk); }
    close() { this.state = "closed"; }
    flushAll() {
      const source = document.createElement("canvas");
      source.width = 4; source.height = 4;
      source.getContext("2d").fillRect(0, 0, 4, 4);
      for (const c of this.held.splice(0)) this.init.output(new VideoFrame(source, { timestamp: c.timestamp }));
    }
  };
  window.EncodedVideoChunk = class { constructor(o) { Object.assign(this, o); } };
  const sps = [0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0x11];
  window.__video = (key, ts) => {
    const body = new Uint8Array(10 + sps.length);
    body[0] = key ? 1 : 0; body[1] = 1; body[3] = 4; body[5] = 4;
    new DataView(body.buffer).setUint32(6, ts);
    body.set(key ? sps : [0, 0, 0, 1, 0x41, 0x9a], 10);
    return body;
  };
)";

TEST_F(PageModules, BrowserButtonsBecomeTheRecordsButtonNumbers) {
    // Browser 0 left, 1 middle, 2 right, 3 back, 4 forward; records 0 left, 1 right, 2 middle.
    const JSON::Value got = run("input.js", R"(
        const target = document.createElement("div");
        document.body.append(target);
        const sent = [];
        m.attach(target, (bytes) => sent.push(bytes), () => true);
        for (const button of [0, 1, 2, 3, 4]) {
          for (const type of ["pointerdown", "pointerup"]) target.dispatchEvent(new PointerEvent(type, { button, clientX: 1, clientY: 1 }));
        }
        const out = [];
        for (const message of sent) {
          for (let at = 1; at + 12 <= message.length; at += 12) {
            if (message[at] === 4) out.push([message[at + 1] & 1, (message[at + 2] << 8) | message[at + 3]]);
          }
        }
        return out;)");
    const JSON::Value want = JSON::parseText(R"([[1,0],[0,0],[1,2],[0,2],[1,1],[0,1],[1,3],[0,3],[1,4],[0,4]])").value();
    EXPECT_EQ(JSON::text(got), JSON::text(want));
}

// Records of kind 5 (wheel) as their amounts, from the messages a page sent.
const char* kWheelAmounts = R"(
  const amounts = (sent, kind) => {
    const out = [];
    for (const message of sent) {
      for (let at = 1; at + 12 <= message.length; at += 12) {
        if (message[at] === kind) out.push(new DataView(message.buffer, message.byteOffset + at + 4, 4).getInt32(0));
      }
    }
    return out;
  };
)";

TEST_F(PageModules, EveryWheelNotchGoesUpWholeAndATurnLosesNone) {
    // Notched wheels: the browser's wheelDelta of 120 per notch, with pixel deltas that are not a
    // notch's worth (as WebKitGTK gives them). A smooth device: small pixel steps that add up.
    const JSON::Value got = run("input.js", std::string(kWheelAmounts) + R"(
        const target = document.createElement("div");
        document.body.append(target);
        const sent = [];
        m.attach(target, (bytes) => sent.push(bytes), () => true);
        const notch = (up) => target.dispatchEvent(new WheelEvent("wheel", { deltaY: up ? -53 : 53, wheelDeltaY: up ? 120 : -120, cancelable: true }));
        notch(true); notch(true); notch(true); notch(false);
        const notched = amounts(sent, 5);
        sent.length = 0;
        // Pixel deltas without a wheelDelta: 100 px is one notch; a turn starts over.
        for (const dy of [-30, -30, -30, -30, 45]) target.dispatchEvent(new WheelEvent("wheel", { deltaY: dy, cancelable: true }));
        const smooth = amounts(sent, 5);
        sent.length = 0;
        // Lines (a mouse that reports lines): 3 lines a notch.
        target.dispatchEvent(new WheelEvent("wheel", { deltaY: -3, deltaMode: 1, cancelable: true }));
        const lines = amounts(sent, 5);
        return [notched, smooth, lines];)");
    EXPECT_EQ(JSON::text(got), "[[120,120,120,-120],[36,36,36,36,-54],[120]]");
}

TEST_F(PageModules, CharactersGoAsTextAndShortcutsAsKeyCodes) {
    const JSON::Value got = run("input.js", R"(
        const key = (o) => Object.assign({ getModifierState: (k) => k === "AltGraph" && !!o.altGraph }, o);
        const cases = [
          key({ key: "a", code: "KeyA" }),                      // the host's own key gives it
          key({ key: "A", code: "KeyA", shiftKey: true }),
          key({ key: "c", code: "KeyC", ctrlKey: true }),       // a shortcut
          key({ key: "Enter", code: "Enter" }),
          key({ key: "é", code: "Digit2" }),                    // another layout's character
          key({ key: "a", code: "KeyQ" }),                      // AZERTY: the letter, not the key
          key({ key: "€", code: "KeyE", ctrlKey: true, altKey: true, altGraph: true }),
          key({ key: "Dead", code: "BracketLeft" }),            // the dead key's result comes later
          key({ key: "Process", code: "KeyN", keyCode: 229 }),  // an input method at work
          key({ key: "n", code: "KeyN", isComposing: true }),
          key({ key: "😀", code: "" }),
          key({ key: "AltGraph", code: "AltRight" }),           // only picks the character
        ];
        const units = (text) => m.textRecords(text).map((r) => (r[0] << 16) | (r[2] << 8) | r[3]);
        return [cases.map((c) => m.keyRoute(c)), units("世界\n😀")];)");
    const JSON::Value want = JSON::parseText(
        R"([["key","key","key","key","text","text","text","ime","ime","ime","text","ime"],[)" +
        std::to_string((9 << 16) | 0x4E16) + "," + std::to_string((9 << 16) | 0x754C) + "," + std::to_string((9 << 16) | 13) + "," +
        std::to_string((9 << 16) | 0xD83D) + "," + std::to_string((9 << 16) | 0xDE00) + "]]").value();
    EXPECT_EQ(JSON::text(got), JSON::text(want));
}

TEST_F(PageModules, ComposedTextLeavesTheHiddenFieldOnceAsText) {
    // An input method's composition, in either order browsers use: the text in the field before
    // compositionend, or only in its data; then a dead key's result as a plain input.
    const JSON::Value got = run("input.js", R"(
        const stage = document.createElement("div");
        const target = document.createElement("canvas");
        target.tabIndex = 0;
        stage.append(target);
        document.body.append(stage);
        const sent = [];
        const detach = m.attach(target, (bytes) => sent.push(bytes), () => true);
        const field = detach.field;
        // Beside the picture, where an input method puts its window.
        const focused = field.parentNode === stage && field.previousSibling === target;
        const texts = () => {
          const out = [];
          for (const message of sent) {
            let text = "";
            for (let at = 1; at + 12 <= message.length; at += 12) {
              if (message[at] === 9) text += String.fromCharCode((message[at + 2] << 8) | message[at + 3]);
            }
            if (text) out.push(text);
          }
          return out;
        };
        const settle = () => new Promise((r) => setTimeout(r, 20));
        field.dispatchEvent(new CompositionEvent("compositionstart", { data: "" }));
        field.value = "shi";
        field.dispatchEvent(new InputEvent("input", { data: "shi", inputType: "insertCompositionText", isComposing: true }));
        field.value = "世界";
        field.dispatchEvent(new InputEvent("input", { data: "世界", inputType: "insertCompositionText", isComposing: true }));
        field.dispatchEvent(new CompositionEvent("compositionend", { data: "世界" }));
        field.dispatchEvent(new InputEvent("input", { data: "世界", inputType: "insertText" }));
        await settle();
        field.dispatchEvent(new CompositionEvent("compositionstart", { data: "" }));
        field.dispatchEvent(new CompositionEvent("compositionend", { data: "你好" }));
        await settle();
        field.value = "é";
        field.dispatchEvent(new InputEvent("input", { data: "é", inputType: "insertText" }));
        await settle();
        return [focused, texts(), field.value];)");
    EXPECT_EQ(JSON::text(got), R"([true,["世界","你好","é"],""])");
}

TEST_F(PageModules, TheBarNamesOneStateAtATime) {
    const JSON::Value got = run("viewer.js", R"(
        return [
          { state: "live", path: "lan" },
          { state: "connecting", path: "lan", error: "设备不在线" },
          { state: "connecting", path: "" },
          { state: "closed", path: "lan", error: "对方退出了" },
          { state: "closed" },
        ].map((s) => m.sessionText(s));)");
    EXPECT_EQ(JSON::text(got),
              R"([["已连接（lan）",false],["连不上：设备不在线，正在重试…",true],["正在连接…",true],["已断开：对方退出了",true],["已断开",true]])");
}

TEST_F(PageModules, ABacklogSkipsToTheNextKeyFrameWithOneRequest) {
    page->evaluate(std::string(kFakeDecoder) + " true");
    // Through the viewer itself: it decides when to ask for a key frame (kind 17).
    const JSON::Value got = run("viewer.js", R"(
        const { parseVideo } = await import('/media.js');
        const viewer = new m.Viewer(document.getElementById("viewer"));
        viewer.slot = 5;
        const up = [];
        viewer.sendUp = (bytes) => up.push([...bytes]);
        const kinds = (kind) => up.filter((b) => b[0] === kind);
        const at = performance.now();
        const accepted = [];
        const feed = (key, ts) => { const before = window.__decoder ? window.__decoder.held.length : 0;
          viewer.videoMessage(window.__video(key, ts), at + ts);
          accepted.push(window.__decoder.held.length > before ? 1 : 0); };
        // A key frame and two deltas wait in the decoder: the third delta finds it behind.
        feed(true, 1000); feed(false, 1016); feed(false, 1033); feed(false, 1050); feed(false, 1066); feed(false, 1083);
        const requestsWhileBehind = kinds(17).length;
        // The decoder puts out its three at once: the first goes to the canvas, and of the two
        // that come while it is on its way only the newer waits for its turn.
        window.__decoder.flushAll();
        // The key frame asked for: decoding resumes from it, and no further request goes out.
        feed(true, 1100); feed(false, 1116);
        window.__decoder.flushAll();
        const stamp = (b) => ((b[3] << 24) | (b[4] << 16) | (b[5] << 8) | b[6]) >>> 0;
        while (!kinds(21).some((b) => stamp(b) === 1116)) await new Promise((r) => setTimeout(r, 5));
        return { accepted, requestsWhileBehind, requests: kinds(17).length,
                 acked: kinds(21).map(stamp), painted: Number(viewer.stats.dataset.painted), skips: viewer.video.skips };)");
    EXPECT_EQ(JSON::text(JSON::array(got, "accepted")), "[1,1,1,0,0,0,1,1]") << JSON::text(got);
    EXPECT_EQ(JSON::int_(got, "requestsWhileBehind", -1), 1);
    EXPECT_EQ(JSON::int_(got, "requests", -1), 1);
    EXPECT_EQ(JSON::int_(got, "skips", -1), 1);
    EXPECT_EQ(JSON::text(JSON::array(got, "acked")), "[1000,1116]") << "every frame shown is acknowledged, in order";
    EXPECT_EQ(JSON::int_(got, "painted", -1), 2);
}

TEST_F(PageModules, VideoFramesReachTheCanvasWithOrWithoutTheBrowsersRgbConversion) {
    // A solid red-ish frame in I420, painted with the browser converting it to RGBA, with a
    // browser that ignores the asked format (copying its own planes), and with one that refuses:
    // the last two draw the frame instead, and all three show the same colour.
    const JSON::Value got = run("media.js", R"(
        const w = 64, h = 48;
        const i420 = new Uint8Array(w * h * 3 / 2);
        i420.fill(81, 0, w * h); i420.fill(90, w * h, w * h * 5 / 4); i420.fill(240, w * h * 5 / 4);
        const native = VideoFrame.prototype.copyTo;
        const cases = [
          ["converts", native],
          ["ignoresFormat", function (destination) { return native.call(this, destination); }],
          ["refuses", function () { return Promise.reject(new DOMException("no", "NotSupportedError")); }],
        ];
        const out = {};
        for (const [name, copy] of cases) {
          VideoFrame.prototype.copyTo = copy;
          const canvas = document.createElement("canvas");
          const shown = [];
          const path = new m.VideoPath(canvas, (s) => shown.push(s), () => {});
          path.paint(new VideoFrame(i420, { format: "I420", codedWidth: w, codedHeight: h, timestamp: 7 }));
          while (shown.length === 0) await new Promise((r) => setTimeout(r, 5));
          const d = canvas.getContext("2d").getImageData(w / 2, h / 2, 1, 1).data;
          out[name] = { rgb: [d[0], d[1], d[2]], size: [canvas.width, canvas.height], converted: path.rgba, shown };
        }
        VideoFrame.prototype.copyTo = native;
        return out;)");
    const auto drawn = JSON::array(JSON::dict(got, "refuses").value_or(JSON::Value::object()), "rgb");
    ASSERT_EQ(drawn.size(), 3u) << JSON::text(got);
    EXPECT_GT(JSON::toDouble(drawn.at(0), 0), 200) << JSON::text(got);
    EXPECT_LT(JSON::toDouble(drawn.at(2), 255), 40) << JSON::text(got);
    const struct {
        const char* name;
        bool converted;
    } cases[] = {{"converts", true}, {"ignoresFormat", false}, {"refuses", false}};
    for (const auto& c : cases) {
        const JSON::Value one = JSON::dict(got, c.name).value_or(JSON::Value::object());
        EXPECT_EQ(JSON::text(JSON::array(one, "size")), "[64,48]") << c.name;
        EXPECT_EQ(JSON::text(JSON::array(one, "shown")), "[7]") << c.name;
        EXPECT_EQ(JSON::bool_(one, "converted", !c.converted), c.converted) << c.name;
        const auto rgb = JSON::array(one, "rgb");
        ASSERT_EQ(rgb.size(), 3u) << c.name;
        for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(JSON::toDouble(rgb.at(i), -99), JSON::toDouble(drawn.at(i), 0), 8) << c.name << " channel " << i;
    }
}

TEST_F(PageModules, AFrameArrivingLateSkipsEvenWithAnEmptyDecoder) {
    page->evaluate(std::string(kFakeDecoder) + " true");
    const JSON::Value got = run("media.js", R"(
        const path = new m.VideoPath(document.createElement("canvas"), () => {}, () => {});
        const out = [];
        // Frames 16 ms apart arriving 5 ms after their stamps, each painted at once.
        for (let i = 0; i < 10; i++) {
          out.push(path.push(m.parseVideo(window.__video(i === 0, 1000 + 16 * i)), 5 + 1000 + 16 * i) ? 1 : 0);
          window.__decoder.flushAll();
        }
        // One stuck 400 ms on its way (a busy page or link): dropped, and so is what follows it.
        out.push(path.push(m.parseVideo(window.__video(false, 1160)), 1160 + 405) ? 1 : 0);
        out.push(path.push(m.parseVideo(window.__video(false, 1176)), 1176 + 5) ? 1 : 0);
        out.push(path.push(m.parseVideo(window.__video(true, 1192)), 1192 + 5) ? 1 : 0);
        return out;)");
    EXPECT_EQ(JSON::text(got), "[1,1,1,1,1,1,1,1,1,1,0,0,1]");
}

// A made-up shell: "nativeVideo" answered by `window.__nativeAnswer(args)`, every request kept;
// other calls answered null. A viewer on the page's own root, shown, with its messages up kept.
const char* kFakeShell = R"(
  window.__native = [];
  window.RuelGUI = { platform: "linux", call: async (name, args) => {
    if (name !== "nativeVideo") return null;
    window.__native.push(JSON.parse(JSON.stringify(args)));
    return window.__nativeAnswer(args);
  } };
  window.__until = async (f) => { for (let i = 0; i < 500 && !f(); i += 1) await new Promise((r) => setTimeout(r, 10)); return f(); };
  window.__lastNative = () => window.__native[window.__native.length - 1];
  window.__event = (type, payload) => window.dispatchEvent(new CustomEvent("ruel-bridge-event", { detail: { type, payload } }));
  window.__viewer = async () => {
    const { Viewer } = await import('/viewer.js');
    const viewer = new Viewer(document.getElementById("viewer"));
    viewer.up = [];
    viewer.sendUp = (bytes) => viewer.up.push([...bytes]);
    viewer.root.hidden = false;
    viewer.slot = 5;
    return viewer;
  };
)";

TEST_F(PageModules, TheShellShowsTheSlotWhereTheCanvasSitsUntilTheSessionEnds) {
    page->evaluate(std::string(kFakeShell) + " true");
    const JSON::Value got = run("native.js", R"(
        let ready = false;
        window.__nativeAnswer = (args) => ({ supported: true,
          surfaces: args.frames.map((f) => ({ slot: f.slot, ready, enqueued: 0, decodeMs: 0 })) });
        const viewer = await window.__viewer();
        const root = document.documentElement;
        const last = window.__lastNative;
        const look = () => [root.dataset.nativeVideo || "", getComputedStyle(viewer.canvas).opacity];
        const out = {};
        viewer.sessions([{ slot: 5, state: "live" }]);
        await window.__until(() => viewer.native.listed === 5);
        const box = viewer.canvas.getBoundingClientRect();
        out.placed = last();
        out.box = { slot: 5, x: box.left, y: box.top, w: box.width, h: box.height,
                    clip: { x: 0, y: 0, w: box.width, h: box.height }, hidden: false };
        out.waiting = look();
        // The surface shows pictures: the canvas lets them through, and frames come as notices.
        ready = true;
        window.__event("native-video-ready", { slot: 5, ready: true });
        out.shown = look();
        const notice = new Uint8Array(17);
        const view = new DataView(notice.buffer);
        notice.set([18, 0, 5, 0x81, 1]);
        view.setUint16(5, 640); view.setUint16(7, 480); view.setUint32(9, 1234); view.setUint32(13, 4000);
        viewer.message(notice.buffer);
        out.canvas = [viewer.canvas.width, viewer.canvas.height, viewer.stats.dataset.notices];
        // The canvas took the picture's shape: the surface follows it.
        await window.__until(() => Math.abs(last().frames[0].w / last().frames[0].h - 640 / 480) < 0.01);
        out.followed = Math.abs(last().frames[0].w / last().frames[0].h - 640 / 480) < 0.01;
        // Draw batches are the page's to paint: the surface goes and the canvas covers its place.
        viewer.message(new Uint8Array([120, 0, 5]).buffer);
        await window.__until(() => last().frames.length === 0);
        out.drawing = [last().frames.length, ...look()];
        // Video again: the surface comes back.
        const whole = new Uint8Array(3 + 16);
        whole.set([18, 0, 5, 1, 1]);
        viewer.message(whole.buffer);
        await window.__until(() => last().frames.length === 1);
        out.back = last().frames.length;
        // The session ends: the surface goes, and with it the figures.
        viewer.showStats(60, 3);
        viewer.sessions([{ slot: 5, state: "closed" }]);
        await window.__until(() => last().frames.length === 0);
        out.ended = [last().frames.length, ...look(), viewer.stats.textContent];
        out.acks = viewer.up.filter((b) => b[0] === 21).length;
        return out;)");
    const JSON::Value placed = JSON::dict(got, "placed").value_or(JSON::Value());
    EXPECT_EQ(JSON::string(placed, "windowId", ""), "main") << got;
    EXPECT_FALSE(JSON::bool_(placed, "light", true));
    const auto frames = JSON::array(placed, "frames");
    ASSERT_EQ(frames.size(), 1u) << got;
    EXPECT_EQ(JSON::text(frames.at(0)), JSON::text(JSON::dict(got, "box").value_or(JSON::Value()))) << "where the canvas sits";
    EXPECT_EQ(JSON::text(JSON::array(got, "waiting")), R"(["on","1"])") << "the page's canvas until a picture shows";
    EXPECT_EQ(JSON::text(JSON::array(got, "shown")), R"(["shown","0"])");
    EXPECT_EQ(JSON::text(JSON::array(got, "canvas")), R"([640,480,"1"])");
    EXPECT_TRUE(JSON::bool_(got, "followed", false)) << got;
    EXPECT_EQ(JSON::text(JSON::array(got, "drawing")), R"([0,"","1"])");
    EXPECT_EQ(JSON::int_(got, "back", -1), 1);
    EXPECT_EQ(JSON::text(JSON::array(got, "ended")), R"([0,"","1",""])");
    EXPECT_EQ(JSON::int_(got, "acks", -1), 0) << "the surface acknowledges the frames it took, not the page";
}

TEST_F(PageModules, WithoutTheShellsNativeVideoThePageDecodesItself) {
    page->evaluate(std::string(kFakeDecoder) + kFakeShell + " true");
    // A shell switched off answers unsupported; one without the handler answers null.
    for (const char* answer : {"{ supported: false }", "null"}) {
        SCOPED_TRACE(answer);
        const JSON::Value got = run("native.js", std::string("window.__native = []; window.__nativeAnswer = () => (") + answer + R"();
            const viewer = await window.__viewer();
            viewer.sessions([{ slot: 5, state: "live" }]);
            await window.__until(() => viewer.native.supported === false);
            viewer.videoMessage(window.__video(true, 1000), performance.now());
            viewer.sessions([{ slot: 5, state: "live", rtt: 3 }]);
            await new Promise((r) => setTimeout(r, 50));
            return { asked: window.__native.length, decoding: window.__decoder.held.length,
                     mark: document.documentElement.dataset.nativeVideo || "" };)");
        EXPECT_EQ(JSON::int_(got, "asked", -1), 1) << "asked once, then never again: " << got;
        EXPECT_EQ(JSON::int_(got, "decoding", -1), 1) << got;
        EXPECT_EQ(JSON::string(got, "mark", "?"), "");
    }
}

TEST_F(PageModules, APairingShowsWhatItsSessionCameTo) {
    const JSON::Value got = run("sections/devices.js", R"(
        const cases = [
          undefined,
          { peer: "x", state: "connecting", error: "" },
          { peer: "x", state: "live", error: "" },
          { peer: "x", state: "connecting", error: "连接码不对（还能试 4 次）", halted: true },
          { peer: "x", state: "connecting", error: "连接码错太多次，对方锁住了，10 分钟后再试", halted: true },
          { peer: "x", state: "closed", error: "" },
          { peer: "x", state: "connecting", error: "连不上这台电脑", halted: false },
        ];
        return cases.map((c) => { const o = m.pairingOutcome(c); return [o.done, !!o.ok, o.text]; });)");
    const JSON::Value want = JSON::parseText(R"([[false,false,"正在配对…"],[false,false,"正在配对…"],[true,true,"已配对"],
        [true,false,"连接码不对（还能试 4 次）"],[true,false,"连接码错太多次，对方锁住了，10 分钟后再试"],[true,false,"连不上对方"],
        [false,false,"连不上这台电脑，正在重试…"]])")
                                 .value();
    EXPECT_EQ(JSON::text(got), JSON::text(want));
}

// The account section on a made-up core: `window.__answer(path, args)` gives each reply
// {status, body}, `__calls` lists the paths asked; timers wait in `__timers` until `__turn` runs
// them, so that the QR loop goes round by round.
const char* kFakeCore = R"((() => {
  const realTimeout = window.setTimeout.bind(window);
  window.__timers = [];
  // The round's timers wait for __turn; a call's own deadline (30 s and longer) runs as usual.
  window.setTimeout = (f, ms) => (ms >= 30000 ? realTimeout(f, ms) : (window.__timers.push(f), window.__timers.length));
  window.__calls = [];
  window.__answer = () => ({ status: 200, body: {} });
  window.RuelGUI = { call: (name, args) => {
    window.__calls.push(args.path);
    const a = window.__answer(args.path, args);
    return Promise.resolve({ status: a.status, contentType: "application/json", body: JSON.stringify(a.body) });
  } };
  // Runs the waiting timers `rounds` times, letting the replies they set off arrive in between.
  window.__turn = async (rounds) => {
    for (let i = 0; i < rounds; i += 1) {
      for (const f of window.__timers.splice(0)) f();
      await new Promise((r) => realTimeout(r, 0));
      await new Promise((r) => realTimeout(r, 0));
    }
  };
  window.__count = (path) => window.__calls.filter((p) => p === path).length;
  let hidden = false;
  Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
  window.__hide = (h) => { hidden = h; document.dispatchEvent(new Event("visibilitychange")); };
  return true;
})())";

// A signed-out device with a service address: what the core answers to the page's routes.
const char* kSignedOut = R"(
  window.__check = () => ({ success: true, status: "pending" });
  let code = 0;
  window.__answer = (path) => {
    if (path === "/api/settings") return { status: 200, body: { apiBase: "https://qx.example" } };
    if (path === "/api/account/state") return { status: 200, body: { loggedIn: false, user: { id: "", nickname: "" }, error: "", ready: false } };
    if (path === "/api/account/login/start") { code += 1; return { status: 200, body: { session_token: "s" + code, qr: "qxvell://login?s=" + code } }; }
    if (path === "/api/account/login/check") return { status: 200, body: window.__check() };
    return { status: 404, body: {} };
  };
  window.__signedIn = 0;
  window.__account = new m.AccountSection(document.querySelector("#pane-this-device [data-mount]"),
    { signal: (name) => { if (name === "signed-in") window.__signedIn += 1; } });
  await window.__account.refresh();
  await window.__turn(1);
)";

TEST_F(PageModules, AQrSignInEndsOnlyWhenTheDeviceIsSignedIn) {
    struct Case {
        const char* what;
        const char* answer;  // what the core answers to the check once approved
        bool signedIn;
    };
    const Case cases[] = {
        {"approved with a device token", R"({ success: true, status: "login_ready", account: { loggedIn: true, user: { nickname: "安" }, ready: true } })", true},
        // The service's word passed through unchanged: nothing was signed in.
        {"approved without a token", R"({ status: "login_ready" })", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(page->navigate("http://127.0.0.1:" + std::to_string(port) + "/index.html")) << page->error();
        ASSERT_TRUE(page->waitFor("document.readyState === 'complete'", 30000));
        ASSERT_TRUE(page->evaluate(kFakeCore)) << page->error();
        const JSON::Value got = run("sections/account.js", std::string(kSignedOut) + R"(
            const shown = [document.getElementById("sign-in").hidden, document.getElementById("login-qr").value];
            await window.__turn(2);
            window.__check = () => ()" + c.answer + R"();
            await window.__turn(6);
            return { shown, starts: window.__count("/api/account/login/start"), signedIn: window.__signedIn,
                     state: document.getElementById("account-state").textContent,
                     box: document.getElementById("sign-in").hidden,
                     checks: window.__count("/api/account/login/check") };)");
        SCOPED_TRACE(c.what);
        EXPECT_EQ(JSON::value(got, "shown"), JSON::parseText(R"([false,"qxvell://login?s=1"])"));
        EXPECT_EQ(JSON::int_(got, "signedIn", -1), c.signedIn ? 1 : 0);
        EXPECT_EQ(JSON::bool_(got, "box", false), c.signedIn);
        EXPECT_EQ(JSON::string(got, "state", ""), c.signedIn ? "已登录：安" : "未登录");
        if (c.signedIn) {
            // Signed in: the loop has ended, nothing more is asked.
            EXPECT_EQ(JSON::int_(got, "starts", 0), 1);
            const int64_t checks = JSON::int_(got, "checks", 0);
            const JSON::Value later = run("sections/account.js", "await window.__turn(4); return window.__count('/api/account/login/check');");
            EXPECT_EQ(JSON::toInt(later, -1), checks);
        } else {
            // Still signed out: a fresh code follows.
            EXPECT_GE(JSON::int_(got, "starts", 0), 2);
        }
    }
}

TEST_F(PageModules, AHiddenPageAsksNothingUntilItIsShownAgain) {
    ASSERT_TRUE(page->evaluate(kFakeCore)) << page->error();
    const JSON::Value got = run("sections/account.js", std::string(kSignedOut) + R"(
        await window.__turn(2);
        const before = window.__calls.length;
        window.__hide(true);
        await window.__turn(1);
        const hidden = window.__calls.length;
        await window.__turn(8);
        const stillHidden = window.__calls.length;
        window.__hide(false);
        await window.__turn(2);
        return [before > 0, hidden - before <= 1, stillHidden - hidden, window.__calls.length > stillHidden];)");
    EXPECT_EQ(JSON::text(got), "[true,true,0,true]");
}

TEST_F(PageModules, ASaveTheCoreRefusedKeepsWhatWasTypedAndSaysSo) {
    ASSERT_TRUE(page->evaluate(kFakeCore)) << page->error();
    const JSON::Value got = run("sections/account.js", std::string(kSignedOut) + R"(
        const before = document.getElementById("account-state").textContent;
        window.__answer = (path) => ({ status: 423, body: { success: false, error: "app_locked", message: "请先解锁应用" } });
        document.getElementById("api-base").value = "https://mine.example";
        await window.__account.saveService();
        await window.__turn(1);
        return [document.getElementById("api-base").value, document.getElementById("service-note").textContent,
                document.getElementById("account-state").textContent === before, before];)");
    EXPECT_EQ(got, JSON::parseText(R"(["https://mine.example","没有保存：请先解锁应用",true,"未登录"])").value());
}

TEST_F(PageModules, TheRecorderBarCancelledWhileStartingStaysCancelled) {
    // The tool holds its answer to "started" until the test lets it go.
    ASSERT_TRUE(page->addStartScript(R"(
        window.__calls = [];
        window.__release = null;
        const reply = (body) => ({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
        window.RuelGUI = { call: (name, args) => {
          window.__calls.push(args.path);
          if (args.path.endsWith("/state")) return Promise.resolve(reply({ success: true, width: 64, height: 36, frameRate: 15, limitMs: 60000 }));
          if (args.path.endsWith("/started")) return new Promise((r) => { window.__release = () => r(reply({ success: true })); });
          return Promise.resolve(reply({ success: true }));
        } };)"));
    ASSERT_TRUE(page->navigate("http://127.0.0.1:" + std::to_string(port) + "/feedback-recorder.html?id=0123456789ab"));
    ASSERT_TRUE(page->waitFor("typeof window.__release === 'function'", 30000)) << page->error();
    const auto got = page->evaluate(R"((async () => {
        document.getElementById("cancel").click();
        window.__release();
        await new Promise((r) => setTimeout(r, 0));
        return [document.getElementById("stop").disabled, document.getElementById("time").textContent,
                window.__calls.map((p) => p.split("/").pop())];
      })())");
    ASSERT_TRUE(got) << page->error();
    EXPECT_EQ(JSON::text(*got), R"([true,"已取消",["state","started","error"]])");
}

// The list of transfers comes both in answers and as events: an answer the core gave before an
// event must not undo it when it arrives after it (a "done" would turn back into "sending" for good).
TEST_F(PageModules, AnAnswerOlderThanAnEventLeavesTheTransfersAsTheEventSaid) {
    const JSON::Value got = run("files.js", R"(
        const job = (state) => [{ id: 1, title: "one.bin", targets: [{ peer: "p", name: "box", state }] }];
        const held = [];
        window.RuelGUI = { call: () => new Promise((r) => held.push(r)) };
        const answer = (state) => held.shift()({ status: 200, body: JSON.stringify({ transfers: job(state) }) });
        const event = (state) => window.dispatchEvent(new CustomEvent("ruel-bridge-event", { detail: { type: "vell-transfers", payload: job(state) } }));
        const root = document.createElement("div");
        root.innerHTML = "<ul id='transfer-list'></ul><p id='transfer-note'></p>";
        const files = new m.Files(root);
        const shown = () => root.querySelector(".state").dataset.state;
        const out = [];
        // Asked while the transfer was on its way; its last event comes before the answer.
        let asked = files.refresh();
        event("done");
        answer("sending");
        await asked;
        out.push(shown());
        // No event meanwhile: the answer is the newest.
        asked = files.refresh();
        answer("failed");
        await asked;
        out.push(shown());
        // Events always apply.
        event("canceled");
        out.push(shown());
        return out;)");
    EXPECT_EQ(JSON::text(got), R"(["done","failed","canceled"])");
}

}  // namespace
}  // namespace qxvell::test
