"""Ctrl-C during a long analysis: each call below runs for tens of seconds uninterrupted, without the
GIL; a SIGINT sent a second into it ends it with KeyboardInterrupt within a fraction of a second (the
bound checked here is loose), and an interrupted Analysis keeps working."""

import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

PREAMBLE = """
    import sys
    import numpy as np
    import korvel
    fs = 16000
    """

# Each prints "ready" just before the long call and "interrupted" when KeyboardInterrupt ends it.
CALLS = {
    # About 25 s uninterrupted: five minutes of signal through some thousand bands.
    "f0": """
        x = np.sin(np.arange(fs * 300) * (2 * np.pi * 150 / fs))
        print("ready", flush=True)
        try:
            korvel.f0(x, fs, channels_in_octave=300.0, frame_period=100.0)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """,
    # About 25 s uninterrupted: 200 000 voiced frames, each analysed.
    "d4c": """
        x = np.sin(np.arange(fs) * (2 * np.pi * 200 / fs))
        frames = 200_000
        print("ready", flush=True)
        try:
            korvel.d4c(x, fs, np.full(frames, 0.5), np.full(frames, 200.0), fft_size=4)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """,
    # About a second uninterrupted (twenty minutes of signal); afterwards the object still works.
    "Analysis.f0": """
        x = (np.sin(np.arange(fs * 1200) * (2 * np.pi * 150 / fs)) * 8000).astype(np.int16)
        analysis = korvel.Analysis(x, fs)
        short = korvel.Analysis(x[: fs], fs)
        expected = short.f0()
        print("ready", flush=True)
        try:
            analysis.f0()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        assert np.array_equal(short.f0(), expected)
        analysis.dispose()
        """,
}

LATENCY_BOUND = 5.0  # seconds; the calls stop within about 0.1 s


def interrupt(name, delay):
    """Runs CALLS[name] in a child, sends SIGINT `delay` seconds into the call; returns the seconds
    from the signal to the child's exit."""
    script = textwrap.dedent(PREAMBLE) + textwrap.dedent(CALLS[name])
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    try:
        assert child.stdout.readline().strip() == "ready", f"{name}: {child.stderr.read()}"
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            out, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{name}: still running a minute after Ctrl-C")
        latency = time.monotonic() - sent
        assert child.returncode == 0, f"{name}: {err}"
        assert out.strip() == "interrupted", f"{name}: the call ended without KeyboardInterrupt: {out!r}"
        return latency
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_ctrl_c_stops_a_long_analysis_promptly():
    delays = {"f0": 1.0, "d4c": 1.0, "Analysis.f0": 0.3}
    with concurrent.futures.ThreadPoolExecutor(len(delays)) as pool:
        latencies = {name: pool.submit(interrupt, name, delay) for name, delay in delays.items()}
        for name, latency in latencies.items():
            assert latency.result() < LATENCY_BOUND, f"{name}: {latency.result():.1f} s from Ctrl-C to exit"
