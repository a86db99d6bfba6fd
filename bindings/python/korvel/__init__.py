"""F0 (pitch) analysis of mono voice signals: array-likes in, numpy arrays out.

``f0(samples, fs)`` gives the frame times and the F0 contour of a signal (Hz, 0 for unvoiced frames,
one frame per 5 ms by default), with every setting of the estimation exposed; ``Analysis(samples,
fs).f0()`` gives the same contour for int16 or float32 samples held in an object. ``cheaptrick`` and
``d4c`` estimate a spectral envelope and a band aperiodicity for each frame of such a contour.
``F0Stream`` and ``f0_blocks`` give the contour of a live signal, or of one read block by block,
frame by frame with bounded latency and memory.

Every analysis releases the GIL, so threads analysing different signals run in parallel, and stops
within a fraction of a second on Ctrl-C (KeyboardInterrupt). Arguments are checked before anything
is computed: a wrong type raises TypeError, a value out of range ValueError, each with a message that
names the argument.
"""

from __future__ import annotations

import math
import numbers
import operator
import typing as _typing
from types import TracebackType
from typing import Any, Optional, SupportsIndex, Tuple, Type, TypeVar, Union

import numpy as np
import numpy.typing as npt

from . import _korvel

__version__: str = _korvel.__version__

__all__ = ["Analysis", "F0Stream", "f0", "f0_blocks", "cheaptrick", "cheaptrick_fft_size", "d4c", "__version__"]

#: A sampling rate in Hz: an int (or numpy integer), or a float with an integral value (16000.0).
Rate = Union[SupportsIndex, float]

_INT_MAX = 2**31 - 1
_ANY_SAMPLES = (np.dtype(np.int16), np.dtype(np.float32), np.dtype(np.float64))
_ANALYSIS_SAMPLES = (np.dtype(np.int16), np.dtype(np.float32))

_AnalysisT = TypeVar("_AnalysisT", bound="Analysis")


