// Native video: where the desktop shell offers it, the shell decodes the viewed slot itself and
// shows its pictures in a surface behind the page, at the place the page gives; the page then hears
// of each frame only through a 17-byte notice and lets the picture through its canvas. In a plain
// browser, or with native video switched off in the shell, the page decodes as before.
import * as bridge from "./bridge.js";

// The page's media socket names no window, so it is the main window's: the shell routes the
// slot's packets by that same name.
export const WINDOW_ID = "main";
// Besides following the layout, the page asks the shell this often how its surface is doing.
const POLL_MS = 1000;
const MIN_RATE_SPAN_MS = 500;

// The surface for a slot shown in `canvas`: its box in the page's CSS pixels (the web view's
// points), and the part of it that `stage` and the viewport let be seen, in its own coordinates.
// Null when the canvas has no size.
export function placement(slot, canvas, stage, hidden) {
  const box = canvas.getBoundingClientRect();
  if (!(box.width > 0 && box.height > 0)) return null;
  const frame = stage.getBoundingClientRect();
  const left = Math.max(box.left, frame.left, 0);
  const top = Math.max(box.top, frame.top, 0);
  const right = Math.min(box.right, frame.right, window.innerWidth);
  const bottom = Math.min(box.bottom, frame.bottom, window.innerHeight);
  const clip = { x: left - box.left, y: top - box.top, w: Math.max(0, right - left), h: Math.max(0, bottom - top) };
  return { slot, x: box.left, y: box.top, w: box.width, h: box.height, clip, hidden: !!hidden };
}

export class NativeVideo {
  // `wanted()` answers the slot the page would have the shell show now, or -1 for none;
  // `onShown(shown)` runs when the surface began or stopped showing pictures; `onFigures(fps,
  // decodeMs)` runs with the surface's own figures while it shows them.
  constructor(canvas, stage, wanted, onShown, onFigures) {
    this.canvas = canvas;
    this.stage = stage;
    this.wanted = wanted;
    this.onShown = onShown;
    this.onFigures = onFigures;
    // Unknown until the shell answered; false for good once it said no.
    this.supported = bridge.available() ? null : false;
    this.listed = -1;
    this.shown = false;
    this.sent = "";
    this.busy = false;
    this.again = false;
    this.lastCount = -1;
    this.lastAt = 0;
    if (this.supported === false) return;
    const later = () => this.update();
    window.addEventListener("resize", later);
    window.addEventListener("scroll", later, true);
    document.addEventListener("visibilitychange", later);
    if (typeof ResizeObserver === "function") {
      const observer = new ResizeObserver(later);
      observer.observe(canvas);
      observer.observe(stage);
    }
    this.watchScale();
    bridge.on("native-video-ready", (payload) => {
      if (payload && payload.slot === this.listed) this.setShown(payload.ready === true);
    });
    setInterval(() => {
      if (this.listed >= 0) this.update(true);
    }, POLL_MS);
    this.update(true);
  }

  // The same points land on other pixels at another scale: the shell aligns the surface anew.
  watchScale() {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia("(resolution: " + window.devicePixelRatio + "dppx)");
    query.addEventListener(
      "change",
      () => {
        this.watchScale();
        this.update(true);
      },
      { once: true },
    );
  }

  // True while the shell holds a surface for the slot: its frames come as notices.
  active() {
    return this.supported === true && this.listed >= 0;
  }

  // Tells the shell every surface the page wants now (all of them, each time; a slot left out is
  // removed). Unchanged wishes are not sent again unless `force`.
  async update(force = false) {
    if (this.supported === false) return;
    if (this.busy) {
      this.again = true;
      return;
    }
    const slot = this.wanted();
    const place = slot >= 0 ? placement(slot, this.canvas, this.stage, document.hidden) : null;
    const args = { windowId: WINDOW_ID, light: false, frames: place ? [place] : [] };
    const text = JSON.stringify(args);
    if (!force && text === this.sent) return;
    this.busy = true;
    let reply = null;
    try {
      reply = await bridge.nativeVideo(args);
    } finally {
      this.busy = false;
    }
    this.sent = text;
    if (!reply || reply.supported !== true) {
      this.supported = false;
      this.list(-1);
      return;
    }
    this.supported = true;
    const stats = place && Array.isArray(reply.surfaces) ? reply.surfaces.find((s) => s && s.slot === slot) : null;
    this.list(stats ? slot : -1);
    // An answer that comes after the page let the slot go tells nothing of it any more.
    if (stats && this.wanted() === slot) {
      this.setShown(stats.ready === true);
      this.figures(stats);
    }
    if (this.again) {
      this.again = false;
      this.update();
    }
  }

  list(slot) {
    if (slot !== this.listed) {
      this.listed = slot;
      this.lastCount = -1;
    }
    if (slot < 0) this.setShown(false);
    this.mark();
  }

  setShown(shown) {
    if (shown && this.listed < 0) return;
    if (shown === this.shown) return;
    this.shown = shown;
    this.mark();
    this.onShown(shown);
  }

  // The page's style follows: see-through over the surface, the canvas clear once pictures show.
  mark() {
    const root = document.documentElement;
    if (this.listed < 0) delete root.dataset.nativeVideo;
    else root.dataset.nativeVideo = this.shown ? "shown" : "on";
  }

  // Pictures the surface handed to the screen per second since the last look, and its mean decode.
  figures(stats) {
    const now = performance.now();
    const count = Number(stats.enqueued) || 0;
    if (this.lastCount >= 0 && now - this.lastAt < MIN_RATE_SPAN_MS) return;
    if (this.lastCount >= 0 && this.shown) {
      this.onFigures(((count - this.lastCount) * 1000) / (now - this.lastAt), Number(stats.decodeMs) || 0);
    }
    this.lastCount = count;
    this.lastAt = now;
  }
}
