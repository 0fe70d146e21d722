// The file manager over the picture: this computer on the left (what to send, where pulled files
// land), the device on the right (its drives and folders). Pulls and sends show their progress per
// file and in total, and every refusal its reason.
import * as bridge from "../bridge.js";
import { el, call, busy, clean, bytes, CHOOSER } from "./dom.js";

const pullState = { receiving: "正在接收", done: "已完成", failed: "失败", canceled: "已取消" };
const sendState = { connecting: "正在连接", sending: "正在发送", done: "已完成", failed: "失败", canceled: "已取消" };

// Sizes as the kit writes them; 0 bytes too.
export function bytesText(n) {
  return bytes(Number(n) || 0);
}

function dateText(seconds) {
  if (!seconds) return "";
  const d = new Date(Number(seconds) * 1000);
  const two = (v) => String(v).padStart(2, "0");
  return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " + two(d.getHours()) + ":" + two(d.getMinutes());
}

// The parent of a device path ("/a/b" -> "/a"; "/" stays).
export function parentOf(path) {
  const trimmed = String(path).replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  return cut <= 0 ? "/" : trimmed.slice(0, cut);
}

export function joinPath(folder, name) {
  return folder.endsWith("/") ? folder + name : folder + "/" + name;
}

// Folders first, then by the chosen column.
export function sortItems(items, key, descending) {
  const sign = descending ? -1 : 1;
  const value = (item) => (key === "size" ? Number(item.bytes) || 0 : key === "date" ? Number(item.mtime) || 0 : String(item.name || "").toLowerCase());
  return [...items].sort((a, b) => {
    if (!!a.dir !== !!b.dir) return a.dir ? -1 : 1;
    const va = value(a);
    const vb = value(b);
    if (va < vb) return -sign;
    if (va > vb) return sign;
    return 0;
  });
}

export class FileManager {
  constructor(viewer, stage, progress) {
    this.viewer = viewer;
    this.peer = "";
    this.path = "";
    this.items = [];
    this.sortKey = "name";
    this.descending = false;
    this.selected = new Set();
    this.pulls = new Map();
    this.progress = progress;
    this.transfers = [];
    this.root = el("section", { className: "fm", id: "file-manager", hidden: true });
    this.error = el("span", { className: "fm-error", role: "status" });
    this.pathField = el("input", { className: "fm-path-field", spellcheck: false, "aria-label": "设备上的文件夹" });
    this.pathField.addEventListener("keydown", (event) => {
      if (event.key === "Enter") this.list(this.pathField.value.trim());
    });
    this.places = el("div", { className: "fm-places" });
    this.table = el("div", { className: "fm-list", id: "fm-remote-list" });
    this.jobs = el("div", { className: "fm-jobs", id: "fm-jobs" });
    this.localNote = el("p", { className: "vt-note" });
    const up = el("button", { textContent: "上一级", className: "fm-up", onclick: () => this.list(parentOf(this.path)) });
    const refresh = el("button", { textContent: "刷新", onclick: () => this.list(this.path) });
    const pull = el("button", { textContent: "取回选中的 →", className: "fm-pull", id: "fm-pull" });
    pull.addEventListener("click", () => busy(pull, () => this.pullSelected()));
    const remote = el("div", { className: "fm-pane fm-remote" },
      el("div", { className: "fm-path" }, el("strong", { textContent: "对方" }), up, this.pathField, refresh),
      el("div", { className: "fm-path" }, this.places, pull),
      this.table);
    const sendFiles = el("button", { textContent: "← 选择文件发过去", id: "fm-send-files" });
    sendFiles.addEventListener("click", () => busy(sendFiles, () => this.send("files")));
    const sendFolder = el("button", { textContent: "← 选择文件夹发过去", id: "fm-send-folder" });
    sendFolder.addEventListener("click", () => busy(sendFolder, () => this.send("folder")));
    const openFolder = el("button", { textContent: "打开接收文件夹", id: "fm-open-received" });
    openFolder.addEventListener("click", () => busy(openFolder, async () => {
      const result = await call("/api/app/open-folder", {});
      if (!result.ok) this.fail(result.message);
    }));
    const local = el("div", { className: "fm-pane fm-local" },
      el("div", { className: "fm-path" }, el("strong", { textContent: "本机" })),
      el("div", { className: "fm-places" }, sendFiles, sendFolder, openFolder),
      el("div", { className: "fm-list" },
        el("p", { className: "vt-note", textContent: "取回的文件放进本机的接收文件夹。发过去的文件放进对方当前打开的文件夹；没打开文件夹时放进对方的接收文件夹。可以把对方的文件拖到这边取回，把本机的文件拖到对方那边发送。" }),
        this.localNote));
    this.local = local;
    this.remote = remote;
    this.dragAndDrop(local, remote);
    const close = el("button", { textContent: "关闭", className: "fm-close", onclick: () => this.hide() });
    this.root.append(
      el("div", { className: "fm-head" }, el("span", { className: "fm-title", textContent: "文件" }), this.error, close),
      el("div", { className: "fm-panes" }, local, remote),
      this.jobs);
    stage.append(this.root);
    bridge.on("fs-pull", (payload) => this.pulled(payload));
    this.takeTransfers = bridge.latest("vell-transfers", (list) => this.sent(list));
  }

