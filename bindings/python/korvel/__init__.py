"""F0 (pitch) analysis of mono voice signals: array-likes in, numpy arrays out.

``f0(samples, fs)`` gives the frame times and the F0 contour of a signal (Hz, 0 for unvoiced frames,
one frame per 5 ms by default), with every setting of the estimation exposed; ``Analysis(samples,
fs).f0()`` gives the same contour for int16 or float32 samples held in an object. ``cheaptrick`` and
``d4c`` estimate a spectral envelope and a band aperiodicity for each frame of such a contour.
``check_telephone_band(samples, fs)`` tells whether a recording came through a telephone-like
channel, where the default F0 of a voice below about 300 Hz reads too high (the tool warns then).
``F0Stream`` and ``f0_blocks`` give the contour of a live signal, or of one read block by block,
frame by frame with bounded latency and memory.

Every analysis releases the GIL, so threads analysing different signals run in parallel, and stops
within a fraction of a second on Ctrl-C (KeyboardInterrupt). Arguments are checked before anything
is computed: a wrong type raises TypeError, a value out of range ValueError, each with a message that
names the argument.
"""

# Every import has a private name, so that the module's namespace (dir(korvel)) holds its API only.
import math as _math
import numbers as _numbers
import operator as _operator
import re as _re
from types import TracebackType as _TracebackType
from typing import Any as _Any, Callable as _Callable, Optional as _Optional, SupportsIndex as _SupportsIndex
from typing import Tuple as _Tuple, Type as _Type, TypeVar as _TypeVar, Union as _Union

import typing as _typing

import numpy as _np
import numpy.typing as _npt

from . import _korvel

__version__: str = _korvel.__version__

__all__ = ["Analysis", "F0Stream", "f0", "f0_blocks", "cheaptrick", "cheaptrick_fft_size", "d4c", "check_telephone_band",
           "TelephoneBandCheck", "__version__"]

# A sampling rate in Hz: an int (or numpy integer), or a float (or numpy float) with an integral
# value (16000.0). A real number: a Python or numpy int or float (numpy's stubs derive neither
# np.float64 nor np.float32 from float).
_Rate = _Union[_SupportsIndex, float, _np.floating[_Any]]
_Real = _Union[float, _np.floating[_Any], _np.integer[_Any]]

_INT_MAX = 2**31 - 1
_ANY_SAMPLES = (_np.dtype(_np.int16), _np.dtype(_np.float32), _np.dtype(_np.float64))
_ANALYSIS_SAMPLES = (_np.dtype(_np.int16), _np.dtype(_np.float32))

_AnalysisT = _TypeVar("_AnalysisT", bound="Analysis")
_ResultT = _TypeVar("_ResultT")


def _callers_terms(message: str, signal: str) -> str:
    """A message of the library in the names of this module's parameters; `signal` names the
    samples' parameter (samples or x)."""
    message = message.replace("option->", "").replace("temporal_positions", "times")
    message = _re.sub(r"\bx_length = ", f"len({signal}) = ", message)
    return _re.sub(r"^sample (\d+) is not finite", rf"{signal}[\1] is not finite", message)


def _library(signal: str, function: _Callable[..., _ResultT], *arguments: object) -> _ResultT:
    """Calls the extension; a ValueError it raises is raised again in the caller's terms."""
    try:
        return function(*arguments)
    except ValueError as error:
        raise ValueError(_callers_terms(str(error), signal)) from None


