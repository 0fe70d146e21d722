// What the main window does for the program as a whole: the quit confirmation (from the tray,
// Ctrl+Shift+Q and the page's button, all arriving as "quit-request") and the lock screen of the
// app lock.
import * as kit from "./kit.js";

const { el } = kit;

// A password is checked by a deliberately slow key derivation: on a busy machine it may take a
// while, and the answer is worth waiting for.
const PASSWORD_CALL = { deadlineMs: 120000 };

// The confirmation's words: what quitting ends, from what is live now.
export function quitText(incoming, outgoing) {
  const parts = ["退出后本机就下线了：别的设备连不上、也看不到本机，直到再次打开 QXVell。"];
  if (incoming > 0) parts.push(`正连着本机的 ${incoming} 个连接会断开。`);
  if (outgoing > 0) parts.push(`本机正在看或控制的 ${outgoing} 台设备会断开。`);
  if (incoming === 0 && outgoing === 0) parts.push("现在没有进行中的连接。");
  return parts;
}

export function mountQuit(ctx) {
  let closeDialog = null;
  let confirming = false;

  const ask = async () => {
    if (closeDialog) return;
    const [state, sessions] = await Promise.all([kit.get("/api/app/state"), kit.get("/api/vell/sessions")]);
    if (closeDialog) return;
    const incoming = state.ok && Array.isArray(state.data.viewers) ? state.data.viewers.length : (ctx.connected || []).length;
    const outgoing = sessions.ok && Array.isArray(sessions.data.sessions)
      ? new Set(sessions.data.sessions.filter((s) => s && s.state === "live").map((s) => s.peer)).size : 0;
    const locked = !!(state.ok && state.data.appLock && state.data.appLock.on);
    const body = el("div", {}, quitText(incoming, outgoing).map((t) => el("p", { textContent: t })));
    const done = kit.dialog({
      id: "quit-dialog",
      title: "退出 QXVell？",
      body,
      confirmText: "退出",
      danger: true,
      fields: locked ? [{ name: "password", type: "password", label: "应用锁密码", id: "quit-password" }] : [],
      bind: (close) => { closeDialog = close; },
      check: async (values) => {
        confirming = true;
        const reply = await kit.call("POST", "/api/app/window", { action: "quit", confirm: true, password: locked ? values.password : "" }, PASSWORD_CALL);
        if (!reply.ok) confirming = false;
        return reply.ok ? "" : reply.message;
      },
    });
    const confirmed = await done;
    closeDialog = null;
    if (!confirmed && !confirming) await kit.post("/api/app/window", { action: "cancelQuit" });
  };

  kit.on("quit-request", (payload) => {
    if (payload && payload.open) ask();
    else if (closeDialog && !confirming) closeDialog();
  });
  ctx.quit = async (button) => {
    const reply = await kit.busy(button, kit.post("/api/app/window", { action: "quit", prompt: true }));
    if (!reply.ok) kit.failure(button, reply.message);
  };
  const button = document.getElementById("quit-button");
  if (button) button.addEventListener("click", () => ctx.quit(button));
  return ask;
}

// The lock screen: shown while the app lock is engaged, over everything; the password unlocks.
export function mountLock(ctx) {
  const screen = document.getElementById("lock-screen");
  const note = el("div", { className: "failure", hidden: true, attrs: { role: "alert" } });
  const password = el("input", { type: "password", id: "unlock-password", autocomplete: "off", placeholder: "应用锁密码" });
  const unlock = el("button", { className: "primary", id: "unlock", textContent: "解锁", type: "submit" });
  const forgot = el("button", { type: "button", id: "unlock-forgot", textContent: "忘记密码…" });
  const formNode = el("form", { className: "form" }, el("h2", { textContent: "QXVell 已锁定" }),
    el("p", { textContent: "输入应用锁密码继续。" }), password, note, el("div", { className: "form-actions" }, forgot, unlock));
  screen.replaceChildren(el("div", { className: "card" }, formNode));
  let wasLocked = false;

  const show = (state) => {
    if (!state || typeof state !== "object") return;
    const locked = !!state.locked;
    screen.hidden = !locked;
    document.documentElement.dataset.locked = locked ? "1" : "";
    if (locked && !wasLocked) {
      password.value = "";
      password.focus();
    }
    // Everything the sections showed was refused while locked: they load afresh.
    if (!locked && wasLocked) ctx.signal("unlocked");
    wasLocked = locked;
  };
  const says = (reply) => {
    note.textContent = reply.ok ? "" : reply.message;
    note.hidden = reply.ok;
    if (reply.data && reply.data.appLock) show(reply.data.appLock);
  };
  formNode.addEventListener("submit", async (e) => {
    e.preventDefault();
    says(await kit.busy([unlock, forgot], kit.call("POST", "/api/applock", { action: "unlock", password: password.value }, PASSWORD_CALL)));
  });
  forgot.addEventListener("click", async () => {
    const sure = await kit.confirm("忘记了应用锁密码？",
      "可以不用密码解锁，但为了安全，本机会退出账号、忘掉局域网里配对过的设备，并断开正在看的设备。", { confirmText: "解锁并退出账号", danger: true });
    if (sure) says(await kit.busy([unlock, forgot], kit.call("POST", "/api/applock", { action: "forgot" }, PASSWORD_CALL)));
  });
  kit.on("app-lock", show);
  ctx.lockState = show;
}
