"""Checks of the independent reference computation itself against known worked numbers."""

import math
import os
import sys

import pytest

np = pytest.importorskip("numpy", reason="the reference computation needs numpy")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import f0_reference as ref  # noqa: E402

DEFAULT_BANDS = [100.40916292848975, 142.0, 200.8183258569795, 284.0, 401.636651713959, 568.0,
                 803.273303427918]


# --- primitives ---------------------------------------------------------------------------------

def test_suitable_fft_size():
    assert [ref.get_suitable_fft_size(v) for v in (1, 2, 3, 1000, 1023, 1024, 1025, 16321)] == \
        [2, 4, 4, 1024, 1024, 2048, 2048, 16384]


def test_matlab_round():
    assert [ref.matlab_round(v) for v in (2.5, -2.5, 0.5, -0.5, 0.0, 0.49999999999999994,
                                          -0.49999999999999994)] == [3, -3, 1, -1, 0, 1, -1]


def test_nuttall_window_of_eight():
    w = ref.nuttall_window(8)
    assert np.allclose(w, w[::-1], rtol=0, atol=1e-15)
    assert w[3] == pytest.approx(0.8876, abs=1e-4)
    assert abs(w[0]) < 1e-16 and abs(w[7]) < 1e-16


def test_histc_and_interp1():
    assert ref.histc([0.0, 1.0, 2.0, 3.0], [-1.0, 0.0, 0.5, 1.0, 2.999, 3.0, 7.0]) == [1, 1, 1, 2, 3, 3, 3]
    assert list(ref.interp1([0.0, 1.0, 2.0], [0.0, 10.0, 30.0], [-1.0, 1.0, 1.5, 3.0])) == [-10.0, 10.0, 20.0, 50.0]
    assert ref.interp1([0.0, 1.0, 1.0, 2.0], [0.0, 5.0, 7.0, 9.0], [1.0])[0] == 7.0


def test_filter_for_decimate():
    ones = [1.0] * 400
    assert ref.filter_for_decimate(ones, 1) == [0.0] * 400
    assert ref.filter_for_decimate(ones, 13) == [0.0] * 400
    for r in range(2, 13):
        assert ref.filter_for_decimate(ones, r)[-1] == pytest.approx(1.0, abs=1e-9)


def test_decimate():
    ones = [1.0] * 400
    y2 = ref.decimate(ones, 2)
    y12 = ref.decimate(ones, 12)
    assert len(y2) == 201 and len(y12) == 34
    assert y2[-1] == pytest.approx(0.9934, abs=1e-4)
    assert y12[-1] == pytest.approx(0.7526, abs=1e-4)
    assert y2[100] == pytest.approx(1.0, abs=1e-9)
    # The outputs stand for samples -1, 3, ..., 99 (L = 100) and 0, 4, ..., 100 (L = 101): on a ramp
    # with a unit slope the middle outputs reproduce those sample numbers.
    ramp100 = ref.decimate([float(i) for i in range(100)], 4)
    ramp101 = ref.decimate([float(i) for i in range(101)], 4)
    assert len(ramp100) == 26 and len(ramp101) == 26
    assert ramp100[12] == pytest.approx(47.0, abs=1e-6)
    assert ramp101[12] == pytest.approx(48.0, abs=1e-6)


def test_transform_conventions():
    x = np.array([3.0, 1.0])
    assert list(ref.forward_fft(x)) == [4.0, 2.0]
    assert list(ref.backward_fft(ref.forward_fft(x), 2)) == [6.0, 2.0]
    impulse = np.zeros(16)
    impulse[0] = 1.0
    assert np.allclose(ref.forward_fft(impulse), 1.0)
    spectrum = ref.forward_fft(np.arange(16.0))
    assert spectrum[0].imag == 0.0 and spectrum[8].imag == 0.0
    assert np.allclose(ref.backward_fft(spectrum, 16), 16 * np.arange(16.0))
    shifted = spectrum.copy()
    shifted[0] += 5j
    assert np.array_equal(ref.backward_fft(shifted, 16), ref.backward_fft(spectrum, 16))
    # e^{-2 pi i jk/N}: a delayed impulse has the phase -2 pi k / N.
    delayed = np.zeros(8)
    delayed[1] = 1.0
    assert ref.forward_fft(delayed)[2] == pytest.approx(-1j, abs=1e-15)


