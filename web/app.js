// The page: decode a recording with the browser's own decoder, analyse it in a worker, draw it as
// `korvel plot` draws it, offer the contour as TSV, CSV and PitchTier.
import { tsv, csv, pitchTier } from "./formats.js";

const $ = (id) => document.getElementById(id);
const status = $("status");
const canvas = $("plot");
const worker = new Worker(new URL("./worker.js", import.meta.url), { type: "module" });

// What the last analysis gave; the tests read it.
const page = { state: "idle", message: "", result: null };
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
    status.append(" ", bar);
  }
}

// ---- Decoding ---------------------------------------------------------------------------------------

// The file's own sampling rate where the header says it (WAV, FLAC, Ogg Vorbis/Opus), so that the
// browser decodes without resampling; 0 where it cannot be told.
function headerRate(bytes) {
  const view = new DataView(bytes);
  const text = (offset, length) => String.fromCharCode(...new Uint8Array(bytes, offset, Math.min(length, bytes.byteLength - offset)));
  if (bytes.byteLength >= 12 && text(0, 4) === "RIFF" && text(8, 4) === "WAVE") {
    for (let offset = 12; offset + 16 <= bytes.byteLength;) {
      const size = view.getUint32(offset + 4, true);
      if (text(offset, 4) === "fmt ") return view.getUint32(offset + 12, true);
      offset += 8 + size + (size & 1);
    }
  }
  if (bytes.byteLength >= 42 && text(0, 4) === "fLaC") {
    return (view.getUint8(18) << 12) | (view.getUint8(19) << 4) | (view.getUint8(20) >> 4);
  }
  if (bytes.byteLength >= 40 && text(0, 4) === "OggS") {
    const head = text(28, 8);
    if (head.startsWith("\u0001vorbis")) return view.getUint32(28 + 12, true);
    if (head === "OpusHead") return 48000;
  }
  return 0;
}

// 16-bit PCM WAV is read here, not by the browser: its decoder may scale positive samples by
// 1/32767 (Chromium does), while the library, like the tool, takes 16-bit samples as s * 2^-15.
function pcm16Wav(bytes) {
  const view = new DataView(bytes);
  const text = (offset) => String.fromCharCode(...new Uint8Array(bytes, offset, 4));
  if (bytes.byteLength < 12 || text(0) !== "RIFF" || text(8) !== "WAVE") return null;
  let format = null;
  for (let offset = 12; offset + 8 <= bytes.byteLength;) {
    const size = view.getUint32(offset + 4, true);
    const id = text(offset);
    if (id === "fmt " && size >= 16) {
      let tag = view.getUint16(offset + 8, true);
      if (tag === 0xfffe && size >= 40) tag = view.getUint16(offset + 8 + 24, true);
      format = { tag, channels: view.getUint16(offset + 10, true), rate: view.getUint32(offset + 12, true),
        bits: view.getUint16(offset + 22, true) };
    } else if (id === "data" && format) {
      if (format.tag !== 1 || format.bits !== 16 || format.channels < 1) return null;
      const frames = Math.floor(Math.min(size, bytes.byteLength - offset - 8) / (2 * format.channels));
      const channels = Array.from({ length: format.channels }, () => new Int16Array(frames));
      for (let i = 0, p = offset + 8; i < frames; ++i) {
        for (let c = 0; c < format.channels; ++c, p += 2) channels[c][i] = view.getInt16(p, true);
      }
      return { rate: format.rate, channels, resampled: false };
    }
    offset += 8 + size + (size & 1);
  }
  return null;
}

async function decode(bytes) {
  const pcm = pcm16Wav(bytes);
  if (pcm) return pcm;
  const rate = headerRate(bytes);
  const usable = rate >= 3000 && rate <= 768000;
  const context = new OfflineAudioContext(1, 1, usable ? rate : 48000);
  const audio = await context.decodeAudioData(bytes.slice(0));
  const channels = Array.from({ length: audio.numberOfChannels }, (_, c) => Float32Array.from(audio.getChannelData(c)));
  return { rate: audio.sampleRate, channels, resampled: !usable };
}

