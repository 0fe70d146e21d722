// The viewer's tools beside the picture: the file manager, terminals, and the menu of what the
// device offers (displays, sound, quick launch, power, taking over, screen windows, controllers,
// full screen, quality, control of several devices). Each action shows its refusal where it was
// asked for.
import * as bridge from "../bridge.js";
import { FileManager } from "./files.js";
import { el, call, busy, clean, confirmDialog } from "./dom.js";
import { AudioPlayer } from "./audio.js";

const RELEASE_SHORTCUT = "Ctrl+Alt+Shift";
const MASK_EVERY_MS = 500;

// Why a power or update request did not go through, by the code the device or this program gave.
const POWER_REFUSALS = {
  guest: "只能对自己账号里的设备这样做",
  control: "对方没有允许远程控制",
  off: "对方关掉了远程开关机",
  bad: "对方不认识这个操作",
  prelogon: "对方还停在登录界面，现在不能更新",
  offline: "连不上对方",
  old: "对方的版本太老，先更新",
  timeout: "对方没有回应",
  busy: "对方正忙，过一会儿再试",
  check: "对方查不到新版本",
};

// The device answers with the route's success and its own "ok": a refusal there (the login
// manager said no, say) is a failure for the person who clicked, with the device's reason.
export function powerOutcome(label, op, result) {
  const data = (result && result.data) || {};
  if (result && result.ok && data.ok !== false) {
    if (data.state === "latest") return { ok: true, text: label + "：已经是最新版" + (data.version ? "（" + clean(data.version, 40) + "）" : "") };
    return { ok: true, text: label + "：已发出" };
  }
  const why = typeof data.why === "string" ? data.why : "";
  const known = Object.prototype.hasOwnProperty.call(POWER_REFUSALS, why) || why === "unsupported";
  const base = why === "unsupported" ? (op === "update" ? "对方不能自己更新" : "对方的系统没有接受")
    : POWER_REFUSALS[why] || (result && result.ok ? "" : result && result.message) || "没有成功";
  // A device's own text (its system's message, or an update's error in "why") follows the reason.
  const detail = clean(typeof data.message === "string" && data.message ? data.message : known ? "" : why, 200);
  return { ok: false, message: detail && detail !== base ? base + "：" + detail : base };
}

export class ViewerTools {
  constructor(viewer, root) {
    this.viewer = viewer;
    this.root = root;
    this.info = null;
    this.buttons = root.querySelector(".bar-buttons");
    // What an earlier viewer on this page put there goes first.
    for (const node of root.querySelectorAll("#view-files, #view-term, .vt-menu, #view-release, #view-tool-note, #file-manager")) node.remove();
    const sendButton = root.querySelector("#view-send");
    this.filesButton = el("button", { id: "view-files", textContent: "文件", title: "两台设备的文件", onclick: () => this.files.toggle() });
    this.termButton = el("button", { id: "view-term", textContent: "终端", onclick: () => this.openTerminal() });
    this.menuButton = el("button", { id: "view-menu", textContent: "更多 ▾", "aria-haspopup": "true", onclick: () => this.toggleMenu() });
    this.panel = el("div", { className: "vt-panel", id: "view-menu-panel", hidden: true });
    this.menu = el("span", { className: "vt-menu" }, this.menuButton, this.panel);
    this.releaseNote = el("span", { className: "vt-release", id: "view-release", hidden: true });
    this.buttons.insertBefore(this.releaseNote, this.buttons.firstChild);
    this.buttons.insertBefore(this.filesButton, sendButton);
    this.buttons.insertBefore(this.termButton, sendButton);
    this.buttons.insertBefore(this.menu, sendButton);
    this.barNote = el("span", { className: "vt-error", id: "view-tool-note", role: "status" });
    root.querySelector(".bar-status").append(this.barNote);
    this.files = new FileManager(viewer, root.querySelector("#stage"), (text) => viewer.bar.progress(text));
    document.addEventListener("click", (event) => {
      if (!this.panel.hidden && !this.menu.contains(event.target)) this.panel.hidden = true;
    });
    bridge.on("control-released", () => this.controlReleased());
    bridge.on("control-key", () => this.showRelease(true));
    bridge.on("pads", () => {
      if (!this.panel.hidden) this.loadPads();
    });
    // Which displays have a window of their own: their rows say so and take it back.
    this.screenWindows = [];
    bridge.on("screen-windows", (list) => {
      if (!Array.isArray(list)) return;
      this.screenWindows = list;
      if (!this.panel.hidden) this.renderMenu();
    });
    // The device's displays handed to mirror windows by a span: their sessions end with it, unless
    // a screen window shows the same display.
    this.mirrored = [];
    bridge.on("window-state", (state) => {
      if (state && typeof state === "object" && !state.span) this.releaseMirrored();
    });
    this.audioOn = false;
    this.player = new AudioPlayer((text) => this.note(text));
    // In QXVell's own window the shell plays the sound itself: the slot it plays, or -1.
    this.nativeSlot = -1;
    bridge.on("native-audio", (payload) => this.nativeAudioState(payload));
    this.controlled = [];
    this.relative = false;
    this.speed = 100;
    this.maskSent = "";
    this.cellsSent = "";
    setInterval(() => this.reportMask(), MASK_EVERY_MS);
    window.addEventListener("resize", () => this.reportMask());
  }

