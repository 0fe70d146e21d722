// The devices section: this account's devices (open, send files, wake the ones asleep), devices
// reached over the LAN or as a guest by device code and access password, the hosts paired with
// before (kept across restarts), and a LAN scan with pairing by code.
import * as kit from "../kit.js";

const { el } = kit;

// How long a pairing may take before the page stops waiting for its session: a handshake on a busy
// machine may take a minute, and a session that could not reach the other device dials again.
const PAIR_WAIT_MS = 120000;
// How long a wake request waits for the services' word on helpers.
const WAKE_WAIT_MS = 20000;

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (value) => (typeof value === "string" ? value : value === undefined || value === null ? "" : String(value));

// What a pairing attempt came to, from its session's entry in the session list: {done, ok, text}.
// Not done while the session still dials: one that failed but dials again by itself (a
// device out of reach for a moment) may pair yet; a halted one waits for the user.
export function pairingOutcome(session) {
  if (!session || typeof session !== "object") return { done: false, text: "正在配对…" };
  if (session.state === "live") return { done: true, ok: true, text: "已配对" };
  const error = typeof session.error === "string" ? session.error : "";
  // A refused code is final whatever the session does next: dialling again cannot make it right.
  const refused = /^(连接码不对|连接码错太多次|要重新输)/.test(error);
  if (error && (session.halted || refused || session.state === "closed")) return { done: true, ok: false, text: error };
  if (session.state === "closed") return { done: true, ok: false, text: "连不上对方" };
  if (error) return { done: false, text: `${error}，正在重试…` };
  return { done: false, text: "正在配对…" };
}

// Rows whose names are alike get a second line that tells them apart: the start of their id,
// and what else the row knows (system, address). Returns id -> distinguishing text.
export function distinguish(rows) {
  const counts = new Map();
  for (const r of rows) counts.set(r.name, (counts.get(r.name) || 0) + 1);
  const out = new Map();
  for (const r of rows) {
    if (counts.get(r.name) < 2) continue;
    const parts = [r.detail, `编号 ${r.id.slice(0, 6)}`].filter(Boolean);
    out.set(r.id, parts.join(" · "));
  }
  return out;
}

// The words for a wake answer of the services ("vell-wake").
export function wakeText(message) {
  if (!message || typeof message !== "object") return "";
  if (message.t === "wake_ok") return `已请 ${Number(message.helpers) || 1} 台同网络的设备叫醒它，稍等一会儿`;
  if (message.reason === "no_helper") return "同一个网络里没有在线的设备能帮忙叫醒它";
  return "没叫醒：" + (kit.clean(message.reason) || "原因不明");
}

class DevicesSection {
  constructor(root, ctx) {
    this.ctx = ctx || {};
    this.names = new Map();
    // LAN hosts paired with in this run (their credential may not be kept as known).
    this.pairedNow = new Set();
    this.known = [];
    this.guests = [];
    // The device last asked to wake, and what became of each wake.
    this.wakeId = "";
    this.wakeState = new Map();
    this.wakeTimer = 0;

    this.accountList = el("div", { id: "account-devices", className: "rows" });
    this.guestList = el("div", { id: "guest-devices", className: "rows" });
    this.scanList = el("div", { id: "scan-devices", className: "rows" });
    this.scanButton = el("button", { id: "scan", textContent: "扫描", type: "button" });
    this.scanNote = el("span", { id: "devices-note", className: "muted" });
    this.scanButton.addEventListener("click", () => this.scan());

    const guestForm = kit.form(
      [
        { name: "code", label: "设备码", placeholder: "9 位数字", id: "guest-code", maxLength: 20 },
        { name: "password", label: "访问密码", placeholder: "对方屏幕上的访问密码", id: "guest-password", maxLength: 64 },
      ],
      (values) => this.connectGuest(values),
      { submitText: "连接", id: "guest-connect" },
    );
    this.guestForm = guestForm;

    // Before the transfers card the page keeps in this section.
    root.prepend(
      kit.section("我的设备", this.accountList),
      kit.section("局域网与临时设备", this.guestList),
      kit.section("用设备码连接", el("p", { className: "muted", textContent: "连别人的设备：填对方“本机”页上的设备码和访问密码。" }), guestForm),
      kit.section("局域网扫描", el("div", { className: "form-actions" }, this.scanButton, this.scanNote), this.scanList),
    );

    kit.on("vell-devices", () => this.refreshAccount());
    kit.on("vell-guests", (list) => this.renderGuests(list));
    kit.on("lan", (status) => this.takeLan(status));
    kit.on("lan-scan", () => this.refreshScan());
    kit.on("vell-wake", (message) => this.wakeAnswer(message));
    kit.on("vell-sessions", () => this.refreshAccount());
    // A file another device sent to this one has arrived.
    kit.on("agent-file", (event) => {
      if (!event || typeof event !== "object") return;
      const name = kit.clean(String(event.path || "").split("/").pop(), 120);
      const from = this.nameOf(text(event.peer));
      kit.toast(`收到文件：${name}` + (from ? `（来自 ${from}）` : ""));
    });
    this.transferActions();
  }