def _describe(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _scalar(value: object) -> object:
    """A 0-d numpy array as the number it holds; anything else unchanged."""
    if isinstance(value, _np.ndarray) and value.ndim == 0:
        return value.item()
    return value


def _whole_number(value: object, name: str, what: str) -> int:
    """An integer, or a float with an integral value, as an int; bools are refused."""
    value = _scalar(value)
    if isinstance(value, (bool, _np.bool_)):
        raise TypeError(f"{name} must be {what}, got the bool {value!r}")
    if isinstance(value, _numbers.Integral):
        return int(value)
    if isinstance(value, _numbers.Real):
        number = float(value)
        if _math.isfinite(number) and number.is_integer():
            return int(number)
        raise ValueError(f"{name} must be {what}, got {_describe(value)}")
    try:
        return _operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be {what}, got {type(value).__name__} {_describe(value)}") from None


def _rate(fs: object) -> int:
    rate = _whole_number(fs, "fs", "a whole number of Hz (an int, or a float such as 16000.0)")
    if not 1 <= rate <= _INT_MAX:
        raise ValueError(f"fs must be a sampling rate in 1 .. 2**31 - 1 Hz, got {_describe(fs)}")
    return rate


def _real(value: object, name: str) -> float:
    value = _scalar(value)
    if isinstance(value, (bool, _np.bool_)) or not isinstance(value, _numbers.Real):
        raise TypeError(f"{name} must be a number, got {type(value).__name__} {_describe(value)}")
    return float(value)


def _flag(value: object, name: str) -> bool:
    if not isinstance(value, (bool, _np.bool_)):
        raise TypeError(f"{name} must be True or False, got {type(value).__name__} {_describe(value)}")
    return bool(value)


def _array(values: object, name: str) -> _npt.NDArray[_Any]:
    if values is None or isinstance(values, (str, bytes)):
        raise TypeError(f"{name} must be an array-like of numbers, got {type(values).__name__}")
    try:
        return values if isinstance(values, _np.ndarray) else _np.asarray(values)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} is not an array of numbers: {error}") from None


def _signal(samples: object, name: str, accepted: _Tuple["_np.dtype[_Any]", ...]) -> _npt.NDArray[_Any]:
    """The samples as a 1-D numpy array of an accepted type (not copied if it is one already)."""
    array = _array(samples, name)
    if array.dtype not in accepted and array.dtype.newbyteorder("=") not in accepted:
        names = " or ".join(str(t) for t in accepted).replace(" or ", ", ", len(accepted) - 2)
        hint = ""
        if array.dtype.kind in "iu" and not isinstance(samples, _np.ndarray):
            hint = (" (a list of ints becomes int64: use np.asarray(samples, np.int16) for 16-bit samples,"
                    " or floats)")
        elif array.dtype.kind in "iu":
            hint = " (convert with samples.astype(np.float32), or scale to int16)"
        if _np.dtype(_np.float64) not in accepted and array.dtype == _np.float64:
            hint = " (float64 samples: use korvel.f0, or convert with samples.astype(np.float32))"
        raise TypeError(f"{name} must be an array of {names}, got dtype {array.dtype}{hint}")
    if array.ndim != 1:
        hint = ""
        if array.ndim == 2 and array.shape[0] < array.shape[1]:
            hint = f" (channels as rows: pick one, {name}[0], or mix them, {name}.mean(axis=0))"
        elif array.ndim == 2:
            hint = (f" (a multichannel signal: pick a channel, {name}[:, 0], or mix them,"
                    f" {name}.mean(axis=1))")
        raise ValueError(f"{name} must be a 1-D array, got shape {array.shape}{hint}")
    if array.size > _INT_MAX:
        raise ValueError(f"{name} holds at most {_INT_MAX} values, got {array.size}")
    return array


def _values(values: object, name: str) -> _npt.NDArray[_np.float64]:
    """Numbers (frame times, F0 values, a contour) as a 1-D float64 array."""
    array = _array(values, name)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must be an array-like of numbers, got dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be a 1-D array, got shape {array.shape}")
    return _np.ascontiguousarray(array, dtype=_np.float64)


