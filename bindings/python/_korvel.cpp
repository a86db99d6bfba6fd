// The extension module korvel._korvel, the native half of the package: the pure-Python layer
// (korvel/__init__.py) turns what users pass into the arrays and numbers these functions take, and
// documents them; this module is not meant to be called directly.
//
// Every input is copied into memory the extension owns while the GIL is held, so the analyses can
// run with the GIL released without another Python thread changing or freeing what they read. While
// they run, a pending signal (Ctrl-C) is looked for now and then (PendingSignals), so that a long
// call stops within a fraction of a second instead of when it returns.
#include <korvel/analysis.h>
#include <korvel/band_check.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/f0_contour.h>
#include <korvel/f0_stream.h>
#include <korvel/interruption.h>
#include <korvel/version.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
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
using Korvel::InterruptionCheck;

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

int CheckedLength(std::size_t length, const char* name) {
  if (length > static_cast<std::size_t>(INT_MAX)) {
    throw py::value_error(std::string(name) + " holds at most " + std::to_string(INT_MAX) + " values, got " +
                          std::to_string(length));
  }
  return static_cast<int>(length);
}

// The samples as a 1-D array of one of the accepted types, no longer than the estimators take, all
// checked before anything is copied; other dtypes raise TypeError naming the accepted ones.
SampleType CheckSamples(const py::array& samples, const char* name, bool accept_float64) {
  const std::optional<SampleType> type = SampleTypeOf(samples.dtype());
  if (!type || (*type == SampleType::kFloat64 && !accept_float64)) {
    const std::string accepted = accept_float64 ? "int16, float32 or float64" : "int16 or float32";
    throw py::type_error(std::string(name) + " must be an array of " + accepted + ", got dtype " +
                         std::string(py::str(samples.dtype())));
  }
  RequireOneDimensional(samples, name);
  CheckedLength(static_cast<std::size_t>(samples.size()), name);
  return *type;
}

// A contiguous array of T in native byte order with the same values (a copy only when needed).
template <typename T>
NativeArray<T> Native(const py::array& array) {
  auto native = NativeArray<T>::ensure(array);
  if (!native) throw py::type_error("cannot convert the array to its native form");
  return native;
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
  switch (CheckSamples(samples, name, true)) {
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

// Lets a signal stop an analysis that runs without the GIL. Python runs its signal handlers on the
// main thread only, between bytecodes: a call that keeps the GIL released for seconds would see a
// Ctrl-C only when it returns. The library polls the check between blocks and frames; on the main
// thread, at most every kInterval of the call, it takes the GIL and runs the pending handlers. When
// one raises (KeyboardInterrupt, or whatever the program's own handler raises), the call stops and
// Run raises that exception. Elsewhere there is nothing to poll: Python leaves signals to the main
// thread.
class PendingSignals {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};

  // With the GIL held.
  PendingSignals() {
    const py::object main = py::module_::import("threading").attr("main_thread")();
    main_thread_ = PyThread_get_thread_ident() == main.attr("ident").cast<unsigned long>();
  }

  // Runs `analysis(check)` with the GIL released and returns its result.
  template <typename Analysis>
  auto Run(Analysis&& analysis) {
    const InterruptionCheck check = main_thread_ ? InterruptionCheck([this] { return Poll(); }) : InterruptionCheck();
    try {
      py::gil_scoped_release release;
      return analysis(check);
    } catch (const Korvel::InterruptedError&) {
      // The GIL is held again here; the handler's exception is pending.
      if (PyErr_Occurred() != nullptr) throw py::error_already_set();
      throw;
    }
  }

 private:
  bool Poll() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_poll_) return false;
    const py::gil_scoped_acquire gil;
    next_poll_ = std::chrono::steady_clock::now() + kInterval;
    return PyErr_CheckSignals() != 0;
  }

  bool main_thread_ = false;
  std::chrono::steady_clock::time_point next_poll_ = std::chrono::steady_clock::now() + kInterval;
};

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
// run without the GIL, so two threads sharing one object neither race nor free memory in use. A
// signal handler that runs during f0() (on the thread running it) and uses the same object is
// refused instead of waiting for the lock its own thread holds.
class AnalysisHandle {
 public:
  AnalysisHandle(const py::array& samples, long long fs) {
    // Shape, type, length and rate before anything is copied.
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
    RequireNotBusyHere();
    PendingSignals signals;
    const std::vector<double> f0 = signals.Run([this](const InterruptionCheck& check) {
      const std::lock_guard lock(mutex_);
      RequireOpen();
      const Busy busy(&busy_thread_);
      return analysis_->F0(check);
    });
    return ToArray(f0);
  }

  void Dispose() {
    RequireNotBusyHere();
    py::gil_scoped_release release;
    const std::lock_guard lock(mutex_);
    analysis_.reset();
  }

  void EnsureOpen() {
    RequireNotBusyHere();
    py::gil_scoped_release release;
    const std::lock_guard lock(mutex_);
    RequireOpen();
  }

