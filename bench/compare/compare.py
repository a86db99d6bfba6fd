#!/usr/bin/python3
"""Korvel against other pitch trackers: CPU per audio second, peak memory and accuracy on the same
speech-like signals with a known F0, and on recordings with exact digital silence. See README.md beside
this file."""

import argparse
import hashlib
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave
from pathlib import Path
from typing import NamedTuple

sys.dont_write_bytecode = True  # leave no __pycache__ in the repository
import numpy as np  # noqa: E402

import peers  # noqa: E402
import signals  # noqa: E402

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
STARTUP_S = 0.1  # the tiny file whose cost is the start-up
RATES = (16000, 48000)  # of today's signals and the kinds made from them
ALL_RATES = signals.ESPEAK_RATES  # every rate of some kind
# `noise` is today's signal set (noise floor in the pauses); the others have exact digital silence, or are its
# dithered twin.
KINDS = ("noise", "zeros", "zeros+dither", "dc", "dc+dither", "gated", "gated+dither", "espeak", "espeak+dither")
KIND_SIZES = (10.0, 60.0)  # every kind but noise, at each of its rates
LONG_KINDS = ("zeros", "zeros+dither")  # also 600 s at 16 kHz, for the memory per sample
LONG_S = 600.0
PACKAGES = ("praat", "sptk", "aubio-tools", "tcl-snack", "speech-tools")
GNU_TIME = "/usr/bin/time" if Path("/usr/bin/time").is_file() else None  # Debian package time
# The CPU every timed process runs on (None: wherever the scheduler puts it). One fixed core keeps the
# caches warm and the figures comparable; a process moved between cores mid-run costs noticeably more.
PINNED_CPU = None


class Failed(Exception):
    pass


# ---------------------------------------------------------------- signals

class Set(NamedTuple):
    """One signal set: a kind, a size (seconds, "startup" or "corpus") and a rate."""
    kind: str
    size: object
    fs: int


def base_kind(kind):
    return kind.split("+")[0]


def kind_rates(kind):
    return signals.ESPEAK_RATES if base_kind(kind) == "espeak" else RATES


def kind_sizes(kind, fs, sizes):
    """The durations of KIND at FS: for noise, the --sizes; for the others 10 and 60 s (and 600 s at 16 kHz for
    zeros and zeros+dither), of those the ones in --sizes."""
    if kind == "noise":
        return list(sizes)
    wanted = KIND_SIZES + ((LONG_S,) if kind in LONG_KINDS and fs == 16000 else ())
    return [s for s in wanted if s in sizes]


def wav_path(root, k):
    """Where the signal of set K lives (the corpus is a directory of files)."""
    if k.kind == "noise":
        if k.size == "startup":
            return root / f"startup_{k.fs}.wav"
        return root / f"long_{k.size:g}s_{k.fs}.wav"
    return root / f"{k.kind.replace('+', '-')}_{k.size:g}s_{k.fs}.wav"


def _write(path, pcm, fs, ref=None):
    """A WAV file (and its reference track beside it), written under a temporary name and then renamed, so
    that an interrupted run leaves no partial signal behind."""
    if ref is not None:
        np.save(path.with_suffix(".npy"), ref)
    tmp = path.with_name(path.stem + ".part.wav")
    signals.write_wav(tmp, pcm, fs)
    os.replace(tmp, path)


def _bench_family(root, kinds, seconds, fs, seed, size=None):
    """The files of the event-plan kinds KINDS (noise, zeros, dc, gated and their twins) of one size and rate,
    made from one draw of the plan; they share its reference track. SIZE names the set if not SECONDS."""
    paths = {kind: wav_path(root, Set(kind, size or seconds, fs)) for kind in kinds}
    if all(p.exists() and p.with_suffix(".npy").exists() for p in paths.values()):
        return
    x, ref, touched = signals.make(seconds, fs, seed)
    for kind, path in paths.items():
        pcm = signals.bench_kind(base_kind(kind), x, touched, fs)
        if kind.endswith("+dither"):
            pcm = signals.dither(pcm, seed, fs)
        _write(path, pcm, fs, ref)


def _espeak_family(root, seconds, rates):
    """espeak and espeak+dither of one size at RATES; the twin is always made, since the reference of both
    kinds is Praat's contour of it."""
    paths = {(kind, fs): wav_path(root, Set(kind, seconds, fs)) for kind in ("espeak", "espeak+dither")
             for fs in rates}
    if all(p.exists() for p in paths.values()):
        return
    speech = signals.espeak_speech(seconds, rates)
    for fs in rates:
        _write(paths[("espeak", fs)], speech[fs], fs)
        _write(paths[("espeak+dither", fs)], signals.dither(speech[fs], 5000 + int(seconds), fs), fs)