class Analysis:
    """F0 contour of one mono voice signal at a 5 ms frame period.

    The samples are converted to float64 once, when the object is made, and kept until it is
    disposed: int16 samples are scaled by 2**-15 (full scale maps to [-1, 1)), float32 samples are
    widened unchanged. The estimation runs DIO with a 71 Hz floor and an 800 Hz ceiling, refined by
    StoneMask: the same as ``korvel.f0`` with its defaults.

    Parameters
    ----------
    samples : array_like
        1-D int16 or float32 samples (a numpy array of any strides and byte order, or anything
        ``numpy.asarray`` makes one of, such as ``array.array("h", ...)``).
    fs : int
        Sampling rate in Hz, 1 .. 2**31 - 1; a float with an integral value (16000.0) is taken too.

    Raises
    ------
    TypeError
        If ``samples`` has another dtype (float64 included: use ``korvel.f0``), or ``fs`` is not a
        number (a bool included).
    ValueError
        If ``samples`` is not 1-D, ``fs`` is not integral or out of range, a float sample is NaN or
        infinite, or the signal is too long to analyse (checked before the signal is copied).

    Notes
    -----
    Use it as a context manager, or call ``dispose()``, to release the signal copy at once; otherwise
    it is released when the object is collected. ``f0()`` releases the GIL; calls on one object from
    several threads are serialised, calls on different objects run in parallel.
    """

    __slots__ = ("_native",)

    def __init__(self, samples: _npt.ArrayLike, fs: _Rate) -> None:
        rate = _rate(fs)
        self._native = _library("samples", _korvel.Analysis, _signal(samples, "samples", _ANALYSIS_SAMPLES), rate)

    def f0(self) -> _npt.NDArray[_np.float64]:
        """Estimate the F0 contour.

        Returns
        -------
        numpy.ndarray
            float64 array, one value per 5 ms frame (frame i at i * 5 ms), in Hz, 0 for unvoiced
            frames; ``1 + int(len(samples) * 1000 / fs / 5)`` values. Signals shorter than 35 ms are
            all unvoiced. Every call runs the whole estimation again and gives bit-identical results.

        Raises
        ------
        ValueError
            If the object has been disposed.
        KeyboardInterrupt
            On Ctrl-C during the estimation; the object stays usable.
        """
        return _library("samples", self._native.f0)

    def dispose(self) -> None:
        """Release the signal and results at once.

        Calling it again does nothing; estimating afterwards raises ValueError.
        """
        self._native.dispose()

    def __enter__(self: _AnalysisT) -> _AnalysisT:
        """Return the object itself; ValueError if it has been disposed."""
        self._native.ensure_open()
        return self

    def __exit__(self, exc_type: _Optional[_Type[BaseException]], exc: _Optional[BaseException],
                 traceback: _Optional[_TracebackType]) -> None:
        """Dispose of the object; exceptions raised in the block propagate."""
        self.dispose()

    @staticmethod
    def mean(x: _npt.ArrayLike) -> float:
        """Mean of the nonzero values of a contour.

        Parameters
        ----------
        x : array_like
            1-D numbers (converted to float64), such as ``f0()`` returns.

        Returns
        -------
        float
            The mean of the values that are not 0 (voiced frames); 0.0 if there are none. A NaN
            value makes the result NaN.
        """
        return _korvel.mean(_values(x, "x"))

    @staticmethod
    def skewness(x: _npt.ArrayLike, mean: _Real) -> float:
        """Skewness of the nonzero values of a contour about a given mean.

        Parameters
        ----------
        x : array_like
            1-D numbers (converted to float64), such as ``f0()`` returns.
        mean : float
            The centre of the moments, used as given (normally ``Analysis.mean(x)``).

        Returns
        -------
        float
            m3 / m2**1.5 with population moments (divisor: the number of nonzero values); 0.0 if
            there are no nonzero values, m3 itself if m2 is 0.
        """
        return _korvel.skewness(_values(x, "x"), _real(mean, "mean"))