  fail(text) {
    this.error.textContent = text || "";
  }

  setPeer(peer) {
    if (peer === this.peer) return;
    this.peer = peer;
    this.path = "";
    this.asked = 0;
    this.items = [];
    this.selected.clear();
    this.table.replaceChildren();
    this.places.replaceChildren();
    this.renderJobs();
  }

  toggle() {
    if (this.root.hidden) this.show();
    else this.hide();
  }

  async show() {
    this.root.hidden = false;
    this.fail("");
    if (!this.path) await this.drives();
    await this.refreshTransfers();
  }

  hide() {
    this.root.hidden = true;
  }

  // The device's drives and its well-known folders; a list of the first drive.
  async drives() {
    const result = await call("/api/vell/fs", { id: this.peer, req: { op: "drives" } });
    const data = result.data.reply || result.data;
    if (!result.ok || data.error) {
      this.fail(result.message || clean(data.error));
      return;
    }
    const drives = Array.isArray(data.items) ? data.items : [];
    const places = Array.isArray(data.places) ? data.places : [];
    const button = (label, path, title) => el("button", { className: "fm-place", textContent: label, title: title || path, dataset: { path }, onclick: () => this.list(path) });
    this.places.replaceChildren(
      ...drives.map((d) => button(clean(d.label || d.path) + (d.total ? "（剩 " + bytesText(d.free) + "）" : ""), String(d.path))),
      ...places.map((p) => button(clean(p.name), String(p.path))));
    if (drives.length > 0 && !this.path && this.asked === 0) await this.list(String(drives[0].path));
  }

  async list(path) {
    if (!path) return;
    this.fail("");
    // Only the answer to the latest ask is shown.
    this.asked = (this.asked || 0) + 1;
    const ask = this.asked;
    const result = await call("/api/vell/fs", { id: this.peer, req: { op: "list", path } });
    if (ask !== this.asked) return;
    const data = result.data.reply || result.data;
    if (!result.ok || data.error) {
      this.fail(result.message || String(data.error));
      return;
    }
    this.path = String(data.path || path);
    this.pathField.value = this.path;
    this.items = Array.isArray(data.items) ? data.items : [];
    this.more = !!data.more;
    this.selected.clear();
    this.render();
  }

  sortBy(key) {
    if (this.sortKey === key) this.descending = !this.descending;
    else {
      this.sortKey = key;
      this.descending = false;
    }
    this.render();
  }

