"""The package is typed (py.typed, annotations, the extension's stub): mypy --strict accepts a user
script that uses it as documented, finds the mistakes in one that does not, and the stub matches the
extension that is built (stubtest)."""

import os
import pathlib
import re
import site
import subprocess
import sys
import textwrap

import pytest

import korvel

USER_SCRIPT = """
    import array
    from typing import Tuple

    import numpy as np
    import numpy.typing as npt

    import korvel


    def analyse(samples: npt.NDArray[np.int16], fs: int) -> Tuple[npt.NDArray[np.float64], float]:
        times, f0 = korvel.f0(samples, fs, frame_period=10.0, f0_ceil=500.0, refine=True)
        with_nan: npt.NDArray[np.float64] = np.where(f0 > 0, f0, np.nan)
        with korvel.Analysis(samples, 16000.0) as analysis:
            mean = korvel.Analysis.mean(analysis.f0())
        envelope = korvel.cheaptrick(samples / 32768.0, fs, times, f0, fft_size=1024)
        aperiodicity = korvel.d4c(list(samples), np.int64(fs), times, f0, fft_size=korvel.cheaptrick_fft_size(fs))
        print(envelope.shape, aperiodicity.dtype, korvel.__version__, korvel.f0(array.array("h", [1, 2]), 8000))
        band: korvel.TelephoneBandCheck = korvel.check_telephone_band(samples, fs)
        warn: bool = band.telephone_band and band.low_edge_db < -8.0 and band.windows > 0
        print(warn)
        # numpy scalars where numbers go (numpy's stubs do not derive np.float64 from float)
        korvel.f0(samples, np.float64(fs), frame_period=np.float64(5.0), f0_floor=np.float32(71.0), speed=np.int64(1))
        korvel.cheaptrick(samples, np.int32(fs), times, f0, q1=np.float64(-0.15), f0_floor=np.int64(71))
        korvel.d4c(samples, fs, times, f0, fft_size=np.int64(1024), threshold=np.float32(0.85))
        korvel.cheaptrick_fft_size(np.float64(fs), np.float64(71.0)), korvel.Analysis(samples, np.float64(fs))
        korvel.Analysis.skewness(f0, np.float64(mean))
        stream = korvel.F0Stream(fs, frame_period=10.0)
        live_times, live_f0 = stream.push(samples)
        rest: Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]] = stream.finish()
        for block_times, block_f0 in korvel.f0_blocks([samples[:100], samples[100:]], fs, refine=False):
            print(block_times[0] + block_f0[0], live_times, live_f0, rest, stream.samples_pushed)
        print(korvel.F0Stream.latency + 1.0)
        return with_nan, mean + korvel.Analysis.skewness(f0, mean)
    """

# Each line holds one mistake, and mypy must report it there with this error code.
WRONG_SCRIPT = """
    import numpy as np
    import korvel
    times, f0 = korvel.f0(np.zeros(10), 16000)
    label: str = korvel.f0(np.zeros(10), 16000)[1]  # assignment
    korvel.f0(np.zeros(10), "16000")  # arg-type
    korvel.f0(np.zeros(10), 16000, frame_period="5")  # arg-type
    korvel.d4c(np.zeros(10), 16000, times, f0)  # call-arg
    korvel.f0(np.zeros(10), sr=16000)  # call-arg
    size: str = korvel.cheaptrick_fft_size(16000)  # assignment
    korvel.Analysis(np.zeros(10), 16000).f0(5.0)  # call-arg
    edge: str = korvel.check_telephone_band(np.zeros(10), 16000).high_edge_db  # assignment
    korvel.F0Stream(16000).push()  # call-arg
    pushed: str = korvel.F0Stream(16000).samples_pushed  # assignment
    """


def mypy_environment():
    """The environment in which mypy finds this korvel: installed packages through the interpreter,
    a build tree through MYPYPATH."""
    environment = dict(os.environ)
    parent = pathlib.Path(korvel.__file__).resolve().parent.parent
    installed = {pathlib.Path(p).resolve() for p in site.getsitepackages() + [site.getusersitepackages()]}
    if parent not in installed:
        environment["MYPYPATH"] = str(parent)
    return environment


@pytest.fixture(scope="module")
def mypy():
    try:
        import mypy  # noqa: F401
    except ImportError:
        if os.environ.get("KORVEL_PACKAGE_DIR"):
            pytest.fail("mypy is missing (Debian: apt-get install mypy, or scripts/install-deps)")
        pytest.skip("mypy is not installed")
    return [sys.executable, "-m", "mypy"]


def test_mypy_strict_accepts_documented_use_and_reports_each_mistake(mypy, tmp_path):
    (tmp_path / "user.py").write_text(textwrap.dedent(USER_SCRIPT))
    (tmp_path / "wrong.py").write_text(textwrap.dedent(WRONG_SCRIPT))
    done = subprocess.run(mypy + ["--strict", "--no-error-summary", "--show-error-codes", "--cache-dir",
                                  str(tmp_path / "cache"), "user.py", "wrong.py"],
                          cwd=tmp_path, env=mypy_environment(), capture_output=True, text=True, timeout=300)
    reported = set()
    for line in done.stdout.splitlines():
        if ": note: " in line:
            continue
        match = re.match(r"(\S+\.py):(\d+): error: .*\[([a-z-]+)\]$", line)
        assert match, f"unexpected mypy output: {line}\n{done.stdout}{done.stderr}"
        assert match[1] == "wrong.py", f"mypy --strict rejects documented use:\n{done.stdout}"
        reported.add((int(match[2]), match[3]))
    expected = {(number, line.rsplit("# ", 1)[1])
                for number, line in enumerate(textwrap.dedent(WRONG_SCRIPT).splitlines(), start=1) if "# " in line}
    assert reported == expected, done.stdout + done.stderr


def test_the_extensions_stub_matches_the_built_module(mypy, tmp_path):
    # pybind11 metaclasses differ from the stub's plain class by construction.
    (tmp_path / "allowlist").write_text("korvel._korvel.Analysis\nkorvel._korvel.F0Stream\n")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist", str(tmp_path / "allowlist"),
                           "korvel"], cwd=tmp_path, env=mypy_environment(), capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
