// The viewer's bar: the device's name, where the link stands, its figures, and the buttons. The
// buttons sit in a column of their own so that no status text moves them; figures that describe a
// link or a picture that stopped are cleared or marked stale rather than left standing.
const RTT_STALE_MS = 5000;
const FRAMES_STALE_MS = 2000;
const TICK_MS = 1000;

export class Bar {
  constructor(root) {
    this.root = root;
    const bar = root.querySelector(".bar");
    this.node = bar;
    this.state = root.querySelector("#view-state");
    this.rttNode = root.querySelector("#view-rtt");
    this.statsNode = root.querySelector("#view-stats");
    const title = root.querySelector("#view-title");
    // Status on the left, taking what room is left and cutting its text; buttons on the right.
    // (Once: a second viewer on the same page finds the bar laid out.)
    if (!bar.querySelector(".bar-status")) {
      const status = document.createElement("div");
      status.className = "bar-status";
      const transfers = document.createElement("span");
      transfers.id = "view-transfers";
      status.append(title, this.state, this.rttNode, this.statsNode, transfers);
      const buttons = document.createElement("div");
      buttons.className = "bar-buttons";
      buttons.append(...[...bar.children].filter((child) => child !== status));
      bar.replaceChildren(status, buttons);
    }
    this.transfers = bar.querySelector("#view-transfers");
    this.buttons = bar.querySelector(".bar-buttons");
    bar.classList.add("viewer-bar");
    ensureStyle();
    this.rttAt = 0;
    this.framesAt = 0;
    setInterval(() => this.tick(), TICK_MS);
  }

  status(text, stale) {
    this.state.textContent = text;
    this.state.title = text;
    this.state.classList.toggle("stale", !!stale);
    this.state.dataset.stale = stale ? "1" : "0";
  }

  rtt(ms) {
    this.rttAt = performance.now();
    this.rttNode.textContent = "往返 " + ms + " 毫秒";
    this.rttNode.classList.remove("stale");
  }

  stats(text) {
    this.framesAt = performance.now();
    this.statsNode.textContent = text;
    this.statsNode.classList.remove("stale");
  }

  clearFigures() {
    this.rttNode.textContent = "";
    this.statsNode.textContent = "";
    this.rttAt = 0;
    this.framesAt = 0;
  }

  // Transfers under way for the device shown: "发送 2/5 个文件 40%"; empty when none.
  progress(text) {
    this.transfers.textContent = text;
    this.transfers.hidden = !text;
  }

  // A round trip not measured again for a while says nothing of the link now; a frame rate
  // without frames is marked as old.
  tick() {
    const now = performance.now();
    if (this.rttAt && now - this.rttAt > RTT_STALE_MS) this.rttNode.classList.add("stale");
    if (this.framesAt && now - this.framesAt > FRAMES_STALE_MS) this.statsNode.classList.add("stale");
  }
}

function ensureStyle() {
  if (document.querySelector("link[data-viewer-style]")) return;
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = new URL("./viewer.css", import.meta.url).href;
  link.dataset.viewerStyle = "1";
  document.head.append(link);
}