  render() {
    const head = (key, text) => {
      const th = el("th", { textContent: text, dataset: { key }, onclick: () => this.sortBy(key) });
      if (this.sortKey === key) th.dataset.sorted = this.descending ? "desc" : "asc";
      return th;
    };
    const rows = sortItems(this.items, this.sortKey, this.descending).map((item) => {
      const name = clean(item.name, 255);
      const full = joinPath(this.path, name);
      const row = el("tr", { className: item.dir ? "dir" : "file", draggable: true, dataset: { path: full, name } },
        el("td", { className: "name", textContent: name, title: name + (item.link ? "（链接）" : "") }),
        el("td", { textContent: item.dir ? "" : bytesText(item.bytes) }),
        el("td", { textContent: dateText(item.mtime) }));
      if (this.selected.has(full)) row.classList.add("selected");
      row.addEventListener("click", (event) => {
        if (!event.ctrlKey && !event.metaKey) this.selected.clear();
        if (this.selected.has(full)) this.selected.delete(full);
        else this.selected.add(full);
        this.render();
      });
      row.addEventListener("dblclick", () => {
        if (item.dir) this.list(full);
      });
      row.addEventListener("dragstart", (event) => {
        if (!this.selected.has(full)) {
          this.selected.clear();
          this.selected.add(full);
        }
        event.dataTransfer.setData("application/x-qxvell-remote", JSON.stringify([...this.selected]));
        event.dataTransfer.effectAllowed = "copy";
      });
      return row;
    });
    const table = el("table", {},
      el("thead", {}, el("tr", {}, head("name", "名称"), head("size", "大小"), head("date", "修改时间"))),
      el("tbody", {}, ...rows));
    const parts = [table];
    if (this.items.length === 0) parts.push(el("p", { className: "vt-note", textContent: "这个文件夹是空的" }));
    if (this.more) parts.push(el("p", { className: "vt-note", textContent: "文件太多，只列出了一部分" }));
    this.table.replaceChildren(...parts);
  }

  // Files from the device into this computer's receive folder.
  async pullSelected(paths) {
    const chosen = paths || [...this.selected];
    if (chosen.length === 0) {
      this.fail("先在对方那边选中文件或文件夹");
      return;
    }
    this.fail("");
    const result = await call("/api/vell/fs/pull", { id: this.peer, paths: chosen });
    if (!result.ok) {
      this.fail(result.message);
      return;
    }
    const rid = Number(result.data.rid) || 0;
    this.pulls.set(rid, { rid, peer: this.peer, title: chosen.length === 1 ? chosen[0].split("/").pop() : chosen.length + " 项", state: "receiving", done: 0, total: 0, files: 0, count: 0, name: "", error: "" });
    this.renderJobs();
  }

  pulled(payload) {
    if (!payload || typeof payload !== "object") return;
    const rid = Number(payload.rid) || 0;
    const job = this.pulls.get(rid) || { rid, peer: String(payload.peer || ""), title: String(payload.name || "") };
    Object.assign(job, {
      state: String(payload.state || "receiving"),
      done: Number(payload.done) || 0,
      total: Number(payload.total) || 0,
      files: Number(payload.files) || 0,
      count: Number(payload.count) || 0,
      name: clean(payload.name, 255),
      error: clean(payload.error),
      dir: String(payload.dir || ""),
    });
    this.pulls.set(rid, job);
    this.renderJobs();
  }

  // Files of this computer to the device: into the folder open on the right, else its receive folder.
  async send(kind) {
    this.fail("");
    let paths = [];
    if (kind === "folder") {
      const picked = await call("/api/app/pick-folder", {}, "POST", CHOOSER);
      if (picked.ok && picked.data.path) paths = [String(picked.data.path)];
    } else {
      const picked = await call("/api/app/pick-files", { title: "选择要发送的文件" }, "POST", CHOOSER);
      paths = Array.isArray(picked.data.paths) ? picked.data.paths.map(String) : [];
    }
    if (paths.length === 0) return;
    await this.sendPaths(paths);
  }

  async sendPaths(paths) {
    const result = this.path
      ? await call("/api/vell/fs/upload", { id: this.peer, dest: this.path, paths })
      : await call("/api/files/send", { targets: [this.peer], paths });
    if (!result.ok) this.fail(result.message);
    await this.refreshTransfers();
  }

  refreshTransfers() {
    return this.takeTransfers(bridge.get("/api/files").then(({ data }) => data && data.transfers));
  }

  sent(list) {
    if (!Array.isArray(list)) return;
    this.transfers = list;
    this.renderJobs();
  }