  // The transfers card the page keeps here: the receive folder, and clearing what has ended.
  transferActions() {
    const heading = document.querySelector("#files h2");
    if (!heading) return;
    const folder = el("button", { type: "button", id: "open-receive-folder", textContent: "打开接收文件夹" });
    const clear = el("button", { type: "button", id: "transfers-clear", textContent: "清除已结束的" });
    folder.addEventListener("click", async () => kit.shown(folder, await kit.busy(folder, kit.post("/api/app/open-folder", {}))));
    clear.addEventListener("click", async () => {
      const reply = await kit.busy(clear, kit.post("/api/files/clear", {}));
      if (kit.shown(clear, reply) && this.ctx.files && typeof this.ctx.files.refresh === "function") this.ctx.files.refresh();
    });
    heading.append(" ", folder, " ", clear);
  }

  nameOf(id) {
    return this.names.get(id) || "";
  }

  async refresh() {
    await Promise.all([this.refreshLan(), this.refreshAccount(), this.refreshGuests()]);
  }

  // ---- Account devices ----

  async refreshAccount() {
    const reply = await kit.get("/api/vell/devices");
    if (!reply.ok) {
      kit.failure(this.accountList, reply.message);
      return;
    }
    kit.failure(this.accountList, "");
    const list = (Array.isArray(reply.data.devices) ? reply.data.devices : []).filter((d) => d && typeof d === "object" && !d.self);
    const rows = list.map((d) => ({ id: text(d.id), name: kit.clean(d.name || d.id, 80), detail: kit.clean(d.os, 40), d }));
    const apart = distinguish(rows);
    for (const r of rows) this.names.set(r.id, r.name);
    kit.list(this.accountList, rows, (r) => this.accountRow(r, apart.get(r.id)), "这个账号下还没有别的设备");
  }

  accountRow({ id, name, d }, apart) {
    const online = !!d.online;
    const wake = d.wake && typeof d.wake === "object" ? d.wake : null;
    const state = el("span", { className: "badge state" + (online ? " ok" : ""), textContent: online ? "在线" : "离线" });
    const badges = [state];
    if (online && d.path) badges.push(kit.badge(text(d.path)));
    const actions = [];
    if (online) {
      actions.push({ text: "打开", className: "open", onClick: () => this.ctx.open && this.ctx.open(id, name) });
      actions.push({ text: "发送文件", className: "send", onClick: () => this.ctx.sendFiles && this.ctx.sendFiles([id]) });
    } else if (wake && wake.can) {
      actions.push({ text: "唤醒", className: "wake", onClick: (button) => this.wake(id, button) });
    }
    const node = kit.row({ title: el("span", { className: "name", textContent: name }), subtitle: apart, badges, actions, id });
    node.classList.add("device");
    const woken = this.wakeState.get(id);
    if (woken && !online) node.append(this.wakeNote(woken));
    return node;
  }

