"""Compares the library's spectral envelope (CheapTrick) and aperiodicity (D4C) with the
independent Python reference, bin by bin, on generated signals with a noise floor.

The library is run through the dump tool named by KORVEL_SPECTRAL_DUMP (set by ctest).
"""

import os
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spectral_reference as ref  # noqa: E402

DUMP = os.environ.get("KORVEL_SPECTRAL_DUMP")
RTOL = 1e-9
FRAME_PERIOD = 0.005

# Condition-aware tolerance. Some frames depend strongly on how the elementary functions round: a frame
# past the end of the signal holds one repeated sample plus the estimators' 1e-12 noise, and removing
# the mean cancels all but that noise. There another math library (Windows), or numpy with other
# vector kernels, moves the result by far more than RTOL. Where a frame differs by more than RTOL, the
# reference is computed again with every elementary result moved by up to MOVED_ULPS units in the last
# place (twice, with other moves); the frame may then differ from the reference by CONDITION_MARGIN
# times the largest relative change those moves caused in it, and never by less than RTOL.
MOVED_ULPS = 4
CONDITION_MARGIN = 100.0

pytestmark = pytest.mark.skipif(not DUMP, reason="KORVEL_SPECTRAL_DUMP is not set")


# ---------------------------------------------------------------------------------------------
# Signals


def formant_gain(f):
    """Amplitude response of a simple three-formant filter (resonance curves plus a floor)."""
    f = np.asarray(f, dtype=float)
    return (1.0 / (1.0 + ((f - 650.0) / 120.0) ** 2) + 0.6 / (1.0 + ((f - 1150.0) / 160.0) ** 2)
            + 0.25 / (1.0 + ((f - 2700.0) / 250.0) ** 2) + 0.08 / (1.0 + ((f - 3600.0) / 300.0) ** 2)
            + 0.003)


def harmonic_tone(fs, seconds, f0_of_t, top=None):
    """Harmonics of the F0 track f0_of_t (Hz per sample) up to `top` Hz, shaped by the formants."""
    n = int(round(fs * seconds))
    f0 = f0_of_t(np.arange(n) / fs)
    phase = 2.0 * np.pi * np.cumsum(f0) / fs
    top = 0.45 * fs if top is None else top
    x = np.zeros(n)
    k = 1
    while k * np.min(f0) < top:
        fk = k * f0
        x += np.where(fk < top, formant_gain(fk), 0.0) * np.sin(k * phase + 0.37 * k * k)
        k += 1
    return x


def with_noise_floor(x, db, seed):
    rms = np.sqrt(np.mean(x * x))
    return x + rms * 10.0 ** (db / 20.0) * np.random.default_rng(seed).standard_normal(len(x))


def make_signal(kind, fs, seconds, seed):
    if kind == "steady":
        x = harmonic_tone(fs, seconds, lambda t: np.full(len(t), 180.0))
        return with_noise_floor(x, -50.0, seed), (lambda t: np.full(len(t), 180.0))
    if kind == "glide":
        track = lambda t: 110.0 + 150.0 * t / seconds  # noqa: E731
        x = harmonic_tone(fs, seconds, track)
        return with_noise_floor(x, -40.0, seed), track
    if kind == "voiced_unvoiced":
        x = harmonic_tone(fs, seconds, lambda t: np.full(len(t), 140.0))
        half = len(x) // 2
        noise = np.random.default_rng(seed + 100).standard_normal(len(x)) * 0.3
        x[half:] = noise[half:]
        x[:half] += 0.05 * noise[:half]
        track = lambda t: np.where(t < seconds / 2, 140.0, 0.0)  # noqa: E731
        return with_noise_floor(x, -60.0, seed), track
    if kind == "gap":
        # a tone with a stretch of digital silence, where the estimators' tiny noise is all there is
        x = with_noise_floor(harmonic_tone(fs, seconds, lambda t: np.full(len(t), 160.0)), -50.0, seed)
        x[int(fs * seconds * 0.35):int(fs * seconds * 0.75)] = 0.0
        return x, (lambda t: np.full(len(t), 160.0))
    if kind == "noise":
        x = np.random.default_rng(seed).standard_normal(int(round(fs * seconds)))
        return x, (lambda t: np.full(len(t), 150.0))
    raise ValueError(kind)


