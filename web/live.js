// Live input: the microphone through an AudioWorklet, at the rate the browser gives, a contour that
// scrolls as the voice goes on, and the recording kept to save as WAV or to analyse as a file.
import { wavBytes } from "./decode.js";

const FRAME_PERIOD = 0.005; // s, the library's frame period
const SHOWN = 10; // s of contour on the scrolling plot

// The contour of a growing signal. For now it analyses the most recent WINDOW seconds again with
// the module's `f0` whenever new samples came and the last analysis is done, and keeps the frames
// not too near the window's start (where the estimator lacks context). The streaming engine, which
// gives each frame once, takes its place behind the same two calls: push(samples), and onFrames
// receiving [{ index, f0 }] (index: frame number from the start, at 5 ms) in any order, repeats
// replacing earlier values.
export class RecentWindowContour {
  static WINDOW = 1.5; // s
  static SETTLE = 0.3; // s at the window's start whose frames are not taken

  constructor(rate, onFrames) {
    this.rate = rate;
    this.onFrames = onFrames;
    this.chunks = [];
    this.total = 0;
    this.busy = false;
    this.worker = new Worker(new URL("./worker.js", import.meta.url), { type: "module" });
    this.worker.onmessage = ({ data }) => this.#received(data);
  }

  push(samples) {
    this.chunks.push(samples);
    this.total += samples.length;
    const keep = Math.ceil(RecentWindowContour.WINDOW * this.rate) + 8192;
    let held = this.chunks.reduce((n, c) => n + c.length, 0);
    while (held - this.chunks[0].length >= keep) held -= this.chunks.shift().length;
    this.#analyse();
  }

  close() {
    this.worker.terminate();
  }

  #analyse() {
    if (this.busy) return;
    const length = Math.min(this.total, Math.ceil(RecentWindowContour.WINDOW * this.rate));
    if (length < 0.2 * this.rate) return;
    const window = new Float32Array(length);
    let filled = length;
    for (let c = this.chunks.length - 1; c >= 0 && filled > 0; --c) {
      const chunk = this.chunks[c];
      const take = Math.min(filled, chunk.length);
      window.set(chunk.subarray(chunk.length - take), filled - take);
      filled -= take;
    }
    this.busy = true;
    this.pending = { first: this.total - length, end: this.total, sent: performance.now() };
    this.worker.postMessage({ type: "contour", id: 0, samples: window, rate: this.rate }, [window.buffer]);
  }

  #received(data) {
    this.busy = false;
    const { first, end } = this.pending;
    if (data.type === "contour") {
      const start = first / this.rate;
      const settled = first === 0 ? 0 : RecentWindowContour.SETTLE;
      const frames = [];
      for (let i = 0; i < data.f0.length; ++i) {
        const t = start + data.times[i];
        if (data.times[i] < settled || t * this.rate >= end) continue;
        frames.push({ index: Math.round(t / FRAME_PERIOD), f0: data.f0[i] });
      }
      this.onFrames(frames, end);
    }
    if (this.total > end) this.#analyse();
  }
}