  wakeNote({ text: words, outcome }) {
    return el("span", { className: "wake-note muted", textContent: words, dataset: { outcome: outcome || "" } });
  }

  // Shows what became of a wake on its row, which the list may have drawn anew meanwhile.
  showWake(id, state) {
    this.wakeState.set(id, state);
    const row = [...this.accountList.querySelectorAll(".row")].find((r) => r.dataset.id === id);
    if (!row) return;
    row.querySelector(".wake-note")?.remove();
    row.append(this.wakeNote(state));
  }

  async wake(id, button) {
    // The services may answer before the route does: the answer is taken for this device from now.
    this.wakeId = id;
    this.wakeState.delete(id);
    const reply = await kit.busy(button, kit.post("/api/vell/wake", { id }));
    if (!kit.shown(button, reply)) {
      this.wakeId = "";
      return;
    }
    if (this.wakeState.has(id)) return;
    this.showWake(id, { text: reply.data.asked || reply.data.direct ? "已发出开机信号…" : "没能发出开机信号", outcome: "" });
    clearTimeout(this.wakeTimer);
    this.wakeTimer = setTimeout(() => {
      const state = this.wakeState.get(id);
      if (state && !state.outcome) this.showWake(id, { text: "开机信号已发出，没有听到回音", outcome: "" });
    }, WAKE_WAIT_MS);
  }

  wakeAnswer(message) {
    if (!this.wakeId) return;
    clearTimeout(this.wakeTimer);
    this.showWake(this.wakeId, { text: wakeText(message), outcome: message && message.t === "wake_ok" ? "ok" : "failed" });
  }

  // ---- LAN and guests ----

  async refreshLan() {
    const reply = await kit.get("/api/lan");
    if (reply.ok) this.takeLan(reply.data);
  }

  takeLan(status) {
    if (!status || typeof status !== "object") return;
    this.known = (Array.isArray(status.known) ? status.known : []).filter((k) => k && typeof k === "object");
    this.renderGuests(this.guests);
  }

  async refreshGuests() {
    const reply = await kit.get("/api/vell/guests");
    if (!reply.ok) {
      kit.failure(this.guestList, reply.message);
      return;
    }
    kit.failure(this.guestList, "");
    this.renderGuests(reply.data.guests);
  }

  isPaired(id) {
    return this.pairedNow.has(id) || this.known.some((k) => text(k.id) === id);
  }

  renderGuests(list) {
    if (!Array.isArray(list)) return;
    this.guests = list.filter((g) => g && typeof g === "object");
    const now = Date.now() / 1000;
    const rows = new Map();
    for (const g of this.guests) {
      const id = text(g.id);
      rows.set(id, { id, name: kit.clean(g.name || id, 80), lan: !!g.lan, code: text(g.code), expires: Number(g.expires_at) || 0, registered: true });
    }
    // Hosts paired with before: listed after a restart too, opened again without a code.
    for (const k of this.known) {
      const id = text(k.id);
      if (!rows.has(id)) rows.set(id, { id, name: kit.clean(k.name || id, 80), lan: true, code: "", expires: 0, registered: false });
    }
    const all = [...rows.values()];
    const apart = distinguish(all.map((r) => ({ ...r, detail: r.lan ? "局域网" : r.code ? `设备码 ${r.code}` : "" })));
    for (const r of all) this.names.set(r.id, r.name);
    kit.list(this.guestList, all, (r) => this.guestRow(r, apart.get(r.id), now), "还没有局域网或临时设备");
  }