def make_signals(work, a):
    """The signal sets (Set -> [(wav, fs), ...]) under WORK/signals, made again only when the generator or the
    programs it calls change; with the reason per kind that could not be made."""
    root = Path(work) / "signals"
    stamp = hashlib.sha1((HERE / "signals.py").read_bytes() + signals.tool_versions().encode()).hexdigest()
    if (root / "VERSION").exists() and (root / "VERSION").read_text() != stamp:
        for f in root.rglob("*"):
            if f.is_file():
                f.unlink()
    (root / "corpus").mkdir(parents=True, exist_ok=True)
    (root / "VERSION").write_text(stamp)

    sets, missing = {}, {}
    if "noise" in a.kinds:
        for fs in RATES:
            _bench_family(root, ["noise"], STARTUP_S, fs, 7, "startup")
            sets[Set("noise", "startup", fs)] = [(str(wav_path(root, Set("noise", "startup", fs))), fs)]
    bench = [k for k in a.kinds if base_kind(k) in signals.BENCH_KINDS]
    for fs in RATES:
        for seconds in sorted({s for k in bench for s in kind_sizes(k, fs, a.sizes)}):
            kinds = [k for k in bench if seconds in kind_sizes(k, fs, a.sizes)]
            _bench_family(root, kinds, seconds, fs, 1000 + int(seconds))
            for kind in kinds:
                sets[Set(kind, seconds, fs)] = [(str(wav_path(root, Set(kind, seconds, fs))), fs)]
    spoken = [k for k in a.kinds if base_kind(k) == "espeak"]
    why = signals.espeak_missing() if spoken else None
    for kind in spoken if why else ():
        missing[kind] = why
    for seconds in sorted({s for s in KIND_SIZES if s in a.sizes}) if spoken and not why else ():
        _espeak_family(root, seconds, signals.ESPEAK_RATES)
        for kind in spoken:
            for fs in signals.ESPEAK_RATES:
                sets[Set(kind, seconds, fs)] = [(str(wav_path(root, Set(kind, seconds, fs))), fs)]
    if a.corpus_files:
        lengths = np.random.default_rng(42).uniform(2.0, 8.0, a.corpus_files)
        items = []
        for i, d in enumerate(lengths):
            path = root / "corpus" / f"c{i:03d}.wav"
            if not path.exists() or not path.with_suffix(".npy").exists():
                x, ref, _ = signals.make(round(float(d), 3), 16000, 10000 + i)
                _write(path, x, 16000, ref)
            items.append((str(path), 16000))
        sets[Set("noise", "corpus", 16000)] = items
    return sets, missing


def known_references(sets):
    """The known F0 of every signal made from the event plan: wav -> (frame times, F0)."""
    refs = {}
    for items in sets.values():
        for wav, _ in items:
            npy = Path(wav).with_suffix(".npy")
            if npy.exists():
                f0 = np.load(npy)
                refs[wav] = (np.arange(f0.size) * signals.FRAME, f0)
    return refs


def praat_references(sets, a):
    """For the espeak sets, whose F0 is not known: Praat's contour of the dithered twin (untimed), as the
    reference of both espeak and espeak+dither. Empty, with the reason, when Praat cannot run."""
    praat = peers.Praat()
    spoken = sorted({(k.size, k.fs) for k in sets if base_kind(k.kind) == "espeak"})
    if not spoken:
        return {}, None
    why = praat.missing()
    if why:
        return {}, f"Praat {why}"
    refs = {}
    root = a.work / "signals"
    for seconds, fs in spoken:
        twin = str(wav_path(root, Set("espeak+dither", seconds, fs)))
        out = a.work / "out" / "reference" / f"{seconds:g}s_{fs}"
        out.mkdir(parents=True, exist_ok=True)
        log(f"Praat's contour of espeak+dither {seconds:g} s @ {fs / 1000:g} kHz, as the espeak reference ...")
        try:
            run_together(praat.jobs([(twin, fs)], out), a.timeout, pinned=False)
            t, f0 = praat.read(twin, out)
        except (Failed, OSError, ValueError) as e:
            return {}, f"Praat failed on the espeak reference: {e}"
        for kind in ("espeak", "espeak+dither"):
            refs[str(wav_path(root, Set(kind, seconds, fs)))] = (np.asarray(t, float), np.asarray(f0, float))
    return refs, None


def samples_of(wav):
    with wave.open(str(wav)) as w:
        return w.getnframes(), w.getframerate()


def audio_seconds(items):
    return sum(n / fs for n, fs in (samples_of(w) for w, _ in items))


# ---------------------------------------------------------------- running

def pin_to_cpu():
    if PINNED_CPU is not None:
        os.sched_setaffinity(0, {PINNED_CPU})


def run_together(jobs, timeout, pinned=True, rss=False):
    """Start the processes of JOBS at once and wait for all of them: their summed CPU (user + system, s, of each
    process and all it waited for) and the wall time (s) from the first start to the last exit. With RSS, the
    largest peak resident set (KiB) of any of them instead of the CPU, read from GNU time.

    A process started from this one inherits its peak RSS, so the peak comes from GNU time, whose own child
    starts small; the CPU comes from wait4 directly, without the launcher's cost.
    """
    procs, outs, errs, reports = [], [], [], []
    state = {"done": False, "killed": False}
    lock = threading.Lock()

    def kill():
        with lock:
            if not state["done"]:
                state["killed"] = True
                for p in procs:
                    if p.returncode is None:
                        try:
                            os.killpg(p.pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass

    timer = threading.Timer(timeout, kill)
    try:
        start = time.perf_counter()
        for job in jobs:
            argv = job.argv
            if rss:
                report = tempfile.NamedTemporaryFile(prefix="rss-", delete=False)
                report.close()
                reports.append(report.name)
                argv = [GNU_TIME, "-f", "%M", "-o", report.name, "--"] + argv
            outs.append(open(job.stdout, "wb") if job.stdout else subprocess.DEVNULL)
            errs.append(tempfile.TemporaryFile())
            procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=outs[-1], stderr=errs[-1],
                                          start_new_session=True, preexec_fn=pin_to_cpu if pinned else None))
        timer.start()
        cpu = 0.0
        for p in procs:
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            cpu += usage.ru_utime + usage.ru_stime
        wall = time.perf_counter() - start
        with lock:
            state["done"] = True
        timer.cancel()
    finally:
        for out in outs:
            if out is not subprocess.DEVNULL:
                out.close()
    if state["killed"]:
        raise Failed(f"timed out after {timeout:g} s")
    for p, err in zip(procs, errs):
        if p.returncode != 0:
            err.seek(0)
            lines = [l for l in err.read().decode(errors="replace").splitlines() if l.strip()]
            raise Failed(f"exit status {p.returncode}" + (f": {lines[-1].strip()[:120]}" if lines else ""))
    if rss:
        peak = max(int(Path(r).read_text().split()[-1]) for r in reports)
        for r in reports:
            os.unlink(r)
        return peak, wall
    return cpu, wall


