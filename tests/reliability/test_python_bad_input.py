"""Bad input through the Python package that its own tests leave out: a signal too long for the
settings, and memory running out (MemoryError, not a crash)."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvel


def test_signal_too_long_for_the_settings_raises_value_error():
    # A floor this low asks for a transform of more than 2^30 points for any signal.
    with pytest.raises(ValueError, match="too long|transform|2\\^30|length"):
        korvel.f0(np.zeros(1000, np.int16), 16000, f0_floor=1e-6)


@pytest.mark.parametrize("call", ["Analysis(x, 16000).f0()", "f0(x, 16000)", "f0(x, 16000, refine=False)"])
def test_memory_running_out_raises_memory_error(call):
    # In a child process whose address space is capped just above what it holds: twenty minutes of audio
    # need far more than the 64 MiB left.
    script = textwrap.dedent(f"""
        import resource
        import numpy as np
        import korvel
        from korvel import Analysis, f0
        x = (np.sin(np.arange(16000 * 1200) * 0.07) * 8000).astype(np.int16)
        with open("/proc/self/status") as status:
            vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), vm + (64 << 20)))
        try:
            {call}
        except MemoryError:
            print("MemoryError")
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ,
                            timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "MemoryError"


@pytest.mark.parametrize("call", [
    "korvel.Analysis(np.broadcast_to(np.int16(0), (2**31,)), 16000)",
    "korvel.Analysis(np.broadcast_to(np.float32(0), (2**31 + 5,)), 16000)",
    "korvel.f0(np.broadcast_to(np.float64(0), (2**31,)), 16000)",
    "korvel.cheaptrick(np.broadcast_to(np.int16(0), (2**31,)), 16000, [0.0], [0.0])",
], ids=["Analysis-int16", "Analysis-float32", "f0", "cheaptrick"])
def test_a_signal_too_long_for_any_analysis_is_refused_before_it_is_copied(call):
    # Views of 2^31 samples that take no memory; a copy would take 4 GiB or more, which the child's
    # address space (capped 1 GiB above what it holds) cannot give.
    script = textwrap.dedent(f"""
        import resource
        import numpy as np
        import korvel
        with open("/proc/self/status") as status:
            vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), vm + (1 << 30)))
        try:
            {call}
        except ValueError as error:
            print(error)
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ,
                            timeout=600)
    assert result.returncode == 0, result.stderr
    assert "holds at most 2147483647 values" in result.stdout
