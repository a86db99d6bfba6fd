// Spectral envelope and aperiodicity estimation on a speech-like signal, per second of audio, each
// with a quality figure. Both run over the signal's known F0 track, so F0 estimation is not timed.
#include <benchmark/benchmark.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>

#include <cmath>
#include <vector>

#include "speech_like.h"

namespace {

struct Workload {
  Korvel::bench::SpeechLike signal;
  std::vector<double> times;
  std::vector<double> f0;

  Workload(int fs, double seconds) : signal(Korvel::bench::MakeSpeechLike(fs, seconds)) {
    const int frames = static_cast<int>(seconds * 200.0) + 1;
    for (int i = 0; i < frames; ++i) {
      const auto n = static_cast<std::size_t>(i * 0.005 * fs);
      times.push_back(i * 0.005);
      f0.push_back(n < signal.f0.size() ? signal.f0[n] : 0.0);
    }
  }
  int frames() const { return static_cast<int>(f0.size()); }
  int length() const { return static_cast<int>(signal.samples.size()); }
};

class RowTable {
 public:
  RowTable(int rows, int columns) : storage_(static_cast<std::size_t>(rows), std::vector<double>(columns)) {
    for (auto& row : storage_) pointers_.push_back(row.data());
  }
  double** get() { return pointers_.data(); }
  const std::vector<double>& row(int i) const { return storage_[static_cast<std::size_t>(i)]; }

 private:
  std::vector<std::vector<double>> storage_;
  std::vector<double*> pointers_;
};

void SetSpeedCounters(benchmark::State& state, double seconds) {
  state.counters["s_per_audio_s"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

// The harmonics fall as h^-1.5, so the envelope should drop 20 log10(2^1.5) = 9.03 dB from 2 F0 to
// 4 F0; the figure is the mean absolute deviation from that over the voiced frames.
double SlopeError(const Workload& w, const RowTable& rows, int fft_size) {
  const double bin_hz = static_cast<double>(w.signal.fs) / fft_size;
  double error = 0.0;
  int voiced = 0;
  for (int i = 0; i < w.frames(); ++i) {
    if (w.f0[i] == 0.0) continue;
    const double at2 = rows.row(i)[static_cast<std::size_t>(std::lround(2.0 * w.f0[i] / bin_hz))];
    const double at4 = rows.row(i)[static_cast<std::size_t>(std::lround(4.0 * w.f0[i] / bin_hz))];
    error += std::fabs(10.0 * std::log10(at2 / at4) - 9.0309);
    ++voiced;
  }
  return voiced ? error / voiced : 0.0;
}

void BM_CheapTrick(benchmark::State& state) {
  const int fs = static_cast<int>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const Workload w(fs, seconds);
  Korvel::CheapTrickOption option{};
  Korvel::InitializeCheapTrickOption(fs, &option);
  option.q1 = -0.09;
  RowTable rows(w.frames(), option.fft_size / 2 + 1);
  for (auto _ : state) {
    Korvel::CheapTrick(w.signal.samples.data(), w.length(), fs, w.times.data(), w.f0.data(), w.frames(), &option,
                       rows.get());
    benchmark::DoNotOptimize(rows.get()[0][0]);
  }
  SetSpeedCounters(state, seconds);
  state.counters["slope_err_dB"] = SlopeError(w, rows, option.fft_size);
}

// Share of the voiced frames that come out periodic (below -20 dB) at 1.5 kHz, where the signal is
// harmonic with a noise floor 60 dB down.
double PeriodicShare(const Workload& w, const RowTable& rows, int fft_size) {
  const auto bin = static_cast<std::size_t>(1500.0 * fft_size / w.signal.fs);
  int voiced = 0, periodic = 0;
  for (int i = 0; i < w.frames(); ++i) {
    if (w.f0[i] == 0.0) continue;
    ++voiced;
    periodic += rows.row(i)[bin] < 0.1;
  }
  return voiced ? static_cast<double>(periodic) / voiced : 0.0;
}

void BM_D4C(benchmark::State& state) {
  const int fs = static_cast<int>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const Workload w(fs, seconds);
  Korvel::D4COption option{};
  Korvel::InitializeD4COption(&option);
  Korvel::CheapTrickOption size_option{};
  Korvel::InitializeCheapTrickOption(fs, &size_option);  // the resolution the analysis object uses
  const int fft_size = size_option.fft_size;
  RowTable rows(w.frames(), fft_size / 2 + 1);
  for (auto _ : state) {
    Korvel::D4C(w.signal.samples.data(), w.length(), fs, w.times.data(), w.f0.data(), w.frames(), fft_size, &option,
                rows.get());
    benchmark::DoNotOptimize(rows.get()[0][0]);
  }
  SetSpeedCounters(state, seconds);
  state.counters["periodic_share"] = PeriodicShare(w, rows, fft_size);
}

}  // namespace

BENCHMARK(BM_CheapTrick)
    ->ArgNames({"fs", "seconds"})
    ->ArgsProduct({{16000, 48000}, {1, 10}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_D4C)
    ->ArgNames({"fs", "seconds"})
    ->ArgsProduct({{16000, 48000}, {1, 10}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