def run(job, timeout, rss=False, pinned=True):
    """CPU (or, with RSS, peak resident set) and wall time of one process; see run_together."""
    return run_together([job], timeout, pinned=pinned, rss=rss)


def measure(peer, items, out, runs, timeout, pinned=True):
    """Median CPU and wall time over RUNS runs of the tracker on ITEMS (all files of a run summed)."""
    jobs = peer.jobs(items, out)
    cpu, wall = [], []
    for _ in range(runs):
        c = w = 0.0
        for job in jobs:
            jc, jw = run(job, timeout, pinned=pinned)
            c, w = c + jc, w + jw
        cpu.append(c)
        wall.append(w)
    return statistics.median(cpu), statistics.median(wall)


class Score:
    """Gross pitch error and voicing decision error, pooled over frames."""

    def __init__(self):
        self.frames = self.voicing_errors = self.both = self.gross = 0

    def add(self, grid, ref, t, f0):
        """One file: reference frames at times GRID with F0 REF (0 = unvoiced), the estimate's frames at times T
        with F0 F0."""
        est = np.zeros(ref.size)
        if t.size:
            order = np.argsort(t)
            t, f0 = t[order], np.nan_to_num(f0[order])
            i = np.clip(np.searchsorted(t, grid), 1, max(t.size - 1, 1))
            nearest = np.where(np.abs(grid - t[i - 1]) <= np.abs(t[np.minimum(i, t.size - 1)] - grid), i - 1, i)
            nearest = np.minimum(nearest, t.size - 1)
            # Reference frames that no estimate frame lies near count as unvoiced estimates.
            est = np.where(np.abs(t[nearest] - grid) <= signals.FRAME, np.maximum(f0[nearest], 0.0), 0.0)
        rv, ev = ref > 0, est > 0
        both = rv & ev
        self.frames += ref.size
        self.voicing_errors += int(np.sum(rv != ev))
        self.both += int(np.sum(both))
        self.gross += int(np.sum(np.abs(est[both] - ref[both]) > 0.2 * ref[both]))

    def merge(self, other):
        """Pool another file set's frames into this one."""
        self.frames += other.frames
        self.voicing_errors += other.voicing_errors
        self.both += other.both
        self.gross += other.gross
        return self

    def gpe(self):
        return 100.0 * self.gross / self.both if self.both else None

    def vde(self):
        return 100.0 * self.voicing_errors / self.frames if self.frames else None


def score(peer, items, out, refs):
    """GPE and VDE of the tracker's output on ITEMS against REFS (wav -> frame times, F0); None if no file of
    ITEMS has a reference."""
    s = None
    for wav, _ in items:
        if wav not in refs:
            continue
        t, f0 = peer.read(wav, out)
        s = s or Score()
        s.add(*refs[wav], np.asarray(t, float), np.asarray(f0, float))
    return s


# ---------------------------------------------------------------- figures

def slope(timings, kind, fs, a, b):
    """Net CPU ms per audio second between two sizes of one kind: (CPU(b) - CPU(a)) / (b - a)."""
    ca, cb = timings[Set(kind, a, fs)]["cpu"], timings[Set(kind, b, fs)]["cpu"]
    return 1000.0 * (cb - ca) / ((b if b != "startup" else STARTUP_S) - (a if a != "startup" else STARTUP_S))


def per_second(timings, fs, sizes, kind="noise"):
    """Net CPU ms per audio second: the slope between the two longest sizes measured, else over the start-up file,
    with a note of the sizes used."""
    done = [s for s in sizes if Set(kind, s, fs) in timings]
    if len(done) >= 2:
        return slope(timings, kind, fs, done[-2], done[-1]), f"{done[-2]:g}→{done[-1]:g} s"
    if done and Set(kind, "startup", fs) in timings:
        return slope(timings, kind, fs, "startup", done[-1]), f"{done[-1]:g} s − start-up"
    return None, ""


def kind_per_second(timings, kind, fs, sizes):
    """As per_second, but between the 10 and 60 s files where both were measured, so that every kind and rate is
    measured over the same stretch of audio."""
    a, b = KIND_SIZES
    if Set(kind, a, fs) in timings and Set(kind, b, fs) in timings:
        return slope(timings, kind, fs, a, b), f"{a:g}→{b:g} s"
    return per_second(timings, fs, sizes, kind)


def floor_from_benchmark(binary, extra=()):
    """ms per audio second at 16 and 48 kHz from a Google Benchmark run of the transforms alone: per rate, the
    counter ms_per_audio_s (or s_per_audio_s) of the longest signal."""
    res = subprocess.run([str(binary), "--benchmark_format=json", *extra], capture_output=True, text=True,
                         timeout=1800, preexec_fn=pin_to_cpu)
    if res.returncode != 0:
        raise ValueError(f"exit status {res.returncode}: {res.stderr.strip()[:200]}")
    found = {}
    for b in json.loads(res.stdout).get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        numbers = [int(n) for n in re.findall(r"\d+", b.get("name", ""))]
        for fs in (r for r in RATES if r in numbers):
            length = max([n for n in numbers if n != fs], default=0)
            for key, scale in (("ms_per_audio_s", 1.0), ("s_per_audio_s", 1000.0)):
                if key in b and length >= found.get(fs, (-1, 0))[0]:
                    found[fs] = (length, float(b[key]) * scale)
    return {fs: v for fs, (_, v) in found.items()}


