// The account: whether this device is signed in and as whom; the account's devices with rename and
// remove; sign out and refresh. Signed out: the sign-in QR as a picture with its text beside it,
// sign-in by a code from the app and by e-mail where the services offer it. Below, the service
// address and certificate authority file the account talks to.
import * as kit from "../kit.js";
import { qrPicture } from "../qr.js";

const { el } = kit;

// How often a shown QR sign-in asks whether it was approved, and how long the page waits before
// asking for a new one after the service could not be reached.
const CHECK_EVERY_MS = 2000;
const RETRY_MS = 10000;

const FIELDS = ["apiBase", "apiCaFile"];

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves once the page is shown: a code nobody can see is not kept alive at the service.
function shown() {
  if (!document.hidden) return Promise.resolve();
  return new Promise((resolve) => {
    const check = () => {
      if (document.hidden) return;
      document.removeEventListener("visibilitychange", check);
      resolve();
    };
    document.addEventListener("visibilitychange", check);
  });
}

// The line that says whether this device is signed in.
export function stateText(status, base) {
  if (!status || typeof status !== "object") return "—";
  const user = status.user && typeof status.user === "object" ? kit.clean(status.user.nickname, 60) : "";
  let text;
  if (status.loggedIn) text = (user ? `已登录：${user}` : "已登录") + (status.ready ? "" : "（正在连服务）");
  else if (base) text = "未登录";
  else text = "没有设置服务地址：只能在局域网里直连";
  if (!status.loggedIn && status.error) text += `（${kit.clean(status.error)}）`;
  return text;
}

