// Sending files: the platform's chooser picks them (the page never sees local paths otherwise),
// the core sends them, and "vell-transfers" keeps the list current.
import * as bridge from "./bridge.js";

const stateText = { connecting: "正在连接", sending: "正在发送", done: "已完成", failed: "失败", canceled: "已取消" };

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children) node.append(child);
  return node;
}

export class Files {
  constructor(root) {
    this.root = root;
    this.list = root.querySelector("#transfer-list");
    this.targetsOf = () => [];
    // The name the user knows a device by; the core names account devices only.
    this.nameOf = () => "";
    this.take = bridge.latest("vell-transfers", (list) => this.render(list));
  }

  async refresh() {
    await this.take(bridge.get("/api/files").then(({ data }) => data.transfers));
  }

  // Asks the chooser for files and sends them to the given devices.
  async pickAndSend(targets) {
    if (!targets || targets.length === 0) return;
    const picked = await bridge.postJSON("/api/app/pick-files", { title: "选择要发送的文件" });
    const paths = Array.isArray(picked.data.paths) ? picked.data.paths : [];
    if (paths.length === 0) return;
    const { data } = await bridge.postJSON("/api/files/send", { targets, paths });
    if (data.success === false) this.root.querySelector("#transfer-note").textContent = data.message || "发送失败";
    await this.refresh();
  }

  render(list) {
    if (!Array.isArray(list)) return;
    this.list.replaceChildren();
    for (const job of list) {
      if (!job || typeof job !== "object") continue;
      const row = el("li", { className: "transfer" });
      row.dataset.id = String(job.id);
      row.append(el("span", { className: "title", textContent: String(job.title || "") }));
      for (const target of Array.isArray(job.targets) ? job.targets : []) {
        const state = String(target.state || "");
        const item = el("span", { className: "target", textContent: String(target.name || this.nameOf(String(target.peer || "")) || "未知设备") + "：" });
        const status = el("span", { className: "state", textContent: stateText[state] || state });
        status.dataset.state = state;
        item.append(status);
        if (target.error) item.append(" " + String(target.error));
        row.append(item);
      }
      const busy = !job.canceled && (job.targets || []).some((t) => t.state === "connecting" || t.state === "sending");
      if (busy) {
        const cancel = el("button", { textContent: "取消" });
        cancel.addEventListener("click", async () => {
          await bridge.postJSON("/api/files/cancel", { id: job.id });
          await this.refresh();
        });
        row.append(cancel);
      }
      this.list.append(row);
    }
  }
}
