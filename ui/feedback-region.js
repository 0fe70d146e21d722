// The pick overlay of one monitor: a drag frames a rectangle, "done" sends it in device pixels of
// this monitor (top-left origin), Escape or "cancel" ends the pick. Every call names this window.
import { api } from "./bridge.js";

const WINDOW = "feedback-region";
const params = new URLSearchParams(location.search);
const id = params.get("id") || "";
const mon = Number.parseInt(params.get("mon") || "0", 10) || 0;

const box = document.getElementById("box");
const size = document.getElementById("size");
const shade = document.getElementById("shade");
const bar = document.getElementById("bar");
const done = document.getElementById("done");
const cancel = document.getElementById("cancel");

let drag = null;   // {x0, y0, x1, y1} in CSS pixels while the button is down
let picked = null; // {x, y, w, h} in CSS pixels once a drag ended
let ended = false;

function call(route, body) {
  return api("POST", "/api/feedback/region/" + route, { id, ...body }, undefined, WINDOW);
}

function rectOf(d) {
  return {
    x: Math.min(d.x0, d.x1),
    y: Math.min(d.y0, d.y1),
    w: Math.abs(d.x1 - d.x0),
    h: Math.abs(d.y1 - d.y0),
  };
}

function toDevice(r) {
  const scale = window.devicePixelRatio || 1;
  return {
    x: Math.round(r.x * scale),
    y: Math.round(r.y * scale),
    w: Math.round(r.w * scale),
    h: Math.round(r.h * scale),
  };
}

function show(r) {
  box.hidden = false;
  shade.classList.add("picked");
  box.style.left = r.x + "px";
  box.style.top = r.y + "px";
  box.style.width = r.w + "px";
  box.style.height = r.h + "px";
  const d = toDevice(r);
  size.textContent = d.w + " × " + d.h;
  // The buttons sit under the region's bottom-right corner, or inside it near the screen's edge.
  const below = r.y + r.h + 44 < window.innerHeight;
  bar.style.top = (below ? r.y + r.h + 8 : Math.max(r.y + r.h - 40, 8)) + "px";
  bar.style.left = Math.max(r.x + r.w - bar.offsetWidth, 8) + "px";
}

function placeBarAtStart() {
  bar.style.top = "64px";
  bar.style.left = Math.max((window.innerWidth - bar.offsetWidth) / 2, 8) + "px";
}

function finish(route, body) {
  if (ended) return;
  ended = true;
  call(route, body);
}

document.addEventListener("pointerdown", (event) => {
  if (ended || event.button !== 0 || (event.target instanceof Element && event.target.closest("#bar"))) return;
  drag = { x0: event.clientX, y0: event.clientY, x1: event.clientX, y1: event.clientY };
  picked = null;
  done.disabled = true;
  try {
    document.body.setPointerCapture(event.pointerId);
  } catch (_) {
    // A synthetic pointer has nothing to capture.
  }
  show(rectOf(drag));
});

document.addEventListener("pointermove", (event) => {
  if (!drag) return;
  drag.x1 = event.clientX;
  drag.y1 = event.clientY;
  show(rectOf(drag));
});

document.addEventListener("pointerup", (event) => {
  if (!drag) return;
  drag.x1 = event.clientX;
  drag.y1 = event.clientY;
  const r = rectOf(drag);
  drag = null;
  show(r);
  picked = r.w > 0 && r.h > 0 ? r : null;
  done.disabled = !picked;
});

done.addEventListener("click", () => {
  if (!picked) return;
  finish("done", { mon, ...toDevice(picked) });
});

cancel.addEventListener("click", () => finish("cancel", {}));

document.addEventListener("keydown", (event) => {
  if (event.key === "Escape") {
    event.preventDefault();
    finish("cancel", {});
  } else if (event.key === "Enter" && picked) {
    finish("done", { mon, ...toDevice(picked) });
  }
});

placeBarAtStart();
call("ready", { mon });