export class AccountSection {
  constructor(root, ctx) {
    this.ctx = ctx || {};
    // Coming to this section offers the sign-in text for copying at once.
    window.addEventListener("hashchange", () => setTimeout(() => this.offerCopy(), 0));
    this.base = "";
    this.loggedIn = false;
    this.emailOffered = false;
    // Bumped whenever a running QR sign-in must end: signed in, signed out elsewhere, new address.
    this.attempt = 0;
    this.qrRunning = false;

    this.state = el("span", { id: "account-state", className: "muted", textContent: "—" });
    this.signOutButton = el("button", { type: "button", id: "account-logout", textContent: "退出登录" });
    this.refreshButton = el("button", { type: "button", id: "account-refresh", textContent: "刷新" });
    this.signOutButton.addEventListener("click", () => this.signOut());
    this.refreshButton.addEventListener("click", () => this.refreshAccount());
    this.signedInBox = el("div", { id: "signed-in", hidden: true },
      el("div", { className: "form-actions" }, this.refreshButton, this.signOutButton),
      el("h3", { textContent: "这个账号的设备" }));
    this.deviceList = el("div", { id: "account-device-list", className: "rows" });
    this.signedInBox.append(this.deviceList);

    // Signed out: the QR sign-in, a code from the app, e-mail.
    this.qrPicture = el("img", { id: "login-qr-picture", className: "qr", alt: "登录二维码", hidden: true });
    this.qr = el("input", { id: "login-qr", readOnly: true, size: 44, attrs: { "aria-label": "登录码" } });
    this.qrCopy = el("button", { type: "button", id: "login-qr-copy", textContent: "复制" });
    this.qrCopy.addEventListener("click", async () => {
      const done = await kit.copyText(this.qr.value);
      kit.failure(this.qrCopy, done ? "" : "没能复制");
      if (done) kit.toast("登录码已复制");
    });
    this.loginNote = el("span", { id: "login-note", className: "muted" });
    this.appForm = kit.form([{ name: "code", label: "App 里的验证码", id: "login-app-code", maxLength: 32, placeholder: "已登录的手机 App 上显示的码" }],
      (values) => this.finish(kit.call("POST", "/api/account/login/app", { code: values.code.trim() }, { deadlineMs: 40000 })),
      { submitText: "登录", id: "login-app" });
    this.emailCodeButton = el("button", { type: "button", id: "login-email-send", textContent: "发验证码" });
    this.emailForm = kit.form(
      [{ name: "email", label: "邮箱", type: "email", id: "login-email", maxLength: 254 },
        { name: "code", label: "邮件里的验证码", id: "login-email-code", maxLength: 16 }],
      (values) => this.finish(kit.call("POST", "/api/account/login/email", { email: values.email, code: values.code }, { deadlineMs: 40000 })),
      { submitText: "登录", id: "login-email-form" });
    this.emailForm.querySelector(".form-actions").prepend(this.emailCodeButton);
    this.emailCodeButton.addEventListener("click", () => this.sendEmailCode());
    this.emailBox = el("div", { id: "login-email-box", hidden: true }, el("h3", { textContent: "用邮箱登录" }), this.emailForm);
    this.signInBox = el("div", { id: "sign-in", hidden: true },
      el("div", { className: "qr-box" }, this.qrPicture,
        el("div", {},
          el("p", { textContent: "用已登录的手机 App 扫这个码；自己架的服务，请管理员批准这段文字：" }),
          el("div", { className: "form-actions" }, this.qr, this.qrCopy), this.loginNote)),
      el("h3", { textContent: "用 App 里的验证码登录" }), this.appForm, this.emailBox);

    // The service address and the authority file.
    this.fields = {
      apiBase: el("input", { id: "api-base", size: 40, maxLength: 512, placeholder: "https://…", autocomplete: "off", spellcheck: false }),
      apiCaFile: el("input", { id: "api-ca-file", size: 40, maxLength: 1024, placeholder: "/home/…/ca.pem（PEM，不填就只信系统的）", autocomplete: "off", spellcheck: false }),
    };
    this.notes = { apiBase: el("span", { id: "api-base-note", className: "refusal failure" }), apiCaFile: el("span", { id: "api-ca-file-note", className: "refusal failure" }) };
    this.saveButton = el("button", { type: "button", id: "service-save", textContent: "保存" });
    this.saveNote = el("span", { id: "service-note", className: "muted" });
    this.saveButton.addEventListener("click", () => kit.busy(this.saveButton, () => this.saveService()));

    root.append(
      el("section", { id: "account", className: "card" },
        el("h2", {}, "账号 ", this.state), this.signedInBox, this.signInBox,
        el("h3", { textContent: "服务地址" }),
        el("label", { className: "field" }, el("span", { textContent: "服务地址" }), this.fields.apiBase, this.notes.apiBase),
        el("label", { className: "field" }, el("span", { textContent: "自己的证书颁发机构文件" }), this.fields.apiCaFile, this.notes.apiCaFile),
        el("p", { className: "muted" }, "改了服务地址，本机就退出登录，要在新地址重新登录。 ", this.saveButton, " ", this.saveNote)),
    );

    kit.on("account", (status) => this.show(status));
    kit.on("vell-devices", () => this.loggedIn && this.refreshDevices());
    // The services' connection came or went: the state line says whether it is ready.
    kit.on("vell-net", () => kit.get("/api/account/state").then((r) => r.ok && this.show(r.data)));
  }

  async refresh() {
    const [settings, status, app] = await Promise.all([kit.get("/api/settings"), kit.get("/api/account/state"), kit.get("/api/app/state")]);
    if (settings.ok) this.showSettings(settings.data);
    if (app.ok) this.emailOffered = Array.isArray(app.data.caps) && app.data.caps.includes("emaillogin");
    if (status.ok) this.show(status.data);
    else kit.failure(this.state, status.message);
  }

  hasService() {
    return this.base !== "" || this.serviceSet === true;
  }

  showSettings(settings) {
    this.base = String(settings.apiBase || "");
    for (const key of FIELDS) {
      if (document.activeElement !== this.fields[key]) this.fields[key].value = String(settings[key] || "");
    }
  }

  show(status) {
    if (!status || typeof status !== "object") return;
    // The address in force may be the build's own rather than the setting.
    if (typeof status.serviceSet === "boolean") this.serviceSet = status.serviceSet;
    const was = this.loggedIn;
    this.loggedIn = !!status.loggedIn;
    this.state.textContent = stateText(status, this.hasService());
    this.state.dataset.state = this.loggedIn ? "in" : "out";
    this.signedInBox.hidden = !this.loggedIn;
    this.emailBox.hidden = !this.emailOffered;
    if (this.loggedIn) {
      if (!was) this.refreshDevices();
    }
    if (this.loggedIn || !this.hasService()) {
      this.attempt += 1;
      this.signInBox.hidden = true;
    } else if (!this.qrRunning) {
      this.runQr();
    }
  }

