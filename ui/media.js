// Media WebSocket messages and the H.264 path: kind 18 bodies decoded with WebCodecs and painted.
//
// Down messages: [kind u8][slot u16][body]. A video body: flags (bit 0 key frame, bit 1 size
// changed), codec id, width u16, height u16, timestamp u32, then one Annex B access unit.

export function parseMessage(buffer) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length < 3) return null;
  return { kind: bytes[0], slot: (bytes[1] << 8) | bytes[2], body: bytes.subarray(3) };
}

// A message up the media socket about one display's slot: its kind, the slot (two bytes, high
// first) and what the kind carries.
export function slotMessage(kind, slot, extra) {
  const out = new Uint8Array(3 + (extra ? extra.length : 0));
  out[0] = kind;
  out[1] = (slot >> 8) & 0xff;
  out[2] = slot & 0xff;
  if (extra) out.set(extra, 3);
  return out;
}

export function parseVideo(body) {
  if (!body || body.length < 10) return null;
  const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
  const flags = body[0];
  return {
    native: (flags & 0x80) !== 0,
    key: (flags & 1) !== 0,
    sizeChanged: (flags & 2) !== 0,
    codec: body[1],
    width: view.getUint16(2),
    height: view.getUint16(4),
    timestamp: view.getUint32(6),
    data: body.subarray(10),
  };
}

// NAL units of an Annex B access unit, as subarrays without their start codes.
export function nalUnits(data) {
  const units = [];
  let start = -1;
  let i = 0;
  while (i + 2 < data.length) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) {
      if (start >= 0) {
        let end = i;
        while (end > start && data[end - 1] === 0) end -= 1;
        units.push(data.subarray(start, end));
      }
      i += 3;
      start = i;
    } else {
      i += 1;
    }
  }
  if (start >= 0 && start < data.length) units.push(data.subarray(start));
  return units;
}

const hex2 = (v) => v.toString(16).padStart(2, "0").toUpperCase();

// The codec string ("avc1.PPCCLL") from the first sequence parameter set of an access unit.
export function codecFromSps(data) {
  for (const unit of nalUnits(data)) {
    if (unit.length >= 4 && (unit[0] & 0x1f) === 7) return "avc1." + hex2(unit[1]) + hex2(unit[2]) + hex2(unit[3]);
  }
  return "";
}

// A remote screen must show the newest picture, not every picture: past these bounds the path
// drops delta frames until the next key frame instead of letting a backlog build.
export const MAX_PENDING_FRAMES = 2;
const MAX_AGE_INTERVALS = 4;
const MIN_AGE_LIMIT_MS = 100;
const SKEW_WINDOW = 120;

// Decodes one slot's H.264 stream onto a canvas. `onPainted(timestamp, arrivedAt)` runs after each
// frame reached the canvas (the caller acknowledges it); `onError(text)` reports decoder trouble.
export class VideoPath {
  constructor(canvas, onPainted, onError) {
    this.canvas = canvas;
    this.context = canvas.getContext("2d", { alpha: false });
    this.onPainted = onPainted;
    this.onError = onError;
    this.decoder = null;
    this.config = "";
    this.waitingKey = true;
    // Timestamp to arrival time of every frame handed to the decoder and not yet painted.
    this.arrivals = new Map();
    this.skewBase();
    this.skips = 0;
    this.lastOutput = -1;
    this.generation = 0;
    this.painting = false;
    this.next = null;
    this.rgba = typeof ImageData === "function";
    this.image = null;
  }

  skewBase() {
    this.skews = [];
    this.lastStamp = -1;
    this.interval = 16.7;
  }

  supported() {
    return typeof window.VideoDecoder === "function" && typeof window.EncodedVideoChunk === "function";
  }

  makeDecoder() {
    this.decoder = new VideoDecoder({
      output: (frame) => {
        this.lastOutput = frame.timestamp;
        this.paint(frame);
      },
      error: (error) => {
        this.onError(String(error && error.message ? error.message : error));
        this.reset();
      },
    });
  }

  reset() {
    if (this.decoder && this.decoder.state !== "closed") {
      try {
        this.decoder.close();
      } catch (_) {
        // already closed by its own error
      }
    }
    this.decoder = null;
    this.config = "";
    this.waitingKey = true;
    this.arrivals.clear();
    this.lastOutput = -1;
    this.skewBase();
    // A frame still on its way to the canvas belongs to what was reset.
    this.generation += 1;
    this.painting = false;
    if (this.next) this.next.close();
    this.next = null;
    this.image = null;
  }

  // How late a frame arrived beyond the least delay seen lately: the host stamps frames with its
  // own millisecond clock, so only differences of (arrival - stamp) mean anything here.
  lateness(video, arrivedAt) {
    const skew = arrivedAt - video.timestamp;
    if (this.lastStamp >= 0) {
      const step = (video.timestamp - this.lastStamp) >>> 0;
      if (step > 0 && step < 1000) this.interval = this.interval * 0.9 + step * 0.1;
      const base = Math.min(...this.skews);
      // A wrapped or restarted clock makes the history meaningless.
      if (step >= 1000 || Math.abs(skew - base) > 60000) this.skews = [];
    }
    this.lastStamp = video.timestamp;
    this.skews.push(skew);
    if (this.skews.length > SKEW_WINDOW) this.skews.shift();
    return skew - Math.min(...this.skews);
  }

