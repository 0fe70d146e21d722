// The main window: the sections (设备, 本机, 设置, 反馈) reached by the address's hash, the banner
// of who is connected above every section, the theme, and the viewer over all of it. Each section
// is built by its modules from ui/sections/, each exporting mount(root, ctx).
import * as bridge from "./bridge.js";
import * as kit from "./kit.js";
import { Viewer } from "./viewer.js";
import { Files } from "./files.js";
import { mountLock, mountQuit } from "./shell.js";

export const SECTIONS = [
  { id: "devices", title: "设备", modules: ["devices"] },
  { id: "this-device", title: "本机", modules: ["connected", "access", "account", "portmap"] },
  { id: "settings", title: "设置", modules: ["settings", "applock", "updates"] },
  { id: "feedback", title: "反馈", modules: ["feedback"] },
];

// The look for a value of the `theme` setting: "light" and "dark" as they say, "system" as the
// desktop prefers, anything else (the default "tide") the dark look.
export function themeLook(theme, prefersLight) {
  if (theme === "light") return "light";
  if (theme === "system") return prefersLight ? "light" : "dark";
  return "dark";
}

const lightQuery = window.matchMedia ? window.matchMedia("(prefers-color-scheme: light)") : null;
let themeSetting = "tide";

export function applyTheme(theme) {
  themeSetting = typeof theme === "string" ? theme : "tide";
  document.documentElement.dataset.theme = themeLook(themeSetting, !!(lightQuery && lightQuery.matches));
}
if (lightQuery && lightQuery.addEventListener) lightQuery.addEventListener("change", () => applyTheme(themeSetting));

function sectionOf(hash) {
  const id = String(hash || "").replace(/^#/, "");
  return SECTIONS.some((s) => s.id === id) ? id : SECTIONS[0].id;
}

function showSection(id) {
  for (const pane of document.querySelectorAll("#main > .pane")) pane.hidden = pane.dataset.section !== id;
  for (const link of document.querySelectorAll("#nav a[data-section]")) {
    if (link.dataset.section === id) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
  document.documentElement.dataset.section = id;
}

export function navigate(id) {
  const target = sectionOf(id);
  if (location.hash !== "#" + target) location.hash = target;
  showSection(target);
}

// A screen window or a mirror window shows one display and nothing of the main window.
async function startDisplayWindow(params) {
  const { ScreenWindowPage } = await import("./screenwin.js");
  const page = new ScreenWindowPage(document.body, params);
  const state = await kit.get("/api/app/state");
  if (state.ok && state.data.settings) applyTheme(state.data.settings.theme);
  bridge.on("settings", (snapshot) => {
    if (snapshot && typeof snapshot === "object" && "theme" in snapshot) applyTheme(snapshot.theme);
  });
  await page.start();
  document.documentElement.dataset.ready = "1";
}

async function start() {
  if (!bridge.available()) {
    document.getElementById("notice").hidden = false;
    document.getElementById("status").textContent = "未连接";
    return;
  }
  applyTheme("tide");
  const params = new URLSearchParams(location.search);
  if (/^(screen|mirror)-\d+$/.test(params.get("qxWindow") || "")) return startDisplayWindow(params);
  document.getElementById("home").hidden = false;
  showSection(sectionOf(location.hash));
  window.addEventListener("hashchange", () => showSection(sectionOf(location.hash)));

  const viewer = new Viewer(document.getElementById("viewer"));
  const files = new Files(document.getElementById("files"));
  document.getElementById("view-send").addEventListener("click", () => {
    if (viewer.peer) files.pickAndSend([viewer.peer]);
  });

  // What the modules share: the kit, the viewer, the banner slot and signals between modules.
  const events = new EventTarget();
  const ctx = {
    kit,
    viewer,
    files,
    banner: document.getElementById("connected-banner"),
    open: (id, name) => viewer.open(id, name),
    sendFiles: (targets) => files.pickAndSend(targets),
    navigate,
    applyTheme,
    signal: (name, detail) => events.dispatchEvent(new CustomEvent(name, { detail })),
    listen: (name, fn) => {
      const handler = (e) => fn(e.detail);
      events.addEventListener(name, handler);
      return () => events.removeEventListener(name, handler);
    },
  };
  window.__qxvell = ctx;
  mountLock(ctx);
  const askQuit = mountQuit(ctx);
  // What the sections showed while locked was refused: after unlocking the page starts afresh.
  ctx.listen("unlocked", () => location.reload());
  const state = await kit.get("/api/app/state");
  if (state.ok) {
    ctx.lockState(state.data.appLock);
    if (state.data.settings) applyTheme(state.data.settings.theme);
  }

  // A section's modules mount in order; one that is missing or fails leaves the others working.
  for (const section of SECTIONS) {
    const root = document.querySelector(`#pane-${section.id} [data-mount]`);
    for (const name of section.modules) {
      try {
        const module = await import(`./sections/${name}.js`);
        if (typeof module.mount === "function") await module.mount(root, ctx);
      } catch (error) {
        console.warn("section module", name, error);
      }
    }
  }
  files.refresh();
  bridge.on("settings", (snapshot) => {
    if (snapshot && typeof snapshot === "object" && "theme" in snapshot) applyTheme(snapshot.theme);
  });
  document.documentElement.dataset.ready = "1";
  // A quit asked for before the page was ready (the tray while loading) is asked now.
  if (state.ok && state.data.quitPending) askQuit();
}

start();
