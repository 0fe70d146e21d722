// Who is connected to this device: every device viewing, controlling or using files, terminals
// and tunnels here, with its path and since when, "断开" per row; and the banner over every
// section while anyone views or controls this device.
const PATH_TEXT = { lan: "局域网", p2p: "直连", relay: "中转" };

// What a session does here, in the page's words: a view session watches or controls the
// screen; a file session names what it has open (several terminals with their count), and an
// idle one the folders the viewer browses. Either says when files are moving.
export function doing(entry) {
  const parts = [];
  if (entry.mode === "view") {
    parts.push(entry.control ? "控制" : "看屏幕");
    // Files dropped on the picture travel on the view session itself.
    if (entry.transfer) parts.push("传文件");
    return parts.join("、");
  }
  const terminals = Number(entry.terminals) || 0;
  if (terminals > 0) parts.push(terminals > 1 ? `终端 ×${terminals}` : "终端");
  if (Number(entry.tunnels) > 0) parts.push("端口映射");
  if (entry.transfer) parts.push("传文件");
  return parts.length ? parts.join("、") : "浏览文件";
}

export function pathText(path) {
  return PATH_TEXT[path] || (path ? String(path) : "");
}

// The banner's text for the list, or "" when nobody views or controls this device.
export function bannerText(entries, nameOf) {
  const viewing = entries.filter((e) => e.mode === "view");
  if (!viewing.length) return "";
  const controlling = viewing.filter((e) => e.control);
  const names = (list) => [...new Set(list.map(nameOf))].join("、");
  if (controlling.length) return `${names(controlling)} 正在控制本机`;
  return `${names(viewing)} 正在看本机屏幕`;
}

export function mount(root, ctx) {
  const { el, kit } = { el: ctx.kit.el, kit: ctx.kit };
  const listBox = el("div", { id: "connected-list" });
  const card = kit.section("谁连着本机", listBox);
  card.id = "connected";
  root.prepend(card);
  // When each session began.
  const firstSeen = new Map();
  let entries = [];

  const nameOf = (e) => kit.clean(e.name, 60) || `设备 ${kit.clean(e.peer, 8)}`;

  const render = () => {
    const now = Date.now();
    kit.list(listBox, entries, (e) => {
      const sid = String(e.sid || "");
      // The program's start time; the page's first sight of the session when it gives none.
      if (!firstSeen.has(sid)) firstSeen.set(sid, Number(e.since) > 0 ? Math.min(Number(e.since), now) : now);
      const badges = [kit.badge(pathText(String(e.path || "")) || "连接中")];
      if (e.guest) badges.push(kit.badge(e.lan ? "局域网配对" : "临时访问"));
      if (e.control) badges.push(kit.badge("控制", "warn"));
      const row = kit.row({
        id: sid,
        className: "viewer-row",
        title: nameOf(e),
        subtitle: `${doing(e)} · ${kit.since(firstSeen.get(sid), now) || "刚刚"}连上`,
        badges,
        actions: [{ text: "断开", className: "kick", danger: true, onClick: (button) => kick(e, button) }],
      });
      row.dataset.peer = String(e.peer || "");
      row.dataset.mode = String(e.mode || "");
      row.dataset.doing = doing(e);
      return row;
    }, "现在没有设备连着本机");
    const text = bannerText(entries, nameOf);
    ctx.banner.replaceChildren();
    ctx.banner.hidden = !text;
    if (text) {
      ctx.banner.append(el("span", { className: "text", textContent: text }),
        el("button", { textContent: "查看", onClick: () => ctx.navigate("this-device") }));
    }
    ctx.connected = entries;
  };

  const kick = async (entry, button) => {
    const reply = await kit.busy(button, kit.post("/api/vell/viewer/kick", { sid: String(entry.sid || "") }));
    if (!kit.shown(button, reply)) return;
    if (reply.data.kicked === false) kit.failure(button, "这个连接已经断了");
    else kit.toast(`已断开 ${nameOf(entry)}`);
  };

  const take = (list) => {
    if (!Array.isArray(list)) return;
    entries = list.filter((e) => e && typeof e === "object");
    const live = new Set(entries.map((e) => String(e.sid || "")));
    for (const sid of [...firstSeen.keys()]) if (!live.has(sid)) firstSeen.delete(sid);
    render();
  };
  const takeAnswer = ctx.kit.latest("agent-sessions", take);
  // "3 分钟前" moves on by itself.
  setInterval(() => { if (entries.length) render(); }, 30000);
  takeAnswer(ctx.kit.get("/api/app/state").then((reply) => (reply.ok ? reply.data.viewers : undefined)));
}
