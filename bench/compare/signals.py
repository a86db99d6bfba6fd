"""Deterministic speech-like test signals with a known F0 and voicing flag per 5 ms frame.

A signal is a sequence of phrases. Each phrase is a run of voiced syllables whose F0 falls over the
phrase (declination), rises and falls on accented syllables, and carries vibrato and jitter. The
voiced source is a glottal-flow-derivative pulse train (a Rosenberg pulse per period, so many
harmonics with a falling spectral tilt) shaped by two formant resonances that change from syllable
to syllable. Syllables are separated by unvoiced gaps: a low noise floor, sometimes with a
fricative-like noise burst; phrases by longer pauses. Everything is drawn from seeded generators,
and the event plan (times, F0, formants) depends only on the seed, so the 16 kHz and 48 kHz
versions of a signal share one reference track.
"""

import wave

import numpy as np

FRAME = 0.005  # reference frame period, s
NOISE_FLOOR = 3e-4  # amplitude of the background noise (about -70 dBFS)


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
    """Samples (float, about +-0.7) and the reference F0 per frame (0 = unvoiced)."""
    syllables, bursts = _plan(seconds, seed)
    n_total = int(round(seconds * fs))
    noise = np.random.default_rng([seed, fs])
    x = NOISE_FLOOR * noise.standard_normal(n_total)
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
    return np.clip(x, -0.99, 0.99), ref


def write_wav(path, x, fs):
    pcm = np.round(x * 32767.0).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(fs)
        w.writeframes(pcm.tobytes())
