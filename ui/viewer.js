// The viewer: one remote screen at a time. State, path and errors come from "vell-sessions";
// pictures and input go over the media WebSocket whose port and token are in the app state.
import * as bridge from "./bridge.js";
import { parseMessage, parseVideo, slotMessage, VideoPath } from "./media.js";
import { DrawPath } from "./draw.js";
import { NativeVideo } from "./native.js";
import * as input from "./input.js";
import { Bar } from "./viewer/bar.js";
import { ViewerTools } from "./viewer/tools.js";

const STATS_WINDOW_MS = 1000;

export class Viewer {
  constructor(root) {
    this.root = root;
    this.canvas = root.querySelector("#screen");
    this.cursor = root.querySelector("#cursor");
    this.status = root.querySelector("#view-state");
    this.rtt = root.querySelector("#view-rtt");
    this.stats = root.querySelector("#view-stats");
    this.controlSwitch = root.querySelector("#control");
    this.drawSwitch = root.querySelector("#draw-mode");
    this.title = root.querySelector("#view-title");
    this.peer = "";
    this.peerName = "";
    this.monitor = 0;
    this.quality = "auto";
    this.liveSessions = [];
    this.slot = -1;
    this.ws = null;
    this.wsInfo = null;
    this.retry = 0;
    this.controlOn = false;
    this.cursorShapes = new Map();
    this.video = new VideoPath(
      this.canvas,
      (stamp, arrivedAt) => this.videoPainted(stamp, arrivedAt),
      (text) => this.note("解码出错：" + text),
    );
    this.draw = null;
    this.frames = [];
    this.latencies = [];
    this.dropped = 0;
    this.lastKeyAsk = 0;
    this.keyAsked = false;
    this.lastState = "";
    this.bar = new Bar(root);
    // Where the shell offers it, its own decoder shows the picture behind the canvas.
    this.native = new NativeVideo(
      this.canvas,
      root.querySelector("#stage"),
      () => this.nativeSlot(),
      (shown) => this.nativeShown(shown),
      (fps, decodeMs) => this.showStats(fps, decodeMs),
    );
    this.input = input.attach(this.canvas, (bytes) => this.sendUp(bytes), () => this.controlOn);
    this.tools = new ViewerTools(this, root);
    // Scripts of the developer endpoint (the window tests) reach the viewer here.
    window.qxvellViewer = this;
    bridge.on("vell-sessions", (list) => this.sessions(list));
    bridge.on("vell-ws", () => this.claim());
    this.controlSwitch.addEventListener("change", () => this.setControl(this.controlSwitch.checked));
    this.drawSwitch.addEventListener("change", () => this.reopen());
    root.querySelector("#view-close").addEventListener("click", () => this.close());
    // The keyboard's focus for the picture is the input field laid over it.
    this.input.field.addEventListener("blur", () => this.releaseAll());
    window.addEventListener("blur", () => this.releaseAll());
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) this.releaseAll();
    });
  }

  note(text, stale = false) {
    this.bar.status(text, stale);
  }

  streamConfig() {
    const config = {
      render: this.drawSwitch.checked ? "draw" : "video",
      drawVideo: false,
      codec: "h264",
      ack: true,
      fps: 60,
      focus: true,
    };
    if (this.monitor > 0 || this.monitorChosen) config.monitor = this.monitor;
    if (this.quality === "smooth") config.fps = 30;
    if (this.quality === "sharp") config.bitrate = 20000;
    return config;
  }

  async open(peer, name) {
    if (this.peer && this.peer !== peer) await this.close();
    if (this.peer !== peer) {
      this.monitor = 0;
      this.monitorChosen = false;
    }
    this.peer = peer;
    this.peerName = name || peer;
    this.title.textContent = this.peerName;
    this.title.title = this.peerName;
    this.root.hidden = false;
    this.lastState = "";
    this.clearStats();
    this.note("正在连接…");
    const { data } = await bridge.postJSON("/api/vell/open", { id: peer, config: this.streamConfig() });
    if (!data.success) {
      this.note(data.message || "打不开这台设备");
      return;
    }
    this.setSlot(data.slot);
    await this.connect();
    // A session that was already there sends no event until it changes: read where it stands.
    await this.readSessions();
    this.tools.opened();
  }

  async readSessions() {
    const { data } = await bridge.get("/api/vell/sessions");
    if (data && Array.isArray(data.sessions)) this.sessions(data.sessions);
  }

  // The same device with other stream settings (another display, another quality).
  async reopen(change) {
    if (!this.peer) return { ok: false, message: "没有打开设备" };
    if (change && typeof change.monitor === "number") {
      this.monitor = change.monitor;
      this.monitorChosen = true;
    }
    this.draw = null;
    this.video.reset();
    const { data } = await bridge.postJSON("/api/vell/open", { id: this.peer, config: this.streamConfig() });
    if (data.success) this.setSlot(data.slot);
    this.claim();
    return data.success ? { ok: true } : { ok: false, message: data.message || "没有成功" };
  }

  // The devices the core says this keyboard and mouse control now.
  controlConfirmed(peers) {
    this.controlOn = peers.includes(this.peer);
    this.controlSwitch.checked = this.controlOn;
    this.controlSwitch.dataset.on = this.controlOn ? "1" : "0";
  }

  setSlot(slot) {
    if (slot !== this.slot) {
      this.lastState = "";
      this.slot = slot;
      this.draw = null;
      this.video.reset();
      this.tools.slotChanged();
    }
    this.native.update();
  }

  async close() {
    const peer = this.peer;
    if (this.controlOn) await this.setControl(false);
    this.peer = "";
    this.slot = -1;
    this.root.hidden = true;
    this.video.reset();
    this.draw = null;
    this.clearStats();
    this.tools.closed();
    this.native.update();
    if (peer) await bridge.postJSON("/api/vell/close", { id: peer });
  }

  sessions(list) {
    if (Array.isArray(list)) this.liveSessions = list;
    if (!Array.isArray(list) || this.slot < 0) return;
    const mine = list.find((s) => s && s.slot === this.slot);
    if (!mine) {
      // The session is gone: nothing of it stands any more.
      if (this.lastState) {
        this.note("已断开", true);
        this.clearStats();
        this.lastState = "closed";
        this.native.update();
      }
      return;
    }
    this.session = mine;
    this.note(...sessionText(mine));
    if (mine.state !== "live") this.clearStats();
    else if (typeof mine.rtt === "number" && mine.rtt > 0) this.bar.rtt(mine.rtt);
    // A session that (re)became live needs a key frame for this page.
    if (mine.state === "live" && this.lastState !== "live") this.claim();
    this.lastState = mine.state;
    this.native.update();
    this.tools.session(mine);
  }

  // The slot the shell is to show now: a live video session in a shown viewer. Draw batches are
  // the page's to paint, so their slot is left out and its surface goes.
  nativeSlot() {
    const video = !this.draw && !this.drawSwitch.checked;
    return this.slot >= 0 && !this.root.hidden && this.lastState === "live" && video ? this.slot : -1;
  }

  // Once the surface shows pictures the page's own decoder has nothing more to do; when it stops,
  // whole frames come to the page again, from the next key frame on.
  nativeShown(shown) {
    this.video.reset();
    if (!shown && !this.draw && this.slot >= 0 && this.lastState === "live") this.claim();
  }

  async connect() {
    if (this.ws && this.ws.readyState <= 1) {
      this.claim();
      return;
    }
    const { data } = await bridge.get("/api/app/state");
    const ws = data && data.ws;
    if (!ws || !ws.port || !ws.token) {
      this.note("拿不到画面通道");
      return;
    }
    this.wsInfo = ws;
    const socket = new WebSocket("ws://127.0.0.1:" + ws.port + "/vell?token=" + ws.token);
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
      this.clearStats();
      this.video.reset();
      this.draw = null;
      if (!this.peer) return;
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

  // Takes the slot for this window and asks for a key frame.
  claim() {
    if (this.slot < 0) return;
    this.lastKeyAsk = performance.now();
    this.keyAsked = true;
    this.sendUp(this.slotBytes(17));
  }

  message(buffer) {
    const arrivedAt = performance.now();
    let msg;
    try {
      msg = parseMessage(buffer);
    } catch (_) {
      msg = null;
    }
    if (!msg || msg.slot !== this.slot) return;
    try {
      switch (msg.kind) {
        case 18: return this.videoMessage(msg.body, arrivedAt);
        case 19: return this.cursorMove(msg.body);
        case 20: return this.cursorImage(msg.body);
        case 81: return this.pong(msg.body);
        case 23: return this.tools.audio(msg.body);
        case 120: return this.drawMessage(msg.body, arrivedAt);
        default: return undefined;
      }
    } catch (error) {
      console.error("media message", msg.kind, error);
    }
  }

  videoMessage(body, arrivedAt) {
    const video = parseVideo(body);
    if (!video) return;
    if (this.draw) {
      this.draw = null;
      this.native.update();
    }
    if (video.native) return this.noticed(video);
    if (this.video.push(video, arrivedAt)) {
      if (video.key) this.keyAsked = false;
      return;
    }
    // Nothing decodes before the next key frame: ask once, and again only when none came.
    this.dropped += 1;
    this.stats.dataset.skips = String(this.video.skips);
    if (!this.keyAsked || performance.now() - this.lastKeyAsk > 1000) this.claim();
  }

  // A frame the shell's surface took (and acknowledges): only its size matters here, for the
  // canvas the picture shows through.
  noticed(video) {
    this.stats.dataset.notices = String((Number(this.stats.dataset.notices) || 0) + 1);
    // The page's decoder missed this frame: what it holds would decode wrongly.
    if (this.video.decoder) this.video.reset();
    this.keyAsked = false;
    if (video.width > 0 && video.height > 0 && (this.canvas.width !== video.width || this.canvas.height !== video.height)) {
      this.canvas.width = video.width;
      this.canvas.height = video.height;
    }
  }

  videoPainted(stamp, arrivedAt) {
    const stampBytes = new Uint8Array(4);
    new DataView(stampBytes.buffer).setUint32(0, stamp);
    this.sendUp(this.slotBytes(21, stampBytes));
    this.frameShown(arrivedAt);
  }

  drawMessage(body, arrivedAt) {
    if (!this.draw) {
      this.video.reset();
      this.draw = new DrawPath(this.canvas, this.slot, (bytes) => this.sendUp(bytes));
      this.native.update();
    }
    this.draw.push(body, arrivedAt, (_batch, at) => this.frameShown(at));
  }

  // Frame rate and the time from a message's arrival to its picture on the canvas, over the last second.
  frameShown(arrivedAt) {
    const now = performance.now();
    this.frames.push(now);
    if (typeof arrivedAt === "number") this.latencies.push(now - arrivedAt);
    while (this.frames.length > 0 && now - this.frames[0] > STATS_WINDOW_MS) this.frames.shift();
    if (this.latencies.length > this.frames.length) this.latencies.splice(0, this.latencies.length - this.frames.length);
    const mean = this.latencies.length ? this.latencies.reduce((a, b) => a + b, 0) / this.latencies.length : 0;
    this.stats.dataset.painted = String((Number(this.stats.dataset.painted) || 0) + 1);
    this.showStats(this.frames.length, mean);
  }

  // Frames a second and delay: the page's own painting, or the shell's surface while it shows.
  showStats(fps, delay) {
    const rate = Math.round(fps);
    this.stats.dataset.fps = String(rate);
    this.stats.dataset.latency = delay.toFixed(2);
    this.bar.stats(rate + " 帧/秒，延迟 " + delay.toFixed(0) + " 毫秒");
  }

  // The figures describe a picture that is no longer coming.
  clearStats() {
    this.frames = [];
    this.latencies = [];
    delete this.stats.dataset.fps;
    delete this.stats.dataset.latency;
    this.bar.clearFigures();
  }

  cursorMove(body) {
    if (body.length < 9) return;
    const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
    const x = view.getUint16(0) / 65535;
    const y = view.getUint16(2) / 65535;
    const visible = body[4] === 1;
    const shape = view.getUint32(5);
    const image = this.cursorShapes.get(shape);
    this.cursor.hidden = !visible || !image;
    if (!image) return;
    const rect = this.canvas.getBoundingClientRect();
    const parent = this.cursor.offsetParent ? this.cursor.offsetParent.getBoundingClientRect() : { left: 0, top: 0 };
    const scale = this.canvas.width > 0 ? rect.width / this.canvas.width : 1;
    this.cursor.style.left = rect.left - parent.left + x * rect.width - image.hotX * scale + "px";
    this.cursor.style.top = rect.top - parent.top + y * rect.height - image.hotY * scale + "px";
    this.cursor.style.width = image.width * scale + "px";
    this.cursor.style.height = image.height * scale + "px";
    if (this.cursor.dataset.shape !== String(shape)) {
      this.cursor.dataset.shape = String(shape);
      this.cursor.src = image.url;
    }
  }

  cursorImage(body) {
    if (body.length < 12) return;
    const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
    const shape = view.getUint32(0);
    const width = view.getUint16(4);
    const height = view.getUint16(6);
    const hotX = view.getUint16(8);
    const hotY = view.getUint16(10);
    if (width < 1 || height < 1 || width > 256 || height > 256 || body.length < 12 + width * height * 4) return;
    const rgba = new Uint8ClampedArray(width * height * 4);
    for (let i = 0; i < width * height; i += 1) {
      rgba[4 * i] = body[12 + 4 * i + 2];
      rgba[4 * i + 1] = body[12 + 4 * i + 1];
      rgba[4 * i + 2] = body[12 + 4 * i];
      rgba[4 * i + 3] = body[12 + 4 * i + 3];
    }
    const scratch = document.createElement("canvas");
    scratch.width = width;
    scratch.height = height;
    scratch.getContext("2d").putImageData(new ImageData(rgba, width, height), 0, 0);
    if (this.cursorShapes.size > 64) this.cursorShapes.clear();
    this.cursorShapes.set(shape, { width, height, hotX, hotY, url: scratch.toDataURL() });
  }

  pong(body) {
    if (body.length < 4) return;
    const ms = new DataView(body.buffer, body.byteOffset, body.byteLength).getUint32(0);
    if (this.lastState === "live") this.bar.rtt(ms);
  }

  async setControl(on) {
    if (!on) this.releaseAll();
    this.controlOn = false;
    const peers = on && this.peer ? [this.peer] : [];
    const { data } = await bridge.postJSON("/api/vell/control", { peers });
    this.controlOn = on && Array.isArray(data.peers) && data.peers.includes(this.peer);
    // The switch shows what the core confirmed, not only what was clicked.
    this.controlSwitch.checked = this.controlOn;
    this.controlSwitch.dataset.on = this.controlOn ? "1" : "0";
    if (this.controlOn) this.canvas.focus({ preventScroll: true });
  }

  releaseAll() {
    if (this.input.forgetKeys) this.input.forgetKeys();
    if (this.slot >= 0) this.sendUp(input.releaseAll());
  }
}

// What the bar says of a session: where it stands, and no route or error of another state beside
// it. The second value marks text about a link that is not there.
export function sessionText(session) {
  const error = session.error ? String(session.error) : "";
  if (session.state === "live") return ["已连接" + (session.path ? "（" + session.path + "）" : ""), false];
  if (session.state === "closed") return [error ? "已断开：" + error : "已断开", true];
  if (error) return ["连不上：" + error + "，正在重试…", true];
  return ["正在连接…", true];
}