export function startLive({ page, setStatus, analyseAsFile }) {
  const $ = (id) => document.getElementById(id);
  const plot = $("live-plot");
  const buttons = { start: $("live-start"), stop: $("live-stop"), analyse: $("live-analyse") };
  const save = $("live-save");
  let session = null; // { stream, context, node, contour, chunks, length, rate, f0: Map }
  page.live = { running: false };

  function publish(extra = {}) {
    page.live = { ...page.live, running: Boolean(session?.node), rate: session?.rate ?? page.live.rate,
      seconds: session ? session.length / session.rate : 0, ...extra };
  }

  function draw() {
    const g = plot.getContext("2d");
    const w = plot.width, h = plot.height, left = 60, bottom = 24;
    g.fillStyle = "white";
    g.fillRect(0, 0, w, h);
    const low = Math.log2(60), high = Math.log2(500);
    const yOf = (hz) => (h - bottom) * (1 - (Math.log2(hz) - low) / (high - low));
    g.font = '12px "DejaVu Sans", sans-serif';
    g.fillStyle = g.strokeStyle = "rgb(60,60,60)";
    g.textAlign = "right";
    g.textBaseline = "middle";
    for (const hz of [75, 100, 150, 200, 300, 400]) {
      g.fillText(String(hz), left - 6, yOf(hz));
      g.strokeStyle = "rgb(225,228,235)";
      g.beginPath();
      g.moveTo(left, Math.round(yOf(hz)) + 0.5);
      g.lineTo(w, Math.round(yOf(hz)) + 0.5);
      g.stroke();
    }
    g.save();
    g.translate(14, (h - bottom) / 2);
    g.rotate(-Math.PI / 2);
    g.textAlign = "center";
    g.fillText("F0 (Hz)", 0, 0);
    g.restore();
    if (!session) return;
    const now = session.length / session.rate;
    const t0 = Math.max(0, now - SHOWN);
    const xOf = (t) => left + (t - t0) / SHOWN * (w - left);
    g.fillStyle = "rgb(60,60,60)";
    g.textAlign = "center";
    g.textBaseline = "top";
    for (let t = Math.ceil(t0); t <= now; ++t) g.fillText(`${t} s`, xOf(t), h - bottom + 6);
    g.fillStyle = "rgb(20,60,150)";
    for (const [index, f0] of session.f0) {
      const t = index * FRAME_PERIOD;
      if (t < t0 || f0 <= 0) continue;
      g.fillRect(xOf(t) - 1.5, yOf(f0) - 1.5, 3, 3);
    }
  }

  async function start() {
    if (session) return;
    buttons.start.disabled = true;
    try {
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 1 },
      });
      const context = new AudioContext();
      await context.audioWorklet.addModule(new URL("./capture.worklet.js", import.meta.url));
      const source = context.createMediaStreamSource(stream);
      const node = new AudioWorkletNode(context, "korvel-capture", { numberOfInputs: 1, numberOfOutputs: 0 });
      const rate = context.sampleRate;
      session = { stream, context, node, chunks: [], length: 0, rate, f0: new Map(), latency: [] };
      session.contour = new RecentWindowContour(rate, (frames, end) => {
        for (const { index, f0 } of frames) session.f0.set(index, f0);
        // From the arrival of the newest sample analysed to its frame on the plot.
        const arrived = session.arrivals.get(end);
        draw();
        if (arrived !== undefined) session.latency.push(performance.now() - arrived);
        publish({ frames: session.f0.size, latencyMs: session.latency.at(-1) });
      });
      session.arrivals = new Map();
      node.port.onmessage = ({ data }) => {
        session.chunks.push(data.samples);
        session.length += data.samples.length;
        session.arrivals.set(session.length, performance.now());
        if (session.arrivals.size > 400) session.arrivals.delete(session.arrivals.keys().next().value);
        session.contour.push(data.samples);
      };
      source.connect(node);
      buttons.stop.disabled = false;
      buttons.analyse.disabled = true;
      save.removeAttribute("href");
      save.setAttribute("aria-disabled", "true");
      setStatus("live", `Listening at ${rate} Hz…`);
      publish();
    } catch (error) {
      buttons.start.disabled = false;
      setStatus("error", `Live input is not available: ${error?.message || error}`);
    }
  }

  function stop() {
    if (!session?.node) return;
    session.node.port.onmessage = null;
    session.node.disconnect();
    for (const track of session.stream.getTracks()) track.stop();
    session.context.close();
    session.contour.close();
    session.node = null;
    const samples = new Float32Array(session.length);
    let at = 0;
    for (const chunk of session.chunks) {
      samples.set(chunk, at);
      at += chunk.length;
    }
    session.recording = wavBytes(samples, session.rate);
    if (save.href) URL.revokeObjectURL(save.href);
    save.href = URL.createObjectURL(new Blob([session.recording], { type: "audio/wav" }));
    save.download = "live.wav";
    save.removeAttribute("aria-disabled");
    buttons.start.disabled = false;
    buttons.stop.disabled = true;
    buttons.analyse.disabled = false;
    const f0 = [...session.f0].sort((a, b) => a[0] - b[0]);
    publish({ contour: f0, latencyMs: Math.max(0, ...session.latency) });
    setStatus("done", `Live input: ${(session.length / session.rate).toFixed(2)} s recorded at ${session.rate} Hz.`);
    const kept = session;
    session = { ...kept, stream: null, context: null };
    draw();
  }

  buttons.start.addEventListener("click", () => {
    session = null;
    start();
  });
  buttons.stop.addEventListener("click", stop);
  buttons.analyse.addEventListener("click", () => {
    if (session?.recording) analyseAsFile("live.wav", session.recording.slice(0));
  });
  draw();
}