def fmt(v, spec="{:.1f}"):
    return "—" if v is None else spec.format(v)


def table(header, rows):
    return "\n".join(["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
                     + ["| " + " | ".join(r) + " |" for r in rows])


def package_version(package):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


# ---------------------------------------------------------------- main

def log(msg):
    print(msg, file=sys.stderr, flush=True)


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--korvel", default=REPO / "build-compare" / "tools" / "korvel", type=Path,
                    help="the korvel executable (default: build-compare/tools/korvel)")
    ap.add_argument("--work", type=Path, help="directory for signals and outputs (default: a temporary one)")
    ap.add_argument("--runs", type=int, help="runs per measurement; the median counts (default 5, 3 with --quick)")
    ap.add_argument("--quick", action="store_true", help="skip the 600 s signals and make 3 runs")
    ap.add_argument("--peers", help="comma-separated subset of: " + ",".join(k for k in peers.all_peers("") if k != "korvel"))
    ap.add_argument("--sizes", help="comma-separated durations in s and/or 'corpus' (default 1,10,60,600,corpus)")
    ap.add_argument("--kinds", help="comma-separated kinds of signal (default all: " + ",".join(KINDS) + ")")
    ap.add_argument("--corpus-files", type=int, default=200, help="files in the corpus (default 200)")
    ap.add_argument("--jobs", help="korvel -j values for the scaling figure (default 1,2,4,... and the core count)")
    ap.add_argument("--timeout", type=float, default=1200.0, help="seconds allowed for one process (default 1200)")
    ap.add_argument("--floor-16k", type=float, help="ms per audio second of the transforms alone at 16 kHz")
    ap.add_argument("--floor-48k", type=float, help="the same at 48 kHz")
    ap.add_argument("--floor-bench", type=Path, default=REPO / "build-compare" / "bench" / "bench_f0_floor",
                    help="benchmark to run for the floor when it exists and no --floor-* is given")
    ap.add_argument("--markdown", type=Path, help="also write the tables to this markdown file")
    ap.add_argument("--degraded-files", type=int, default=24,
                    help="files per condition of the degraded-speech quality table (default 24; 0: none)")
    ap.add_argument("--cpu", help="CPU for every timed single-core run (default: the highest-numbered one this "
                                  "process may use; 'any' leaves placement to the scheduler)")
    a = ap.parse_args()
    a.runs = a.runs or (3 if a.quick else 5)
    spec = (a.sizes or ("1,10,60,corpus" if a.quick else "1,10,60,600,corpus")).split(",")
    a.sizes = sorted(float(s) for s in spec if s != "corpus")
    a.corpus_files = a.corpus_files if "corpus" in spec else 0
    asked = a.kinds.split(",") if a.kinds else list(KINDS)
    if set(asked) - set(KINDS):
        sys.exit(f"unknown kinds: {', '.join(sorted(set(asked) - set(KINDS)))} (known: {', '.join(KINDS)})")
    a.kinds = [k for k in KINDS if k in asked]
    a.cores = len(os.sched_getaffinity(0))
    if a.cpu != "any":
        a.cpu = int(a.cpu) if a.cpu is not None else max(os.sched_getaffinity(0))
        if a.cpu not in os.sched_getaffinity(0):
            sys.exit(f"--cpu {a.cpu}: not a CPU this process may use")
    else:
        a.cpu = None
    a.jobs = ([int(n) for n in a.jobs.split(",")] if a.jobs
              else [n for n in (1 << k for k in range(10)) if n < a.cores] + [a.cores])
    a.korvel = a.korvel.resolve()
    a.work = (a.work or Path(tempfile.mkdtemp(prefix="korvel-compare-"))).resolve()
    if a.work == REPO or REPO in a.work.parents:
        sys.exit("--work must lie outside the repository")
    return a


def label(k):
    """A set's name in the report: "60 s @ 16 kHz" for today's signals, "zeros 60 s @ 16 kHz" for a kind."""
    size = k.size if isinstance(k.size, str) else f"{k.size:g} s"
    return ("" if k.kind == "noise" else k.kind + " ") + f"{size} @ {k.fs / 1000:g} kHz"


def output_dir(a, key, k):
    size = k.size if isinstance(k.size, str) else f"{k.size:g}s"
    return a.work / "out" / key / f"{k.kind.replace('+', '-')}_{size}_{k.fs}"


def rss_sets(keys):
    """The sets whose peak memory is measured: the corpus and the longest file of each kind at each rate."""
    longest = {}
    for k in keys:
        if k.size == "corpus":
            longest[k] = k
        elif not isinstance(k.size, str):
            g = (k.kind, k.fs)
            if g not in longest or longest[g].size < k.size:
                longest[g] = k
    return set(longest.values())


