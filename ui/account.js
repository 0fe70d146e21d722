// The account: whether this device is signed in, the QR sign-in while it is not, and the service
// address and certificate authority file the account talks to. The core decides which values it
// takes; the page shows its reason beside the field a value was typed into.
import * as bridge from "./bridge.js";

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

// The reply's document when the core answered it; none when it refused (a locked app, no bridge).
async function answered(request) {
  const { status, data } = await request;
  return status === 200 ? data : null;
}

export class Account {
  constructor(root, { signedIn }) {
    this.signedIn = signedIn;
    this.state = root.querySelector("#account-state");
    this.signInBox = root.querySelector("#sign-in");
    this.qr = root.querySelector("#login-qr");
    this.loginNote = root.querySelector("#login-note");
    this.fields = { apiBase: root.querySelector("#api-base"), apiCaFile: root.querySelector("#api-ca-file") };
    this.notes = { apiBase: root.querySelector("#api-base-note"), apiCaFile: root.querySelector("#api-ca-file-note") };
    this.saveNote = root.querySelector("#service-note");
    root.querySelector("#service-save").addEventListener("click", () => this.saveService());
    this.base = "";
    this.loggedIn = false;
    // Bumped whenever a running QR sign-in must end: signed in, signed out elsewhere, new address.
    this.attempt = 0;
    this.qrRunning = false;
    bridge.on("account", (status) => this.show(status));
  }

  async refresh() {
    const [settings, status] = await Promise.all([answered(bridge.get("/api/settings")), answered(bridge.get("/api/account/state"))]);
    if (settings) this.showSettings(settings);
    this.show(status);
  }

  showSettings(settings) {
    this.base = String(settings.apiBase || "");
    for (const key of FIELDS) {
      if (document.activeElement !== this.fields[key]) this.fields[key].value = String(settings[key] || "");
    }
  }

  show(status) {
    if (!status || typeof status !== "object") return;
    this.loggedIn = !!status.loggedIn;
    const user = status.user && typeof status.user === "object" ? String(status.user.nickname || "") : "";
    let text;
    if (this.loggedIn) text = (user ? `已登录：${user}` : "已登录") + (status.ready ? "" : "（正在连服务）");
    else if (this.base) text = "未登录";
    else text = "没有设置服务地址：只能在局域网里直连";
    if (!this.loggedIn && status.error) text += `（${String(status.error)}）`;
    this.state.textContent = text;
    this.state.dataset.state = this.loggedIn ? "in" : "out";
    if (this.loggedIn || !this.base) {
      this.attempt += 1;
      this.signInBox.hidden = true;
    } else if (!this.qrRunning) {
      this.runQr();
    }
  }

  // Shows a QR sign-in and asks until it is approved; a new one when it expires or fails.
  async runQr() {
    this.qrRunning = true;
    const attempt = this.attempt;
    const current = () => attempt === this.attempt && !this.loggedIn && this.base !== "";
    try {
      while (current()) {
        await shown();
        if (!current()) return;
        this.signInBox.hidden = false;
        const { data } = await bridge.get("/api/account/login/start");
        const session = typeof data.session_token === "string" ? data.session_token : "";
        if (!current()) return;
        if (!session) {
          this.qr.value = "";
          this.loginNote.textContent = String(data.message || "现在不能登录");
          await pause(RETRY_MS);
          continue;
        }
        this.showCode(String(data.qr || ""));
        this.loginNote.textContent = "";
        for (;;) {
          await pause(CHECK_EVERY_MS);
          await shown();
          if (!current()) return;
          const { data: answer } = await bridge.get("/api/account/login/check", { session });
          if (!current()) return;
          const account = answer.account && typeof answer.account === "object" ? answer.account : null;
          if (answer.status === "login_ready" && account && account.loggedIn) {
            this.qr.value = "";
            this.show(account);
            await this.signedIn();
            return;
          }
          if (answer.status === "login_ready") {
            // The service approved but issued this device nothing: not signed in, so a fresh code.
            this.loginNote.textContent = "登录没有完成，换一个登录码";
            break;
          }
          if (answer.status === "pending") continue;
          // Expired or refused: a fresh code.
          this.loginNote.textContent = String(answer.message || "");
          break;
        }
      }
    } finally {
      this.qrRunning = false;
      // Something changed while the last request was out: the current state decides again.
      if (!this.loggedIn && this.base && attempt !== this.attempt) this.runQr();
    }
  }

  // The sign-in text, selected for copying when the user is not busy in another field: on one's
  // own services the admin approves it with that text.
  showCode(text) {
    this.qr.value = text;
    const busy = document.activeElement && document.activeElement !== document.body && document.activeElement !== this.qr;
    if (text && !busy) {
      this.qr.focus();
      this.qr.select();
    }
  }

  async saveService() {
    const body = {};
    for (const key of FIELDS) body[key] = this.fields[key].value;
    const before = this.base;
    const data = await answered(bridge.postJSON("/api/settings", body));
    if (!data) {
      // Nothing was taken: the fields keep what the user typed.
      this.saveNote.textContent = "没有保存";
      return;
    }
    const refused = data.refused && typeof data.refused === "object" ? data.refused : {};
    for (const key of FIELDS) {
      this.notes[key].textContent = refused[key] ? String(refused[key]) : "";
      this.notes[key].dataset.refused = refused[key] ? "1" : "";
      // A refused value stays in its field for the user to mend.
      if (!refused[key]) this.fields[key].value = String(data[key] || "");
    }
    this.base = String(data.apiBase || "");
    this.saveNote.textContent = Object.keys(refused).length ? "" : "已保存";
    if (this.base !== before) this.attempt += 1;
    this.show(await answered(bridge.get("/api/account/state")));
  }
}
