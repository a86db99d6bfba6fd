// The page: decode a recording with the browser's own decoder, analyse it in a worker, show it as a
// view to work in (an overview of the whole recording, and a zoomable waveform, F0 panel and
// spectrogram), play it, give the statistics of a selection, offer the contour as TSV, CSV and
// PitchTier; and take live input from a microphone.
import { tsv, csv, pitchTier } from "./formats.js";
import { decode, mono, asFloat, FALLBACK_RATE } from "./decode.js";
import { describe, semitones, percentile, REFERENCE_HZ } from "./stats.js";
import { startLive } from "./live.js";

const $ = (id) => document.getElementById(id);
const status = $("status");
const canvas = $("plot");

// What the page shows; the tests read it.
const page = { state: "idle", message: "", result: null, view: null, selection: null };
window.korvelPage = page;

function setStatus(state, message, fraction) {
  page.state = state;
  page.message = message;
  status.dataset.state = state;
  status.textContent = message;
  if (fraction !== undefined) {
    const bar = document.createElement("progress");
    bar.max = 1;
    bar.value = fraction;
    bar.setAttribute("aria-label", "analysis progress");
    status.append(" ", bar);
  }
}

// ---- The analysis worker, one run at a time ----------------------------------------------------------
// Each file or channel choice starts a run with a new id. A run supersedes every older one: the page
// ends a worker that is still busy (its WebAssembly call cannot be interrupted otherwise) and drops
// any reply whose id is not the current run's.

class Superseded extends Error {}

let run = 0;
let worker = null;
let analysing = null; // { id, resolve, reject } while the worker runs an analysis

function spawnWorker() {
  const w = new Worker(new URL("./worker.js", import.meta.url), { type: "module" });
  w.onmessage = ({ data }) => fromWorker(data);
  w.onerror = (event) => {
    event.preventDefault();
    analysing?.reject(new Error(event.message || "the analysis worker failed"));
    analysing = null;
  };
  return w;
}

function cancelAnalysis() {
  if (!analysing) return;
  worker.terminate();
  worker = null;
  analysing.reject(new Superseded());
  analysing = null;
}

// Options of the module's `f0` for every analysis of a file, and of the live stream when it starts:
// the "Robust mode" checkbox sets `robust`.
const f0Options = {};

function analyse(id, samples, rate, columns) {
  cancelAnalysis();
  worker ??= spawnWorker();
  return new Promise((resolve, reject) => {
    analysing = { id, resolve, reject };
    worker.postMessage({ type: "analyse", id, samples, rate, columns, options: { ...f0Options } }, [samples.buffer]);
  });
}

function fromWorker(data) {
  if (data.id !== run) return; // a reply to a superseded run
  if (data.type === "progress") {
    setStatus("analysing", `Analysing: ${data.stage}…`, data.fraction);
  } else if (data.type === "result" && analysing?.id === data.id) {
    analysing.resolve(data);
    analysing = null;
  } else if (data.type === "spectrogram") {
    receiveDetail(data);
  } else if (data.type === "error" && data.request === "analyse" && analysing?.id === data.id) {
    analysing.reject(new Error(data.message));
    analysing = null;
  }
}

// ---- What is shown -----------------------------------------------------------------------------------

const BLOCK = 256; // samples per entry of the waveform's envelope
let signal = null; // { name, rate, samples, floats, duration, envelope, peak, resampled }
let result = null; // { times, f0, mean, skewness, spectrogram, f0Range, top }
let view = { start: 0, end: 1 };
let selection = null; // { start, end } in seconds
let detail = null; // the spectrogram of the current view: { first, last, spectrogram }
let units = "hz";

function envelopeOf(x) {
  const blocks = Math.ceil(x.length / BLOCK);
  const lo = new Float32Array(blocks), hi = new Float32Array(blocks);
  let peak = 0;
  for (let b = 0; b < blocks; ++b) {
    let a = Infinity, z = -Infinity;
    for (let i = b * BLOCK, end = Math.min(x.length, i + BLOCK); i < end; ++i) {
      a = Math.min(a, x[i]);
      z = Math.max(z, x[i]);
    }
    lo[b] = a;
    hi[b] = z;
    peak = Math.max(peak, -a, z);
  }
  return { envelope: { lo, hi }, peak };
}

function voicedSample(f0, first, last, limit) {
  const out = [];
  const stride = Math.max(1, Math.floor((last - first) / limit));
  for (let i = first; i < last; i += stride) if (f0[i] > 0) out.push(f0[i]);
  return Float64Array.from(out).sort();
}

// The F0 axis: from the 2nd to the 98th percentile of the voiced frames in semitones, widened by two
// semitones each way and to an octave at least, so that one wild frame does not squash the contour.
function f0Range(f0, first, last) {
  let sorted = voicedSample(f0, first, last, 20000);
  if (sorted.length < 10) sorted = voicedSample(f0, 0, f0.length, 20000);
  if (sorted.length === 0) return { low: semitones(75), high: semitones(300) };
  let low = semitones(percentile(sorted, 2)) - 2, high = semitones(percentile(sorted, 98)) + 2;
  if (high - low < 12) {
    const middle = (low + high) / 2;
    low = middle - 6;
    high = middle + 6;
  }
  return { low, high };
}

