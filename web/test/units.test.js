// The page's pure parts under Node.js: the rate read from file headers, and a range's statistics.
import { test } from "node:test";
import assert from "node:assert/strict";
import { headerRate, exactInt16 } from "../decode.js";
import { describe, percentile } from "../stats.js";

// An MPEG audio frame header: version bits (3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5), layer III, a bit rate
// index of 9 and the rate index, after `lead` bytes (an ID3v2 tag or junk).
function mpeg(version, rateIndex, lead = new Uint8Array(0)) {
  const bytes = new Uint8Array(lead.length + 64);
  bytes.set(lead);
  bytes.set([0xff, 0xe0 | (version << 3) | (1 << 1) | 1, (9 << 4) | (rateIndex << 2), 0x44], lead.length);
  return bytes.buffer;
}

function id3(size) {
  const tag = new Uint8Array(10 + size);
  tag.set([0x49, 0x44, 0x33, 4, 0, 0, (size >> 21) & 0x7f, (size >> 14) & 0x7f, (size >> 7) & 0x7f, size & 0x7f]);
  tag.fill(0xff, 10); // sync-like bytes inside the tag must not be taken for a frame
  return tag;
}

test("rates from MP3 frame headers, past an ID3v2 tag; 0 where there is no frame", () => {
  const cases = [
    [mpeg(3, 0), 44100], [mpeg(3, 1), 48000], [mpeg(3, 2), 32000],
    [mpeg(2, 0), 22050], [mpeg(2, 2), 16000], [mpeg(0, 2), 8000], [mpeg(0, 0), 11025],
    [mpeg(2, 0, id3(300)), 22050],
    [mpeg(3, 3), 0], // reserved rate index
    [mpeg(1, 0), 0], // reserved version
    [new TextEncoder().encode("these are words, not sound").buffer, 0],
  ];
  for (const [bytes, rate] of cases) assert.equal(headerRate(bytes), rate);
});

test("a range's statistics: frames start <= t < end, population sd, the even median, semitones re 100 Hz", () => {
  const times = [0, 0.005, 0.01, 0.015, 0.02, 0.025];
  const f0 = [0, 100, 200, 0, 400, 800];
  const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
  const s = describe(times, f0, 0.005, 0.025, mean); // 100, 200, 0, 400; 800 is at the end, outside
  assert.equal(s.frames, 4);
  assert.equal(s.voiced, 3);
  assert.deepEqual([s.hz.mean, s.hz.median, s.hz.min, s.hz.max], [700 / 3, 200, 100, 400]);
  assert.ok(Math.abs(s.hz.sd - Math.sqrt(((100 - 700 / 3) ** 2 + (200 - 700 / 3) ** 2 + (400 - 700 / 3) ** 2) / 3)) < 1e-12);
  assert.deepEqual([s.st.mean, s.st.median, s.st.min, s.st.max], [12, 12, 0, 24]);
  const even = describe(times, f0, 0, 0.016, mean); // 100, 200
  assert.equal(even.hz.median, 150);
  const none = describe(times, f0, 0.014, 0.016, mean);
  assert.deepEqual([none.frames, none.voiced, none.hz, none.st], [1, 0, null, null]);
  assert.equal(percentile([1, 2, 3, 4], 50), 2.5);
  assert.equal(percentile([1, 2, 3, 4], 100), 4);
});

test("16-bit samples come back exactly from a browser's floats, scaled evenly or as Chromium scales them", () => {
  const all = Int16Array.from({ length: 65536 }, (_, i) => i - 32768);
  const even = Float32Array.from(all, (s) => s / 32768);
  const chromium = Float32Array.from(all, (s) => (s > 0 ? s / 32767 : s / 32768));
  assert.deepEqual(exactInt16(even), all);
  assert.deepEqual(exactInt16(chromium), all);
  assert.equal(exactInt16(Float32Array.from([0.1, -0.25, 0.3333])), null, "not 16-bit samples");
  assert.equal(exactInt16(Float32Array.from([0.5, 1.5])), null, "out of range");
});
