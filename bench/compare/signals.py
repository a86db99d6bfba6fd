"""Deterministic speech-like test signals with a known F0 and voicing flag per 5 ms frame.

A signal is a sequence of phrases. Each phrase is a run of voiced syllables whose F0 falls over the
phrase (declination), rises and falls on accented syllables, and carries vibrato and jitter. The
voiced source is a glottal-flow-derivative pulse train (a Rosenberg pulse per period, so many
harmonics with a falling spectral tilt) shaped by two formant resonances that change from syllable
to syllable. Syllables are separated by unvoiced gaps: a low noise floor, sometimes with a
fricative-like noise burst; phrases by longer pauses. Everything is drawn from seeded generators,
and the event plan (times, F0, formants) depends only on the seed, so the 16 kHz and 48 kHz
versions of a signal share one reference track.

Beside these signals (kind `noise`: a noise floor near -70 dBFS in every pause) come kinds with exact
digital silence, as real recordings have it: `zeros` (the same signal, every sample that no syllable,
ring-down tail or noise burst touches set to exactly 0), `dc` (`zeros` plus a constant offset),
`gated` (the `noise` signal through a noise gate) and `espeak` (speech from espeak-ng, several voices
per file), each also with a fixed one-LSB dither (`KIND+dither`), which removes the exact constants
and nothing else.
"""

import shutil
import subprocess
import tempfile
import wave
from pathlib import Path

import numpy as np

FRAME = 0.005  # reference frame period, s
NOISE_FLOOR = 3e-4  # amplitude of the background noise (about -70 dBFS)
DC_OFFSET = 0.05  # the offset of kind `dc`, in full scale
GATE_WINDOW = 0.015  # the noise gate's RMS window, s (centred)
GATE_THRESHOLD_DB = -50.0  # the gate closes where that RMS is below this level, dBFS
BENCH_KINDS = ("noise", "zeros", "dc", "gated")  # made from the event plan, with its reference track


def _plan(seconds, seed):
    """Voiced syllables as (start, end, f0 breakpoints, formants, gain) and noise bursts as (start, end, gain)."""
    rng = np.random.default_rng(seed)
    syllables, bursts = [], []
    t = 0.05 + 0.1 * rng.random()
    while t < seconds:
        # A phrase of 1 .. 3.5 s from a speaker-like base F0, falling by 10 .. 25 % over the phrase.
        base = float(np.exp(rng.uniform(np.log(85.0), np.log(260.0))))
        phrase_len = rng.uniform(1.0, 3.5)
        fall = rng.uniform(0.10, 0.25)
        phrase_start = t
        while t < min(phrase_start + phrase_len, seconds):
            length = rng.uniform(0.10, 0.32)
            u0 = (t - phrase_start) / phrase_len
            u1 = (t + length - phrase_start) / phrase_len
            accent = rng.uniform(0.0, 0.25) if rng.random() < 0.4 else 0.0
            f_start = base * (1.0 - fall * u0)
            f_end = base * (1.0 - fall * u1) * rng.uniform(0.92, 1.05)
            formants = (rng.uniform(300, 850), rng.uniform(900, 2300))
            gain = rng.uniform(0.35, 1.0)
            syllables.append((t, t + length, f_start, f_end, accent, formants, gain))
            t += length
            # A gap of 30 .. 130 ms, half of them with a noise burst.
            gap = rng.uniform(0.03, 0.13)
            if rng.random() < 0.5:
                bursts.append((t + 0.15 * gap, t + 0.85 * gap, rng.uniform(0.02, 0.08)))
            t += gap
        t += rng.uniform(0.15, 0.5)
    return syllables, bursts


