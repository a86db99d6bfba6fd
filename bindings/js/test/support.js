// Helpers of the package tests: the package under test, a minimal WAV reader, test signals.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import path from "node:path";

const packageDir = process.env.KORVEL_JS_PACKAGE;
if (!packageDir) throw new Error("KORVEL_JS_PACKAGE must name the assembled package (scripts/build-js --check)");

export const korvel = await import(pathToFileURL(path.join(packageDir, "lib", "index.js")).href);

// The 16-bit PCM mono samples and rate of a canonical WAV file.
export function readWav16(file) {
  const bytes = readFileSync(file);
  let rate = 0;
  for (let offset = 12; offset + 8 <= bytes.length;) {
    const id = bytes.toString("ascii", offset, offset + 4);
    const size = bytes.readUInt32LE(offset + 4);
    if (id === "fmt ") {
      if (bytes.readUInt16LE(offset + 10) !== 1 || bytes.readUInt16LE(offset + 22) !== 16) {
        throw new Error(`${file}: not 16-bit mono PCM`);
      }
      rate = bytes.readUInt32LE(offset + 12);
    } else if (id === "data") {
      const data = new Int16Array(size / 2);
      for (let i = 0; i < data.length; ++i) data[i] = bytes.readInt16LE(offset + 8 + 2 * i);
      return { samples: data, rate };
    }
    offset += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

export const exampleWav = process.env.KORVEL_EXAMPLE_WAV;
export const nativeTool = process.env.KORVEL_NATIVE_TOOL || "";

// A voiced signal: harmonics of a slowly rising F0, in float32.
export function glide(rate, seconds, from = 120, to = 240) {
  const n = Math.round(rate * seconds);
  const x = new Float32Array(n);
  let phase = 0;
  for (let i = 0; i < n; ++i) {
    const f = from + (to - from) * i / n;
    phase += 2 * Math.PI * f / rate;
    let v = 0;
    for (let h = 1; h <= 5; ++h) v += Math.sin(h * phase) / h;
    x[i] = 0.3 * v;
  }
  return x;
}

export function bitsEqual(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (!Object.is(a[i], b[i])) return false;
  return true;
}
