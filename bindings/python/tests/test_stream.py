"""korvel.F0Stream and korvel.f0_blocks: a live signal's frames, pushed in any cut, cover the frames of
korvel.f0, come out within the latency, and agree with korvel.f0's contour nearly everywhere (exactly
for a signal shorter than the window's context)."""

import numpy as np
import pytest

import korvel


def voice(fs, seconds):
    t = np.arange(int(fs * seconds)) / fs
    f0 = 130.0 + 40.0 * np.sin(2 * np.pi * 0.4 * t)
    phase = 2 * np.pi * np.cumsum(f0) / fs
    x = sum(0.3 / h * np.sin(h * phase) for h in range(1, 9))
    x[(t % 1.5) > 1.1] = 0.0  # pauses of digital silence
    return (x * 20000).astype(np.int16)


@pytest.mark.parametrize("chunk", [1000, 4096])
def test_pushed_frames_cover_the_contour_within_the_latency(chunk):
    fs = 16000
    samples = voice(fs, 4.0)
    times, f0 = korvel.f0(samples, fs)
    stream = korvel.F0Stream(fs)
    got_times, got_f0 = [], []
    for at in range(0, len(samples), chunk):
        part_times, part_f0 = stream.push(samples[at:at + chunk])
        assert part_times.dtype == np.float64 and part_f0.shape == part_times.shape
        if len(part_times):
            assert at / fs - part_times.max() < korvel.F0Stream.latency
        got_times.append(part_times)
        got_f0.append(part_f0)
    assert stream.samples_pushed == len(samples)
    rest_times, rest_f0 = stream.finish()
    got_times.append(rest_times)
    got_f0.append(rest_f0)
    live_times, live_f0 = np.concatenate(got_times), np.concatenate(got_f0)
    np.testing.assert_array_equal(live_times, times)
    same = ((live_f0 > 0) == (f0 > 0)) & (np.abs(live_f0 - f0) <= 0.01 * f0)
    assert same.mean() >= 0.99
    with pytest.raises(ValueError, match="finished"):
        stream.push(samples[:10])


def test_blocks_give_the_stream_frames_and_short_signals_the_contour():
    fs = 8000
    samples = voice(fs, 0.8)
    blocks = list(korvel.f0_blocks((samples[i:i + 333] for i in range(0, len(samples), 333)), fs))
    times = np.concatenate([b[0] for b in blocks])
    f0 = np.concatenate([b[1] for b in blocks])
    expected_times, expected_f0 = korvel.f0(samples, fs)
    np.testing.assert_array_equal(times, expected_times)
    np.testing.assert_array_equal(f0, expected_f0)
    # The robust mode streams too. Frames handed out before the end come from the signal up to then,
    # which the robust mode conditions on its own, so they may move in their last digits.
    robust = np.concatenate([b[1] for b in korvel.f0_blocks([samples[:1000], samples[1000:]], fs, robust=True)])
    whole = korvel.f0(samples, fs, robust=True)[1]
    np.testing.assert_array_equal(robust > 0, whole > 0)
    np.testing.assert_allclose(robust, whole, rtol=1e-3)


def test_arguments_are_checked():
    with pytest.raises(ValueError, match="fs"):
        korvel.F0Stream(0)
    with pytest.raises(ValueError, match="allowed_range"):
        korvel.F0Stream(16000, allowed_range=2.0)
    with pytest.raises(TypeError, match="samples"):
        korvel.F0Stream(16000).push(np.zeros(10, dtype=np.int32))
    with pytest.raises(ValueError, match="finite"):
        korvel.F0Stream(16000).push(np.array([0.0, np.nan]))
