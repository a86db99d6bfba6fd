#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ (run from anywhere).

The seeds are small and deterministic: a voice-like tone of a few hundred milliseconds, in the
layouts each harness reads. Audio files are written by the system's libsndfile through ctypes, so the
formats are exactly those the tool reads. Re-running rewrites the same bytes, except in the Ogg file,
whose stream serial number libsndfile draws at random."""

import ctypes
import ctypes.util
import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def tone(fs, seconds, f0=140.0, amplitude=0.5):
    """Harmonics 1..6 of a steady F0 with 20 ms of silence at each end."""
    n = int(fs * seconds)
    out = []
    for i in range(n):
        t = i / fs
        v = 0.0
        if 0.02 <= t < seconds - 0.02:
            for h in range(1, 7):
                if h * f0 < 0.45 * fs:
                    v += amplitude / h * math.sin(2 * math.pi * h * f0 * t)
        out.append(v)
    return out


def int16(x):
    return [max(-32768, min(32767, int(round(v * 32767)))) for v in x]


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- C interface: [ops][samples][trailer read backwards by FuzzedDataProvider] -----------------

def capi_seed(use_float, rate_category, rate_pick, ops, samples, length_lie=5):
    """ops: list of op bytes in call order (the harness consumes them from the end)."""
    body = bytes(reversed(ops))
    if use_float:
        body += struct.pack("<%df" % len(samples), *samples)
    else:
        body += struct.pack("<%dh" % len(samples), *int16(samples))
    # Read from the end: the last byte first.
    trailer = [0,              # extra doubles: none
               len(ops),       # ops count
               length_lie,     # 0: negative length, 1: null samples, else honest
               rate_pick,      # index into the common rates (16000 is 2)
               rate_category,  # 5: a common rate
               1 if use_float else 0]
    return body + bytes(trailer)


def capi_seeds():
    # In call order, each op followed by what it reads: f0, f0, frame count, statistics of the
    # contour, dispose, f0 after dispose, delete.
    f0_twice = [1, 3, 1, 3, 0, 3, 1, 4, 1, 2, 5]
    x16 = tone(16000, 0.3)
    write("capi", "int16-16k-tone", capi_seed(False, 5, 2, f0_twice, x16))
    write("capi", "float-16k-tone", capi_seed(True, 5, 2, f0_twice, x16))
    write("capi", "float-8k-tone", capi_seed(True, 5, 0, f0_twice, tone(8000, 0.2)))
    write("capi", "int16-44k-tone", capi_seed(False, 5, 4, f0_twice, tone(44100, 0.12)))
    write("capi", "int16-empty", capi_seed(False, 5, 2, f0_twice, []))
    write("capi", "int16-rate-zero", capi_seed(False, 0, 0, [], x16[:100]))
    write("capi", "int16-negative-length", capi_seed(False, 5, 2, [], x16[:100], length_lie=0))
    write("capi", "float-null-samples", capi_seed(True, 5, 2, [], x16[:100], length_lie=1))
    nan = struct.unpack("<f", b"\x00\x00\xc0\x7f")[0]
    write("capi", "float-nan", capi_seed(True, 5, 2, f0_twice, x16[:200] + [nan] + x16[200:400]))
    write("capi", "int16-rate-max", capi_seed(False, 2, 0, [0, 3, 0, 1, 3], x16[:1000]))
    write("capi", "int16-rate-tiny", capi_seed(False, 4, 0, [1, 3], x16[:500]))


# ---- Estimators: [selector][int16 samples][random trailer] --------------------------------------

def estimator_seeds():
    rng = random.Random(20240601)
    names = ["dio", "stonemask", "cheaptrick", "d4c"]
    for selector, name in enumerate(names):
        for k, (fs, seconds) in enumerate([(16000, 0.15), (8000, 0.1), (44100, 0.05)]):
            samples = struct.pack("<%dh" % int(fs * seconds), *int16(tone(fs, seconds, 120.0 + 60 * k)))
            for variant in range(3):
                trailer = bytes(rng.randrange(256) for _ in range(48))
                write("estimators", "%s-%d-%d" % (name, fs, variant), bytes([selector]) + samples + trailer)
        write("estimators", "%s-empty" % name, bytes([selector]) + bytes(rng.randrange(256) for _ in range(24)))


# ---- Audio files through libsndfile ---------------------------------------------------------------

SFM_WRITE = 0x20
SF = {
    "WAV": 0x010000, "AIFF": 0x020000, "AU": 0x030000, "W64": 0x0B0000, "CAF": 0x180000,
    "FLAC": 0x170000, "OGG": 0x200000, "RF64": 0x220000, "NIST": 0x070000,
    "PCM_S8": 0x0001, "PCM_16": 0x0002, "PCM_24": 0x0003, "PCM_32": 0x0004, "PCM_U8": 0x0005,
    "FLOAT": 0x0006, "DOUBLE": 0x0007, "ULAW": 0x0010, "VORBIS": 0x0060,
}


class SfInfo(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int), ("channels", ctypes.c_int),
                ("format", ctypes.c_int), ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]


def sndfile():
    path = ctypes.util.find_library("sndfile") or "libsndfile.so.1"
    lib = ctypes.CDLL(path)
    lib.sf_open.restype = ctypes.c_void_p
    lib.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(SfInfo)]
    lib.sf_writef_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int64]
    lib.sf_writef_float.restype = ctypes.c_int64
    lib.sf_close.argtypes = [ctypes.c_void_p]
    lib.sf_command.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    return lib


SFC_SET_ADD_PEAK_CHUNK = 0x1050  # float WAV files would otherwise carry a time stamp


def audio_file(lib, container, encoding, fs, frames, channels=1, last_byte=None):
    """The bytes of a file written by libsndfile; `frames` are lists of `channels` floats."""
    path = os.path.join(HERE, ".seed.tmp")
    info = SfInfo(0, fs, channels, SF[container] | SF[encoding], 0, 0)
    handle = lib.sf_open(path.encode(), SFM_WRITE, ctypes.byref(info))
    if not handle:
        raise RuntimeError("libsndfile cannot write %s/%s" % (container, encoding))
    lib.sf_command(handle, SFC_SET_ADD_PEAK_CHUNK, None, 0)
    flat = [v for frame in frames for v in frame]
    buffer = (ctypes.c_float * len(flat))(*flat)
    lib.sf_writef_float(handle, buffer, len(frames))
    lib.sf_close(handle)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def wav_header(rate, data_bytes, channels=1, bits=16):
    block = channels * bits // 8
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * block, block, bits) +
            b"data" + struct.pack("<I", data_bytes))


def audio_seeds():
    lib = sndfile()
    mono16 = [[v] for v in tone(16000, 0.25)]
    mono8 = [[v] for v in tone(8000, 0.2, 200.0)]
    stereo = [[a, b] for a, b in zip(tone(16000, 0.2, 120.0), tone(16000, 0.2, 220.0))]
    files = {
        "wav-pcm16-16k.wav": ("WAV", "PCM_16", 16000, mono16, 1),
        "wav-float-16k.wav": ("WAV", "FLOAT", 16000, mono16, 1),
        "wav-double-8k.wav": ("WAV", "DOUBLE", 8000, mono8, 1),
        "wav-pcm24-8k.wav": ("WAV", "PCM_24", 8000, mono8, 1),
        "wav-pcm32-8k.wav": ("WAV", "PCM_32", 8000, mono8, 1),
        "wav-u8-8k.wav": ("WAV", "PCM_U8", 8000, mono8, 1),
        "wav-ulaw-8k.wav": ("WAV", "ULAW", 8000, mono8, 1),
        "wav-stereo-16k.wav": ("WAV", "PCM_16", 16000, stereo, 2),
        "flac-16k.flac": ("FLAC", "PCM_16", 16000, mono16, 1),
        "flac-stereo-16k.flac": ("FLAC", "PCM_16", 16000, stereo, 2),
        "aiff-pcm16-8k.aiff": ("AIFF", "PCM_16", 8000, mono8, 1),
        "au-float-8k.au": ("AU", "FLOAT", 8000, mono8, 1),
        "w64-pcm16-8k.w64": ("W64", "PCM_16", 8000, mono8, 1),
        "caf-pcm16-8k.caf": ("CAF", "PCM_16", 8000, mono8, 1),
        "rf64-pcm16-8k.rf64": ("RF64", "PCM_16", 8000, mono8, 1),
        "nist-pcm16-8k.nist": ("NIST", "PCM_16", 8000, mono8, 1),
        "ogg-vorbis-8k.ogg": ("OGG", "VORBIS", 8000, mono8, 1),
    }
    for name, (container, encoding, fs, frames, channels) in files.items():
        try:
            write("audio_input", name, audio_file(lib, container, encoding, fs, frames, channels))
        except RuntimeError as e:
            print("skipped %s: %s" % (name, e), file=sys.stderr)
    # Headers that lie: an empty file, a rate of 0, an absurd rate, more data promised than given.
    write("audio_input", "wav-empty.wav", wav_header(16000, 0))
    write("audio_input", "wav-rate-zero.wav", wav_header(0, 20) + bytes(20))
    write("audio_input", "wav-rate-absurd.wav", wav_header(2000000000, 20) + bytes(20))
    write("audio_input", "wav-truncated-data.wav", wav_header(16000, 100000) + bytes(400))
    write("audio_input", "wav-three-channels.wav", wav_header(8000, 600, channels=3) + bytes(600))


if __name__ == "__main__":
    capi_seeds()
    estimator_seeds()
    audio_seeds()