  // True when decoding has fallen behind: frames pile up in the decoder, or arrive late. Frames
  // the decoder has put out are not counted: of those only the newest is shown.
  behind(video, arrivedAt) {
    const late = this.lateness(video, arrivedAt);
    let decoding = 0;
    for (const stamp of this.arrivals.keys()) {
      if (stamp > this.lastOutput) decoding += 1;
    }
    const pending = Math.max(decoding, this.decoder ? this.decoder.decodeQueueSize : 0);
    return pending > MAX_PENDING_FRAMES || late > Math.max(MIN_AGE_LIMIT_MS, MAX_AGE_INTERVALS * this.interval);
  }

  // True when the frame went to the decoder; false when it was dropped: the caller then asks for
  // a key frame, since nothing more decodes before one.
  push(video, arrivedAt) {
    if (!this.supported() || video.native || video.codec !== 1 || video.data.length === 0) return false;
    if (video.key) {
      const codec = codecFromSps(video.data);
      const shape = codec + "|" + video.width + "x" + video.height;
      if (codec && (shape !== this.config || !this.decoder || this.decoder.state === "closed")) {
        if (!this.decoder || this.decoder.state === "closed") this.makeDecoder();
        const config = { codec, codedWidth: video.width, codedHeight: video.height, optimizeForLatency: true };
        try {
          this.decoder.configure(config);
          this.config = shape;
        } catch (error) {
          this.onError(String(error && error.message ? error.message : error));
          this.reset();
          return false;
        }
      }
      if (this.config) this.waitingKey = false;
    }
    if (this.waitingKey || !this.decoder || this.decoder.state !== "configured") return false;
    if (this.behind(video, arrivedAt) && !video.key) {
      this.skips += 1;
      this.waitingKey = true;
      return false;
    }
    try {
      const chunk = new EncodedVideoChunk({
        type: video.key ? "key" : "delta",
        timestamp: video.timestamp,
        data: video.data,
      });
      if (this.arrivals.size > 512) this.arrivals.clear();
      this.arrivals.set(video.timestamp, arrivedAt);
      this.decoder.decode(chunk);
      return true;
    } catch (error) {
      this.onError(String(error && error.message ? error.message : error));
      this.reset();
      return false;
    }
  }

  // A frame from the decoder. While one is being put on the canvas only the newest next one is
  // kept: a remote screen shows the latest picture, and frames held open starve the decoder.
  paint(frame) {
    if (this.painting) {
      if (this.next) this.next.close();
      this.next = frame;
      return;
    }
    this.painting = true;
    this.show(frame, this.generation);
  }

  async show(frame, generation) {
    let current = frame;
    while (current) {
      const timestamp = current.timestamp;
      let shown = false;
      try {
        await this.put(current);
        shown = true;
      } catch (error) {
        this.onError(String(error && error.message ? error.message : error));
      } finally {
        current.close();
      }
      if (generation !== this.generation) return;
      if (shown) this.painted(timestamp);
      current = this.next;
      this.next = null;
    }
    this.painting = false;
  }

  // Converting to RGBA on the browser's own converter and putting the pixels is many times faster
  // than drawing the frame through the canvas where the canvas is drawn in software; browsers
  // without that conversion draw the frame.
  async put(frame) {
    const w = frame.displayWidth;
    const h = frame.displayHeight;
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
    }
    const visible = frame.visibleRect;
    // Only YUV frames: had the browser ignored the format asked for, their planes would show it,
    // while an RGB frame's single plane would pass for converted pixels in the wrong byte order.
    const yuv = !/^(RGB|BGR)/.test(String(frame.format));
    if (this.rgba && yuv && visible && visible.width === w && visible.height === h) {
      if (!this.image || this.image.width !== w || this.image.height !== h) this.image = new ImageData(w, h);
      try {
        const planes = await frame.copyTo(this.image.data, { format: "RGBA", colorSpace: "srgb" });
        // A browser that ignores the format copies the frame's own planes instead.
        if (planes && planes.length === 1 && planes[0].offset === 0 && planes[0].stride === 4 * w) {
          this.context.putImageData(this.image, 0, 0);
          return;
        }
      } catch (_) {
        // no conversion here: draw the frame below
      }
      this.rgba = false;
    }
    this.context.drawImage(frame, 0, 0, w, h);
  }

  painted(timestamp) {
    const stamp = timestamp >>> 0;
    const arrivedAt = this.arrivals.get(timestamp);
    // Stamps rise: a frame the decoder passed over without output, or one a newer frame
    // replaced before it was shown, is done too.
    for (const key of this.arrivals.keys()) {
      if (key > timestamp) break;
      this.arrivals.delete(key);
    }
    this.onPainted(stamp, arrivedAt);
  }
}
