// Input records (12 bytes, big-endian: kind, flags, code u16, x i32, y i32) and the message that
// carries them up the media WebSocket: [32][records].
import { virtualKey } from "./keys.js";

export const KIND_KEY = 1;
export const KIND_MOVE = 2;
export const KIND_BUTTON = 4;
export const KIND_WHEEL = 5;
export const KIND_HWHEEL = 6;
export const KIND_RELEASE_ALL = 7;
// One UTF-16 unit of typed text: the host types the character, whatever its keyboard layout.
export const KIND_TEXT = 9;
const NOTCH = 120;

export function record(kind, flags, code, x, y) {
  const bytes = new Uint8Array(12);
  const view = new DataView(bytes.buffer);
  view.setUint8(0, kind);
  view.setUint8(1, flags);
  view.setUint16(2, code & 0xffff);
  view.setInt32(4, x | 0);
  view.setInt32(8, y | 0);
  return bytes;
}

export function message(records) {
  const out = new Uint8Array(1 + 12 * records.length);
  out[0] = 32;
  records.forEach((r, i) => out.set(r, 1 + 12 * i));
  return out;
}

// Text as records, one per UTF-16 unit (the host joins surrogate pairs). Line ends become one
// carriage return each.
export function textRecords(text) {
  const records = [];
  const normal = String(text).replace(/\r\n?/g, "\n");
  for (let i = 0; i < normal.length; i += 1) {
    const unit = normal.charCodeAt(i);
    records.push(record(KIND_TEXT, 0, unit === 10 ? 13 : unit, 0, 0));
  }
  return records;
}

// The character a key gives on the US layout the host's key codes stand for, unshifted and
// shifted; keys that give none are left out.
const usLayout = new Map();
for (let i = 0; i < 26; i += 1) {
  const c = String.fromCharCode(97 + i);
  usLayout.set("Key" + c.toUpperCase(), [c, c.toUpperCase()]);
}
"0123456789".split("").forEach((d, i) => usLayout.set("Digit" + d, [d, ")!@#$%^&*("[i]]));
[
  ["Minus", "-", "_"], ["Equal", "=", "+"], ["BracketLeft", "[", "{"], ["BracketRight", "]", "}"],
  ["Backslash", "\\", "|"], ["Semicolon", ";", ":"], ["Quote", "'", "\""], ["Backquote", "`", "~"],
  ["Comma", ",", "<"], ["Period", ".", ">"], ["Slash", "/", "?"], ["Space", " ", " "],
  ["NumpadMultiply", "*", "*"], ["NumpadAdd", "+", "+"], ["NumpadSubtract", "-", "-"],
  ["NumpadDecimal", ".", "."], ["NumpadDivide", "/", "/"],
].forEach(([code, plain, shifted]) => usLayout.set(code, [plain, shifted]));
for (let i = 0; i < 10; i += 1) usLayout.set("Numpad" + i, [String(i), String(i)]);

// How a key press goes to the host: "key" as its key code (shortcuts, keys that name no
// character, and characters the host's key of that code gives too, so games and held keys
// behave), "text" as the character it typed (another layout's letters, AltGr, a dead key's
// result), or "ime" when an input method is at work and its text comes later.
export function keyRoute(event) {
  if (event.isComposing || event.keyCode === 229 || event.key === "Process") return "ime";
  if (event.key === "Dead") return "ime";
  // AltGr only picks a character here: held on the host it would be Alt, and turn what it
  // typed into a shortcut.
  if (event.key === "AltGraph") return "ime";
  const key = String(event.key || "");
  // One character (a surrogate pair counts as one), not a named key such as "Enter".
  const printable = key.length > 0 && [...key].length === 1 && key !== "\u007f";
  if (!printable) return "key";
  const altGraph = event.getModifierState ? event.getModifierState("AltGraph") : false;
  if (event.ctrlKey && !altGraph) return "key";
  if (event.metaKey || (event.altKey && !altGraph)) return "key";
  const us = usLayout.get(event.code);
  if (us && (key === us[0] || key === us[1] || key.toLowerCase() === us[0])) return "key";
  return "text";
}

