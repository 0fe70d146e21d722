// The device list: this account's devices, guests and LAN peers, this device's pairing code, a LAN
// scan and pairing by code. A row opens the viewer or sends files.
import * as bridge from "./bridge.js";

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children) node.append(child);
  return node;
}

export class Devices {
  constructor(root, { open, sendFiles }) {
    this.root = root;
    this.open = open;
    this.sendFiles = sendFiles;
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
    await Promise.all([this.refreshAccount(), this.refreshGuests(), this.refreshLan()]);
  }

  async refreshAccount() {
    const { data } = await bridge.get("/api/vell/devices");
    const list = Array.isArray(data.devices) ? data.devices : [];
    this.accountList.replaceChildren();
    for (const d of list) {
      if (!d || typeof d !== "object" || d.self) continue;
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
      const reply = await bridge.postJSON("/api/lan/connect", { id, code: code.value.trim(), remember: true });
      status.textContent = reply.data.success ? "已配对" : String(reply.data.message || "配对失败");
      if (reply.data.success) await this.refreshGuests();
    });
    const row = el("li", { className: "scan-row" }, el("span", { className: "name" }), code, pair, status);
    row.dataset.id = id;
    return row;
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
