// Reading a recording into samples: 16-bit PCM WAV here, everything else with the browser's decoder at
// the file's own rate where the page can read it from the header, so that nothing is resampled;
// 16-bit FLAC back to its exact integers.

function text(bytes, offset, length) {
  const end = Math.min(offset + length, bytes.byteLength);
  return offset < end ? String.fromCharCode(...new Uint8Array(bytes, offset, end - offset)) : "";
}

// The rate of the first MPEG audio frame (MP3), past an ID3v2 tag; 0 if there is none in the first
// 64 KiB after the tag.
function mpegRate(bytes) {
  const b = new Uint8Array(bytes);
  let offset = 0;
  if (text(bytes, 0, 3) === "ID3" && b.length >= 10) {
    const size = ((b[6] & 0x7f) << 21) | ((b[7] & 0x7f) << 14) | ((b[8] & 0x7f) << 7) | (b[9] & 0x7f);
    offset = 10 + size + (b[5] & 0x10 ? 10 : 0);
  }
  const RATES = [44100, 48000, 32000];
  const DIVISOR = { 3: 1, 2: 2, 0: 4 }; // MPEG-1, MPEG-2, MPEG-2.5
  for (let i = offset; i + 3 < b.length && i < offset + 65536; ++i) {
    if (b[i] !== 0xff || (b[i + 1] & 0xe0) !== 0xe0) continue;
    const version = (b[i + 1] >> 3) & 3, layer = (b[i + 1] >> 1) & 3, index = (b[i + 2] >> 2) & 3;
    const bitrate = b[i + 2] >> 4;
    if (version === 1 || layer === 0 || index === 3 || bitrate === 15) continue;
    return RATES[index] / DIVISOR[version];
  }
  return 0;
}

// The file's own sampling rate where its header says it (WAV, FLAC, Ogg Vorbis/Opus, MP3); 0 where
// the page cannot tell it (AAC/M4A, AIFF and others).
export function headerRate(bytes) {
  const view = new DataView(bytes);
  if (bytes.byteLength >= 12 && text(bytes, 0, 4) === "RIFF" && text(bytes, 8, 4) === "WAVE") {
    for (let offset = 12; offset + 16 <= bytes.byteLength;) {
      const size = view.getUint32(offset + 4, true);
      if (text(bytes, offset, 4) === "fmt ") return view.getUint32(offset + 12, true);
      offset += 8 + size + (size & 1);
    }
    return 0;
  }
  if (bytes.byteLength >= 42 && text(bytes, 0, 4) === "fLaC") {
    return (view.getUint8(18) << 12) | (view.getUint8(19) << 4) | (view.getUint8(20) >> 4);
  }
  if (bytes.byteLength >= 40 && text(bytes, 0, 4) === "OggS") {
    const head = text(bytes, 28, 8);
    if (head.startsWith("\u0001vorbis")) return view.getUint32(28 + 12, true);
    if (head === "OpusHead") return 48000;
    return 0;
  }
  return mpegRate(bytes);
}

// 16-bit PCM WAV is read here, not by the browser: its decoder may scale positive samples by
// 1/32767 (Chromium does), while the library, like the tool, takes 16-bit samples as s * 2^-15.
export function pcm16Wav(bytes) {
  const view = new DataView(bytes);
  if (bytes.byteLength < 12 || text(bytes, 0, 4) !== "RIFF" || text(bytes, 8, 4) !== "WAVE") return null;
  let format = null;
  for (let offset = 12; offset + 8 <= bytes.byteLength;) {
    const size = view.getUint32(offset + 4, true);
    const id = text(bytes, offset, 4);
    if (id === "fmt " && size >= 16) {
      let tag = view.getUint16(offset + 8, true);
      if (tag === 0xfffe && size >= 40) tag = view.getUint16(offset + 8 + 24, true);
      format = { tag, channels: view.getUint16(offset + 10, true), rate: view.getUint32(offset + 12, true),
        bits: view.getUint16(offset + 22, true) };
    } else if (id === "data" && format) {
      if (format.tag !== 1 || format.bits !== 16 || format.channels < 1) return null;
      const held = Math.min(size, bytes.byteLength - offset - 8);
      const frames = Math.floor(held / (2 * format.channels));
      const channels = Array.from({ length: format.channels }, () => new Int16Array(frames));
      for (let i = 0, p = offset + 8; i < frames; ++i) {
        for (let c = 0; c < format.channels; ++c, p += 2) channels[c][i] = view.getInt16(p, true);
      }
      // A file cut short is analysed as far as it goes, and says so (as the tool's --allow-truncated).
      const truncated = held < size ? { promised: size, held } : null;
      return { rate: format.rate, channels, resampled: false, truncated };
    }
    offset += 8 + size + (size & 1);
  }
  return null;
}

