// The device's sound: kind 23 bodies ([1][stamp u32][ADTS AAC frames]) decoded with the browser's
// AudioDecoder and played through an AudioContext a little behind the newest sound, so that a late
// packet still finds its place and a backlog never builds (past the bound the queue starts again).
// In QXVell's own window the shell plays the sound itself (bridge "nativeAudio") and this player
// stays idle: the web engine there may decode no AAC.
const SAMPLE_RATE = 48000;
const CHANNELS = 2;
const LEAD_S = 0.06;
const MAX_AHEAD_S = 0.3;
// Packets waiting in the decoder beyond which more are dropped; a decoder that has let none out by
// then never will, and feeding it further can stall the whole page in some engines.
const MAX_DECODE_QUEUE = 8;

// The ADTS frames of a body, each with its header.
export function adtsFrames(bytes) {
  const frames = [];
  let at = 0;
  while (at + 7 <= bytes.length) {
    if (bytes[at] !== 0xff || (bytes[at + 1] & 0xf6) !== 0xf0) break;
    const length = ((bytes[at + 3] & 0x03) << 11) | (bytes[at + 4] << 3) | (bytes[at + 5] >> 5);
    if (length < 7 || at + length > bytes.length) break;
    frames.push(bytes.subarray(at, at + length));
    at += length;
  }
  return frames;
}

export class AudioPlayer {
  constructor(onError) {
    this.onError = onError;
    this.context = null;
    this.decoder = null;
    this.playAt = 0;
    this.stamp = 0;
    this.played = 0;
    this.decoded = 0;
  }

  static supported() {
    return typeof window.AudioDecoder === "function" && typeof (window.AudioContext || window.webkitAudioContext) === "function";
  }

  start() {
    if (!AudioPlayer.supported()) {
      this.onError("这里放不了声音（浏览器没有音频解码）");
      return false;
    }
    if (!this.context) this.context = new (window.AudioContext || window.webkitAudioContext)({ sampleRate: SAMPLE_RATE, latencyHint: "interactive" });
    if (this.context.state === "suspended") this.context.resume();
    if (!this.decoder || this.decoder.state === "closed") {
      this.decoder = new AudioDecoder({
        output: (data) => {
          this.decoded += 1;
          this.play(data);
        },
        error: (error) => {
          this.onError("声音解码出错：" + String(error && error.message ? error.message : error));
          this.decoder = null;
        },
      });
      try {
        this.decoder.configure({ codec: "mp4a.40.2", sampleRate: SAMPLE_RATE, numberOfChannels: CHANNELS });
      } catch (error) {
        this.onError("这里放不了 AAC 声音");
        this.decoder = null;
        return false;
      }
    }
    return true;
  }

  stop() {
    if (this.decoder && this.decoder.state !== "closed") {
      try {
        this.decoder.close();
      } catch (_) {
        // closed by its own error
      }
    }
    this.decoder = null;
    if (this.context) this.context.close();
    this.context = null;
    this.playAt = 0;
  }

  push(body) {
    if (!this.decoder || body.length < 6 || body[0] !== 1) return;
    if (this.decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
      if (this.decoded === 0) this.giveUp("这里放不了 AAC 声音（解码器一直没出声）");
      return;
    }
    const stamp = new DataView(body.buffer, body.byteOffset, body.byteLength).getUint32(1);
    let offset = 0;
    for (const frame of adtsFrames(body.subarray(5))) {
      try {
        // Stamps in microseconds; each frame is 1024 samples.
        this.decoder.decode(new EncodedAudioChunk({ type: "key", timestamp: stamp * 1000 + offset, data: frame }));
      } catch (_) {
        return;
      }
      offset += Math.round((1024 * 1e6) / SAMPLE_RATE);
    }
  }

  giveUp(text) {
    const decoder = this.decoder;
    this.decoder = null;
    try {
      decoder.close();
    } catch (_) {
      // closed by its own error
    }
    this.onError(text);
  }

  play(data) {
    try {
      if (!this.context) return;
      const frames = data.numberOfFrames;
      const buffer = this.context.createBuffer(data.numberOfChannels, frames, data.sampleRate);
      for (let c = 0; c < data.numberOfChannels; c += 1) {
        const plane = new Float32Array(frames);
        data.copyTo(plane, { planeIndex: c, format: "f32-planar" });
        buffer.copyToChannel(plane, c);
      }
      const now = this.context.currentTime;
      // Too far behind or ahead: start again just after now.
      if (this.playAt < now || this.playAt > now + MAX_AHEAD_S) this.playAt = now + LEAD_S;
      const source = this.context.createBufferSource();
      source.buffer = buffer;
      source.connect(this.context.destination);
      source.start(this.playAt);
      this.playAt += buffer.duration;
      this.played += 1;
    } finally {
      data.close();
    }
  }
}