  guestRow(r, apart, now) {
    const expired = r.expires > 0 && r.expires <= now;
    // A LAN host is opened only once paired; a guest grant only while it holds.
    const usable = r.lan ? this.isPaired(r.id) : !expired;
    const stateText = r.lan ? (usable ? "已配对" : "未配对") : expired ? "已过期" : "临时";
    const badges = [el("span", { className: "badge state" + (usable ? " ok" : ""), textContent: stateText }), kit.badge(r.lan ? "局域网" : "设备码")];
    const actions = [];
    if (usable) {
      actions.push({ text: "打开", className: "open", onClick: (button) => this.openGuest(r, button) });
      actions.push({ text: "发送文件", className: "send", onClick: () => this.ctx.sendFiles && this.ctx.sendFiles([r.id]) });
    }
    actions.push({ text: "忘记", className: "forget", onClick: (button) => this.forget(r, button) });
    const subtitle = [apart, !r.lan && r.expires > 0 && !expired ? `有效到 ${new Date(r.expires * 1000).toLocaleString()}` : ""].filter(Boolean).join(" · ");
    const node = kit.row({ title: el("span", { className: "name", textContent: r.name }), subtitle, badges, actions, id: r.id });
    node.classList.add("device");
    return node;
  }

  async openGuest(r, button) {
    // A host known from before this run is registered again from its stored entry first.
    if (r.lan && !r.registered) {
      const reply = await kit.busy(button, kit.call("POST", "/api/lan/connect", { id: r.id, code: "", remember: true }, { deadlineMs: 60000 }));
      if (!kit.shown(button, reply)) return;
    }
    if (this.ctx.open) this.ctx.open(r.id, r.name);
  }

  async forget(r, button) {
    const ok = await kit.confirm("忘记这台设备？", r.lan ? "再连要重新输入对方的配对码。" : "再连要重新输入设备码和访问密码。", { confirmText: "忘记", danger: true });
    if (!ok) return;
    const reply = await kit.busy(button, kit.post(r.lan ? "/api/lan/forget" : "/api/vell/guest/forget", { id: r.id }));
    if (!kit.shown(button, reply)) return;
    this.pairedNow.delete(r.id);
    await Promise.all([this.refreshLan(), this.refreshGuests()]);
  }

  async connectGuest(values) {
    const reply = await kit.call("POST", "/api/vell/guest/connect", { code: values.code, password: values.password }, { deadlineMs: 40000 });
    if (!reply.ok) return reply;
    // Taken: the password is not kept in the field.
    this.guestForm.inputs.password.value = "";
    kit.toast(`已连上 ${kit.clean(reply.data.name) || "对方"}`);
    await this.refreshGuests();
    return reply;
  }

  // ---- LAN scan and pairing ----

  async scan() {
    this.scanNote.textContent = "正在找局域网里的设备…";
    const reply = await kit.post("/api/lan/scan", {});
    if (!kit.shown(this.scanButton, reply)) {
      this.scanNote.textContent = "";
      return;
    }
    const due = performance.now() + 10000;
    while (performance.now() < due) {
      await pause(300);
      const scanning = await this.refreshScan();
      if (!scanning) break;
    }
    this.scanNote.textContent = this.scanList.querySelector(".scan-row") ? "" : "没找到局域网里的设备";
  }

  async refreshScan() {
    const reply = await kit.get("/api/lan/devices");
    if (!reply.ok) return false;
    const list = (Array.isArray(reply.data.devices) ? reply.data.devices : []).filter((d) => d && typeof d === "object");
    // Rows stay while their device does, so that a code being typed survives the next poll.
    // Rows are never moved in the document: moving one would take the focus from its code field.
    const kept = new Map([...this.scanList.querySelectorAll(".scan-row")].map((row) => [row.dataset.id, row]));
    const seen = new Set();
    const rows = list.map((d) => ({ id: text(d.id), name: kit.clean(d.name || d.id, 80), detail: text(d.ip), d }));
    const apart = distinguish(rows);
    this.scanList.querySelector(".empty")?.remove();
    for (const r of rows) {
      seen.add(r.id);
      let row = kept.get(r.id);
      if (!row) {
        row = this.scanRow(r.id);
        this.scanList.append(row);
      }
      row.querySelector(".name").textContent = r.name;
      row.querySelector(".apart").textContent = apart.get(r.id) || text(r.d.ip);
      row.querySelector(".known").hidden = !(r.d.known || this.isPaired(r.id));
    }
    for (const [id, row] of kept) if (!seen.has(id)) row.remove();
    return !!reply.data.scanning;
  }

