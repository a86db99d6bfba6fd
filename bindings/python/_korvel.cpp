// The extension module korvel._korvel: numpy arrays in, numpy arrays out.
//
// Every input is copied into memory the extension owns while the GIL is held, so the analyses can
// run with the GIL released without another Python thread changing or freeing what they read.
#include <korvel/analysis.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/f0_contour.h>
#include <korvel/version.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using Korvel::CheapTrick;
using Korvel::CheapTrickOption;
using Korvel::D4C;
using Korvel::D4COption;
using Korvel::GetFFTSizeForCheapTrick;
using Korvel::InitializeCheapTrickOption;
using Korvel::InitializeD4COption;

template <typename T>
using NativeArray = py::array_t<T, py::array::c_style | py::array::forcecast>;
using DoubleArray = NativeArray<double>;

enum class SampleType { kInt16, kFloat32, kFloat64 };

// By kind and size rather than dtype identity, so that byte-swapped arrays are accepted too.
std::optional<SampleType> SampleTypeOf(const py::dtype& dtype) {
  if (dtype.kind() == 'i' && dtype.itemsize() == 2) return SampleType::kInt16;
  if (dtype.kind() == 'f' && dtype.itemsize() == 4) return SampleType::kFloat32;
  if (dtype.kind() == 'f' && dtype.itemsize() == 8) return SampleType::kFloat64;
  return std::nullopt;
}

std::string ShapeText(const py::array& array) {
  return py::str(py::tuple(py::cast(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()))));
}

void RequireOneDimensional(const py::array& array, const char* name) {
  if (array.ndim() != 1) {
    throw py::value_error(std::string(name) + " must be a 1-D array, got shape " + ShapeText(array));
  }
}

// The samples as a 1-D array of one of the accepted types; other dtypes raise TypeError naming them.
SampleType CheckSamples(const py::array& samples, const char* name, bool accept_float64) {
  const std::optional<SampleType> type = SampleTypeOf(samples.dtype());
  if (!type || (*type == SampleType::kFloat64 && !accept_float64)) {
    const std::string accepted = accept_float64 ? "int16, float32 or float64" : "int16 or float32";
    throw py::type_error(std::string(name) + " must be an array of " + accepted + ", got dtype " +
                         std::string(py::str(samples.dtype())));
  }
  RequireOneDimensional(samples, name);
  return *type;
}

// A contiguous array of T in native byte order with the same values (a copy only when needed).
template <typename T>
NativeArray<T> Native(const py::array& array) {
  auto native = NativeArray<T>::ensure(array);
  if (!native) throw py::type_error("cannot convert the array to its native form");
  return native;
}

int CheckedLength(std::size_t length, const char* name) {
  if (length > static_cast<std::size_t>(INT_MAX)) {
    throw py::value_error(std::string(name) + " holds at most " + std::to_string(INT_MAX) + " values, got " +
                          std::to_string(length));
  }
  return static_cast<int>(length);
}

int CheckedRate(long long fs) {
  if (fs <= 0 || fs > INT_MAX) {
    throw py::value_error("fs must be a sampling rate in 1 .. " + std::to_string(INT_MAX) + " Hz, got " +
                          std::to_string(fs));
  }
  return static_cast<int>(fs);
}

template <typename T>
void RequireFinite(std::span<const T> samples) {
  const auto bad = std::find_if(samples.begin(), samples.end(), [](T v) { return !std::isfinite(v); });
  if (bad != samples.end()) {
    throw py::value_error("sample " + std::to_string(bad - samples.begin()) + " is not finite");
  }
}

// The signal in double, converted as the analysis object converts it: 16-bit samples scaled by
// 2^-15, floats widened unchanged. Non-finite samples raise ValueError.
std::vector<double> DoubleSignal(const py::array& samples, const char* name) {
  const SampleType type = CheckSamples(samples, name, true);
  CheckedLength(static_cast<std::size_t>(samples.size()), name);
  switch (type) {
    case SampleType::kInt16: {
      const auto native = Native<std::int16_t>(samples);
      return Korvel::SignalFromSamples(
          std::span<const std::int16_t>(native.data(), static_cast<std::size_t>(native.size())));
    }
    case SampleType::kFloat32: {
      const auto native = Native<float>(samples);
      const std::span<const float> values(native.data(), static_cast<std::size_t>(native.size()));
      RequireFinite(values);
      return {values.begin(), values.end()};
    }
    case SampleType::kFloat64: {
      const auto native = Native<double>(samples);
      const std::span<const double> values(native.data(), static_cast<std::size_t>(native.size()));
      RequireFinite(values);
      return {values.begin(), values.end()};
    }
  }
  throw py::type_error("unreachable sample type");
}