  note(text) {
    this.barNote.textContent = text || "";
    this.barNote.title = text || "";
  }

  // A sound packet of the device shown (none come while the shell plays the sound).
  audio(body) {
    if (this.audioOn && this.nativeSlot < 0) this.player.push(body);
  }

  opened() {
    this.note("");
    if (this.appsBox) this.appsBox.replaceChildren();
    this.setAudio(false);
    this.files.setPeer(this.viewer.peer);
    this.reportMask();
  }

  closed() {
    this.setAudio(false);
    this.panel.hidden = true;
    this.files.hide();
    this.files.setPeer("");
    this.info = null;
    this.reportMask();
  }

  // A session update redraws the menu only when what it shows changed: a list of applications
  // loaded or a refusal shown stays put otherwise.
  session(info) {
    this.info = info;
    const welcome = (info && info.welcome) || {};
    const shown = JSON.stringify([info && info.state, welcome.monitor, welcome.monitors, welcome.caps]);
    if (shown === this.menuShows) return;
    this.menuShows = shown;
    if (!this.panel.hidden) this.renderMenu();
  }

  welcome() {
    return (this.info && this.info.welcome) || {};
  }

  caps() {
    const caps = this.welcome().caps;
    return Array.isArray(caps) ? caps : [];
  }

  setAudio(on, started) {
    this.audioOn = on;
    if (!on) {
      this.player.stop();
      this.stopNativeSound();
    } else if (!started) this.player.start();
  }

  // Has the shell play the shown slot's sound; false where the page must play it itself.
  async startNativeSound() {
    const slot = this.viewer.slot;
    if (!bridge.available() || slot < 0) return false;
    const reply = await bridge.nativeAudio({ slot, on: true });
    const playing = reply && reply.supported === true ? Number(reply.slot) : -1;
    if (playing !== this.nativeSlot) delete document.documentElement.dataset.nativeAudio;
    this.nativeSlot = playing >= 0 ? playing : -1;
    return this.nativeSlot >= 0;
  }

  stopNativeSound() {
    if (this.nativeSlot < 0) return;
    this.nativeSlot = -1;
    delete document.documentElement.dataset.nativeAudio;
    bridge.nativeAudio({ slot: -1, on: false });
  }

  // The device is shown in another slot (another display or quality): the shell's sound follows.
  slotChanged() {
    if (this.nativeSlot >= 0 && this.viewer.slot >= 0 && this.viewer.slot !== this.nativeSlot) this.startNativeSound();
  }

