// The shared kit of every page: elements, calls to the core with their failures as values, rows,
// lists, forms, dialogs, toasts and a few formatters. Sections build only from these, so that every
// page looks and behaves alike. Nothing here knows a route.
import * as bridge from "./bridge.js";

// How long a call may take before the page stops waiting and says so. The core answers every
// route itself well within this; a longer wait means it is stuck or gone.
const CALL_DEADLINE_MS = 30000;

export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    if (key === "dataset") Object.assign(node.dataset, value);
    else if (key === "style" && typeof value === "object") Object.assign(node.style, value);
    else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2).toLowerCase(), value);
    else if (key === "attrs") for (const [a, v] of Object.entries(value)) node.setAttribute(a, v);
    else node[key] = value;
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

// The program's own reason in a reply, when it gives one.
function reasonOf(data) {
  if (!data || typeof data !== "object") return "";
  for (const key of ["message", "error_message", "reason"]) {
    if (typeof data[key] === "string" && data[key].trim()) return data[key].trim();
  }
  if (typeof data.error === "string" && /[^\x00-\x7f]/.test(data.error)) return data.error;
  return "";
}

function fallbackText(status) {
  if (status === 0) return "连不上 QXVell";
  if (status === 423) return "请先解锁应用";
  if (status === 404) return "这个版本不支持";
  if (status >= 500) return "QXVell 出错了";
  return "没有成功";
}

// One call to the core: {ok, status, data, message}. Never rejects. ok is false when the bridge is
// lost (status 0), the deadline passed, the core answered 400 or above, or said success false;
// message is then the program's reason, or a short text of the page's own.
export async function call(method, path, body, { query, windowId, deadlineMs } = {}) {
  let timer = 0;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), deadlineMs || CALL_DEADLINE_MS);
  });
  const reply = await Promise.race([bridge.api(method, path, method === "GET" ? undefined : body || {}, query, windowId), late]);
  clearTimeout(timer);
  if (!reply) return { ok: false, status: 0, data: {}, message: "超时了" };
  const data = reply.data && typeof reply.data === "object" ? reply.data : {};
  const ok = reply.status > 0 && reply.status < 400 && data.success !== false;
  return { ok, status: reply.status, data, message: ok ? reasonOf(data) : reasonOf(data) || fallbackText(reply.status) };
}

export const get = (path, query) => call("GET", path, undefined, { query });
export const post = (path, body) => call("POST", path, body || {});

// Subscribes to a core event; returns the function that stops it.
export const on = (type, fn) => bridge.on(type, fn);
// State that comes as an event and in answers: an answer older than an event is dropped.
export const latest = (type, apply) => bridge.latest(type, apply);

// Runs the promise with the button disabled; its value.
export async function busy(button, promise) {
  const buttons = Array.isArray(button) ? button : [button];
  for (const b of buttons) if (b) { b.disabled = true; b.dataset.busy = "1"; }
  try {
    return await (typeof promise === "function" ? promise() : promise);
  } finally {
    for (const b of buttons) if (b) { b.disabled = false; delete b.dataset.busy; }
  }
}

// The failure note that belongs to a place the user acted: the node itself when it is a note,
// else a note kept right after it.
function noteFor(node) {
  if (!node) return null;
  if (node.classList.contains("failure")) return node;
  const next = node.nextElementSibling;
  if (next && next.classList.contains("failure") && next.dataset.kitNote === "1") return next;
  const note = el("span", { className: "failure", attrs: { role: "alert" }, dataset: { kitNote: "1" } });
  node.after(note);
  return note;
}

// Shows a failure where the user acted; an empty message clears it (a later success).
export function failure(node, message) {
  const note = noteFor(node);
  if (!note) return;
  note.textContent = message || "";
  note.hidden = !message;
}

// Shows the outcome of a call at the node: the failure, or clears it. Returns reply.ok.
export function shown(node, reply) {
  failure(node, reply.ok ? "" : reply.message);
  return reply.ok;
}

let toastBox = null;
export function toast(text, { kind = "info", ms = 3500 } = {}) {
  if (!toastBox) {
    toastBox = el("div", { className: "toasts", attrs: { "aria-live": "polite" } });
    document.body.append(toastBox);
  }
  const item = el("div", { className: "toast " + kind, textContent: text });
  toastBox.append(item);
  setTimeout(() => item.remove(), ms);
  return item;
}