def _ramp(n, fs, ramp_s=0.015):
    """A syllable amplitude envelope: raised-cosine onset and offset around a plateau."""
    env = np.ones(n)
    r = min(int(ramp_s * fs), n // 2)
    if r > 0:
        w = 0.5 - 0.5 * np.cos(np.pi * np.arange(r) / r)
        env[:r] = w
        env[n - r:] = w[::-1]
    return env


def _rosenberg_derivative(phase):
    """Glottal flow (Rosenberg pulse, 40 % opening, 16 % closing) as a function of cycle phase, differentiated."""
    p = phase - np.floor(phase)
    tp, tn = 0.40, 0.16
    g = np.where(p < tp, 0.5 - 0.5 * np.cos(np.pi * p / tp),
                 np.where(p < tp + tn, np.cos(np.pi * (p - tp) / (2 * tn)), 0.0))
    return np.diff(g, prepend=g[0])


def _formant_response(nfft, fs, formants, bandwidths=(90.0, 130.0)):
    """Frequency response of a cascade of two-pole resonators (unity gain at DC) on an rfft grid."""
    z = np.exp(-2j * np.pi * np.fft.rfftfreq(nfft, 1.0 / fs) / fs)
    h = np.ones_like(z)
    for f, b in zip(formants, bandwidths):
        r = np.exp(-np.pi * b / fs)
        a1, a2 = -2 * r * np.cos(2 * np.pi * f / fs), r * r
        h *= (1 + a1 + a2) / (1 + a1 * z + a2 * z * z)
    return h


def make(seconds, fs, seed):
    """Samples (float, about +-0.7), the reference F0 per frame (0 = unvoiced) and a mask of the samples that a
    syllable, its 30 ms ring-down tail or a noise burst touches (everything else is the noise floor alone)."""
    syllables, bursts = _plan(seconds, seed)
    n_total = int(round(seconds * fs))
    noise = np.random.default_rng([seed, fs])
    x = NOISE_FLOOR * noise.standard_normal(n_total)
    touched = np.zeros(n_total, bool)
    frames = int(np.floor(seconds / FRAME)) + 1
    ref = np.zeros(frames)
    tail = int(0.03 * fs)
    for (t0, t1, f_start, f_end, accent, formants, gain) in syllables:
        a, b = int(round(t0 * fs)), min(int(round(t1 * fs)), n_total)
        if b - a < 16:
            continue
        tt = np.arange(a, b) / fs
        u = (tt - t0) / (t1 - t0)
        f0 = f_start + (f_end - f_start) * u
        f0 *= 1.0 + accent * np.sin(np.pi * u) ** 2
        f0 *= 1.0 + 0.015 * np.sin(2 * np.pi * 5.5 * tt)  # vibrato
        # Jitter: 0.8 % random F0 deviation, redrawn every 2.5 ms and interpolated.
        knots = np.arange(t0, t1 + 0.0025, 0.0025)
        f0 *= 1.0 + np.interp(tt, knots, 0.008 * noise.standard_normal(knots.size))
        f0 = np.clip(f0, 80.0, 350.0)
        phase = np.cumsum(f0 / fs)
        env = _ramp(b - a, fs)
        src = _rosenberg_derivative(phase) * (fs / 16000.0) * env * gain
        src += 0.01 * gain * env * noise.standard_normal(b - a)  # aspiration
        nfft = 1 << int(np.ceil(np.log2(b - a + tail)))
        y = np.fft.irfft(np.fft.rfft(src, nfft) * _formant_response(nfft, fs, formants), nfft)
        end = min(a + b - a + tail, n_total)
        x[a:end] += 1.2 * y[:end - a]
        touched[a:end] = True
        # Reference: the F0 at each frame time inside the syllable, voiced where the envelope is at least half.
        k0, k1 = int(np.ceil(t0 / FRAME)), min(int(np.floor(t1 / FRAME)), frames - 1)
        for k in range(k0, k1 + 1):
            i = int(round(k * FRAME * fs)) - a
            if 0 <= i < b - a and env[i] >= 0.5:
                ref[k] = f0[i]
    # Fricative-like noise bursts (differenced noise: a rising spectrum).
    for (t0, t1, gain) in bursts:
        a, b = int(round(t0 * fs)), min(int(round(t1 * fs)), n_total)
        if b - a < 16:
            continue
        x[a:b] += gain * np.diff(noise.standard_normal(b - a + 1)) * _ramp(b - a, fs, 0.005)
        touched[a:b] = True
    return np.clip(x, -0.99, 0.99), ref, touched


def quantise(x):
    """16-bit samples of a float signal in full scale."""
    return np.round(np.clip(x, -1.0, 32767.0 / 32768.0) * 32767.0).astype(np.int16)


def gate(pcm, fs, window_s=GATE_WINDOW, threshold_db=GATE_THRESHOLD_DB):
    """A noise gate: samples set to exactly 0 where the RMS over a centred window is below the threshold.

    Like a simple editor's gate it has no attack or hold: it opens and closes sample by sample.
    """
    w = max(1, int(round(window_s * fs)))
    energy = np.concatenate(([0.0], np.cumsum(pcm.astype(np.float64) ** 2)))
    lo = np.clip(np.arange(pcm.size) - w // 2, 0, pcm.size)
    hi = np.clip(lo + w, 0, pcm.size)
    rms = np.sqrt((energy[hi] - energy[lo]) / np.maximum(hi - lo, 1)) / 32768.0
    return np.where(rms < 10.0 ** (threshold_db / 20.0), 0, pcm).astype(np.int16)


def bench_kind(kind, x, touched, fs):
    """The 16-bit samples of one kind made from the event plan's signal X (see `make`)."""
    if kind == "noise":
        return quantise(x)
    if kind == "zeros":
        return quantise(np.where(touched, x, 0.0))
    if kind == "dc":
        return quantise(np.where(touched, x, 0.0) + DC_OFFSET)
    if kind == "gated":
        return gate(quantise(x), fs)
    raise ValueError(f"unknown kind {kind}")


def dither(pcm, seed, fs):
    """The same 16-bit samples plus a fixed pseudo-random dither of -1, 0 or +1 LSB each."""
    d = np.random.default_rng([seed, fs, 1601]).integers(-1, 2, pcm.size)
    return np.clip(pcm.astype(np.int32) + d, -32768, 32767).astype(np.int16)


def write_wav(path, samples, fs):
    """A 16-bit mono WAV file of int16 samples, or of float samples in full scale."""
    pcm = samples if samples.dtype == np.int16 else quantise(samples)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(fs)
        w.writeframes(pcm.astype("<i2").tobytes())


def read_wav(path):
    """The int16 samples and the rate of a 16-bit mono WAV file."""
    with wave.open(str(path)) as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.int16), w.getframerate()


# ---------------------------------------------------------------- synthetic speech (espeak-ng)

ESPEAK_RATE = 22050  # espeak-ng's own output rate
ESPEAK_RATES = (16000, 22050, 44100, 48000)
# Voices whose output is exact zeros between phrases (some variants, e.g. en+f2, en+f4, en+f5 or en-us+m2, add
# breath noise or an echo there instead), taking the sentences in turn: three men (variants m3, m1 and m7,
# 75-125 Hz) and a woman (f1, 140-200 Hz).
ESPEAK_VOICES = ("en+m3", "en-us+f1", "en-us+m1", "en-gb-x-rp+m7")
ESPEAK_AMPLITUDE = 80  # espeak-ng -a (default 100), leaving headroom for the resampler's overshoot
ESPEAK_TEXT = (
    "The old ferry leaves the harbour at seven, whatever the weather says.",
    "On the upper deck, a boy counts the gulls and loses track after twenty.",
    "His grandmother keeps a thermos of tea between her boots and watches the grey water.",
    "When the engine changes its note, the whole boat seems to take a breath.",
    "Halfway across, the fog lifts, and the island appears: a low green line with one white house.",
    "Nobody on board remembers who painted that house, or when.",
    "The pilot claims it was a lighthouse keeper who wanted to be seen from the mainland.",
    "The cook says it was a farmer who simply liked the colour.",
    "By the time the ropes are thrown, the argument has become a tradition of its own.",
    "Passengers step onto the pier carefully, because the planks are wet and uneven.",
    "A dog waits at the end of the pier, as it does every morning, for nobody in particular.",
    "The boy asks whether the dog has a name; his grandmother says it has several.",
    "They walk up the hill past stone walls, sheep, and a bench facing the sea.",
    "At the top, the wind is strong enough to lean on, and they both laugh at it.",
    "Far below, the ferry turns slowly and begins the long way back.",
    "Tomorrow it will leave the harbour at seven again, whatever the weather says.",
)


def espeak_missing():
    """Why espeak speech cannot be made here, or None."""
    absent = [p for p in ("espeak-ng", "sox") if shutil.which(p) is None]
    return f"not installed: {', '.join(absent)} (Debian packages espeak-ng, sox)" if absent else None


def _espeak_sentence(text, voice, tmp):
    """One sentence from espeak-ng at its own rate, as int16 samples."""
    path = Path(tmp) / "sentence.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-a", str(ESPEAK_AMPLITUDE), "-w", str(path), text],
                   check=True, capture_output=True)
    pcm, fs = read_wav(path)
    if fs != ESPEAK_RATE:
        raise ValueError(f"espeak-ng wrote {fs} Hz, expected {ESPEAK_RATE}")
    return pcm


