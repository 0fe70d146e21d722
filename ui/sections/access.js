// Access and trust: the device code and access password a guest types to reach this device (show,
// copy, a new one, a fixed one of the user's own, switched off), the LAN pairing code, the devices
// this one trusts on the LAN and the hosts it has paired with.
import * as kit from "../kit.js";

const { el } = kit;

const TTLS = [
  ["once", "用一次就换"],
  ["1h", "1 小时"],
  ["1d", "1 天"],
  ["forever", "一直有效"],
];

// A guest's viewer takes the password without case and at most 32 characters long; the services
// take 4 to 64. A fixed password is kept within what a guest can type.
export const CUSTOM_MIN = 4;
export const CUSTOM_MAX = 32;

// Why a fixed password cannot be used, or "" when it can. Letters are taken in lower case.
export function customPasswordProblem(password) {
  const p = String(password ?? "");
  const length = [...p].length;
  if (length < CUSTOM_MIN || length > CUSTOM_MAX) return `密码要 ${CUSTOM_MIN} 到 ${CUSTOM_MAX} 个字符`;
  if (p.trim() !== p) return "密码的开头和结尾不能是空格";
  if (/[\u0000-\u001f\u007f]/.test(p)) return "密码里不能有控制字符";
  return "";
}

// "123 456 789" for a nine-digit device code.
export function spacedCode(code) {
  const c = String(code ?? "");
  return /^\d{9}$/.test(c) ? `${c.slice(0, 3)} ${c.slice(3, 6)} ${c.slice(6)}` : c;
}

class AccessSection {
  constructor(root) {
    this.status = {};
    this.masked = true;
    this.customPassword = "";

    this.code = el("strong", { id: "access-code", className: "code" });
    this.password = el("strong", { id: "access-password", className: "code" });
    this.state = el("div", { id: "access-state", className: "muted" });
    this.showButton = el("button", { type: "button", id: "access-show", textContent: "显示" });
    this.copyButton = el("button", { type: "button", id: "access-copy", textContent: "复制" });
    this.refreshButton = el("button", { type: "button", id: "access-refresh", textContent: "换一个" });
    this.ttl = el("select", { id: "access-ttl", attrs: { "aria-label": "有效期" } }, TTLS.map(([v, t]) => el("option", { value: v, textContent: t })));
    this.showButton.addEventListener("click", () => {
      this.masked = !this.masked;
      this.render();
    });
    this.copyButton.addEventListener("click", () => this.copy());
    this.refreshButton.addEventListener("click", () => this.renew());
    this.ttl.addEventListener("change", () => this.renew());

    this.allow = kit.toggle({
      label: "允许别人用设备码和访问密码连接本机",
      id: "access-allow",
      onChange: (on) => kit.post("/api/settings", { allowPassword: on }).then((reply) => this.settingReply(reply, "allowPassword")),
    });

    this.customForm = kit.form(
      [{ name: "password", label: "固定密码", type: "text", id: "access-custom-password", maxLength: 64,
        placeholder: `${CUSTOM_MIN}–${CUSTOM_MAX} 个字符`, hint: `${CUSTOM_MIN} 到 ${CUSTOM_MAX} 个字符，字母不分大小写；设了就一直有效，直到换一个。` }],
      (values) => this.setCustom(values.password),
      { submitText: "设为固定密码", id: "access-custom" },
    );

    this.lanCode = el("strong", { id: "lan-code", className: "code", textContent: "—" });
    this.lanNote = el("span", { id: "lan-note", className: "muted" });
    this.lanRenew = el("button", { type: "button", id: "lan-code-refresh", textContent: "换一个" });
    this.lanRenew.addEventListener("click", () => this.renewLanCode());
    this.trusted = el("div", { id: "lan-trusted", className: "rows" });
    this.knownHosts = el("div", { id: "lan-known", className: "rows" });

    root.append(
      kit.section("访问密码",
        el("p", { className: "muted", textContent: "别人用下面的设备码和访问密码，就能以临时设备连接本机。" }),
        el("div", { className: "kv" }, el("span", { textContent: "设备码" }), this.code),
        el("div", { className: "kv" }, el("span", { textContent: "访问密码" }), this.password),
        el("div", { className: "form-actions" }, this.showButton, this.copyButton, this.refreshButton, el("label", { className: "inline" }, "有效期 ", this.ttl)),
        this.state, this.allow, this.customForm),
      kit.section("局域网配对码",
        el("p", { className: "muted", textContent: "同一局域网里的设备输入这个码，就能和本机配对。" }),
        el("div", { className: "form-actions" }, this.lanCode, this.lanRenew, this.lanNote)),
      kit.section("信任本机的设备", el("p", { className: "muted", textContent: "配对时选择了记住的设备，以后不用再输配对码。" }), this.trusted),
      kit.section("本机配对过的设备", this.knownHosts),
    );

    kit.on("access", (status) => this.take(status));
    kit.on("lan", (status) => this.takeLan(status));
  }

  async refresh() {
    const [access, lan, settings] = await Promise.all([kit.get("/api/access"), kit.get("/api/lan"), kit.get("/api/settings")]);
    if (kit.shown(this.state, access)) this.take(access.data);
    if (kit.shown(this.lanNote, lan)) this.takeLan(lan.data);
    if (settings.ok) this.allow.input.checked = settings.data.allowPassword !== false;
  }

  take(status) {
    if (!status || typeof status !== "object") return;
    this.status = status;
    this.render();
  }

