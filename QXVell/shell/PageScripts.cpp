#include "QXVell/shell/PageScripts.h"

namespace qxvell::PageScripts {

namespace {

// The DOM event on window that carries one call's JSON text from the page to the relay. Only
// scripts of this document can raise it: frames of other origins cannot reach this window.
constexpr const char* kCallEvent = "qxvell-ruel-call";

const char* kChromeAll =
    ".titlebar-actions .win-btn[aria-label=\"最小化\"],.titlebar-actions .win-btn[aria-label=\"最大化\"],"
    ".titlebar-actions .win-btn[aria-label=\"还原\"],.titlebar-actions .win-btn.close,"
    ".titlebar-actions .titlebar-sep{display:none!important}";

const char* kChromeMac =
    ".sidebar-brand{padding-top:22px!important}"
    ".term-window[data-standalone] .term-head{height:32px!important;padding-left:86px!important}"
    ".term-window[data-standalone] .term-head>.seg{padding:1px}"
    ".term-window[data-standalone] .term-head>.win-btn{height:28px}"
    ".term-window[data-standalone] .term-head>.win-btn[aria-label=\"最小化\"]{display:none}"
    ".term-window[data-standalone] .term-head>.icon,.term-window[data-standalone] .term-head>.hint,"
    ".term-window[data-standalone] .term-head>.seg,.term-window[data-standalone] .term-head>button{flex-shrink:0}"
    ".term-window[data-standalone] .term-status{min-width:0;overflow:hidden;text-overflow:ellipsis}"
    ":root:not([data-native-fullscreen]) .term-window[data-standalone] .term-head>.win-btn{display:none!important}"
    ".sw-bar{padding-left:78px!important}"
    ".sw-actions .win-btn[aria-label=\"最小化\"],.sw-actions .win-btn[aria-label=\"最大化\"],"
    ".sw-actions .win-btn[aria-label=\"还原\"]{display:none}"
    ".sw-root:not([data-fullscreen]) .sw-actions .win-btn.close{display:none}";

const char* kChromeOther =
    ".app{padding-top:env(safe-area-inset-top);padding-bottom:env(safe-area-inset-bottom);box-sizing:border-box}";

const char* kBridgeBody = R"JS(
  if (window.RuelGUI) return;
  const stringify = JSON.stringify;
  const send = (text) => window.dispatchEvent(new CustomEvent(CALL_EVENT, { detail: text }));
  let counter = 0;
  const pending = new Map();
  window.__ruelReply = function (id, value) {
    const resolve = pending.get(id);
    if (!resolve) return;
    pending.delete(id);
    resolve(value);
  };
  // Never rejects; a call the host does not serve stays pending.
  const call = function (name, args) {
    counter += 1;
    const id = counter;
    return new Promise((resolve) => {
      let text;
      try {
        text = stringify({ id, name: String(name), args: args || {} });
      } catch (_) {
        resolve(null);
        return;
      }
      pending.set(id, resolve);
      send(text);
    });
  };
  window.RuelGUI = {
    platform: PLATFORM,
    call,
    filePaths(files) {
      const list = Array.from(files || [], (f) => ({ name: f ? f.name : "", size: f ? f.size : -1 }));
      return call("filePaths", { files: list });
    },
  };
  const root = document.documentElement;
  if (root) {
    root.setAttribute("data-host-platform", PLATFORM);
    const style = document.createElement("style");
    style.textContent = CHROME;
    (document.head || root).appendChild(style);
  }
  if (WIDEN) {
    const widen = () => {
      let meta = document.querySelector("meta[name=viewport]");
      if (!meta) {
        meta = document.createElement("meta");
        meta.setAttribute("name", "viewport");
        (document.head || document.documentElement).appendChild(meta);
      }
      meta.setAttribute("content", "width=1100, viewport-fit=cover");
    };
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", widen);
    else widen();
  }
  // The page draws its own title bar: a press on it moves the window, a double click zooms it.
  const dragAreas = ".titlebar, .sidebar-brand, .sw-bar, .term-window[data-standalone] .term-head";
  const noDrag = "button, a, input, select, textarea, [role=button], [contenteditable]:not([contenteditable=false])," +
    " .titlebar-actions, .sw-actions, .seg, .hint";
  const inDragRegion = (target) => {
    const r = document.documentElement;
    if (!r || r.hasAttribute("data-overlay") || r.hasAttribute("data-fullscreen") || r.hasAttribute("data-native-fullscreen"))
      return false;
    const el = target instanceof Element ? target : target && target.parentElement;
    if (!el || !el.closest(dragAreas) || el.closest(".sw-root[data-fullscreen]")) return false;
    return !el.closest(noDrag) && !el.isContentEditable;
  };
  const notify = (name) => send(stringify({ id: 0, name, args: {} }));
  window.addEventListener("mousedown", (e) => {
    if (e.button === 0 && e.detail === 1 && inDragRegion(e.target)) notify("drag");
  }, true);
  window.addEventListener("dblclick", (e) => {
    if (inDragRegion(e.target)) notify("zoom");
  }, true);
)JS";

const char* kRelay = R"JS((function () {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const ruel = handlers && handlers.ruel;
  if (!ruel) return;
  window.addEventListener(CALL_EVENT, (e) => {
    if (typeof e.detail === "string") ruel.postMessage(e.detail);
  }, true);
})();
)JS";