# --- raw estimator: sizes and bands -------------------------------------------------------------

def test_band_list_and_sizes():
    assert ref.number_of_bands(71.0, 800.0, 2.0) == 7
    assert ref.boundary_f0_list(71.0, 800.0, 2.0) == DEFAULT_BANDS
    assert [ref.matlab_round(16000 / b * 0.5) for b in DEFAULT_BANDS] == [80, 56, 40, 28, 20, 14, 10]
    assert 4 * ref.trunc(16000.0 / DEFAULT_BANDS[0] * 0.5 + 1.0) == 320
    assert ref.dio_fft_size(16001, 16000.0, DEFAULT_BANDS[0]) == 16384
    assert [ref.low_cut_filter_taps(fs) for fs in (16000.0, 22050.0, 44100.0, 48000.0)] == [641, 883, 1765, 1921]


def test_frame_counts_and_times():
    assert ref.get_samples_for_dio(16000, 16000, 5.0) == 201
    assert ref.get_samples_for_dio(16000, 15999, 5.0) == 200
    assert ref.get_samples_for_dio(16000, 0, 5.0) == 1
    positions, f0 = ref.dio(np.zeros(16000), 16000)
    assert len(positions) == 201 and positions[-1] == 1.0
    positions, f0 = ref.dio(np.zeros(0), 16000)
    assert list(positions) == [0.0] and list(f0) == [0.0]


def test_speed_clamp_and_decimated_length():
    assert [ref.decimation_ratio_for(s, 16001) for s in (-3, 0, 1, 2, 5, 12, 20)] == [1, 1, 1, 2, 5, 12, 12]
    assert 16001 // 2 + 1 == 8001


def test_constant_signal_mean_removal():
    c = 0.5
    length = 100
    y = ref.prepared_signal(np.full(length, c), length + 1, 256, 1)
    assert np.allclose(y[:length], c / (length + 1), rtol=1e-12, atol=0)
    assert y[length] == pytest.approx(-c * length / (length + 1), rel=1e-12)
    assert np.all(y[length + 1:] == 0.0)


def test_low_cut_filter():
    buf = ref.design_low_cut_filter(641, 16384)
    assert np.allclose(buf[1:321], buf[16384 - 1:16384 - 321:-1], rtol=0, atol=1e-17)
    assert np.all(buf[321:16384 - 320] == 0.0)
    assert abs(buf.sum()) < 1e-14
    spectrum = ref.forward_fft(buf)
    assert abs(spectrum[0]) < 1e-14
    response = np.abs(spectrum)
    bin_hz = 16000.0 / 16384
    assert response[int(25 / bin_hz)] == pytest.approx(0.5, abs=0.05)
    assert np.all(np.abs(response[int(50 / bin_hz) + 1:] - 1.0) < 0.05)
    assert ref.design_low_cut_filter(641, 512) is None
    short = ref.design_low_cut_filter(641, 1024)
    assert np.count_nonzero(short) == 641


# --- raw estimator: events ----------------------------------------------------------------------

def test_zero_crossings_of_a_sine():
    t = np.arange(800) / 16000.0
    series = ref.four_zero_crossing_intervals(np.sin(2 * math.pi * 200 * t + 0.3), 16000.0)
    first = [4.8238, 7.3238, 3.5425, 6.0425]
    for (locations, intervals), expected in zip(series, first):
        assert len(intervals) == 9
        assert np.allclose(intervals, 200.0, rtol=1e-3)
        assert np.allclose(np.diff(locations), 0.005, atol=1e-6)
        assert locations[0] * 1000 == pytest.approx(expected, abs=1e-4)


def test_zero_crossing_engine_small():
    locations, intervals = ref.zero_crossing_engine([1.0, -1.0, 1.0, -1.0, 1.0], 1.0)
    assert list(intervals) == [0.5] and list(locations) == [2.5]
    never = ref.four_zero_crossing_intervals(np.linspace(0.1, 1.0, 50), 1.0)
    assert len(never[0][0]) == 0 and len(never[1][0]) == 0
    two_events = ref.zero_crossing_engine([1.0, -1.0, 1.0, -1.0], 1.0)
    assert len(two_events[1]) == 1


