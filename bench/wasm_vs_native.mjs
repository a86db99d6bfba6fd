// The module's `f0` (plain WebAssembly and its SIMD build) against the native library's F0 on the same
// samples: examples/speech.wav repeated to 600 s at 16 kHz, each contestant in its own process pinned
// to one core, three runs each, process CPU time of the analysis alone (the samples already in memory).
//   node bench/wasm_vs_native.mjs PACKAGE_DIR NATIVE_F0_TIME [CORE]
// PACKAGE_DIR: the npm package (build/js/package, with lib/korvel_core_simd.wasm beside the plain
// module); NATIVE_F0_TIME: build/<native>/bench/korvel_f0_time.
import { readFileSync, writeFileSync, mkdtempSync, rmSync, existsSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const [packageDir, nativeTimer, core = "2"] = process.argv.slice(2);
const SECONDS = 600, RUNS = 3;

if (process.env.KORVEL_BENCH_CHILD) {
  // One contestant: the module, given its WebAssembly file, timed on the samples in the file named.
  const korvel = await import(pathToFileURL(path.join(packageDir, "lib", "index.js")).href);
  await korvel.ready({ wasmBinary: readFileSync(process.env.KORVEL_BENCH_WASM) });
  const raw = readFileSync(process.env.KORVEL_BENCH_SAMPLES);
  const samples = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
  const lines = [];
  let last = null;
  for (let r = 0; r < RUNS; ++r) {
    const before = process.cpuUsage();
    const { f0 } = await korvel.f0(samples, 16000);
    const used = process.cpuUsage(before);
    last = f0;
    lines.push(`${((used.user + used.system) / 1000).toFixed(1)} ${f0.filter((v) => v !== 0).length}`);
  }
  writeFileSync(process.env.KORVEL_BENCH_OUT, Buffer.from(last.buffer, last.byteOffset, last.byteLength));
  console.log(lines.join("\n"));
  process.exit(0);
}

const here = path.dirname(fileURLToPath(import.meta.url));
const wav = readFileSync(path.join(here, "..", "examples", "speech.wav"));
if (wav.readUInt32LE(24) !== 16000) throw new Error("examples/speech.wav is expected at 16 kHz");
let offset = 12;
while (wav.toString("ascii", offset, offset + 4) !== "data") offset += 8 + wav.readUInt32LE(offset + 4);
const one = new Int16Array(wav.buffer.slice(wav.byteOffset + offset + 8, wav.byteOffset + offset + 8 + wav.readUInt32LE(offset + 4)));
const samples = new Float32Array(SECONDS * 16000);
for (let i = 0; i < samples.length; ++i) samples[i] = one[i % one.length] / 32768;

const scratch = mkdtempSync(path.join(tmpdir(), "korvel-speed-"));
try {
  const file = path.join(scratch, "samples.f32");
  writeFileSync(file, Buffer.from(samples.buffer));
  const pinned = (command, args, env = {}) =>
    execFileSync("taskset", ["-c", core, command, ...args], { encoding: "utf8", env: { ...process.env, ...env } });
  const parse = (text) => text.trim().split("\n").map((line) => line.split(" ").map(Number));
  const rows = [["native library (Analysis::F0)", parse(pinned(nativeTimer, [file, "16000", String(RUNS)]))]];
  const contours = {};
  for (const [label, name] of [["WebAssembly, plain", "korvel_core.wasm"], ["WebAssembly, SIMD", "korvel_core_simd.wasm"]]) {
    const wasm = path.join(packageDir, "lib", name);
    if (!existsSync(wasm)) continue;
    const out = path.join(scratch, `${name}.f64`);
    rows.push([label, parse(pinned(process.execPath, [fileURLToPath(import.meta.url), packageDir], {
      KORVEL_BENCH_CHILD: "1", KORVEL_BENCH_WASM: wasm, KORVEL_BENCH_SAMPLES: file, KORVEL_BENCH_OUT: out }))]);
    contours[name] = readFileSync(out);
  }
  const native = Math.min(...rows[0][1].map((r) => r[0]));
  console.log(`${SECONDS} s at 16 kHz, core ${core}, ${RUNS} runs: CPU ms (min–max), ratio of the fastest to the native fastest`);
  for (const [label, runs] of rows) {
    const ms = runs.map((r) => r[0]);
    console.log(`${label.padEnd(32)} ${Math.min(...ms).toFixed(0)}–${Math.max(...ms).toFixed(0)} ms  ` +
      `${(Math.min(...ms) / native).toFixed(2)}×  voiced ${runs[0][1]}`);
  }
  if (contours["korvel_core.wasm"] && contours["korvel_core_simd.wasm"]) {
    console.log(`plain and SIMD contours bit-identical: ${contours["korvel_core.wasm"].equals(contours["korvel_core_simd.wasm"])}`);
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
