"""What users pass, as they are used to passing it: array-likes, rates as floats and numpy scalars,
keywords; what is refused and how (TypeError or ValueError with Korvel's own message, never
pybind11's); signatures; and what bounds the contour."""

import array
import ast
import json
import inspect
import pathlib
import wave

import numpy as np
import pytest

import korvel
from korvel import _korvel

FS = 16000
SPEECH = pathlib.Path(__file__).resolve().parents[3] / "examples" / "speech.wav"


@pytest.fixture(scope="module")
def voice():
    """Half a second of voice-like float64 samples at 16 kHz and its contour."""
    t = np.arange(FS // 2) / FS
    x = sum(0.3 / h * np.sin(2 * np.pi * 150.0 * h * t + 0.3 * h) for h in range(1, 8))
    x = x + 1e-3 * np.random.default_rng(0).standard_normal(t.size)
    return x, korvel.f0(x, FS)


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a.view(np.uint8), b.view(np.uint8))


@pytest.mark.parametrize("convert", [
    list, tuple, lambda x: array.array("d", x), lambda x: memoryview(np.ascontiguousarray(x)),
    lambda x: np.asarray(x).reshape(1, -1)[0],
], ids=["list", "tuple", "array.array", "memoryview", "view"])
def test_array_likes_give_the_array_result(voice, convert):
    x, (times, f0) = voice
    result = korvel.f0(convert(x), FS)
    assert same(result[0], times) and same(result[1], f0)
    envelope = korvel.cheaptrick(convert(x), FS, list(times), tuple(f0))
    assert same(envelope, korvel.cheaptrick(x, FS, times, f0))
    aperiodicity = korvel.d4c(convert(x), FS, list(times), list(f0), fft_size=1024)
    assert same(aperiodicity, korvel.d4c(x, FS, times, f0, fft_size=1024))


def test_analysis_takes_array_likes_of_its_sample_types(voice):
    x, _ = voice
    pcm = np.round(x * 20000).astype(np.int16)
    expected = korvel.Analysis(pcm, FS).f0()
    assert same(korvel.Analysis(array.array("h", pcm.tolist()), FS).f0(), expected)
    assert same(korvel.Analysis(memoryview(pcm), FS).f0(), expected)
    assert same(korvel.Analysis(array.array("f", x.astype(np.float32).tolist()), FS).f0(),
                korvel.Analysis(x.astype(np.float32), FS).f0())


@pytest.mark.parametrize("fs", [16000, 16000.0, np.float64(16000), np.float32(16000), np.int64(16000),
                                np.uint16(16000), np.array(16000), np.array(16000.0)],
                         ids=["int", "float", "float64", "float32", "int64", "uint16", "0-d int", "0-d float"])
def test_integral_rates_of_any_number_type_are_taken(voice, fs):
    x, (times, f0) = voice
    assert same(korvel.f0(x, fs)[1], f0)
    assert same(korvel.Analysis(x.astype(np.float32), fs).f0(), korvel.Analysis(x.astype(np.float32), FS).f0())
    assert korvel.cheaptrick_fft_size(fs) == 1024
    assert korvel.cheaptrick(x, fs, times[:3], f0[:3]).shape == (3, 513)


BAD_RATES = [
    (True, TypeError, "fs must be a whole number of Hz .* got the bool True"),
    (np.bool_(True), TypeError, "got the bool"),
    (None, TypeError, "fs must be a whole number of Hz .* got NoneType None"),
    ("16000", TypeError, "got str '16000'"),
    (16000.5, ValueError, "fs must be a whole number of Hz .* got 16000.5"),
    (float("nan"), ValueError, "got nan"),
    (float("inf"), ValueError, "got inf"),
    (0, ValueError, r"fs must be a sampling rate in 1 \.\. 2\*\*31 - 1 Hz, got 0"),
    (-16000.0, ValueError, "in 1 .. 2"),
    (2**31, ValueError, "got 2147483648"),
    (2**63, ValueError, "got 9223372036854775808"),
    (1e300, ValueError, "got 1e"),
]