  // The shell heard its first sound of the slot ("playing"), or cannot play it ("failed").
  nativeAudioState(payload) {
    if (!payload || payload.slot !== this.nativeSlot) return;
    document.documentElement.dataset.nativeAudio = payload.playing ? "playing" : "failed";
    if (!payload.playing) this.note("本机放不了声音：" + clean(String(payload.error || "")));
    else if (this.barNote.textContent.startsWith("本机放不了声音")) this.note("");
  }

  async openTerminal() {
    this.note("");
    const result = await busy(this.termButton, () => call("/api/app/term-window", { action: "open", peer: this.viewer.peer }));
    if (!result.ok) this.note(result.message);
  }

  toggleMenu() {
    this.panel.hidden = !this.panel.hidden;
    if (!this.panel.hidden) this.renderMenu();
  }

  // The picture's place in the window, for the host to keep this window's own pixels out of what
  // it captures when the device shown is this one's own screen.
  reportMask() {
    const canvas = this.viewer.canvas;
    const shown = this.viewer.peer && !this.viewer.root.hidden;
    const box = shown ? canvas.getBoundingClientRect() : null;
    const rects = box && box.width > 0 && box.height > 0
      ? [{ id: this.viewer.peer, x: Math.round(box.left), y: Math.round(box.top), w: Math.round(box.width), h: Math.round(box.height) }]
      : [];
    const body = { rects, dpr: window.devicePixelRatio || 1 };
    const text = JSON.stringify(body);
    if (text !== this.maskSent) {
      this.maskSent = text;
      bridge.postJSON("/api/vell/mask", body);
    }
    // The same place for the screen windows: which display this window draws, and where.
    const mon = Number(this.welcome().monitor) || 0;
    const cells = { cells: rects.map((r) => ({ peer: r.id, mon, x: r.x, y: r.y, w: r.w, h: r.h })), dpr: body.dpr };
    const cellsText = JSON.stringify(cells);
    if (cellsText === this.cellsSent) return;
    this.cellsSent = cellsText;
    bridge.postJSON("/api/app/screen-rects", cells);
  }

  section(title, ...rows) {
    return el("section", { className: "vt-section" }, el("h3", { textContent: title }), ...rows);
  }

  // A menu button whose refusal shows under it.
  action(text, work, props = {}) {
    const error = el("span", { className: "vt-error" });
    const button = el("button", { className: "vt-item", textContent: text, ...props });
    button.addEventListener("click", async () => {
      error.textContent = "";
      const result = await busy(button, work);
      if (result && result.ok === false) error.textContent = result.message;
    });
    return el("div", { className: "vt-row" }, button, error);
  }