  // Every pull and send of this device, with its progress; the bar gets the total of those under way.
  renderJobs() {
    const rows = [];
    let active = 0;
    let doneBytes = 0;
    let totalBytes = 0;
    for (const job of this.pulls.values()) {
      if (job.peer !== this.peer) continue;
      const running = job.state === "receiving";
      if (running) {
        active += 1;
        doneBytes += job.done;
        totalBytes += job.total;
      }
      const fraction = job.total > 0 ? job.done / job.total : job.state === "done" ? 1 : 0;
      rows.push(el("div", { className: "fm-job pull", dataset: { rid: String(job.rid), state: job.state } },
        el("span", { textContent: "取回 " + job.title + "：" + (pullState[job.state] || job.state) + (job.error ? "，" + job.error : "") }),
        el("progress", { max: 1, value: fraction }),
        el("span", { textContent: bytesText(job.done) + " / " + bytesText(job.total) }),
        el("span", { className: "fm-files", textContent: (job.count ? "第 " + Math.min(job.files + (running ? 1 : 0), job.count) + "/" + job.count + " 个文件" : "") + (running && job.name ? "：" + job.name : "") + (job.dir && job.state === "done" ? "，放在 " + job.dir : "") })));
    }
    for (const job of this.transfers) {
      if (!job || !Array.isArray(job.targets)) continue;
      for (const target of job.targets) {
        if (String(target.peer) !== this.peer) continue;
        const state = String(target.state || "");
        const total = Number(job.total) || 0;
        const sentBytes = Number(target.sent) || 0;
        const running = state === "connecting" || state === "sending";
        if (running) {
          active += 1;
          doneBytes += sentBytes;
          totalBytes += total;
        }
        const cancel = running && !job.canceled
          ? el("button", { textContent: "取消", className: "fm-cancel", onclick: async () => {
            const result = await call("/api/files/cancel", { id: job.id });
            if (!result.ok) this.fail(result.message);
          } })
          : el("span", { textContent: bytesText(sentBytes) + " / " + bytesText(total) });
        rows.push(el("div", { className: "fm-job send", dataset: { id: String(job.id), state } },
          el("span", { textContent: "发送 " + String(job.title || "") + "：" + (sendState[state] || state) + (target.error ? "，" + String(target.error) : "") }),
          el("progress", { max: 1, value: total > 0 ? sentBytes / total : state === "done" ? 1 : 0 }),
          cancel,
          el("span", { className: "fm-files", textContent: "文件 " + (Number(target.files) || 0) + "/" + (Number(job.fileCount) || 0) })));
      }
    }
    this.jobs.replaceChildren(...rows);
    const percent = totalBytes > 0 ? Math.floor((doneBytes * 100) / totalBytes) + "%" : "";
    this.progress(active > 0 ? "传输中 " + active + " 项 " + percent : "");
  }

  // Drag a device's rows onto this computer's pane to pull them; drop this computer's files on the
  // device's pane to send them (the shell tells the page where a dropped file lies).
  dragAndDrop(local, remote) {
    const over = (pane, accepts) => {
      pane.addEventListener("dragover", (event) => {
        if (!accepts(event.dataTransfer)) return;
        event.preventDefault();
        pane.classList.add("drop");
      });
      pane.addEventListener("dragleave", () => pane.classList.remove("drop"));
    };
    over(local, (t) => t && [...t.types].includes("application/x-qxvell-remote"));
    over(remote, (t) => t && [...t.types].includes("Files"));
    local.addEventListener("drop", (event) => {
      local.classList.remove("drop");
      const text = event.dataTransfer.getData("application/x-qxvell-remote");
      if (!text) return;
      event.preventDefault();
      try {
        const paths = JSON.parse(text);
        if (Array.isArray(paths)) this.pullSelected(paths.map(String));
      } catch (_) {
        // not ours
      }
    });
    remote.addEventListener("drop", async (event) => {
      remote.classList.remove("drop");
      const files = event.dataTransfer && event.dataTransfer.files ? [...event.dataTransfer.files] : [];
      if (files.length === 0) return;
      event.preventDefault();
      const paths = await droppedPaths(files);
      if (paths.length === 0) {
        this.fail("这里拿不到拖进来的文件的位置：请用“选择文件发过去”");
        return;
      }
      await this.sendPaths(paths);
    });
  }
}

// Where dropped files lie, as the shell answers for them ("filePaths"); none outside the shell.
async function droppedPaths(files) {
  if (!(window.RuelGUI && typeof window.RuelGUI.call === "function")) return [];
  try {
    const asks = files.map((f) => ({ name: f.name, size: f.size }));
    const answer = await window.RuelGUI.call("filePaths", { files: asks });
    return Array.isArray(answer) ? answer.filter((p) => typeof p === "string" && p) : [];
  } catch (_) {
    return [];
  }
}
