"""Independent reference computation of Korvel's F0 path, in Python with numpy.

It recomputes, step by step, the raw estimator, the refiner, the sample conversion and the contour
statistics, so that a test can compare the library's output with it frame by frame. Order of
evaluation is kept where it changes rounding; plain Python loops are used where the order matters,
numpy where it does not. Transforms go through numpy's FFT, so results agree with the library to
rounding, not bit for bit.

Public entry points:
  dio(x, fs, ...)                      -> (temporal_positions, f0)   raw contour
  stonemask(x, fs, positions, f0)      -> refined contour
  analysis_f0_int16(samples, fs)       -> contour as Analysis::F0 returns it (16-bit input)
  analysis_f0_float(samples, fs)       -> the same for float input
  mean(data), skewness(data, mean)     -> statistics of the voiced values
The helpers below them are exposed for the worked-number tests.
"""

import math

import numpy as np

from reference_primitives import histc, matlab_round, nuttall_window

LN2 = 0.6931471805599453
PI = 3.141592653589793


# ----------------------------------------------------------------------------------------------
# Numeric helpers
# ----------------------------------------------------------------------------------------------


def trunc(v):
    """Conversion to int toward zero."""
    return int(v)


def ieee_div(a, b):
    """a / b with IEEE semantics (inf or nan instead of an exception when b is 0)."""
    a = float(a)
    b = float(b)
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def get_suitable_fft_size(sample):
    return int(math.pow(2.0, trunc(math.log(sample) / LN2) + 1))


def interp1(x, y, xi):
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    xi = np.asarray(xi, dtype=np.float64)
    k = np.asarray(histc(x, xi), dtype=np.int64)
    if len(xi) == 0:
        return np.zeros(0)
    x0 = x[k - 1]
    x1 = x[k]
    y0 = y[k - 1]
    y1 = y[k]
    with np.errstate(divide="ignore", invalid="ignore"):
        s = (xi - x0) / (x1 - x0)
    return (y1 - y0) * s + y0


DECIMATE_COEFFICIENTS = {
    2: (0.04115673456775719, -0.42599112459189636, 0.041037215479961225, 0.16797464681802227, 0.5039239404540667),
    3: (0.9503937898323742, -0.6742914674152679, 0.15412211621346475, 0.07122194517117864, 0.2136658355135359),
    4: (1.4499664446880227, -0.9894349708095058, 0.24578252340690215, 0.03671075033932261, 0.11013225101796784),
    5: (1.7610939654280557, -1.2554914843859768, 0.3237186507788215, 0.021334858522387423, 0.06400457556716227),
    6: (1.971535274951214, -1.4686795689225347, 0.3893908434965701, 0.013469181309343825, 0.040407543928031475),
    7: (2.1225239019534703, -1.6395144861046302, 0.44469707800587366, 0.009036688268160842, 0.027110064804482525),
    8: (2.2357462340187593, -1.7780899984041358, 0.4915255536596869, 0.006352276340711199, 0.019056829022133598),
    9: (2.323600349175958, -1.8921545617463598, 0.5314892813372907, 0.004633116404138937, 0.013899349212416812),
    10: (2.3936475118069387, -1.9873904075111861, 0.5658879979027055, 0.0034818622251927556, 0.010445586675578267),
    11: (2.450743295230728, -2.06794904601978, 0.595747744383321, 0.0026822508007163792, 0.008046752402149138),
    12: (2.4981398605924205, -2.1368928194784025, 0.6218751381622148, 0.0021097275904709, 0.0063291827714127),
}


def filter_for_decimate(x, r):
    a0, a1, a2, b0, b1 = DECIMATE_COEFFICIENTS.get(r, (0.0, 0.0, 0.0, 0.0, 0.0))
    w0 = w1 = w2 = 0.0
    out = [0.0] * len(x)
    for i, xv in enumerate(x):
        v = ((xv + a0 * w0) + a1 * w1) + a2 * w2
        out[i] = ((b0 * v + b1 * w0) + b1 * w1) + b0 * w2
        w2 = w1
        w1 = w0
        w0 = v
    return out