def run_trackers(chosen, available, sets, keys, refs, a):
    """Timings, scores and command lines of every tracker on every signal set, and the floor figures.

    The runs go in rounds: each round runs every tracker once on every set (and the floor benchmark once),
    so that a slow spell of the machine falls on all of them alike instead of on whichever was measuring.
    """
    results, plans = {}, {}
    for key in chosen:
        peer = available[key]
        r = {"status": "ran", "timings": {}, "scores": {}, "commands": {}, "errors": []}
        results[key] = r
        why = peer.missing()
        if why:
            r["status"] = f"skipped: {why}"
            log(f"{peer.name}: {r['status']}")
            continue
        plans[key] = []
        for k in keys:
            items, out = sets[k], output_dir(a, key, k)
            out.mkdir(parents=True, exist_ok=True)
            for wav, fs in items:
                peer.prepare(wav, fs, a.work)
            r["commands"][k] = peer.command(items[:1], out)[0]
            plans[key].append((k, items, out))

    samples = {(key, k): ([], []) for key in plans for k, _, _ in plans[key]}
    failed = set()
    floor_runs, floor_source = [], ""
    for n in range(a.runs):
        for key, plan in plans.items():
            peer = available[key]
            for k, items, out in plan:
                if (key, k) in failed:
                    continue
                log(f"{peer.name}: {label(k)} (round {n + 1} of {a.runs}) ...")
                try:
                    cpu, wall = measure(peer, items, out, 1, a.timeout)
                    samples[(key, k)][0].append(cpu)
                    samples[(key, k)][1].append(wall)
                except Failed as e:
                    failed.add((key, k))
                    results[key]["errors"].append(f"{label(k)}: {e}")
                    log(f"{peer.name}: failed on {label(k)}: {e}")
        figures, floor_source = floor_figures(a, sets)
        floor_runs.append(figures)

    measured_rss = rss_sets(keys)
    for key, plan in plans.items():
        peer, r = available[key], results[key]
        for k, items, out in plan:
            if (key, k) in failed:
                continue
            cpu, wall = samples[(key, k)]
            r["timings"][k] = {"cpu": statistics.median(cpu), "wall": statistics.median(wall), "rss": None}
            try:
                if k in measured_rss and GNU_TIME:
                    log(f"{peer.name}: peak memory on {label(k)} ...")
                    r["timings"][k]["rss"] = max(run(job, a.timeout, rss=True)[0] for job in peer.jobs(items, out))
                if k.size != "startup":
                    s = score(peer, items, out, refs)
                    if s:
                        r["scores"][k] = s
            except Failed as e:
                r["errors"].append(f"{label(k)}: {e}")
            except (OSError, ValueError, IndexError) as e:
                r["errors"].append(f"{label(k)}: output not readable ({e})")
        if r["errors"] and not r["timings"]:
            r["status"] = "failed: " + "; ".join(r["errors"])
    floor = {}
    for fs in RATES:
        values = [f[fs] for f in floor_runs if f.get(fs)]
        floor[fs] = statistics.median(values) if values else None
    return results, floor, floor_source


def korvel_scaling(items, a):
    """`korvel f0 -j N` on the corpus, and for N >= 2 also N independent single-job processes started at once,
    process K given `--shard K/N` (a 1/N of the corpus), timed from the first start to the last exit.

    Both ways of each N run in the same rounds, one right after the other, the order alternating from round to
    round, so that a slow spell of the machine falls on both alike. Returns, per N and way ("j", "shards"),
    the median wall and CPU seconds over the rounds, and the failures.
    """
    runs = {(n, way): ([], []) for n in a.jobs for way in ("j", "shards")}
    failed, errors = set(), []
    out_j, out_s = a.work / "out" / "scaling", a.work / "out" / "shards"
    out_j.mkdir(parents=True, exist_ok=True)
    out_s.mkdir(parents=True, exist_ok=True)
    for r in range(a.runs):
        for n in a.jobs:
            ways = [("j", peers.Korvel(a.korvel, n).jobs(items, out_j))]
            if n > 1:
                ways.append(("shards", [peers.Korvel(a.korvel, 1, (k, n)).jobs(items, out_s)[0]
                                        for k in range(1, n + 1)]))
            for way, jobs in (reversed(ways) if r % 2 else ways):
                if (n, way) in failed:
                    continue
                what = f"Korvel -j {n}" if way == "j" else f"{n} Korvel processes with --shard K/{n}"
                log(f"{what} on the corpus (round {r + 1} of {a.runs}) ...")
                try:
                    cpu, wall = run_together(jobs, a.timeout, pinned=False)
                    runs[(n, way)][0].append(wall)
                    runs[(n, way)][1].append(cpu)
                except Failed as e:
                    failed.add((n, way))
                    errors.append(f"{what}: {e}")
                    log(f"{what}: failed: {e}")
    medians = {nw: (statistics.median(w), statistics.median(c)) for nw, (w, c) in runs.items() if w}
    return medians, errors


def floor_figures(a, sets):
    """The floor per rate: given, or from the benchmark run on the longest signals of this comparison (the very
    files Korvel's figure comes from), else on the benchmark's own generated signals."""
    if a.floor_16k is not None or a.floor_48k is not None:
        return {16000: a.floor_16k, 48000: a.floor_48k}, "given"
    if not a.floor_bench.is_file():
        return {}, ""
    longest = a.sizes[-1] if a.sizes else None
    files = [sets[Set("noise", longest, fs)][0][0] for fs in RATES if Set("noise", longest, fs) in sets]
    attempts = ([(["--benchmark_filter=File"] + [f"--signal={w}" for w in files], "the same signals")] if files else [])
    attempts.append(([], "its own signals"))
    for extra, what in attempts:
        log(f"running {a.floor_bench} for the floor ({what}) ...")
        try:
            figures = floor_from_benchmark(a.floor_bench, extra)
            if figures:
                return figures, f"{a.floor_bench.name} on {what}"
        except (OSError, ValueError, subprocess.SubprocessError) as e:
            log(f"floor benchmark not usable: {e}")
    return {}, ""


def ratio(v, ref):
    return None if v is None or not ref else v / ref


