// The app lock in the 设置 section: set, change and clear the password that locks QXVell's own
// windows on this computer. The lock screen itself is the shell's (ui/shell.js).
// The password is checked by a deliberately slow key derivation: worth a longer wait.
const PASSWORD_CALL = { deadlineMs: 120000 };

export function stateText(state) {
  if (!state || typeof state !== "object") return "";
  if (!state.on) return "没有设应用锁：谁坐在这台电脑前都能打开 QXVell。";
  return "已设应用锁：窗口关到托盘后，再打开要输密码；退出也要密码。";
}

export function mount(root, ctx) {
  const { kit } = ctx;
  const { el } = kit;
  const status = el("p", { className: "status-line", id: "applock-state" });
  const body = el("div", { id: "applock-forms" });
  const card = kit.section("应用锁", status, body);
  card.id = "applock";
  root.append(card);
  let state = null;

  const render = () => {
    status.textContent = stateText(state);
    body.replaceChildren();
    if (!state) return;
    const fields = [];
    if (state.on) fields.push({ name: "current", type: "password", label: "现在的密码", id: "applock-current" });
    fields.push({ name: "password", type: "password", label: state.on ? "新密码（4–32 位）" : "密码（4–32 位）", id: "applock-new" });
    fields.push({ name: "again", type: "password", label: "再输一次", id: "applock-again" });
    const setForm = kit.form(fields, async (values) => {
      if (values.password !== values.again) return "两次输的密码不一样";
      const reply = await kit.call("POST", "/api/applock", { action: "set", password: values.password, current: values.current || "" }, PASSWORD_CALL);
      if (reply.data.appLock) take(reply.data.appLock);
      if (reply.ok) kit.toast(state && state.on ? "应用锁密码已设好" : "已保存");
      return reply;
    }, { submitText: state.on ? "改密码" : "设应用锁", id: "applock-set", reset: true });
    body.append(setForm);
    if (state.on) {
      const offForm = kit.form([{ name: "current", type: "password", label: "现在的密码", id: "applock-off-current" }], async (values) => {
        const reply = await kit.call("POST", "/api/applock", { action: "off", current: values.current }, PASSWORD_CALL);
        if (reply.data.appLock) take(reply.data.appLock);
        if (reply.ok) kit.toast("应用锁已关掉");
        return reply;
      }, { submitText: "关掉应用锁", id: "applock-off", reset: true });
      body.append(el("h2", { textContent: "关掉应用锁" }), offForm);
    }
  };
  const take = (doc) => {
    if (!doc || typeof doc !== "object") return;
    const changed = !state || state.on !== doc.on;
    state = doc;
    // Typed passwords stay while only the counters moved.
    if (changed) render();
    else status.textContent = stateText(state);
    card.dataset.on = doc.on ? "1" : "0";
  };

  const takeAnswer = kit.latest("app-lock", take);
  takeAnswer(kit.get("/api/applock").then((reply) => {
    if (reply.data && reply.data.error === "unsupported") {
      status.textContent = "这里用不了应用锁。";
      return undefined;
    }
    if (reply.data.appLock) return reply.data.appLock;
    if (!reply.ok) kit.failure(status, reply.message);
    return undefined;
  }));
}