def make_contour(fs, seconds, track, cheaptrick_size):
    """Frames every 5 ms from time 0 to past the end, F0 from the track with special frames:
    unvoiced frames, F0 at / just above / below the envelope's effective floor, 30, 40, 45 and
    47 Hz (the aperiodicity estimator's floors), a high F0, and a frame before the start."""
    times = np.arange(int((seconds + 0.02) / FRAME_PERIOD) + 1) * FRAME_PERIOD
    times = np.append(times, -0.004)
    f0 = np.array(track(np.clip(times, 0.0, seconds)), dtype=float)
    f0[np.arange(len(f0)) % 9 == 4] = 0.0
    floor = ref.effective_f0_floor(fs, cheaptrick_size)
    specials = [floor, floor * (1.0 + 1e-12), np.nextafter(floor, 0.0), 40.0, 30.0, 45.0, 47.0,
                np.nextafter(47.0, 0.0), 40.5, 520.0, floor + 5.0]
    positions = np.linspace(3, len(f0) - 6, len(specials)).astype(int)
    f0[positions] = specials
    return times, f0


# ---------------------------------------------------------------------------------------------
# Running both sides


def run_library(tmp_path, x, fs, times, f0, ops):
    paths = {name: str(tmp_path / (name + ".f64")) for name in ("x", "t", "f0", "out")}
    np.asarray(x, dtype="<f8").tofile(paths["x"])
    np.asarray(times, dtype="<f8").tofile(paths["t"])
    np.asarray(f0, dtype="<f8").tofile(paths["f0"])
    args = []
    for op in ops:
        if op[0] == "ct":
            args.append("ct:%s:%d" % (float(op[1]).hex(), op[2]))
        else:
            args.append("d4c:%d:%s" % (op[1], float(op[2]).hex()))
    subprocess.run([DUMP, "run", paths["x"], str(fs), paths["t"], paths["f0"], paths["out"]] + args,
                   check=True)
    flat = np.fromfile(paths["out"], dtype="<f8")
    blocks, start = [], 0
    for op in ops:
        width = op[2] // 2 + 1 if op[0] == "ct" else op[1] // 2 + 1
        blocks.append(flat[start:start + len(f0) * width].reshape(len(f0), width))
        start += len(f0) * width
    assert start == len(flat)
    return blocks


def run_reference(x, fs, times, f0, op):
    if op[0] == "ct":
        return ref.cheaptrick(x, fs, times, f0, q1=op[1], fft_size=op[2])
    return ref.d4c(x, fs, times, f0, op[1], threshold=op[2])


def moved_references(x, fs, times, f0, op):
    """The reference computed with its elementary results moved (see MOVED_ULPS), two ways."""
    def compute():
        out = []
        for seed in (1, 2):
            with ref.rounding_moved(MOVED_ULPS, seed):
                out.append(run_reference(x, fs, times, f0, op))
        return out
    return compute


def allowed_relative_difference(reference, moved):
    """Per frame: RTOL, or CONDITION_MARGIN times the frame's largest relative change under the moves."""
    with np.errstate(divide="ignore", invalid="ignore"):
        change = np.max([np.nan_to_num(np.abs(m - reference) / np.abs(reference)) for m in moved], axis=0)
    return np.maximum(RTOL, CONDITION_MARGIN * np.max(change, axis=1))


def assert_rows_close(library, reference, label, moved=None):
    """Every bin within RTOL relative; where that fails and `moved` (a function returning moved
    references) is given, within the frame's condition-aware tolerance."""
    assert library.shape == reference.shape, label
    with np.errstate(divide="ignore", invalid="ignore"):
        relative = np.abs(library - reference) / np.abs(reference)
    allowed = np.full(len(reference), RTOL)
    bad = ~(np.abs(library - reference) <= RTOL * np.abs(reference))
    if np.any(bad) and moved is not None:
        allowed = allowed_relative_difference(reference, moved())
        bad = ~(np.abs(library - reference) <= allowed[:, None] * np.abs(reference))
    if np.any(bad):
        frame, k = np.argwhere(bad)[0]
        pytest.fail("%s: %d bins in %d frames differ; first frame %d bin %d: library %r, reference "
                    "%r; relative difference %g where %g is allowed; worst relative difference %g"
                    % (label, bad.sum(), np.any(bad, axis=1).sum(), frame, k, library[frame, k],
                       reference[frame, k], relative[frame, k], allowed[frame], np.nanmax(relative)))


