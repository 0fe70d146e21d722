// The viewer's tools on the shared kit: elements, calls of the program, busy buttons and the
// confirmation dialog look and behave as in every other window.
import * as kit from "../kit.js";

export const el = kit.el;
export const busy = kit.busy;
export const clean = kit.clean;
export const bytes = kit.bytes;

// One call of the program, POST unless asked otherwise: {ok, status, data, message}.
export function call(path, body, method = "POST", options = {}) {
  return kit.call(method, path, method === "GET" ? undefined : body || {}, options);
}

// A chooser answers when the person is done with it, however long that takes.
export const CHOOSER = { deadlineMs: 24 * 3600 * 1000 };

export function confirmDialog(title, text, confirmText, danger) {
  return kit.confirm(title, text, { confirmText, danger });
}