@pytest.mark.parametrize("fs, error, message", BAD_RATES, ids=[repr(r[0]) for r in BAD_RATES])
@pytest.mark.parametrize("call", [
    lambda fs: korvel.f0(np.zeros(100), fs),
    lambda fs: korvel.Analysis(np.zeros(100, np.int16), fs),
    lambda fs: korvel.cheaptrick(np.zeros(100), fs, [0.0], [0.0]),
    lambda fs: korvel.d4c(np.zeros(100), fs, [0.0], [0.0], fft_size=16),
    lambda fs: korvel.cheaptrick_fft_size(fs),
], ids=["f0", "Analysis", "cheaptrick", "d4c", "cheaptrick_fft_size"])
def test_rates_that_are_not_sampling_rates_are_refused(call, fs, error, message):
    with pytest.raises(error, match=message):
        call(fs)


BAD_ARGUMENTS = [
    # Samples that are no signal.
    (dict(samples=None), TypeError, "samples must be an array-like of numbers, got NoneType"),
    (dict(samples="abc"), TypeError, "samples must be an array-like of numbers, got str"),
    (dict(samples=[[1.0, 2.0], [3.0]]), TypeError, "samples is not an array of numbers"),
    (dict(samples=[0, 1, 2] * 100), TypeError, r"int16, float32 or float64, got dtype int64 \(a list of ints"),
    (dict(samples=np.zeros(300, np.int32)), TypeError, "got dtype int32 .convert with"),
    (dict(samples=[0.0, None, 1.0]), TypeError, "got dtype object"),
    (dict(samples=np.zeros((300, 2))), ValueError, r"1-D array, got shape \(300, 2\) \(a multichannel signal"),
    (dict(samples=np.zeros((1, 300))), ValueError, r"shape \(1, 300\) \(channels as rows: pick one, samples\[0\]"),
    (dict(samples=np.float64(1.0)), ValueError, r"1-D array, got shape \(\)"),
    # Options of the wrong kind.
    (dict(frame_period=None), TypeError, "frame_period must be a number, got NoneType"),
    (dict(frame_period="5"), TypeError, "frame_period must be a number, got str"),
    (dict(f0_floor=True), TypeError, "f0_floor must be a number, got bool"),
    (dict(speed=2.5), ValueError, "speed must be an integer, got 2.5"),
    (dict(speed=None), TypeError, "speed must be an integer, got NoneType"),
    (dict(refine=1), TypeError, "refine must be True or False, got int 1"),
    (dict(refine=None), TypeError, "refine must be True or False"),
    (dict(robust=1), TypeError, "robust must be True or False, got int 1"),
    # Options out of range: the library's own messages.
    (dict(allowed_range=float("nan")), ValueError, r"allowed_range must be in \(0, 1\], got nan"),
    (dict(allowed_range=0.0), ValueError, r"allowed_range must be in \(0, 1\], got 0"),
    (dict(allowed_range=-1), ValueError, r"allowed_range must be in \(0, 1\], got -1"),
    (dict(allowed_range=1.01), ValueError, r"allowed_range must be in \(0, 1\]"),
    (dict(frame_period=float("nan")), ValueError, "frame_period must be finite and positive, got nan"),
    (dict(f0_ceil=float("inf")), ValueError, "f0_ceil must be finite"),
]


@pytest.mark.parametrize("change, error, message", BAD_ARGUMENTS, ids=[
    f"{next(iter(c))}={next(iter(c.values()))!r}"[:40] for c, _, _ in BAD_ARGUMENTS])
def test_f0_arguments_are_refused_with_korvels_own_message(change, error, message):
    arguments = dict(samples=np.zeros(300), fs=FS, **{k: v for k, v in change.items() if k != "samples"})
    if "samples" in change:
        arguments["samples"] = change["samples"]
    with pytest.raises(error, match=message) as raised:
        korvel.f0(**arguments)
    assert "incompatible function arguments" not in str(raised.value)


def test_speed_far_beyond_any_int_is_clamped_as_documented(voice):
    x, _ = voice
    _, expected = korvel.f0(x, FS, speed=12)
    assert same(korvel.f0(x, FS, speed=2**70)[1], expected)
    assert same(korvel.f0(x, FS, speed=np.int64(40))[1], expected)
    assert same(korvel.f0(x, FS, speed=-2**70)[1], korvel.f0(x, FS, speed=1)[1])
    assert same(korvel.f0(x, FS, speed=2.0)[1], korvel.f0(x, FS, speed=2)[1])