  renderMenu() {
    const id = this.viewer.peer;
    const welcome = this.welcome();
    const live = this.info && this.info.state === "live";
    const parts = [];
    if (!live) parts.push(el("p", { className: "vt-note", textContent: "连上以后才能用这些功能" }));

    // Displays: which one the picture shows, each in a window of its own, a virtual one.
    const monitors = Array.isArray(welcome.monitors) ? welcome.monitors : [];
    const current = Number(welcome.monitor) || 0;
    const displayRows = monitors.map((m, index) => {
      const label = "显示屏 " + (index + 1) + (m && m.name ? "（" + m.name + "）" : "") + (m && m.w ? " " + m.w + "×" + m.h : "");
      const own = this.windowOf(index);
      return el("div", { className: "vt-row" },
        el("button", {
          className: "vt-item monitor", textContent: (index === current ? "● " : "") + label, dataset: { monitor: String(index) },
          disabled: !live || index === current, onclick: () => this.switchMonitor(index),
        }),
        el("button", {
          className: "screen-window", textContent: own ? "到它的窗口" : "单独窗口",
          title: own ? "这块屏开在单独的窗口里：把那个窗口拿到前面" : "在单独的窗口里看这块屏",
          dataset: { monitor: String(index), win: own ? own.win : "" },
          onclick: () => this.screenWindow(index, label),
        }),
        own ? el("button", {
          className: "screen-window-close", textContent: "收回", title: "关掉那个窗口", dataset: { win: own.win },
          onclick: () => call("/api/app/screen-window", { action: "close", win: own.win }),
        }) : null);
    });
    if (monitors.length === 0) displayRows.push(el("p", { className: "vt-note", textContent: "对方还没报显示屏" }));
    displayRows.push(this.action("加一块虚拟显示屏", () => call("/api/vell/display", {
      id, display: { op: "apply", mode: "virtual", width: 1920, height: 1080 },
    }), { id: "view-virtual" }));
    displayRows.push(this.action("收起虚拟显示屏", () => call("/api/vell/display", { id, display: { op: "restore" } })));
    displayRows.push(this.action("其余显示屏各开一个窗口", () => this.windowsForAll(monitors, current)));
    displayRows.push(this.action("铺满本机所有显示器", () => this.spanAll(monitors, current), { id: "view-span" }));
    displayRows.push(this.action("退出铺满", () => this.windowCommand("unspan"), { id: "view-unspan" }));
    parts.push(this.section("显示屏", ...displayRows));

    // Sound.
    const sound = el("input", { type: "checkbox", id: "view-audio", checked: this.audioOn });
    const soundError = el("span", { className: "vt-error" });
    sound.addEventListener("change", async () => {
      soundError.textContent = "";
      const on = sound.checked;
      // In QXVell's own window the shell plays the sound; elsewhere the page's player starts
      // within the click (nothing awaited before it), where the browser lets a page make sound.
      const native = on && bridge.available() && (await this.startNativeSound());
      if (on && !native && !this.player.start()) {
        sound.checked = false;
        return;
      }
      const result = await call("/api/vell/audio", { id, on });
      if (!result.ok) {
        soundError.textContent = result.message;
        sound.checked = !on;
      }
      this.setAudio(sound.checked, true);
    });
    parts.push(this.section("声音", el("div", { className: "vt-row" }, el("label", {}, sound, " 听对方的声音"), soundError)));

    // Quick launch.
    // Kept across redraws of the menu: a loaded list stays.
    if (!this.appsBox) {
      this.appsBox = el("div", { className: "vt-apps", id: "view-apps" });
      this.appsNote = el("span", { className: "vt-error" });
    }
    const apps = this.appsBox;
    const appsNote = this.appsNote;
    const load = el("button", { className: "vt-item", id: "view-apps-load", textContent: "列出应用", onclick: () => busy(load, () => this.loadApps(apps, appsNote)) });
    parts.push(this.section("快速启动", el("div", { className: "vt-row" }, load, appsNote), apps));

    // Power.
    const power = (label, op, action, question) => this.action(label, async () => {
      this.note("");
      const ok = await confirmDialog(label, question, label, true);
      if (!ok) return { ok: true };
      const outcome = powerOutcome(label, op, await call("/api/vell/power", { id, op, action }));
      if (outcome.ok) this.note(outcome.text);
      return outcome;
    }, { dataset: { power: action || op } });
    parts.push(this.section("电源",
      power("重启", "power", "restart", "要重启 " + this.viewer.peerName + " 吗？它上面没保存的东西会丢。"),
      power("关机", "power", "shutdown", "要关掉 " + this.viewer.peerName + " 吗？关了以后要有人在那边开机。"),
      power("更新", "update", "", "让 " + this.viewer.peerName + " 更新到新版吗？更新时连接会断一会儿。")));

    // Taking over and resuming.
    parts.push(this.section("控制",
      this.action("接管（把正在控制它的人挤下去）", () => call("/api/vell/takeover", { id }), { id: "view-takeover" }),
      this.action("恢复连接", () => call("/api/vell/resume", {}), { id: "view-resume" }),
      this.controlRows()));

    // Controllers, full screen, quality.
    parts.push(this.section("手柄", el("div", { className: "vt-row" }, el("span", { className: "vt-note", id: "view-pads", textContent: "…" })),
      this.action("在对方装虚拟手柄", () => call("/api/vell/pad", { id, op: "install" }))));
    this.loadPads();
    parts.push(this.section("窗口",
      this.action("全屏 / 退出全屏", () => this.windowCommand("fullscreen"), { id: "view-fullscreen" })));
    parts.push(this.section("画质", this.qualityRow()));
    this.panel.replaceChildren(...parts);
  }