# (signal kind, rate, seconds, operations): ("ct", q1, fft_size) or ("d4c", fft_size, threshold);
# fft_size None means the default (the envelope size for the 71 Hz floor, the analysis size for
# the aperiodicity).
CASES = [
    ("steady", 8000, 0.4, [("ct", -0.15, None), ("ct", 0.0, None), ("d4c", None, 0.85), ("d4c", 512, 0.5)]),
    ("voiced_unvoiced", 8000, 0.3, [("ct", -0.09, None), ("d4c", None, 0.85)]),
    ("voiced_unvoiced", 11025, 0.4, [("d4c", None, 0.85), ("d4c", 2048, 0.5)]),
    ("noise", 11025, 0.3, [("d4c", None, 0.5)]),
    ("steady", 16000, 0.4, [("ct", -0.15, None), ("ct", 0.0, None), ("ct", -0.09, None),
                            ("d4c", None, 0.85), ("d4c", 1024, 0.5), ("d4c", None, 1.0)]),
    ("glide", 16000, 0.5, [("ct", -0.09, 2048), ("ct", -0.15, None), ("d4c", None, 0.85)]),
    ("noise", 16000, 0.3, [("ct", -0.15, None), ("d4c", None, 0.5), ("d4c", 1024, 0.85)]),
    ("gap", 16000, 0.4, [("ct", -0.15, None), ("d4c", None, 0.85), ("d4c", None, 0.45)]),
    ("glide", 22050, 0.4, [("ct", -0.15, None), ("ct", 0.0, 4096), ("d4c", None, 0.85),
                           ("d4c", 1024, 1.0)]),
    ("voiced_unvoiced", 22050, 0.4, [("ct", -0.09, None), ("d4c", None, 0.5)]),
    ("voiced_unvoiced", 44100, 0.4, [("ct", 0.0, None), ("ct", -0.15, None), ("d4c", None, 0.85),
                                     ("d4c", 2048, 0.5)]),
    ("steady", 44100, 0.3, [("ct", -0.09, None), ("d4c", None, 0.85), ("d4c", 1000, 0.85)]),
    ("gap", 44100, 0.4, [("ct", 0.0, None), ("d4c", None, 0.45)]),
    ("glide", 48000, 0.3, [("ct", -0.15, None), ("d4c", None, 0.85), ("d4c", 2048, 0.5)]),
    ("noise", 48000, 0.3, [("ct", -0.09, None), ("d4c", None, 0.5), ("d4c", 2048, 1.0)]),
]


def resolve(op, fs):
    if op[0] == "ct":
        return ("ct", op[1], op[2] or ref.get_fft_size_for_cheaptrick(fs, 71.0))
    return ("d4c", op[1] or ref.d4c_derived(fs)["N"], op[2])


@pytest.mark.parametrize("kind,fs,seconds,ops", CASES,
                         ids=["%s-%d" % (c[0], c[1]) for c in CASES])
def test_library_matches_reference(tmp_path, kind, fs, seconds, ops):
    x, track = make_signal(kind, fs, seconds, seed=fs % 997 + len(kind))
    ops = [resolve(op, fs) for op in ops]
    times, f0 = make_contour(fs, seconds, track, ref.get_fft_size_for_cheaptrick(fs, 71.0))
    library = run_library(tmp_path, x, fs, times, f0, ops)
    for op, rows in zip(ops, library):
        expected = run_reference(x, fs, times, f0, op)
        assert_rows_close(rows, expected, "%s %s at %d Hz, %r" % (kind, op[0], fs, op),
                          moved_references(x, fs, times, f0, op))
        if op[0] == "d4c" and op[2] < 1.0 and kind != "noise":
            # the comparison covers analysed rows, not only the 0.999999999999 ones
            assert np.any(np.abs(expected[:, 0] - 0.001) < 1e-15)


@pytest.mark.parametrize("kind,fs", [("steady", 8000), ("voiced_unvoiced", 11025), ("noise", 11025),
                                     ("gap", 16000), ("voiced_unvoiced", 22050), ("glide", 48000)])
def test_voicing_scores_agree(tmp_path, kind, fs):
    """Pins the library's voicing score of chosen frames to the reference's within 1e-9 relative:
    with the threshold just below a frame's score the frame is analysed, just above it is not. The
    chosen frames are well-conditioned ones; a frame whose score is ill-conditioned (see MOVED_ULPS)
    may go either way only for a threshold within its condition-aware tolerance of its score."""
    seconds = 0.3
    x, track = make_signal(kind, fs, seconds, seed=11)
    times, f0 = make_contour(fs, seconds, track, ref.get_fft_size_for_cheaptrick(fs, 71.0))
    scores = ref.d4c_voicing_scores(x, fs, times, f0)
    moved = []
    for seed in (1, 2):
        with ref.rounding_moved(MOVED_ULPS, seed):
            moved.append(ref.d4c_voicing_scores(x, fs, times, f0))
    allowed = allowed_relative_difference(scores[:, None], [m[:, None] for m in moved])
    assert np.all(times[allowed > RTOL] > seconds), "an ill-conditioned score inside the signal"
    voiced = np.unique(scores[(f0 != 0.0) & (allowed == RTOL)])
    chosen = voiced[np.linspace(0, len(voiced) - 1, min(6, len(voiced))).astype(int)]
    thresholds = [s * (1.0 + sign * RTOL) for s in chosen for sign in (-1.0, 1.0)]
    for s in chosen:  # no frame with another score may sit as close to a threshold
        near = np.abs(scores - s) < 3.0 * RTOL * s
        assert np.all(scores[near] == s)
    blocks = run_library(tmp_path, x, fs, times, f0, [("d4c", 16, t) for t in thresholds])
    for t, rows in zip(thresholds, blocks):
        analysed = rows[:, 0] != 0.999999999999
        expected = (f0 != 0.0) & (scores > t)
        decided = (f0 == 0.0) | (np.abs(scores - t) > allowed * np.abs(scores))
        assert np.array_equal(analysed[decided], expected[decided]), \
            (t, np.flatnonzero(decided & (analysed != expected)))
        assert np.all(rows[analysed, 0] == pytest.approx(0.001, rel=1e-12))


