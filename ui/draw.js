// Draw mode: batches of cell operations (kind 120) read, checked and painted on a canvas.
// The reader refuses a malformed batch as a whole; a cell payload that fails to decode is
// repainted by asking the host for it again (kind 123).

export const MAX_BATCH = 0x3fffff;
const MAX_SIDE = 8192;
const MAX_AREA = 0x1000000;
const CELL = 64;

function u16(b, o) {
  return (b[o] << 8) | b[o + 1];
}
function u32(b, o) {
  return ((b[o] << 24) >>> 0) + ((b[o + 1] << 16) | (b[o + 2] << 8) | b[o + 3]);
}

export function parseOps(bytes) {
  const ops = [];
  let f = 0;
  while (true) {
    const remaining = bytes.length - f;
    if (remaining === 0) return ops;
    if (remaining < 17) return null;
    const code = bytes[f];
    const rect = { x: u16(bytes, f + 1), y: u16(bytes, f + 3), w: u16(bytes, f + 5), h: u16(bytes, f + 7) };
    const version = u32(bytes, f + 9);
    const length = u32(bytes, f + 13);
    if (remaining - 17 < length || rect.w > MAX_SIDE || rect.h > MAX_SIDE || rect.w * rect.h > MAX_AREA) return null;
    let store = -1;
    let data;
    if (code & 0x80) {
      const plain = code & 0x7f;
      if ((plain !== 0x4c && plain !== 0x4a) || length < 2) return null;
      if (bytes[f + 17] > 3) return null;
      store = u16(bytes, f + 17);
      data = bytes.subarray(f + 19, f + 17 + length);
    } else {
      data = bytes.subarray(f + 17, f + 17 + length);
    }
    ops.push({ code: code & 0x7f, version, rect, store, data });
    f += 17 + length;
  }
}

export function parseBatch(bytes) {
  if (!bytes || bytes.length < 13 || bytes.length > MAX_BATCH) return null;
  const width = u16(bytes, 8);
  const height = u16(bytes, 10);
  if (width < 1 || width > MAX_SIDE || height < 1 || height > MAX_SIDE || width * height > MAX_AREA) return null;
  const ops = parseOps(bytes.subarray(13));
  if (!ops) return null;
  return { id: u32(bytes, 0), timestamp: u32(bytes, 4), width, height, reset: (bytes[12] & 1) !== 0, ops };
}