FRAME_ERRORS = [
    (dict(times=[0.0, np.nan, 0.01]), "times\\[1\\] must be finite, got nan"),
    (dict(times=[0.0, 0.005, np.inf]), "times\\[2\\] must be finite, got inf"),
    (dict(times=[-np.inf, 0.005, 0.01]), "times\\[0\\] must be finite, got -inf"),
    (dict(times=[0.0, 1e300, 0.01]), "times\\[1\\] = 1.0000000000000001e\\+300 s is beyond"),
    (dict(times=[0.0, 0.005, -1e300]), "times\\[2\\] = -1.0000000000000001e\\+300 s is beyond"),
    (dict(f0=[150.0, np.nan, 0.0]), "f0\\[1\\] must be finite, got nan \\(unvoiced frames are 0\\)"),
    (dict(f0=[np.inf, 150.0, 0.0]), "f0\\[0\\] must be finite, got inf"),
    (dict(f0=[150.0, 150.0, -np.inf]), "f0\\[2\\] must be finite, got -inf"),
    (dict(times=[0.0, 0.005, 0.01, 0.015]), "times and f0 must have the same length, got 4 and 3"),
    (dict(f0=["a", "b", "c"]), "f0 must be an array-like of numbers, got dtype <U1"),
    (dict(times=None), "times must be an array-like of numbers, got NoneType"),
]


@pytest.mark.parametrize("estimator", ["cheaptrick", "d4c"])
@pytest.mark.parametrize("change, message", FRAME_ERRORS, ids=[str(c) for c, _ in FRAME_ERRORS])
def test_frames_the_estimators_cannot_place_are_refused_with_their_index(estimator, change, message):
    arguments = dict(x=np.zeros(1000), fs=FS, times=[0.0, 0.005, 0.01], f0=[150.0, 150.0, 0.0], fft_size=1024)
    arguments.update(change)
    error = TypeError if "array-like" in message else ValueError
    with pytest.raises(error, match=message):
        getattr(korvel, estimator)(**arguments)


def test_frames_outside_the_signal_within_reach_are_analysed():
    x = np.sin(np.arange(1600) * 0.1)
    rows = korvel.cheaptrick(x, FS, [-0.5, 0.05, 3600.0], [150.0, 150.0, 0.0])
    assert rows.shape == (3, 513) and np.all(np.isfinite(rows))


def test_signatures_can_be_inspected_and_their_defaults_are_the_librarys():
    library = _korvel.defaults()
    cases = [(korvel.f0, library["f0"]), (korvel.cheaptrick, library["cheaptrick"]),
             (korvel.d4c, library["d4c"]), (korvel.cheaptrick_fft_size, {"f0_floor": library["cheaptrick"]["f0_floor"]})]
    for function, defaults in cases:
        parameters = inspect.signature(function).parameters
        for name, value in defaults.items():
            assert parameters[name].default == value and type(parameters[name].default) is type(value), name
    f0 = inspect.signature(korvel.f0).parameters
    assert list(f0)[:2] == ["samples", "fs"]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in list(f0.values())[2:])
    assert inspect.signature(korvel.d4c).parameters["fft_size"].default is inspect.Parameter.empty
    assert list(inspect.signature(korvel.Analysis).parameters) == ["samples", "fs"]
    assert list(inspect.signature(korvel.Analysis.skewness).parameters) == ["x", "mean"]
    assert inspect.signature(korvel.f0).return_annotation is not inspect.Signature.empty


def test_wrong_keywords_name_the_keyword():
    with pytest.raises(TypeError, match="unexpected keyword argument 'sr'"):
        korvel.f0(np.zeros(100), sr=FS)
    with pytest.raises(TypeError, match="positional"):
        korvel.f0(np.zeros(100), FS, 5.0)


def test_what_bounds_the_contour():
    # DIO's raw contour lies within [f0_floor, f0_ceil]; refinement moves values by up to 20 %, so
    # the refined one lies within [0.8 f0_floor, 1.2 f0_ceil], and on this recording it does leave
    # the search range: below the 71 Hz floor with the defaults, above a 150 Hz ceiling.
    with wave.open(str(SPEECH)) as recording:
        fs = recording.getframerate()
        x = np.frombuffer(recording.readframes(recording.getnframes()), "<i2")
    for ceil in (800.0, 150.0):
        _, raw = korvel.f0(x, fs, f0_ceil=ceil, refine=False)
        _, refined = korvel.f0(x, fs, f0_ceil=ceil)
        assert np.all((raw == 0) | ((raw >= 71.0) & (raw <= ceil)))
        assert np.all((refined == 0) | ((refined >= 0.8 * 71.0) & (refined <= 1.2 * ceil)))
        assert refined[refined > 0].min() < 71.0
        if ceil == 150.0:
            assert refined.max() > 150.0


