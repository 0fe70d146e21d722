// The page's only road to the core: the script bridge of the window that shows it. The desktop
// shell injects window.RuelGUI; a shell that only provides the raw message handler "ruel" gets the
// same protocol spoken here. Events of the core arrive as "ruel-bridge-event" on window.

const listeners = new Map();
let pending = null;
let counter = 0;

function rawHandler() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return handlers && handlers.ruel && typeof handlers.ruel.postMessage === "function" ? handlers.ruel : null;
}

// "shell", "handler" or "" when the page was opened outside QXVell (a plain browser).
export function kind() {
  if (window.RuelGUI && typeof window.RuelGUI.call === "function") return "shell";
  if (rawHandler()) return "handler";
  return "";
}

export function available() {
  return kind() !== "";
}

function post(name, args) {
  if (kind() === "shell") return window.RuelGUI.call(name, args);
  const handler = rawHandler();
  if (!handler) return Promise.resolve(null);
  if (!pending) {
    pending = new Map();
    const earlier = typeof window.__ruelReply === "function" ? window.__ruelReply : null;
    window.__ruelReply = (id, value) => {
      const resolve = pending.get(id);
      if (resolve) {
        pending.delete(id);
        resolve(value);
      } else if (earlier) {
        earlier(id, value);
      }
    };
  }
  counter += 1;
  const id = counter;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    handler.postMessage({ id, name, args: args || {} });
  });
}

// One local API request. Resolves {status, data}: data is the parsed reply body, or {} when the
// body is not JSON. Never rejects; without a bridge it resolves {status: 0, data: {}}. A page of
// a window other than the main one names its window.
export async function api(method, path, body, query, windowId) {
  if (!available()) return { status: 0, data: {} };
  const args = { method, path, query: query || {}, body: body === undefined ? "" : JSON.stringify(body) };
  if (windowId) args.windowId = windowId;
  const reply = await post("bridge", args);
  const status = reply && typeof reply.status === "number" ? reply.status : 0;
  let data = {};
  if (reply && typeof reply.body === "string" && reply.body !== "") {
    try {
      data = JSON.parse(reply.body);
    } catch (_) {
      data = {};
    }
  }
  return { status, data: data === null ? {} : data };
}

// The shell's native video for this page's window ("nativeVideo"): its answer, or null outside a
// shell. Only {"supported": true} means the shell shows the listed slots itself.
export function nativeVideo(args) {
  if (!available()) return Promise.resolve(null);
  return post("nativeVideo", args);
}

// The shell's native sound for this page's window ("nativeAudio", {slot, on}): its answer, or null
// outside a shell. Only {"supported": true} means the shell plays the slot's sound itself (then
// "slot" is the slot it plays, -1 when it could not start).
export function nativeAudio(args) {
  if (!available()) return Promise.resolve(null);
  return post("nativeAudio", args);
}

export function get(path, query) {
  return api("GET", path, undefined, query);
}

export function postJSON(path, body) {
  return api("POST", path, body || {});
}

// Calls fn(payload) for every core event of that type; returns a function that stops it.
export function on(type, fn) {
  if (!listeners.has(type)) listeners.set(type, new Set());
  listeners.get(type).add(fn);
  return () => listeners.get(type).delete(fn);
}

// One kind of state that reaches the page both as the core's event and in answers to the page's
// own calls. The core reads an answer before the page gets it, so an event that came while it was
// on its way is as new or newer, and the answer is dropped (every change the core makes sends its
// event): a transfer's "done" is never overwritten by an older "sending". Events go to apply at
// once; the function returned takes a call's answer (a promise of the value, undefined for none).
export function latest(type, apply) {
  let events = 0;
  on(type, (payload) => {
    events += 1;
    apply(payload);
  });
  return async (answer) => {
    const before = events;
    const value = await answer;
    if (value !== undefined && events === before) apply(value);
  };
}

window.addEventListener("ruel-bridge-event", (event) => {
  const detail = event && event.detail;
  if (!detail || typeof detail.type !== "string") return;
  const set = listeners.get(detail.type);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(detail.payload);
    } catch (error) {
      console.error("event handler", detail.type, error);
    }
  }
});
