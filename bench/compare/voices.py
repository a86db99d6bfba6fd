"""A second kind of speech-like signal with a known F0, unlike `signals.make` in its source, its filter and
its speakers, so that a tracker tuned on one synthesiser is checked on another.

The source is a polynomial glottal pulse (flow t^2 - t^3 over the open phase, differentiated, with an
open quotient per speaker), with jitter, shimmer, vibrato and breath noise gated by the glottal cycle;
the filter is a cascade of four formant resonators whose frequencies glide between vowel targets within
a syllable. Speakers are drawn per phrase from three classes (man 70-160 Hz, woman 150-320 Hz, child
230-450 Hz), some breathy. A frame is voiced in the reference where the syllable envelope is at least
half its plateau, as in `signals.make`.
"""

import numpy as np

FRAME = 0.005
NOISE_FLOOR = 2e-4
SPEAKERS = {  # base F0 range (Hz), formant scale, open quotient
    "man": ((70.0, 160.0), 1.0, 0.6),
    "woman": ((150.0, 320.0), 1.15, 0.7),
    "child": ((230.0, 450.0), 1.3, 0.75),
}
VOWELS = ((730, 1090, 2440, 3400), (270, 2290, 3010, 3700), (300, 870, 2240, 3300), (530, 1840, 2480, 3500),
          (570, 840, 2410, 3300), (660, 1720, 2410, 3400), (440, 1020, 2240, 3300))


def _pulse_derivative(phase, open_quotient):
    """The differentiated flow of a polynomial pulse, open over the first OPEN_QUOTIENT of each cycle."""
    p = (phase - np.floor(phase)) / open_quotient
    g = np.where(p < 1.0, 27.0 / 4.0 * p * p * (1.0 - p), 0.0)
    return np.diff(g, prepend=g[0])


def _resonate(x, fs, freqs, bandwidths):
    """X through a cascade of two-pole resonators whose frequencies follow FREQS (per sample, one row each)."""
    y = x
    for f, b in zip(freqs, bandwidths):
        r = np.exp(-np.pi * b / fs)
        a1 = -2.0 * r * np.cos(2.0 * np.pi * f / fs)
        a2 = r * r
        out = np.zeros_like(y)
        y1 = y2 = 0.0
        gain = 1.0 + a1 + a2  # unity gain at DC
        for n in range(y.size):
            v = gain[n] * y[n] - a1[n] * y1 - a2 * y2
            out[n], y2, y1 = v, y1, v
        y = out
    return y


def make(seconds, fs, seed):
    """Samples (float, about +-0.7) and the reference F0 per 5 ms frame (0 = unvoiced)."""
    rng = np.random.default_rng([seed, 77])
    n_total = int(round(seconds * fs))
    x = NOISE_FLOOR * rng.standard_normal(n_total)
    frames = int(np.floor(seconds / FRAME)) + 1
    ref = np.zeros(frames)
    t = 0.05 + 0.1 * rng.random()
    while t < seconds:
        kind = ("man", "woman", "child")[rng.integers(3)]
        (lo, hi), scale, oq = SPEAKERS[kind]
        base = float(np.exp(rng.uniform(np.log(lo), np.log(hi * 0.85))))
        breathy = rng.uniform(0.005, 0.06) if rng.random() < 0.4 else rng.uniform(0.0, 0.01)
        phrase_end = min(t + rng.uniform(0.8, 3.0), seconds)
        rise = rng.uniform(-0.25, 0.2)
        while t < phrase_end:
            length = rng.uniform(0.08, 0.35)
            a, b = int(round(t * fs)), min(int(round((t + length) * fs)), n_total)
            if b - a < 64:
                break
            tt = np.arange(a, b) / fs
            u = (tt - t) / length
            f0 = base * (1.0 + rise * (t - (phrase_end - 3.0)) / 3.0 * 0.3) * (1.0 + rng.uniform(-0.1, 0.1) * u)
            f0 *= 1.0 + rng.uniform(0.0, 0.03) * np.sin(2 * np.pi * rng.uniform(4.5, 6.5) * tt)  # vibrato
            knots = np.arange(t, t + length + 0.004, 0.004)
            f0 *= 1.0 + np.interp(tt, knots, rng.uniform(0.002, 0.012) * rng.standard_normal(knots.size))
            f0 = np.clip(f0, lo * 0.8, hi * 1.1)
            phase = np.cumsum(f0 / fs)
            cycles = np.floor(phase).astype(int)
            shimmer = 1.0 + rng.uniform(0.02, 0.1) * rng.standard_normal(cycles.max() + 1)
            src = _pulse_derivative(phase, oq) * shimmer[cycles] * (fs / 16000.0)
            open_phase = (phase - np.floor(phase)) < oq
            src += breathy * rng.standard_normal(b - a) * np.where(open_phase, 1.0, 0.3)
            ramp = min(int(rng.uniform(0.01, 0.03) * fs), (b - a) // 2)
            env = np.ones(b - a)
            w = 0.5 - 0.5 * np.cos(np.pi * np.arange(ramp) / ramp)
            env[:ramp], env[b - a - ramp:] = w, w[::-1]
            gain = rng.uniform(0.3, 1.0)
            v0, v1 = VOWELS[rng.integers(len(VOWELS))], VOWELS[rng.integers(len(VOWELS))]
            freqs = [scale * (f_a + (f_b - f_a) * u) for f_a, f_b in zip(v0, v1)]
            freqs = [np.minimum(f, 0.45 * fs) for f in freqs]
            tail = int(0.025 * fs)
            padded = np.concatenate((src * env * gain, np.zeros(min(tail, n_total - b))))
            freqs = [np.concatenate((f, np.full(padded.size - f.size, f[-1]))) for f in freqs]
            y = _resonate(padded, fs, freqs, (80.0, 110.0, 160.0, 220.0))
            x[a:a + y.size] += 0.6 * y / (np.max(np.abs(y)) + 1e-12) * gain
            k0, k1 = int(np.ceil(t / FRAME)), min(int(np.floor((t + length) / FRAME)), frames - 1)
            for k in range(k0, k1 + 1):
                i = int(round(k * FRAME * fs)) - a
                if 0 <= i < b - a and env[i] >= 0.5:
                    ref[k] = f0[i]
            t += length
            gap = rng.uniform(0.03, 0.15)
            if rng.random() < 0.5:  # a fricative
                g0, g1 = int(round((t + 0.2 * gap) * fs)), min(int(round((t + 0.8 * gap) * fs)), n_total)
                if g1 - g0 > 16:
                    x[g0:g1] += rng.uniform(0.01, 0.06) * np.diff(rng.standard_normal(g1 - g0 + 1))
            t += gap
        t += rng.uniform(0.15, 0.5)
    return np.clip(x, -0.99, 0.99), ref
