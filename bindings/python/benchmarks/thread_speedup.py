"""Measures how much faster N threads analyse N different signals than one thread does.

The analyses release the GIL, so the speed-up approaches the number of free cores. Not a test: run
it by hand against a built or installed package, for example

    PYTHONPATH=build/bindings/python /usr/bin/python3 bindings/python/benchmarks/thread_speedup.py
"""

import argparse
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import korvel


def voice(fs, seconds, f0, seed):
    """A harmonic tone gliding an octave up from f0 Hz, with a little noise."""
    n = int(seconds * fs)
    track = np.linspace(f0, 2 * f0, n)
    phase = 2 * np.pi * np.cumsum(track) / fs
    tone = sum(0.3 / h * np.sin(h * phase) for h in range(1, 11) if h * 2 * f0 < 0.45 * fs)
    return tone + 1e-3 * np.random.default_rng(seed).standard_normal(n)


def analyses(fs):
    def spectral(estimator):
        def run(x):
            times, f0 = korvel.f0(x, fs)
            return getattr(korvel, estimator)(x, fs, times, f0, fft_size=korvel.cheaptrick_fft_size(fs))
        return run

    return {
        "Analysis.f0": lambda x: korvel.Analysis(x.astype(np.float32), fs).f0(),
        "f0 + cheaptrick": spectral("cheaptrick"),
        "f0 + d4c": spectral("d4c"),
    }


def best_of(repeats, run):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each signal")
    parser.add_argument("--fs", type=int, default=16000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    signals = [voice(args.fs, args.seconds, 90 + 15 * i, i) for i in range(args.threads)]
    print(f"korvel {korvel.__version__}, {os.cpu_count()} processors, {args.threads} signals of "
          f"{args.seconds} s at {args.fs} Hz")
    for name, run in analyses(args.fs).items():
        serial_results = [run(x) for x in signals]
        serial = best_of(args.repeats, lambda: [run(x) for x in signals])
        with ThreadPoolExecutor(args.threads) as pool:
            parallel_results = list(pool.map(run, signals))
            parallel = best_of(args.repeats, lambda: list(pool.map(run, signals)))
        same = all(np.array_equal(a, b) for a, b in zip(serial_results, parallel_results))
        print(f"{name:16s} 1 thread {serial:7.3f} s   {args.threads} threads {parallel:7.3f} s   "
              f"speed-up {serial / parallel:4.1f}x   identical results: {same}")


if __name__ == "__main__":
    main()
