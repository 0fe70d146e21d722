// The 设置 section: every setting a user changes here goes through "/api/settings", grouped as
// permissions, startup, quality, appearance and the login-window service. A change is sent at
// once; the program's answer is shown as it stored it, and a refusal flips the control back
// with the program's reason beside it.
const GROUPS = [
  { id: "permissions", title: "权限", items: [
    { key: "allowControl", type: "bool", label: "允许别的设备看和控制本机", hint: "关掉后正连着的设备会断开" },
    { key: "allowPassword", type: "bool", label: "允许用访问密码连入本机" },
    { key: "accessTtl", type: "select", label: "访问密码放进来的设备，授权保留", options: [["once", "只这一次"], ["1h", "1 小时"], ["1d", "1 天"], ["forever", "一直"]] },
    { key: "allowLan", type: "bool", label: "允许局域网里配对过的设备直连" },
    { key: "allowPower", type: "bool", label: "允许远程关机、重启和锁屏" },
    { key: "allowTerminal", type: "bool", label: "允许远程终端" },
    { key: "allowTunnel", type: "bool", label: "允许端口映射" },
    { key: "clipboard", type: "bool", label: "同步剪贴板" },
    { key: "lockOnLeave", type: "bool", label: "控制本机的设备离开后锁屏" },
    { key: "privacyAuto", type: "bool", label: "被控制时自动打开隐私屏" },
    { key: "audioMute", type: "bool", label: "被看时本机静音" },
  ] },
  { id: "startup", title: "启动", items: [
    { key: "autostart", type: "bool", label: "登录后自动启动 QXVell", status: "autostart" },
    { key: "noSleep", type: "bool", label: "有设备连着时本机不睡眠" },
    { key: "wakePrep", type: "bool", label: "允许别的设备远程唤醒本机" },
    { key: "receiveDir", type: "text", label: "收到的文件放在", placeholder: "不填就用默认的文件夹", pickFolder: true },
  ] },
  { id: "quality", title: "画质", items: [
    { key: "quality", type: "select", label: "画面", options: [["auto", "自动"], ["smooth", "流畅优先"], ["sharp", "清晰优先"]] },
    { key: "encoder", type: "select", label: "本机编码", options: [["auto", "自动"], ["gpu", "显卡"], ["cpu", "处理器"]] },
    { key: "focusFpsAuto", type: "bool", label: "控制时帧率自动" },
    { key: "focusFps", type: "number", label: "控制时帧率", min: 5, max: 500 },
    { key: "vellFps", type: "number", label: "只看时帧率", min: 1, max: 60 },
    { key: "wheelSpeed", type: "number", label: "滚轮速度（%）", min: 20, max: 300 },
    { key: "padForward", type: "bool", label: "把本机的手柄传给对方" },
    { key: "padRumble", type: "bool", label: "手柄振动" },
  ] },
  { id: "appearance", title: "外观", items: [
    { key: "theme", type: "select", label: "主题", options: [["tide", "深色"], ["light", "浅色"], ["system", "跟随系统"]] },
    { key: "hotkeyMods", type: "select", label: "看对方屏幕时快捷键用", options: [["ctrl+alt", "Ctrl+Alt"], ["ctrl+shift", "Ctrl+Shift"], ["alt+shift", "Alt+Shift"], ["ctrl+alt+shift", "Ctrl+Alt+Shift"]] },
  ] },
  { id: "login-window", title: "登录界面服务", items: [
    { key: "lockService", type: "bool", label: "没人登录时也能被看和控制", hint: "装一个系统服务，开机后、注销后也能看到登录窗口；安装要管理员密码", status: "lockService" },
  ] },
];

export const SETTING_KEYS = GROUPS.flatMap((g) => g.items.map((i) => i.key));

// What this run did with a damaged settings file ("settingsReset" of the app state).
export function resetText(note) {
  if (note === "restored") return "设置文件坏了，已换回上次好的设置。";
  if (note === "reset") return "设置文件坏了，已恢复成默认设置；别人连进来的权限先关着，要用时再打开。";
  return "";
}

// The launch-at-login status line for the app state's autostartState, as the program says it.
export function autostartText(state) {
  if (state === "ok") return "已登记为登录后启动";
  if (state === "off") return "不会在登录后启动";
  return state ? String(state) : "";
}

export function serviceText(service) {
  if (service === "running") return "登录界面服务已装好";
  if (service === "missing" || !service) return "登录界面服务没有装";
  return String(service);
}