// The rate the browser decodes at when the page cannot read the file's own.
export const FALLBACK_RATE = 48000;

// Bits per sample of a FLAC file's stream, from its STREAMINFO block; 0 if it is not FLAC.
function flacBits(bytes) {
  if (bytes.byteLength < 42 || text(bytes, 0, 4) !== "fLaC") return 0;
  const b = new Uint8Array(bytes, 20, 2);
  return (((b[0] & 1) << 4) | (b[1] >> 4)) + 1;
}

// The 16-bit integers behind a browser's float samples of 16-bit data, or null if they are not such
// samples. Chromium hands out s / 32767 for s > 0 and s / 32768 otherwise, other decoders s / 32768;
// either way the integers come back exactly, and the contour is the one the tool computes of the
// file (which takes 16-bit samples as s * 2^-15), not that of a signal scaled unevenly.
export function exactInt16(x) {
  let even = true, uneven = true;
  for (let i = 0; i < x.length && (even || uneven); ++i) {
    const v = x[i];
    if (!(v >= -1 && v <= 1)) return null;
    const down = v * 32768;
    if (down !== Math.round(down)) even = false;
    if (v > 0) {
      const up = v * 32767;
      if (Math.abs(up - Math.round(up)) > 0.01) uneven = false; // float rounding: below 0.002
    } else if (down !== Math.round(down)) {
      uneven = false;
    }
  }
  if (!even && !uneven) return null;
  const out = new Int16Array(x.length);
  for (let i = 0; i < x.length; ++i) {
    const v = x[i];
    out[i] = Math.min(32767, Math.round(even || v <= 0 ? v * 32768 : v * 32767));
  }
  return out;
}

export async function decode(bytes) {
  const pcm = pcm16Wav(bytes);
  if (pcm) return pcm;
  const rate = headerRate(bytes);
  const usable = rate >= 3000 && rate <= 768000;
  const context = new OfflineAudioContext(1, 1, usable ? rate : FALLBACK_RATE);
  const audio = await context.decodeAudioData(bytes.slice(0));
  let channels = Array.from({ length: audio.numberOfChannels }, (_, c) => Float32Array.from(audio.getChannelData(c)));
  if (flacBits(bytes) === 16 && audio.sampleRate === rate) {
    const exact = channels.map(exactInt16);
    if (exact.every(Boolean)) channels = exact;
  }
  return { rate: audio.sampleRate, channels, resampled: !usable };
}

// One signal: the chosen channel as it is, or the average of all in float, summed in double as
// the tool mixes (16-bit samples taken as s / 32768 first).
export function mono(channels, choice) {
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

// Samples as floats in [-1, 1), for playback and drawing.
export function asFloat(samples) {
  return samples instanceof Int16Array ? Float32Array.from(samples, (s) => s / 32768) : samples;
}

// A 16-bit PCM WAV file of float samples (live input kept as a file).
export function wavBytes(samples, rate) {
  const bytes = new ArrayBuffer(44 + 2 * samples.length);
  const view = new DataView(bytes);
  const put = (offset, s) => [...s].forEach((c, i) => view.setUint8(offset + i, c.charCodeAt(0)));
  put(0, "RIFF");
  view.setUint32(4, 36 + 2 * samples.length, true);
  put(8, "WAVEfmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, 2 * rate, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  put(36, "data");
  view.setUint32(40, 2 * samples.length, true);
  for (let i = 0; i < samples.length; ++i) {
    view.setInt16(44 + 2 * i, Math.max(-32768, Math.min(32767, Math.round(samples[i] * 32768))), true);
  }
  return bytes;
}