function sizeOk(w, h) {
  return w >= 1 && w <= MAX_SIDE && h >= 1 && h <= MAX_SIDE && w * h <= MAX_AREA;
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// RGBA pixels (w x h x 4, opaque) of an inflated lossless payload, or null.
export function unfilter(payload, w, h) {
  if (!sizeOk(w, h) || !payload || payload.length === 0) return null;
  const out = new Uint8ClampedArray(w * h * 4).fill(255);
  const mode = payload[0];
  if (mode === 1) {
    const rowLength = 3 * w + 1;
    if (payload.length <= h * rowLength) return null;
    let prev = new Uint8Array(3 * w);
    let cur = new Uint8Array(3 * w);
    for (let r = 0; r < h; r += 1) {
      const start = 1 + r * rowLength;
      const filter = payload[start];
      if (filter > 4) return null;
      for (let i = 0; i < 3 * w; i += 1) {
        const raw = payload[start + 1 + i];
        const a = i >= 3 ? cur[i - 3] : 0;
        const b = prev[i];
        const c = i >= 3 ? prev[i - 3] : 0;
        let v;
        switch (filter) {
          case 0: v = raw; break;
          case 1: v = raw + a; break;
          case 2: v = raw + b; break;
          case 3: v = raw + ((a + b) >> 1); break;
          default: v = raw + paeth(a, b, c); break;
        }
        cur[i] = v & 0xff;
      }
      for (let px = 0; px < w; px += 1) {
        const o = 4 * (r * w + px);
        out[o] = cur[3 * px];
        out[o + 1] = cur[3 * px + 1];
        out[o + 2] = cur[3 * px + 2];
      }
      const t = prev;
      prev = cur;
      cur = t;
    }
    return out;
  }
  if (mode === 0) {
    if (payload.length < 2) return null;
    const b = payload[1];
    const bits = b < 2 ? 1 : b < 4 ? 2 : b < 16 ? 4 : 8;
    const rowLength = Math.ceil((w * bits) / 8);
    const base = 3 * b + 5;
    if (payload.length < base + h * rowLength) return null;
    const mask = (1 << bits) - 1;
    for (let r = 0; r < h; r += 1) {
      for (let px = 0; px < w; px += 1) {
        const bit = px * bits;
        const byte = payload[base + r * rowLength + (bit >> 3)];
        const index = (byte >> (8 - bits - (bit & 7))) & mask;
        if (index > b) return null;
        const o = 4 * (r * w + px);
        out[o] = payload[2 + 3 * index];
        out[o + 1] = payload[3 + 3 * index];
        out[o + 2] = payload[4 + 3 * index];
      }
    }
    return out;
  }
  return null;
}

// Raw DEFLATE through the browser's own inflater, refusing more than `capacity` bytes.
export async function inflate(data, capacity) {
  const stream = new Blob([data]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
  const reader = stream.getReader();
  const out = new Uint8Array(capacity);
  let length = 0;
  try {
    while (true) {
      const { done, value } = await reader.read();
      if (done) break;
      if (length + value.length > capacity) {
        reader.cancel().catch(() => {});
        return null;
      }
      out.set(value, length);
      length += value.length;
    }
  } catch (_) {
    return null;
  }
  return length > 0 ? out.subarray(0, length) : null;
}

export async function decodeLossless(data, w, h) {
  if (!sizeOk(w, h) || !data || data.length === 0) return null;
  const capacity = Math.max(h * (3 * w + 1) + 1, w * h + 770);
  const payload = await inflate(data, capacity);
  return payload ? unfilter(payload, w, h) : null;
}

// Which cells were painted by which operation, so that late or stale operations are not drawn.
export class Grid {
  constructor(width, height, top = 0) {
    this.width = width;
    this.height = height;
    this.cols = Math.ceil(width / CELL);
    this.rows = Math.ceil(height / CELL);
    this.top = top;
    this.versions = new Float64Array(this.cols * this.rows);
  }

  // Widens a 32-bit wire version next to the highest version seen.
  unwrap(v) {
    let result;
    if (this.top === 0) {
      result = v === 0 ? 1 : v;
    } else {
      const low = this.top % 4294967296;
      result = this.top + ((v - low) | 0);
    }
    this.top = Math.max(this.top, result);
    return result;
  }

  checksum(x, y, w, h) {
    if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > this.width || y + h > this.height) return null;
    let value = 0x811c9dc5;
    for (let row = Math.floor(y / CELL); row <= Math.floor((y + h - 1) / CELL); row += 1) {
      for (let col = Math.floor(x / CELL); col <= Math.floor((x + w - 1) / CELL); col += 1) {
        const version = this.versions[row * this.cols + col] % 4294967296;
        value = Math.imul((value ^ version) >>> 0, 0x01000193) >>> 0;
      }
    }
    return value >>> 0;
  }

  apply(x, y, w, h, version) {
    const x0 = Math.max(x, 0);
    const x1 = Math.min(x + w, this.width);
    const y0 = Math.max(y, 0);
    const y1 = Math.min(y + h, this.height);
    const rects = [];
    if (x0 >= x1 || y0 >= y1) return rects;
    for (let row = Math.floor(y0 / CELL); row <= Math.floor((y1 - 1) / CELL); row += 1) {
      const top = Math.max(CELL * row, y0);
      const bottom = Math.min(CELL * row + CELL, y1);
      let runStart = -1;
      const lastCol = Math.floor((x1 - 1) / CELL);
      for (let col = Math.floor(x0 / CELL); col <= lastCol; col += 1) {
        const index = row * this.cols + col;
        if (this.versions[index] < version) {
          this.versions[index] = version;
          if (runStart < 0) runStart = Math.max(CELL * col, x0);
        } else if (runStart >= 0) {
          rects.push({ x: runStart, y: top, w: Math.min(CELL * col, x1) - runStart, h: bottom - top });
          runStart = -1;
        }
      }
      if (runStart >= 0) rects.push({ x: runStart, y: top, w: x1 - runStart, h: bottom - top });
    }
    return rects;
  }
}

function copyTag(version) {
  return Math.imul((version ^ 0x811c9dc5) >>> 0, 0x01000193) >>> 0;
}

// Paints one slot's draw stream. `send(bytes)` takes the page's control messages for the host
// (kind and slot already in front); batches are painted strictly in arrival order.
export class DrawPath {
  constructor(canvas, slot, send) {
    this.canvas = canvas;
    this.context = canvas.getContext("2d", { alpha: false, willReadFrequently: true });
    this.slot = slot;
    this.send = send;
    this.grid = null;
    this.cache = new Map();
    this.chain = Promise.resolve();
    this.queued = 0;
    this.painted = 0;
    this.refused = 0;
  }

  reset() {
    this.grid = null;
    this.cache.clear();
  }

  control(kind, body) {
    const out = new Uint8Array(3 + body.length);
    out[0] = kind;
    out[1] = this.slot >> 8;
    out[2] = this.slot & 0xff;
    out.set(body, 3);
    this.send(out);
  }

  // Queues a batch body; `onPainted(batch, arrivedAt)` runs once it is on the canvas.
  push(body, arrivedAt, onPainted) {
    const copy = new Uint8Array(body);
    this.queued += 1;
    this.chain = this.chain
      .then(() => this.apply(copy))
      .then((batch) => {
        if (batch) {
          this.painted += 1;
          onPainted(batch, arrivedAt);
        } else {
          this.refused += 1;
        }
      })
      .catch((error) => {
        this.refused += 1;
        console.error("draw batch", error);
      })
      .finally(() => {
        this.queued -= 1;
      });
    return this.chain;
  }

  async apply(bytes) {
    const batch = parseBatch(bytes);
    if (!batch) return null;
    if (batch.reset || !this.grid || this.grid.width !== batch.width || this.grid.height !== batch.height) {
      if (!batch.reset && this.grid) {
        // A batch for another size than what we hold: wait for the host's reset.
        return null;
      }
      this.grid = new Grid(batch.width, batch.height, 0);
      this.cache.clear();
      if (this.canvas.width !== batch.width || this.canvas.height !== batch.height) {
        this.canvas.width = batch.width;
        this.canvas.height = batch.height;
      }
    }
    const repairs = [];
    for (const op of batch.ops) {
      await this.applyOp(op, repairs);
    }
    if (repairs.length > 0) this.requestRepair(repairs);
    const ack = new Uint8Array(4);
    new DataView(ack.buffer).setUint32(0, batch.id);
    this.control(121, ack);
    return batch;
  }

  requestRepair(rects) {
    const list = rects.slice(0, 1024);
    const body = new Uint8Array(8 * list.length);
    const view = new DataView(body.buffer);
    list.forEach((r, i) => {
      view.setUint16(8 * i, r.x);
      view.setUint16(8 * i + 2, r.y);
      view.setUint16(8 * i + 4, r.w);
      view.setUint16(8 * i + 6, r.h);
    });
    this.control(123, body);
  }

  putPixels(pixels, op, rects) {
    const image = new ImageData(pixels, op.rect.w, op.rect.h);
    for (const r of rects) this.context.putImageData(image, op.rect.x, op.rect.y, r.x - op.rect.x, r.y - op.rect.y, r.w, r.h);
    return image;
  }

  async applyOp(op, repairs) {
    const grid = this.grid;
    const { x, y, w, h } = op.rect;
    let sourceOk = true;
    if (op.code === 0x43) {
      if (op.data.length < 8) return;
      const sx = u16(op.data, 0);
      const sy = u16(op.data, 2);
      const tag = u32(op.data, 4);
      sourceOk = grid.checksum(sx, sy, w, h) === tag;
      op.source = { x: sx, y: sy };
    }
    const version = grid.unwrap(op.version);
    const rects = grid.apply(x, y, w, h, version);
    if (rects.length === 0) return;
    const fail = () => {
      for (const r of rects) repairs.push(r);
    };
    switch (op.code) {
      case 0x53: {
        if (op.data.length < 3) return fail();
        this.context.fillStyle = `rgb(${op.data[0]},${op.data[1]},${op.data[2]})`;
        for (const r of rects) this.context.fillRect(r.x, r.y, r.w, r.h);
        return;
      }
      case 0x43: {
        if (!sourceOk || w < 1 || h < 1) return fail();
        const pixels = this.context.getImageData(op.source.x, op.source.y, w, h);
        for (const r of rects) this.context.putImageData(pixels, x, y, r.x - x, r.y - y, r.w, r.h);
        return;
      }
      case 0x4b: {
        if (op.data.length < 6) return fail();
        const entry = this.cache.get(u16(op.data, 0));
        if (!entry || entry.version !== u32(op.data, 2) || entry.image.width !== w || entry.image.height !== h) return fail();
        for (const r of rects) this.context.putImageData(entry.image, x, y, r.x - x, r.y - y, r.w, r.h);
        return;
      }
      case 0x4c: {
        const pixels = await decodeLossless(op.data, w, h);
        if (!pixels) return fail();
        const image = this.putPixels(pixels, op, rects);
        if (op.store >= 0) this.cache.set(op.store, { version: op.version, image });
        return;
      }
      case 0x4a: {
        let bitmap = null;
        try {
          bitmap = await createImageBitmap(new Blob([op.data], { type: "image/jpeg" }));
        } catch (_) {
          return fail();
        }
        if (bitmap.width !== w || bitmap.height !== h) {
          bitmap.close();
          return fail();
        }
        const scratch = new OffscreenCanvas(w, h);
        const sctx = scratch.getContext("2d");
        sctx.drawImage(bitmap, 0, 0);
        bitmap.close();
        const image = sctx.getImageData(0, 0, w, h);
        for (const r of rects) this.context.putImageData(image, x, y, r.x - x, r.y - y, r.w, r.h);
        if (op.store >= 0) this.cache.set(op.store, { version: op.version, image });
        return;
      }
      default:
        // Video regions are not asked for ("drawVideo" false); anything else is not ours to paint.
        return;
    }
  }
}

export { copyTag };