std::vector<double> Contour(const DoubleArray& values, const char* name) {
  RequireOneDimensional(values, name);
  return {values.data(), values.data() + values.size()};
}

py::array_t<double> ToArray(const std::vector<double>& values) {
  return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

// The inputs shared by the per-frame estimators, copied while the GIL is held.
struct FrameInputs {
  std::vector<double> x;
  int fs;
  std::vector<double> times;
  std::vector<double> f0;
};

FrameInputs CheckedFrameInputs(const py::array& x, long long fs, const DoubleArray& times, const DoubleArray& f0) {
  FrameInputs inputs{DoubleSignal(x, "x"), CheckedRate(fs), Contour(times, "times"), Contour(f0, "f0")};
  if (inputs.x.empty()) throw py::value_error("x must hold at least one sample");
  if (inputs.times.size() != inputs.f0.size()) {
    throw py::value_error("times and f0 must have the same length, got " + std::to_string(inputs.times.size()) +
                          " and " + std::to_string(inputs.f0.size()));
  }
  CheckedLength(inputs.f0.size(), "f0");
  return inputs;
}

int CheckedFFTSize(long long fft_size) {
  if (fft_size < 1 || fft_size > INT_MAX) {
    throw py::value_error("fft_size must be in 1 .. " + std::to_string(INT_MAX) + ", got " + std::to_string(fft_size));
  }
  return static_cast<int>(fft_size);
}

// A frames x (fft_size / 2 + 1) array and its row pointers, for an estimator to fill without the GIL.
struct RowOutput {
  py::array_t<double> array;
  std::vector<double*> rows;

  RowOutput(std::size_t frames, int fft_size)
      : array({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(fft_size / 2 + 1)}), rows(frames) {
    double* data = array.mutable_data();
    const std::size_t bins = static_cast<std::size_t>(fft_size / 2 + 1);
    for (std::size_t i = 0; i < frames; ++i) rows[i] = data + i * bins;
  }
};

CheapTrickOption CheapTrickOptionFor(int fs, double q1, double f0_floor, std::optional<long long> fft_size) {
  CheapTrickOption option{};
  option.q1 = q1;
  option.f0_floor = f0_floor;
  option.fft_size = fft_size ? CheckedFFTSize(*fft_size) : GetFFTSizeForCheapTrick(fs, &option);
  return option;
}

// One signal held for the lifetime of the Python object. The mutex serialises F0 and dispose, which
// run without the GIL, so two threads sharing one object neither race nor free memory in use.
class AnalysisHandle {
 public:
  AnalysisHandle(const py::array& samples, long long fs) {
    const SampleType type = CheckSamples(samples, "samples", false);
    const int rate = CheckedRate(fs);
    if (type == SampleType::kInt16) {
      const auto native = Native<std::int16_t>(samples);
      analysis_.emplace(std::span<const std::int16_t>(native.data(), static_cast<std::size_t>(native.size())), rate);
    } else {
      const auto native = Native<float>(samples);
      analysis_.emplace(std::span<const float>(native.data(), static_cast<std::size_t>(native.size())), rate);
    }
  }

  py::array_t<double> F0() {
    std::vector<double> f0;
    {
      py::gil_scoped_release release;
      const std::lock_guard lock(mutex_);
      RequireOpen();
      f0 = analysis_->F0();
    }
    return ToArray(f0);
  }

  void Dispose() {
    py::gil_scoped_release release;
    const std::lock_guard lock(mutex_);
    analysis_.reset();
  }

  void EnsureOpen() {
    py::gil_scoped_release release;
    const std::lock_guard lock(mutex_);
    RequireOpen();
  }

 private:
  void RequireOpen() const {
    if (!analysis_) throw py::value_error("the Analysis object has been disposed");
  }

  std::mutex mutex_;
  std::optional<Korvel::Analysis> analysis_;
};

std::pair<py::array_t<double>, py::array_t<double>> F0Contour(const py::array& samples, long long fs,
                                                              double frame_period, double f0_floor, double f0_ceil,
                                                              double channels_in_octave, long long speed,
                                                              double allowed_range, bool refine) {
  const std::vector<double> x = DoubleSignal(samples, "samples");
  const int rate = CheckedRate(fs);
  Korvel::F0Settings settings;
  settings.frame_period = frame_period;
  settings.f0_floor = f0_floor;
  settings.f0_ceil = f0_ceil;
  settings.channels_in_octave = channels_in_octave;
  // Dio clamps the decimation factor to 1 .. 12 itself; only the conversion to int is kept safe.
  settings.speed = static_cast<int>(std::clamp<long long>(speed, INT_MIN, INT_MAX));
  settings.allowed_range = allowed_range;
  settings.refine = refine;

  Korvel::F0Track track;
  {
    py::gil_scoped_release release;
    track = Korvel::F0Contour(x, rate, settings);
  }
  const std::vector<double>& times = track.temporal_positions;
  const std::vector<double>& f0 = track.f0;
  return {ToArray(times), ToArray(f0)};
}

py::array_t<double> SpectralEnvelope(const py::array& x, long long fs, const DoubleArray& times, const DoubleArray& f0,
                                     double q1, double f0_floor, std::optional<long long> fft_size) {
  const FrameInputs in = CheckedFrameInputs(x, fs, times, f0);
  const CheapTrickOption option = CheapTrickOptionFor(in.fs, q1, f0_floor, fft_size);
  RowOutput out(in.f0.size(), option.fft_size);
  {
    py::gil_scoped_release release;
    CheapTrick(in.x.data(), static_cast<int>(in.x.size()), in.fs, in.times.data(), in.f0.data(),
               static_cast<int>(in.f0.size()), &option, out.rows.data());
  }
  return out.array;
}

py::array_t<double> Aperiodicity(const py::array& x, long long fs, const DoubleArray& times, const DoubleArray& f0,
                                 long long fft_size, double threshold) {
  const FrameInputs in = CheckedFrameInputs(x, fs, times, f0);
  const int size = CheckedFFTSize(fft_size);
  D4COption option{};
  InitializeD4COption(&option);
  option.threshold = threshold;
  RowOutput out(in.f0.size(), size);
  {
    py::gil_scoped_release release;
    D4C(in.x.data(), static_cast<int>(in.x.size()), in.fs, in.times.data(), in.f0.data(),
        static_cast<int>(in.f0.size()), size, &option, out.rows.data());
  }
  return out.array;
}

int CheapTrickFFTSize(long long fs, double f0_floor) {
  CheapTrickOption option{};
  option.f0_floor = f0_floor;
  return GetFFTSizeForCheapTrick(CheckedRate(fs), &option);
}

}  // namespace