def f0(samples: _npt.ArrayLike, fs: _Rate, *, frame_period: _Real = 5.0, f0_floor: _Real = 71.0,
       f0_ceil: _Real = 800.0, channels_in_octave: _Real = 2.0, speed: _SupportsIndex = 1,
       allowed_range: _Real = 0.1,
       refine: bool = True,
       robust: bool = False) -> _Tuple[_npt.NDArray[_np.float64], _npt.NDArray[_np.float64]]:
    """Estimate the F0 contour of a signal with DIO, refined by StoneMask.

    With the defaults the contour equals ``Analysis(samples, fs).f0()`` bit for bit.

    Parameters
    ----------
    samples : array_like
        1-D int16 (scaled by 2**-15), float32 or float64 (used unchanged) samples: a numpy array of
        any strides and byte order, or anything ``numpy.asarray`` makes one of (a list of floats,
        ``array.array``, a ``memoryview``).
    fs : int
        Sampling rate in Hz, 1 .. 2**31 - 1; a float with an integral value (16000.0) is taken too.
    frame_period : float
        Frame spacing in ms; finite, > 0. The cost follows the number of frames.
    f0_floor, f0_ceil : float
        The range DIO searches, in Hz: 0 < f0_floor <= f0_ceil, f0_ceil finite. The raw contour
        (``refine=False``) lies within it. Refinement moves each value by at most 20 % and sets
        values outside (40, fs / 12] Hz to 0, so a refined contour lies within
        [0.8 * f0_floor, 1.2 * f0_ceil]: up to 960 Hz with the defaults. Clip it where a hard
        bound matters.
    channels_in_octave : float
        Density of the band filter bank, bands per octave; finite, > 0.
    speed : int
        Decimation factor before the analysis; values outside 1 .. 12 are clamped.
    allowed_range : float
        Largest accepted relative F0 change between neighbouring frames, in (0, 1].
    refine : bool
        Refine the voiced frames with StoneMask; False returns the raw DIO contour.
    robust : bool
        Korvel's robust mode for telephone-band and noisy speech (docs/robust.md): it restores a
        missing fundamental, picks per frame the candidate whose period repeats best and decides
        voicing by that periodicity. It does not depend on the signal's scale. False (the default)
        is the plain contour above, bit for bit.

    Returns
    -------
    times, f0 : numpy.ndarray
        float64 arrays of ``1 + int(len(samples) * 1000 / fs / frame_period)`` values: the frame
        times in seconds (frame i at i * frame_period / 1000) and the F0 in Hz, 0 for unvoiced
        frames (``np.where(f0 > 0, f0, np.nan)`` gives NaN there instead).

    Raises
    ------
    TypeError
        If ``samples`` has another dtype, or an argument is not a number (a bool included).
    ValueError
        If ``samples`` is not 1-D or holds NaN or infinity, ``fs`` is not integral or out of range,
        an option is out of range, or the signal is too long for the settings.
    KeyboardInterrupt
        On Ctrl-C during the analysis.

    Notes
    -----
    The GIL is released during the analysis.
    """
    signal = _signal(samples, "samples", _ANY_SAMPLES)
    rate = _rate(fs)
    decimation = _whole_number(speed, "speed", "an integer")
    return _library("samples", _korvel.f0, signal, rate, _real(frame_period, "frame_period"),
                    _real(f0_floor, "f0_floor"), _real(f0_ceil, "f0_ceil"),
                    _real(channels_in_octave, "channels_in_octave"), max(-_INT_MAX - 1, min(_INT_MAX, decimation)),
                    _real(allowed_range, "allowed_range"), _flag(refine, "refine"), _flag(robust, "robust"))


class F0Stream:
    """The F0 contour of a live signal whose end is not known, frame by frame.

    ``push(samples)`` appends samples (any number, any cut) and returns the frames that became final:
    a frame at time t comes out once the signal has passed t + ``F0Stream.latency`` seconds (0.3 s),
    or earlier. ``finish()`` ends the signal and returns the rest; the frames then cover the signal
    exactly as ``korvel.f0`` does (frame i at i * frame_period / 1000 s). Each frame is taken from
    ``korvel.f0`` over a window of the most recent signal, so the contour is that of the whole signal
    except where the estimation reaches further than the window (docs/streaming.md: on recordings,
    more than 99 % of the frames have the same voicing and an F0 within 1 %); it does not depend on
    how the signal is cut. Memory stays bounded, and each push costs about 13 times the analysis of
    its samples.

    Parameters
    ----------
    fs : int
        Sampling rate in Hz, as for ``korvel.f0``.
    frame_period, f0_floor, f0_ceil, channels_in_octave, speed, allowed_range, refine, robust
        As for ``korvel.f0``. The frame period must put a frame on a whole sample within a second.

    Raises
    ------
    TypeError, ValueError
        As ``korvel.f0`` for the rate and settings; ``push`` as ``korvel.f0`` for the samples, and
        ValueError after ``finish()`` or while another thread uses the stream.
    """

    __slots__ = ("_native",)

    #: Seconds of signal after a frame's time by which the frame is final.
    latency: float = 0.3

    def __init__(self, fs: _Rate, *, frame_period: _Real = 5.0, f0_floor: _Real = 71.0, f0_ceil: _Real = 800.0,
                 channels_in_octave: _Real = 2.0, speed: _SupportsIndex = 1, allowed_range: _Real = 0.1,
                 refine: bool = True, robust: bool = False) -> None:
        rate = _rate(fs)
        decimation = _whole_number(speed, "speed", "an integer")
        self._native = _korvel.F0Stream(rate, _real(frame_period, "frame_period"), _real(f0_floor, "f0_floor"),
                                        _real(f0_ceil, "f0_ceil"), _real(channels_in_octave, "channels_in_octave"),
                                        max(-_INT_MAX - 1, min(_INT_MAX, decimation)),
                                        _real(allowed_range, "allowed_range"), _flag(refine, "refine"),
                                        _flag(robust, "robust"))

    def push(self, samples: _npt.ArrayLike) -> _Tuple[_npt.NDArray[_np.float64], _npt.NDArray[_np.float64]]:
        """Append 1-D int16, float32 or float64 samples; return the times and F0 of the frames that
        became final (possibly none)."""
        return self._native.push(_signal(samples, "samples", _ANY_SAMPLES))

    def finish(self) -> _Tuple[_npt.NDArray[_np.float64], _npt.NDArray[_np.float64]]:
        """End the signal; return the times and F0 of the remaining frames."""
        return self._native.finish()

    @property
    def samples_pushed(self) -> int:
        """The number of samples pushed so far."""
        return self._native.samples_pushed