  scanRow(id) {
    const code = el("input", { className: "pair-code", placeholder: "对方的配对码", autocomplete: "off", spellcheck: false, maxLength: 20 });
    const pair = el("button", { className: "pair primary", textContent: "配对", type: "button" });
    const status = el("span", { className: "pair-note" });
    pair.addEventListener("click", () => kit.busy(pair, () => this.pair(id, code, status)));
    code.addEventListener("keydown", (e) => {
      if (e.key === "Enter") pair.click();
    });
    const row = el("div", { className: "row scan-row" },
      el("div", { className: "row-text" }, el("div", { className: "row-title name" }), el("div", { className: "row-subtitle apart" })),
      el("div", { className: "row-badges" }, el("span", { className: "badge known ok", textContent: "已配对", hidden: true })),
      el("div", { className: "row-actions" }, code, pair, status));
    row.dataset.id = id;
    return row;
  }

  async pair(id, code, status) {
    status.textContent = "正在配对…";
    status.dataset.outcome = "";
    const reply = await kit.call("POST", "/api/lan/connect", { id, code: code.value.trim(), remember: true }, { deadlineMs: 60000 });
    if (!reply.ok) {
      status.textContent = reply.message || "配对失败";
      status.dataset.outcome = "failed";
      return;
    }
    // The attempt is only registered now: its session says how it ends.
    const outcome = await this.awaitPairing(id, status);
    // Pairing opened a small view session of its own: it ends here either way, so that the other
    // device stops capturing and may sleep again, unless the user is viewing that device now.
    if (!this.viewing(id)) await kit.post("/api/vell/close", { id });
    if (outcome.ok) {
      this.pairedNow.add(id);
      code.value = "";
    } else if (!this.known.some((k) => text(k.id) === id)) {
      // A refused pairing leaves nothing to open: the host is registered no more.
      await kit.post("/api/lan/forget", { id });
    }
    status.textContent = outcome.text;
    status.dataset.outcome = outcome.ok ? "paired" : "failed";
    await Promise.all([this.refreshLan(), this.refreshGuests()]);
  }

  viewing(id) {
    const viewer = document.getElementById("viewer");
    return !!(viewer && !viewer.hidden && this.ctx.viewer && this.ctx.viewer.peer === id);
  }

  async awaitPairing(id, status) {
    const due = performance.now() + PAIR_WAIT_MS;
    let last = null;
    while (performance.now() < due) {
      const reply = await kit.get("/api/vell/sessions");
      const list = Array.isArray(reply.data.sessions) ? reply.data.sessions : [];
      const outcome = pairingOutcome(list.find((s) => s && s.peer === id));
      if (outcome.done) return outcome;
      if (status) status.textContent = outcome.text;
      last = outcome;
      await pause(300);
    }
    // Out of time: the last failure said why, else the other device never answered.
    return { done: true, ok: false, text: last && last.text !== "正在配对…" ? last.text.replace(/，正在重试…$/, "") : "连不上对方" };
  }
}

export function mount(root, ctx) {
  const section = new DevicesSection(root, ctx);
  // Transfers name their devices as this list knows them.
  if (ctx && ctx.files) ctx.files.nameOf = (id) => section.nameOf(id);
  if (ctx && typeof ctx.listen === "function") ctx.listen("signed-in", () => section.refresh());
  section.refresh();
  return section;
}
