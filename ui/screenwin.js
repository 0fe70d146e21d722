// The page of a window that shows one display of a device on its own: a detached screen window
// ("screen-<n>", its device and display named in the address, its label in "screen-windows") or a
// mirror window of the spanned main window ("mirror-<n>", handed its part by "mirror-cell"). It
// opens the display's own viewing session beside the device's main one, paints it from the media
// channel of its window, and says where it stands: nothing to show, connecting, refused, gone.
import * as bridge from "./bridge.js";
import * as kit from "./kit.js";
import { parseMessage, parseVideo, slotMessage, VideoPath } from "./media.js";
import * as input from "./input.js";

const APP_NAME = "QXVell";
const REPORT_EVERY_MS = 500;
const MIRROR_POLL_MS = 1000;
const MAX_DISPLAY = 15;

// "screen" or "mirror" for the windows this page serves, "" for any other.
export function windowKind(name) {
  if (/^screen-\d+$/.test(name)) return "screen";
  if (/^mirror-\d+$/.test(name)) return "mirror";
  return "";
}

function displayIndex(value) {
  const n = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  return Number.isInteger(n) && n >= 0 && n <= MAX_DISPLAY ? n : -1;
}

function safeId(text) {
  return typeof text === "string" && /^[A-Za-z0-9_-]{1,64}$/.test(text);
}

function defaultLabel(mon) {
  return "显示屏 " + (mon + 1);
}

// What the window says of the display's session, from the session list: the device's main
// session and, in its "aux", the one of this display. [state, text]; the states are "busy",
// "live" and "offline".
export function displayState(list, peer, mon) {
  const main = Array.isArray(list) ? list.find((s) => s && s.peer === peer) : null;
  if (!main) return ["offline", "和这台设备的连接已经断开"];
  const screens = Array.isArray(main.aux) ? main.aux : [];
  const mine = screens.find((s) => s && s.k === mon);
  if (!mine) return ["offline", "这块屏的画面已经停了"];
  if (mine.state === "live") return ["live", ""];
  if (mine.state === "closed") return ["offline", main.error ? "已断开：" + kit.clean(main.error) : "已断开"];
  if (main.state !== "live" && main.error) return ["busy", "连不上：" + kit.clean(main.error) + "，正在重试…"];
  return ["busy", "正在连接…"];
}

// Which other windows show the same display, from a "screen-rects" report.
export function alsoShownIn(report, self, peer, mon) {
  const rects = report && Array.isArray(report.rects) ? report.rects : [];
  const names = [];
  for (const r of rects) {
    if (!r || r.win === self || r.peer !== peer || r.mon !== mon) continue;
    if (!names.includes(r.win)) names.push(String(r.win));
  }
  return names;
}

export class ScreenWindowPage {
  constructor(root, params) {
    this.root = root;
    this.name = params.get("qxWindow") || "";
    this.kind = windowKind(this.name);
    this.peer = "";
    this.mon = -1;
    this.label = "";
    this.slot = -1;
    this.state = "";
    this.controlled = false;
    this.ws = null;
    this.retry = 0;
    this.keyAsked = false;
    this.lastKeyAsk = 0;
    this.cellsSent = "";
    this.maskSent = "";
    this.report = null;
    this.opening = 0;
    this.build();
    this.video = new VideoPath(
      this.canvas,
      (stamp) => this.painted(stamp),
      (text) => this.noteText("解码出错：" + text),
    );
    this.input = input.attach(this.canvas, (bytes) => this.sendUp(bytes), () => this.controlled && this.state === "live");
    if (this.kind === "screen") {
      const mon = displayIndex(params.get("mon"));
      if (safeId(params.get("peer")) && mon >= 0) {
        this.peer = params.get("peer");
        this.mon = mon;
        this.label = defaultLabel(mon);
      }
    }
    window.qxScreenWindow = this;
  }

