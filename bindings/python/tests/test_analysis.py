"""korvel.Analysis: results equal to the C++ class, sample types, errors, lifetime, statistics."""

import numpy as np
import pytest

import korvel

SAMPLE_TYPES = [np.int16, np.float32]


@pytest.mark.parametrize("fs", [16000, 22050])
@pytest.mark.parametrize("dtype", SAMPLE_TYPES)
def test_f0_equals_the_cpp_class(signal, reference, assert_identical, dtype, fs):
    x = signal(fs, dtype)
    f0 = korvel.Analysis(x, fs).f0()
    assert_identical(f0, reference.analysis(x, fs))
    # The signal must exercise the voiced path, not only silence.
    voiced = f0[f0 > 0]
    assert voiced.size > 40 and np.all((voiced > 100) & (voiced < 240))


@pytest.mark.parametrize("dtype", SAMPLE_TYPES)
def test_layout_and_byte_order_do_not_matter(signal, assert_identical, dtype):
    x = signal(16000, dtype)
    expected = korvel.Analysis(x, 16000).f0()
    strided = np.repeat(x, 3)[::3]
    assert not strided.flags.c_contiguous
    swapped = x.astype(x.dtype.newbyteorder())
    for variant in (strided, swapped):
        assert_identical(korvel.Analysis(variant, 16000).f0(), expected)


def test_int16_full_scale_and_repeated_calls(signal, assert_identical):
    x = signal(16000, np.int16)
    x[:3] = [-32768, 32767, 0]
    analysis = korvel.Analysis(x, 16000)
    first = analysis.f0()
    assert_identical(analysis.f0(), first)
    assert first.size == 1 + int(x.size * 1000 / 16000 / 5)


@pytest.mark.parametrize("dtype", SAMPLE_TYPES)
def test_empty_signal_has_one_unvoiced_frame(assert_identical, dtype):
    assert_identical(korvel.Analysis(np.zeros(0, dtype), 16000).f0(), np.zeros(1))


@pytest.mark.parametrize(
    "samples",
    [np.zeros(8, np.float64), np.zeros(8, np.int32), np.zeros(8, np.uint16), np.zeros(8, np.float16),
     np.zeros(8, np.complex64), np.zeros(8, bool)],
    ids=["float64", "int32", "uint16", "float16", "complex64", "bool"])
def test_other_sample_types_raise_type_error(samples):
    with pytest.raises(TypeError, match="int16 or float32"):
        korvel.Analysis(samples, 16000)


def test_a_list_of_ints_is_no_16_bit_signal():
    with pytest.raises(TypeError, match=r"int16 or float32, got dtype int64 \(a list of ints"):
        korvel.Analysis([0, 1, 2], 16000)


@pytest.mark.parametrize("samples", [np.zeros((2, 8), np.int16), np.array(3, np.int16)], ids=["2-D", "0-D"])
def test_signal_must_be_one_dimensional(samples):
    with pytest.raises(ValueError, match="1-D"):
        korvel.Analysis(samples, 16000)


@pytest.mark.parametrize("fs", [0, -16000, 2**31])
def test_rate_out_of_range_raises_value_error(fs):
    with pytest.raises(ValueError, match="fs"):
        korvel.Analysis(np.zeros(100, np.int16), fs)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_float_sample_raises_value_error(bad):
    x = np.zeros(1000, np.float32)
    x[7] = bad
    with pytest.raises(ValueError, match=r"samples\[7\] is not finite"):
        korvel.Analysis(x, 16000)


def test_context_manager_disposes(signal, assert_identical):
    x = signal(16000, np.int16)
    analysis = korvel.Analysis(x, 16000)
    with analysis as entered:
        assert entered is analysis
        assert_identical(entered.f0(), korvel.Analysis(x, 16000).f0())
    with pytest.raises(ValueError, match="disposed"):
        analysis.f0()
    analysis.dispose()  # a second disposal does nothing
    with pytest.raises(ValueError, match="disposed"):
        with analysis:
            pass


def test_context_manager_disposes_when_the_block_raises():
    with pytest.raises(KeyError):
        with korvel.Analysis(np.zeros(100, np.float32), 16000) as analysis:
            raise KeyError("inside")
    with pytest.raises(ValueError, match="disposed"):
        analysis.f0()


@pytest.mark.parametrize(
    "data, expected",
    [([0, 100, 0, 200], 150.0), ([0, 0], 0.0), ([], 0.0), ([-0.0, 5.0], 5.0), ([1e-300], 1e-300),
     (np.array([0, 100, 200], np.int16), 150.0)])
def test_mean_of_nonzero_values(data, expected):
    assert korvel.Analysis.mean(data) == expected


@pytest.mark.parametrize(
    "data, mean, expected",
    [([0, 100, 200, 300], 200.0, 0.0), ([100, 100, 0], 100.0, 0.0), ([1, 2, 6], 3.0, 6 / (14 / 3) ** 1.5),
     ([1, 2, 6], 0.0, (225 / 3) / (41 / 3) ** 1.5), ([], 5.0, 0.0)])
def test_skewness_about_the_given_mean(data, mean, expected):
    assert korvel.Analysis.skewness(data, mean) == pytest.approx(expected, rel=1e-14, abs=0)


def test_statistics_propagate_nan_and_need_one_dimension():
    assert np.isnan(korvel.Analysis.mean([np.nan, 1.0]))
    assert np.isnan(korvel.Analysis.skewness([np.nan, 1.0], 1.0))
    with pytest.raises(ValueError, match="1-D"):
        korvel.Analysis.mean(np.ones((2, 2)))
    with pytest.raises(ValueError, match="1-D"):
        korvel.Analysis.skewness(np.ones((2, 2)), 1.0)
