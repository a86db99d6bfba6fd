"""Analyses running at once on several threads give exactly the serial results."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import korvel

THREADS = 8


def run_together(jobs):
    """Runs every job on its own thread, all released at once by a barrier so that they overlap."""
    barrier = threading.Barrier(len(jobs), timeout=60)

    def start(job):
        barrier.wait()
        return job()

    with ThreadPoolExecutor(len(jobs)) as pool:
        return list(pool.map(start, jobs))


def spectral(estimator):
    def run(x, fs):
        times, f0 = korvel.f0(x, fs)
        return getattr(korvel, estimator)(x, fs, times, f0, fft_size=korvel.cheaptrick_fft_size(fs))
    return run


ANALYSES = {
    "Analysis.f0": lambda x, fs: korvel.Analysis(np.round(x * 32767).astype(np.int16), fs).f0(),
    "f0": lambda x, fs: np.concatenate(korvel.f0(x, fs, frame_period=2.0)),
    "cheaptrick": spectral("cheaptrick"),
    "d4c": spectral("d4c"),
}


@pytest.mark.parametrize("name", ANALYSES)
def test_threads_on_different_signals_match_serial_runs(signal, assert_identical, name):
    analyse = ANALYSES[name]
    fs = 24000
    signals = [signal(fs, seconds=0.3, f0_start=100 + 20 * i, f0_end=260 - 10 * i, seed=i) for i in range(THREADS)]
    serial = [analyse(x, fs) for x in signals]
    parallel = run_together([lambda x=x: analyse(x, fs) for x in signals])
    for got, expected in zip(parallel, serial):
        assert_identical(got, expected)
    assert not np.array_equal(serial[0], serial[1])


def test_threads_sharing_one_object_match_serial_runs(signal, assert_identical):
    analysis = korvel.Analysis(signal(16000, np.float32), 16000)
    expected = analysis.f0()
    for got in run_together([analysis.f0] * THREADS):
        assert_identical(got, expected)


def test_disposal_while_other_threads_estimate(signal, assert_identical):
    analysis = korvel.Analysis(signal(16000, np.int16), 16000)
    expected = analysis.f0()

    def estimate():
        try:
            return analysis.f0()
        except ValueError as error:
            assert "disposed" in str(error)
            return None

    results = run_together([estimate] * (THREADS - 1) + [analysis.dispose])
    for got in results[:-1]:
        if got is not None:
            assert_identical(got, expected)
    with pytest.raises(ValueError, match="disposed"):
        analysis.f0()
