#!/usr/bin/python3
"""Frame-by-frame differences between two runs of `korvel f0` on the same recordings, and where they lie
relative to exactly constant stretches of the signal (digital silence, DC).

    bench/contour_diff.py --a build/release/tools/korvel --b build-nosimd/tools/korvel FILE.wav ...
    bench/contour_diff.py --a build/release/tools/korvel --b-preload build/ulpnoise.so FILE.wav ...

--b-preload runs the second tool with the given LD_PRELOAD library (for example one that moves every
transform output by a few units in the last place). A frame differs when its voicing differs or its
values differ by more than --tolerance relative. Each differing frame is placed by its distance to the
nearest run of identical samples of at least --stretch-ms (0 inside one). Reads 16-bit PCM WAV files.
"""

import argparse
import os
import subprocess
import sys
import wave

import numpy as np

DISTANCES_MS = (0, 50, 100, 200)


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            sys.exit(f"{path}: only mono 16-bit PCM WAV files are read")
        return np.frombuffer(w.readframes(w.getnframes()), "<i2"), w.getframerate()


def contour(tool, path, preload=None):
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = preload
    out = subprocess.run([tool, "f0", path], check=True, capture_output=True, text=True, env=env).stdout
    data = np.loadtxt(out.splitlines()[1:], ndmin=2)
    return data[:, 0], data[:, 1]


def constant_stretches(x, shortest):
    """(first, last) sample indices of the runs of identical samples at least `shortest` long."""
    change = np.flatnonzero(np.diff(x) != 0) + 1
    starts = np.concatenate([[0], change])
    ends = np.concatenate([change, [len(x)]]) - 1
    keep = ends - starts + 1 >= shortest
    return starts[keep], ends[keep]


def distance_to_stretches(times, fs, starts, ends):
    """Distance in ms from each frame time to the nearest stretch (0 inside one; inf with none)."""
    if len(starts) == 0:
        return np.full(len(times), np.inf)
    s = times * fs
    i = np.clip(np.searchsorted(starts, s, side="right") - 1, 0, len(starts) - 1)
    inside = (starts[i] <= s) & (s <= ends[i])
    before = np.where(s < starts[i], starts[i] - s, s - ends[i])
    j = np.clip(i + 1, 0, len(starts) - 1)
    after = np.abs(starts[j] - s)
    return np.where(inside, 0.0, np.minimum(np.abs(before), after)) * 1000.0 / fs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--a", required=True, help="the first korvel tool")
    ap.add_argument("--b", help="the second korvel tool (default: the first)")
    ap.add_argument("--b-preload", help="LD_PRELOAD library for the second run")
    ap.add_argument("--tolerance", type=float, default=1e-9, help="relative tolerance of values (default 1e-9)")
    ap.add_argument("--stretch-ms", type=float, default=16.0, help="shortest constant stretch counted (default 16)")
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    b_tool = a.b or a.a

    total = voicing = values = 0
    near = np.zeros(len(DISTANCES_MS) + 1, int)
    print(f"{'file':40s} {'frames':>7s} {'voicing':>8s} {'values':>7s} {'max rel':>9s}")
    for path in a.files:
        x, fs = read_wav(path)
        t, fa = contour(a.a, path)
        _, fb = contour(b_tool, path, a.b_preload)
        va, vb = fa > 0, fb > 0
        both = va & vb
        rel = np.zeros(len(fa))
        rel[both] = np.abs(fa[both] - fb[both]) / fa[both]
        differs = (va != vb) | (rel > a.tolerance)
        starts, ends = constant_stretches(x, int(round(a.stretch_ms * fs / 1000.0)))
        d = distance_to_stretches(t[differs], fs, starts, ends)
        # Bucket k holds distances in (DISTANCES_MS[k - 1], DISTANCES_MS[k]]; bucket 0 those inside.
        near += np.bincount(np.searchsorted(DISTANCES_MS, d, side="left"), minlength=len(near))[:len(near)]
        total += len(fa)
        voicing += int(np.sum(va != vb))
        values += int(np.sum(both & (rel > a.tolerance)))
        print(f"{os.path.basename(path):40s} {len(fa):7d} {int(np.sum(va != vb)):8d} "
              f"{int(np.sum(both & (rel > a.tolerance))):7d} {rel.max():9.2e}")
    share = 100.0 * (voicing + values) / max(total, 1)
    print(f"\n{total} frames: voicing differs in {voicing} ({100.0 * voicing / max(total, 1):.3f} %), values beyond "
          f"{a.tolerance:g} in {values}; {share:.3f} % of frames differ")
    labels = ["inside a stretch"] + [f"within {m} ms" for m in DISTANCES_MS[1:]] + [f"beyond {DISTANCES_MS[-1]} ms"]
    print("differing frames by distance to the nearest exactly constant stretch of "
          f"{a.stretch_ms:g} ms or more: " + ", ".join(f"{n} {label}" for n, label in zip(near, labels)))


if __name__ == "__main__":
    main()
