"""Worked numbers that the independent reference of the spectral estimators must reproduce before
it is trusted as a yardstick for the library."""

import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spectral_reference as ref  # noqa: E402


def test_noise_generator_after_reseed():
    assert ref.xorshift_first_step() == 3701687786
    ref.randn_reseed()
    first = [ref.randn() for _ in range(3)]
    assert first == [-1.3276404961943626, -0.6228553093969822, -1.6091805659234524]
    ref.randn_reseed()
    again = ref.randn_values(1000)
    assert again[:3].tolist() == first
    assert np.all(again >= -6.0) and np.all(again < 6.0)
    ref.randn_reseed()
    assert ref.randn() == first[0]


def test_sequential_sum_is_not_pairwise():
    rng = np.random.default_rng(7)
    values = rng.standard_normal(5000) * 10.0 ** rng.uniform(-8, 8, 5000)
    loop = 0.0
    for v in values:
        loop += float(v)
    assert ref.seqsum(values) == loop
    assert ref.seqsum([]) == 0.0


def test_matlab_round():
    assert [ref.matlab_round(v) for v in (2.5, -2.5, 0.5, -0.5, 0.0)] == [3, -3, 1, -1, 0]
    assert ref.matlab_round(0.49999999999999994) == 1
    assert ref.matlab_round(-0.49999999999999994) == -1
    # centre sample of a windowed stretch
    assert ref.matlab_round(100.4995 + 0.001) == 101
    assert ref.matlab_round(100.4985 + 0.001) == 100