  build() {
    document.documentElement.dataset.window = this.kind;
    this.titleNode = kit.el("strong", { className: "sw-label", id: "sw-label" });
    this.stateNode = kit.el("span", { className: "sw-state", id: "sw-state", role: "status" });
    this.alsoNode = kit.el("span", { className: "sw-also muted", id: "sw-also" });
    this.fullButton = kit.el("button", { id: "sw-full", textContent: "全屏", onclick: () => this.toggleFullscreen() });
    this.backButton = kit.el("button", {
      id: "sw-back", textContent: "收回", title: "关掉这个窗口，这块屏回到主窗口",
      onclick: () => kit.busy(this.backButton, () => kit.call("POST", "/api/app/screen-window", { action: "close", win: this.name })),
    });
    const bar = kit.el("div", { className: "sw-bar", id: "sw-bar" },
      kit.el("div", { className: "sw-status" }, this.titleNode, this.stateNode, this.alsoNode),
      kit.el("div", { className: "sw-buttons" }, this.fullButton, this.backButton));
    bar.hidden = this.kind !== "screen";
    this.canvas = kit.el("canvas", { id: "sw-screen", tabIndex: 0, width: 1280, height: 720 });
    this.canvas.hidden = true;
    this.noteNode = kit.el("p", { className: "sw-note", id: "sw-note" });
    this.retryButton = kit.el("button", { id: "sw-retry", textContent: "重新连接", hidden: true, onclick: () => this.open() });
    this.stage = kit.el("div", { className: "sw-stage", id: "sw-stage" },
      this.canvas, kit.el("div", { className: "sw-empty" }, this.noteNode, this.retryButton));
    this.page = kit.el("section", { id: "screen-window", className: "sw-page" }, bar, this.stage);
    this.root.replaceChildren(this.page);
  }

  async start() {
    bridge.on("vell-sessions", (list) => this.sessions(list));
    bridge.on("screen-windows", (list) => this.windows(list));
    bridge.on("screen-rects", (report) => this.rects(report));
    bridge.on("mirror-cell", (cell) => this.cell(cell));
    window.addEventListener("resize", () => this.reportPlace());
    // Keys held down here must not stay down on the device once this window loses the keyboard.
    window.addEventListener("blur", () => {
      if (this.input.forgetKeys) this.input.forgetKeys();
      if (this.slot >= 0 && this.controlled) this.sendUp(input.releaseAll());
    });
    setInterval(() => this.reportPlace(), REPORT_EVERY_MS);
    if (this.kind === "mirror") {
      // Mirror windows hear no session events: they read the list themselves.
      setInterval(() => this.readSessions(), MIRROR_POLL_MS);
      this.show("empty", "这台显示器还没分到画面");
      // A page that loaded late asks for its part again.
      await kit.call("POST", "/api/app/mirror/ready", {});
      return;
    }
    if (!this.peer) {
      this.show("empty", "没有指定要看哪台设备的哪块屏");
      return;
    }
    const state = await kit.get("/api/app/state");
    if (state.ok && Array.isArray(state.data.screenWindows)) this.windows(state.data.screenWindows);
    else this.showLabel();
    await this.open();
  }

  // The display's session: opened beside the device's main one, which must be there.
  async open() {
    if (!this.peer || this.mon < 0) return;
    const attempt = ++this.opening;
    this.show("busy", "正在连接…");
    const config = { aux: this.mon, render: "video", codec: "h264", ack: true, fps: 60 };
    const result = await kit.call("POST", "/api/vell/open", { id: this.peer, config });
    if (attempt !== this.opening) return;
    if (!result.ok || typeof result.data.slot !== "number") {
      this.setSlot(-1);
      this.show("refused", result.message || "打不开这块屏");
      return;
    }
    this.setSlot(result.data.slot);
    this.connect();
    await this.readSessions();
  }

  async readSessions() {
    const result = await kit.get("/api/vell/sessions");
    if (result.ok && Array.isArray(result.data.sessions)) this.sessions(result.data.sessions);
  }

  setSlot(slot) {
    if (slot === this.slot) return;
    this.slot = slot;
    this.video.reset();
    this.claim();
  }