def f0_blocks(blocks: _typing.Iterable[_npt.ArrayLike], fs: _Rate, *, frame_period: _Real = 5.0, f0_floor: _Real = 71.0,
              f0_ceil: _Real = 800.0, channels_in_octave: _Real = 2.0, speed: _SupportsIndex = 1,
              allowed_range: _Real = 0.1,
              refine: bool = True,
              robust: bool = False) -> _typing.Iterator[_Tuple[_npt.NDArray[_np.float64], _npt.NDArray[_np.float64]]]:
    """The F0 contour of a signal given as an iterable of blocks (``soundfile.blocks(path, 4096,
    dtype="float32")``, a microphone's buffers), frame by frame: yields ``(times, f0)`` for the
    frames each block finishes (none for some blocks: those are skipped) and, at the end, the
    rest. An ``F0Stream`` with the same settings does the work, so memory stays bounded and the
    frames are as ``F0Stream`` describes them. For the bits of ``korvel.f0``, pass it the whole
    signal (a ``numpy.memmap`` works).
    """
    stream = F0Stream(fs, frame_period=frame_period, f0_floor=f0_floor, f0_ceil=f0_ceil,
                      channels_in_octave=channels_in_octave, speed=speed, allowed_range=allowed_range,
                      refine=refine, robust=robust)
    for block in blocks:
        times, values = stream.push(block)
        if len(times) > 0:
            yield times, values
    times, values = stream.finish()
    if len(times) > 0:
        yield times, values


def _frames(times: _npt.ArrayLike,
            f0: _npt.ArrayLike) -> _Tuple[_npt.NDArray[_np.float64], _npt.NDArray[_np.float64]]:
    frame_times = _values(times, "times")
    frame_f0 = _values(f0, "f0")
    if frame_times.size != frame_f0.size:
        raise ValueError(f"times and f0 must have the same length, got {frame_times.size} and {frame_f0.size}")
    return frame_times, frame_f0


def _fft_size(value: object) -> int:
    size = _whole_number(value, "fft_size", "an integer")
    if not 1 <= size <= _INT_MAX:
        raise ValueError(f"fft_size must be in 1 .. 2**31 - 1, got {_describe(value)}")
    return size


def _cheaptrick_size(fft_size: object, fs: int, f0_floor: float) -> int:
    """The transform length, checked before the rows are allocated; by default the one f0_floor
    asks for, refused in terms of f0_floor and fs when it is too short."""
    if fft_size is not None:
        size = _fft_size(fft_size)
        if not 4 <= size <= 2**30 or size & (size - 1):
            raise ValueError(f"fft_size must be a power of two in 4 .. 2**30, got {size}")
        return size
    size = _library("x", _korvel.cheaptrick_fft_size, fs, f0_floor)
    if size < 4:
        raise ValueError(f"f0_floor = {f0_floor:g} Hz at fs = {fs} Hz gives a transform of {size} points, fewer "
                         "than the 4 cheaptrick needs: lower f0_floor, or pass fft_size")
    return size