// Wheel notches: a wheel that clicks gives whole multiples of 120 (the browser's wheelDelta),
// and each goes up as a whole click at once; a change of direction starts over, so the first
// notch back is never spent on the rest of the other way. A smooth device (a touchpad) gives
// other amounts: those go up as they come, in the same unit, for the host to add up.
export function wheelAmounts(state, event) {
  const notches = (wheelDelta) => typeof wheelDelta === "number" && wheelDelta !== 0 && wheelDelta % NOTCH === 0;
  const unit = event.deltaMode === 1 ? 3 : event.deltaMode === 2 ? 1 : 100;
  const axis = (key, wheelDelta, delta) => {
    let amount;
    if (notches(wheelDelta)) amount = wheelDelta;
    else if (event.deltaMode === 1 || event.deltaMode === 2) amount = (delta / unit) * NOTCH;
    else amount = (delta / unit) * NOTCH;
    if (amount === 0) return 0;
    if (state[key] !== 0 && Math.sign(state[key]) !== Math.sign(amount)) state[key] = 0;
    state[key] += amount;
    const whole = Math.trunc(state[key]);
    state[key] -= whole;
    return whole;
  };
  // Up is positive in the record, as the platform's own wheel counts it, and so is right.
  const y = axis("y", event.wheelDeltaY, -event.deltaY);
  const x = axis("x", typeof event.wheelDeltaX === "number" ? -event.wheelDeltaX : undefined, event.deltaX);
  return { y, x };
}

// The pointer position across the drawn picture, 0..65535 on each axis.
export function scaled(clientX, clientY, rect) {
  const fx = rect.width > 0 ? (clientX - rect.left) / rect.width : 0;
  const fy = rect.height > 0 ? (clientY - rect.top) / rect.height : 0;
  const clamp = (v) => Math.min(65535, Math.max(0, Math.round(v * 65535)));
  return [clamp(fx), clamp(fy)];
}

// Browser button numbers (0 left, 1 middle, 2 right, 3 back, 4 forward) to the record's
// (0 left, 1 right, 2 middle, 3 back, 4 forward).
const buttons = [0, 2, 1, 3, 4];