# --- raw estimator: candidates and scores -------------------------------------------------------

def test_candidate_and_score():
    values = [np.array([v]) for v in (150.0, 152.0, 148.0, 150.0)]
    candidate, score = ref.candidate_contour_sub(values, 71.0, 800.0, 200.8183258569795)
    assert candidate[0] == 150.0
    assert score[0] == math.sqrt(8 / 3) == pytest.approx(1.632993161855452, rel=1e-15)
    assert ref.candidate_contour_sub(values, 71.0, 800.0, 284.0)[0][0] == 150.0
    for boundary in (142.0, 401.636651713959):
        candidate, score = ref.candidate_contour_sub(values, 71.0, 800.0, boundary)
        assert candidate[0] == 0.0 and score[0] == 100000.0
        assert score[0] / (candidate[0] + 1e-12) == 1e17
    for c, boundary, floor, ceil in ((200.0, 200.0, 71.0, 800.0), (100.0, 200.0, 71.0, 800.0),
                                     (71.0, 142.0, 71.0, 800.0), (800.0, 803.0, 71.0, 800.0)):
        assert ref.candidate_contour_sub([np.array([c])] * 4, floor, ceil, boundary)[0][0] == c
    assert ref.candidate_contour_sub([np.array([801.0])] * 4, 71.0, 800.0, 803.273303427918)[0][0] == 0.0


def test_band_with_a_poor_series_is_unusable():
    rich = (np.array([0.01, 0.02, 0.03, 0.04]), np.array([150.0, 150.0, 150.0, 150.0]))
    poor = (np.array([0.01, 0.02]), np.array([150.0, 150.0]))
    positions = np.array([0.0, 0.005, 0.01])
    candidate, score = ref.candidate_contour([rich, rich, poor, rich], 200.0, 71.0, 800.0, positions)
    assert list(candidate) == [0.0] * 3 and list(score) == [100000.0] * 3


# --- raw estimator: best contour and repair -----------------------------------------------------

def test_best_contour_ties_keep_lower_band():
    candidates = [np.array([100.0, 110.0]), np.array([200.0, 220.0])]
    scores = [np.array([1.0, 2.0]), np.array([1.0, 1.0])]
    assert ref.best_f0_contour(candidates, scores) == [100.0, 220.0]


def test_repair_constants():
    assert ref.voice_range_minimum(5.0, 71.0) == 7
    assert (ref.voice_range_minimum(5.0, 71.0) - 1) // 2 == 3
    assert ref.fix_f0_contour(5.0, [np.full(7, 100.0)], [100.0] * 7, 71.0, 0.1) == [0.0] * 7


def test_fix_step1():
    best = [0.0] * 8 + [100.0] * 10 + [0.0] * 10
    out = ref.fix_step1(best, 7, 0.1)
    assert out[8] == 0.0 and out[9:18] == [100.0] * 9
    up = ref.fix_step1([0.0] * 8 + [100.0] * 4 + [110.0] * 4 + [0.0] * 10, 7, 0.1)
    assert up[12] == 110.0
    down = ref.fix_step1([0.0] * 8 + [100.0] * 4 + [90.0] * 4 + [0.0] * 10, 7, 0.1)
    assert down[12] == 0.0 and down[13] == 90.0
    margin = ref.fix_step1([100.0] * 30, 7, 0.1)
    assert margin[:8] == [0.0] * 8 and margin[8:23] == [100.0] * 15 and margin[23:] == [0.0] * 7


def test_fix_step2():
    def run(length):
        step1 = [0.0] * 10 + [100.0] * length + [0.0] * 10
        return sum(1 for v in ref.fix_step2(step1, 7) if v != 0.0)
    assert run(6) == 0
    assert run(7) == 1
    assert run(10) == 4


def test_select_best_f0():
    cand = [[115.0]]
    assert ref.select_best_f0(100.0, 90.0, cand, 0, 0.05) == 0.0
    assert ref.select_best_f0(100.0, 90.0, cand, 0, 0.1) == 115.0
    assert ref.select_best_f0(100.0, 90.0, [[104.0], [106.0]], 0, 0.1) == 104.0
    assert ref.select_best_f0(100.0, 300.0, [[0.0]], 0, 0.1) == 0.0
    assert ref.select_best_f0(100.0, 300.0, [[50.0]], 0, 0.1) == 0.0