  render() {
    const s = this.status;
    const password = typeof s.password === "string" ? s.password : "";
    const on = !!s.on && password !== "";
    this.code.textContent = s.code ? spacedCode(s.code) : "—";
    // A fixed password is kept by the services alone: the page shows it only as typed here.
    const shownPassword = s.custom ? this.customPassword : password;
    this.password.textContent = !on ? "—" : !shownPassword ? "（你设的固定密码）" : this.masked ? "•".repeat(Math.max(4, Math.min(shownPassword.length, 12))) : shownPassword;
    this.password.dataset.masked = this.masked && on && shownPassword ? "1" : "";
    this.showButton.textContent = this.masked ? "显示" : "隐藏";
    this.showButton.disabled = !on || !shownPassword;
    this.copyButton.disabled = !on || !s.code;
    if (typeof s.ttlSetting === "string" && document.activeElement !== this.ttl) this.ttl.value = s.ttlSetting;
    const lines = [];
    if (!s.loggedIn) lines.push("登录账号后才有设备码和访问密码");
    else if (s.enabled === false) lines.push("本机不允许用访问密码连接");
    else if (!on) lines.push("访问密码还没有生成或已关掉");
    else if (s.custom) lines.push("这是你设的固定密码");
    else if (Number(s.expires_at) > 0) lines.push(`有效到 ${new Date(Number(s.expires_at) * 1000).toLocaleString()}`);
    else if (s.ttl === "once") lines.push("用过一次就自动换新的");
    // A password retired by the program (too many wrong guesses, say) says why.
    for (const key of ["retired", "reason"]) if (typeof s[key] === "string" && s[key]) lines.push(kit.clean(s[key]));
    if (s.error) lines.push(kit.clean(s.error));
    this.state.textContent = lines.join("；");
    this.state.dataset.on = on ? "1" : "";
  }

  async copy() {
    const s = this.status;
    const password = s.custom ? this.customPassword : s.password;
    const done = await kit.copyText(`设备码：${spacedCode(s.code)}` + (password ? `\n访问密码：${password}` : ""));
    kit.failure(this.copyButton, done ? "" : "没能复制");
    if (done) kit.toast("设备码和访问密码已复制");
  }

  async renew() {
    const reply = await kit.busy([this.refreshButton, this.ttl], kit.call("POST", "/api/access/refresh", { ttl: this.ttl.value }, { deadlineMs: 40000 }));
    if (!kit.shown(this.refreshButton, reply)) return;
    this.masked = false;
    if (reply.data.access) this.take(reply.data.access);
  }

  async setCustom(password) {
    const problem = customPasswordProblem(password);
    if (problem) return problem;
    const reply = await kit.call("POST", "/api/access/custom", { password: password.toLowerCase() }, { deadlineMs: 40000 });
    if (!reply.ok) return reply;
    this.customForm.inputs.password.value = "";
    this.customPassword = password.toLowerCase();
    if (reply.data.access) this.take(reply.data.access);
    kit.toast("固定密码已设好");
    return reply;
  }

  settingReply(reply, key) {
    if (!reply.ok) return reply;
    const refused = reply.data.refused && typeof reply.data.refused === "object" ? reply.data.refused[key] : "";
    if (refused) return { ok: false, message: String(refused) };
    return reply;
  }

  takeLan(status) {
    if (!status || typeof status !== "object") return;
    this.lanCode.textContent = status.code ? String(status.code) : "—";
    const locked = Number(status.locked) || 0;
    this.lanNote.textContent = status.enabled === false ? "本机不允许局域网直连" : locked > 0 ? `输错太多次，${locked} 秒后才能再配对` : "";
    kit.list(this.trusted, status.trusted, (t) => kit.row({
      title: kit.clean(t.name || "未命名设备", 80),
      subtitle: t.at ? `配对于 ${kit.since(t.at)}` : "",
      id: t.kid,
      actions: [{ text: "不再信任", className: "untrust", danger: true, onClick: (b) => this.untrust(t, b) }],
    }), "没有记住的设备");
    kit.list(this.knownHosts, status.known, (k) => kit.row({
      title: kit.clean(k.name || k.id, 80),
      subtitle: `编号 ${String(k.id || "").slice(0, 6)}` + (k.at ? ` · 配对于 ${kit.since(k.at)}` : ""),
      id: k.id,
      actions: [{ text: "忘记", className: "forget", danger: true, onClick: (b) => this.forget(k, b) }],
    }), "还没有和别的设备配对过");
  }

  async renewLanCode() {
    const reply = await kit.busy(this.lanRenew, kit.post("/api/lan/code/refresh", {}));
    if (kit.shown(this.lanRenew, reply)) this.takeLan(reply.data.code ? reply.data : (await kit.get("/api/lan")).data);
  }

  async untrust(t, button) {
    const ok = await kit.confirm("不再信任这台设备？", `${kit.clean(t.name)} 以后要重新输入本机的配对码才能连接。`, { confirmText: "不再信任", danger: true });
    if (!ok) return;
    const reply = await kit.busy(button, kit.post("/api/lan/untrust", { kid: t.kid }));
    if (kit.shown(button, reply)) this.refresh();
  }

  async forget(k, button) {
    const ok = await kit.confirm("忘记这台设备？", "再连要重新输入对方的配对码。", { confirmText: "忘记", danger: true });
    if (!ok) return;
    const reply = await kit.busy(button, kit.post("/api/lan/forget", { id: k.id }));
    if (kit.shown(button, reply)) this.refresh();
  }
}

export function mount(root) {
  const section = new AccessSection(root);
  section.refresh();
  return section;
}
