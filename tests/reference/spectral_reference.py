"""Independent reference computation of Korvel's spectral-envelope (CheapTrick) and
aperiodicity (D4C) estimators, in Python with numpy.

Every formula is evaluated in the order the library documents, in IEEE double precision.
Elementwise numpy operations round exactly like the scalar operations they replace; wherever the
order of a sum matters it is formed sequentially (``seqsum`` / ``numpy.cumsum``), never with the
pairwise ``numpy.sum``. Conversions to int truncate toward zero (Python's ``int``).

Transforms: the forward transform is unnormalised with exp(-2*pi*i*j*k/N), i.e. ``numpy.fft.rfft``;
the backward transform is unnormalised, i.e. ``numpy.fft.irfft(X, N) * N`` (the imaginary parts
of bins 0 and N/2 are ignored). N is always a power of two, so the scaling by 1/N and N is exact.
"""

import contextlib
import math

import numpy as np

from reference_primitives import histc, matlab_round, nuttall_window

PI = 3.141592653589793
LN2 = 0.6931471805599453

# ---------------------------------------------------------------------------------------------
# Elementary functions and transforms


class Elementary:
    """The functions whose rounding is the math library's (or the transform's) own: cosine, sine,
    exponential, logarithms, power, and the transforms. With `ulps` > 0 every result is moved by a
    random whole number of units in the last place in [-ulps, ulps], which shows how strongly a
    result depends on how a platform rounds them (its condition)."""

    def __init__(self, ulps=0, seed=0):
        self._ulps = ulps
        self._rng = np.random.default_rng(seed)

    def _moved(self, value):
        if self._ulps == 0:
            return value
        v = np.asarray(value)
        if np.iscomplexobj(v):
            return self._moved(v.real) + 1j * self._moved(v.imag)
        steps = self._rng.integers(-self._ulps, self._ulps + 1, size=v.shape)
        out = v + steps * np.spacing(np.abs(v))
        return float(out) if np.ndim(value) == 0 else out

    def cos(self, x):
        return self._moved(np.cos(x))

    def math_cos(self, x):
        return self._moved(math.cos(x))

    def sin(self, x):
        return self._moved(np.sin(x))

    def exp(self, x):
        return self._moved(np.exp(x))

    def log(self, x):
        return self._moved(np.log(x))

    def log10(self, x):
        return self._moved(math.log10(x))

    def power(self, x, y):
        return self._moved(np.power(x, y))

    def rfft(self, x):
        return self._moved(np.fft.rfft(x))

    def irfft(self, x, n):
        return self._moved(np.fft.irfft(x, n))


_elementary = Elementary()


@contextlib.contextmanager
def rounding_moved(ulps, seed):
    """Within the block the reference computes with Elementary(ulps, seed)."""
    global _elementary
    saved = _elementary
    _elementary = Elementary(ulps, seed)
    try:
        yield
    finally:
        _elementary = saved


# ---------------------------------------------------------------------------------------------
# Transforms


def forward_fft(waveform):
    """Unnormalised forward real transform: bins 0..N/2 as a complex array."""
    return _elementary.rfft(np.asarray(waveform, dtype=np.float64))


