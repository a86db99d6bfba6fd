#!/usr/bin/python3
"""Korvel against other pitch trackers: CPU per audio second, peak memory and accuracy on the same
speech-like signals with a known F0. See README.md beside this file."""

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
from pathlib import Path

sys.dont_write_bytecode = True  # leave no __pycache__ in the repository
import numpy as np  # noqa: E402

import peers  # noqa: E402
import signals  # noqa: E402

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
STARTUP_S = 0.1  # the tiny file whose cost is the start-up
RATES = (16000, 48000)
PACKAGES = ("praat", "sptk", "aubio-tools", "tcl-snack", "speech-tools")
GNU_TIME = "/usr/bin/time" if Path("/usr/bin/time").is_file() else None  # Debian package time
# The CPU every timed process runs on (None: wherever the scheduler puts it). One fixed core keeps the
# caches warm and the figures comparable; a process moved between cores mid-run costs noticeably more.
PINNED_CPU = None


class Failed(Exception):
    pass


# ---------------------------------------------------------------- signals

def make_signals(work, sizes, corpus_files):
    """WAV files and reference tracks under WORK/signals, made again only when the generator changes."""
    root = Path(work) / "signals"
    stamp = hashlib.sha1((HERE / "signals.py").read_bytes()).hexdigest()
    if (root / "VERSION").exists() and (root / "VERSION").read_text() != stamp:
        for f in root.rglob("*"):
            if f.is_file():
                f.unlink()
    (root / "corpus").mkdir(parents=True, exist_ok=True)
    (root / "VERSION").write_text(stamp)

    def one(path, seconds, fs, seed):
        if not path.exists() or not path.with_suffix(".npy").exists():
            x, ref = signals.make(seconds, fs, seed)
            np.save(path.with_suffix(".npy"), ref)
            signals.write_wav(path, x, fs)
        return str(path), fs

    sets = {}
    for fs in RATES:
        sets[("startup", fs)] = [one(root / f"startup_{fs}.wav", STARTUP_S, fs, 7)]
        for s in sizes:
            sets[(s, fs)] = [one(root / f"long_{s:g}s_{fs}.wav", s, fs, 1000 + int(s))]
    if corpus_files:
        lengths = np.random.default_rng(42).uniform(2.0, 8.0, corpus_files)
        sets[("corpus", 16000)] = [one(root / "corpus" / f"c{i:03d}.wav", round(float(d), 3), 16000, 10000 + i)
                                   for i, d in enumerate(lengths)]
    return sets


def audio_seconds(items):
    return sum(np.load(Path(w).with_suffix(".npy")).size for w, _ in items) * signals.FRAME


# ---------------------------------------------------------------- running

def pin_to_cpu():
    if PINNED_CPU is not None:
        os.sched_setaffinity(0, {PINNED_CPU})


def run(job, timeout, rss=False, pinned=True):
    """CPU (user + system, s, of the process and all it waited for) and wall time (s) of one process; with RSS,
    its peak resident set (KiB) instead of the CPU, read from GNU time.

    A process started from this one inherits its peak RSS, so the peak comes from GNU time, whose own child
    starts small; the CPU comes from wait4 directly, without the launcher's cost.
    """
    out = open(job.stdout, "wb") if job.stdout else subprocess.DEVNULL
    err = tempfile.TemporaryFile()
    argv = job.argv
    if rss:
        report = tempfile.NamedTemporaryFile(prefix="rss-", delete=False)
        report.close()
        argv = [GNU_TIME, "-f", "%M", "-o", report.name, "--"] + argv
    try:
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True,
                             preexec_fn=pin_to_cpu if pinned else None)
        state = {"done": False, "killed": False}
        lock = threading.Lock()

        def kill():
            with lock:
                if not state["done"]:
                    state["killed"] = True
                    os.killpg(p.pid, signal.SIGKILL)

        timer = threading.Timer(timeout, kill)
        timer.start()
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
        with lock:
            state["done"] = True
        timer.cancel()
        p.returncode = os.waitstatus_to_exitcode(status)
    finally:
        if job.stdout:
            out.close()
    if state["killed"]:
        raise Failed(f"timed out after {timeout:g} s")
    if p.returncode != 0:
        err.seek(0)
        lines = [l for l in err.read().decode(errors="replace").splitlines() if l.strip()]
        raise Failed(f"exit status {p.returncode}" + (f": {lines[-1].strip()[:120]}" if lines else ""))
    if rss:
        peak = int(Path(report.name).read_text().split()[-1])
        os.unlink(report.name)
        return peak, wall
    return usage.ru_utime + usage.ru_stime, wall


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

    def add(self, ref, t, f0):
        grid = np.arange(ref.size) * signals.FRAME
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

    def gpe(self):
        return 100.0 * self.gross / self.both if self.both else None

    def vde(self):
        return 100.0 * self.voicing_errors / self.frames if self.frames else None


def score(peer, items, out):
    s = Score()
    for wav, _ in items:
        t, f0 = peer.read(wav, out)
        s.add(np.load(Path(wav).with_suffix(".npy")), np.asarray(t, float), np.asarray(f0, float))
    return s