  // One part of the spanned picture: the device and display the main page chose for this monitor,
  // or nothing.
  cell(cell) {
    const peer = cell && safeId(cell.peer) ? cell.peer : "";
    const mon = cell ? displayIndex(cell.mon) : -1;
    this.page.dataset.cell = JSON.stringify(cell || {});
    if (!peer || mon < 0) {
      this.peer = "";
      this.mon = -1;
      this.label = "";
      this.showLabel();
      this.opening += 1;
      this.setSlot(-1);
      this.show("empty", "这台显示器没分到画面");
      return;
    }
    const label = cell && typeof cell.label === "string" && cell.label.trim() ? kit.clean(cell.label, 40) : defaultLabel(mon);
    if (peer === this.peer && mon === this.mon && this.slot >= 0) {
      this.label = label;
      this.showLabel();
      return;
    }
    this.peer = peer;
    this.mon = mon;
    this.label = label;
    this.showLabel();
    this.open();
  }

  // The screen windows as the core lists them: this window's label, and its display when the
  // window was pointed at another one.
  windows(list) {
    if (this.kind !== "screen" || !Array.isArray(list)) return;
    const entry = list.find((w) => w && w.win === this.name);
    if (!entry) {
      if (this.seenEntry) this.show("offline", "这个窗口已经收起");
      return;
    }
    this.seenEntry = true;
    if (typeof entry.label === "string" && entry.label) this.label = kit.clean(entry.label, 40);
    this.showLabel();
    const mon = displayIndex(entry.mon);
    if (safeId(entry.peer) && mon >= 0 && (entry.peer !== this.peer || mon !== this.mon)) {
      const before = { peer: this.peer, mon: this.mon };
      this.peer = entry.peer;
      this.mon = mon;
      if (before.peer && before.mon >= 0) kit.call("POST", "/api/vell/close", { id: before.peer, aux: before.mon });
      this.open();
    }
  }

  // Where every window draws which display: the others that show this one are named.
  rects(report) {
    this.report = report && typeof report === "object" ? report : null;
    const others = alsoShownIn(this.report, this.name, this.peer, this.mon);
    this.page.dataset.also = others.join(" ");
    this.alsoNode.textContent = others.length === 0 ? ""
      : others.includes("main") ? "主窗口里也在显示这块屏"
        : "另一个窗口也在显示这块屏";
  }

  sessions(list) {
    if (!Array.isArray(list) || !this.peer || this.slot < 0) return;
    const main = list.find((s) => s && s.peer === this.peer);
    this.controlled = !!(main && main.controlled);
    this.canvas.dataset.control = this.controlled ? "1" : "0";
    const [state, text] = displayState(list, this.peer, this.mon);
    const was = this.state;
    this.show(state, text);
    if (state === "live" && was !== "live") this.claim();
    if (state !== "live") this.video.reset();
  }

  showLabel() {
    this.titleNode.textContent = this.label;
    this.titleNode.title = this.label;
    this.page.dataset.label = this.label;
    if (this.kind === "screen" && this.label) document.title = APP_NAME + " · " + this.label;
  }

  noteText(text) {
    this.noteNode.textContent = text;
    this.stateNode.textContent = text;
    this.stateNode.title = text;
  }

  // The window's state ("empty", "busy", "refused", "live", "offline") and what it says of it.
  show(state, text) {
    this.state = state;
    this.page.dataset.state = state;
    this.noteText(state === "live" ? "" : text);
    this.stateNode.textContent = state === "live" ? "已连接" : text;
    this.stateNode.classList.toggle("stale", state === "refused" || state === "offline");
    this.canvas.hidden = state !== "live";
    this.noteNode.parentNode.hidden = state === "live";
    this.retryButton.hidden = !(state === "refused" || state === "offline") || !this.peer;
    if (state !== "live" && this.input.forgetKeys) this.input.forgetKeys();
    this.reportPlace();
  }

  // ---- The media channel of this window ----

