// Feedback: the messages kept in the program's cache, a new message with a diagnostic bundle
// attached, and a screenshot or a screen recording taken through the program's capture tool. The
// services are asked for the chat token first, so that a user without them hears so plainly and
// keeps what was typed.
import * as kit from "../kit.js";

const { el } = kit;

// The program answers a capture through "feedback-capture"; a pick nobody finishes ends after
// three minutes there, so the page waits a little longer.
const CAPTURE_WAIT_MS = 200000;
// A bundle is read in chunks of at most 2 MiB.
const CHUNK = 2 * 1024 * 1024;

// A short line for a bundle's files: "3 个日志 · 1.2 MB".
export function bundleText(bundle) {
  if (!bundle || typeof bundle !== "object") return "";
  return `诊断包：${Number(bundle.files) || 0} 个文件 · ${kit.bytes(bundle.bytes)}`;
}

function waitCapture(id) {
  return new Promise((resolve) => {
    let stop = () => {};
    const timer = setTimeout(() => {
      stop();
      resolve({ status: "error", error: "截图没有回来" });
    }, CAPTURE_WAIT_MS);
    stop = kit.on("feedback-capture", (event) => {
      if (!event || event.id !== id || event.status === "recording") return;
      clearTimeout(timer);
      stop();
      resolve(event);
    });
  });
}

// A small picture of a screenshot for the message list.
function thumbnail(dataUrl, width = 240) {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => {
      const scale = Math.min(1, width / image.naturalWidth);
      const canvas = document.createElement("canvas");
      canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
      canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
      canvas.getContext("2d").drawImage(image, 0, 0, canvas.width, canvas.height);
      resolve(canvas.toDataURL("image/jpeg", 0.7));
    };
    image.onerror = () => resolve("");
    image.src = dataUrl;
  });
}

class FeedbackSection {
  constructor(root) {
    this.capture = null;
    this.messages = el("div", { id: "feedback-messages", className: "rows" });
    this.text = el("textarea", { id: "feedback-text", rows: 4, maxLength: 4000, placeholder: "遇到了什么问题？在哪一步？" });
    this.withBundle = el("input", { type: "checkbox", id: "feedback-bundle", checked: true });
    this.shotButton = el("button", { type: "button", id: "feedback-shot", textContent: "截图" });
    this.recordButton = el("button", { type: "button", id: "feedback-record", textContent: "录屏" });
    // While a recording runs, it can be ended here as well as on the recorder's bar.
    this.stopButton = el("button", { type: "button", id: "feedback-stop", textContent: "停止录屏", hidden: true });
    this.stopButton.addEventListener("click", () => kit.busy(this.stopButton, kit.post("/api/feedback/capture/stop", {})).then((r) => kit.shown(this.stopButton, r)));
    kit.on("feedback-capture", (event) => {
      if (event && event.kind === "record") this.stopButton.hidden = event.status !== "recording";
    });
    this.attached = el("div", { id: "feedback-attached", className: "muted" });
    this.sendButton = el("button", { type: "submit", id: "feedback-send", className: "primary", textContent: "发送" });
    this.note = el("div", { id: "feedback-note", className: "failure", hidden: true, attrs: { role: "alert" } });
    this.clearButton = el("button", { type: "button", id: "feedback-clear", textContent: "清空记录" });
    this.shotButton.addEventListener("click", () => this.take("shot", this.shotButton));
    this.recordButton.addEventListener("click", () => this.take("record", this.recordButton));
    this.clearButton.addEventListener("click", () => this.clear());
    const formNode = el("form", { className: "form", id: "feedback-form" },
      el("label", { className: "field" }, el("span", { textContent: "新消息" }), this.text),
      el("label", { className: "field check" }, this.withBundle, el("span", { textContent: "附上诊断包（日志和状态，密码和令牌已抹掉）" })),
      el("div", { className: "form-actions" }, this.shotButton, this.recordButton, this.stopButton, this.sendButton),
      this.attached, this.note);
    formNode.addEventListener("submit", (e) => {
      e.preventDefault();
      kit.busy([this.sendButton, this.shotButton, this.recordButton], () => this.send());
    });
    root.append(
      kit.section("问题反馈", formNode),
      kit.section("消息记录", el("div", { className: "form-actions" }, this.clearButton), this.messages),
    );
  }

  async refresh() {
    const reply = await kit.get("/api/feedback/cache", { limit: "50" });
    if (!kit.shown(this.messages, reply)) return;
    const list = (Array.isArray(reply.data.messages) ? reply.data.messages : []).filter((m) => m && typeof m === "object" && m.kind !== "delete");
    list.sort((a, b) => Number(b.id) - Number(a.id));
    kit.list(this.messages, list, (m) => this.row(m), "还没有反馈过");
  }

