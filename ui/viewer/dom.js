// Small page helpers of the viewer's tools: elements, calls of the program, busy buttons, a
// confirmation dialog.
import * as bridge from "../bridge.js";

export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else node[key] = value;
  }
  for (const child of children) if (child !== null && child !== undefined) node.append(child);
  return node;
}

// One call of the program: {ok, data, message}. ok is false for a lost bridge, an HTTP error or
// a refusal; message is the program's reason, or a short one of ours.
export async function call(path, body, method = "POST") {
  const { status, data } = await bridge.api(method, path, method === "GET" ? undefined : body || {});
  const refused = status === 0 || status >= 400 || (data && data.success === false);
  const message = refused ? String((data && (data.message || data.error)) || (status === 0 ? "连不上 QXVell" : "没有成功")) : "";
  return { ok: !refused, status, data: data || {}, message };
}

// Runs a button's action with the button disabled meanwhile.
export async function busy(button, work) {
  button.disabled = true;
  try {
    return await work();
  } finally {
    button.disabled = false;
  }
}

// A question with two answers in the page's own dialog.
export function confirmDialog(title, text, confirmText, danger) {
  return new Promise((resolve) => {
    const dialog = el("dialog", { className: "vt-dialog" });
    const done = (answer) => {
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    dialog.append(
      el("h3", { textContent: title }),
      el("p", { textContent: text }),
      el("div", { className: "vt-row" },
        el("button", { textContent: "取消", className: "cancel", onclick: () => done(false) }),
        el("button", { textContent: confirmText, className: danger ? "danger confirm" : "confirm", onclick: () => done(true) })),
    );
    dialog.addEventListener("cancel", () => done(false));
    document.body.append(dialog);
    dialog.showModal();
  });
}