  async connect() {
    if (this.ws && this.ws.readyState <= 1) {
      this.claim();
      return;
    }
    const state = await kit.get("/api/app/state");
    const ws = state.ok && state.data.ws;
    if (!ws || !ws.port || !ws.token) {
      this.show("offline", "拿不到画面通道");
      return;
    }
    const socket = new WebSocket("ws://127.0.0.1:" + ws.port + "/vell?token=" + ws.token + "&win=" + this.name);
    socket.binaryType = "arraybuffer";
    this.ws = socket;
    socket.onopen = () => {
      this.retry = 0;
      this.claim();
    };
    socket.onmessage = (event) => this.message(event.data);
    socket.onclose = () => {
      if (this.ws !== socket) return;
      this.ws = null;
      this.video.reset();
      if (this.slot < 0) return;
      this.retry = Math.min(this.retry + 1, 10);
      setTimeout(() => this.connect(), 200 * this.retry);
    };
  }

  sendUp(bytes) {
    if (this.ws && this.ws.readyState === 1) this.ws.send(bytes);
  }

  slotBytes(kind, extra) {
    return slotMessage(kind, this.slot, extra);
  }

  // Takes the display's slot for this window and asks for a key frame.
  claim() {
    if (this.slot < 0) return;
    this.lastKeyAsk = performance.now();
    this.keyAsked = true;
    this.sendUp(this.slotBytes(17));
  }

  message(buffer) {
    const arrivedAt = performance.now();
    let msg = null;
    try {
      msg = parseMessage(buffer);
    } catch (_) {
      msg = null;
    }
    if (!msg || msg.slot !== this.slot || msg.kind !== 18) return;
    const video = parseVideo(msg.body);
    if (!video || video.native) return;
    if (this.video.push(video, arrivedAt)) {
      if (video.key) this.keyAsked = false;
      return;
    }
    // Nothing decodes before the next key frame: ask once, and again only when none came.
    if (!this.keyAsked || performance.now() - this.lastKeyAsk > 1000) this.claim();
  }

  painted(stamp) {
    const stampBytes = new Uint8Array(4);
    new DataView(stampBytes.buffer).setUint32(0, stamp);
    this.sendUp(this.slotBytes(21, stampBytes));
    this.canvas.dataset.painted = String((Number(this.canvas.dataset.painted) || 0) + 1);
  }

  // ---- The window's place for the others ----

  // Where this window draws its display, for the other windows' reports and for the host's mask
  // of its own windows; sent when it changed.
  reportPlace() {
    if (this.kind !== "screen") return;
    const box = this.state === "live" && !this.canvas.hidden ? this.canvas.getBoundingClientRect() : null;
    const shown = box && box.width > 0 && box.height > 0;
    const dpr = window.devicePixelRatio || 1;
    const place = shown ? { x: Math.round(box.left), y: Math.round(box.top), w: Math.round(box.width), h: Math.round(box.height) } : null;
    const cells = { cells: place ? [{ peer: this.peer, mon: this.mon, ...place }] : [], dpr };
    const cellsText = JSON.stringify(cells);
    if (cellsText !== this.cellsSent) {
      this.cellsSent = cellsText;
      kit.call("POST", "/api/app/screen-rects", cells).then((result) => {
        if (result.ok && result.data && Array.isArray(result.data.rects)) this.rects(result.data);
      });
    }
    const mask = { rects: place ? [{ id: this.peer, ...place }] : [], dpr };
    const maskText = JSON.stringify(mask);
    if (maskText !== this.maskSent) {
      this.maskSent = maskText;
      kit.call("POST", "/api/vell/mask", mask);
    }
  }

  async toggleFullscreen() {
    const now = await kit.call("GET", "/api/app/window");
    const full = now.ok && now.data.fullscreen === true;
    const result = await kit.call("POST", "/api/app/window", { action: full ? "exitFullscreen" : "fullscreen" });
    if (!result.ok) this.noteText(result.message);
  }
}
