// Updates in the 设置 section: the state, a check and the install where this build has an update
// source; otherwise one line saying where updates come from.
const STATE_TEXT = { idle: "", checking: "正在检查…", downloading: "正在下载新版本…", restarting: "正在安装，马上重启…", failed: "更新没装上" };

export function updateText(doc) {
  if (!doc || typeof doc !== "object") return "";
  const current = String(doc.currentVersion || "");
  if (doc.state && doc.state !== "idle") return STATE_TEXT[doc.state] || String(doc.state);
  if (doc.hasUpdate) return `有新版本 ${doc.latestVersion}（现在是 ${current}）`;
  return current ? `已是最新版本 ${current}` : "已是最新版本";
}

export function mount(root, ctx) {
  const { kit } = ctx;
  const { el } = kit;
  const status = el("p", { className: "status-line", id: "update-state" });
  const notes = el("p", { className: "muted", id: "update-notes", hidden: true });
  const check = el("button", { id: "update-check", textContent: "检查更新" });
  const install = el("button", { id: "update-install", className: "primary", textContent: "安装新版本", hidden: true });
  const actions = el("div", { className: "form-actions" }, check, install);
  const card = kit.section("更新", status, notes, actions);
  card.id = "updates";
  root.append(card);

  const show = (doc) => {
    if (!doc || typeof doc !== "object") return;
    // Only a build with an update source answers with its updater's own status.
    if (doc.success !== true) {
      card.dataset.source = "none";
      status.textContent = "这一版的更新由安装它的渠道提供（系统的软件源或发行方），请在那里更新。";
      actions.hidden = true;
      notes.hidden = true;
      return;
    }
    card.dataset.source = "1";
    card.dataset.state = String(doc.state || "");
    actions.hidden = false;
    status.textContent = updateText(doc);
    if (doc.error) kit.failure(actions, kit.clean(doc.error, 300));
    else kit.failure(actions, "");
    notes.textContent = kit.clean(doc.notes, 2000);
    notes.hidden = !doc.hasUpdate || !doc.notes;
    const busyState = doc.state === "downloading" || doc.state === "restarting";
    install.hidden = !doc.hasUpdate;
    install.disabled = busyState;
    check.disabled = busyState;
    if (doc.size && doc.hasUpdate) install.textContent = `安装新版本（${kit.bytes(doc.size)}）`;
  };

  check.addEventListener("click", async () => {
    const reply = await kit.busy(check, kit.post("/api/update/check", {}));
    if (!reply.ok) return kit.failure(actions, reply.message);
    show(reply.data);
    if (reply.data.success === true && !reply.data.error && !reply.data.hasUpdate) kit.toast("已是最新版本");
  });
  install.addEventListener("click", async () => {
    const reply = await kit.busy(install, kit.post("/api/update/install", {}));
    if (!reply.ok) return kit.failure(actions, reply.message);
    show(reply.data);
  });
  kit.on("app-update-state", show);
  kit.on("app-update-available", (doc) => {
    show(doc);
    if (doc && doc.latestVersion) kit.toast(`QXVell 有新版本 ${kit.clean(doc.latestVersion, 40)}`);
  });
  kit.get("/api/update").then((reply) => {
    if (reply.ok) show(reply.data);
    else kit.failure(actions, reply.message);
  });
}