export function emptyState(text) {
  return el("div", { className: "empty", textContent: text });
}

export function badge(text, kind) {
  return el("span", { className: "badge" + (kind ? " " + kind : ""), textContent: text });
}

// A row: a title, a subtitle, badges and actions ({text, onClick, danger, className, disabled} or
// ready nodes).
export function row({ title, subtitle, badges, actions, id, className } = {}) {
  const texts = el("div", { className: "row-text" },
    el("div", { className: "row-title" }, title instanceof Node ? title : String(title ?? "")),
    subtitle ? el("div", { className: "row-subtitle" }, subtitle instanceof Node ? subtitle : String(subtitle)) : null);
  const badgeBox = el("div", { className: "row-badges" }, (badges || []).map((b) => (b instanceof Node ? b : badge(String(b)))));
  const actionBox = el("div", { className: "row-actions" });
  for (const a of actions || []) {
    if (!a) continue;
    if (a instanceof Node) { actionBox.append(a); continue; }
    const button = el("button", { textContent: a.text, className: (a.className || "") + (a.danger ? " danger" : ""), disabled: !!a.disabled, title: a.title });
    if (a.onClick) button.addEventListener("click", () => a.onClick(button));
    actionBox.append(button);
  }
  const node = el("div", { className: "row" + (className ? " " + className : "") }, texts, badgeBox, actionBox);
  if (id !== undefined) node.dataset.id = String(id);
  return node;
}

// Fills the container with one row per item, or the empty text.
export function list(container, items, renderRow, emptyText) {
  const rows = (Array.isArray(items) ? items : []).map(renderRow).filter(Boolean);
  container.replaceChildren(...(rows.length ? rows : [emptyState(emptyText || "还没有")]));
  return rows;
}

// A modal dialog. Resolves false when cancelled; true when confirmed, or the form's values when
// it has fields. `check(values)` may answer a reason, shown under the form while the dialog stays.
// `bind(close)` receives a function that closes the dialog from outside (as cancelled).
export function dialog({ title, body, confirmText = "确定", cancelText = "取消", danger = false, fields, check, id, bind } = {}) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    const inputs = {};
    const fieldNodes = (fields || []).map((f) => fieldNode(f, inputs));
    const note = el("div", { className: "failure", hidden: true, attrs: { role: "alert" } });
    const ok = el("button", { className: "primary" + (danger ? " danger" : ""), textContent: confirmText, type: "submit" });
    const cancel = cancelText ? el("button", { textContent: cancelText, type: "button" }) : null;
    const form = el("form", { className: "dialog", attrs: { role: "dialog", "aria-modal": "true" } },
      title ? el("h3", { textContent: title }) : null,
      body ? el("div", { className: "dialog-body" }, body instanceof Node ? body : el("p", { textContent: body })) : null,
      fieldNodes, note,
      el("div", { className: "dialog-actions" }, cancel, ok));
    const veil = el("div", { className: "veil" }, form);
    if (id) veil.id = id;
    const close = (value) => {
      veil.remove();
      document.removeEventListener("keydown", onKey, true);
      if (previous && previous.focus) previous.focus();
      resolve(value);
    };
    const onKey = (e) => { if (e.key === "Escape" && cancel) { e.preventDefault(); close(false); } };
    document.addEventListener("keydown", onKey, true);
    if (cancel) cancel.addEventListener("click", () => close(false));
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const values = valuesOf(inputs);
      if (check) {
        const reason = await busy([ok, cancel], () => check(values));
        if (reason) {
          note.textContent = String(reason);
          note.hidden = false;
          return;
        }
      }
      close(fields && fields.length ? values : true);
    });
    document.body.append(veil);
    if (bind) bind(() => { if (veil.isConnected) close(false); });
    const first = form.querySelector("input, select, textarea") || ok;
    first.focus();
  });
}

export function confirm(title, body, options = {}) {
  return dialog({ title, body, ...options });
}