function spectrogramTop(rate, f0) {
  const sorted = voicedSample(f0, 0, f0.length, 50000);
  const high = sorted.length ? percentile(sorted, 99) : 0;
  return Math.min(Math.max(1000, Math.ceil(6 * high / 500) * 500), rate / 2);
}

// ---- Layout and drawing ------------------------------------------------------------------------------

const LEFT = 88, RIGHT = 24, GAP = 10;
const DYNAMIC_RANGE = 70;
const STOPS = [[0.00, 0.00, 0.02], [0.23, 0.05, 0.38], [0.55, 0.11, 0.43], [0.85, 0.28, 0.25], [0.98, 0.62, 0.10],
  [0.99, 0.96, 0.68]];
const FONT = '13px "DejaVu Sans", sans-serif';

function layout() {
  const w = canvas.width - LEFT - RIGHT;
  const overview = { x: LEFT, y: 36, w, h: 56 };
  const wave = { x: LEFT, y: overview.y + overview.h + 30, w, h: 100 };
  const pitch = { x: LEFT, y: wave.y + wave.h + GAP, w, h: 220 };
  const spec = { x: LEFT, y: pitch.y + pitch.h + GAP, w, h: canvas.height - 58 - (pitch.y + pitch.h + GAP) };
  return { overview, wave, pitch, spec };
}

const inside = (r, x, y) => x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;

function heat(t) {
  t = Math.min(Math.max(t, 0), 1) * (STOPS.length - 1);
  const i = Math.min(Math.floor(t), STOPS.length - 2);
  const f = t - i;
  return STOPS[i].map((a, k) => Math.round((a + (STOPS[i + 1][k] - a) * f) * 255));
}

function niceStep(span, wanted) {
  if (!(span > 0)) return 1;
  const power = 10 ** Math.floor(Math.log10(span / wanted));
  let best = power;
  for (const m of [1, 2, 5, 10]) if (Math.abs(span / (m * power) - wanted) < Math.abs(span / best - wanted)) best = m * power;
  return best;
}

function tickLabel(value, step) {
  const decimals = Math.max(0, Math.trunc(-Math.floor(Math.log10(step) + 1e-9)));
  return (Math.abs(value) < step * 1e-6 ? 0 : value).toFixed(decimals);
}

function frame(g, r) {
  g.strokeStyle = "rgb(64,64,64)";
  g.lineWidth = 1;
  g.strokeRect(r.x + 0.5, r.y + 0.5, r.w - 1, r.h - 1);
}

// Ticks at `values` (each [value, y]) and a rotated label.
function verticalAxis(g, r, ticks, label, grid) {
  g.fillStyle = g.strokeStyle = "rgb(38,38,38)";
  g.font = FONT;
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (const [text, y] of ticks) {
    if (y < r.y - 0.5 || y > r.y + r.h + 0.5) continue;
    if (grid) {
      g.save();
      g.strokeStyle = "rgb(225,228,235)";
      g.beginPath();
      g.moveTo(r.x, Math.round(y) + 0.5);
      g.lineTo(r.x + r.w, Math.round(y) + 0.5);
      g.stroke();
      g.restore();
    }
    g.beginPath();
    g.moveTo(r.x - 5, Math.round(y) + 0.5);
    g.lineTo(r.x, Math.round(y) + 0.5);
    g.stroke();
    g.fillText(text, r.x - 8, y);
  }
  g.save();
  g.translate(r.x - 66, r.y + r.h / 2);
  g.rotate(-Math.PI / 2);
  g.textAlign = "center";
  g.fillText(label, 0, 0);
  g.restore();
}

function linearTicks(r, low, high, wanted = Math.max(2, Math.trunc(r.h / 35))) {
  const step = niceStep(high - low, wanted);
  const ticks = [];
  for (let v = Math.ceil(low / step) * step; v <= high + step * 1e-9; v += step) {
    ticks.push([tickLabel(v, step), r.y + r.h - (v - low) / (high - low) * r.h]);
  }
  return ticks;
}

function timeTicks(g, rects, t0, t1, labelY, caption) {
  const r = rects.at(-1);
  const step = niceStep(t1 - t0, Math.max(2, Math.trunc(r.w / 90)));
  g.fillStyle = g.strokeStyle = "rgb(38,38,38)";
  g.font = FONT;
  g.textAlign = "center";
  g.textBaseline = "top";
  for (let t = Math.ceil(t0 / step) * step; t <= t1 + step * 1e-9; t += step) {
    const x = Math.round(r.x + (t - t0) / (t1 - t0) * r.w) + 0.5;
    for (const p of rects) {
      g.beginPath();
      g.moveTo(x, p.y + p.h);
      g.lineTo(x, p.y + p.h + 4);
      g.stroke();
    }
    g.fillText(tickLabel(t, step), x, labelY);
  }
  if (caption) g.fillText(caption, r.x + r.w / 2, labelY + 20);
}