export function mount(root, ctx) {
  const { kit } = ctx;
  const { el } = kit;
  const controls = new Map();
  let snapshot = {};
  const resetNote = el("div", { className: "card", id: "settings-reset", hidden: true });
  root.append(resetNote);
  const statusNodes = {};

  const apply = (doc) => {
    if (!doc || typeof doc !== "object") return;
    snapshot = doc;
    for (const [key, c] of controls) {
      if (!(key in doc) || document.activeElement === c.input) continue;
      c.set(doc[key]);
    }
    if ("theme" in doc) ctx.applyTheme(doc.theme);
  };

  const send = async (key, value, node) => {
    const reply = await kit.post("/api/settings", { [key]: value });
    if (!reply.ok) return reply;
    const refused = reply.data.refused && reply.data.refused[key];
    apply(reply.data);
    ctx.signal("settings", reply.data);
    if (refused) return { ok: false, message: String(refused) };
    const stored = reply.data[key];
    if (stored !== undefined && String(stored) !== String(value) && node) {
      // The program took another value (a number out of range is brought within it).
      kit.failure(node, `已改为 ${stored}`);
      return { ok: true, corrected: true };
    }
    refreshStatus();
    return reply;
  };

  for (const group of GROUPS) {
    const body = el("div", { className: "settings-group" });
    const card = kit.section(group.title, body);
    card.id = "settings-" + group.id;
    for (const item of group.items) {
      const id = "setting-" + item.key;
      if (item.type === "bool") {
        const node = kit.toggle({ label: item.label, id, hint: item.hint, onChange: (on) => send(item.key, on) });
        controls.set(item.key, { input: node.input, set: (v) => { node.input.checked = v !== false; } });
        body.append(node);
      } else {
        let input;
        if (item.type === "select") input = el("select", { id }, item.options.map(([v, t]) => el("option", { value: v, textContent: t })));
        else input = el("input", { id, type: item.type === "number" ? "number" : "text", min: item.min, max: item.max, placeholder: item.placeholder || "", autocomplete: "off", spellcheck: false });
        const line = el("label", { className: "setting" }, el("span", { className: "label", textContent: item.label }), input);
        const note = el("span", { className: "failure", hidden: true, attrs: { role: "alert" } });
        line.append(note);
        const commit = async () => {
          const value = item.type === "number" ? Number(input.value) : input.value;
          const reply = await kit.busy(input, send(item.key, value, note));
          if (!reply.ok) {
            kit.failure(note, reply.message);
            if (snapshot[item.key] !== undefined && item.type === "select") input.value = String(snapshot[item.key]);
          } else if (!reply.corrected) {
            kit.failure(note, "");
          }
        };
        input.addEventListener("change", commit);
        if (item.pickFolder) {
          // The platform's chooser; the user may browse as long as they like.
          const pick = el("button", { type: "button", id: id + "-pick", textContent: "选择…" });
          pick.addEventListener("click", async () => {
            const reply = await kit.busy(pick, kit.call("POST", "/api/app/pick-folder", {}, { deadlineMs: 3600000 }));
            if (!reply.ok) return kit.failure(note, reply.message);
            if (typeof reply.data.path === "string" && reply.data.path) {
              input.value = reply.data.path;
              await commit();
            }
          });
          note.before(pick);
        }
        controls.set(item.key, { input, set: (v) => { input.value = v === undefined || v === null ? "" : String(v); } });
        body.append(line);
      }
      if (item.status) {
        const status = el("div", { className: "status-line", id: "status-" + item.key });
        statusNodes[item.status] = status;
        body.append(status);
      }
    }
    if (group.id === "login-window") {
      const outcome = el("div", { className: "status-line", id: "login-service-outcome" });
      statusNodes.outcome = outcome;
      body.append(outcome);
    }
    root.append(card);
  }

  const refreshStatus = async () => {
    const state = await kit.get("/api/app/state");
    if (!state.ok) return;
    statusNodes.autostart.textContent = autostartText(String(state.data.autostartState || ""));
    const reset = resetText(String(state.data.settingsReset || ""));
    resetNote.hidden = !reset;
    resetNote.textContent = reset;
    const service = state.data.lock && state.data.lock.service;
    statusNodes.lockService.textContent = serviceText(String(service || ""));
  };

  const takeAnswer = kit.latest("settings", apply);
  kit.on("login-service", (payload) => {
    if (!payload || typeof payload !== "object") return;
    statusNodes.outcome.textContent = kit.clean(payload.message, 300);
    statusNodes.outcome.dataset.ok = payload.ok ? "1" : "0";
    statusNodes.outcome.className = "status-line" + (payload.ok ? "" : " failure");
    refreshStatus();
  });
  ctx.listen("unlocked", refreshStatus);
  takeAnswer(kit.get("/api/settings").then((reply) => (reply.ok ? reply.data : undefined)));
  refreshStatus();
}
