"""Frame-by-frame comparison of the library's F0 path with the independent reference computation.

The library is driven through a small dump program (its path in KORVEL_F0_DUMP) that writes the
contour as raw float64. Every frame must agree in voicing, and voiced values to 1e-9 relative. The
raw contour (before refinement) is compared separately from the refined one, so that a failure
names the stage that differs.
"""

import functools
import math
import os
import subprocess
import sys
import tempfile

import pytest

np = pytest.importorskip("numpy", reason="the reference computation needs numpy in /usr/bin/python3")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import f0_reference as ref  # noqa: E402

DUMP = os.environ.get("KORVEL_F0_DUMP")
RELATIVE_TOLERANCE = 1e-9

RATES = [8000, 16000, 22050, 44100, 48000]
SIGNALS = ["tone", "glide", "vibrato", "high_vibrato", "voiced_gap", "silence", "dc_offset", "dc_only", "noise",
           "clipped", "short_30ms", "empty"]
FORMATS = ["int16", "float32"]


def duration_for(rate):
    return 1.0 if rate <= 22050 else 0.5


def harmonic(phase, harmonics=6):
    return sum(np.sin(h * phase + 0.4 * h) / h for h in range(1, harmonics + 1))


@functools.lru_cache(maxsize=None)
def make_signal(name, rate):
    """A generated test signal in [-1, 1) as float64. The F0 values are chosen away from round ratios to
    the rates, so that no frame sits on a rounding threshold of the refiner's window or bin sizes."""
    seconds = duration_for(rate)
    if name == "empty":
        return np.zeros(0)
    if name == "short_30ms":
        seconds = 0.03
    if name == "short_25ms_high":
        seconds = 0.025
    n = int(round(seconds * rate))
    t = np.arange(n) / rate
    if name in ("tone", "short_30ms"):
        x = 0.35 * harmonic(2 * math.pi * 157.3 * t)
    elif name == "high_tone":
        x = 0.35 * harmonic(2 * math.pi * 681.3 * t, harmonics=3)
    elif name == "short_25ms_high":
        x = 0.35 * harmonic(2 * math.pi * 603.7 * t, harmonics=3)
    elif name == "high_vibrato":
        # Near a twelfth of 8000 Hz: the refiner's upper harmonics fall beyond the Nyquist bin there.
        x = 0.35 * harmonic(2 * math.pi * 655.0 * t - (20.0 / 4.5) * np.cos(2 * math.pi * 4.5 * t), harmonics=3)
    elif name == "glide":
        f_start, f_end = 110.0, 330.0
        k = math.log(f_end / f_start) / seconds
        x = 0.35 * harmonic(2 * math.pi * f_start * (np.exp(k * t) - 1.0) / k)
    elif name == "vibrato":
        x = 0.35 * harmonic(2 * math.pi * 220.0 * t - (12.0 / 5.5) * np.cos(2 * math.pi * 5.5 * t))
    elif name == "voiced_gap":
        rng = np.random.default_rng(7)
        first = t < 0.4 * seconds
        last = t >= 0.6 * seconds
        x = np.where(first, 0.35 * harmonic(2 * math.pi * 131.7 * t), 0.0)
        x = x + np.where(last, 0.3 * harmonic(2 * math.pi * 243.1 * t), 0.0)
        x = x + np.where(~first & ~last, 0.02 * rng.standard_normal(n), 0.0)
    elif name == "silence":
        x = np.zeros(n)
    elif name == "dc_offset":
        x = 0.3 + 0.3 * harmonic(2 * math.pi * 186.9 * t)
    elif name == "dc_only":
        # After the mean removal and the low-cut filter only the ends carry signal; the middle of every
        # band is rounding noise, which must not become a voiced contour in either computation.
        x = np.full(n, 0.3)
    elif name == "noise":
        x = 0.25 * np.random.default_rng(11).standard_normal(n)
    elif name == "clipped":
        # Overdriven: the 16-bit form holds both full-scale values.
        return np.clip(2.5 * harmonic(2 * math.pi * 173.9 * t), -1.0, 32767.0 / 32768.0)
    else:
        raise ValueError(name)
    return np.clip(x, -0.99, 0.99)


def encoded(name, rate, fmt):
    """(raw bytes for the library, the samples as the library sees them in double)."""
    x = make_signal(name, rate)
    if fmt == "int16":
        s = np.clip(np.round(x * 32768.0), -32768, 32767).astype("<i2")
        return s.tobytes(), ref.int16_to_double(s)
    s = x.astype("<f4")
    return s.tobytes(), ref.float_to_double(s)