def main_report(a, names, results, sets, floor, floor_source):
    """Today's table: the noise-floor signals at 16 and 48 kHz and the corpus."""
    sizes, longest = a.sizes, (a.sizes[-1] if a.sizes else None)
    corpus_key = Set("noise", "corpus", 16000)
    corpus_audio = audio_seconds(sets[corpus_key]) if corpus_key in sets else 0.0
    rate = {key: {fs: per_second(r["timings"], fs, sizes) for fs in RATES} for key, r in results.items()}
    k_rate = {fs: v for fs, (v, _) in rate.get("korvel", {}).items()}
    k_corpus = results.get("korvel", {}).get("timings", {}).get(corpus_key)
    k_corpus_ms = 1000.0 * k_corpus["cpu"] / corpus_audio if k_corpus else None
    method = next((m for key in rate for v, m in rate[key].values() if v is not None), "")

    header = ["Tracker", "16 kHz ms/s", "48 kHz ms/s", "×RT 16 kHz",
              f"RSS @{longest:g} s MB 16k/48k" if longest else "RSS", "× Korvel 16k/48k", "Corpus ms/s",
              "Corpus × Korvel", "GPE %", "VDE %"]
    rows = []
    for key, r in results.items():
        if r["status"] != "ran":
            rows.append([names[key], r["status"].split(":")[0]] + [""] * (len(header) - 2))
            continue
        ms = {fs: rate[key][fs][0] for fs in RATES}
        rss = [r["timings"].get(Set("noise", longest, fs), {}).get("rss") for fs in RATES]
        corpus = r["timings"].get(corpus_key)
        corpus_ms = 1000.0 * corpus["cpu"] / corpus_audio if corpus else None
        q = r["scores"].get(corpus_key) or r["scores"].get(Set("noise", longest, 16000))
        rows.append([
            names[key], fmt(ms[16000]), fmt(ms[48000]), fmt(1000.0 / ms[16000] if ms[16000] else None, "{:.0f}"),
            "/".join(fmt(v / 1024.0 if v else None, "{:.0f}") for v in rss),
            "/".join(fmt(ratio(ms[fs], k_rate.get(fs)), "{:.2f}") for fs in RATES),
            fmt(corpus_ms), fmt(ratio(corpus_ms, k_corpus_ms), "{:.2f}"),
            fmt(q.gpe() if q else None, "{:.2f}"), fmt(q.vde() if q else None, "{:.2f}")])
    where = f"every run on CPU {a.cpu}" if a.cpu is not None else "runs placed by the scheduler"
    lines = ["Signals with a noise floor in the pauses (kind noise). "
             f"CPU (user + system) per second of audio, median of {a.runs} interleaved rounds ({where}), net of start-up"
             + (f" (slope {method}); " if method else "; ") +
             "×RT = audio seconds per CPU second; GPE/VDE against the known F0 "
             f"({'corpus' if a.corpus_files else f'{longest:g} s at 16 kHz'}).", "", table(header, rows)]
    if a.corpus_files:
        lines += ["", f"Corpus: {a.corpus_files} files of 2–8 s at 16 kHz, {corpus_audio:.0f} s of audio; total CPU "
                  "of all processes (start-up included), one process for all files for the trackers that take many "
                  "(Korvel `-j 1`, Praat, Snack), else one per file."]
    if any(floor.get(fs) for fs in RATES):
        parts = [f"{fs // 1000} kHz {fmt(ratio(k_rate.get(fs), floor.get(fs)), '{:.2f}')} "
                 f"(floor {fmt(floor.get(fs), '{:.2f}')} ms/s)" for fs in RATES]
        lines += ["", f"Korvel / floor ({floor_source}): " + ", ".join(parts)]
    return lines


def kind_figures(results, sets, a):
    """Per (tracker, kind, rate): ms/s net of start-up, the sizes of the slope, peak RSS (KiB) and input samples
    of the kind's longest file, and GPE/VDE pooled over the kind's files."""
    figures = {}
    for key, r in results.items():
        if r["status"] != "ran":
            continue
        for kind in a.kinds:
            for fs in kind_rates(kind):
                sizes = [s for s in kind_sizes(kind, fs, a.sizes) if Set(kind, s, fs) in sets]
                if not sizes:
                    continue
                ms, method = kind_per_second(r["timings"], kind, fs, sizes)
                longest = Set(kind, sizes[-1], fs)
                pooled = None
                for s in sizes:
                    if Set(kind, s, fs) in r["scores"]:
                        pooled = (pooled or Score()).merge(r["scores"][Set(kind, s, fs)])
                figures[(key, kind, fs)] = {
                    "ms": ms, "method": method, "longest": longest.size,
                    "cpu_longest": r["timings"].get(longest, {}).get("cpu"),
                    "rss": r["timings"].get(longest, {}).get("rss"),
                    "samples": samples_of(sets[longest][0][0])[0], "score": pooled}
    return figures


