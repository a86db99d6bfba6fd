"""Fixtures of the package tests: voice-like test signals and the C++ library's results for them."""

import os
import subprocess

import numpy as np
import pytest

import korvel


def pytest_report_header():
    return f"korvel {korvel.__version__} from {os.path.dirname(korvel.__file__)}"


@pytest.fixture(scope="session", autouse=True)
def built_package_is_tested():
    """Under ctest the package must come from the build tree, never from the sources."""
    expected = os.environ.get("KORVEL_PACKAGE_DIR")
    if expected:
        assert os.path.samefile(os.path.dirname(korvel.__file__), expected), korvel.__file__


def voice(fs, seconds=0.5, f0_start=120.0, f0_end=220.0, seed=0):
    """A harmonic glide from f0_start to f0_end Hz with silent edges and a little noise (float64)."""
    n = int(seconds * fs)
    t = np.arange(n) / fs
    track = np.linspace(f0_start, f0_end, n)
    phase = 2 * np.pi * np.cumsum(track) / fs
    harmonics = [h for h in range(1, 11) if h * max(f0_start, f0_end) < 0.45 * fs]
    tone = sum(0.3 / h * np.sin(h * phase + 0.3 * h) for h in harmonics)
    gate = (t > 0.06) & (t < seconds - 0.08)
    return tone * gate + 1e-3 * np.random.default_rng(seed).standard_normal(n)


def as_dtype(x, dtype):
    """x in the sample type: int16 at full scale, floats unchanged."""
    if np.dtype(dtype) == np.int16:
        return np.round(x * 32767).astype(np.int16)
    return x.astype(dtype)


@pytest.fixture
def signal():
    """Factory of test signals: signal(fs, dtype, **voice_options)."""
    return lambda fs=16000, dtype=np.float64, **options: as_dtype(voice(fs, **options), dtype)


def assert_identical(actual, expected):
    """Same dtype, shape and bits (so -0.0 differs from 0.0 and equal NaNs compare equal)."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.dtype == expected.dtype == np.float64
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(actual.view(np.uint64), expected.view(np.uint64))


@pytest.fixture(name="assert_identical")
def assert_identical_fixture():
    return assert_identical


class Reference:
    """Runs the C++ library on the same inputs through the korvel_py_reference helper."""

    def __init__(self, tool, directory):
        self.tool = tool
        self.directory = directory

    def _run(self, mode, *args, arrays=()):
        files = []
        for i, array in enumerate(arrays):
            path = self.directory / f"in{i}.raw"
            np.ascontiguousarray(array).tofile(path)
            files.append(str(path))
        out = self.directory / "out.raw"
        # repr gives the shortest text that reads back as the same double.
        text = [repr(a) if isinstance(a, float) else str(a) for a in args]
        subprocess.run([self.tool, mode, *text, *files, str(out)], check=True)
        return np.fromfile(out, dtype=np.float64)

    def analysis(self, samples, fs):
        return self._run("analysis", samples.dtype.name, fs, arrays=[samples])

    def dio(self, x, fs, *, frame_period, f0_floor, f0_ceil, channels_in_octave, speed, allowed_range, refine):
        out = self._run("dio", fs, float(frame_period), float(f0_floor), float(f0_ceil),
                        float(channels_in_octave), speed, float(allowed_range), int(refine), arrays=[x])
        return out[: out.size // 2], out[out.size // 2 :]

    def cheaptrick(self, x, fs, times, f0, *, q1, fft_size):
        return self._run("cheaptrick", fs, float(q1), fft_size, arrays=[x, times, f0]).reshape(len(f0), -1)

    def d4c(self, x, fs, times, f0, *, fft_size, threshold):
        return self._run("d4c", fs, fft_size, float(threshold), arrays=[x, times, f0]).reshape(len(f0), -1)


@pytest.fixture
def reference(tmp_path):
    tool = os.environ.get("KORVEL_REFERENCE")
    if not tool:
        pytest.skip("KORVEL_REFERENCE names the C++ helper; ctest sets it")
    return Reference(tool, tmp_path)