PYBIND11_MODULE(_korvel, m) {
  m.doc() = "Native core of the korvel package; use the names re-exported by korvel.";
  m.attr("__version__") = Korvel::Version();

  const Korvel::F0Settings f0_defaults;
  CheapTrickOption cheaptrick{};
  InitializeCheapTrickOption(16000, &cheaptrick);  // any rate: only q1 and f0_floor are read here
  D4COption d4c{};
  InitializeD4COption(&d4c);

  py::class_<AnalysisHandle>(m, "Analysis", R"doc(F0 contour of one mono voice signal at a 5 ms frame period.

The samples are converted to float64 once, when the object is made, and kept until it is disposed:
int16 samples are scaled by 2**-15 (full scale maps to [-1, 1)), float32 samples are widened
unchanged. The estimation runs DIO with a 71 Hz floor and an 800 Hz ceiling, refined by StoneMask;
the same as ``korvel.f0`` with its defaults.

Parameters
----------
samples : numpy.ndarray
    1-D array of int16 or float32 samples; any strides and byte order.
fs : int
    Sampling rate in Hz, 1 .. 2**31 - 1.

Raises
------
TypeError
    If ``samples`` has another dtype (float64 included: use ``korvel.f0``).
ValueError
    If ``samples`` is not 1-D, ``fs`` is out of range, a float sample is NaN or infinite, or the
    signal is too long to analyse.

Notes
-----
Use it as a context manager, or call ``dispose()``, to release the signal copy at once; otherwise it
is released when the object is collected. ``f0()`` releases the GIL; calls on one object from several
threads are serialised, calls on different objects run in parallel.
)doc")
      .def(py::init<const py::array&, long long>(), py::arg("samples"), py::arg("fs"))
      .def("f0", &AnalysisHandle::F0, R"doc(Estimate the F0 contour.

Returns
-------
numpy.ndarray
    float64 array, one value per 5 ms frame (frame i at i * 5 ms), in Hz, 0 for unvoiced frames;
    ``1 + int(len(samples) * 1000 / fs / 5)`` values. Signals shorter than 35 ms are all unvoiced.
    Every call runs the whole estimation again and gives bit-identical results.

Raises
------
ValueError
    If the object has been disposed.
)doc")
      .def("dispose", &AnalysisHandle::Dispose,
           R"doc(Release the signal and results at once.

Calling it again does nothing; estimating afterwards raises ValueError.
)doc")
      .def(
          "__enter__",
          [](AnalysisHandle& self) -> AnalysisHandle& {
            self.EnsureOpen();
            return self;
          },
          py::return_value_policy::reference_internal, "Return the object itself; ValueError if disposed.")
      .def(
          "__exit__", [](AnalysisHandle& self, const py::args&) { self.Dispose(); },
          "Dispose of the object; exceptions raised in the block propagate.")
      .def_static(
          "mean", [](const DoubleArray& x) { return Korvel::Analysis::Mean(Contour(x, "x")); }, py::arg("x"),
          R"doc(Mean of the nonzero values of a contour.

Parameters
----------
x : array_like
    1-D array of numbers (converted to float64), such as ``f0()`` returns.

Returns
-------
float
    The mean of the values that are not 0 (voiced frames); 0.0 if there are none. A NaN value
    makes the result NaN.
)doc")
      .def_static(
          "skewness",
          [](const DoubleArray& x, double mean) { return Korvel::Analysis::Skewness(Contour(x, "x"), mean); },
          py::arg("x"), py::arg("mean"), R"doc(Skewness of the nonzero values of a contour about a given mean.

Parameters
----------
x : array_like
    1-D array of numbers (converted to float64), such as ``f0()`` returns.
mean : float
    The centre of the moments, used as given (normally ``Analysis.mean(x)``).

Returns
-------
float
    m3 / m2**1.5 with population moments (divisor: the number of nonzero values); 0.0 if there are
    no nonzero values, m3 itself if m2 is 0.
)doc");

  m.def("f0", &F0Contour, py::arg("samples"), py::arg("fs"), py::kw_only(),
        py::arg("frame_period") = f0_defaults.frame_period, py::arg("f0_floor") = f0_defaults.f0_floor,
        py::arg("f0_ceil") = f0_defaults.f0_ceil, py::arg("channels_in_octave") = f0_defaults.channels_in_octave,
        py::arg("speed") = f0_defaults.speed, py::arg("allowed_range") = f0_defaults.allowed_range,
        py::arg("refine") = f0_defaults.refine,
        R"doc(Estimate the F0 contour of a signal with DIO, refined by StoneMask.

With the defaults the contour equals ``Analysis(samples, fs).f0()`` bit for bit.

Parameters
----------
samples : numpy.ndarray
    1-D array of int16 (scaled by 2**-15), float32 or float64 (used unchanged) samples; any strides
    and byte order.
fs : int
    Sampling rate in Hz, 1 .. 2**31 - 1.
frame_period : float
    Frame spacing in ms; finite, > 0.
f0_floor, f0_ceil : float
    Lowest and highest reported F0 in Hz; 0 < f0_floor <= f0_ceil, f0_ceil finite.
channels_in_octave : float
    Density of the band filter bank, bands per octave; finite, > 0.
speed : int
    Decimation factor before the analysis; values outside 1 .. 12 are clamped.
allowed_range : float
    Largest accepted relative F0 change between neighbouring frames.
refine : bool
    Refine the voiced frames with StoneMask; False returns the raw DIO contour.

Returns
-------
times, f0 : numpy.ndarray
    float64 arrays of ``1 + int(len(samples) * 1000 / fs / frame_period)`` values: the frame times
    in seconds (frame i at i * frame_period / 1000) and the F0 in Hz, 0 for unvoiced frames.

Raises
------
TypeError
    If ``samples`` has another dtype.
ValueError
    If ``samples`` is not 1-D or holds NaN or infinity, or ``fs`` or an option is out of range, or
    the signal is too long for the settings.

Notes
-----
The GIL is released during the analysis.
)doc");

  m.def("cheaptrick", &SpectralEnvelope, py::arg("x"), py::arg("fs"), py::arg("times"), py::arg("f0"), py::kw_only(),
        py::arg("q1") = cheaptrick.q1, py::arg("f0_floor") = cheaptrick.f0_floor, py::arg("fft_size") = py::none(),
        R"doc(Estimate the smoothed power spectral envelope of each frame with CheapTrick.

Parameters
----------
x : numpy.ndarray
    1-D signal, at least one sample: float64 (used unchanged), float32 (widened) or int16 (scaled by
    2**-15, as ``f0`` does).
fs : int
    Sampling rate in Hz.
times, f0 : array_like
    Frame times in seconds and F0 in Hz (0 = unvoiced), 1-D and of equal length, such as ``f0``
    returns. Frames with an F0 at or below 3 * fs / (fft_size - 3) Hz are analysed at 500 Hz.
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
    float64 array of shape (len(f0), fft_size // 2 + 1): the envelope of frame i in linear power,
    bin k at k * fs / fft_size Hz.

Raises
------
TypeError
    If ``x`` has another dtype.
ValueError
    If an array is not 1-D, ``x`` is empty or not finite, ``times`` and ``f0`` differ in length,
    or ``fs``, an option or an F0 is out of range (an analysed F0 must lie below
    fs / 2 - fs / fft_size Hz, and its window of 2 * round(1.5 * fs / F0) + 1 samples must fit
    fft_size).

Notes
-----
The GIL is released during the analysis; the result depends only on the arguments, on any thread.
)doc");

  m.def("d4c", &Aperiodicity, py::arg("x"), py::arg("fs"), py::arg("times"), py::arg("f0"), py::kw_only(),
        py::arg("fft_size"), py::arg("threshold") = d4c.threshold,
        R"doc(Estimate the band aperiodicity of each frame with D4C.

Parameters
----------
x : numpy.ndarray
    1-D signal, at least one sample: float64 (used unchanged), float32 (widened) or int16 (scaled by
    2**-15, as ``f0`` does).
fs : int
    Sampling rate in Hz.
times, f0 : array_like
    Frame times in seconds and F0 in Hz (0 = unvoiced), 1-D and of equal length, such as ``f0``
    returns.
fft_size : int
    Output resolution: each row has fft_size // 2 + 1 bins; normally the ``fft_size`` of the
    matching ``cheaptrick`` call.
threshold : float
    Voicing threshold, any value but NaN: frames whose voicing score (in [0, 1]) is at most this
    value are not analysed.

Returns
-------
numpy.ndarray
    float64 array of shape (len(f0), fft_size // 2 + 1), bin k at k * fs / fft_size Hz, values in
    (0, 1] (1 = fully aperiodic). Frames not analysed hold 0.999999999999 in every bin. Below 12 kHz
    there is no coarse band and analysed rows follow from their two end values alone.

Raises
------
TypeError
    If ``x`` has another dtype.
ValueError
    If an array is not 1-D, ``x`` is empty or not finite, ``times`` and ``f0`` differ in length,
    ``fft_size`` is below 1, ``threshold`` is NaN, or an F0 is not finite or (raised to 47 Hz) too
    close to fs / 2.

Notes
-----
The GIL is released during the analysis; the result depends only on the arguments, on any thread.
)doc");

  m.def("cheaptrick_fft_size", &CheapTrickFFTSize, py::arg("fs"), py::arg("f0_floor") = cheaptrick.f0_floor,
        R"doc(Transform length that ``cheaptrick`` uses by default.

Parameters
----------
fs : int
    Sampling rate in Hz.
f0_floor : float
    Lowest F0 in Hz; finite, > 0.

Returns
-------
int
    The smallest power of two above 3 * fs / f0_floor + 1 (1024 at 16 kHz, 2048 at 44.1 and 48 kHz
    with the default 71 Hz floor).

Raises
------
ValueError
    If ``fs`` or ``f0_floor`` is out of range.
)doc");
}