def test_cheaptrick_fft_sizes_agree():
    for fs in (8000, 11025, 16000, 22050, 44100, 48000, 96000):
        for floor in (71.0, 40.0, 100.0):
            out = subprocess.run([DUMP, "fftsize", str(fs), float(floor).hex()], check=True,
                                 capture_output=True, text=True).stdout
            assert int(out) == ref.get_fft_size_for_cheaptrick(fs, floor), (fs, floor)


def test_repeated_runs_are_bit_identical(tmp_path):
    fs, seconds = 16000, 0.3
    x, track = make_signal("voiced_unvoiced", fs, seconds, seed=3)
    times, f0 = make_contour(fs, seconds, track, 1024)
    ops = [("ct", -0.15, 1024), ("d4c", 2048, 0.85), ("ct", -0.15, 1024), ("ct", 0.0, 2048),
           ("d4c", 2048, 0.85), ("d4c", 1024, 0.5), ("ct", -0.15, 1024), ("d4c", 2048, 0.85)]
    blocks = run_library(tmp_path, x, fs, times, f0, ops)
    for i in (2, 6):
        assert np.array_equal(blocks[i], blocks[0])
    for i in (4, 7):
        assert np.array_equal(blocks[i], blocks[1])
    assert np.all(blocks[1][:, 0] == 0.999999999999) is np.False_  # some frames were analysed
    assert_rows_close(blocks[0], ref.cheaptrick(x, fs, times, f0, q1=-0.15, fft_size=1024), "ct",
                      moved_references(x, fs, times, f0, ("ct", -0.15, 1024)))
    assert_rows_close(blocks[1], ref.d4c(x, fs, times, f0, 2048, threshold=0.85), "d4c",
                      moved_references(x, fs, times, f0, ("d4c", 2048, 0.85)))


def test_noise_free_harmonic_aperiodicity_is_sound(tmp_path):
    """Harmonics of 150 Hz up to 3.5 kHz with no noise floor: the smoothed power spectrum reaches
    exactly 0 at high frequencies; the library's rows must stay finite, in (0, 1], and the bands of
    a periodic frame must not all come out as 0 dB."""
    fs, seconds = 44100, 0.3
    t = np.arange(int(fs * seconds)) / fs
    x = sum(np.sin(2.0 * np.pi * 150.0 * k * t + 0.5 * k) / k for k in range(1, 24))
    times = np.arange(0.0, seconds + 0.0101, FRAME_PERIOD)
    f0 = np.full(len(times), 150.0)
    for fft_size in (4096, 2048):
        rows = run_library(tmp_path, x, fs, times, f0, [("d4c", fft_size, 0.85)])[0]
        assert np.all(np.isfinite(rows))
        assert np.all(rows > 0.0) and np.all(rows <= 1.0)
        analysed = rows[:, 0] < 0.5
        assert analysed.sum() >= len(times) - 2
        freqs = np.arange(fft_size // 2 + 1) * fs / fft_size
        inner = (freqs > 3000.0) & (freqs < 15000.0)
        periodic = [i for i in range(len(times)) if analysed[i] and 0.05 <= times[i] <= seconds - 0.05]
        assert periodic
        for i in periodic:
            assert np.min(rows[i, inner]) < 0.999, "all bands at 0 dB in frame %d" % i


def test_empty_contour(tmp_path):
    x, _ = make_signal("steady", 16000, 0.3, seed=5)
    empty = np.zeros(0)
    blocks = run_library(tmp_path, x, 16000, empty, empty, [("ct", -0.15, 1024), ("d4c", 2048, 0.85)])
    assert [b.shape for b in blocks] == [(0, 513), (0, 1025)]
    assert ref.cheaptrick(x, 16000, empty, empty).shape == (0, 513)
    assert ref.d4c(x, 16000, empty, empty, 2048).shape == (0, 1025)