def _describe(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _scalar(value: object) -> object:
    """A 0-d numpy array as the number it holds; anything else unchanged."""
    if isinstance(value, np.ndarray) and value.ndim == 0:
        return value.item()
    return value


def _whole_number(value: object, name: str, what: str) -> int:
    """An integer, or a float with an integral value, as an int; bools are refused."""
    value = _scalar(value)
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be {what}, got the bool {value!r}")
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        number = float(value)
        if math.isfinite(number) and number.is_integer():
            return int(number)
        raise ValueError(f"{name} must be {what}, got {_describe(value)}")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be {what}, got {type(value).__name__} {_describe(value)}") from None


def _rate(fs: object) -> int:
    rate = _whole_number(fs, "fs", "a whole number of Hz (an int, or a float such as 16000.0)")
    if not 1 <= rate <= _INT_MAX:
        raise ValueError(f"fs must be a sampling rate in 1 .. 2**31 - 1 Hz, got {_describe(fs)}")
    return rate


def _real(value: object, name: str) -> float:
    value = _scalar(value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, got {type(value).__name__} {_describe(value)}")
    return float(value)


def _flag(value: object, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {type(value).__name__} {_describe(value)}")
    return bool(value)


def _array(values: object, name: str) -> npt.NDArray[Any]:
    if values is None or isinstance(values, (str, bytes)):
        raise TypeError(f"{name} must be an array-like of numbers, got {type(values).__name__}")
    try:
        return values if isinstance(values, np.ndarray) else np.asarray(values)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} is not an array of numbers: {error}") from None


def _signal(samples: object, name: str, accepted: Tuple["np.dtype[Any]", ...]) -> npt.NDArray[Any]:
    """The samples as a 1-D numpy array of an accepted type (not copied if it is one already)."""
    array = _array(samples, name)
    if array.dtype not in accepted and array.dtype.newbyteorder("=") not in accepted:
        names = " or ".join(str(t) for t in accepted).replace(" or ", ", ", len(accepted) - 2)
        hint = ""
        if array.dtype.kind in "iu" and not isinstance(samples, np.ndarray):
            hint = (" (a list of ints becomes int64: use np.asarray(samples, np.int16) for 16-bit samples,"
                    " or floats)")
        elif array.dtype.kind in "iu":
            hint = " (convert with samples.astype(np.float32), or scale to int16)"
        if np.dtype(np.float64) not in accepted and array.dtype == np.float64:
            hint = " (float64 samples: use korvel.f0, or convert with samples.astype(np.float32))"
        raise TypeError(f"{name} must be an array of {names}, got dtype {array.dtype}{hint}")
    if array.ndim != 1:
        hint = ""
        if array.ndim == 2:
            hint = (" (a multichannel signal: pick a channel, samples[:, 0], or mix them,"
                    " samples.mean(axis=1))")
        raise ValueError(f"{name} must be a 1-D array, got shape {array.shape}{hint}")
    if array.size > _INT_MAX:
        raise ValueError(f"{name} holds at most {_INT_MAX} values, got {array.size}")
    return array


def _values(values: object, name: str) -> npt.NDArray[np.float64]:
    """Numbers (frame times, F0 values, a contour) as a 1-D float64 array."""
    array = _array(values, name)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must be an array-like of numbers, got dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be a 1-D array, got shape {array.shape}")
    return np.ascontiguousarray(array, dtype=np.float64)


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

    def __init__(self, samples: npt.ArrayLike, fs: Rate) -> None:
        rate = _rate(fs)
        self._native = _korvel.Analysis(_signal(samples, "samples", _ANALYSIS_SAMPLES), rate)

    def f0(self) -> npt.NDArray[np.float64]:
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
        return self._native.f0()

    def dispose(self) -> None:
        """Release the signal and results at once.

        Calling it again does nothing; estimating afterwards raises ValueError.
        """
        self._native.dispose()

    def __enter__(self: _AnalysisT) -> _AnalysisT:
        """Return the object itself; ValueError if it has been disposed."""
        self._native.ensure_open()
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        """Dispose of the object; exceptions raised in the block propagate."""
        self.dispose()

    @staticmethod
    def mean(x: npt.ArrayLike) -> float:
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
    def skewness(x: npt.ArrayLike, mean: float) -> float:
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


def f0(samples: npt.ArrayLike, fs: Rate, *, frame_period: float = 5.0, f0_floor: float = 71.0,
       f0_ceil: float = 800.0, channels_in_octave: float = 2.0, speed: SupportsIndex = 1,
       allowed_range: float = 0.1,
       refine: bool = True) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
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
    return _korvel.f0(signal, rate, _real(frame_period, "frame_period"), _real(f0_floor, "f0_floor"),
                      _real(f0_ceil, "f0_ceil"), _real(channels_in_octave, "channels_in_octave"),
                      max(-_INT_MAX - 1, min(_INT_MAX, decimation)), _real(allowed_range, "allowed_range"),
                      _flag(refine, "refine"))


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
    frame_period, f0_floor, f0_ceil, channels_in_octave, speed, allowed_range, refine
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

    def __init__(self, fs: Rate, *, frame_period: float = 5.0, f0_floor: float = 71.0, f0_ceil: float = 800.0,
                 channels_in_octave: float = 2.0, speed: SupportsIndex = 1, allowed_range: float = 0.1,
                 refine: bool = True) -> None:
        rate = _rate(fs)
        decimation = _whole_number(speed, "speed", "an integer")
        self._native = _korvel.F0Stream(rate, _real(frame_period, "frame_period"), _real(f0_floor, "f0_floor"),
                                        _real(f0_ceil, "f0_ceil"), _real(channels_in_octave, "channels_in_octave"),
                                        max(-_INT_MAX - 1, min(_INT_MAX, decimation)),
                                        _real(allowed_range, "allowed_range"), _flag(refine, "refine"))

    def push(self, samples: npt.ArrayLike) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Append 1-D int16, float32 or float64 samples; return the times and F0 of the frames that
        became final (possibly none)."""
        return self._native.push(_signal(samples, "samples", _ANY_SAMPLES))

    def finish(self) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """End the signal; return the times and F0 of the remaining frames."""
        return self._native.finish()

    @property
    def samples_pushed(self) -> int:
        """The number of samples pushed so far."""
        return self._native.samples_pushed


def f0_blocks(blocks: _typing.Iterable[npt.ArrayLike], fs: Rate, *, frame_period: float = 5.0, f0_floor: float = 71.0,
              f0_ceil: float = 800.0, channels_in_octave: float = 2.0, speed: SupportsIndex = 1,
              allowed_range: float = 0.1,
              refine: bool = True) -> _typing.Iterator[Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]:
    """The F0 contour of a signal given as an iterable of blocks (``soundfile.blocks(path, 4096,
    dtype="float32")``, a microphone's buffers), frame by frame: yields ``(times, f0)`` for the
    frames each block finishes (none for some blocks: those are skipped) and, at the end, the
    rest. An ``F0Stream`` with the same settings does the work, so memory stays bounded and the
    frames are as ``F0Stream`` describes them. For the bits of ``korvel.f0``, pass it the whole
    signal (a ``numpy.memmap`` works).
    """
    stream = F0Stream(fs, frame_period=frame_period, f0_floor=f0_floor, f0_ceil=f0_ceil,
                      channels_in_octave=channels_in_octave, speed=speed, allowed_range=allowed_range,
                      refine=refine)
    for block in blocks:
        times, values = stream.push(block)
        if len(times) > 0:
            yield times, values
    times, values = stream.finish()
    if len(times) > 0:
        yield times, values


def _frames(times: npt.ArrayLike,
            f0: npt.ArrayLike) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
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


def cheaptrick(x: npt.ArrayLike, fs: Rate, times: npt.ArrayLike, f0: npt.ArrayLike, *, q1: float = -0.15,
               f0_floor: float = 71.0, fft_size: Optional[SupportsIndex] = None) -> npt.NDArray[np.float64]:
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
    size = None if fft_size is None else _fft_size(fft_size)
    return _korvel.cheaptrick(signal, rate, frame_times, frame_f0, _real(q1, "q1"), _real(f0_floor, "f0_floor"),
                              size)


def d4c(x: npt.ArrayLike, fs: Rate, times: npt.ArrayLike, f0: npt.ArrayLike, *, fft_size: SupportsIndex,
        threshold: float = 0.85) -> npt.NDArray[np.float64]:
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
    return _korvel.d4c(signal, rate, frame_times, frame_f0, _fft_size(fft_size), _real(threshold, "threshold"))


def cheaptrick_fft_size(fs: Rate, f0_floor: float = 71.0) -> int:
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
    return _korvel.cheaptrick_fft_size(_rate(fs), _real(f0_floor, "f0_floor"))
