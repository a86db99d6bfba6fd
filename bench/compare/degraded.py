#!/usr/bin/python3
"""Accuracy on degraded speech with a known F0: Korvel's default and robust contours beside the peers.

Each clean signal (both synthesisers: `signals.make` and `voices.make`, 16 kHz) is also written as a
telephone-band version (`sox -D IN -r 8000 OUT sinc 300-3400`), with white noise and with babble (four
other signals of the same synthesisers mixed) at 20, 10 and 0 dB SNR (the power of the noise against
that of the clean signal over its voiced frames, its active speech level). Every version is scored against the clean source's reference: GPE
(frames voiced in both that are more than 20 % off) and VDE (frames whose voicing differs), pooled over
the files of a condition. See README.md beside this file.
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True
import numpy as np  # noqa: E402

import peers  # noqa: E402
import signals  # noqa: E402
import voices  # noqa: E402
from compare import Score, run_together  # noqa: E402

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
FS = 16000
SNRS = (20, 10, 0)
CONDITIONS = ("clean", "telephone") + tuple(f"{n} {s} dB" for n in ("white", "babble") for s in SNRS)
# The held-out evaluation and the tuning set draw different seeds.
SEEDS = {"eval": 20000, "tune": 60000}


def clean_signal(i, seed0, seconds):
    """File I of a set: even files from signals.make, odd ones from voices.make."""
    if i % 2 == 0:
        x, ref, _ = signals.make(seconds, FS, seed0 + i)
    else:
        x, ref = voices.make(seconds, FS, seed0 + i)
    return x, ref


def active(x, ref):
    """The samples of X inside frames voiced in the reference: the speech level that SNR refers to."""
    k = np.minimum(np.round(np.arange(x.size) / (FS * signals.FRAME)).astype(int), ref.size - 1)
    return x[ref[k] > 0]


def mix(x, ref, noise, snr_db):
    """X plus NOISE scaled to SNR_DB below the active speech level of X."""
    speech, level = active(x, ref), np.mean(noise * noise)
    gain = np.sqrt(np.mean(speech * speech) / (level * 10.0 ** (snr_db / 10.0)))
    return x + gain * noise


def make_set(root, files, seconds, seed0):
    """WAV files per condition and the references: {condition: [(wav, fs)]}, {wav: (times, f0)}."""
    sets = {c: [] for c in CONDITIONS}
    refs = {}
    root.mkdir(parents=True, exist_ok=True)
    for i in range(files):
        x, ref = clean_signal(i, seed0, seconds)
        grid = np.arange(ref.size) * signals.FRAME
        babble = sum(clean_signal(i + 1 + j, seed0 + 5000, seconds)[0] for j in range(4))
        white = np.random.default_rng([seed0, i, 3]).standard_normal(x.size)
        versions = {"clean": x}
        for s in SNRS:
            versions[f"white {s} dB"] = mix(x, ref, white, s)
            versions[f"babble {s} dB"] = mix(x, ref, babble, s)
        for cond, y in versions.items():
            wav = root / f"{cond.replace(' ', '_')}_{i:03d}.wav"
            peak = np.max(np.abs(y))
            signals.write_wav(wav, y * (0.9 / peak if peak > 0.9 else 1.0), FS)
            sets[cond].append((str(wav), FS))
            refs[str(wav)] = (grid, ref)
        tel = root / f"telephone_{i:03d}.wav"
        subprocess.run(["sox", "-D", str(root / f"clean_{i:03d}.wav"), "-r", "8000", str(tel), "sinc", "300-3400"],
                       check=True, capture_output=True)
        sets["telephone"].append((str(tel), 8000))
        refs[str(tel)] = (grid, ref)
    return sets, refs


class KorvelMode(peers.Korvel):
    def __init__(self, binary, name, extra):
        super().__init__(binary)
        self.name, self.extra = name, list(extra)

    def jobs(self, items, out):
        job = super().jobs(items, out)[0]
        job.argv[2:2] = self.extra
        return [job]


def trackers(korvel, peer_keys):
    chosen = {"korvel": KorvelMode(korvel, "Korvel", []),
              "robust": KorvelMode(korvel, "Korvel --robust", ["--robust"])}
    for key, peer in peers.all_peers(korvel).items():
        if key in peer_keys:
            chosen[key] = peer
    return chosen


def quality_table(korvel, work, files=24, seconds=4.0, which="eval", peer_keys=("praat", "rapt", "swipe"),
                  only=None):
    """The markdown table of GPE / VDE per condition and tracker, with notes for trackers that did not run."""
    root = Path(work) / f"signals-{which}-{files}x{seconds:g}"
    sets, refs = make_set(root, files, seconds, SEEDS[which])
    chosen = trackers(Path(korvel), peer_keys)
    if only:
        chosen = {k: v for k, v in chosen.items() if k in only}
    rows, notes = {}, []
    for key, peer in chosen.items():
        why = peer.missing()
        if why:
            notes.append(f"{peer.name}: {why}")
            continue
        for cond, items in sets.items():
            out = Path(work) / "out" / key / cond.replace(" ", "_")
            out.mkdir(parents=True, exist_ok=True)
            for wav, fs in items:
                peer.prepare(wav, fs, work)
            run_together(peer.jobs(items, out), 3600, pinned=False)
            s = Score()
            for wav, _ in items:
                t, f0 = peer.read(wav, out)
                s.add(*refs[wav], np.asarray(t, float), np.asarray(f0, float))
            rows.setdefault(key, {})[cond] = (s.gpe(), s.vde())
    names = [k for k in chosen if k in rows]
    lines = [f"GPE % / VDE % on degraded speech with a known F0, pooled over {files} files of {seconds:g} s per "
             f"condition ({which} set; VDE against the clean source's voicing)", "",
             "| condition | " + " | ".join(chosen[k].name for k in names) + " |",
             "|" + " --- |" * (len(names) + 1)]
    for cond in CONDITIONS:
        cells = []
        for k in names:
            g, v = rows[k][cond]
            cells.append(f"{g:.1f} / {v:.1f}" if g is not None else "— / —")
        lines.append(f"| {cond} | " + " | ".join(cells) + " |")
    if notes:
        lines += [""] + [f"- {n}" for n in notes]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--korvel", type=Path, default=REPO / "build-compare" / "tools" / "korvel")
    ap.add_argument("--work", type=Path, help="signals and outputs (default: a new temporary directory)")
    ap.add_argument("--files", type=int, default=24, help="files per condition (default 24)")
    ap.add_argument("--seconds", type=float, default=4.0, help="length of each file (default 4 s)")
    ap.add_argument("--set", choices=sorted(SEEDS), default="eval",
                    help="eval (default, the figures of docs/accuracy.md) or tune: the other seeds, for tuning")
    ap.add_argument("--peers", default="praat,rapt,swipe", help="peers beside Korvel (default praat,rapt,swipe)")
    ap.add_argument("--only", help="comma-separated tracker keys to run (korvel, robust and peer keys)")
    ap.add_argument("--markdown", type=Path, help="also write the table here")
    a = ap.parse_args()
    work = (a.work or Path(tempfile.mkdtemp(prefix="korvel-degraded-"))).resolve()
    if work == REPO or REPO in work.parents:
        sys.exit("--work must lie outside the repository")
    text = quality_table(a.korvel.resolve(), work, a.files, a.seconds, a.set,
                         a.peers.split(",") if a.peers else [], a.only.split(",") if a.only else None)
    print(text)
    if a.markdown:
        a.markdown.write_text(text + "\n")


if __name__ == "__main__":
    main()