  async switchMonitor(index) {
    const result = await this.viewer.reopen({ monitor: index });
    if (result && !result.ok) this.note(result.message);
    this.renderMenu();
  }

  async screenWindow(index, label) {
    const result = await call("/api/app/screen-window", { action: "open", peer: this.viewer.peer, mon: index, label });
    if (!result.ok) this.note(result.message);
  }

  // The screen window of this device's display, when it has one.
  windowOf(index) {
    return this.screenWindows.find((w) => w && w.peer === this.viewer.peer && w.mon === index) || null;
  }

  // Every display but the one this window shows, each in a window of its own.
  async windowsForAll(monitors, current) {
    if (monitors.length === 0) return { ok: false, message: "对方还没报显示屏" };
    for (let index = 0; index < monitors.length; index += 1) {
      if (index === current) continue;
      const result = await call("/api/app/screen-window", { action: "open", peer: this.viewer.peer, mon: index, label: "显示屏 " + (index + 1) });
      if (!result.ok) return result;
    }
    return { ok: true };
  }

  // This window over all of this computer's monitors. Where they cannot share one window, it keeps
  // its own monitor and every other monitor gets a mirror window showing one more display of the
  // device, in order; monitors beyond the device's displays show nothing.
  async spanAll(monitors, current) {
    const result = await call("/api/app/window", { action: "span" });
    if (!result.ok) return result;
    const span = result.data.span;
    if (!span || !span.split) return { ok: true };
    const locals = Array.isArray(span.monitors) ? span.monitors : [];
    // The window's own monitor is the one its page starts on.
    let own = 0;
    locals.forEach((m, i) => {
      if (Math.abs(m.x) + Math.abs(m.y) < Math.abs(locals[own].x) + Math.abs(locals[own].y)) own = i;
    });
    const others = monitors.map((_, index) => index).filter((index) => index !== current);
    const cells = [];
    locals.forEach((_, local) => {
      if (local === own || others.length === 0) return;
      const mon = others.shift();
      cells.push({ local, peer: this.viewer.peer, mon, label: "显示屏 " + (mon + 1) });
    });
    const handed = await call("/api/app/mirror", { cells });
    if (handed.ok) {
      const kept = cells.map(({ peer, mon }) => ({ peer, mon }));
      const dropped = this.mirrored.filter((m) => !kept.some((k) => k.peer === m.peer && k.mon === m.mon));
      this.mirrored = dropped;
      this.releaseMirrored();
      this.mirrored = kept;
    }
    return handed;
  }

  // A command for this window; any but a span ends one, and with it the mirror windows' displays.
  async windowCommand(action) {
    const result = await call("/api/app/window", { action });
    if (result.ok && !result.data.span) this.releaseMirrored();
    return result;
  }

  releaseMirrored() {
    const handed = this.mirrored;
    this.mirrored = [];
    for (const { peer, mon } of handed) {
      if (this.screenWindows.some((w) => w && w.peer === peer && w.mon === mon)) continue;
      call("/api/vell/close", { id: peer, aux: mon });
    }
  }

  async loadApps(box, note) {
    note.textContent = "";
    box.replaceChildren(el("span", { className: "vt-note", textContent: "正在读取…" }));
    const result = await call("/api/vell/apps", { id: this.viewer.peer, req: { op: "list" } });
    const data = result.data.reply || result.data;
    const list = Array.isArray(data.apps) ? data.apps : [];
    if (!result.ok || data.ok === false || (data.error && list.length === 0)) {
      box.replaceChildren();
      note.textContent = result.message || clean(data.error) || "读不到应用";
      return;
    }
    if (list.length === 0) {
      box.replaceChildren(el("span", { className: "vt-note", textContent: "对方没有可以打开的应用" }));
      return;
    }
    box.replaceChildren(...list.map((app) => {
      const icon = app.icon ? el("img", { alt: "", src: "data:image/png;base64," + app.icon }) : el("span", { textContent: "▣" });
      const name = clean(app.name, 80);
      const button = el("button", { title: name, dataset: { app: String(app.id || "") } }, icon, el("span", { textContent: name }));
      button.addEventListener("click", () => busy(button, async () => {
        note.textContent = "";
        const launched = await call("/api/vell/apps", { id: this.viewer.peer, req: { op: "launch", id: app.id } });
        const reply = launched.data.reply || launched.data;
        if (!launched.ok || reply.ok === false) note.textContent = launched.message || clean(reply.error) || "打不开";
        else note.textContent = "";
        this.note(launched.ok && reply.ok !== false ? "已打开 " + name : "");
      }));
      return button;
    }));
  }