def test_repair_all_unvoiced_and_frame_zero():
    n = 40
    best = [0.0] * n
    assert ref.fix_f0_contour(5.0, [np.zeros(n)], best, 71.0, 0.1) == [0.0] * n
    cand = [np.full(n, 100.0)]
    out = ref.fix_f0_contour(5.0, cand, [100.0] * n, 71.0, 0.1)
    assert out[0] == 0.0 and out[1:] == [100.0] * (n - 1)


def test_forward_extension_through_a_gap():
    n = 60
    step2 = [0.0] * n
    for i in range(10, 20):
        step2[i] = 100.0
    for i in range(25, 35):
        step2[i] = 100.0
    cand = [[100.0] * 40 + [200.0] * 20]
    positive, negative = ref.voiced_sections(step2)
    assert positive == [10, 25] and negative == [19, 34]
    out = ref.fix_step3(step2, cand, 0.1, negative)
    assert out[10:40] == [100.0] * 30 and out[40] == 0.0 and out[41:] == [0.0] * 19


# --- refiner --------------------------------------------------------------------------------------

def refiner_test_signal():
    n = np.arange(1600)
    return sum(np.sin(2 * math.pi * 210 * h * n / 8000 + 0.3 * h) / h for h in range(1, 8))


@pytest.mark.parametrize("initial,expected", [(205.0, 209.99), (215.0, 209.93), (220.0, 209.89),
                                              (260.0, 229.00), (120.0, 105.91)])
def test_refiner_on_harmonic_signal(initial, expected):
    assert round(ref.refined_f0(refiner_test_signal(), 8000, 0.1, initial), 2) == expected


def test_refiner_sizes_and_guard():
    assert ref.refiner_sizes(8000, 200.0) == (61, 123, 256)
    assert ref.refiner_sizes(16000, 100.0) == (241, 483, 1024)
    x = refiner_test_signal()
    assert ref.refined_f0(x, 8000, 0.1, 0.0) == 0.0
    assert ref.refined_f0(x, 8000, 0.1, 40.0) == 0.0
    assert ref.refined_f0(x, 8000, 0.1, 40.000001) != 0.0
    noise = np.random.default_rng(1).standard_normal(4800)
    assert ref.refined_f0(noise, 48000, 0.05, 4000.0) != 0.0
    assert ref.refined_f0(noise, 48000, 0.05, 4000.5) == 0.0
    assert ref.refined_f0(np.zeros(0), 8000, 0.1, 200.0) == 0.0


def test_refiner_silence_and_edges():
    silent = np.zeros(4000)
    assert list(ref.stonemask(silent, 8000, [0.0, 0.1, 0.2], [0.0, 150.0, 300.0])) == [0.0, 150.0, 300.0]
    x = refiner_test_signal()
    out = ref.stonemask(x, 8000, [0.0, 0.1, 0.19], [210.0, 210.0, 210.0])
    assert len(out) == 3 and abs(out[1] - 210.0) < 0.1 and out[0] > 0.0 and out[2] > 0.0


# --- analysis object ------------------------------------------------------------------------------

def test_sample_conversion():
    assert list(ref.int16_to_double([-32768, 32767, 0])) == [-1.0, 0.999969482421875, 0.0]
    assert list(ref.float_to_double([2.5])) == [2.5]
    assert len(ref.analysis_f0_int16(np.zeros(16000, dtype=np.int16), 16000)) == 201
    assert list(ref.analysis_f0_float(np.zeros(0, dtype=np.float32), 16000)) == [0.0]


def test_mean_and_skewness():
    assert ref.mean([0.0, 100.0, 0.0, 200.0]) == 150.0
    assert ref.mean([0.0, 0.0]) == 0.0 and ref.mean([]) == 0.0
    assert ref.skewness([0.0, 100.0, 200.0, 300.0], 200.0) == 0.0
    assert ref.skewness([100.0, 100.0, 0.0], 100.0) == 0.0
    assert ref.skewness([1.0, 2.0, 6.0], 3.0) == pytest.approx(0.595170, abs=1e-6)
    assert ref.skewness([], 1.0) == 0.0
    assert ref.mean([-0.0, 5.0]) == 5.0
    assert math.isnan(ref.mean([math.nan, 1.0]))