// One signal: the chosen channel as it is, or the average of all in float, summed in double as
// the tool mixes (16-bit samples taken as s / 32768 first).
function mono(channels, choice) {
  if (channels.length === 1 || choice !== "mix") {
    return channels[choice === "mix" ? 0 : Math.min(Number(choice), channels.length - 1)];
  }
  const scale = channels[0] instanceof Int16Array ? 1 / 32768 : 1;
  const out = new Float32Array(channels[0].length);
  for (let i = 0; i < out.length; ++i) {
    let sum = 0;
    for (const data of channels) sum += data[i] * scale;
    out[i] = sum / channels.length;
  }
  return out;
}

function offerChannels(count) {
  const select = $("channel");
  const keep = select.value;
  select.replaceChildren(new Option("average of all", "mix"));
  for (let c = 0; c < count; ++c) select.append(new Option(`channel ${c + 1}`, String(c)));
  select.value = [...select.options].some((o) => o.value === keep) ? keep : "mix";
}

// ---- Drawing, as the tool's plot ------------------------------------------------------------------

const LEFT = 88, RIGHT = 24, TOP = 44, BOTTOM = 58, GAP = 14;
const DYNAMIC_RANGE = 70;
const STOPS = [[0.00, 0.00, 0.02], [0.23, 0.05, 0.38], [0.55, 0.11, 0.43], [0.85, 0.28, 0.25], [0.98, 0.62, 0.10],
  [0.99, 0.96, 0.68]];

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

function panels() {
  const innerH = canvas.height - TOP - BOTTOM - GAP;
  const wave = { x: LEFT, y: TOP, w: Math.floor(canvas.width - LEFT - RIGHT), h: Math.floor(innerH * 0.26) };
  const spec = { x: LEFT, y: wave.y + wave.h + GAP, w: wave.w, h: Math.floor(innerH - wave.h) };
  return { wave, spec };
}

function spectrogramTop(rate, f0) {
  let highest = 0;
  for (const v of f0) highest = Math.max(highest, v);
  return Math.min(Math.max(1000, Math.ceil(6 * highest / 500) * 500), rate / 2);
}

function frame(g, r) {
  g.strokeStyle = "rgb(64,64,64)";
  g.lineWidth = 1;
  g.strokeRect(r.x + 0.5, r.y + 0.5, r.w - 1, r.h - 1);
}

function verticalAxis(g, r, low, high, label) {
  const step = niceStep(high - low, Math.max(2, Math.trunc(r.h / 35)));
  g.fillStyle = g.strokeStyle = "rgb(38,38,38)";
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (let v = Math.ceil(low / step) * step; v <= high + step * 1e-9; v += step) {
    const y = r.y + r.h - (v - low) / (high - low) * r.h;
    g.beginPath();
    g.moveTo(r.x - 5, Math.round(y) + 0.5);
    g.lineTo(r.x, Math.round(y) + 0.5);
    g.stroke();
    g.fillText(tickLabel(v, step), r.x - 8, y);
  }
  g.save();
  g.translate(r.x - 62, r.y + r.h / 2);
  g.rotate(-Math.PI / 2);
  g.textAlign = "center";
  g.fillText(label, 0, 0);
  g.restore();
}

function timeAxis(g, rects, duration) {
  const last = rects.at(-1);
  const step = niceStep(duration, Math.max(2, Math.trunc(last.w / 90)));
  g.fillStyle = g.strokeStyle = "rgb(38,38,38)";
  g.textAlign = "center";
  g.textBaseline = "top";
  for (let t = 0; t <= duration + step * 1e-9; t += step) {
    const x = Math.round(last.x + t / duration * last.w) + 0.5;
    for (const p of rects) {
      g.beginPath();
      g.moveTo(x, p.y + p.h);
      g.lineTo(x, p.y + p.h + 5);
      g.stroke();
    }
    g.fillText(tickLabel(t, step), x, last.y + last.h + 8);
  }
  g.fillText("Time (s)", last.x + last.w / 2, last.y + last.h + 30);
}