def cheaptrick(x: _npt.ArrayLike, fs: _Rate, times: _npt.ArrayLike, f0: _npt.ArrayLike, *, q1: _Real = -0.15,
               f0_floor: _Real = 71.0, fft_size: _Optional[_SupportsIndex] = None) -> _npt.NDArray[_np.float64]:
    """Estimate the smoothed power spectral envelope of each frame with CheapTrick.

    Parameters
    ----------
    x : array_like
        1-D signal, at least one sample: float64 (used unchanged), float32 (widened) or int16
        (scaled by 2**-15, as ``f0`` does).
    fs : int
        Sampling rate in Hz; a float with an integral value is taken too.
    times, f0 : array_like
        Frame times in seconds and F0 in Hz (0 = unvoiced), 1-D and of equal length, such as ``f0``
        returns. Every value must be finite (NaN does not mark unvoiced frames here: 0 does), and
        every time within 2**31 - 1 samples of the start. Frames outside the signal repeat its first
        or last sample; frames with an F0 at or below 3 * fs / (fft_size - 3) Hz are analysed at
        500 Hz.
    q1 : float
        Strength of the recovery lifter; finite.
    f0_floor : float
        Lowest F0 in Hz that the transform must hold three periods of; only chooses the transform
        length when ``fft_size`` is None (see ``cheaptrick_fft_size``).
    fft_size : int or None
        Transform length, a power of two in 4 .. 2**30; by default ``cheaptrick_fft_size(fs, f0_floor)``.

    Returns
    -------
    numpy.ndarray
        float64 array of shape (len(f0), fft_size // 2 + 1): the envelope of frame i in linear
        power, bin k at k * fs / fft_size Hz.

    Raises
    ------
    TypeError
        If ``x`` has another dtype, or an argument is not a number.
    ValueError
        If an array is not 1-D, ``x`` is empty or not finite, ``times`` and ``f0`` differ in length,
        a time or an F0 is not finite (the message names its index), or ``fs``, an option or an F0
        is out of range (an analysed F0 must lie below fs / 2 - fs / fft_size Hz, and its window of
        2 * round(1.5 * fs / F0) + 1 samples must fit fft_size).
    KeyboardInterrupt
        On Ctrl-C during the analysis.

    Notes
    -----
    The GIL is released during the analysis; the result depends only on the arguments, on any
    thread.
    """
    signal = _signal(x, "x", _ANY_SAMPLES)
    rate = _rate(fs)
    frame_times, frame_f0 = _frames(times, f0)
    floor = _real(f0_floor, "f0_floor")
    size = _cheaptrick_size(fft_size, rate, floor)
    try:
        return _library("x", _korvel.cheaptrick, signal, rate, frame_times, frame_f0, _real(q1, "q1"), floor, size)
    except ValueError as error:
        if fft_size is not None or "fft_size" not in str(error):
            raise
        raise ValueError(f"{error} (the fft_size that f0_floor = {floor:g} Hz gives at fs = {rate} Hz: lower "
                         "f0_floor, or pass fft_size)") from None


def d4c(x: _npt.ArrayLike, fs: _Rate, times: _npt.ArrayLike, f0: _npt.ArrayLike, *, fft_size: _SupportsIndex,
        threshold: _Real = 0.85) -> _npt.NDArray[_np.float64]:
    """Estimate the band aperiodicity of each frame with D4C.

    Parameters
    ----------
    x : array_like
        1-D signal, at least one sample: float64 (used unchanged), float32 (widened) or int16
        (scaled by 2**-15, as ``f0`` does).
    fs : int
        Sampling rate in Hz; a float with an integral value is taken too.
    times, f0 : array_like
        Frame times in seconds and F0 in Hz (0 = unvoiced), 1-D and of equal length, such as ``f0``
        returns. Every value must be finite (NaN does not mark unvoiced frames here: 0 does), and
        every time within 2**31 - 1 samples of the start.
    fft_size : int
        Output resolution: each row has fft_size // 2 + 1 bins; normally the ``fft_size`` of the
        matching ``cheaptrick`` call.
    threshold : float
        Voicing threshold, any value but NaN: frames whose voicing score (in [0, 1]) is at most
        this value are not analysed.

    Returns
    -------
    numpy.ndarray
        float64 array of shape (len(f0), fft_size // 2 + 1), bin k at k * fs / fft_size Hz, values
        in (0, 1] (1 = fully aperiodic). Frames not analysed hold 0.999999999999 in every bin.
        Below 12 kHz there is no coarse band and analysed rows follow from their two end values
        alone.

    Raises
    ------
    TypeError
        If ``x`` has another dtype, an argument is not a number, or ``fft_size`` is missing.
    ValueError
        If an array is not 1-D, ``x`` is empty or not finite, ``times`` and ``f0`` differ in length,
        a time or an F0 is not finite (the message names its index), ``fft_size`` is below 1,
        ``threshold`` is NaN, or an F0 (raised to 47 Hz) is too close to fs / 2.
    KeyboardInterrupt
        On Ctrl-C during the analysis.

    Notes
    -----
    The GIL is released during the analysis; the result depends only on the arguments, on any
    thread.
    """
    signal = _signal(x, "x", _ANY_SAMPLES)
    rate = _rate(fs)
    frame_times, frame_f0 = _frames(times, f0)
    return _library("x", _korvel.d4c, signal, rate, frame_times, frame_f0, _fft_size(fft_size),
                    _real(threshold, "threshold"))