  row(m) {
    const lines = [m.at ? new Date(Number(m.at)).toLocaleString() : "", m.bundle ? bundleText(m.bundle) : "",
      m.capture ? `${m.capture.mime === "video/webm" ? "录屏" : "截图"} ${kit.bytes(m.capture.bytes)}` : ""].filter(Boolean);
    const title = el("div", { className: "feedback-text", textContent: kit.clean(m.text, 4000) });
    const node = kit.row({
      title,
      subtitle: lines.join(" · "),
      badges: [kit.badge(m.from === "support" ? "客服" : "我")],
      id: m.id,
      actions: [{ text: "删除", className: "remove", onClick: (b) => this.remove(m, b) }],
    });
    if (m.capture && typeof m.capture.thumb === "string" && m.capture.thumb.startsWith("data:image/")) {
      node.querySelector(".row-text").append(el("img", { className: "feedback-thumb", src: m.capture.thumb, alt: "截图" }));
    }
    node.classList.add("feedback-message");
    return node;
  }

  showNote(message) {
    this.note.textContent = message || "";
    this.note.hidden = !message;
  }

  // One screenshot or recording through the program's capture tool, kept for the next message.
  async take(mode, button) {
    this.showNote("");
    await kit.busy(button, async () => {
      const begun = await kit.post("/api/feedback/capture/begin", { mode });
      if (!begun.ok) return this.showNote(begun.message);
      const ended = await waitCapture(begun.data.id);
      if (ended.status === "cancel") return;
      if (ended.status !== "ok") return this.showNote(kit.clean(ended.error) || (mode === "shot" ? "截图失败" : "录屏失败"));
      const read = await kit.post("/api/feedback/capture/read", { id: begun.data.id });
      if (!read.ok) return this.showNote(read.message);
      const mime = String(read.data.mime || "");
      const base64 = String(read.data.base64 || "");
      const bytes = Math.floor((base64.length * 3) / 4);
      const thumb = mime === "image/png" ? await thumbnail(`data:image/png;base64,${base64}`) : "";
      this.capture = { mime, bytes, ms: Number(read.data.ms) || 0, thumb, base64 };
      this.attached.replaceChildren(
        thumb ? el("img", { className: "feedback-thumb", src: thumb, alt: "截图" }) : "",
        el("span", { textContent: `已附上${mime === "video/webm" ? "录屏" : "截图"}（${kit.bytes(bytes)}）` }));
    });
  }

  // Collects a bundle and reads it whole, as it would go out with the message; the bundle is
  // removed afterwards. Its summary, or a failure reply.
  async bundle() {
    const collected = await kit.call("POST", "/api/feedback/diag/collect", {}, { deadlineMs: 60000 });
    if (!collected.ok) return collected;
    const id = String(collected.data.id || "");
    const files = Array.isArray(collected.data.files) ? collected.data.files : [];
    let total = 0;
    try {
      for (const file of files) {
        const name = String((file && file.name) || "");
        if (!name) continue;
        for (let offset = 0; ; ) {
          const read = await kit.post("/api/feedback/diag/read", { id, name, offset, length: CHUNK });
          if (!read.ok) return read;
          const got = Math.floor((String(read.data.base64 || "").replace(/=+$/, "").length * 3) / 4);
          total += got;
          offset += got;
          if (read.data.eof || got === 0) break;
        }
      }
    } finally {
      await kit.post("/api/feedback/diag/clean", { id });
    }
    return { ok: true, data: { id, files: files.length, bytes: total } };
  }

  async send() {
    this.showNote("");
    const text = this.text.value.trim();
    if (!text && !this.capture) return this.showNote("写几句话，或者附上截图");
    // The services first: without them nothing can go, and the user is told so plainly.
    const token = await kit.call("POST", "/api/feedback/token", {}, { deadlineMs: 40000 });
    if (!token.ok) return this.showNote(token.message);
    let bundle = null;
    if (this.withBundle.checked) {
      const made = await this.bundle();
      if (!made.ok) return this.showNote("诊断包没收集成：" + made.message);
      bundle = made.data;
    }
    const message = { id: Date.now(), kind: "text", from: "me", text, at: Date.now(), state: "local" };
    if (bundle) message.bundle = bundle;
    if (this.capture) message.capture = { mime: this.capture.mime, bytes: this.capture.bytes, ms: this.capture.ms, thumb: this.capture.thumb };
    const stored = await kit.post("/api/feedback/cache", { messages: [message] });
    if (!stored.ok) return this.showNote(stored.message);
    this.text.value = "";
    this.capture = null;
    this.attached.replaceChildren();
    kit.toast("反馈已记下");
    await this.refresh();
  }

  async remove(m, button) {
    const reply = await kit.busy(button, kit.post("/api/feedback/cache/delete", { id: m.id }));
    if (kit.shown(button, reply)) await this.refresh();
  }

  async clear() {
    const ok = await kit.confirm("清空反馈记录？", "只清本机的记录。", { confirmText: "清空", danger: true });
    if (!ok) return;
    const reply = await kit.busy(this.clearButton, kit.post("/api/feedback/cache/clear", {}));
    if (kit.shown(this.clearButton, reply)) await this.refresh();
  }
}

export function mount(root) {
  const section = new FeedbackSection(root);
  section.refresh();
  return section;
}