def backward_fft(spectrum, n):
    """Unnormalised backward real transform of bins 0..n/2 (imaginary parts of 0 and n/2 ignored)."""
    spec = np.array(spectrum, dtype=np.complex128)
    spec[0] = spec[0].real
    spec[n // 2] = spec[n // 2].real
    return _elementary.irfft(spec, n) * n


# ---------------------------------------------------------------------------------------------
# Numerical primitives


def seqsum(values):
    """Sum in ascending index order (sequential, not pairwise)."""
    a = np.asarray(values, dtype=np.float64)
    if a.size == 0:
        return 0.0
    return float(np.cumsum(a)[-1])


def interp1(x, y, xi):
    x = [float(v) for v in x]
    y = [float(v) for v in y]
    xi = [float(v) for v in xi]
    k = histc(x, xi)
    yi = np.empty(len(xi))
    for i, q in enumerate(xi):
        kk = k[i]
        s = (q - x[kk - 1]) / (x[kk] - x[kk - 1])
        yi[i] = (y[kk] - y[kk - 1]) * s + y[kk - 1]
    return yi


def interp1q(x, shift, y, xi):
    """Linear interpolation on the uniform grid x + j*shift (no clamping)."""
    y = np.asarray(y, dtype=np.float64)
    xi = np.asarray(xi, dtype=np.float64)
    delta = np.zeros(len(y))
    delta[:-1] = y[1:] - y[:-1]
    t = (xi - x) / shift
    k = np.trunc(t).astype(np.int64)
    f = t - k
    return delta[k] * f + y[k]


# ---------------------------------------------------------------------------------------------
# Smoothing and noise


def set_parameters_for_linear_smoothing(boundary, fft_size, fs, width, power_spectrum):
    half = fft_size // 2
    p = np.asarray(power_spectrum, dtype=np.float64)
    ms = np.empty(half + 2 * boundary + 1)
    ms[:boundary] = p[1:boundary + 1][::-1]                       # bins boundary .. 1
    ms[boundary:half + boundary] = p[:half]                       # bins 0 .. half-1
    ms[half + boundary:] = p[half - boundary:half + 1][::-1]      # bins half .. half-boundary
    seg = np.cumsum((fs * ms) / fft_size)
    frequency_axis = (np.arange(half + 1) / fft_size) * fs - width * 0.5
    return ms, seg, frequency_axis


def linear_smoothing(input_spectrum, width, fs, fft_size):
    """Returns a new array of fft_size/2 + 1 values."""
    half = fft_size // 2
    width = float(width)
    boundary = int((float(fft_size) * width) / float(fs)) + 1
    _, seg, frequency_axis = set_parameters_for_linear_smoothing(
        boundary, fft_size, fs, width, input_spectrum)
    origin = -((float(boundary) - 0.5) * fs) / fft_size
    delta = fs / fft_size
    low = interp1q(origin, delta, seg, frequency_axis)
    frequency_axis = frequency_axis + width
    high = interp1q(origin, delta, seg, frequency_axis)
    return (high - low) / width


def dc_correction(input_spectrum, f0, fs, fft_size):
    """Returns a copy of input_spectrum with bins 0..K corrected (other bins unchanged)."""
    out = np.array(input_spectrum, dtype=np.float64)
    upper = int((float(fft_size) * f0) / float(fs)) + 2
    k_max = upper - 2
    delta = fs / fft_size
    queries = (np.arange(k_max + 1, dtype=np.float64) * fs) / fft_size
    replica = interp1q(float(f0), -delta, out[:upper + 1], queries)
    out[:k_max + 1] = out[:k_max + 1] + replica
    return out


_SEED = (123456789, 362436069, 521288629, 88675123)
_MASK = 0xFFFFFFFF


class _NoiseStream:
    """The process-wide noise generator. Every estimator run reseeds it, so the values it yields
    after a reseed are a fixed sequence; they are cached once computed."""

    def __init__(self):
        self._state = list(_SEED)
        self._cache = []
        self.position = 0

    def reseed(self):
        self.position = 0

    def _extend(self, count):
        x, y, z, w = self._state
        scale = 3.725290298461914e-09
        out = self._cache
        for _ in range(count):
            total = 0
            for _ in range(12):
                t = (x ^ (x << 11)) & _MASK
                x, y, z = y, z, w
                w = (w ^ (w >> 19) ^ t ^ (t >> 8)) & _MASK
                total += w >> 4
            out.append(total * scale - 6.0)
        self._state = [x, y, z, w]

    def draw(self, count):
        """The next `count` values as an array."""
        end = self.position + count
        if end > len(self._cache):
            self._extend(end - len(self._cache) + 4096)
        values = np.array(self._cache[self.position:end], dtype=np.float64)
        self.position = end
        return values


_noise = _NoiseStream()


def randn_reseed():
    _noise.reseed()


def randn():
    return float(_noise.draw(1)[0])


def randn_values(count):
    return _noise.draw(count)


def xorshift_first_step():
    x, _, _, w = _SEED
    t = (x ^ (x << 11)) & _MASK
    return (w ^ (w >> 19) ^ t ^ (t >> 8)) & _MASK


# ---------------------------------------------------------------------------------------------
# Spectral envelope


def get_fft_size_for_cheaptrick(fs, f0_floor=71.0):
    e = int(math.log(3.0 * float(fs) / f0_floor + 1.0) / LN2)
    return int(2.0 ** (float(e) + 1.0))


def effective_f0_floor(fs, fft_size):
    return 3.0 * float(fs) / (float(fft_size) - 3.0)


def _ct_windowed_waveform(x, fs, current_f0, position):
    h = matlab_round((float(fs) * 1.5) / current_f0)
    base = np.arange(-h, h + 1)
    c = matlab_round(float(fs) * position + 0.001)
    safe = np.minimum(len(x) - 1, np.maximum(0, c + base))
    window = _elementary.cos((((base.astype(np.float64) / 1.5) / fs) * PI) * current_f0) * 0.5 + 0.5
    s = math.sqrt(seqsum(window * window))
    window = window / s
    waveform = x[safe] * window + randn_values(2 * h + 1) * 1e-12
    m = seqsum(waveform) / seqsum(window)
    return waveform - window * m


def _ct_power_spectrum(segment, fs, f0, fft_size):
    length = 2 * matlab_round((float(fs) * 1.5) / f0) + 1
    buf = np.zeros(fft_size)
    buf[:length] = segment[:length]
    spec = forward_fft(buf)
    power = spec.real * spec.real + spec.imag * spec.imag
    return dc_correction(power, f0, fs, fft_size)


def _smoothing_with_recovery(spectrum, f0, fs, fft_size, q1):
    half = fft_size // 2
    t = np.arange(half + 1) / float(fs)
    arg = (f0 * PI) * t
    smoothing = np.ones(half + 1)
    smoothing[1:] = _elementary.sin(arg[1:]) / arg[1:]
    recovery = _elementary.cos((t * 6.283185307179586) * f0) * (2.0 * q1) + (1.0 - 2.0 * q1)
    recovery[0] = (1.0 - 2.0 * q1) + 2.0 * q1
    log_spec = _elementary.log(spectrum[:half + 1])
    buf = np.empty(fft_size)
    buf[:half + 1] = log_spec
    buf[half + 1:] = log_spec[1:half][::-1]
    cep = forward_fft(buf).real
    lifted = ((cep * smoothing) * recovery) / float(fft_size)
    smoothed = backward_fft(lifted.astype(np.complex128), fft_size)
    return _elementary.exp(smoothed[:half + 1])


def _cheaptrick_general_body(x, fs, current_f0, fft_size, position, q1):
    half = fft_size // 2
    segment = _ct_windowed_waveform(x, fs, current_f0, position)
    power = _ct_power_spectrum(segment, fs, current_f0, fft_size)
    power = linear_smoothing(power[:half + 1], current_f0 * 2.0 / 3.0, fs, fft_size)
    power = power + np.abs(randn_values(half + 1)) * 2.220446049250313e-16
    return _smoothing_with_recovery(power, current_f0, fs, fft_size, q1)


def cheaptrick(x, fs, temporal_positions, f0, q1=-0.15, f0_floor=71.0, fft_size=None):
    """Spectral envelope per frame: array of len(f0) rows of fft_size/2 + 1 linear powers."""
    x = np.asarray(x, dtype=np.float64)
    if fft_size is None:
        fft_size = get_fft_size_for_cheaptrick(fs, f0_floor)
    randn_reseed()
    floor = effective_f0_floor(fs, fft_size)
    rows = np.empty((len(f0), fft_size // 2 + 1))
    for i in range(len(f0)):
        current_f0 = float(f0[i]) if float(f0[i]) > floor else 500.0
        rows[i] = _cheaptrick_general_body(x, fs, current_f0, fft_size,
                                           float(temporal_positions[i]), float(q1))
    return rows


# ---------------------------------------------------------------------------------------------
# Aperiodicity


def d4c_derived(fs, fft_size=None):
    """Quantities derived from the sampling rate (and the output size for the frequency axis)."""
    e = int(math.log(4.0 * float(fs) / 47.0 + 1.0) / LN2)
    n_fft = int(2.0 ** (float(e) + 1.0))
    m = float(fs) * 0.5 - 3000.0
    if m > 15000.0:
        m = 15000.0
    n = int(m / 3000.0)
    window_length = 2 * int((3000.0 * n_fft) / float(fs)) + 1
    e2 = int(math.log(3.0 * float(fs) / 40.0 + 1.0) / LN2)
    m_fft = int(2.0 ** (float(e2) + 1.0))
    b0 = int(math.ceil((m_fft * 100.0) / fs))
    b1 = int(math.ceil((m_fft * 4000.0) / fs))
    b2 = int(math.ceil((m_fft * 7900.0) / fs))
    coarse_axis = [k * 3000.0 for k in range(n + 1)] + [float(fs) * 0.5]
    derived = dict(N=n_fft, n=n, L=window_length, M=m_fft, boundary0=b0, boundary1=b1,
                   boundary2=b2, coarse_frequency_axis=coarse_axis,
                   B=matlab_round((n_fft * 8.0) / window_length),
                   band_centres=[int(((b * 3000.0) * n_fft) / fs) for b in range(1, n + 1)])
    if fft_size is not None:
        derived["frequency_axis"] = (np.arange(fft_size // 2 + 1, dtype=np.float64) * fs) / fft_size
    return derived


def _d4c_windowed_waveform(x, fs, current_f0, position, window_type, ratio):
    h = matlab_round(((float(fs) * ratio) / current_f0) * 0.5)
    base = np.arange(-h, h + 1)
    c = matlab_round(float(fs) * position + 0.001)
    safe = np.minimum(len(x) - 1, np.maximum(0, c + base))
    a = (((2 * base).astype(np.float64) / ratio) / fs) * PI * current_f0
    if window_type == 1:
        window = 0.5 * _elementary.cos(a) + 0.5
    else:
        window = 0.08 * _elementary.cos(2.0 * a) + (0.5 * _elementary.cos(a) + 0.42)
    waveform = x[safe] * window + 1e-12 * randn_values(2 * h + 1)
    w = seqsum(waveform) / seqsum(window)
    return waveform - window * w


def _love_train_sub(x, fs, current_f0, position, m_fft, b0, b1, b2):
    segment = _d4c_windowed_waveform(x, fs, current_f0, position, 2, 3.0)
    buf = np.zeros(m_fft)
    buf[:len(segment)] = segment
    spec = forward_fft(buf)
    half = m_fft // 2
    power = np.zeros(max(b2, half) + 1)
    re = spec.real[b0 + 1:]
    im = spec.imag[b0 + 1:]
    power[b0 + 1:half + 1] = re * re + im * im
    # Bins beyond M/2 (only at rates below 15.8 kHz) count as zero power.
    sums = np.zeros(len(power))
    sums[b0:] = np.cumsum(power[b0:])
    return sums[b1] / sums[b2]


def d4c_love_train(x, fs, temporal_positions, f0):
    d = d4c_derived(fs)
    scores = np.zeros(len(f0))
    for i in range(len(f0)):
        if float(f0[i]) == 0.0:
            scores[i] = 0.0
            continue
        current_f0 = float(f0[i]) if float(f0[i]) > 40.0 else 40.0
        scores[i] = _love_train_sub(x, fs, current_f0, float(temporal_positions[i]), d["M"],
                                    d["boundary0"], d["boundary1"], d["boundary2"])
    return scores


def d4c_voicing_scores(x, fs, temporal_positions, f0):
    """The voicing scores of a D4C call: the generator reseeded, then the voicing test."""
    randn_reseed()
    return d4c_love_train(np.asarray(x, dtype=np.float64), fs, temporal_positions, f0)


def _get_centroid(x, fs, current_f0, n_fft, position):
    segment = _d4c_windowed_waveform(x, fs, current_f0, position, 2, 4.0)
    p = seqsum(segment * segment)
    buf = np.zeros(n_fft)
    buf[:len(segment)] = segment / math.sqrt(p)
    spec_x = forward_fft(buf)
    buf = buf * (np.arange(n_fft) + 1.0)
    spec_y = forward_fft(buf)
    return spec_x.real * spec_y.real + spec_x.imag * spec_y.imag


def _get_static_centroid(x, fs, current_f0, n_fft, position):
    s = 0.25 / current_f0
    a = _get_centroid(x, fs, current_f0, n_fft, position - s)
    b = _get_centroid(x, fs, current_f0, n_fft, s + position)
    return dc_correction(a + b, current_f0, fs, n_fft)


def _get_smoothed_power_spectrum(x, fs, current_f0, n_fft, position):
    segment = _d4c_windowed_waveform(x, fs, current_f0, position, 1, 4.0)
    buf = np.zeros(n_fft)
    buf[:len(segment)] = segment
    spec = forward_fft(buf)
    power = spec.real * spec.real + spec.imag * spec.imag
    power = dc_correction(power, current_f0, fs, n_fft)
    return linear_smoothing(power, current_f0, fs, n_fft)


def _get_static_group_delay(static_centroid, smoothed_power, fs, f0, n_fft):
    gd = static_centroid / smoothed_power
    gd = linear_smoothing(gd, f0 * 0.5, fs, n_fft)
    trend = linear_smoothing(gd, f0, fs, n_fft)
    return gd - trend


def _get_coarse_aperiodicity(gd, fs, n_fft, n, window):
    window_length = len(window)
    b_count = matlab_round((n_fft * 8.0) / window_length)
    half_length = window_length // 2
    half = n_fft // 2
    coarse = np.empty(n)
    buf = np.zeros(n_fft)
    for b in range(1, n + 1):
        c = int(((b * 3000.0) * n_fft) / fs)
        buf[:window_length] = gd[c - half_length:c - half_length + window_length] * window
        spec = forward_fft(buf)
        power = np.sort(spec.real * spec.real + spec.imag * spec.imag)
        power = np.cumsum(power)
        coarse[b - 1] = 10.0 * _elementary.log10(power[half - b_count - 1] / power[half])
    return coarse


def _d4c_general_body(x, fs, current_f0, n_fft, position, n, window):
    static_centroid = _get_static_centroid(x, fs, current_f0, n_fft, position)
    smoothed_power = _get_smoothed_power_spectrum(x, fs, current_f0, n_fft, position)
    gd = _get_static_group_delay(static_centroid, smoothed_power, fs, current_f0, n_fft)
    coarse = _get_coarse_aperiodicity(gd, fs, n_fft, n, window)
    for i in range(n):
        v = coarse[i] + (current_f0 - 100.0) / 50.0
        coarse[i] = v if v <= 0.0 else 0.0
    return coarse


def d4c(x, fs, temporal_positions, f0, fft_size, threshold=0.85, return_scores=False):
    """Aperiodicity per frame: array of len(f0) rows of fft_size/2 + 1 linear ratios."""
    x = np.asarray(x, dtype=np.float64)
    randn_reseed()
    rows = np.full((len(f0), fft_size // 2 + 1), 0.999999999999)
    d = d4c_derived(fs, fft_size)
    window = nuttall_window(d["L"], _elementary.math_cos)
    scores = d4c_love_train(x, fs, temporal_positions, f0)
    n = d["n"]
    coarse = np.empty(n + 2)
    coarse[0] = -60.0
    coarse[n + 1] = -0.000000000001
    for i in range(len(f0)):
        if float(f0[i]) == 0.0 or scores[i] <= threshold:
            continue
        current_f0 = float(f0[i]) if float(f0[i]) >= 47.0 else 47.0
        coarse[1:n + 1] = _d4c_general_body(x, fs, current_f0, d["N"], float(temporal_positions[i]),
                                            n, window)
        db = interp1(d["coarse_frequency_axis"], coarse, d["frequency_axis"])
        rows[i] = _elementary.power(10.0, db / 20.0)
    if return_scores:
        return rows, scores
    return rows