def kind_tables(fs, kinds, keys, names, figures):
    """The three tables of one rate: CPU per audio second, peak memory and GPE/VDE, trackers by kinds."""
    get = lambda key, kind: figures.get((key, kind, fs), {})  # noqa: E731
    korvel = {kind: get("korvel", kind).get("ms") for kind in kinds}
    cpu, rss, quality = [], [], []
    for key in keys:
        row_c, row_r, row_q = [names[key]], [names[key]], [names[key]]
        for kind in kinds:
            f = get(key, kind)
            cell = fmt(f.get("ms"), "{:.2f}")
            if key != "korvel" and f.get("ms") is not None and korvel[kind]:
                cell += f" ({f['ms'] / korvel[kind]:.2f})"
            row_c.append(cell)
            mb = fmt(f["rss"] / 1024.0 if f.get("rss") else None, "{:.0f}")
            if f.get("rss") and f["longest"] == LONG_S and fs == 16000:
                mb += f" ({f['rss'] * 1024.0 / f['samples']:.1f} B/sample)"
            row_r.append(mb)
            q = f.get("score")
            row_q.append(fmt(q.gpe() if q else None, "{:.2f}") + "/" + fmt(q.vde() if q else None, "{:.2f}")
                         if q else "—")
        cpu.append(row_c)
        rss.append(row_r)
        quality.append(row_q)
    fastest = ["**Korvel / fastest peer**"]
    for kind in kinds:
        others = [(get(key, kind)["ms"], names[key]) for key in keys
                  if key != "korvel" and get(key, kind).get("ms") is not None]
        best = min(others) if others else None
        fastest.append(f"{korvel[kind] / best[0]:.2f} ({best[1]})" if best and korvel[kind] is not None
                       and best[0] > 0 else "—")
    cpu.append(fastest)
    header = ["Tracker"] + kinds
    return table(header, cpu), table(header, rss), table(header, quality)


def silence_line(fs, kinds, figures):
    """Korvel with digital silence over the same recording with the dither, in CPU and peak memory."""
    cpu, mem = [], []
    for base in ("zeros", "dc", "gated", "espeak"):
        if base not in kinds or base + "+dither" not in kinds:
            continue
        s, d = figures.get(("korvel", base, fs), {}), figures.get(("korvel", base + "+dither", fs), {})
        whole = ""
        if s.get("longest") == LONG_S and d.get("longest") == LONG_S:
            whole = f" ({LONG_S:g} s file, start-up included: {fmt(ratio(s['cpu_longest'], d['cpu_longest']), '{:.2f}')})"
        cpu.append(f"{base} {fmt(ratio(s.get('ms'), d.get('ms')), '{:.2f}')}" + whole)
        mem.append(f"{base} {fmt(ratio(s.get('rss'), d.get('rss')), '{:.2f}')}"
                   + (f" ({s['longest']:g} s)" if s.get("longest") else ""))
    if not cpu:
        return None
    return (f"Korvel with digital silence / with dither, {fs / 1000:g} kHz: CPU " + ", ".join(cpu)
            + "; peak memory " + ", ".join(mem) + " (target ≤ 1.3)")


def kinds_report(a, names, results, sets):
    """Per rate: CPU, memory and quality of every tracker on every kind, and Korvel's ratios."""
    figures = kind_figures(results, sets, a)
    ran = [key for key, r in results.items() if r["status"] == "ran"]
    methods = sorted({f["method"] for f in figures.values() if f["method"]})
    lines = ["", "## By kind of recording", "",
             f"CPU ms per audio second net of start-up (median of {a.runs} rounds; slope "
             + (", ".join(methods) or "—") + " between the kind's files), the tracker's figure over Korvel's in "
             "brackets; **Korvel / fastest peer** below (target < 1.0, aim ≤ 0.5). Peak RSS in MB on the kind's "
             f"longest file ({LONG_S:g} s at 16 kHz for {' and '.join(LONG_KINDS)}, with bytes per input sample; "
             "else 60 s or the longest measured). GPE/VDE in % of frames, pooled over the kind's files: against the "
             "known F0 for the kinds made from the event plan; for espeak and espeak+dither, whose F0 is not known, "
             "against Praat's contour of espeak+dither (each of Praat's frames takes the tracker's nearest frame "
             "within 5 ms), so Praat's own figure on espeak+dither is 0 by construction and every figure there "
             "says how far a tracker is from Praat, not from the truth."]
    for fs in ALL_RATES:
        kinds = [k for k in a.kinds if any((key, k, fs) in figures for key in ran)]
        if not kinds:
            continue
        cpu, rss, quality = kind_tables(fs, kinds, ran, names, figures)
        lines += ["", f"### {fs / 1000:g} kHz", "", "CPU ms/s (× Korvel):", "", cpu, "",
                  "Peak RSS MB:", "", rss, "", "GPE/VDE %:", "", quality]
        line = silence_line(fs, kinds, figures)
        if line:
            lines += ["", line]
    return lines


def scaling_report(a, medians, corpus_audio):
    """`-j N` against N shards: wall clock, throughput, speed-up and the ratio of throughputs."""
    base = next(((n, medians[(n, "j")][0]) for n in a.jobs if (n, "j") in medians), None)
    if not base:
        return []
    n0, w0 = base
    rows = []
    for n in a.jobs:
        j, sh = medians.get((n, "j")), medians.get((n, "shards"))
        rows.append([str(n), fmt(j[0] if j else None, "{:.2f}"), fmt(corpus_audio / j[0] if j else None, "{:.0f}"),
                     fmt(w0 / j[0] if j else None, "{:.2f}"), fmt(w0 / j[0] * n0 / n if j else None, "{:.2f}"),
                     fmt(j[1] if j else None, "{:.2f}"), fmt(sh[0] if sh else None, "{:.2f}"),
                     fmt(sh[1] if sh else None, "{:.2f}"),
                     fmt(sh[0] / j[0] if sh and j else None, "{:.2f}")])
    return ["", f"`korvel f0 -j N` on the corpus against N independent `korvel f0 -j 1 --shard K/N` processes started "
            f"at once (wall clock from the first start to the last exit), median of {a.runs} rounds, both in each "
            f"round, {a.cores} cores, not pinned; the last column is the throughput of `-j N` over that of the N "
            "shards (target ≥ 0.9):", "",
            table(["N", "-j N wall s", "audio s per s", f"speed-up over N = {n0}", "speed-up / N", "-j N CPU s",
                   "N shards wall s", "N shards CPU s", "(-j N) / (N shards)"], rows)]


