// Input records (12 bytes, big-endian: kind, flags, code u16, x i32, y i32) and the message that
// carries them up the media WebSocket: [32][records].
import { virtualKey } from "./keys.js";

export const KIND_KEY = 1;
export const KIND_MOVE = 2;
export const KIND_BUTTON = 4;
export const KIND_WHEEL = 5;
export const KIND_HWHEEL = 6;
export const KIND_RELEASE_ALL = 7;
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
// control is on. Returns a function that removes every listener.
export function attach(element, send, enabled) {
  const held = new Set();
  const emit = (records) => {
    if (records.length > 0 && enabled()) send(message(records));
  };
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
    element.focus({ preventScroll: true });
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
  let wheelY = 0;
  let wheelX = 0;
  const onWheel = (event) => {
    if (!enabled()) return;
    event.preventDefault();
    const unit = event.deltaMode === 1 ? 3 : event.deltaMode === 2 ? 1 : 100;
    wheelY += (-event.deltaY / unit) * NOTCH;
    wheelX += (event.deltaX / unit) * NOTCH;
    const records = [];
    const y = Math.trunc(wheelY);
    const x = Math.trunc(wheelX);
    if (y !== 0) {
      records.push(record(KIND_WHEEL, 0, 0, y, 0));
      wheelY -= y;
    }
    if (x !== 0) {
      records.push(record(KIND_HWHEEL, 0, 0, x, 0));
      wheelX -= x;
    }
    emit(records);
  };
  const key = (down) => (event) => {
    if (!enabled()) return;
    const entry = virtualKey(event.code);
    if (!entry) return;
    event.preventDefault();
    let flags = down ? 1 : 0;
    if (entry.extended) flags |= 2;
    if (event.getModifierState && event.getModifierState("CapsLock")) flags |= 8;
    emit([record(KIND_KEY, flags, entry.vk, 0, 0)]);
  };
  const onKeyDown = key(true);
  const onKeyUp = key(false);
  const onContext = (event) => {
    if (enabled()) event.preventDefault();
  };
  element.addEventListener("pointermove", onMove);
  element.addEventListener("pointerdown", onDown);
  element.addEventListener("pointerup", onUp);
  element.addEventListener("wheel", onWheel, { passive: false });
  element.addEventListener("contextmenu", onContext);
  element.addEventListener("keydown", onKeyDown);
  element.addEventListener("keyup", onKeyUp);
  return () => {
    element.removeEventListener("pointermove", onMove);
    element.removeEventListener("pointerdown", onDown);
    element.removeEventListener("pointerup", onUp);
    element.removeEventListener("wheel", onWheel);
    element.removeEventListener("contextmenu", onContext);
    element.removeEventListener("keydown", onKeyDown);
    element.removeEventListener("keyup", onKeyUp);
  };
}

// Everything up at once: sent on blur, on a hidden page and when control goes off.
export function releaseAll() {
  return message([record(KIND_RELEASE_ALL, 0, 0, 0, 0)]);
}
