// The device list: this account's devices, guests and LAN peers, this device's pairing code, a LAN
// scan and pairing by code. A row opens the viewer or sends files.
import * as bridge from "./bridge.js";

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children) node.append(child);
  return node;
}

// How long a pairing may take before the page stops waiting for its session.
const PAIR_WAIT_MS = 30000;

// What a pairing attempt came to, from its session's entry in the session list: {done, text}.
// Not done while the session is still dialling without an error.
export function pairingOutcome(session) {
  if (!session || typeof session !== "object") return { done: false, text: "正在配对…" };
  if (session.state === "live") return { done: true, ok: true, text: "已配对" };
  const error = typeof session.error === "string" ? session.error : "";
  if (error) return { done: true, ok: false, text: error };
  if (session.state === "closed") return { done: true, ok: false, text: "连不上对方" };
  return { done: false, text: "正在配对…" };
}

export class Devices {
  constructor(root, { open, sendFiles }) {
    this.root = root;
    this.open = open;
    this.sendFiles = sendFiles;
    // Device id to the name the user knows it by: the account's name, or the one from pairing.
    this.names = new Map();
    this.nameField = root.querySelector("#device-name");
    root.querySelector("#device-name-save").addEventListener("click", () => this.saveName());
    this.accountList = root.querySelector("#account-devices");
    this.guestList = root.querySelector("#guest-devices");
    this.scanList = root.querySelector("#scan-devices");
    this.code = root.querySelector("#lan-code");
    this.note = root.querySelector("#devices-note");
    root.querySelector("#scan").addEventListener("click", () => this.scan());
    bridge.on("vell-devices", () => this.refreshAccount());
    bridge.on("vell-guests", (list) => this.renderGuests(list));
    bridge.on("lan", () => this.refreshLan());
    bridge.on("lan-scan", () => this.refreshScan());
  }

  async refresh() {
    await Promise.all([this.refreshAccount(), this.refreshGuests(), this.refreshLan(), this.refreshName()]);
  }

  nameOf(id) {
    return this.names.get(id) || "";
  }

  async refreshName() {
    const { data } = await bridge.get("/api/settings");
    if (document.activeElement !== this.nameField) this.nameField.value = String(data.deviceName || "");
  }

  async saveName() {
    const { data } = await bridge.postJSON("/api/settings", { deviceName: this.nameField.value });
    this.nameField.value = String(data.deviceName || "");
  }

  async refreshAccount() {
    const { data } = await bridge.get("/api/vell/devices");
    const list = Array.isArray(data.devices) ? data.devices : [];
    this.accountList.replaceChildren();
    for (const d of list) {
      if (!d || typeof d !== "object" || d.self) continue;
      if (d.name) this.names.set(String(d.id || ""), String(d.name));
      this.accountList.append(this.row(String(d.id || ""), String(d.name || d.id || ""), d.online ? "在线" : "离线", !!d.online));
    }
  }

  async refreshGuests() {
    const { data } = await bridge.get("/api/vell/guests");
    this.renderGuests(data.guests);
  }

  renderGuests(list) {
    if (!Array.isArray(list)) return;
    this.guestList.replaceChildren();
    for (const g of list) {
      if (!g || typeof g !== "object") continue;
      if (g.name) this.names.set(String(g.id || ""), String(g.name));
      this.guestList.append(this.row(String(g.id || ""), String(g.name || g.id || ""), g.lan ? "局域网" : "临时", true));
    }
  }

  async refreshLan() {
    const { data } = await bridge.get("/api/lan");
    this.code.textContent = data.code ? String(data.code) : "—";
  }

  async scan() {
    this.note.textContent = "正在找局域网里的设备…";
    await bridge.postJSON("/api/lan/scan", {});
    const due = performance.now() + 10000;
    while (performance.now() < due) {
      await new Promise((r) => setTimeout(r, 300));
      const scanning = await this.refreshScan();
      if (!scanning) break;
    }
    this.note.textContent = "";
  }

  async refreshScan() {
    const { data } = await bridge.get("/api/lan/devices");
    const list = Array.isArray(data.devices) ? data.devices : [];
    // Rows stay while their device does, so that a code being typed survives the next poll.
    // Rows are never moved in the document: moving one would take the focus from its code field.
    const kept = new Map([...this.scanList.children].map((row) => [row.dataset.id, row]));
    const seen = new Set();
    for (const d of list) {
      if (!d || typeof d !== "object") continue;
      const id = String(d.id || "");
      seen.add(id);
      let row = kept.get(id);
      if (!row) {
        row = this.scanRow(id);
        this.scanList.append(row);
      }
      row.querySelector(".name").textContent = String(d.name || id);
    }
    for (const [id, row] of kept) if (!seen.has(id)) row.remove();
    return !!data.scanning;
  }

  scanRow(id) {
    const code = el("input", { className: "pair-code", placeholder: "对方的配对码", autocomplete: "off" });
    const pair = el("button", { className: "pair", textContent: "配对" });
    const status = el("span", { className: "pair-note" });
    pair.addEventListener("click", async () => {
      status.textContent = "正在配对…";
      status.dataset.outcome = "";
      const reply = await bridge.postJSON("/api/lan/connect", { id, code: code.value.trim(), remember: true });
      if (!reply.data.success) {
        status.textContent = String(reply.data.message || "配对失败");
        status.dataset.outcome = "failed";
        return;
      }
      // The attempt is only registered now: its session says how it ends.
      const outcome = await this.awaitPairing(id);
      status.textContent = outcome.text;
      status.dataset.outcome = outcome.ok ? "paired" : "failed";
      await this.refreshGuests();
    });
    const row = el("li", { className: "scan-row" }, el("span", { className: "name" }), code, pair, status);
    row.dataset.id = id;
    return row;
  }

  async awaitPairing(id) {
    const due = performance.now() + PAIR_WAIT_MS;
    while (performance.now() < due) {
      const { data } = await bridge.get("/api/vell/sessions");
      const list = Array.isArray(data.sessions) ? data.sessions : [];
      const outcome = pairingOutcome(list.find((s) => s && s.peer === id));
      if (outcome.done) return outcome;
      await new Promise((r) => setTimeout(r, 300));
    }
    return { done: true, ok: false, text: "连不上对方" };
  }

  row(id, name, state, online) {
    const open = el("button", { className: "open", textContent: "打开", disabled: !online });
    open.addEventListener("click", () => this.open(id, name));
    const send = el("button", { className: "send", textContent: "发送文件", disabled: !online });
    send.addEventListener("click", () => this.sendFiles([id]));
    const row = el("li", { className: "device" }, el("span", { className: "name", textContent: name }), el("span", { className: "state", textContent: state }), open, send);
    row.dataset.id = id;
    return row;
  }
}
