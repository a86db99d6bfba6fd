#!/usr/bin/python3
"""Writes the evaluation set of the telephone-band check into a folder, with a manifest.

Every file is either telephone band (the channel: sox's `sinc 300-3400`, at one rate, then taken to
another along one of several resampling paths; also a channel from 200 Hz) or wideband (espeak-ng speech at every rate, synthetic
high voices and singing with F0 300-800 Hz, noise-free tones, pulse trains and sawtooth waves,
examples/speech.wav, the known-F0 signals of bench/compare). Speech comes from several espeak-ng
voices and from bench/compare's signals; some copies carry white or babble noise at 10 dB SNR, added
before the channel (noise in the room, heard through the phone line), and some white noise at 30, 20
and 10 dB added after it (line hiss, or a noisy recording of the call). manifest.tsv lists name, truth (telephone|wideband), group,
rate and how the file was made.

    bench/band_check/make_set.py OUT_DIR
"""

import subprocess
import zlib
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "compare"))
import signals  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
RATES = (8000, 16000, 22050, 44100)
VOICES = ("en+m3", "en+f3", "de+f3", "en+m1", "en+f2", "fr+m2", "es+f4", "de+m4", "en-us+m7", "it+f1")
TEXTS = (
    "Please call Stella. Ask her to bring these things with her from the store.",
    "Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother Bob.",
    "We also need a small plastic snake and a big toy frog for the kids.",
)
BANDS = ("sinc", "300-3400")


def run(*args):
    subprocess.run([str(a) for a in args], check=True, capture_output=True)


def write(path, x, fs):
    signals.write_wav(path, signals.quantise(np.asarray(x, float)), fs)


def read(path):
    pcm, fs = signals.read_wav(path)
    return pcm.astype(float) / 32768.0, fs


def sox(src, dst, rate=None, band=False):
    """src through sox without dither: band-passed at its own rate, then resampled to `rate` (sox runs
    its effects first and the rate change of -r last, as in `sox -D in.wav -r 8000 out.wav sinc 300-3400`)."""
    args = ["sox", "-D", src, *(["-r", rate] if rate else []), dst]
    if band:
        args += list(BANDS)
    run(*args)


def band_at(src, dst, rate, tmp):
    """src resampled to `rate` first, then band-passed there (the channel at that rate)."""
    mid = tmp / f"mid-{rate}.wav"
    sox(src, mid, rate=rate)
    sox(mid, dst, band=True)


def add_noise(x, fs, kind, snr_db, seed, babble=None):
    rng = np.random.default_rng(seed)
    if kind == "white":
        n = rng.standard_normal(x.size)
    else:
        n = np.resize(babble, x.size)
    active = np.abs(x) > 1e-3
    gain = np.sqrt(np.mean(x[active] ** 2) / np.mean(n ** 2) / 10 ** (snr_db / 10))
    y = x + gain * n
    return y / max(1.0, np.max(np.abs(y)) / 0.95)


