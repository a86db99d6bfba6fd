"""korvel.f0, korvel.cheaptrick and korvel.d4c: results equal to the C++ library, options, errors."""

import numpy as np
import pytest

import korvel

DIO_DEFAULTS = dict(frame_period=5.0, f0_floor=71.0, f0_ceil=800.0, channels_in_octave=2.0, speed=1,
                    allowed_range=0.1)
UNANALYSED = 0.999999999999


@pytest.mark.parametrize("dtype", [np.int16, np.float32])
def test_f0_defaults_equal_analysis(signal, assert_identical, dtype):
    x = signal(16000, dtype)
    times, f0 = korvel.f0(x, 16000)
    assert_identical(f0, korvel.Analysis(x, 16000).f0())
    assert_identical(times, np.arange(f0.size) * 5.0 / 1000.0)


@pytest.mark.parametrize(
    "options",
    [dict(refine=True), dict(refine=False),
     dict(frame_period=2.5, f0_floor=80.0, f0_ceil=500.0, channels_in_octave=3.0, speed=2, allowed_range=0.2,
          refine=True),
     dict(frame_period=10.0, f0_floor=60.0, speed=40, refine=False)],
    ids=["defaults", "raw", "custom-refined", "custom-raw-clamped-speed"])
def test_f0_equals_the_cpp_estimators(signal, reference, assert_identical, options):
    x = signal(16000)
    times, f0 = korvel.f0(x, 16000, **options)
    expected_times, expected_f0 = reference.dio(x, 16000, **{**DIO_DEFAULTS, **options})
    assert_identical(times, expected_times)
    assert_identical(f0, expected_f0)
    assert np.count_nonzero(f0) > 0.5 * f0.size


def test_refinement_changes_the_raw_contour(signal):
    x = signal(16000)
    _, raw = korvel.f0(x, 16000, refine=False)
    _, refined = korvel.f0(x, 16000)
    assert np.array_equal(raw > 0, refined > 0) and not np.array_equal(raw, refined)


def _phone_voice(scale=1.0):
    """A 110 Hz voice at 8 kHz with only the harmonics between 300 and 3400 Hz, as a phone passes it."""
    t = np.arange(int(1.2 * 8000)) / 8000.0
    x = sum(0.08 * np.sin(2 * np.pi * h * 110.0 * t + 0.7 * h) for h in range(3, 31))
    return scale * x * ((t > 0.2) & (t < 1.0))


def test_robust_finds_the_missing_fundamental_and_ignores_the_scale():
    x = _phone_voice()
    times, plain = korvel.f0(x, 8000)
    robust_times, robust = korvel.f0(x, 8000, robust=True)
    assert np.array_equal(times, robust_times)
    inside = (times > 0.25) & (times < 0.95)
    assert np.mean(np.abs(plain[inside] - 110.0) < 5.5) < 0.5
    assert np.mean(np.abs(robust[inside] - 110.0) < 5.5) > 0.95
    assert np.all(robust[(times < 0.15) | (times > 1.05)] == 0)
    # A power-of-two scale is the same analysis; float32 input is widened as for the plain contour.
    assert np.array_equal(korvel.f0(x * 2.0 ** -20, 8000, robust=True)[1], robust)
    assert np.array_equal(korvel.f0(x.astype(np.float32), 8000, robust=True)[1],
                          korvel.f0(x.astype(np.float32).astype(np.float64), 8000, robust=True)[1])
    # Off is the plain contour.
    assert np.array_equal(korvel.f0(x, 8000, robust=False)[1], plain)


def test_f0_of_an_empty_signal(assert_identical):
    times, f0 = korvel.f0(np.zeros(0), 16000)
    assert_identical(times, np.zeros(1))
    assert_identical(f0, np.zeros(1))


@pytest.mark.parametrize(
    "fs, options",
    [(0, {}), (2**31, {}), (16000, dict(frame_period=0.0)), (16000, dict(frame_period=np.nan)),
     (16000, dict(f0_floor=0.0)), (16000, dict(f0_floor=900.0)), (16000, dict(f0_ceil=np.inf)),
     (16000, dict(channels_in_octave=0.0))])
def test_f0_options_out_of_range_raise_value_error(fs, options):
    with pytest.raises(ValueError):
        korvel.f0(np.zeros(1000), fs, **options)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_f0_non_finite_sample_raises_value_error(dtype):
    x = np.zeros(1000, dtype)
    x[3] = np.nan
    with pytest.raises(ValueError, match=r"samples\[3\] is not finite"):
        korvel.f0(x, 16000)


@pytest.mark.parametrize("dtype", [np.int32, np.uint8, np.complex128, np.float16])
def test_f0_other_sample_types_raise_type_error(dtype):
    with pytest.raises(TypeError, match="int16, float32 or float64"):
        korvel.f0(np.zeros(1000, dtype), 16000)


@pytest.fixture
def contour(signal):
    """A signal with its refined contour: (x, fs, times, f0)."""
    def make(fs):
        x = signal(fs, seconds=0.3)
        times, f0 = korvel.f0(x, fs)
        return x, fs, times, f0
    return make