# The library's messages come in the caller's names: no C parameter (option->..., x_length,
# temporal_positions) and no fft_size the caller did not pass without saying where it came from.
X = np.sin(np.arange(16000) * 0.05)
TIMES, F0 = [0.0, 0.5, 0.9], [150.0, 0.0, 150.0]
CALLERS_TERMS = [
    (lambda: korvel.cheaptrick(X, 1, TIMES, F0), "f0_floor = 71 Hz at fs = 1 Hz gives a transform of 2 points"),
    (lambda: korvel.cheaptrick(X, FS, TIMES, F0, f0_floor=1e9), "f0_floor = 1e\\+09 Hz at fs = 16000 Hz gives"),
    (lambda: korvel.cheaptrick(X, FS, TIMES, F0, f0_floor=800.0),
     "more than fft_size = 64 \\(the fft_size that f0_floor = 800 Hz gives at fs = 16000 Hz"),
    (lambda: korvel.cheaptrick(X, FS, TIMES, F0, fft_size=2**31 - 1), "fft_size must be a power of two in 4 .. 2"),
    (lambda: korvel.cheaptrick(X, FS, TIMES, F0, q1=np.inf), "q1 must be finite, got inf"),
    (lambda: korvel.cheaptrick(X, FS, TIMES, F0, f0_floor=0.0), "CheapTrick: f0_floor must be finite"),
    (lambda: korvel.cheaptrick_fft_size(FS, -1.0), "CheapTrick: f0_floor must be finite"),
    (lambda: korvel.cheaptrick(np.r_[X, np.nan], FS, TIMES, F0), "x\\[16000\\] is not finite"),
    (lambda: korvel.cheaptrick(X.reshape(1, -1), FS, TIMES, F0), "channels as rows: pick one, x\\[0\\]"),
    (lambda: korvel.d4c(X, FS, TIMES, F0, fft_size=1024, threshold=np.nan), "D4C: threshold must not be NaN"),
    (lambda: korvel.d4c(X, FS, [np.nan], [0.0], fft_size=1024), "D4C: times\\[0\\] must be finite"),
    (lambda: korvel.f0(np.r_[X, np.inf], FS), "samples\\[16000\\] is not finite"),
    (lambda: korvel.f0(X, FS, frame_period=1e-300), "len\\(samples\\) = 16000 at fs = 16000 and frame_period"),
    (lambda: korvel.Analysis(np.r_[X, np.nan].astype(np.float32), FS), "samples\\[16000\\] is not finite"),
]


@pytest.mark.parametrize("call, message", CALLERS_TERMS, ids=[m[:40] for _, m in CALLERS_TERMS])
def test_messages_name_the_callers_parameters(call, message):
    with pytest.raises(ValueError, match=message) as raised:
        call()
    assert not any(c_name in str(raised.value) for c_name in ["option->", "x_length", "temporal_positions"])


def test_the_namespace_holds_the_api_only():
    public = {name for name in dir(korvel) if not name.startswith("_")}
    assert public == set(korvel.__all__) - {"__version__"}, public - set(korvel.__all__)


def test_f0_options_are_those_of_the_one_list():
    # tools/f0_options.json lists the F0 settings (name, default) that the tool, this package and the
    # JavaScript one share; the streams take them all too.
    listed = json.loads((pathlib.Path(__file__).resolve().parents[3] / "tools" / "f0_options.json").read_text())
    defaults = {o["name"]: o["default"] for o in listed["options"]}
    names = list(defaults)
    streamed = names
    assert _korvel.defaults()["f0"] == defaults
    for function, options in [(korvel.f0, names), (korvel.F0Stream, streamed), (korvel.f0_blocks, streamed)]:
        keywords = {n: p.default for n, p in inspect.signature(function).parameters.items()
                    if p.kind is inspect.Parameter.KEYWORD_ONLY}
        assert keywords == {n: defaults[n] for n in options}, function.__name__
    stub = ast.parse((pathlib.Path(korvel.__file__).parent / "_korvel.pyi").read_text())
    top = {node.name: node for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    stream_init = next(n for n in top["F0Stream"].body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
    assert [a.arg for a in top["f0"].args.args][2:] == names
    assert [a.arg for a in stream_init.args.args][2:] == streamed
