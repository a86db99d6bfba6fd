"""check_telephone_band: the library's telephone-band check, as the tool's warning uses it."""

import math

import numpy as np
import pytest

import korvel


def voice(fs, f0, low=0.0, high=math.inf, seconds=1.0):
    """A voice gliding up 15 % from f0 with harmonics of amplitude 1/h, those outside low..high left out."""
    t = np.arange(int(seconds * fs)) / fs
    f = f0 * (1 + 0.15 * t / seconds)
    phase = 2 * np.pi * np.cumsum(f) / fs
    x = np.zeros_like(t)
    for h in range(1, int(0.95 * fs / 2 / f0) + 1):
        inside = (h * f >= low) & (h * f <= high) & (h * f < 0.95 * fs / 2)
        x += inside * 0.2 / h * np.sin(h * phase)
    return x


@pytest.mark.parametrize("fs", [8000, 16000, 22050, 44100])
def test_the_band_is_told_by_its_edges(fs):
    phone = korvel.check_telephone_band(voice(fs, 110.0, 300.0, 3400.0), fs)
    assert phone.telephone_band and phone.windows > 0
    assert phone.low_edge_db < -8.0 and phone.high_edge_db < -18.0
    for wideband in (voice(fs, 110.0), voice(fs, 400.0)):
        check = korvel.check_telephone_band(wideband, fs)
        assert not check.telephone_band, check


def test_sample_types_agree_and_arguments_are_checked():
    x = voice(16000, 110.0, 300.0, 3400.0)
    as_int16 = korvel.check_telephone_band(np.round(x * 32767).astype(np.int16), 16000.0)
    as_list = korvel.check_telephone_band(list(x.astype(np.float32)), np.int64(16000))
    assert as_int16.telephone_band and as_list.telephone_band
    assert as_int16.high_edge_db == pytest.approx(as_list.high_edge_db, abs=1.0)
    assert isinstance(as_int16, korvel.TelephoneBandCheck) and isinstance(as_int16.windows, int)
    short = korvel.check_telephone_band(np.zeros(100), 16000)
    assert not short.telephone_band and math.isnan(short.low_edge_db) and short.windows == 0
    with pytest.raises(ValueError, match="fs must be"):
        korvel.check_telephone_band(x, 0)
    with pytest.raises(ValueError, match="not finite"):
        korvel.check_telephone_band(np.array([0.0, np.nan]), 16000)
    with pytest.raises(TypeError, match="samples must be an array of int16, float32 or float64"):
        korvel.check_telephone_band(np.zeros(10, np.int32), 16000)