@pytest.mark.parametrize("fs, q1, fft_size", [(16000, -0.15, None), (16000, -0.09, 2048), (44100, 0.0, None)])
def test_cheaptrick_equals_the_cpp_estimator(contour, reference, assert_identical, fs, q1, fft_size):
    x, fs, times, f0 = contour(fs)
    envelope = korvel.cheaptrick(x, fs, times, f0, q1=q1, fft_size=fft_size)
    size = fft_size or korvel.cheaptrick_fft_size(fs)
    assert_identical(envelope, reference.cheaptrick(x, fs, times, f0, q1=q1, fft_size=size))
    assert envelope.shape == (f0.size, size // 2 + 1)
    assert np.all(np.isfinite(envelope)) and np.all(envelope > 0)


@pytest.mark.parametrize("fs, threshold", [(32000, 0.85), (48000, 0.85), (32000, 1.0)])
def test_d4c_equals_the_cpp_estimator(contour, reference, assert_identical, fs, threshold):
    x, fs, times, f0 = contour(fs)
    fft_size = korvel.cheaptrick_fft_size(fs)
    aperiodicity = korvel.d4c(x, fs, times, f0, fft_size=fft_size, threshold=threshold)
    assert_identical(aperiodicity, reference.d4c(x, fs, times, f0, fft_size=fft_size, threshold=threshold))
    analysed = np.count_nonzero(np.any(aperiodicity != UNANALYSED, axis=1))
    # No voicing score exceeds 1: that threshold leaves every frame unanalysed.
    assert analysed == 0 if threshold >= 1 else 0 < analysed < f0.size
    assert np.all((aperiodicity > 0) & (aperiodicity <= 1))


@pytest.mark.parametrize("fs, f0_floor, expected", [(16000, 71.0, 1024), (16000, 40.0, 2048), (44100, 71.0, 2048),
                                                    (8000, 71.0, 512)])
def test_cheaptrick_fft_size_follows_the_floor(contour, fs, f0_floor, expected):
    assert korvel.cheaptrick_fft_size(fs, f0_floor) == expected
    x, fs, times, f0 = contour(fs)
    assert korvel.cheaptrick(x, fs, times, f0, f0_floor=f0_floor).shape == (f0.size, expected // 2 + 1)


@pytest.mark.parametrize("estimator", ["cheaptrick", "d4c"])
@pytest.mark.parametrize("dtype", [np.int16, np.float32])
def test_spectral_estimators_convert_samples_as_f0_does(contour, assert_identical, estimator, dtype):
    x, fs, times, f0 = contour(16000)
    narrow = (np.round(x * 32767).astype(np.int16) if dtype == np.int16 else x.astype(dtype))
    widened = narrow * 2.0**-15 if dtype == np.int16 else narrow.astype(np.float64)
    run = getattr(korvel, estimator)
    assert_identical(run(narrow, fs, times, f0, fft_size=1024), run(widened, fs, times, f0, fft_size=1024))


@pytest.mark.parametrize("estimator", ["cheaptrick", "d4c"])
def test_no_frames_give_no_rows(estimator):
    rows = getattr(korvel, estimator)(np.zeros(100), 16000, [], [], fft_size=1024)
    assert rows.shape == (0, 513) and rows.dtype == np.float64


def spectral_error_cases():
    ok = dict(x=np.zeros(1000), fs=16000, times=np.zeros(3), f0=np.full(3, 200.0), fft_size=1024)
    cases = [
        ("length mismatch", {}, dict(f0=np.full(4, 200.0))),
        ("2-D times", {}, dict(times=np.zeros((3, 1)))),
        ("empty x", {}, dict(x=np.zeros(0))),
        ("NaN sample", {}, dict(x=np.r_[np.zeros(10), np.nan])),
        ("rate 0", {}, dict(fs=0)),
        ("fft_size 0", {}, dict(fft_size=0)),
        ("fft_size beyond int", {}, dict(fft_size=2**40)),
        ("F0 near Nyquist", {}, dict(f0=np.full(3, 7999.0))),
        ("fft_size not a power of two", dict(estimator="cheaptrick"), dict(fft_size=1000)),
        ("window longer than fft_size", dict(estimator="cheaptrick"), dict(fft_size=64)),
        ("q1 infinite", dict(estimator="cheaptrick"), dict(q1=np.inf)),
        ("floor 0 chooses no size", dict(estimator="cheaptrick"), dict(fft_size=None, f0_floor=0.0)),
        ("threshold NaN", dict(estimator="d4c"), dict(threshold=np.nan)),
        ("infinite F0", dict(estimator="d4c"), dict(f0=np.array([200.0, np.inf, 0.0]))),
    ]
    for name, only, change in cases:
        for estimator in [only["estimator"]] if only else ["cheaptrick", "d4c"]:
            yield pytest.param(estimator, {**ok, **change}, id=f"{estimator}-{name}")


@pytest.mark.parametrize("estimator, arguments", spectral_error_cases())
def test_spectral_arguments_out_of_range_raise_value_error(estimator, arguments):
    with pytest.raises(ValueError):
        getattr(korvel, estimator)(**arguments)


@pytest.mark.parametrize("estimator", ["cheaptrick", "d4c"])
def test_spectral_estimators_reject_other_sample_types(estimator):
    with pytest.raises(TypeError, match="int16, float32 or float64"):
        getattr(korvel, estimator)(np.zeros(1000, np.int32), 16000, [0.0], [200.0], fft_size=1024)


def test_d4c_needs_an_fft_size():
    with pytest.raises(TypeError):
        korvel.d4c(np.zeros(1000), 16000, [0.0], [200.0])