def harmonic(fs, seconds, f0, vibrato, seed, tilt_db=-6.0):
    """A sung-like voice: harmonics of f0 (gliding up 10 %, with vibrato), falling by tilt_db per octave."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * fs)) / fs
    f = f0 * (1 + 0.1 * t / seconds) * (1 + vibrato * np.sin(2 * np.pi * 5.5 * t))
    phase = 2 * np.pi * np.cumsum(f) / fs
    x = np.zeros_like(t)
    # Every harmonic while it lies below 0.95 of Nyquist, as an anti-aliasing filter passes them.
    for h in range(1, int(fs / 2 / f0) + 1):
        keep = h * f < 0.95 * fs / 2
        x += keep * 10 ** (tilt_db * np.log2(h) / 20) * np.sin(h * phase + rng.uniform(0, 2 * np.pi))
    env = np.minimum(1, np.minimum(t, t[-1] - t) / 0.05)
    return 0.5 * x / np.max(np.abs(x)) * env


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    rows = []
    tmp = Path(tempfile.mkdtemp(prefix="bandset-"))

    def add(name, truth, group, fs, how):
        rows.append((name, truth, group, str(fs), how))

    # Sources at 22.05 kHz: espeak-ng voices, and bench/compare's known-F0 speech-like signals.
    sources = {}
    for i, voice in enumerate(VOICES):
        path = tmp / f"v{i}.wav"
        run("espeak-ng", "-v", voice, "-w", path, TEXTS[i % len(TEXTS)])
        sources[f"espeak-{voice}"] = read(path)[0]
    for seed in (1, 2, 3):
        sources[f"known-f0-{seed}"] = signals.make(4.0, 22050, seed)[0] * 0.7
    babble = sum(np.resize(sources[f"espeak-{v}"], 22050 * 6) for v in VOICES[:5])

    # Variants of each source at 22.05 kHz: clean, noise before the channel.
    variants = {}
    for name, x in sources.items():
        variants[name] = x
        variants[name + "+white10"] = add_noise(x, 22050, "white", 10, zlib.crc32(name.encode()) % 1000)
    for name in list(sources)[:5]:
        variants[name + "+babble10"] = add_noise(sources[name], 22050, "babble", 10, 0, babble)

    for name, x in variants.items():
        src = tmp / "src.wav"
        write(src, x, 22050)
        # Wideband at every rate.
        for fs in RATES:
            dst = out / f"wide-{name}-{fs}.wav"
            sox(src, dst, rate=fs) if fs != 22050 else write(dst, x, fs)
            add(dst.name, "wideband", "speech", fs, "espeak/known-F0 at 22.05 kHz, sox rate")
        # Path A: the channel at 8 kHz, then upsampled.
        a8 = out / f"tel-a-{name}-8000.wav"
        band_at(src, a8, 8000, tmp)
        add(a8.name, "telephone", "A: sinc at 8k", 8000, "sox -r 8000, then sinc 300-3400")
        for fs in RATES[1:]:
            dst = out / f"tel-a-{name}-{fs}.wav"
            sox(a8, dst, rate=fs)
            add(dst.name, "telephone", "A: sinc at 8k, upsampled", fs, "8 kHz sinc, then sox rate")
        # Path B: the channel at 44.1 kHz, then downsampled.
        b44 = out / f"tel-b-{name}-44100.wav"
        band_at(src, b44, 44100, tmp)
        add(b44.name, "telephone", "B: sinc at 44.1k", 44100, "sox -r 44100, then sinc 300-3400")
        for fs in RATES[:3]:
            dst = out / f"tel-b-{name}-{fs}.wav"
            sox(b44, dst, rate=fs)
            add(dst.name, "telephone", "B: sinc at 44.1k, downsampled", fs, "44.1 kHz sinc, then sox rate")
        # Path C: the channel at 22.05 kHz, then 22.05 -> 16 -> 8.
        c22 = out / f"tel-c-{name}-22050.wav"
        sox(src, c22, band=True)
        c16, c8 = out / f"tel-c-{name}-16000.wav", out / f"tel-c-{name}-8000.wav"
        sox(c22, c16, rate=16000)
        sox(c16, c8, rate=8000)
        for p, fs in ((c22, 22050), (c16, 16000), (c8, 8000)):
            add(p.name, "telephone", "C: sinc at 22.05k, 16k, 8k", fs, "22.05 kHz sinc, then 16 k, then 8 k")
        # Path S: the one-line command, the channel at 22.05 kHz and the rate change after it.
        s8 = out / f"tel-s-{name}-8000.wav"
        sox(src, s8, rate=8000, band=True)
        add(s8.name, "telephone", "S: sox -r 8000 out.wav sinc 300-3400", 8000, "sinc at 22.05 kHz, then 8 kHz")
        # Path D (clean sources only): the channel at 16 kHz, then numpy's polyphase resampling to 8 kHz.
        if not name.endswith(("+white10", "+babble10")):
            d16 = out / f"tel-d-{name}-16000.wav"
            band_at(src, d16, 16000, tmp)
            y, _ = read(d16)
            from scipy.signal import resample_poly
            write(out / f"tel-d-{name}-8000.wav", resample_poly(y, 1, 2), 8000)
            add(d16.name, "telephone", "D: sinc at 16k", 16000, "sox -r 16000 sinc 300-3400")
            add(f"tel-d-{name}-8000.wav", "telephone", "D: sinc at 16k, scipy to 8k", 8000, "16 kHz sinc, resample_poly")
            # White noise added after the channel (line hiss, a noisy recording of the call) at 30,
            # 20 and 10 dB SNR, at 8 and 16 kHz.
            for fs, p in ((8000, a8), (16000, d16)):
                y, _ = read(p)
                for snr in (30, 20, 10):
                    dst = out / f"tel-hiss{snr}-{name}-{fs}.wav"
                    write(dst, add_noise(y, fs, "white", snr, 7), fs)
                    add(dst.name, "telephone", f"E: white noise at {snr} dB after the channel", fs, "noise after sinc")
            # And the wideband source with the same noise, for comparison.
            for fs in (8000, 16000):
                y, _ = read(out / f"wide-{name}-{fs}.wav")
                for snr in (20, 10):
                    dst = out / f"wide-noise{snr}-{name}-{fs}.wav"
                    write(dst, add_noise(y, fs, "white", snr, 7), fs)
                    add(dst.name, "wideband", f"speech, white noise at {snr} dB added at the rate", fs, "noise at the rate")

    # Other rates and edges, clean sources: the channel at 48 kHz, at 32 kHz and at 11.025 kHz
    # (each band-passed at that rate), a channel of 200-3400 Hz at 8 kHz; and the same sources at full
    # band at those rates, and in babble of four other voices at 10 and 0 dB SNR at 8 and 16 kHz.
    clean = [n for n in variants if not n.endswith(("+white10", "+babble10"))]
    for k, name in enumerate(clean):
        src = tmp / "src.wav"
        write(src, variants[name], 22050)
        for fs in (11025, 32000, 48000):
            band_at(src, out / f"tel-x-{name}-{fs}.wav", fs, tmp)
            add(f"tel-x-{name}-{fs}.wav", "telephone", "X: sinc at 11.025, 32 or 48 kHz", fs, "resampled, then sinc")
            sox(src, out / f"wide-x-{name}-{fs}.wav", rate=fs)
            add(f"wide-x-{name}-{fs}.wav", "wideband", "speech at 11.025, 32 or 48 kHz", fs, "sox rate")
        mid = tmp / "mid-8000.wav"
        sox(src, mid, rate=8000)
        run("sox", "-D", mid, out / f"tel-200-{name}-8000.wav", "sinc", "200-3400")
        add(f"tel-200-{name}-8000.wav", "telephone", "Y: sinc 200-3400 at 8k", 8000, "a channel from 200 Hz")
        others = [variants[n] for n in clean if n != name][k % 8:k % 8 + 4]
        crowd = sum(np.resize(o, 22050 * 6) for o in others)
        for snr in (10, 0):
            write(src, add_noise(variants[name], 22050, "babble", snr, 0, crowd), 22050)
            for fs in (8000, 16000):
                dst = out / f"wide-babble{snr}-{name}-{fs}.wav"
                sox(src, dst, rate=fs)
                add(dst.name, "wideband", f"speech in babble at {snr} dB", fs, "four other voices")

    # Wideband synthetic signals at every rate.
    for fs in RATES:
        t = np.arange(2 * fs) / fs
        for f0 in (300, 350, 400, 500, 600, 700, 800):
            for vib, tilt in ((0.0, -6.0), (0.03, -6.0), (0.03, -12.0)):  # steady, with vibrato, darker
                name = f"sing-{f0}-v{int(vib * 100)}-t{int(-tilt)}-{fs}.wav"
                write(out / name, harmonic(fs, 2.0, f0, vib, f0, tilt), fs)
                add(name, "wideband", "high voice / singing 300-800 Hz", fs, "synthetic harmonics")
        for f in (100, 250, 440, 1000, 3000):
            name = f"tone-{f}-{fs}.wav"
            write(out / name, 0.5 * np.sin(2 * np.pi * f * t), fs)
            add(name, "wideband", "pure tone", fs, "sine")
        for f in (100, 200, 400):
            name = f"pulses-{f}-{fs}.wav"
            x = np.zeros_like(t)
            x[(np.arange(0, t.size, fs / f)).astype(int)] = 0.9
            write(out / name, x, fs)
            add(name, "wideband", "pulse train", fs, "impulses")
            name = f"saw-{f}-{fs}.wav"
            write(out / name, 0.5 * (2 * ((f * t) % 1.0) - 1), fs)
            add(name, "wideband", "sawtooth", fs, "naive sawtooth")
    speech = ROOT / "examples/speech.wav"
    x, fs0 = read(speech)
    write(out / "example-speech.wav", x, fs0)
    add("example-speech.wav", "wideband", "examples/speech.wav", fs0, "as shipped")
    for fs in (8000, 22050, 44100):
        sox(speech, out / f"example-speech-{fs}.wav", rate=fs)
        add(f"example-speech-{fs}.wav", "wideband", "examples/speech.wav", fs, "sox rate")
    for fs in RATES:
        dst = out / f"tel-example-speech-{fs}.wav"
        sox(speech, dst, rate=fs, band=True)
        add(dst.name, "telephone", "examples/speech.wav band-passed", fs, "sox sinc at the rate")

    with open(out / "manifest.tsv", "w") as f:
        f.write("name\ttruth\tgroup\trate\thow\n")
        for r in rows:
            f.write("\t".join(r) + "\n")
    print(f"{len(rows)} files in {out}")


if __name__ == "__main__":
    main(Path(sys.argv[1]))