def cheaptrick_fft_size(fs: _Rate, f0_floor: _Real = 71.0) -> int:
    """Transform length that ``cheaptrick`` uses by default.

    Parameters
    ----------
    fs : int
        Sampling rate in Hz; a float with an integral value is taken too.
    f0_floor : float
        Lowest F0 in Hz; finite, > 0.

    Returns
    -------
    int
        The smallest power of two above 3 * fs / f0_floor + 1 (1024 at 16 kHz, 2048 at 44.1 and
        48 kHz with the default 71 Hz floor).

    Raises
    ------
    TypeError
        If an argument is not a number.
    ValueError
        If ``fs`` or ``f0_floor`` is out of range.
    """
    return _library("x", _korvel.cheaptrick_fft_size, _rate(fs), _real(f0_floor, "f0_floor"))


class TelephoneBandCheck(_typing.NamedTuple):
    """What ``check_telephone_band`` measured.

    The levels are mean power per hertz of one band against another, in dB, over the speech-active
    windows; NaN where there was nothing to measure (a signal shorter than one window of about 40 ms,
    a rate below 7.6 kHz, or no active window).
    """

    #: Both edges are there: low_edge_db <= -8, high_edge_db <= -25 (-18 below 10 kHz), and both
    #: sides have content (low_side_db >= -15, high_side_db >= -35).
    telephone_band: bool
    #: 60-200 Hz against 350-700 Hz: how far the spectrum drops below 300 Hz.
    low_edge_db: float
    #: 3.7-7 kHz (below a 10 kHz rate: 3.55 kHz to 0.95 of Nyquist) against 2.6-3.25 kHz.
    high_edge_db: float
    #: 350-700 Hz against the whole band of 300-3400 Hz.
    low_side_db: float
    #: 2.6-3.25 kHz against the whole band of 300-3400 Hz.
    high_side_db: float
    #: The speech-active windows measured.
    windows: int


def check_telephone_band(samples: _npt.ArrayLike, fs: _Rate) -> TelephoneBandCheck:
    """Tell whether a recording came through a telephone-like channel, by the channel's band edges.

    Through a channel that passes about 300-3400 Hz, a voice below about 300 Hz loses its
    fundamental and its lowest harmonics, and the default F0 reads a harmonic instead (2-3 times too
    high). The check looks at up to 300 windows of about 40 ms spread over the signal, keeps the
    speech-active ones (within 30 dB of the loudest tenth in 300-3400 Hz), and compares their mean
    spectrum on each side of both edges; a voice's own spectrum or a high F0 changes both sides of
    an edge alike, so high voices and singing are not taken for a telephone band. A steady noise
    floor (hiss) measured in the pauses is taken off first. It costs a few per cent of ``f0`` on the same
    signal.

    Parameters
    ----------
    samples : array_like
        1-D int16, float32 or float64 samples, as for ``f0`` (only ratios of power matter).
    fs : int
        Sampling rate in Hz, 1 .. 2**31 - 1; a float with an integral value is taken too.

    Returns
    -------
    TelephoneBandCheck
        The verdict ``telephone_band`` and the levels it was drawn from.

    Raises
    ------
    TypeError
        If ``samples`` has another dtype, or ``fs`` is not a number.
    ValueError
        If ``samples`` is not 1-D or holds NaN or infinity, or ``fs`` is not integral or out of range.

    Notes
    -----
    The GIL is released during the check.
    """
    signal = _signal(samples, "samples", _ANY_SAMPLES)
    verdict, low, high, low_side, high_side, windows = _korvel.telephone_band(signal, _rate(fs))
    return TelephoneBandCheck(verdict, low, high, low_side, high_side, windows)