  // ---- Signed in ----

  async refreshDevices() {
    const reply = await kit.get("/api/vell/devices");
    if (!kit.shown(this.deviceList, reply)) return;
    const list = (Array.isArray(reply.data.devices) ? reply.data.devices : []).filter((d) => d && typeof d === "object");
    kit.list(this.deviceList, list, (d) => kit.row({
      title: kit.clean(d.name || d.id, 80) + (d.self ? "（本机）" : ""),
      subtitle: [kit.clean(d.os, 40), d.version ? `版本 ${kit.clean(d.version, 20)}` : "", `编号 ${String(d.id || "").slice(0, 6)}`].filter(Boolean).join(" · "),
      badges: [kit.badge(d.online ? "在线" : "离线", d.online ? "ok" : "")],
      id: d.id,
      actions: [
        { text: "改名", className: "rename", onClick: (b) => this.rename(d, b) },
        d.self ? null : { text: "移除", className: "remove", danger: true, onClick: (b) => this.remove(d, b) },
      ],
    }), "这个账号下还没有设备");
  }

  async rename(d, button) {
    const values = await kit.dialog({
      title: "改设备名",
      fields: [{ name: "name", label: "名称", value: kit.clean(d.name, 80), maxLength: 40, id: "rename-name" }],
      confirmText: "改名",
      check: async (v) => {
        if (!v.name.trim()) return "名称不能是空的";
        const reply = await kit.post("/api/vell/device/rename", { id: d.id, name: v.name.trim() });
        return reply.ok ? "" : reply.message;
      },
    });
    if (values) await this.refreshDevices();
    kit.failure(button, "");
  }

  async remove(d, button) {
    const ok = await kit.confirm("从账号里移除这台设备？", `${kit.clean(d.name)} 要重新登录才能回到这个账号。`, { confirmText: "移除", danger: true });
    if (!ok) return;
    const reply = await kit.busy(button, kit.post("/api/vell/device/remove", { id: d.id }));
    if (kit.shown(button, reply)) await this.refreshDevices();
  }

  async signOut() {
    const ok = await kit.confirm("退出登录？", "退出后，同账号的设备不能再连本机，访问密码也作废。局域网直连不受影响。", { confirmText: "退出登录", danger: true });
    if (!ok) return;
    const reply = await kit.busy(this.signOutButton, kit.post("/api/account/logout", {}));
    if (!kit.shown(this.signOutButton, reply)) return;
    const status = await kit.get("/api/account/state");
    if (status.ok) this.show(status.data);
  }

  async refreshAccount() {
    const reply = await kit.busy(this.refreshButton, kit.call("POST", "/api/account/refresh", {}, { deadlineMs: 40000 }));
    if (!kit.shown(this.refreshButton, reply)) return;
    this.show(reply.data);
    await this.refreshDevices();
  }

  // ---- Signed out ----

  async finish(request) {
    const reply = await request;
    if (!reply.ok) return reply;
    const account = reply.data.account && typeof reply.data.account === "object" ? reply.data.account : null;
    if (reply.data.status !== "login_ready" || !account || !account.loggedIn) return { ok: false, message: reply.message || "登录没有完成" };
    this.show(account);
    if (typeof this.ctx.signal === "function") this.ctx.signal("signed-in");
    return reply;
  }

  async sendEmailCode() {
    const email = this.emailForm.inputs.email.value.trim();
    const reply = await kit.busy(this.emailCodeButton, kit.call("POST", "/api/account/login/email/code", { email }, { deadlineMs: 40000 }));
    this.emailForm.note.textContent = reply.ok ? "" : reply.message;
    this.emailForm.note.hidden = reply.ok;
    if (reply.ok) kit.toast("验证码已发到邮箱");
  }