# ---------------------------------------------------------------- figures

def per_second(timings, fs, sizes):
    """Net CPU ms per audio second: the slope between the two longest sizes measured, else over the start-up file."""
    done = [s for s in sizes if (s, fs) in timings]
    if len(done) >= 2:
        a, b = done[-2], done[-1]
        return 1000.0 * (timings[(b, fs)]["cpu"] - timings[(a, fs)]["cpu"]) / (b - a), f"{a:g}→{b:g} s"
    if done and ("startup", fs) in timings:
        b = done[-1]
        return 1000.0 * (timings[(b, fs)]["cpu"] - timings[("startup", fs)]["cpu"]) / (b - STARTUP_S), f"{b:g} s − start-up"
    return None, ""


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
    ap.add_argument("--corpus-files", type=int, default=200, help="files in the corpus (default 200)")
    ap.add_argument("--jobs", help="korvel -j values for the scaling figure (default 1,2,4,... and the core count)")
    ap.add_argument("--timeout", type=float, default=1200.0, help="seconds allowed for one process (default 1200)")
    ap.add_argument("--floor-16k", type=float, help="ms per audio second of the transforms alone at 16 kHz")
    ap.add_argument("--floor-48k", type=float, help="the same at 48 kHz")
    ap.add_argument("--floor-bench", type=Path, default=REPO / "build-compare" / "bench" / "bench_f0_floor",
                    help="benchmark to run for the floor when it exists and no --floor-* is given")
    ap.add_argument("--markdown", type=Path, help="also write the tables to this markdown file")
    ap.add_argument("--cpu", help="CPU for every timed single-core run (default: the highest-numbered one this "
                                  "process may use; 'any' leaves placement to the scheduler)")
    a = ap.parse_args()
    a.runs = a.runs or (3 if a.quick else 5)
    spec = (a.sizes or ("1,10,60,corpus" if a.quick else "1,10,60,600,corpus")).split(",")
    a.sizes = sorted(float(s) for s in spec if s != "corpus")
    a.corpus_files = a.corpus_files if "corpus" in spec else 0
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
    return (k[0] if isinstance(k[0], str) else f"{k[0]:g} s") + f" @ {k[1] // 1000} kHz"


def output_dir(a, key, k):
    return a.work / "out" / key / (f"{k[0]}_{k[1]}" if isinstance(k[0], str) else f"{k[0]:g}s_{k[1]}")


def run_trackers(chosen, available, sets, keys, a):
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

    longest = a.sizes[-1] if a.sizes else None
    for key, plan in plans.items():
        peer, r = available[key], results[key]
        for k, items, out in plan:
            if (key, k) in failed:
                continue
            cpu, wall = samples[(key, k)]
            r["timings"][k] = {"cpu": statistics.median(cpu), "wall": statistics.median(wall), "rss": None}
            try:
                if k[0] in (longest, "corpus") and GNU_TIME:
                    r["timings"][k]["rss"] = max(run(job, a.timeout, rss=True)[0] for job in peer.jobs(items, out))
                if k[0] != "startup":
                    r["scores"][k] = score(peer, items, out)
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
    """Median wall-clock seconds of `korvel f0 -j N` on the corpus, per N."""
    walls = []
    for n in a.jobs:
        log(f"Korvel -j {n} on the corpus ...")
        try:
            walls.append((n, measure(peers.Korvel(a.korvel, n), items, a.work / "out" / "scaling", a.runs,
                                     a.timeout, pinned=False)[1]))
        except Failed as e:
            log(f"Korvel -j {n}: failed: {e}")
    return walls


def floor_figures(a, sets):
    """The floor per rate: given, or from the benchmark run on the longest signals of this comparison (the very
    files Korvel's figure comes from), else on the benchmark's own generated signals."""
    if a.floor_16k is not None or a.floor_48k is not None:
        return {16000: a.floor_16k, 48000: a.floor_48k}, "given"
    if not a.floor_bench.is_file():
        return {}, ""
    longest = a.sizes[-1] if a.sizes else None
    files = [sets[(longest, fs)][0][0] for fs in RATES if (longest, fs) in sets]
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