// Wires a picture element; `send(bytes)` takes each input message, `enabled()` says whether
// control is on. Keys come through a hidden text field laid over the picture that takes the
// focus for it, so an input method and dead keys can compose there. Returns a function that
// removes every listener.
export function attach(element, send, enabled) {
  const held = new Set();
  const keysDown = new Set();
  const emit = (records) => {
    if (records.length > 0 && enabled()) send(message(records));
  };
  const field = document.createElement("textarea");
  field.className = "input-catcher";
  field.setAttribute("aria-label", "远程键盘输入");
  field.setAttribute("autocomplete", "off");
  field.setAttribute("autocorrect", "off");
  field.setAttribute("autocapitalize", "off");
  field.spellcheck = false;
  // In the picture's place, unseen: an input method puts its window beside it.
  Object.assign(field.style, {
    position: "absolute", left: "0", top: "0", width: "1px", height: "1px", opacity: "0",
    padding: "0", border: "0", resize: "none", overflow: "hidden", caretColor: "transparent",
    pointerEvents: "none", zIndex: "-1",
  });
  if (element.parentNode) element.parentNode.insertBefore(field, element.nextSibling);
  // The picture's focus is the field's: whoever focuses the picture types into it.
  const focusField = () => {
    if (document.activeElement !== field) field.focus({ preventScroll: true });
  };
  const onElementFocus = () => focusField();

  const move = (event) => {
    const [x, y] = scaled(event.clientX, event.clientY, element.getBoundingClientRect());
    return record(KIND_MOVE, 0, 0, x, y);
  };
  const onMove = (event) => {
    if (!enabled()) return;
    emit([move(event)]);
  };
  const onDown = (event) => {
    if (!enabled()) return;
    event.preventDefault();
    focusField();
    const code = buttons[event.button];
    if (code === undefined) return;
    held.add(code);
    emit([move(event), record(KIND_BUTTON, 1, code, 0, 0)]);
  };
  const onUp = (event) => {
    if (!enabled()) return;
    event.preventDefault();
    const code = buttons[event.button];
    if (code === undefined) return;
    held.delete(code);
    emit([move(event), record(KIND_BUTTON, 0, code, 0, 0)]);
  };
  const wheel = { x: 0, y: 0 };
  const onWheel = (event) => {
    if (!enabled()) return;
    event.preventDefault();
    const { y, x } = wheelAmounts(wheel, event);
    const records = [];
    if (y !== 0) records.push(record(KIND_WHEEL, 0, 0, y, 0));
    if (x !== 0) records.push(record(KIND_HWHEEL, 0, 0, x, 0));
    emit(records);
  };
  const keyRecord = (event, down) => {
    const entry = virtualKey(event.code);
    if (!entry) return null;
    let flags = down ? 1 : 0;
    if (entry.extended) flags |= 2;
    if (event.getModifierState && event.getModifierState("CapsLock")) flags |= 8;
    return record(KIND_KEY, flags, entry.vk, 0, 0);
  };
  const onKeyDown = (event) => {
    if (!enabled()) return;
    const route = keyRoute(event);
    if (route === "ime") return;
    event.preventDefault();
    if (route === "text") {
      emit(textRecords(event.key));
      return;
    }
    const r = keyRecord(event, true);
    if (!r) return;
    keysDown.add(event.code);
    emit([r]);
  };
  const onKeyUp = (event) => {
    if (!enabled()) return;
    // Only keys that went down as key codes come up as key codes.
    if (!keysDown.has(event.code)) return;
    event.preventDefault();
    keysDown.delete(event.code);
    const r = keyRecord(event, false);
    if (r) emit([r]);
  };
  // What an input method or a dead key composed lands in the field: it goes up as text, and the
  // field is emptied for the next.
  let composing = false;
  let pending = null;
  const flush = () => {
    const text = field.value;
    field.value = "";
    pending = null;
    if (text && enabled()) emit(textRecords(text));
  };
  const onCompositionStart = () => {
    composing = true;
  };
  const onCompositionEnd = (event) => {
    composing = false;
    pending = String(event.data || "");
    // Browsers differ in whether the text is in the field yet: look once this turn is over.
    setTimeout(() => {
      if (pending === null) return;
      if (field.value === "" && pending) field.value = pending;
      flush();
    }, 0);
  };
  const onInput = (event) => {
    if (composing || event.isComposing || event.inputType === "insertCompositionText") return;
    flush();
  };
  const onContext = (event) => {
    if (enabled()) event.preventDefault();
  };
  element.addEventListener("pointermove", onMove);
  element.addEventListener("pointerdown", onDown);
  element.addEventListener("pointerup", onUp);
  element.addEventListener("wheel", onWheel, { passive: false });
  element.addEventListener("contextmenu", onContext);
  element.addEventListener("focus", onElementFocus);
  // Keys reach the page at the field, or at the picture where something focused it directly.
  for (const target of [field, element]) {
    target.addEventListener("keydown", onKeyDown);
    target.addEventListener("keyup", onKeyUp);
  }
  field.addEventListener("compositionstart", onCompositionStart);
  field.addEventListener("compositionend", onCompositionEnd);
  field.addEventListener("input", onInput);
  const detach = () => {
    element.removeEventListener("pointermove", onMove);
    element.removeEventListener("pointerdown", onDown);
    element.removeEventListener("pointerup", onUp);
    element.removeEventListener("wheel", onWheel);
    element.removeEventListener("contextmenu", onContext);
    element.removeEventListener("focus", onElementFocus);
    for (const target of [field, element]) {
      target.removeEventListener("keydown", onKeyDown);
      target.removeEventListener("keyup", onKeyUp);
    }
    field.remove();
  };
  detach.field = field;
  // Keys held as key codes are let go on the host by the release-all record; forget them here.
  detach.forgetKeys = () => keysDown.clear();
  return detach;
}

// Everything up at once: sent on blur, on a hidden page and when control goes off.
export function releaseAll() {
  return message([record(KIND_RELEASE_ALL, 0, 0, 0, 0)]);
}
