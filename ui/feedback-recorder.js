// The recorder bar beside a region being recorded: it asks for the size until it gets one, says
// "started", shows the time and a small live picture (about two frames a second), and ends with
// "stopped" (the stop button, the tool's "stopping" or the length limit) or "error" (cancel).
// The program encodes the video itself; this page sends no chunks. Every call names this window.
import { api } from "./bridge.js";

const WINDOW = "feedback-recorder";
const STATE_RETRY_MS = 500;
const THUMB_MS = 500;
const id = new URLSearchParams(location.search).get("id") || "";

const dot = document.getElementById("dot");
const thumb = document.getElementById("thumb");
const time = document.getElementById("time");
const stop = document.getElementById("stop");
const cancel = document.getElementById("cancel");

let limitMs = 60000;
let startedAt = 0;
let ended = false;
let ticker = 0;

function call(route, body) {
  return api("POST", "/api/feedback/recorder/" + route, { id, ...body }, undefined, WINDOW);
}

function clock(ms) {
  const s = Math.floor(ms / 1000);
  return String(Math.floor(s / 60)).padStart(2, "0") + ":" + String(s % 60).padStart(2, "0");
}

function elapsed() {
  return startedAt ? Math.max(Date.now() - startedAt, 0) : 0;
}

function end(route, body) {
  if (ended) return;
  ended = true;
  clearInterval(ticker);
  stop.disabled = true;
  cancel.disabled = true;
  dot.classList.add("waiting");
  time.textContent = route === "stopped" ? "正在收尾…" : "已取消";
  call(route, body);
}

function finishRecording() {
  end("stopped", { ms: elapsed() });
}

function tick() {
  const ms = elapsed();
  time.textContent = clock(ms) + " / " + clock(limitMs);
  if (ms >= limitMs) finishRecording();
}

async function pullFrames() {
  while (!ended) {
    const asked = Date.now();
    const { data } = await call("frame", {});
    if (ended) return;
    if (data.status === "stopping" || data.status === "missing") return finishRecording();
    if (data.success && typeof data.image === "string") thumb.src = data.image;
    await new Promise((resolve) => setTimeout(resolve, Math.max(THUMB_MS - (Date.now() - asked), 0)));
  }
}

async function begin() {
  for (;;) {
    if (ended) return;
    const { data } = await call("state", {});
    if (data.status === "missing") return;
    if (data.success && data.width > 0 && data.height > 0) {
      if (data.limitMs > 0) limitMs = data.limitMs;
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, STATE_RETRY_MS));
  }
  if (ended) return;
  const { data } = await call("started", {});
  // Cancelled while the tool was starting, or the capture is gone: nothing to time or show.
  if (ended || data.status === "missing") return;
  startedAt = Date.now();
  dot.classList.remove("waiting");
  stop.disabled = false;
  ticker = setInterval(tick, 250);
  tick();
  pullFrames();
}

stop.addEventListener("click", finishRecording);
cancel.addEventListener("click", () => end("error", { error: "cancelled" }));

begin();