def run_library(mode, fmt, rate, data, options=None, contour=None):
    if not DUMP:
        pytest.skip("KORVEL_F0_DUMP does not name the dump program (run this test through ctest)")
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "in.raw")
        target = os.path.join(tmp, "out.raw")
        with open(source, "wb") as f:
            f.write(data)
        command = [DUMP, mode, fmt, str(rate), source, target]
        if options is not None:
            command += [repr(float(options["frame_period"])), repr(float(options["f0_floor"])),
                        repr(float(options["f0_ceil"])), repr(float(options["channels_in_octave"])),
                        str(int(options["speed"])), repr(float(options["allowed_range"]))]
        if contour is not None:
            contour_file = os.path.join(tmp, "contour.raw")
            np.concatenate(contour).astype("<f8").tofile(contour_file)
            command.append(contour_file)
        done = subprocess.run(command, capture_output=True, text=True)
        assert done.returncode == 0, f"{' '.join(command)} failed: {done.stderr}"
        return np.fromfile(target, dtype="<f8")


def compare(stage, expected, actual, context):
    assert len(actual) == len(expected), \
        f"{stage}: {len(actual)} frames from the library, {len(expected)} from the reference ({context})"
    problems = []
    for i, (e, a) in enumerate(zip(expected.tolist(), actual.tolist())):
        if (e == 0.0) != (a == 0.0):
            problems.append(f"frame {i}: voicing differs, reference {e!r}, library {a!r}")
        elif e != a and not abs(e - a) <= RELATIVE_TOLERANCE * max(abs(e), abs(a)):
            problems.append(f"frame {i}: reference {e!r}, library {a!r}, relative {abs(e - a) / abs(e):.3g}")
    assert not problems, f"{stage} differs in {len(problems)} of {len(expected)} frames ({context}):\n" + \
        "\n".join(problems[:12])


DEFAULT_OPTIONS = dict(frame_period=5.0, f0_floor=71.0, f0_ceil=800.0, channels_in_octave=2.0, speed=1,
                       allowed_range=0.1)


@functools.lru_cache(maxsize=None)
def reference_contours(name, rate, fmt, option_items=None):
    options = dict(option_items) if option_items else DEFAULT_OPTIONS
    _, x = encoded(name, rate, fmt)
    positions, raw = ref.dio(x, rate, **options)
    refined = ref.stonemask(x, rate, positions, raw)
    return positions, raw, refined


CASES = [(name, rate, fmt) for rate in RATES for name in SIGNALS for fmt in FORMATS]


def case_id(case):
    return "-".join(str(v) for v in case)


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_raw_contour(case):
    name, rate, fmt = case
    data, _ = encoded(name, rate, fmt)
    positions, raw, _ = reference_contours(name, rate, fmt)
    out = run_library("dio", fmt, rate, data)
    frames = len(out) // 2
    context = f"{name}, {rate} Hz, {fmt}; reproduce: {DUMP} dio {fmt} {rate} IN OUT"
    compare("raw contour (dio)", raw, out[:frames], context)
    assert np.array_equal(out[frames:], positions), f"frame times differ ({context})"


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_refined_contour_of_analysis(case):
    name, rate, fmt = case
    data, _ = encoded(name, rate, fmt)
    if fmt == "int16":
        expected = ref.analysis_f0_int16(np.frombuffer(data, dtype="<i2"), rate)
    else:
        expected = ref.analysis_f0_float(np.frombuffer(data, dtype="<f4"), rate)
    out = run_library("analysis", fmt, rate, data)
    compare("refined contour (Analysis::F0)", expected, out,
            f"{name}, {rate} Hz, {fmt}; reproduce: {DUMP} analysis {fmt} {rate} IN OUT")


OPTION_SETS = {
    "speed2": dict(DEFAULT_OPTIONS, speed=2),
    "speed5": dict(DEFAULT_OPTIONS, speed=5),
    "speed12": dict(DEFAULT_OPTIONS, speed=12),
    "period1": dict(DEFAULT_OPTIONS, frame_period=1.0),
    "period10": dict(DEFAULT_OPTIONS, frame_period=10.0),
    "floor50_ceil500": dict(DEFAULT_OPTIONS, f0_floor=50.0, f0_ceil=500.0),
    "channels3": dict(DEFAULT_OPTIONS, channels_in_octave=3.0),
    "range0.2": dict(DEFAULT_OPTIONS, allowed_range=0.2),
    # A transform no longer than the low-cut filter, with enough frames for the repair to run.
    "floor400_period0.5": dict(DEFAULT_OPTIONS, frame_period=0.5, f0_floor=400.0),
}

OPTION_CASES = [(option, name, rate) for option in OPTION_SETS
                for name, rate in (("glide", 16000), ("voiced_gap", 22050), ("vibrato", 8000))]
OPTION_CASES += [("period1", "short_30ms", 16000), ("speed2", "short_30ms", 16000),
                 ("floor400_period0.5", "short_25ms_high", 16000), ("floor400_period0.5", "short_25ms_high", 8000),
                 ("speed12", "tone", 44100), ("speed5", "noise", 8000)]