function fieldNode(f, inputs) {
  let input;
  if (f.type === "select") {
    input = el("select", { name: f.name }, (f.options || []).map(([value, text]) => el("option", { value, textContent: text })));
    if (f.value !== undefined) input.value = String(f.value);
  } else if (f.type === "checkbox") {
    input = el("input", { type: "checkbox", name: f.name, checked: !!f.value });
  } else {
    input = el("input", { type: f.type || "text", name: f.name, value: f.value ?? "", placeholder: f.placeholder || "",
      autocomplete: "off", spellcheck: false, maxLength: f.maxLength || 524288 });
  }
  if (f.id) input.id = f.id;
  inputs[f.name] = input;
  const label = el("label", { className: "field" + (f.type === "checkbox" ? " check" : "") },
    f.type === "checkbox" ? [input, el("span", { textContent: f.label || "" })] : [el("span", { textContent: f.label || "" }), input]);
  if (f.hint) label.append(el("small", { className: "muted", textContent: f.hint }));
  return label;
}

function valuesOf(inputs) {
  const values = {};
  for (const [name, input] of Object.entries(inputs)) values[name] = input.type === "checkbox" ? input.checked : input.value;
  return values;
}

// A form in the page. onSubmit(values) answers a reply of `call` (or a reason text); a refused
// submit keeps what was typed and shows the reason under the form, a taken one clears it.
// `reset` empties the fields after a taken submit (passwords).
export function form(fields, onSubmit, { submitText = "保存", id, className, reset = false } = {}) {
  const inputs = {};
  const note = el("div", { className: "failure", hidden: true, attrs: { role: "alert" } });
  const button = el("button", { className: "primary", textContent: submitText, type: "submit" });
  const node = el("form", { className: "form" + (className ? " " + className : "") }, fields.map((f) => fieldNode(f, inputs)), el("div", { className: "form-actions" }, button), note);
  if (id) node.id = id;
  node.addEventListener("submit", async (e) => {
    e.preventDefault();
    const result = await busy(button, () => onSubmit(valuesOf(inputs), inputs));
    const reason = typeof result === "string" ? result : result && result.ok === false ? result.message : "";
    note.textContent = reason;
    note.hidden = !reason;
    if (!reason && reset) node.reset();
  });
  node.inputs = inputs;
  node.note = note;
  return node;
}

// A labelled switch; onChange(checked) answers a reply of `call`: a refused change flips back and
// shows the program's reason beside it.
export function toggle({ label, checked, onChange, id, hint }) {
  const input = el("input", { type: "checkbox", checked: !!checked });
  if (id) input.id = id;
  const note = el("span", { className: "failure", hidden: true, attrs: { role: "alert" } });
  input.addEventListener("change", async () => {
    const wanted = input.checked;
    const reply = await busy(input, () => onChange(wanted));
    if (reply && reply.ok === false) {
      input.checked = !wanted;
      note.textContent = reply.message;
      note.hidden = false;
    } else {
      note.textContent = "";
      note.hidden = true;
    }
  });
  const node = el("label", { className: "toggle" }, input, el("span", { className: "toggle-label", textContent: label }), hint ? el("small", { className: "muted", textContent: hint }) : null, note);
  node.input = input;
  node.note = note;
  return node;
}

export function section(title, ...children) {
  return el("section", { className: "card" }, title ? el("h2", { textContent: title }) : null, ...children);
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(String(text));
    return true;
  } catch (_) {
    // A page without clipboard permission: a selected hidden field and the old command.
    const area = el("textarea", { value: String(text), style: { position: "fixed", opacity: "0" } });
    document.body.append(area);
    area.select();
    let done = false;
    try { done = document.execCommand("copy"); } catch (_) { done = false; }
    area.remove();
    return done;
  }
}

// "刚刚", "3 分钟前", "2 小时前", "5 天前" for a time in ms since 1970.
export function since(ms, now = Date.now()) {
  const t = Number(ms);
  if (!Number.isFinite(t) || t <= 0) return "";
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 60) return "刚刚";
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  return `${Math.floor(s / 86400)} 天前`;
}

export function bytes(n) {
  const v = Number(n);
  if (!Number.isFinite(v) || v < 0) return "";
  if (v < 1024) return `${Math.round(v)} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let x = v / 1024;
  let i = 0;
  while (x >= 1024 && i < units.length - 1) { x /= 1024; i += 1; }
  return `${x < 10 ? x.toFixed(1) : Math.round(x)} ${units[i]}`;
}

// Text from a peer or the core, made safe to show: no control characters.
export function clean(text, max = 200) {
  return String(text ?? "").replace(/[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g, "").slice(0, max);
}