const char* kKeys = R"JS((function () {
  const plain = ["button", "submit", "reset", "checkbox", "radio", "range", "color", "file", "image", "hidden"];
  const editable = (el) => {
    if (!(el instanceof Element)) return false;
    const field = el.closest("input, textarea");
    if (field) {
      if (field.tagName === "TEXTAREA") return true;
      return !plain.includes((field.getAttribute("type") || "text").toLowerCase());
    }
    return el.isContentEditable;
  };
  const targetOf = (e) => {
    const path = typeof e.composedPath === "function" ? e.composedPath() : [];
    return path.length ? path[0] : e.target;
  };
  const active = () => {
    let el = document.activeElement;
    while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
    return el;
  };
  window.__qxSelectAllEditor = function () {
    const el = active();
    if (!editable(el)) return false;
    if (typeof el.select === "function") el.select();
    else document.execCommand("selectAll");
    return true;
  };
  const zoomKeys = ["+", "=", "-", "_", "0"];
  const zoomCodes = ["Equal", "Minus", "Digit0", "NumpadAdd", "NumpadSubtract", "Numpad0"];
  const browserKeys = ["f", "g", "p", "s", "r", "l", "o", "d", "[", "]"];
  window.addEventListener("keydown", (e) => {
    const key = String(e.key || "").toLowerCase();
    const code = e.code || "";
    const primary = e.ctrlKey || e.metaKey;
    const editing = editable(targetOf(e));
    const selectAll = (primary || e.altKey) && (key === "a" || code === "KeyA") && !editing;
    const zoom = primary && (zoomKeys.includes(key) || zoomCodes.includes(code));
    const browser = primary && !e.altKey && browserKeys.includes(key);
    const navigation = e.altKey && ["ArrowLeft", "ArrowRight", "Home"].includes(code);
    const pageFunction = ["F5", "F11", "F12"].includes(code);
    const backspace = key === "backspace" && !editing;
    if (selectAll || zoom || browser || navigation || pageFunction || backspace) e.preventDefault();
  });
  window.addEventListener("wheel", (e) => {
    if (e.ctrlKey || e.metaKey) e.preventDefault();
  }, { passive: false });
})();
)JS";

std::string jsString(const std::string& text) { return JSON::text(JSON::Value(text)); }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::string bridge(const std::string& platformName, bool widen) {
    std::string chrome = kChromeAll;
    chrome += platformName == "macos" ? kChromeMac : kChromeOther;
    return "(function () {\n  const PLATFORM = " + jsString(platformName) + ";\n  const CHROME = " + jsString(chrome) +
           ";\n  const WIDEN = " + (widen ? "true" : "false") + ";\n  const CALL_EVENT = " + jsString(kCallEvent) + ";" +
           kBridgeBody + "})();\n";
}

std::string relay() { return replaceAll(kRelay, "CALL_EVENT", jsString(kCallEvent)); }

std::string keys() { return kKeys; }

std::string reply(int64_t id, const JSON::Value& answer) {
    return "window.__ruelReply && window.__ruelReply(" + std::to_string(id) + "," + JSON::text(answer) + ");";
}

std::string event(const std::string& platformName, const std::string& name, const JSON::Value& payload) {
    const std::string detail = JSON::text(JSON::Value::object({{"type", name}, {"payload", payload}}));
    std::string script;
    if (name == "window-state" && platformName == "macos")
        script = "document.documentElement.toggleAttribute('data-native-fullscreen',!!(" + detail + ".payload||{}).fullscreen);";
    return script + "window.dispatchEvent(new CustomEvent('ruel-bridge-event',{detail:" + detail + "}));";
}

}  // namespace qxvell::PageScripts