// Per column, the lowest and highest sample of [t0, t1), from the envelope where a column spans
// more than a block, from the samples otherwise; a line through the samples when zoomed past them.
function drawWave(g, r, t0, t1, fill) {
  const { floats: x, rate, envelope, peak } = signal;
  const limit = peak > 0 ? peak * 1.05 : 1;
  const yOf = (v) => r.y + r.h / 2 - v / limit * (r.h / 2);
  g.fillStyle = fill;
  g.fillRect(r.x, r.y, r.w, r.h);
  g.strokeStyle = "rgb(179,179,179)";
  g.lineWidth = 1;
  g.beginPath();
  g.moveTo(r.x, Math.round(yOf(0)) + 0.5);
  g.lineTo(r.x + r.w, Math.round(yOf(0)) + 0.5);
  g.stroke();
  g.strokeStyle = "rgb(31,77,140)";
  g.beginPath();
  const perColumn = (t1 - t0) * rate / r.w;
  if (perColumn < 1) {
    const first = Math.max(0, Math.floor(t0 * rate)), last = Math.min(x.length - 1, Math.ceil(t1 * rate));
    for (let i = first; i <= last; ++i) {
      const px = r.x + (i / rate - t0) / (t1 - t0) * r.w;
      if (i === first) g.moveTo(px, yOf(x[i]));
      else g.lineTo(px, yOf(x[i]));
    }
  } else {
    for (let c = 0; c < r.w; ++c) {
      const begin = Math.max(0, Math.floor(t0 * rate + c * perColumn));
      const end = Math.min(x.length, Math.max(begin + 1, Math.floor(t0 * rate + (c + 1) * perColumn)));
      if (begin >= x.length) break;
      let lo = Infinity, hi = -Infinity;
      if (end - begin >= 2 * BLOCK) {
        const b0 = Math.floor(begin / BLOCK), b1 = Math.ceil(end / BLOCK);
        for (let b = b0; b < b1; ++b) {
          lo = Math.min(lo, envelope.lo[b]);
          hi = Math.max(hi, envelope.hi[b]);
        }
      } else {
        for (let i = begin; i < end; ++i) {
          lo = Math.min(lo, x[i]);
          hi = Math.max(hi, x[i]);
        }
      }
      g.moveTo(r.x + c + 0.5, yOf(hi) - 0.5);
      g.lineTo(r.x + c + 0.5, yOf(lo) + 0.5);
    }
  }
  g.stroke();
  frame(g, r);
  return limit;
}