  async loadPads() {
    const result = await call("/api/pads", undefined, "GET");
    const node = this.panel.querySelector("#view-pads");
    if (!node) return;
    const pads = Array.isArray(result.data.pads) ? result.data.pads : [];
    node.textContent = result.ok ? (pads.length ? "已接 " + pads.length + " 个手柄，控制时转给对方" : "本机没有接手柄") : result.message;
  }

  // Frame rate and bit rate where the stream takes them.
  qualityRow() {
    const select = el("select", { id: "view-quality" },
      el("option", { value: "auto", textContent: "自动" }),
      el("option", { value: "smooth", textContent: "流畅（30 帧）" }),
      el("option", { value: "sharp", textContent: "清晰（高码率）" }));
    select.value = this.viewer.quality || "auto";
    select.addEventListener("change", async () => {
      this.viewer.quality = select.value;
      const result = await this.viewer.reopen();
      if (result && !result.ok) this.note(result.message);
    });
    return el("div", { className: "vt-row" }, select);
  }

  // Control of several devices at once from this keyboard and mouse: the devices whose sessions
  // are live, the pointer moved relatively at a speed; the way back is shown while it holds.
  controlRows() {
    const live = Array.isArray(this.viewer.liveSessions) ? this.viewer.liveSessions : [];
    const peers = [...new Set(live.filter((s) => s && s.state === "live").map((s) => String(s.peer)))];
    const boxes = peers.map((peer) => el("label", {},
      el("input", { type: "checkbox", value: peer, checked: this.controlled.includes(peer), className: "control-peer" }),
      " " + (peer === this.viewer.peer ? this.viewer.peerName : peer.slice(0, 8))));
    const relative = el("input", { type: "checkbox", id: "view-relative", checked: this.relative });
    const speed = el("input", { type: "range", min: "25", max: "400", step: "25", value: String(this.speed), id: "view-speed" });
    const error = el("span", { className: "vt-error" });
    const apply = el("button", { className: "vt-item", textContent: "一起控制", id: "view-control-many" });
    apply.addEventListener("click", () => busy(apply, async () => {
      error.textContent = "";
      const chosen = [...this.panel.querySelectorAll("input.control-peer")].filter((b) => b.checked).map((b) => b.value);
      this.relative = relative.checked;
      this.speed = Number(speed.value) || 100;
      const result = await call("/api/vell/control", { peers: chosen, relative: this.relative, speed: this.speed, keyboard: chosen.length > 0 });
      if (!result.ok) {
        error.textContent = result.message;
        return;
      }
      this.controlled = Array.isArray(result.data.peers) ? result.data.peers.map(String) : [];
      this.showRelease(this.relative && this.controlled.length > 0);
      this.viewer.controlConfirmed(this.controlled);
    }));
    return el("div", {},
      el("div", { className: "vt-row" }, ...boxes),
      el("div", { className: "vt-row" }, el("label", {}, relative, " 鼠标相对移动（游戏）"), el("label", {}, "速度 ", speed)),
      el("div", { className: "vt-row" }, apply, error));
  }

  showRelease(on) {
    this.releaseNote.hidden = !on;
    this.releaseNote.textContent = on ? "按 " + RELEASE_SHORTCUT + " 收回鼠标和键盘" : "";
  }

  controlReleased() {
    this.relative = false;
    this.showRelease(false);
  }
}