@pytest.mark.parametrize("stage", ["dio", "dio+stonemask"])
@pytest.mark.parametrize("case", OPTION_CASES, ids=case_id)
def test_contour_with_options(case, stage):
    option, name, rate = case
    options = OPTION_SETS[option]
    fmt = "float32"
    data, _ = encoded(name, rate, fmt)
    positions, raw, refined = reference_contours(name, rate, fmt, tuple(sorted(options.items())))
    out = run_library(stage, fmt, rate, data, options)
    frames = len(out) // 2
    values = " ".join(str(options[k]) for k in ("frame_period", "f0_floor", "f0_ceil", "channels_in_octave",
                                                "speed", "allowed_range"))
    context = f"{name}, {rate} Hz, {option}; reproduce: {DUMP} {stage} {fmt} {rate} IN OUT {values}"
    label = "raw contour (dio)" if stage == "dio" else "refined contour (dio+stonemask)"
    compare(label, raw if stage == "dio" else refined, out[:frames], context)
    assert np.array_equal(out[frames:], positions), f"frame times differ ({context})"


def test_the_signals_exercise_both_voicing_states():
    """Guards the strength of the comparison: the generated signals must give voiced frames."""
    _, raw, refined = reference_contours("voiced_gap", 16000, "int16")
    voiced = np.count_nonzero(refined)
    assert 0.5 * len(refined) < voiced < 0.9 * len(refined)
    assert np.count_nonzero(raw[80:120]) == 0
    _, _, refined = reference_contours("tone", 8000, "float32")
    assert np.count_nonzero(refined) > 0.9 * len(refined)
    assert abs(np.median(refined[refined > 0]) - 157.3) < 0.5


REFINER_SIGNALS = ["tone", "high_tone", "glide", "noise", "silence", "short_30ms", "empty"]


def refiner_inputs(name, rate):
    """Frame times in and around the signal, each with F0 values across and beyond the usable range
    (finite ones: the refiner refuses NaN and infinite F0 with the frame's index)."""
    seconds = len(make_signal(name, rate)) / rate
    times = [-0.004, 0.0, 0.0123, seconds * 0.5 + 0.0007, seconds - 0.002, seconds, seconds + 0.003]
    values = [0.0, -5.0, 40.0, 40.000001, 71.3, 123.4, 157.0, 190.0, 250.0, 333.3, 500.0, 640.0, 655.0, 666.0,
              rate / 12.0, rate / 12.0 + 0.5, 1e300]
    positions = np.array([t for t in times for _ in values])
    f0 = np.array([v for _ in times for v in values])
    return positions, f0


@pytest.mark.parametrize("case", [(name, rate) for rate in RATES for name in REFINER_SIGNALS], ids=case_id)
def test_refiner_on_given_contours(case):
    name, rate = case
    fmt = "float32"
    data, x = encoded(name, rate, fmt)
    positions, f0 = refiner_inputs(name, rate)
    out = run_library("stonemask", fmt, rate, data, contour=(positions, f0))
    compare("refined contour (stonemask on a given contour)", ref.stonemask(x, rate, positions, f0), out,
            f"{name}, {rate} Hz; reproduce: {DUMP} stonemask {fmt} {rate} IN OUT CONTOUR")


def library_statistics(data):
    if not DUMP:
        pytest.skip("KORVEL_F0_DUMP does not name the dump program (run this test through ctest)")
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "in.raw")
        target = os.path.join(tmp, "out.raw")
        np.asarray(data, dtype="<f8").tofile(source)
        done = subprocess.run([DUMP, "statistics", source, target], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return np.fromfile(target, dtype="<f8")


def same_value(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b or abs(a - b) <= RELATIVE_TOLERANCE * max(abs(a), abs(b))


@pytest.mark.parametrize("data", [[], [0.0, 0.0], [0.0, 100.0, 0.0, 200.0], [100.0, 100.0, 0.0], [1.0, 2.0, 6.0],
                                  [-0.0, 5.0, 1e-300], [math.nan, 1.0], "voiced_gap", "glide", "noise"],
                         ids=lambda d: d if isinstance(d, str) else repr(d))
def test_statistics(data):
    if isinstance(data, str):
        data = reference_contours(data, 16000, "int16")[2]
    data = np.asarray(data, dtype=np.float64)
    expected_mean = ref.mean(data)
    expected = [expected_mean, ref.skewness(data, expected_mean)]
    actual = library_statistics(data)
    assert len(actual) == 2
    assert same_value(expected[0], actual[0]) and same_value(expected[1], actual[1]), \
        f"Mean/Skewness: reference {expected}, library {list(actual)} for {list(data)[:8]}..."
