// Port mappings: a port of this device that leads to a host and port reached through another
// device of the account. Each mapping is listed with its status and error; add, edit, remove and
// switch on or off. A mapping listening on 0.0.0.0 is open to the whole network and says so.
import * as kit from "../kit.js";

const { el } = kit;

// The status line of one mapping.
export function mappingStatus(m) {
  if (!m.on) return { text: "已关闭", kind: "" };
  if (m.error) return { text: kit.clean(m.error), kind: "danger" };
  if (!m.listening) return { text: "正在打开端口…", kind: "" };
  if (!m.online) return { text: "在听，但对方设备不在线", kind: "warn" };
  return { text: `在听 · ${Number(m.conns) || 0} 个连接`, kind: "ok" };
}

class PortMapSection {
  constructor(root) {
    this.devices = [];
    this.maps = [];
    this.listNode = el("div", { id: "portmap-list", className: "rows" });
    this.addButton = el("button", { type: "button", id: "portmap-add", className: "primary", textContent: "添加映射" });
    this.addButton.addEventListener("click", () => this.edit(null, this.addButton));
    this.card = kit.section("端口映射",
      el("p", { className: "muted", textContent: "把本机的一个端口接到另一台设备能连到的地址上，比如那台设备上的 127.0.0.1:22。" }),
      el("div", { className: "form-actions" }, this.addButton),
      this.listNode);
    this.card.id = "portmap";
    root.append(this.card);
    kit.on("portmap", (doc) => this.take(doc));
    kit.on("vell-devices", () => this.loadDevices());
  }

  async refresh() {
    const reply = await kit.get("/api/portmap");
    if (reply.status === 404) {
      this.card.hidden = true;
      return;
    }
    await this.loadDevices();
    if (kit.shown(this.listNode, reply)) this.take(reply.data);
  }

  async loadDevices() {
    const reply = await kit.get("/api/vell/devices");
    if (reply.ok) this.devices = (Array.isArray(reply.data.devices) ? reply.data.devices : []).filter((d) => d && typeof d === "object" && !d.self);
  }

  take(doc) {
    if (!doc || typeof doc !== "object" || !Array.isArray(doc.maps)) return;
    this.maps = doc.maps.filter((m) => m && typeof m === "object");
    kit.list(this.listNode, this.maps, (m) => this.row(m), "还没有端口映射");
  }

  row(m) {
    const status = mappingStatus(m);
    const open = m.bind === "0.0.0.0";
    const badges = [el("span", { className: "badge state " + status.kind, textContent: status.text })];
    if (open) badges.push(kit.badge("对整个网络开放", "warn open-network"));
    const sw = el("input", { type: "checkbox", className: "portmap-on", checked: !!m.on, attrs: { "aria-label": "开关" } });
    sw.addEventListener("change", async () => {
      const reply = await kit.busy(sw, kit.post("/api/portmap", { op: "toggle", id: m.id, on: sw.checked }));
      if (!kit.shown(sw, reply)) sw.checked = !sw.checked;
      else this.take(reply.data);
    });
    const node = kit.row({
      title: `${String(m.proto || "tcp").toUpperCase()} ${m.bind}:${m.localPort} → ${kit.clean(m.name, 60)} ${kit.clean(m.host, 100)}:${m.port}`,
      subtitle: Number(m.bytesIn) || Number(m.bytesOut) ? `收 ${kit.bytes(m.bytesIn)} · 发 ${kit.bytes(m.bytesOut)}` : "",
      badges,
      id: m.id,
      actions: [
        el("label", { className: "toggle inline" }, sw, el("span", { textContent: "开" })),
        { text: "修改", className: "edit", onClick: (b) => this.edit(m, b) },
        { text: "删除", className: "remove", danger: true, onClick: (b) => this.remove(m, b) },
      ],
    });
    node.classList.add("portmap-row");
    if (open) node.dataset.open = "1";
    return node;
  }

  async edit(m, button) {
    const devices = this.devices.map((d) => [String(d.id), kit.clean(d.name || d.id, 60) + (d.online ? "" : "（离线）")]);
    if (m && !devices.some(([id]) => id === m.device)) devices.unshift([m.device, kit.clean(m.name || m.device, 60)]);
    if (!devices.length) {
      kit.failure(button, "账号下还没有别的设备");
      return;
    }
    const values = await kit.dialog({
      title: m ? "修改端口映射" : "添加端口映射",
      id: "portmap-dialog",
      confirmText: m ? "保存" : "添加",
      fields: [
        { name: "proto", label: "协议", type: "select", options: [["tcp", "TCP"], ["udp", "UDP"]], value: m ? m.proto : "tcp", id: "portmap-proto" },
        { name: "bind", label: "本机监听", type: "select", options: [["127.0.0.1", "127.0.0.1（只有本机能用）"], ["0.0.0.0", "0.0.0.0（整个网络都能连）"]], value: m ? m.bind : "127.0.0.1", id: "portmap-bind" },
        { name: "localPort", label: "本机端口", type: "number", value: m ? m.localPort : "", id: "portmap-local-port" },
        { name: "device", label: "经过的设备", type: "select", options: devices, value: m ? m.device : devices[0][0], id: "portmap-device" },
        { name: "host", label: "目标地址", value: m ? m.host : "127.0.0.1", id: "portmap-host", maxLength: 253 },
        { name: "port", label: "目标端口", type: "number", value: m ? m.port : "", id: "portmap-port" },
      ],
      check: async (v) => {
        const body = { op: m ? "update" : "add", proto: v.proto, bind: v.bind, localPort: Number(v.localPort) || 0, device: v.device, host: v.host.trim(), port: Number(v.port) || 0 };
        if (m) body.id = m.id;
        const reply = await kit.post("/api/portmap", body);
        if (!reply.ok) return reply.message;
        this.take(reply.data);
        return "";
      },
    });
    kit.failure(button, "");
    if (values) kit.toast(m ? "映射已修改" : "映射已添加");
  }

  async remove(m, button) {
    const ok = await kit.confirm("删除这条映射？", `本机 ${m.bind}:${m.localPort} 上的连接都会断开。`, { confirmText: "删除", danger: true });
    if (!ok) return;
    const reply = await kit.busy(button, kit.post("/api/portmap", { op: "remove", id: m.id }));
    if (kit.shown(button, reply)) this.take(reply.data);
  }
}

export function mount(root) {
  const section = new PortMapSection(root);
  section.refresh();
  return section;
}
