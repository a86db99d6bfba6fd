// Live input: the microphone through an AudioWorklet, at the rate the browser gives, a contour that
// scrolls as the voice goes on, and the recording kept to save as WAV or to analyse as a file.
import { wavBytes } from "./decode.js";

const FRAME_PERIOD = 0.005; // s, the library's frame period
const SHOWN = 10; // s of contour on the scrolling plot

// The contour of a growing signal: the module's live stream (createF0Stream) in a worker of its own,
// so that a file's analysis never holds it up. push(samples) sends a block; onFrames receives the
// frames that became final, [{ index, f0 }] (index: frame number from the start, at 5 ms), each frame
// once and in order, with the number of samples pushed when they came out; finish() resolves once the
// last frames have come.
export class LiveContour {
  constructor(rate, options, onFrames, onError) {
    this.rate = rate;
    this.onFrames = onFrames;
    this.total = 0;
    this.worker = new Worker(new URL("./worker.js", import.meta.url), { type: "module" });
    this.worker.onmessage = ({ data }) => this.#received(data);
    this.worker.onerror = (event) => onError(event.message || "the live worker failed");
    this.onError = onError;
    this.worker.postMessage({ type: "live-start", id: 0, rate, options });
  }

  push(samples) {
    this.total += samples.length;
    this.worker.postMessage({ type: "live-push", id: 0, samples, end: this.total });
  }

  finish() {
    return new Promise((resolve) => {
      this.finished = resolve;
      this.worker.postMessage({ type: "live-finish", id: 0, end: this.total });
    });
  }

  close() {
    this.worker.terminate();
  }

  #received(data) {
    if (data.type === "error") {
      this.onError(data.message);
      this.finished?.();
      return;
    }
    const frames = new Array(data.f0.length);
    for (let i = 0; i < data.f0.length; ++i) {
      frames[i] = { index: Math.round(data.times[i] / FRAME_PERIOD), f0: data.f0[i] };
    }
    this.onFrames(frames, data.end);
    if (data.final) this.finished?.();
  }
}

export function startLive({ page, setStatus, analyseAsFile, options }) {
  const $ = (id) => document.getElementById(id);
  const plot = $("live-plot");
  const buttons = { start: $("live-start"), stop: $("live-stop"), analyse: $("live-analyse") };
  const save = $("live-save");
  let session = null; // { stream, context, node, contour, chunks, length, rate, f0: Map, robust }
  page.live = { running: false };

  function publish(extra = {}) {
    page.live = { ...page.live, running: Boolean(session?.node), rate: session?.rate ?? page.live.rate,
      robust: session?.robust ?? false,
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

  // Frames from the stream. The latency is that of the oldest frame that came, the slowest one: from
  // the moment its sound was captured (the arrival of the block that completed sample `end`, less the
  // signal between the frame and that sample) to its drawing on the plot.
  function received(owner, frames, end) {
    if (owner !== session) return;
    for (const { index, f0 } of frames) owner.f0.set(index, f0);
    draw();
    const arrived = owner.arrivals.get(end);
    if (frames.length > 0 && arrived !== undefined && owner.node) {
      const behind = end / owner.rate - frames[0].index * FRAME_PERIOD;
      owner.latency.push(performance.now() - arrived + 1000 * behind);
    }
    publish({ frames: owner.f0.size, latencyMs: owner.latency.at(-1) });
  }

  function failed(owner, message) {
    if (owner !== session) return;
    setStatus("error", `Live input failed: ${message}`);
    if (owner.node) stop();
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
      const settings = options();
      session = { stream, context, node, chunks: [], length: 0, rate, f0: new Map(), latency: [],
        robust: Boolean(settings.robust) };
      session.contour = new LiveContour(rate, settings, (frames, end) => received(session, frames, end),
        (message) => failed(session, message));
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
      setStatus("live", `Listening at ${rate} Hz${session.robust ? " (robust mode)" : ""}…`);
      publish();
    } catch (error) {
      buttons.start.disabled = false;
      setStatus("error", `Live input is not available: ${error?.message || error}`);
    }
  }

  async function stop() {
    if (!session?.node) return;
    const current = session;
    current.node.port.onmessage = null;
    current.node.disconnect();
    for (const track of current.stream.getTracks()) track.stop();
    current.context.close();
    current.node = null;
    buttons.stop.disabled = true;
    publish({ finished: false });
    // The stream hands out its last frames, to the end of what was captured.
    await current.contour.finish();
    current.contour.close();
    if (current !== session) return;
    const samples = new Float32Array(current.length);
    let at = 0;
    for (const chunk of current.chunks) {
      samples.set(chunk, at);
      at += chunk.length;
    }
    current.recording = wavBytes(samples, current.rate);
    if (save.href) URL.revokeObjectURL(save.href);
    save.href = URL.createObjectURL(new Blob([current.recording], { type: "audio/wav" }));
    save.download = "live.wav";
    save.removeAttribute("aria-disabled");
    buttons.start.disabled = false;
    buttons.analyse.disabled = false;
    const f0 = [...current.f0].sort((a, b) => a[0] - b[0]);
    publish({ contour: f0, latencyMs: Math.max(0, ...current.latency), finished: true });
    if (page.state !== "error") {
      setStatus("done", `Live input: ${(current.length / current.rate).toFixed(2)} s recorded at ${current.rate} Hz.`);
    }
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