  // Shows a QR sign-in and asks until it is approved; a new one when it expires or fails.
  async runQr() {
    this.qrRunning = true;
    const attempt = this.attempt;
    const current = () => attempt === this.attempt && !this.loggedIn && this.hasService();
    try {
      while (current()) {
        await shown();
        if (!current()) return;
        this.signInBox.hidden = false;
        const start = await kit.get("/api/account/login/start");
        const session = typeof start.data.session_token === "string" ? start.data.session_token : "";
        if (!current()) return;
        if (!session) {
          this.showCode("");
          this.loginNote.textContent = start.message || "现在不能登录";
          await pause(RETRY_MS);
          continue;
        }
        this.showCode(String(start.data.qr || ""));
        this.loginNote.textContent = "";
        for (;;) {
          await pause(CHECK_EVERY_MS);
          await shown();
          if (!current()) return;
          const check = await kit.get("/api/account/login/check", { session });
          if (!current()) return;
          const answer = check.data;
          const account = answer.account && typeof answer.account === "object" ? answer.account : null;
          if (answer.status === "login_ready" && account && account.loggedIn) {
            this.showCode("");
            this.show(account);
            if (typeof this.ctx.signal === "function") this.ctx.signal("signed-in");
            return;
          }
          if (answer.status === "login_ready") {
            // The service approved but issued this device nothing: not signed in, so a fresh code.
            this.loginNote.textContent = "登录没有完成，换一个登录码";
            break;
          }
          if (answer.status === "pending") continue;
          // Expired or refused: a fresh code.
          this.loginNote.textContent = kit.clean(answer.message);
          break;
        }
      }
    } finally {
      this.qrRunning = false;
      // Something changed while the last request was out: the current state decides again.
      if (!this.loggedIn && this.hasService() && attempt !== this.attempt) this.runQr();
    }
  }

  // The sign-in text, selected for copying (Ctrl+C) while it is on screen and the user is not busy
  // in another field.
  offerCopy() {
    const active = document.activeElement;
    const busy = active && active !== this.qr && (active.tagName === "INPUT" || active.tagName === "TEXTAREA" || active.isContentEditable);
    if (!this.qr.value || busy || !this.qr.offsetParent) return;
    this.qr.focus();
    this.qr.select();
  }

  // The sign-in text as a picture and as text to copy.
  async showCode(text) {
    this.qr.value = text;
    this.qrCopy.disabled = !text;
    this.offerCopy();
    if (!text) {
      this.qrPicture.hidden = true;
      this.qrPicture.removeAttribute("src");
      return;
    }
    const picture = await qrPicture(text);
    if (this.qr.value !== text) return;
    this.qrPicture.hidden = !picture;
    if (picture) this.qrPicture.src = picture;
    else this.loginNote.textContent = "二维码画不出来，请复制旁边的文字";
  }

  async saveService() {
    const body = {};
    for (const key of FIELDS) body[key] = this.fields[key].value;
    const before = this.base;
    const reply = await kit.post("/api/settings", body);
    if (!reply.ok) {
      // Nothing was taken: the fields keep what the user typed.
      this.saveNote.textContent = "没有保存：" + reply.message;
      return;
    }
    const data = reply.data;
    const refused = data.refused && typeof data.refused === "object" ? data.refused : {};
    for (const key of FIELDS) {
      this.notes[key].textContent = refused[key] ? String(refused[key]) : "";
      this.notes[key].hidden = !refused[key];
      this.notes[key].dataset.refused = refused[key] ? "1" : "";
      // A refused value stays in its field for the user to mend.
      if (!refused[key]) this.fields[key].value = String(data[key] || "");
    }
    this.base = String(data.apiBase || "");
    this.serviceSet = undefined;
    this.saveNote.textContent = Object.keys(refused).length ? "" : "已保存";
    if (this.base !== before) this.attempt += 1;
    const status = await kit.get("/api/account/state");
    if (status.ok) this.show(status.data);
  }
}

export function mount(root, ctx) {
  const section = new AccountSection(root, ctx);
  section.refresh();
  return section;
}