def decimate(x, r):
    x = [float(v) for v in x]
    length = len(x)
    u = [2.0 * x[0] - x[9 - i] for i in range(9)]
    u += x
    u += [2.0 * x[length - 1] - x[length - 2 - j] for j in range(9)]
    z = filter_for_decimate(u, r)
    z.reverse()
    z = filter_for_decimate(z, r)
    z.reverse()
    start = (length % r) + 8
    return np.array([z[start + k * r] for k in range(length // r + 1)])


def forward_fft(x):
    """Unnormalised real-to-complex transform, bins 0 .. N/2, e^{-2 pi i jk/N}."""
    spectrum = np.fft.rfft(np.asarray(x, dtype=np.float64))
    spectrum[0] = spectrum[0].real
    spectrum[-1] = spectrum[-1].real
    return spectrum


def backward_fft(spectrum, n):
    """Unnormalised complex-to-real transform; imaginary parts of bins 0 and N/2 ignored."""
    spectrum = np.array(spectrum, dtype=np.complex128)
    spectrum[0] = spectrum[0].real
    spectrum[n // 2] = spectrum[n // 2].real
    return np.fft.irfft(spectrum, n) * n


# ----------------------------------------------------------------------------------------------
# Raw estimator
# ----------------------------------------------------------------------------------------------


def get_samples_for_dio(fs, x_length, frame_period):
    return 1 + trunc(x_length * 1000.0 / fs / frame_period)


def number_of_bands(f0_floor, f0_ceil, channels_in_octave):
    return 1 + trunc(math.log(f0_ceil / f0_floor) / LN2 * channels_in_octave)


def boundary_f0_list(f0_floor, f0_ceil, channels_in_octave):
    n = number_of_bands(f0_floor, f0_ceil, channels_in_octave)
    return [f0_floor * math.pow(2.0, (i + 1) / channels_in_octave) for i in range(n)]


def decimation_ratio_for(speed, x_length):
    if x_length < 10:
        return 1
    if speed >= 12:
        return 12
    if speed <= 1:
        return 1
    return speed


def dio_fft_size(y_length, actual_fs, boundary0):
    return get_suitable_fft_size(y_length + 4 * trunc(actual_fs / boundary0 * 0.5 + 1.0))


def low_cut_filter_taps(actual_fs):
    return 2 * matlab_round(actual_fs / 50.0) + 1


def design_low_cut_filter(n, fft_size):
    """The circular low-cut filter buffer, or None when fft_size <= n (no filter fits)."""
    if fft_size <= n:
        return None
    w = [0.5 - 0.5 * math.cos(k * 2.0 * PI / (n + 1)) for k in range(1, n + 1)]
    total = 0.0
    for v in w:
        total += v
    g = [-v / total for v in w]
    s = (n - 1) // 2
    buf = np.zeros(fft_size)
    for j in range(n - s):
        buf[j] = g[s + j]
    for i in range(s):
        buf[fft_size - s + i] = g[i]
    buf[0] += 1.0
    return buf


def prepared_signal(x, y_length, fft_size, decimation_ratio):
    y = np.zeros(fft_size)
    if decimation_ratio != 1:
        y[:y_length] = decimate(x, decimation_ratio)
    else:
        y[:len(x)] = x
    total = 0.0
    for v in y[:y_length].tolist():
        total += v
    m = total / y_length
    y[:y_length] = y[:y_length] - m
    return y


def spectrum_for_estimation(x, y_length, actual_fs, fft_size, decimation_ratio):
    y = prepared_signal(x, y_length, fft_size, decimation_ratio)
    y_spectrum = forward_fft(y)
    lcf = design_low_cut_filter(low_cut_filter_taps(actual_fs), fft_size)
    if lcf is None:
        return y_spectrum
    h = forward_fft(lcf)
    return y_spectrum * h


def filtered_signal(half_average_length, fft_size, y_spectrum, y_length):
    h = half_average_length
    w = np.zeros(fft_size)
    w[:4 * h] = nuttall_window(4 * h)
    spectrum = forward_fft(w) * y_spectrum
    out = backward_fft(spectrum, fft_size)
    return out[2 * h:2 * h + y_length].copy()


def zero_crossing_engine(s, fs):
    """Negative-going crossings: (locations, intervals) of the pairs of consecutive crossings."""
    s = np.asarray(s, dtype=np.float64)
    length = len(s)
    if length < 2:
        return np.zeros(0), np.zeros(0)
    hits = (s[:-1] > 0.0) & (s[1:] <= 0.0)
    edges = np.nonzero(hits)[0] + 1
    if len(edges) < 2:
        return np.zeros(0), np.zeros(0)
    fine = edges - s[edges - 1] / (s[edges] - s[edges - 1])
    intervals = fs / (fine[1:] - fine[:-1])
    locations = (fine[:-1] + fine[1:]) * 0.5 / fs
    return locations, intervals


def four_zero_crossing_intervals(band, fs):
    """The four series (negative-going, positive-going, peaks, dips), each (locations, intervals)."""
    x = np.array(band, dtype=np.float64)
    negatives = zero_crossing_engine(x, fs)
    x = -x
    positives = zero_crossing_engine(x, fs)
    d = x[:-1] - x[1:]
    peaks = zero_crossing_engine(d, fs)
    d = -d
    dips = zero_crossing_engine(d, fs)
    return [negatives, positives, peaks, dips]


def candidate_contour_sub(interpolated, f0_floor, f0_ceil, boundary_f0):
    a0, a1, a2, a3 = (np.asarray(a, dtype=np.float64) for a in interpolated)
    c = (((a0 + a1) + a2) + a3) * 0.25
    s = (((a0 - c) ** 2 + (a1 - c) ** 2) + (a2 - c) ** 2) + (a3 - c) ** 2
    score = np.sqrt(s / 3.0)
    with np.errstate(invalid="ignore"):
        bad = (c > boundary_f0) | (c < boundary_f0 * 0.5) | (c > f0_ceil) | (c < f0_floor)
    candidate = np.where(bad, 0.0, c)
    score = np.where(bad, 100000.0, score)
    return candidate, score


def candidate_contour(series, boundary_f0, f0_floor, f0_ceil, temporal_positions):
    f0_length = len(temporal_positions)
    if any(len(loc) <= 2 for loc, _ in series):
        return np.zeros(f0_length), np.full(f0_length, 100000.0)
    interpolated = [interp1(loc, val, temporal_positions) for loc, val in series]
    return candidate_contour_sub(interpolated, f0_floor, f0_ceil, boundary_f0)


def candidates_and_scores(boundaries, actual_fs, y_length, temporal_positions, y_spectrum, fft_size,
                          f0_floor, f0_ceil):
    candidates = []
    scores = []
    for boundary in boundaries:
        h = matlab_round(actual_fs / boundary * 0.5)
        band = filtered_signal(h, fft_size, y_spectrum, y_length)
        series = four_zero_crossing_intervals(band, actual_fs)
        candidate, score = candidate_contour(series, boundary, f0_floor, f0_ceil, temporal_positions)
        candidates.append(candidate)
        scores.append(score / (candidate + 1e-12))
    return candidates, scores


def best_f0_contour(candidates, scores):
    f0_length = len(candidates[0])
    best = [0.0] * f0_length
    cand = [c.tolist() for c in candidates]
    sc = [s.tolist() for s in scores]
    for i in range(f0_length):
        best_score = sc[0][i]
        best[i] = cand[0][i]
        for j in range(1, len(cand)):
            if sc[j][i] < best_score:
                best_score = sc[j][i]
                best[i] = cand[j][i]
    return best


def voice_range_minimum(frame_period, f0_floor):
    return 2 * trunc(1000.0 / frame_period / f0_floor + 0.5) + 1


def fix_step1(best, vrm, allowed_range):
    n = len(best)
    base = [0.0] * n
    for i in range(vrm, n - vrm):
        base[i] = best[i]
    out = [0.0] * n
    for i in range(vrm, n):
        ratio = abs((base[i] - base[i - 1]) / (base[i] + 1e-12))
        out[i] = base[i] if ratio < allowed_range else 0.0
    return out


def fix_step2(step1, vrm):
    n = len(step1)
    out = list(step1)
    c = (vrm - 1) // 2
    for i in range(c, n - c):
        for j in range(i - c, i + c + 1):
            if step1[j] == 0.0:
                out[i] = 0.0
                break
    return out


def voiced_sections(f0):
    positive = []
    negative = []
    for i in range(1, len(f0)):
        if f0[i] == 0.0 and f0[i - 1] != 0.0:
            negative.append(i - 1)
        elif f0[i] != 0.0 and f0[i - 1] == 0.0:
            positive.append(i)
    return positive, negative


def select_best_f0(current_f0, past_f0, cand, target_index, allowed_range):
    reference = (3.0 * current_f0 - past_f0) * 0.5
    best = cand[0][target_index]
    error = abs(reference - best)
    for j in range(1, len(cand)):
        e = abs(reference - cand[j][target_index])
        if e < error:
            error = e
            best = cand[j][target_index]
    if abs(1.0 - ieee_div(best, reference)) > allowed_range:
        return 0.0
    return best


def fix_step3(step2, cand, allowed_range, negative_index):
    n = len(step2)
    out = list(step2)
    for k in range(len(negative_index)):
        e = negative_index[k]
        limit = negative_index[k + 1] if k < len(negative_index) - 1 else n - 1
        for j in range(e, limit):
            out[j + 1] = select_best_f0(out[j], out[j - 1], cand, j + 1, allowed_range)
            if out[j + 1] == 0.0:
                break
    return out


def fix_step4(step3, cand, allowed_range, positive_index):
    out = list(step3)
    for k in range(len(positive_index) - 1, -1, -1):
        s = positive_index[k]
        limit = positive_index[k - 1] if k > 0 else 1
        j = s
        while j > limit:
            out[j - 1] = select_best_f0(out[j], out[j + 1], cand, j - 1, allowed_range)
            if out[j - 1] == 0.0:
                break
            j -= 1
    return out


def fix_f0_contour(frame_period, candidates, best, f0_floor, allowed_range):
    """The repaired contour; contours too short for the repair are all zeros."""
    n = len(best)
    vrm = voice_range_minimum(frame_period, f0_floor)
    if n <= vrm:
        return [0.0] * n
    step1 = fix_step1(best, vrm, allowed_range)
    step2 = fix_step2(step1, vrm)
    positive, negative = voiced_sections(step2)
    cand = [c.tolist() for c in candidates]
    step3 = fix_step3(step2, cand, allowed_range, negative)
    return fix_step4(step3, cand, allowed_range, positive)


def dio(x, fs, frame_period=5.0, f0_floor=71.0, f0_ceil=800.0, channels_in_octave=2.0, speed=1,
        allowed_range=0.1):
    """Raw F0 contour: returns (temporal_positions, f0) as numpy arrays."""
    x = np.asarray(x, dtype=np.float64)
    x_length = len(x)
    boundaries = boundary_f0_list(f0_floor, f0_ceil, channels_in_octave)
    ratio = decimation_ratio_for(speed, x_length)
    y_length = x_length // ratio + 1
    actual_fs = fs / ratio
    fft_size = dio_fft_size(y_length, actual_fs, boundaries[0])
    y_spectrum = spectrum_for_estimation(x, y_length, actual_fs, fft_size, ratio)
    f0_length = get_samples_for_dio(fs, x_length, frame_period)
    temporal_positions = np.array([i * frame_period / 1000.0 for i in range(f0_length)])
    candidates, scores = candidates_and_scores(boundaries, actual_fs, y_length, temporal_positions,
                                               y_spectrum, fft_size, f0_floor, f0_ceil)
    best = best_f0_contour(candidates, scores)
    f0 = fix_f0_contour(frame_period, candidates, best, f0_floor, allowed_range)
    return temporal_positions, np.array(f0, dtype=np.float64)


# ----------------------------------------------------------------------------------------------
# Refiner
# ----------------------------------------------------------------------------------------------


def refiner_sizes(fs, f0):
    """(half window length h, window points M, transform size N) for one frame."""
    h = trunc((fs * 1.5) / f0 + 1.0)
    m = 2 * h + 1
    n = int(math.pow(2.0, trunc(math.log(h * 2.0 + 1.0) / LN2) + 2.0))
    return h, m, n


def fix_f0(power, numerator, fft_size, fs, f0, harmonics):
    s1 = 0.0
    s2 = 0.0
    half = fft_size // 2
    for n in range(1, harmonics + 1):
        b = matlab_round(n * ((fft_size * f0) / fs))
        if b < 0 or b > half:
            p = 0.0
            num = 0.0
        else:
            p = power[b]
            num = numerator[b]
        a = math.sqrt(p)
        if p == 0.0:
            inst = 0.0
        else:
            inst = ((((num / p) * fs) * 0.5) / PI) + ((b * fs) / fft_size)
        s1 += inst * a
        s2 += n * a
    return s1 / (s2 + 1e-12)


def mean_f0(x, fs, position, f0, fft_size, window_length_in_time, base_time):
    x_length = len(x)
    v = (base_time + position) * fs
    index_raw = np.where(v > 0.0, np.trunc(v + 0.5), np.trunc(v - 0.5)).astype(np.int64)
    tau = (index_raw - 1.0) / fs - position
    main_window = (np.cos((tau * 6.283185307179586) / window_length_in_time) * 0.5 + 0.42) \
        + np.cos((tau * 12.566370614359172) / window_length_in_time) * 0.08
    m = len(main_window)
    diff_window = np.zeros(m)
    diff_window[0] = main_window[1] * -0.5
    diff_window[1:m - 1] = (main_window[2:] - main_window[:m - 2]) * -0.5
    diff_window[m - 1] = main_window[m - 2] * 0.5
    samples = x[np.clip(index_raw - 1, 0, x_length - 1)]
    buf = np.zeros(fft_size)
    buf[:m] = samples * main_window
    main_spectrum = forward_fft(buf)
    buf[:m] = samples * diff_window
    diff_spectrum = forward_fft(buf)
    xr, xi = main_spectrum.real, main_spectrum.imag
    dr, di = diff_spectrum.real, diff_spectrum.imag
    numerator = (xr * di - xi * dr).tolist()
    power = (xr * xr + xi * xi).tolist()
    t = fix_f0(power, numerator, fft_size, fs, f0, 2)
    if t <= 0.0 or t > f0 * 2.0:
        return 0.0
    return fix_f0(power, numerator, fft_size, fs, t, 6)


def refined_f0(x, fs, position, f0):
    if not (f0 > 40.0) or f0 > fs / 12.0 or not math.isfinite(f0):
        return 0.0
    if len(x) == 0:
        return 0.0
    h, m, n = refiner_sizes(fs, f0)
    base_time = (np.arange(m, dtype=np.int64) - h).astype(np.float64) / fs
    window_length_in_time = (h * 2.0 + 1.0) / fs
    estimate = mean_f0(x, fs, position, f0, n, window_length_in_time, base_time)
    if abs(estimate - f0) / f0 > 0.2:
        return f0
    return estimate


def stonemask(x, fs, temporal_positions, f0):
    x = np.asarray(x, dtype=np.float64)
    return np.array([refined_f0(x, fs, float(p), float(f)) for p, f in zip(temporal_positions, f0)],
                    dtype=np.float64)


# ----------------------------------------------------------------------------------------------
# Analysis object
# ----------------------------------------------------------------------------------------------


def int16_to_double(samples):
    return np.asarray(samples, dtype=np.int16).astype(np.float64) * 3.0517578125e-05


def float_to_double(samples):
    return np.asarray(samples, dtype=np.float32).astype(np.float64)


def analysis_f0(x, fs):
    positions, f0 = dio(x, fs, frame_period=5.0, f0_floor=71.0, f0_ceil=800.0, channels_in_octave=2.0,
                        speed=1, allowed_range=0.1)
    return stonemask(x, fs, positions, f0)


def analysis_f0_int16(samples, fs):
    return analysis_f0(int16_to_double(samples), fs)


def analysis_f0_float(samples, fs):
    return analysis_f0(float_to_double(samples), fs)


def mean(data):
    total = 0.0
    count = 0
    for v in data:
        v = float(v)
        if v != 0.0:
            count += 1
            total += v
    return total / count if count != 0 else 0.0


def skewness(data, centre):
    m2 = 0.0
    m3 = 0.0
    count = 0
    for v in data:
        v = float(v)
        if v != 0.0:
            count += 1
            d = v - centre
            d2 = d * d
            m2 += d2
            m3 += d2 * d
    if count == 0:
        return 0.0
    m2 = m2 / count
    m3 = m3 / count
    if m2 == 0.0:
        return m3
    s = math.sqrt(m2)
    return m3 / ((s * s) * s)