def test_transform_conventions():
    n = 16
    impulse = np.zeros(n)
    impulse[0] = 1.0
    assert np.array_equal(ref.forward_fft(impulse), np.ones(n // 2 + 1, dtype=complex))
    assert np.array_equal(ref.forward_fft([3.0, 1.0]), np.array([4.0, 2.0], dtype=complex))
    assert np.array_equal(ref.backward_fft(np.array([4.0, 2.0], dtype=complex), 2), [6.0, 2.0])
    rng = np.random.default_rng(1)
    x = rng.standard_normal(n)
    spec = ref.forward_fft(x)
    assert spec[0].imag == 0.0 and spec[n // 2].imag == 0.0
    assert np.allclose(ref.backward_fft(spec, n), n * x, rtol=0, atol=1e-12)
    j = np.arange(n)
    k = 3
    assert np.isclose(spec[k], np.sum(x * np.exp(-2j * np.pi * j * k / n)), rtol=0, atol=1e-12)
    shifted = spec.copy()
    shifted[0] += 5.0j
    shifted[n // 2] -= 2.0j
    assert np.array_equal(ref.backward_fft(shifted, n), ref.backward_fft(spec, n))


def test_nuttall_window():
    w = ref.nuttall_window(8)
    assert abs(w[3] - 0.8876) < 1e-4 and w[3] == pytest.approx(w[4], abs=1e-15)
    assert abs(w[0]) < 1e-16 and abs(w[7]) < 1e-16
    assert np.allclose(w, w[::-1], rtol=0, atol=1e-15)


def test_histc_and_interp1():
    assert ref.histc([0.0, 1.0, 2.0, 3.0], [-1.0, 0.0, 0.5, 1.0, 2.999, 3.0, 7.0]) == [1, 1, 1, 2, 3, 3, 3]
    assert ref.interp1([0.0, 1.0, 2.0], [0.0, 10.0, 30.0], [-1.0, 1.0, 1.5, 3.0]).tolist() == [-10.0, 10.0, 20.0, 50.0]
    assert ref.interp1([0.0, 1.0, 1.0, 2.0], [0.0, 5.0, 7.0, 9.0], [1.0]).tolist() == [7.0]


def test_interp1q():
    assert ref.interp1q(0.0, 1.0, [0.0, 10.0, 20.0], [-0.5, 2.5]).tolist() == [-5.0, 20.0]


def test_linear_smoothing_parameters():
    fs, n, width = 16000, 1024, 100.0
    boundary = int((float(n) * width) / fs) + 1
    assert boundary == 7
    spectrum = np.arange(n // 2 + 1, dtype=float)
    ms, seg, axis = ref.set_parameters_for_linear_smoothing(boundary, n, fs, width, spectrum)
    assert len(ms) == len(seg) == 527
    assert ms[:7].tolist() == [7, 6, 5, 4, 3, 2, 1]
    assert ms[7:519].tolist() == list(range(512))
    assert ms[519:].tolist() == list(range(512, 504, -1))
    assert -((boundary - 0.5) * fs) / n == -101.5625
    assert axis[0] == -50.0


@pytest.mark.parametrize("width", [0.5, 15.0, 100.0, 333.3])
def test_linear_smoothing_keeps_constant(width):
    out = ref.linear_smoothing(np.full(513, 2.5), width, 16000, 1024)
    assert np.allclose(out, 2.5, rtol=1e-11, atol=0)


def test_linear_smoothing_narrow_band_keeps_bins():
    rng = np.random.default_rng(3)
    spectrum = rng.uniform(1.0, 2.0, 513)
    out = ref.linear_smoothing(spectrum, 10.0, 16000, 1024)  # below one bin (15.625 Hz)
    assert np.allclose(out, spectrum, rtol=1e-11, atol=0)


def test_linear_smoothing_is_band_mean():
    rng = np.random.default_rng(4)
    spectrum = rng.uniform(1.0, 2.0, 513)
    out = ref.linear_smoothing(spectrum, 3 * 15.625, 16000, 1024)  # exactly three bins wide
    assert out[100] == pytest.approx(np.mean(spectrum[99:102]), rel=1e-12)
    assert out[0] == pytest.approx((spectrum[1] * 2 + spectrum[0]) / 3, rel=1e-12)
    assert out[512] == pytest.approx((spectrum[511] * 2 + spectrum[512]) / 3, rel=1e-12)


def test_dc_correction():
    rng = np.random.default_rng(5)
    spectrum = rng.uniform(1.0, 2.0, 513)
    out = ref.dc_correction(spectrum, 0.0, 16000, 1024)
    assert out[0] == 2.0 * spectrum[0]
    assert np.array_equal(out[1:], spectrum[1:])
    f0 = 10 * 16000 / 1024  # exactly bin 10
    out = ref.dc_correction(spectrum, f0, 16000, 1024)
    assert out[10] == spectrum[10] + spectrum[0]
    assert out[0] == spectrum[0] + spectrum[10]
    assert out[3] == spectrum[3] + spectrum[7]
    assert np.array_equal(out[11:], spectrum[11:])
    out = ref.dc_correction(spectrum, f0 + 0.25 * 15.625, 16000, 1024)
    assert out[0] == pytest.approx(spectrum[0] + 0.75 * spectrum[10] + 0.25 * spectrum[11], rel=1e-14)


@pytest.mark.parametrize("fs,size", [(8000, 512), (16000, 1024), (22050, 1024), (44100, 2048), (48000, 2048)])
def test_cheaptrick_fft_sizes(fs, size):
    assert ref.get_fft_size_for_cheaptrick(fs, 71.0) == size


def test_effective_floors():
    assert ref.effective_f0_floor(16000, 1024) == 47.01273261508325
    assert ref.effective_f0_floor(48000, 2048) == 70.4156479217604


D4C_TABLE = [
    (16000, 2048, 1, 769, 2048, 13, 512, 1012),
    (22050, 2048, 2, 557, 2048, 10, 372, 734),
    (24000, 2048, 3, 513, 2048, 9, 342, 675),
    (32000, 4096, 4, 769, 4096, 13, 512, 1012),
    (44100, 4096, 5, 557, 4096, 10, 372, 734),
    (48000, 4096, 5, 513, 4096, 9, 342, 675),
    (96000, 8192, 5, 513, 8192, 9, 342, 675),
]


@pytest.mark.parametrize("row", D4C_TABLE)
def test_d4c_derived_values(row):
    fs = row[0]
    d = ref.d4c_derived(fs)
    assert (d["N"], d["n"], d["L"], d["M"], d["boundary0"], d["boundary1"], d["boundary2"]) == row[1:]


def test_d4c_bands():
    d = ref.d4c_derived(44100)
    assert d["band_centres"] == [278, 557, 835, 1114, 1393] and d["B"] == 59
    assert d["coarse_frequency_axis"] == [0.0, 3000.0, 6000.0, 9000.0, 12000.0, 15000.0, 22050.0]
    d = ref.d4c_derived(16000)
    assert d["band_centres"] == [384] and d["B"] == 21
    assert d["coarse_frequency_axis"] == [0.0, 3000.0, 8000.0]
    assert d["band_centres"][0] - d["L"] // 2 == 0
    assert ref.d4c_derived(16000, 2048)["frequency_axis"][384] == 3000.0
    for fs in (8000, 11025):
        assert ref.d4c_derived(fs)["n"] == 0


def test_cheaptrick_window_energy_and_mean():
    rng = np.random.default_rng(6)
    x = rng.standard_normal(4000) + 3.0
    ref.randn_reseed()
    fs, f0 = 16000, 47.02
    h = ref.matlab_round(fs * 1.5 / f0)
    assert 2 * h + 1 == 1021
    segment = ref._ct_windowed_waveform(x, fs, f0, 0.1)
    assert len(segment) == 1021 and abs(np.sum(segment)) < 1e-12
    assert ref._noise.position == 1021


def _voiced_signal(fs, seconds=0.3):
    t = np.arange(int(fs * seconds)) / fs
    x = sum(np.sin(2 * np.pi * 150.0 * k * t + 0.3 * k) / k for k in range(1, 24))
    return x + 1e-3 * np.random.default_rng(8).standard_normal(len(t))


def test_d4c_row_ends():
    fs = 16000
    x = _voiced_signal(fs)
    times = np.array([0.1, 0.15, 0.2])
    f0 = np.array([150.0, 0.0, 150.0])
    rows, scores = ref.d4c(x, fs, times, f0, 2048, return_scores=True)
    assert scores[0] > 0.85 and scores[1] == 0.0
    for i in (0, 2):
        assert rows[i, 0] == pytest.approx(0.001, rel=1e-15)
        assert rows[i, -1] == pytest.approx(10.0 ** (-1e-12 / 20.0), rel=0, abs=1e-15)
        assert abs(rows[i, -1] - 0.99999999999988) < 1e-14
        assert np.all(rows[i] > 0.0) and np.all(rows[i] <= 1.0)
    assert np.all(rows[1] == 0.999999999999)
    high, _ = ref.d4c(x, fs, times, f0, 2048, threshold=1.0, return_scores=True)
    assert np.all(high == 0.999999999999)
    again = ref.d4c(x, fs, times, f0, 2048)
    assert np.array_equal(again, rows)


def test_cheaptrick_repeats_and_shapes():
    fs = 16000
    x = _voiced_signal(fs)
    times = np.array([0.0, 0.1, 0.2])
    f0 = np.array([0.0, 150.0, 47.0])
    rows = ref.cheaptrick(x, fs, times, f0)
    assert rows.shape == (3, 513) and np.all(np.isfinite(rows)) and np.all(rows > 0.0)
    ref.d4c(x, fs, times, f0, 1024)
    assert np.array_equal(ref.cheaptrick(x, fs, times, f0), rows)
    # a frame at 0 Hz is analysed as if at 500 Hz
    at500 = ref.cheaptrick(x, fs, times[:1], [500.0])
    assert np.array_equal(at500[0], rows[0])