function drawWaveform(g, r, samples) {
  const x = samples instanceof Int16Array ? Float64Array.from(samples, (s) => s / 32768) : samples;
  let peak = 0;
  for (const v of x) peak = Math.max(peak, Math.abs(v));
  const limit = peak > 0 ? peak * 1.05 : 1;
  const yOf = (v) => r.y + r.h / 2 - v / limit * (r.h / 2);
  g.fillStyle = "rgb(247,247,250)";
  g.fillRect(r.x, r.y, r.w, r.h);
  g.strokeStyle = "rgb(179,179,179)";
  g.beginPath();
  g.moveTo(r.x, Math.round(yOf(0)) + 0.5);
  g.lineTo(r.x + r.w, Math.round(yOf(0)) + 0.5);
  g.stroke();
  g.strokeStyle = "rgb(31,77,140)";
  g.beginPath();
  for (let c = 0; c < r.w && x.length > 0; ++c) {
    const begin = Math.floor(c * x.length / r.w);
    const end = Math.min(x.length, Math.max(begin + 1, Math.floor((c + 1) * x.length / r.w)));
    if (begin >= x.length) break;
    let lo = Infinity, hi = -Infinity;
    for (let i = begin; i < end; ++i) {
      lo = Math.min(lo, x[i]);
      hi = Math.max(hi, x[i]);
    }
    g.moveTo(r.x + c + 0.5, yOf(hi) - 0.5);
    g.lineTo(r.x + c + 0.5, yOf(lo) + 0.5);
  }
  g.stroke();
  frame(g, r);
  verticalAxis(g, r, -limit, limit, "Amplitude");
}

function drawSpectrogram(g, r, s, top) {
  const image = g.createImageData(r.w, r.h);
  for (let row = 0; row < r.h; ++row) {
    const bin = (1 - (row + 0.5) / r.h) * top / s.binHz;
    const k = Math.min(Math.floor(bin), s.bins - 2);
    const f = Math.min(Math.max(bin - k, 0), 1);
    for (let col = 0; col < r.w; ++col) {
      const level = s.levels[col * s.bins + k] * (1 - f) + s.levels[col * s.bins + k + 1] * f;
      const [cr, cg, cb] = heat(1 + level / DYNAMIC_RANGE);
      const p = 4 * (row * r.w + col);
      image.data[p] = cr;
      image.data[p + 1] = cg;
      image.data[p + 2] = cb;
      image.data[p + 3] = 255;
    }
  }
  g.putImageData(image, r.x, r.y);
}