 private:
  // Marks the thread running F0 for as long as it runs.
  class Busy {
   public:
    explicit Busy(std::atomic<std::thread::id>* thread) : thread_(thread) {
      thread_->store(std::this_thread::get_id());
    }
    ~Busy() { thread_->store(std::thread::id()); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    std::atomic<std::thread::id>* thread_;
  };

  void RequireOpen() const {
    if (!analysis_) throw py::value_error("the Analysis object has been disposed");
  }

  void RequireNotBusyHere() const {
    if (busy_thread_.load() == std::this_thread::get_id()) {
      throw py::value_error("the Analysis object is in use by the f0() call this signal handler interrupted");
    }
  }

  std::mutex mutex_;
  std::atomic<std::thread::id> busy_thread_{};
  std::optional<Korvel::Analysis> analysis_;
};

// The F0 settings the Python layer passes, one argument each.
Korvel::F0Settings SettingsOf(double frame_period, double f0_floor, double f0_ceil, double channels_in_octave,
                              long long speed, double allowed_range, bool refine, bool robust) {
  Korvel::F0Settings settings;
  settings.dio.frame_period = frame_period;
  settings.dio.f0_floor = f0_floor;
  settings.dio.f0_ceil = f0_ceil;
  settings.dio.channels_in_octave = channels_in_octave;
  // Dio clamps the decimation factor to 1 .. 12 itself; only the conversion to int is kept safe.
  settings.dio.speed = static_cast<int>(std::clamp<long long>(speed, INT_MIN, INT_MAX));
  settings.dio.allowed_range = allowed_range;
  settings.refine = refine;
  settings.robust = robust;
  return settings;
}

std::pair<py::array_t<double>, py::array_t<double>> F0Contour(const py::array& samples, long long fs,
                                                              double frame_period, double f0_floor, double f0_ceil,
                                                              double channels_in_octave, long long speed,
                                                              double allowed_range, bool refine, bool robust) {
  const int rate = CheckedRate(fs);
  const std::vector<double> x = DoubleSignal(samples, "samples");
  const Korvel::F0Settings settings =
      SettingsOf(frame_period, f0_floor, f0_ceil, channels_in_octave, speed, allowed_range, refine, robust);

  PendingSignals signals;
  const Korvel::F0Track track =
      signals.Run([&](const InterruptionCheck& check) { return Korvel::F0Contour(x, rate, settings, check); });
  return {ToArray(track.temporal_positions), ToArray(track.f0)};
}

// The native half of korvel.F0Stream: a live stream. Samples are converted while the GIL is held
// and analysed without it; a second thread's call while one runs is refused, not queued (waiting
// for the lock with the GIL held could deadlock against the call that needs the GIL to return).
class LiveStreamHandle {
 public:
  LiveStreamHandle(long long fs, double frame_period, double f0_floor, double f0_ceil, double channels_in_octave,
                   long long speed, double allowed_range, bool refine, bool robust)
      : stream_(CheckedRate(fs),
                SettingsOf(frame_period, f0_floor, f0_ceil, channels_in_octave, speed, allowed_range, refine, robust)) {
  }

  std::pair<py::array_t<double>, py::array_t<double>> Push(const py::array& samples) {
    const std::vector<double> x = DoubleSignal(samples, "samples");
    return Run([&](Korvel::F0Track& frames) { stream_.Push(x, frames); });
  }

  std::pair<py::array_t<double>, py::array_t<double>> Finish() {
    auto frames = Run([&](Korvel::F0Track& out) { stream_.Finish(out); });
    finished_ = true;
    return frames;
  }

  long long samples_pushed() const { return stream_.samples_pushed(); }

 private:
  template <typename Body>
  std::pair<py::array_t<double>, py::array_t<double>> Run(const Body& body) {
    if (finished_) throw py::value_error("the stream has been finished");
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) throw py::value_error("the stream is in use by another thread");
    Korvel::F0Track frames;
    {
      py::gil_scoped_release release;
      body(frames);
    }
    return {ToArray(frames.temporal_positions), ToArray(frames.f0)};
  }

  std::mutex mutex_;
  bool finished_ = false;
  Korvel::F0LiveStream stream_;
};

py::array_t<double> SpectralEnvelope(const py::array& x, long long fs, const DoubleArray& times, const DoubleArray& f0,
                                     double q1, double f0_floor, std::optional<long long> fft_size) {
  const FrameInputs in = CheckedFrameInputs(x, fs, times, f0);
  const CheapTrickOption option = CheapTrickOptionFor(in.fs, q1, f0_floor, fft_size);
  RowOutput out(in.f0.size(), option.fft_size);
  PendingSignals signals;
  signals.Run([&](const InterruptionCheck& check) {
    CheapTrick(in.x.data(), static_cast<int>(in.x.size()), in.fs, in.times.data(), in.f0.data(),
               static_cast<int>(in.f0.size()), &option, out.rows.data(), check);
  });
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
  PendingSignals signals;
  signals.Run([&](const InterruptionCheck& check) {
    D4C(in.x.data(), static_cast<int>(in.x.size()), in.fs, in.times.data(), in.f0.data(),
        static_cast<int>(in.f0.size()), size, &option, out.rows.data(), check);
  });
  return out.array;
}