def report(a, names, results, sets, keys, walls, floor, floor_source):
    sizes, longest = a.sizes, (a.sizes[-1] if a.sizes else None)
    corpus_key = ("corpus", 16000)
    corpus_audio = audio_seconds(sets[corpus_key]) if a.corpus_files else 0.0
    rate = {key: {fs: per_second(r["timings"], fs, sizes) for fs in RATES} for key, r in results.items()}
    k_rate = {fs: v for fs, (v, _) in rate.get("korvel", {}).items()}
    k_corpus = results.get("korvel", {}).get("timings", {}).get(corpus_key)
    k_corpus_ms = 1000.0 * k_corpus["cpu"] / corpus_audio if k_corpus else None
    method = next((m for key in rate for v, m in rate[key].values() if v is not None), "")
    ran = [key for key, r in results.items() if r["status"] == "ran"]

    header = ["Tracker", "16 kHz ms/s", "48 kHz ms/s", "×RT 16 kHz",
              f"RSS @{longest:g} s MB 16k/48k" if longest else "RSS", "× Korvel 16k/48k", "Corpus ms/s",
              "Corpus × Korvel", "GPE %", "VDE %"]
    rows, notes = [], []
    for key, r in results.items():
        if r["status"] != "ran":
            rows.append([names[key], r["status"].split(":")[0]] + [""] * (len(header) - 2))
            notes.append(f"{names[key]}: {r['status']}")
            continue
        notes += [f"{names[key]}: failed on {e}" for e in r["errors"]]
        ms = {fs: rate[key][fs][0] for fs in RATES}
        rss = [r["timings"].get((longest, fs), {}).get("rss") for fs in RATES]
        corpus = r["timings"].get(corpus_key)
        corpus_ms = 1000.0 * corpus["cpu"] / corpus_audio if corpus else None
        q = r["scores"].get(corpus_key) or r["scores"].get((longest, 16000))
        rows.append([
            names[key], fmt(ms[16000]), fmt(ms[48000]), fmt(1000.0 / ms[16000] if ms[16000] else None, "{:.0f}"),
            "/".join(fmt(v / 1024.0 if v else None, "{:.0f}") for v in rss),
            "/".join(fmt(ratio(ms[fs], k_rate.get(fs)), "{:.2f}") for fs in RATES),
            fmt(corpus_ms), fmt(ratio(corpus_ms, k_corpus_ms), "{:.2f}"),
            fmt(q.gpe() if q else None, "{:.2f}"), fmt(q.vde() if q else None, "{:.2f}")])
    where = f"every run on CPU {a.cpu}" if a.cpu is not None else "runs placed by the scheduler"
    lines = [f"CPU (user + system) per second of audio, median of {a.runs} interleaved rounds ({where}), net of start-up"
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
    if walls:
        n0, w0 = walls[0]
        srows = [[str(n), f"{w:.2f}", f"{corpus_audio / w:.0f}", f"{w0 / w:.2f}", f"{w0 / w * n0 / n:.2f}"]
                 for n, w in walls]
        lines += ["", f"`korvel f0 -j N` on the corpus, wall clock (median of {a.runs}), {a.cores} cores:", "",
                  table(["N", "wall s", "audio s per s", f"speed-up over N = {n0}", "speed-up / N"], srows)]

    qkeys = [(s, fs) for fs in RATES for s in sizes[-1:]] + ([corpus_key] if a.corpus_files else [])
    qrows = [[names[key]] + ["/".join(fmt(v, "{:.2f}") for v in (results[key]["scores"][k].gpe(),
                                                                  results[key]["scores"][k].vde()))
                             if k in results[key]["scores"] else "—" for k in qkeys] for key in ran]
    lines += ["", "Quality by signal, GPE/VDE (% of frames):", "",
              table(["Tracker"] + [label(k) for k in qkeys], qrows)]
    ckeys = [k for k in keys if k != corpus_key]
    crows = [[names[key]] + [fmt(results[key]["timings"][k]["cpu"], "{:.3f}") if k in results[key]["timings"]
                             else "—" for k in ckeys] for key in ran]
    lines += ["", f"CPU s per file (median of {a.runs}):", "", table(["Tracker"] + [label(k) for k in ckeys], crows)]

    lines += ["", "Command lines (first file of a set; `WORK` is the work directory, paths from the repository):", ""]
    for key, r in results.items():
        for k in ([(longest, 16000)] if longest else []) + [corpus_key]:
            if k in r["commands"]:
                command = r["commands"][k].replace(str(a.work), "WORK").replace(str(REPO) + "/", "")
                lines.append(f"- {names[key]}, {label(k)}: `{command}`")
    versions = [tool_version([str(a.korvel), "--version"])] if "korvel" in ran else []
    versions += [f"{p} {package_version(p)}" for p in PACKAGES if package_version(p)]
    lines += ["", "Versions: " + ", ".join(v for v in versions if v)]
    if not GNU_TIME:
        notes.append("RSS not measured: /usr/bin/time (Debian package time) is missing")
    if notes:
        lines += ["", "Notes:"] + [f"- {n}" for n in notes]
    return "\n".join(lines) + "\n"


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
    sets = make_signals(a.work, a.sizes, a.corpus_files)
    keys = [("startup", fs) for fs in RATES] + [(s, fs) for fs in RATES for s in a.sizes]
    keys += [("corpus", 16000)] if a.corpus_files else []

    results, floor, floor_source = run_trackers(chosen, available, sets, keys, a)
    walls = []
    if a.corpus_files and results["korvel"]["status"] == "ran":
        walls = korvel_scaling(sets[("corpus", 16000)], a)

    text = report(a, {k: p.name for k, p in available.items()}, results, sets, keys, walls, floor, floor_source)
    print(text)
    if a.markdown:
        a.markdown.write_text("# Korvel beside other pitch trackers\n\n" + text)


if __name__ == "__main__":
    main()