function drawContour(g, r, times, f0, duration, top) {
  const xOf = (t) => r.x + t / duration * r.w;
  const yOf = (f) => r.y + r.h - f / top * r.h;
  g.save();
  g.beginPath();
  g.rect(r.x, r.y, r.w, r.h);
  g.clip();
  g.beginPath();
  for (let i = 0; i < f0.length; ++i) {
    if (f0[i] === 0) continue;
    const starts = i === 0 || f0[i - 1] === 0;
    const ends = i + 1 === f0.length || f0[i + 1] === 0;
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
  g.lineJoin = g.lineCap = "round";
  g.strokeStyle = "rgba(0,0,0,0.7)";
  g.lineWidth = 4;
  g.stroke();
  g.strokeStyle = "rgb(64,242,255)";
  g.lineWidth = 2;
  g.stroke();
  g.restore();
}

function drawLegend(g, r, voiced, mean) {
  const text = voiced > 0 ? `F0 (mean ${mean.toFixed(1)} Hz, ${voiced} voiced frames)` : "F0: no voiced frame";
  const w = g.measureText(text).width + 48;
  if (w + 20 > r.w) return;
  const x = r.x + r.w - w - 10, y = r.y + 10;
  g.fillStyle = "rgba(0,0,0,0.6)";
  g.fillRect(x, y, w, 26);
  g.strokeStyle = "rgb(64,242,255)";
  g.lineWidth = 2.4;
  g.beginPath();
  g.moveTo(x + 8, y + 13);
  g.lineTo(x + 32, y + 13);
  g.stroke();
  g.fillStyle = "white";
  g.textAlign = "left";
  g.textBaseline = "middle";
  g.fillText(text, x + 40, y + 13);
}

function drawHeader(g, title, rate, duration) {
  const { wave } = panels();
  g.fillStyle = "white";
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = "rgb(26,26,26)";
  g.textBaseline = "middle";
  g.textAlign = "left";
  g.font = '15px "DejaVu Sans", sans-serif';
  g.fillText(title, LEFT, 16);
  g.font = '13px "DejaVu Sans", sans-serif';
  g.textAlign = "right";
  g.fillText(`${rate} Hz, ${duration.toFixed(3)} s`, LEFT + wave.w, 16);
}

function drawSignal(title, x, rate) {
  const g = canvas.getContext("2d");
  const duration = x.length / rate;
  drawHeader(g, title, rate, duration);
  const { wave } = panels();
  drawWaveform(g, wave, x);
}

function drawAnalysis(title, x, rate, result) {
  const g = canvas.getContext("2d");
  const duration = Math.max(x.length / rate, 1e-3);
  drawHeader(g, title, rate, x.length / rate);
  const { wave, spec } = panels();
  drawWaveform(g, wave, x);
  const top = spectrogramTop(rate, result.f0);
  drawSpectrogram(g, spec, result.spectrogram, top);
  drawContour(g, spec, result.times, result.f0, duration, top);
  frame(g, spec);
  verticalAxis(g, spec, 0, top, "Frequency (Hz)");
  g.font = '13px "DejaVu Sans", sans-serif';
  drawLegend(g, spec, result.f0.filter((v) => v !== 0).length, result.mean);
  timeAxis(g, [wave, spec], duration);
}

// ---- Downloads ---------------------------------------------------------------------------------------

const links = { tsv: $("tsv"), csv: $("csv"), pitchtier: $("pitchtier") };

function offerDownloads(stem, result, duration) {
  const files = {
    tsv: [tsv(result.times, result.f0), `${stem}.tsv`, "text/tab-separated-values"],
    csv: [csv(result.times, result.f0), `${stem}.csv`, "text/csv"],
    pitchtier: [pitchTier(result.times, result.f0, duration), `${stem}.PitchTier`, "text/plain"],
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
let run = 0;

function analyse(samples, rate) {
  return new Promise((resolve, reject) => {
    worker.onmessage = ({ data }) => {
      if (data.type === "progress") setStatus("analysing", `Analysing: ${data.stage}…`, data.fraction);
      else if (data.type === "result") resolve(data);
      else reject(new Error(data.message));
    };
    worker.onerror = (event) => reject(new Error(event.message || "the analysis worker failed"));
    const { wave } = panels();
    worker.postMessage({ samples, rate, columns: wave.w });
  });
}

async function show() {
  const mine = ++run;
  const { name, rate, channels, resampled } = current;
  const samples = mono(channels, $("channel").value);
  drawSignal(name, samples, rate);
  $("stats").textContent = "";
  const result = await analyse(samples.slice(), rate);
  if (mine !== run) return;
  const duration = samples.length / rate;
  drawAnalysis(name, samples, rate, result);
  const voiced = result.f0.filter((v) => v !== 0).length;
  $("stats").textContent = `${rate} Hz${resampled ? " (resampled by the browser: the file does not say its rate)" : ""}, ` +
    `${duration.toFixed(3)} s, ${result.f0.length} frames, ${voiced} voiced; mean F0 ` +
    `${voiced ? result.mean.toFixed(2) + " Hz" : "—"}, skewness ${result.skewness.toFixed(3)}`;
  offerDownloads(name.replace(/\.[^.]*$/, "") || "contour", result, duration);
  page.result = { rate, times: Array.from(result.times), f0: Array.from(result.f0), mean: result.mean, skewness: result.skewness };
  setStatus("done", `${name}: done.`);
}

async function open(name, bytes) {
  withdrawDownloads();
  page.result = null;
  setStatus("decoding", `Decoding ${name}…`);
  try {
    const decoded = await decode(bytes);
    if (decoded.channels[0].length === 0) throw new Error("it holds no samples");
    current = { name, ...decoded };
    offerChannels(decoded.channels.length);
  } catch (error) {
    current = null;
    setStatus("error", `${name} could not be decoded as audio by this browser (${error?.message || error}).`);
    return;
  }
  try {
    await show();
  } catch (error) {
    setStatus("error", `${name}: the analysis failed: ${error.message}`);
  }
}

$("file").addEventListener("change", async (event) => {
  const file = event.target.files[0];
  if (file) await open(file.name, await file.arrayBuffer());
});

$("example").addEventListener("click", async () => {
  setStatus("decoding", "Loading the example…");
  const response = await fetch(new URL("./speech.wav", import.meta.url));
  await open("speech.wav", await response.arrayBuffer());
});

$("channel").addEventListener("change", () => {
  if (current) show().catch((error) => setStatus("error", `the analysis failed: ${error.message}`));
});

const drop = $("drop");
for (const type of ["dragenter", "dragover"]) {
  document.addEventListener(type, (event) => {
    event.preventDefault();
    drop.classList.add("over");
  });
}
document.addEventListener("dragleave", () => drop.classList.remove("over"));
document.addEventListener("drop", async (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  const file = event.dataTransfer?.files?.[0];
  if (file) await open(file.name, await file.arrayBuffer());
});

window.korvelReady = true;