function frameIndex(times, t) {
  let lo = 0, hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The voiced frames of [t0, t1] as a line broken at unvoiced frames, or, where several frames share
// a column, as each column's range.
function traceContour(g, r, t0, t1, yOf) {
  const { times, f0 } = result;
  const first = Math.max(0, frameIndex(times, t0) - 1), last = Math.min(f0.length, frameIndex(times, t1) + 1);
  const xOf = (t) => r.x + (t - t0) / (t1 - t0) * r.w;
  const perColumn = (last - first) / r.w;
  g.beginPath();
  if (perColumn > 2) {
    let column = -1, lo = Infinity, hi = -Infinity;
    const flush = () => {
      if (column >= 0 && hi >= lo) {
        g.moveTo(r.x + column + 0.5, yOf(hi) - 1);
        g.lineTo(r.x + column + 0.5, yOf(lo) + 1);
      }
    };
    for (let i = first; i < last; ++i) {
      const c = Math.floor(xOf(times[i]) - r.x);
      if (c !== column) {
        flush();
        column = c;
        lo = Infinity;
        hi = -Infinity;
      }
      if (f0[i] > 0) {
        lo = Math.min(lo, f0[i]);
        hi = Math.max(hi, f0[i]);
      }
    }
    flush();
    return;
  }
  for (let i = first; i < last; ++i) {
    if (f0[i] === 0) continue;
    const starts = i === first || f0[i - 1] === 0;
    const ends = i + 1 === last || f0[i + 1] === 0;
    const x = xOf(times[i]), y = yOf(f0[i]);
    if (starts && ends) {
      g.moveTo(x + 1.5, y);
      g.arc(x, y, 1.5, 0, 2 * Math.PI);
    } else if (starts) {
      g.moveTo(x, y);
    } else {
      g.lineTo(x, y);
    }
  }
}

function clipped(g, r, draw) {
  g.save();
  g.beginPath();
  g.rect(r.x, r.y, r.w, r.h);
  g.clip();
  draw();
  g.restore();
}

function drawPitch(g, r, t0, t1) {
  const { low, high } = result.f0Range;
  g.fillStyle = "white";
  g.fillRect(r.x, r.y, r.w, r.h);
  const yOfSt = (st) => r.y + r.h - (st - low) / (high - low) * r.h;
  let ticks, yOf, label;
  if (units === "st") {
    yOf = (hz) => yOfSt(semitones(hz));
    ticks = linearTicks(r, low, high);
    label = `F0 (semitones re ${REFERENCE_HZ} Hz)`;
  } else {
    const lowHz = REFERENCE_HZ * 2 ** (low / 12), highHz = REFERENCE_HZ * 2 ** (high / 12);
    yOf = (hz) => r.y + r.h - (hz - lowHz) / (highHz - lowHz) * r.h;
    ticks = linearTicks(r, lowHz, highHz);
    label = "F0 (Hz)";
  }
  verticalAxis(g, r, ticks, label, true);
  clipped(g, r, () => {
    traceContour(g, r, t0, t1, yOf);
    g.lineJoin = g.lineCap = "round";
    g.strokeStyle = "rgb(20,60,150)";
    g.lineWidth = 2;
    g.stroke();
  });
  frame(g, r);
}

function drawSpectrogram(g, r, t0, t1) {
  const top = result.top;
  const { rate } = signal;
  const whole = result.spectrogram;
  const fine = detail && detail.view === viewKey() ? detail : null;
  const s = fine ? fine.spectrogram : whole;
  const image = g.createImageData(r.w, r.h);
  const columnOf = new Int32Array(r.w);
  for (let col = 0; col < r.w; ++col) {
    const t = t0 + (col + 0.5) / r.w * (t1 - t0);
    const u = fine ? (t * rate - fine.first) / (fine.last - fine.first) : t / signal.duration;
    columnOf[col] = Math.min(s.columns - 1, Math.max(0, Math.floor(u * s.columns)));
  }
  for (let row = 0; row < r.h; ++row) {
    const bin = (1 - (row + 0.5) / r.h) * top / s.binHz;
    const k = Math.min(Math.floor(bin), s.bins - 2);
    const f = Math.min(Math.max(bin - k, 0), 1);
    for (let col = 0; col < r.w; ++col) {
      const base = columnOf[col] * s.bins;
      const level = s.levels[base + k] * (1 - f) + s.levels[base + k + 1] * f;
      const [cr, cg, cb] = heat(1 + level / DYNAMIC_RANGE);
      const p = 4 * (row * r.w + col);
      image.data[p] = cr;
      image.data[p + 1] = cg;
      image.data[p + 2] = cb;
      image.data[p + 3] = 255;
    }
  }
  g.putImageData(image, r.x, r.y);
  clipped(g, r, () => {
    traceContour(g, r, t0, t1, (hz) => r.y + r.h - hz / top * r.h);
    g.lineJoin = g.lineCap = "round";
    g.strokeStyle = "rgba(0,0,0,0.7)";
    g.lineWidth = 4;
    g.stroke();
    g.strokeStyle = "rgb(64,242,255)";
    g.lineWidth = 2;
    g.stroke();
  });
  frame(g, r);
  verticalAxis(g, r, linearTicks(r, 0, top), "Frequency (Hz)", false);
}

function drawOverviewContour(g, r) {
  const { low, high } = result.overviewRange;
  clipped(g, r, () => {
    traceContour(g, r, 0, signal.duration, (hz) => r.y + r.h - (semitones(hz) - low) / (high - low) * r.h);
    g.strokeStyle = "rgb(200,70,20)";
    g.lineWidth = 1.5;
    g.stroke();
  });
}

// The picture without what moves (selection, cursor, the view's place in the overview).
const base = document.createElement("canvas");
base.width = canvas.width;
base.height = canvas.height;

function drawBase() {
  const g = base.getContext("2d");
  g.fillStyle = "white";
  g.fillRect(0, 0, base.width, base.height);
  if (!signal) return;
  const { overview, wave, pitch, spec } = layout();
  g.fillStyle = "rgb(26,26,26)";
  g.textBaseline = "middle";
  g.textAlign = "left";
  g.font = '15px "DejaVu Sans", sans-serif';
  g.fillText(signal.name, LEFT, 16);
  g.font = FONT;
  g.textAlign = "right";
  g.fillText(`${signal.rate} Hz, ${signal.duration.toFixed(3)} s`, LEFT + wave.w, 16);
  drawWave(g, overview, 0, signal.duration, "rgb(240,241,245)");
  if (result) drawOverviewContour(g, overview);
  g.fillStyle = "rgb(38,38,38)";
  g.textAlign = "right";
  g.fillText("Whole", overview.x - 8, overview.y + overview.h / 2);
  timeTicks(g, [overview], 0, signal.duration, overview.y + overview.h + 6, "");

  const { start: t0, end: t1 } = view;
  const limit = drawWave(g, wave, t0, t1, "rgb(247,247,250)");
  verticalAxis(g, wave, linearTicks(wave, -limit, limit, 4), "Amplitude", false);
  if (result) {
    drawPitch(g, pitch, t0, t1);
    drawSpectrogram(g, spec, t0, t1);
    timeTicks(g, [wave, pitch, spec], t0, t1, spec.y + spec.h + 8, "Time (s)");
  } else {
    g.fillStyle = "rgb(90,90,90)";
    g.textAlign = "center";
    g.fillText("analysing…", pitch.x + pitch.w / 2, pitch.y + pitch.h / 2);
    timeTicks(g, [wave], t0, t1, wave.y + wave.h + 8, "Time (s)");
  }
}

function drawOverlay() {
  const g = canvas.getContext("2d");
  g.drawImage(base, 0, 0);
  if (!signal) return;
  const { overview, wave, spec } = layout();
  const main = { x: wave.x, y: wave.y, w: wave.w, h: spec.y + spec.h - wave.y };
  const span = view.end - view.start;
  const xMain = (t) => main.x + (t - view.start) / span * main.w;
  const xAll = (t) => overview.x + t / signal.duration * overview.w;
  // The view's place in the overview: what lies outside it is shaded.
  const a = xAll(view.start), b = xAll(view.end);
  g.fillStyle = "rgba(40,50,70,0.25)";
  g.fillRect(overview.x, overview.y, a - overview.x, overview.h);
  g.fillRect(b, overview.y, overview.x + overview.w - b, overview.h);
  g.strokeStyle = "rgb(20,60,150)";
  g.lineWidth = 2;
  g.strokeRect(a, overview.y + 1, Math.max(b - a, 2), overview.h - 2);
  if (selection) {
    g.fillStyle = "rgba(255,200,0,0.45)";
    g.fillRect(xAll(selection.start), overview.y, Math.max(1, xAll(selection.end) - xAll(selection.start)), overview.h);
    clipped(g, main, () => {
      const s = xMain(selection.start), e = xMain(selection.end);
      for (const r of [wave, layout().pitch, spec]) {
        g.fillStyle = "rgba(255,210,0,0.22)";
        g.fillRect(s, r.y, e - s, r.h);
      }
      g.strokeStyle = "rgb(200,140,0)";
      g.lineWidth = 1;
      for (const x of [s, e]) {
        g.beginPath();
        g.moveTo(Math.round(x) + 0.5, main.y);
        g.lineTo(Math.round(x) + 0.5, main.y + main.h);
        g.stroke();
      }
    });
  }
  const position = playback.position();
  if (position !== null) {
    g.strokeStyle = "rgb(220,30,30)";
    g.lineWidth = 2;
    for (const [x, r] of [[xAll(position), overview], [xMain(position), main]]) {
      if (x < r.x || x > r.x + r.w) continue;
      g.beginPath();
      g.moveTo(x, r.y);
      g.lineTo(x, r.y + r.h);
      g.stroke();
    }
  }
}

let baseDirty = true, frameQueued = false;

function render() {
  frameQueued = false;
  if (baseDirty) {
    drawBase();
    baseDirty = false;
  }
  drawOverlay();
  if (playback.playing()) requestRender();
}

function requestRender(rebuild = false) {
  baseDirty ||= rebuild;
  if (!frameQueued) {
    frameQueued = true;
    requestAnimationFrame(render);
  }
}

// ---- The view: zoom and scroll ---------------------------------------------------------------------------

const viewKey = () => `${view.start}:${view.end}`;
let detailTimer = 0;

function minimumSpan() {
  return signal ? Math.min(signal.duration, Math.max(0.02, 64 / signal.rate)) : 1;
}

function setView(start, end) {
  if (!signal) return;
  const total = signal.duration;
  let span = Math.min(Math.max(end - start, minimumSpan()), total);
  start = Math.min(Math.max(start, 0), total - span);
  if (!(start >= 0)) start = 0;
  view = { start, end: start + span };
  if (result) {
    const { times, f0 } = result;
    result.f0Range = f0Range(f0, frameIndex(times, view.start), frameIndex(times, view.end));
  }
  publishView();
  requestRender(true);
  clearTimeout(detailTimer);
  detailTimer = setTimeout(requestDetail, 120);
}

function publishView() {
  const whole = signal && view.start === 0 && view.end === signal.duration;
  page.view = { start: view.start, end: view.end, detail: Boolean(result && (whole || detail?.view === viewKey())) };
  $("view-range").textContent = signal ? `Showing ${view.start.toFixed(3)}–${view.end.toFixed(3)} s of ${signal.duration.toFixed(3)} s` : "";
}

// The spectrogram of the view itself, once the view has settled; the overview's stands in till then.
function requestDetail() {
  if (!result || !worker || analysing) return;
  const { rate, samples } = signal;
  if (view.start === 0 && view.end === signal.duration) return;
  const first = Math.max(0, Math.floor(view.start * rate)), last = Math.min(samples.length, Math.ceil(view.end * rate));
  worker.postMessage({ type: "spectrogram", id: run, view: viewKey(), first, last, columns: layout().spec.w });
}

function receiveDetail(data) {
  if (data.view !== viewKey()) return;
  detail = data;
  publishView();
  requestRender(true);
}

function zoom(factor, around = (view.start + view.end) / 2) {
  const span = (view.end - view.start) * factor;
  const share = (around - view.start) / (view.end - view.start);
  setView(around - share * span, around - share * span + span);
}

function scroll(fraction) {
  const span = view.end - view.start;
  setView(view.start + fraction * span, view.end + fraction * span);
}

// ---- The selection and its statistics ---------------------------------------------------------------

const ms = (t) => Math.round(t * 1000) / 1000;

function setSelection(start, end) {
  if (!signal || !(end > start)) {
    selection = null;
  } else {
    selection = { start: Math.max(0, start), end: Math.min(end, signal.duration) };
    if (!(selection.end > selection.start)) selection = null;
  }
  $("sel-start").value = selection ? String(selection.start) : "";
  $("sel-end").value = selection ? String(selection.end) : "";
  showSelectionStats();
  requestRender();
}

const fixed = (v, d) => (v === null || v === undefined ? "—" : v.toFixed(d));

function showSelectionStats() {
  const out = $("selection-stats");
  if (!selection || !result) {
    page.selection = null;
    out.replaceChildren(document.createTextNode(signal ? "No selection: drag across the plot or type its start and end." : ""));
    return;
  }
  const s = describe(result.times, result.f0, selection.start, selection.end, (v) => korvelMean(v));
  page.selection = s;
  const caption = document.createElement("caption");
  caption.textContent = `Selection ${s.start.toFixed(3)}–${s.end.toFixed(3)} s: ${s.frames} frames, ${s.voiced} voiced`;
  const table = document.createElement("table");
  table.append(caption);
  const head = table.insertRow();
  for (const name of ["", "mean", "median", "sd", "min", "max"]) {
    const th = document.createElement("th");
    th.textContent = name;
    th.scope = "col";
    head.append(th);
  }
  for (const [name, key, digits] of [["Hz", "hz", 2], [`semitones re ${REFERENCE_HZ} Hz`, "st", 3]]) {
    const row = table.insertRow();
    const th = document.createElement("th");
    th.scope = "row";
    th.textContent = name;
    row.append(th);
    for (const field of ["mean", "median", "sd", "min", "max"]) row.insertCell().textContent = fixed(s[key]?.[field], digits);
  }
  out.replaceChildren(table);
}

// The library's mean of voiced values, as the worker computes it; summed in the same order.
function korvelMean(values) {
  let sum = 0;
  for (const v of values) sum += v;
  return sum / values.length;
}

// ---- Playback ----------------------------------------------------------------------------------------

const playback = (() => {
  let context = null, buffer = null, bufferOf = null, now = null; // now: { source, from, to, startedAt }
  const position = () => {
    if (!now) return null;
    return Math.min(now.to, now.from + (context.currentTime - now.startedAt));
  };
  const publish = () => {
    page.playback = { playing: Boolean(now), from: now?.from ?? null, to: now?.to ?? null, position: position() };
    $("stop").disabled = !now;
  };
  function stop() {
    if (now) {
      const ending = now;
      now = null;
      ending.source.onended = null;
      ending.source.stop();
    }
    publish();
    requestRender();
  }
  async function play(from, to) {
    stop();
    if (!signal || !(to > from)) return;
    context ??= new AudioContext();
    if (context.state === "suspended") await context.resume();
    if (bufferOf !== signal) {
      buffer = context.createBuffer(1, signal.floats.length, signal.rate);
      buffer.copyToChannel(signal.floats, 0);
      bufferOf = signal;
    }
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    const started = { source, from, to, startedAt: context.currentTime };
    source.onended = () => {
      if (now === started) {
        now = null;
        publish();
        requestRender();
      }
    };
    source.start(0, from, to - from);
    now = started;
    publish();
    requestRender();
  }
  // Keeps the cursor in sight: the view turns a page when the cursor leaves it.
  function follow() {
    const p = position();
    if (p !== null && (p > view.end || p < view.start)) setView(p, p + (view.end - view.start));
  }
  return { play, stop, position: () => { follow(); return position(); }, playing: () => Boolean(now), publish,
    forget: () => { stop(); bufferOf = null; buffer = null; } };
})();
page.playback = { playing: false };
window.setInterval(() => playback.playing() && playback.publish(), 50);

function playSelection() {
  if (selection) playback.play(selection.start, selection.end);
}

// ---- Downloads ---------------------------------------------------------------------------------------

const links = { tsv: $("tsv"), csv: $("csv"), pitchtier: $("pitchtier") };

function offerDownloads(stem, r, duration) {
  const files = {
    tsv: [tsv(r.times, r.f0), `${stem}.tsv`, "text/tab-separated-values"],
    csv: [csv(r.times, r.f0), `${stem}.csv`, "text/csv"],
    pitchtier: [pitchTier(r.times, r.f0, duration), `${stem}.PitchTier`, "text/plain"],
  };
  for (const [key, [text, name, type]] of Object.entries(files)) {
    const link = links[key];
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(new Blob([text], { type }));
    link.download = name;
    link.removeAttribute("aria-disabled");
  }
}

function withdrawDownloads() {
  for (const link of Object.values(links)) {
    if (link.href) URL.revokeObjectURL(link.href);
    link.removeAttribute("href");
    link.setAttribute("aria-disabled", "true");
  }
}

// ---- The flow ----------------------------------------------------------------------------------------

let current = null; // { name, rate, channels, resampled }

function enableViewControls(on) {
  for (const id of ["zoom-in", "zoom-out", "zoom-sel", "zoom-all", "play-all", "play-sel", "sel-start", "sel-end", "sel-clear"]) {
    $(id).disabled = !on;
  }
}

// Everything shown about a recording goes: after an error, or when a newer one starts.
function clearShown() {
  playback.forget();
  withdrawDownloads();
  signal = null;
  result = null;
  detail = null;
  selection = null;
  page.result = null;
  page.view = null;
  $("stats").textContent = "";
  $("view-range").textContent = "";
  showBandWarning(false);
  setSelection(0, 0);
  enableViewControls(false);
  requestRender(true);
}

async function show(id) {
  const { name, rate, channels, resampled, truncated } = current;
  const samples = mono(channels, $("channel").value);
  playback.forget();
  withdrawDownloads();
  result = null;
  detail = null;
  page.result = null;
  const floats = asFloat(samples);
  signal = { name, rate, samples, floats, duration: samples.length / rate, resampled, ...envelopeOf(floats) };
  if (selection && selection.end > signal.duration) selection = null;
  setView(0, signal.duration);
  setSelection(selection?.start ?? 0, selection?.end ?? 0);
  $("stats").textContent = "";
  showBandWarning(false);
  enableViewControls(true);
  const reply = await analyse(id, samples.slice(), rate, layout().spec.w);
  if (id !== run) return;
  const { times, f0 } = reply;
  result = { times, f0, mean: reply.mean, skewness: reply.skewness, spectrogram: reply.spectrogram,
    top: spectrogramTop(rate, f0), overviewRange: f0Range(f0, 0, f0.length) };
  setView(view.start, view.end);
  showSelectionStats();
  const voiced = f0.filter((v) => v !== 0).length;
  const decoded = resampled ?
    ` (decoded by the browser at ${FALLBACK_RATE} Hz: the page cannot read this file's own rate, so the browser may have resampled it)` : "";
  $("stats").textContent = `${rate} Hz${decoded}, ${signal.duration.toFixed(3)} s, ${f0.length} frames, ${voiced} voiced; ` +
    `mean F0 ${voiced ? reply.mean.toFixed(2) + " Hz" : "—"}, skewness ${reply.skewness.toFixed(3)}` +
    (truncated ? `. Truncated: its header gives ${truncated.promised} bytes of audio data, but the file holds ` +
      `${truncated.held} (${signal.duration.toFixed(3)} s); analysed what is there` : "");
  offerDownloads(name.replace(/\.[^.]*$/, "") || "contour", result, signal.duration);
  showBandWarning(reply.telephoneBand);
  page.result = { name, rate, times: Array.from(times), f0: Array.from(f0), mean: reply.mean, skewness: reply.skewness,
    robust: Boolean(f0Options.robust), telephoneBand: reply.telephoneBand };
  setStatus("done", `${name}: done.`);
}

// The library's telephone-band check fired (it is not run under the robust mode, its remedy).
function showBandWarning(on) {
  const warning = $("band-warning");
  warning.hidden = !on;
  warning.textContent = on ? "This recording looks telephone-band (little below about 300 Hz and above about " +
    "3.4 kHz): the F0 of a low voice is then often read 2 to 3 times too high. Turn on Robust mode for such input." : "";
}

async function analyseCurrent(id) {
  try {
    await show(id);
  } catch (error) {
    if (error instanceof Superseded || id !== run) return;
    const name = current?.name;
    clearShown();
    setStatus("error", `${name}: the analysis failed: ${error.message}`);
  }
}

// A new run starts as soon as a file is chosen, before its bytes are read, so that a large file
// still being read cannot overtake a smaller one chosen after it.
async function open(name, read) {
  const id = ++run;
  cancelAnalysis();
  clearShown();
  // The older recording is gone as well: a channel or mode choice made while this one is read must
  // not analyse it again (and so supersede this file); the choice holds for this file instead.
  current = null;
  setStatus("decoding", `Reading ${name}…`);
  let decoded;
  try {
    const bytes = await read();
    if (id !== run) return;
    setStatus("decoding", `Decoding ${name}…`);
    decoded = await decode(bytes);
    if (decoded.channels[0].length === 0) throw new Error("it holds no samples");
  } catch (error) {
    if (id !== run) return;
    current = null;
    setStatus("error", `${name} could not be decoded as audio by this browser (${error?.message || error}).`);
    return;
  }
  if (id !== run) return;
  current = { name, ...decoded };
  selection = null;
  offerChannels(decoded.channels.length);
  await analyseCurrent(id);
}

function offerChannels(count) {
  const select = $("channel");
  const keep = select.value;
  select.replaceChildren(new Option("average of all", "mix"));
  for (let c = 0; c < count; ++c) select.append(new Option(`channel ${c + 1}`, String(c)));
  select.value = [...select.options].some((o) => o.value === keep) ? keep : "mix";
}

$("file").addEventListener("change", (event) => {
  const file = event.target.files[0];
  if (file) open(file.name, () => file.arrayBuffer());
});

$("example").addEventListener("click", () => {
  $("file").value = "";
  open("speech.wav", async () => {
    const response = await fetch(new URL("./speech.wav", import.meta.url));
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return response.arrayBuffer();
  });
});

$("channel").addEventListener("change", () => {
  if (!current) return;
  const id = ++run;
  cancelAnalysis();
  analyseCurrent(id);
});

$("robust").addEventListener("change", (event) => {
  if (event.target.checked) f0Options.robust = true;
  else delete f0Options.robust;
  if (!current) return;
  const id = ++run;
  cancelAnalysis();
  analyseCurrent(id);
});

$("units").addEventListener("change", (event) => {
  units = event.target.value;
  requestRender(true);
});

// ---- Controls: buttons, fields, pointer, wheel and keys ----------------------------------------------

$("zoom-in").addEventListener("click", () => zoom(0.5));
$("zoom-out").addEventListener("click", () => zoom(2));
$("zoom-all").addEventListener("click", () => signal && setView(0, signal.duration));
$("zoom-sel").addEventListener("click", () => selection && setView(selection.start, selection.end));
$("play-all").addEventListener("click", () => signal && playback.play(0, signal.duration));
$("play-sel").addEventListener("click", playSelection);
$("stop").addEventListener("click", () => playback.stop());
$("sel-clear").addEventListener("click", () => setSelection(0, 0));
for (const id of ["sel-start", "sel-end"]) {
  $(id).addEventListener("change", () => {
    const start = Number($("sel-start").value), end = Number($("sel-end").value);
    if ($("sel-start").value !== "" && $("sel-end").value !== "" && end > start) setSelection(start, end);
  });
}

function canvasPoint(event) {
  const box = canvas.getBoundingClientRect();
  return { x: (event.clientX - box.left) * canvas.width / box.width, y: (event.clientY - box.top) * canvas.height / box.height };
}

function mainArea() {
  const { wave, spec } = layout();
  return { x: wave.x, y: wave.y, w: wave.w, h: spec.y + spec.h - wave.y };
}

const timeAtMain = (x) => view.start + (x - mainArea().x) / mainArea().w * (view.end - view.start);
const timeAtOverview = (x) => (x - layout().overview.x) / layout().overview.w * signal.duration;

let drag = null; // { mode: "select" | "pan" | "overview", anchor, x }

canvas.addEventListener("pointerdown", (event) => {
  if (!signal) return;
  const p = canvasPoint(event);
  if (inside(layout().overview, p.x, p.y)) {
    drag = { mode: "overview" };
    const t = timeAtOverview(p.x), span = view.end - view.start;
    setView(t - span / 2, t + span / 2);
  } else if (inside(mainArea(), p.x, p.y)) {
    const pan = event.shiftKey || event.button === 1;
    drag = { mode: pan ? "pan" : "select", anchor: timeAtMain(p.x), x: p.x, view: { ...view } };
  } else {
    return;
  }
  canvas.setPointerCapture(event.pointerId);
  event.preventDefault();
});

canvas.addEventListener("pointermove", (event) => {
  if (!drag) return;
  const p = canvasPoint(event);
  if (drag.mode === "overview") {
    const t = timeAtOverview(p.x), span = view.end - view.start;
    setView(t - span / 2, t + span / 2);
  } else if (drag.mode === "pan") {
    const shift = (p.x - drag.x) / mainArea().w * (drag.view.end - drag.view.start);
    setView(drag.view.start - shift, drag.view.end - shift);
  } else if (Math.abs(p.x - drag.x) >= 3) {
    const t = timeAtMain(Math.min(Math.max(p.x, mainArea().x), mainArea().x + mainArea().w));
    setSelection(ms(Math.min(drag.anchor, t)), ms(Math.max(drag.anchor, t)));
  }
});

canvas.addEventListener("pointerup", (event) => {
  if (drag?.mode === "select" && Math.abs(canvasPoint(event).x - drag.x) < 3) setSelection(0, 0);
  drag = null;
});

canvas.addEventListener("wheel", (event) => {
  if (!signal) return;
  event.preventDefault();
  const p = canvasPoint(event);
  const around = inside(mainArea(), p.x, p.y) ? timeAtMain(p.x) : undefined;
  if (event.shiftKey || Math.abs(event.deltaX) > Math.abs(event.deltaY)) {
    scroll((event.deltaX || event.deltaY) / 1000);
  } else {
    zoom(Math.exp(event.deltaY * 0.002), around);
  }
}, { passive: false });

const KEYS = {
  ArrowLeft: () => scroll(-0.2), ArrowRight: () => scroll(0.2),
  "+": () => zoom(0.5), "=": () => zoom(0.5), ArrowUp: () => zoom(0.5),
  "-": () => zoom(2), ArrowDown: () => zoom(2),
  Home: () => setView(0, view.end - view.start), End: () => setView(signal.duration - (view.end - view.start), signal.duration),
  0: () => setView(0, signal.duration), z: () => selection && setView(selection.start, selection.end),
  Escape: () => setSelection(0, 0),
  " ": () => (playback.playing() ? playback.stop() : selection ? playSelection() : playback.play(view.start, signal.duration)),
};

canvas.addEventListener("keydown", (event) => {
  const action = KEYS[event.key];
  if (!action || !signal || event.ctrlKey || event.metaKey || event.altKey) return;
  event.preventDefault();
  action();
});

const drop = $("drop");
for (const type of ["dragenter", "dragover"]) {
  document.addEventListener(type, (event) => {
    event.preventDefault();
    drop.classList.add("over");
  });
}
document.addEventListener("dragleave", () => drop.classList.remove("over"));
document.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  const file = event.dataTransfer?.files?.[0];
  if (file) open(file.name, () => file.arrayBuffer());
});

// ---- Live input ------------------------------------------------------------------------------------------

// The live input takes the file analysis' options when it starts: the "Robust mode" checkbox too.
startLive({ page, setStatus, analyseAsFile: (name, bytes) => open(name, async () => bytes), options: () => ({ ...f0Options }) });

// Where things are on the plot, in CSS pixels of the canvas: for the tests' pointer.
window.korvelGeometry = () => {
  const box = canvas.getBoundingClientRect();
  const scale = box.width / canvas.width;
  const css = (r) => ({ x: r.x * scale, y: r.y * scale, w: r.w * scale, h: r.h * scale });
  return { left: box.left, top: box.top, width: box.width, height: box.height, main: css(mainArea()), overview: css(layout().overview) };
};

clearShown();
window.korvelReady = true;