// The check's result as (telephone_band, low_edge_db, high_edge_db, low_side_db, high_side_db, windows).
py::tuple TelephoneBand(const py::array& samples, long long fs) {
  const int rate = CheckedRate(fs);
  const std::vector<double> x = DoubleSignal(samples, "samples");
  Korvel::TelephoneBandCheck check{};
  {
    const py::gil_scoped_release release;
    check = Korvel::CheckTelephoneBand(x, rate);
  }
  return py::make_tuple(check.telephone_band, check.low_edge_db, check.high_edge_db, check.low_side_db,
                        check.high_side_db, check.windows);
}

int CheapTrickFFTSize(long long fs, double f0_floor) {
  CheapTrickOption option{};
  option.f0_floor = f0_floor;
  return GetFFTSizeForCheapTrick(CheckedRate(fs), &option);
}

// The library's defaults, which the Python layer's signatures repeat (a test compares them).
py::dict Defaults() {
  const Korvel::F0Settings f0;
  const CheapTrickOption& cheaptrick = Korvel::kDefaultCheapTrickOption;
  const D4COption& d4c = Korvel::kDefaultD4COption;
  py::dict defaults;
  defaults["f0"] =
      py::dict(py::arg("frame_period") = f0.dio.frame_period, py::arg("f0_floor") = f0.dio.f0_floor,
               py::arg("f0_ceil") = f0.dio.f0_ceil, py::arg("channels_in_octave") = f0.dio.channels_in_octave,
               py::arg("speed") = f0.dio.speed, py::arg("allowed_range") = f0.dio.allowed_range,
               py::arg("refine") = f0.refine, py::arg("robust") = f0.robust);
  defaults["cheaptrick"] = py::dict(py::arg("q1") = cheaptrick.q1, py::arg("f0_floor") = cheaptrick.f0_floor);
  defaults["d4c"] = py::dict(py::arg("threshold") = d4c.threshold);
  return defaults;
}

}  // namespace

PYBIND11_MODULE(_korvel, m) {
  m.doc() = "Native half of the korvel package; use the functions and the class that korvel exports.";
  m.attr("__version__") = Korvel::Version();

  py::class_<AnalysisHandle>(m, "Analysis", "Native half of korvel.Analysis.")
      .def(py::init<const py::array&, long long>(), py::arg("samples"), py::arg("fs"))
      .def("f0", &AnalysisHandle::F0)
      .def("dispose", &AnalysisHandle::Dispose)
      .def("ensure_open", &AnalysisHandle::EnsureOpen);
  py::class_<LiveStreamHandle>(m, "F0Stream", "Native half of korvel.F0Stream.")
      .def(py::init<long long, double, double, double, double, long long, double, bool, bool>(), py::arg("fs"),
           py::arg("frame_period"), py::arg("f0_floor"), py::arg("f0_ceil"), py::arg("channels_in_octave"),
           py::arg("speed"), py::arg("allowed_range"), py::arg("refine"), py::arg("robust"))
      .def("push", &LiveStreamHandle::Push, py::arg("samples"))
      .def("finish", &LiveStreamHandle::Finish)
      .def_property_readonly("samples_pushed", &LiveStreamHandle::samples_pushed);
  m.def(
      "mean", [](const DoubleArray& x) { return Korvel::Analysis::Mean(Contour(x, "x")); }, py::arg("x"));
  m.def(
      "skewness", [](const DoubleArray& x, double mean) { return Korvel::Analysis::Skewness(Contour(x, "x"), mean); },
      py::arg("x"), py::arg("mean"));
  m.def("f0", &F0Contour, py::arg("samples"), py::arg("fs"), py::arg("frame_period"), py::arg("f0_floor"),
        py::arg("f0_ceil"), py::arg("channels_in_octave"), py::arg("speed"), py::arg("allowed_range"),
        py::arg("refine"), py::arg("robust"));
  m.def("cheaptrick", &SpectralEnvelope, py::arg("x"), py::arg("fs"), py::arg("times"), py::arg("f0"), py::arg("q1"),
        py::arg("f0_floor"), py::arg("fft_size"));
  m.def("d4c", &Aperiodicity, py::arg("x"), py::arg("fs"), py::arg("times"), py::arg("f0"), py::arg("fft_size"),
        py::arg("threshold"));
  m.def("cheaptrick_fft_size", &CheapTrickFFTSize, py::arg("fs"), py::arg("f0_floor"));
  m.def("telephone_band", &TelephoneBand, py::arg("samples"), py::arg("fs"));
  m.def("defaults", &Defaults);
}
