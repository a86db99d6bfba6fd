// Speed of the package against the native tool and against a plain frame-wise YIN detector written
// in JavaScript, run in the same Node process on the same samples (examples/speech.wav repeated to
// one minute).
//   KORVEL_JS_PACKAGE=build/js/package node bindings/js/bench/speed.mjs [native korvel tool]
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL, fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const korvel = await import(pathToFileURL(path.join(process.env.KORVEL_JS_PACKAGE, "lib", "index.js")).href);
const tool = process.argv[2];

const wav = readFileSync(path.join(here, "../../../examples/speech.wav"));
const rate = wav.readUInt32LE(24);
const one = new Int16Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length));
const repeats = Math.ceil(60 * rate / one.length);
const samples = new Int16Array(one.length * repeats);
for (let r = 0; r < repeats; ++r) samples.set(one, r * one.length);
const seconds = samples.length / rate;

// YIN (cumulative mean normalised difference, absolute threshold, parabolic interpolation) on
// 40 ms frames every 5 ms, 71 .. 800 Hz: the kind of detector pure-JavaScript pitch packages offer.
function yin(x, fs, { hop = 0.005, window = 0.04, floor = 71, ceil = 800, threshold = 0.1 } = {}) {
  const w = Math.round(window * fs);
  const minLag = Math.floor(fs / ceil);
  const maxLag = Math.min(Math.ceil(fs / floor), w - 1);
  const frames = 1 + Math.floor(x.length / (hop * fs));
  const f0 = new Float64Array(frames);
  const d = new Float64Array(maxLag + 1);
  for (let i = 0; i < frames; ++i) {
    const start = Math.round(i * hop * fs) - (w >> 1);
    if (start < 0 || start + w + maxLag > x.length) continue;
    let sum = 0;
    d[0] = 1;
    for (let lag = 1; lag <= maxLag; ++lag) {
      let acc = 0;
      for (let j = 0; j < w; ++j) {
        const diff = x[start + j] - x[start + j + lag];
        acc += diff * diff;
      }
      sum += acc;
      d[lag] = sum > 0 ? acc * lag / sum : 1;
    }
    for (let lag = minLag; lag < maxLag; ++lag) {
      if (d[lag] < threshold && d[lag] <= d[lag + 1]) {
        const a = d[lag - 1], b = d[lag], c = d[lag + 1];
        const shift = (a - c) / (2 * (a - 2 * b + c)) || 0;
        f0[i] = fs / (lag + shift);
        break;
      }
    }
  }
  return f0;
}

function time(label, body, runs = 3) {
  const times = [];
  let result;
  for (let r = 0; r < runs; ++r) {
    const t = performance.now();
    result = body();
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  return { label, ms: times[Math.floor(runs / 2)], result };
}

async function timeAsync(label, body, runs = 3) {
  const times = [];
  for (let r = 0; r < runs; ++r) {
    const t = performance.now();
    await body();
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  return { label, ms: times[Math.floor(runs / 2)] };
}

await korvel.ready();
const rows = [await timeAsync("korvel (WebAssembly, Node)", () => korvel.f0(samples, rate))];
const x = Float64Array.from(samples, (s) => s / 32768);
rows.push(time("plain YIN in JavaScript", () => yin(x, rate)));
if (tool) {
  const dir = mkdtempSync(path.join(tmpdir(), "korvel-bench-"));
  const file = path.join(dir, "minute.wav");
  const header = Buffer.from(wav.subarray(0, 44));
  header.writeUInt32LE(36 + 2 * samples.length, 4);
  header.writeUInt32LE(2 * samples.length, 40);
  writeFileSync(file, Buffer.concat([header, Buffer.from(samples.buffer)]));
  rows.push(time("korvel tool (native, whole process)", () => execFileSync(tool, ["f0", file])));
  rmSync(dir, { recursive: true, force: true });
}
console.log(`${seconds.toFixed(1)} s of speech at ${rate} Hz, median of 3 runs:`);
for (const row of rows) {
  console.log(`  ${row.label.padEnd(38)} ${row.ms.toFixed(0).padStart(6)} ms  ${(seconds * 1000 / row.ms).toFixed(0).padStart(5)}x real time`);
}
