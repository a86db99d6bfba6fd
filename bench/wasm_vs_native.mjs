// The module's `f0` (plain WebAssembly and its SIMD build) against the native library's F0 on the same
// samples: by default examples/speech.wav repeated to 600 s at 16 kHz, or a 16-bit mono WAV file given.
// Each contestant runs in its own process pinned to one core, three calls in a row, and the figure is
// the process CPU time of the analysis alone (the samples already in memory). The contestants take
// turns, round after round, so that a change in the machine's load falls on all of them alike.
//   node bench/wasm_vs_native.mjs PACKAGE_DIR NATIVE_F0_TIME [CORE [WAV]]
// PACKAGE_DIR: the npm package (build/js/package, with lib/korvel_core_simd.wasm beside the plain
// module); NATIVE_F0_TIME: build/<native>/bench/korvel_f0_time. KORVEL_BENCH_ROUNDS: rounds (5).
import { readFileSync, writeFileSync, mkdtempSync, rmSync, existsSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const [packageDir, nativeTimer, core = "2", wavFile] = process.argv.slice(2);
const SECONDS = 600, RUNS = 3;
const ROUNDS = Number(process.env.KORVEL_BENCH_ROUNDS || 5);

if (process.env.KORVEL_BENCH_CHILD) {
  // One contestant: the module, given its WebAssembly file, timed on the samples in the file named.
  const korvel = await import(pathToFileURL(path.join(packageDir, "lib", "index.js")).href);
  await korvel.ready({ wasmBinary: readFileSync(process.env.KORVEL_BENCH_WASM) });
  const raw = readFileSync(process.env.KORVEL_BENCH_SAMPLES);
  const samples = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
  const fs = Number(process.env.KORVEL_BENCH_FS);
  const lines = [];
  let last = null;
  for (let r = 0; r < RUNS; ++r) {
    const before = process.cpuUsage();
    const { f0 } = await korvel.f0(samples, fs);
    const used = process.cpuUsage(before);
    last = f0;
    lines.push(`${((used.user + used.system) / 1000).toFixed(1)} ${f0.filter((v) => v !== 0).length}`);
  }
  writeFileSync(process.env.KORVEL_BENCH_OUT, Buffer.from(last.buffer, last.byteOffset, last.byteLength));
  console.log(lines.join("\n"));
  process.exit(0);
}

// The samples of a 16-bit mono WAV file, scaled by 2^-15, and its rate.
function readWav(file) {
  const wav = readFileSync(file);
  let offset = 12, rate = 0;
  while (wav.toString("ascii", offset, offset + 4) !== "data") {
    if (wav.toString("ascii", offset, offset + 4) === "fmt ") {
      if (wav.readUInt16LE(offset + 10) !== 1 || wav.readUInt16LE(offset + 22) !== 16) throw new Error(`${file}: not 16-bit mono PCM`);
      rate = wav.readUInt32LE(offset + 12);
    }
    offset += 8 + wav.readUInt32LE(offset + 4);
  }
  const bytes = wav.subarray(offset + 8, offset + 8 + wav.readUInt32LE(offset + 4));
  const ints = new Int16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
  return { samples: Float32Array.from(ints, (v) => v / 32768), rate };
}

const here = path.dirname(fileURLToPath(import.meta.url));
let samples, rate;
if (wavFile) {
  ({ samples, rate } = readWav(wavFile));
} else {
  const example = readWav(path.join(here, "..", "examples", "speech.wav"));
  rate = example.rate;
  samples = new Float32Array(SECONDS * rate);
  for (let i = 0; i < samples.length; ++i) samples[i] = example.samples[i % example.samples.length];
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const scratch = mkdtempSync(path.join(tmpdir(), "korvel-speed-"));
try {
  const file = path.join(scratch, "samples.f32");
  writeFileSync(file, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength));
  const pinned = (command, args, env = {}) =>
    execFileSync("taskset", ["-c", core, command, ...args], { encoding: "utf8", env: { ...process.env, ...env } });
  const parse = (text) => text.trim().split("\n").map((line) => line.split(" ").map(Number));
  const contestants = [["native library (Analysis::F0)", null]];
  for (const [label, name] of [["WebAssembly, plain", "korvel_core.wasm"], ["WebAssembly, SIMD", "korvel_core_simd.wasm"]]) {
    if (existsSync(path.join(packageDir, "lib", name))) contestants.push([label, name]);
  }
  const runs = contestants.map(() => []);
  const contours = contestants.map(() => null);
  for (let round = 0; round < ROUNDS; ++round) {
    contestants.forEach(([, name], i) => {
      const out = path.join(scratch, `${i}.f64`);
      const text = name === null
        ? pinned(nativeTimer, [file, String(rate), String(RUNS), out])
        : pinned(process.execPath, [fileURLToPath(import.meta.url), packageDir], {
            KORVEL_BENCH_CHILD: "1", KORVEL_BENCH_WASM: path.join(packageDir, "lib", name),
            KORVEL_BENCH_SAMPLES: file, KORVEL_BENCH_FS: String(rate), KORVEL_BENCH_OUT: out });
      runs[i].push(parse(text));
      const bytes = readFileSync(out);
      contours[i] = new Float64Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    });
  }
  // Per contestant: the median over the rounds of the first call in a process (it plans FFTW's
  // transforms, and the engine compiles the hot functions again during it) and of the fastest call.
  const first = runs.map((rs) => median(rs.map((r) => r[0][0])));
  const best = runs.map((rs) => median(rs.map((r) => Math.min(...r.map((c) => c[0])))));
  console.log(`${(samples.length / rate).toFixed(0)} s at ${rate} Hz, core ${core}, ${ROUNDS} rounds of ${RUNS} calls: ` +
    "CPU ms, median over the rounds (the range of all calls), and the ratio to native");
  console.log(`${"".padEnd(32)} ${"first call".padStart(17)} ${"fastest call".padStart(17)}   range`);
  contestants.forEach(([label], i) => {
    const all = runs[i].flat().map((c) => c[0]);
    console.log(`${label.padEnd(32)} ${first[i].toFixed(0).padStart(7)} ms ${(first[i] / first[0]).toFixed(2).padStart(5)}× ` +
      `${best[i].toFixed(0).padStart(7)} ms ${(best[i] / best[0]).toFixed(2).padStart(5)}×   ` +
      `${Math.min(...all).toFixed(0)}–${Math.max(...all).toFixed(0)} ms, voiced ${runs[i][0][0][1]}`);
  });
  // The contours: the two modules bit for bit, each against native in voicing and relative value.
  const same = (a, b) => a.length === b.length && Buffer.from(a.buffer).equals(Buffer.from(b.buffer));
  if (contestants.length === 3) console.log(`plain and SIMD contours bit-identical: ${same(contours[1], contours[2])}`);
  contestants.slice(1).forEach(([label], j) => {
    const a = contours[0], b = contours[j + 1];
    let voicing = a.length === b.length ? 0 : Infinity, worst = 0;
    for (let k = 0; k < Math.min(a.length, b.length); ++k) {
      if ((a[k] === 0) !== (b[k] === 0)) ++voicing;
      else if (a[k] !== 0) worst = Math.max(worst, Math.abs(a[k] - b[k]) / a[k]);
    }
    console.log(`${label} against native: ${b.length} frames (native ${a.length}), voicing differs on ${voicing}, ` +
      `largest relative difference ${worst.toExponential(2)}`);
  });
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
