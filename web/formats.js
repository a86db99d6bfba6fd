// The contour files the page offers, written exactly as `korvel f0 --format tsv|csv|pitchtier` writes them.

// The shortest text that reads back as the same double, in the form C++'s std::to_chars gives:
// fixed or scientific notation, whichever is shorter (fixed on a tie), exponent of two digits at least.
export function formatNumber(value) {
  if (Number.isNaN(value)) return "nan";
  if (!Number.isFinite(value)) return value > 0 ? "inf" : "-inf";
  if (value === 0) return Object.is(value, -0) ? "-0" : "0";
  const [mantissa, exponentText] = value.toExponential().split("e");
  const exponent = Number(exponentText);
  const negative = mantissa.startsWith("-");
  const digits = mantissa.replace("-", "").replace(".", "");
  const sign = negative ? "-" : "";
  const scientific = sign + (digits.length > 1 ? `${digits[0]}.${digits.slice(1)}` : digits) + "e" +
    (exponent < 0 ? "-" : "+") + String(Math.abs(exponent)).padStart(2, "0");
  let fixed;
  if (exponent >= digits.length - 1) {
    fixed = digits + "0".repeat(exponent - digits.length + 1);
  } else if (exponent >= 0) {
    fixed = `${digits.slice(0, exponent + 1)}.${digits.slice(exponent + 1)}`;
  } else {
    fixed = `0.${"0".repeat(-exponent - 1)}${digits}`;
  }
  fixed = sign + fixed;
  return fixed.length <= scientific.length ? fixed : scientific;
}

function delimited(times, f0, separator) {
  let out = `time${separator}f0\n`;
  for (let i = 0; i < f0.length; ++i) out += `${formatNumber(times[i])}${separator}${formatNumber(f0[i])}\n`;
  return out;
}

export const tsv = (times, f0) => delimited(times, f0, "\t");
export const csv = (times, f0) => delimited(times, f0, ",");

// Praat's text serialisation of a PitchTier, voiced frames only; `duration` in seconds.
export function pitchTier(times, f0, duration) {
  let voiced = 0;
  for (const v of f0) voiced += v !== 0 ? 1 : 0;
  let out = 'File type = "ooTextFile"\nObject class = "PitchTier"\n\n';
  out += "xmin = 0 \n";
  out += `xmax = ${formatNumber(duration)} \n`;
  out += `points: size = ${voiced} \n`;
  let point = 0;
  for (let i = 0; i < f0.length; ++i) {
    if (f0[i] === 0) continue;
    out += `points [${++point}]:\n`;
    out += `    number = ${formatNumber(times[i])} \n`;
    out += `    value = ${formatNumber(f0[i])} \n`;
  }
  return out;
}