def _resample(pcm, fs, tmp):
    """PCM at ESPEAK_RATE resampled to FS by sox without dither, so that long exact-zero stretches stay zero."""
    if fs == ESPEAK_RATE:
        return pcm
    src, dst = Path(tmp) / "in.wav", Path(tmp) / "out.wav"
    write_wav(src, pcm, ESPEAK_RATE)
    res = subprocess.run(["sox", "-D", str(src), "-r", str(fs), str(dst)], check=True, capture_output=True,
                         text=True)
    if "clip" in res.stderr:
        raise ValueError(f"sox clipped while resampling to {fs} Hz: {res.stderr.strip()}")
    return read_wav(dst)[0]


def espeak_speech(seconds, rates=ESPEAK_RATES):
    """SECONDS of espeak-ng speech at each rate (a dict of int16 samples): the sentences of ESPEAK_TEXT in
    turn, each by the next voice of ESPEAK_VOICES, joined at espeak-ng's rate, cut to the length, then
    resampled. Deterministic for one version of espeak-ng and sox."""
    n = int(round(seconds * ESPEAK_RATE))
    with tempfile.TemporaryDirectory(prefix="espeak-") as tmp:
        parts, have, i = [], 0, 0
        while have < n:
            text = ESPEAK_TEXT[i % len(ESPEAK_TEXT)]
            parts.append(_espeak_sentence(text, ESPEAK_VOICES[i % len(ESPEAK_VOICES)], tmp))
            have += parts[-1].size
            i += 1
        native = np.concatenate(parts)[:n]
        out = {}
        for fs in rates:
            pcm = _resample(native, fs, tmp)
            m = int(round(seconds * fs))
            out[fs] = np.concatenate((pcm, np.zeros(max(0, m - pcm.size), np.int16)))[:m]
        return out


def tool_versions():
    """The versions of the programs the signals depend on, for the cache stamp."""
    found = []
    for argv in (["espeak-ng", "--version"], ["sox", "--version"]):
        try:
            found.append(subprocess.run(argv, capture_output=True, text=True).stdout.strip())
        except OSError:
            found.append(f"{argv[0]}: none")
    return "\n".join(found)