def detail_report(a, names, results, keys):
    """Quality of today's longest signals and the corpus, CPU per file of every set, command lines, versions."""
    ran = [key for key, r in results.items() if r["status"] == "ran"]
    longest = a.sizes[-1] if a.sizes else None
    corpus_key = Set("noise", "corpus", 16000)
    qkeys = [k for k in [Set("noise", longest, fs) for fs in RATES] + [corpus_key] if k in keys]
    lines = []
    if qkeys:
        qrows = [[names[key]] + ["/".join(fmt(v, "{:.2f}") for v in (results[key]["scores"][k].gpe(),
                                                                      results[key]["scores"][k].vde()))
                                 if k in results[key]["scores"] else "—" for k in qkeys] for key in ran]
        lines += ["", "Quality by signal (noise floor), GPE/VDE (% of frames):", "",
                  table(["Tracker"] + [label(k) for k in qkeys], qrows)]
    ckeys = [k for k in keys if k != corpus_key]
    crows = [[label(k)] + [fmt(results[key]["timings"][k]["cpu"], "{:.3f}") if k in results[key]["timings"]
                           else "—" for key in ran] for k in ckeys]
    lines += ["", f"CPU s per file (median of {a.runs}):", "", table(["Signal"] + [names[key] for key in ran], crows)]

    lines += ["", "Command lines (first file of a set; `WORK` is the work directory, paths from the repository):", ""]
    shown = [k for k in [Set("noise", longest, 16000), corpus_key] if k in keys] or keys[:1]
    for key, r in results.items():
        for k in shown:
            if k in r["commands"]:
                command = r["commands"][k].replace(str(a.work), "WORK").replace(str(REPO) + "/", "")
                lines.append(f"- {names[key]}, {label(k)}: `{command}`")
    versions = [tool_version([str(a.korvel), "--version"])] if "korvel" in ran else []
    versions += [f"{p} {package_version(p)}" for p in PACKAGES if package_version(p)]
    lines += ["", "Versions: " + ", ".join(v for v in versions if v)]
    return lines


def report(a, names, results, sets, keys, scaling, floor, floor_source, notes):
    corpus_key = Set("noise", "corpus", 16000)
    corpus_audio = audio_seconds(sets[corpus_key]) if corpus_key in sets else 0.0
    for key, r in results.items():
        if r["status"] != "ran":
            notes.append(f"{names[key]}: {r['status']}")
        else:
            notes += [f"{names[key]}: failed on {e}" for e in r["errors"]]
    lines = []
    if any(k.kind == "noise" for k in keys):
        lines += main_report(a, names, results, sets, floor, floor_source)
    medians, errors = scaling
    lines += scaling_report(a, medians, corpus_audio)
    notes += errors
    if any(k.kind != "noise" for k in keys) or "noise" in a.kinds:
        lines += kinds_report(a, names, results, sets)
    lines += detail_report(a, names, results, keys)
    if not GNU_TIME:
        notes.append("RSS not measured: /usr/bin/time (Debian package time) is missing")
    if notes:
        lines += ["", "Notes:"] + [f"- {n}" for n in notes]
    return "\n".join(lines).lstrip("\n") + "\n"


def tool_version(argv):
    r = subprocess.run(argv, capture_output=True, text=True)
    return r.stdout.strip().splitlines()[0] if r.returncode == 0 and r.stdout.strip() else None


def main():
    global PINNED_CPU
    a = parse_args()
    PINNED_CPU = a.cpu
    (a.work / "tmp").mkdir(parents=True, exist_ok=True)
    tempfile.tempdir = str(a.work / "tmp")
    available = peers.all_peers(a.korvel)
    asked = set(a.peers.split(",")) if a.peers else set(available)
    if asked - set(available):
        sys.exit(f"unknown peers: {', '.join(sorted(asked - set(available)))}")
    chosen = [k for k in available if k == "korvel" or k in asked]  # Korvel always, as the reference

    log(f"work directory: {a.work}")
    log("making the signals ...")
    sets, missing = make_signals(a.work, a)
    notes = [f"{kind}: not measured, {why}" for kind, why in missing.items()]
    refs = known_references(sets)
    spoken, why = praat_references(sets, a)
    refs.update(spoken)
    if why:
        notes.append(f"espeak, espeak+dither: no quality figure ({why})")
    keys = [k for k in sets if k.kind == "noise" and k.size != "corpus"]
    keys.sort(key=lambda k: (k.fs, -1 if k.size == "startup" else k.size))
    keys += [k for k in sets if k.size == "corpus"]
    keys += [k for k in sets if k.kind != "noise"]

    results, floor, floor_source = run_trackers(chosen, available, sets, keys, refs, a)
    scaling = ({}, [])
    corpus_key = Set("noise", "corpus", 16000)
    if corpus_key in sets and results["korvel"]["status"] == "ran":
        scaling = korvel_scaling(sets[corpus_key], a)

    text = report(a, {k: p.name for k, p in available.items()}, results, sets, keys, scaling, floor, floor_source,
                  notes)
    if a.degraded_files > 0 and results["korvel"]["status"] == "ran":
        log("degraded speech: telephone band, white noise and babble ...")
        import degraded  # it imports this module's scoring, so only once this module is complete
        text += "\n## Degraded speech\n\n" + degraded.quality_table(
            a.korvel, a.work / "degraded", a.degraded_files,
            peer_keys=[k for k in ("praat", "rapt", "swipe") if k in chosen]) + "\n"
    print(text)
    if a.markdown:
        a.markdown.write_text("# Korvel beside other pitch trackers\n\n" + text)


if __name__ == "__main__":
    main()
