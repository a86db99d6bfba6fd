// Statistics of a stretch of a contour, counted as `korvel stats --start --end` counts them: the
// frames with start <= t < end, their voiced values in Hz and in semitones re 100 Hz; population sd,
// the median of an even count the mean of the middle two.

export const REFERENCE_HZ = 100;

export const semitones = (hz) => 12 * Math.log2(hz / REFERENCE_HZ);

function median(sorted) {
  const n = sorted.length;
  return n % 2 === 1 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

function spread(values, mean) {
  const sorted = Float64Array.from(values).sort();
  let squares = 0;
  for (const v of sorted) squares += (v - mean) * (v - mean);
  return { mean, median: median(sorted), sd: Math.sqrt(squares / sorted.length), min: sorted[0], max: sorted.at(-1) };
}

// `hzMean` computes the Hz mean as the library does (the module's `mean`), so that the figure is the
// tool's to the last digit.
export function describe(times, f0, start, end, hzMean) {
  const voiced = [];
  let frames = 0;
  for (let i = 0; i < f0.length; ++i) {
    if (times[i] >= start && times[i] < end) {
      ++frames;
      if (f0[i] !== 0) voiced.push(f0[i]);
    }
  }
  if (voiced.length === 0) return { start, end, frames, voiced: 0, hz: null, st: null };
  const st = voiced.map(semitones);
  const stMean = st.reduce((a, b) => a + b, 0) / st.length;
  return { start, end, frames, voiced: voiced.length, hz: spread(voiced, hzMean(voiced)), st: spread(st, stMean) };
}

// Linear interpolation between the closest ranks of sorted values, as numpy's percentile.
export function percentile(sorted, p) {
  const position = p / 100 * (sorted.length - 1);
  const below = Math.floor(position);
  const above = Math.min(below + 1, sorted.length - 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (position - below);
}
