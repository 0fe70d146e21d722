// The terminal window: terminals on one device, each an xterm.js emulator fed by "term-data" and
// typing through "/api/vell/term/input". The window's size sets the terminal's rows and columns.
import * as bridge from "../bridge.js";
import { clean } from "../kit.js";

const MAX_INPUT_CHUNK = 32768;

// Bytes of text as base64, the way the routes carry terminal data.
export function toBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export function fromBase64(text) {
  const binary = atob(String(text || ""));
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

// Typed text goes to the device in order: one request at a time, what was typed meanwhile
// joined into the next.
export class InputQueue {
  constructor(sendChunk) {
    this.sendChunk = sendChunk;
    this.waiting = "";
    this.busy = false;
  }

  push(text) {
    this.waiting += text;
    if (!this.busy) this.drain();
  }

  async drain() {
    this.busy = true;
    while (this.waiting) {
      const chunk = this.waiting.slice(0, MAX_INPUT_CHUNK);
      this.waiting = this.waiting.slice(chunk.length);
      await this.sendChunk(chunk);
    }
    this.busy = false;
  }
}

const THEME = {
  background: "#0b0e14", foreground: "#e8ecf4", cursor: "#e8ecf4", selectionBackground: "#3a4f7a",
};

class Tab {
  constructor(page, number) {
    this.page = page;
    this.number = number;
    this.tid = "";
    this.ended = false;
    this.node = document.createElement("div");
    this.node.className = "term-view";
    this.node.dataset.number = String(number);
    this.button = document.createElement("button");
    this.button.setAttribute("role", "tab");
    this.button.textContent = "终端 " + number;
    this.button.addEventListener("click", () => page.show(this));
    this.term = new window.Terminal({
      allowProposedApi: false, cursorBlink: true, fontSize: 14, scrollback: 5000, theme: THEME,
      fontFamily: "'DejaVu Sans Mono', 'WenQuanYi Micro Hei Mono', monospace",
    });
    this.fit = new window.FitAddon.FitAddon();
    this.term.loadAddon(this.fit);
    this.input = new InputQueue((chunk) => this.send(chunk));
    this.term.onData((text) => {
      if (this.tid && !this.ended) this.input.push(text);
    });
    this.term.onBinary((text) => {
      if (this.tid && !this.ended) this.input.push(text);
    });
    this.term.attachCustomKeyEventHandler((event) => this.key(event));
    this.term.onResize(({ cols, rows }) => this.resized(cols, rows));
    this.node.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      if (this.term.hasSelection()) this.copy();
      else this.paste();
    });
  }

  // Copy and paste on Ctrl+Shift+C / V: Ctrl+C itself is the terminal's interrupt.
  key(event) {
    if (event.type !== "keydown" || !event.ctrlKey || !event.shiftKey) return true;
    if (event.code === "KeyC") {
      this.copy();
      return false;
    }
    if (event.code === "KeyV") {
      this.paste();
      return false;
    }
    return true;
  }

  copy() {
    const text = this.term.getSelection();
    if (!text) return;
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).catch(() => this.copyByCommand(text));
    } else {
      this.copyByCommand(text);
    }
  }

  copyByCommand(text) {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
    this.term.focus();
  }

  async paste() {
    if (!navigator.clipboard || !navigator.clipboard.readText) {
      this.page.note("这里读不了剪贴板：请用 Shift+Insert 或鼠标中键粘贴");
      return;
    }
    try {
      const text = await navigator.clipboard.readText();
      if (text) this.term.paste(text);
    } catch (_) {
      this.page.note("这里读不了剪贴板：请用 Shift+Insert 或鼠标中键粘贴");
    }
  }

  async open() {
    this.fit.fit();
    const { data, status } = await this.page.call("/api/vell/term/open", { id: this.page.peer, cols: this.term.cols, rows: this.term.rows });
    if (!data || data.success !== true || !data.tid) {
      const why = clean(data && data.message) || (status === 0 ? "连不上 QXVell" : "打不开终端");
      this.end(why);
      return why;
    }
    this.tid = String(data.tid);
    this.node.dataset.tid = this.tid;
    this.button.dataset.tid = this.tid;
    this.term.focus();
    return "";
  }

  async send(chunk) {
    const { data } = await this.page.call("/api/vell/term/input", { tid: this.tid, data: toBase64(chunk) });
    if (data && data.success === false) this.page.note(clean(data.message) || "发不出去");
  }

  resized(cols, rows) {
    if (!this.tid || this.ended) return;
    this.page.call("/api/vell/term/resize", { tid: this.tid, cols, rows });
  }

  output(data) {
    this.term.write(fromBase64(data));
  }

  end(why, code) {
    if (this.ended) return;
    this.ended = true;
    this.button.classList.add("ended");
    this.node.dataset.ended = "1";
    const text = why ? why : typeof code === "number" && code >= 0 ? "已结束（" + code + "）" : "已结束";
    this.node.dataset.reason = text;
    this.term.write("\r\n\x1b[33m[" + text + "]\x1b[0m\r\n");
    this.page.note(why || "");
  }

  close() {
    if (this.tid && !this.ended) this.page.call("/api/vell/term/close", { tid: this.tid });
    this.term.dispose();
    this.node.remove();
    this.button.remove();
  }
}

export class TerminalPage {
  constructor(root, windowId, peer) {
    this.root = root;
    this.windowId = windowId;
    this.peer = peer;
    this.tabs = [];
    this.current = null;
    this.count = 0;
    this.stack = root.querySelector("#term-stack");
    this.tabRow = root.querySelector("#term-tabs");
    this.noteNode = root.querySelector("#term-note");
    root.querySelector("#term-new").addEventListener("click", () => this.add());
    bridge.on("term-data", (payload) => this.byTid(payload, (tab) => tab.output(payload.data)));
    bridge.on("term-exit", (payload) =>
      this.byTid(payload, (tab) => tab.end(clean(payload.error), Number(payload.code))));
    const refit = () => {
      if (this.current && !this.current.ended) this.current.fit.fit();
    };
    window.addEventListener("resize", refit);
    if (typeof ResizeObserver === "function") new ResizeObserver(refit).observe(this.stack);
  }

  // Calls of this window name it: the program ties its terminals to the window they are shown in.
  call(path, body) {
    return bridge.api("POST", path, body, undefined, this.windowId);
  }

  note(text) {
    this.noteNode.textContent = text;
    this.noteNode.title = text;
  }

  byTid(payload, fn) {
    if (!payload || typeof payload.tid !== "string") return;
    const tab = this.tabs.find((t) => t.tid === payload.tid);
    if (tab) fn(tab);
  }

  async start() {
    if (typeof window.Terminal !== "function" || !window.FitAddon) {
      this.note("缺少终端组件（xterm.js）：请重新安装 QXVell");
      return;
    }
    if (!this.peer) {
      this.note("没有指定设备");
      return;
    }
    await this.add();
  }

  // Another terminal on the same device; the device's own limit answers when there are too many.
  async add() {
    this.count += 1;
    const tab = new Tab(this, this.count);
    this.tabs.push(tab);
    this.tabRow.append(tab.button);
    this.stack.append(tab.node);
    tab.term.open(tab.node);
    this.show(tab);
    const why = await tab.open();
    if (!why) this.note("");
    return tab;
  }

  show(tab) {
    this.current = tab;
    for (const t of this.tabs) {
      t.node.hidden = t !== tab;
      t.button.setAttribute("aria-selected", t === tab ? "true" : "false");
    }
    if (!tab.ended) tab.fit.fit();
    tab.term.focus();
  }
}
