// F0 estimation through Analysis::F0 on a speech-like signal, per second of audio, with a quality
// figure: the gross pitch error on the frames that lie well inside the voiced syllables.
#include <benchmark/benchmark.h>
#include <korvel/analysis.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "common/fft.h"
#include "dio/dio_blocked.h"
#include "dio/dio_driver.h"
#include "dio/dio_internal.h"
#include "speech_like.h"

namespace {

struct Quality {
  double gross_error;   // share of voiced reference frames estimated more than 20 % off
  double missed_voice;  // share of voiced reference frames estimated unvoiced
};

// Reference frames: voiced at the frame time and 30 ms either side (away from syllable edges).
Quality Score(const Korvel::bench::SpeechLike& s, const std::vector<double>& f0) {
  const auto margin = static_cast<std::size_t>(0.03 * s.fs);
  int reference = 0, gross = 0, missed = 0;
  for (std::size_t i = 0; i < f0.size(); ++i) {
    const auto n = static_cast<std::size_t>(static_cast<double>(i) * 0.005 * s.fs);
    if (n < margin || n + margin >= s.f0.size()) continue;
    if (s.f0[n] == 0.0 || s.f0[n - margin] == 0.0 || s.f0[n + margin] == 0.0) continue;
    ++reference;
    if (f0[i] == 0.0) {
      ++missed;
    } else if (std::fabs(f0[i] - s.f0[n]) > 0.2 * s.f0[n]) {
      ++gross;
    }
  }
  return {reference ? static_cast<double>(gross) / reference : 0.0,
          reference ? static_cast<double>(missed) / reference : 0.0};
}

void BM_F0(benchmark::State& state) {
  const int fs = static_cast<int>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const Korvel::bench::SpeechLike s = Korvel::bench::MakeSpeechLike(fs, seconds);
  Korvel::Analysis analysis(std::vector<float>(s.samples.begin(), s.samples.end()), fs);
  std::vector<double> f0;
  for (auto _ : state) {
    f0 = analysis.F0();
    benchmark::DoNotOptimize(f0.data());
  }
  const Quality q = Score(s, f0);
  // Time per second of audio, and its inverse, the real-time factor.
  state.counters["s_per_audio_s"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["gross_err"] = q.gross_error;
  state.counters["missed_voice"] = q.missed_voice;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Creating and destroying the transform records one F0 call creates, as a share of one F0 call.
// DIO runs its records in place, so the plans' own scratch is never touched and this
// is the whole cost the plans add; the records' buffers are the estimators' working memory.
void BM_F0PlanCreation(benchmark::State& state) {
  const int fs = static_cast<int>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const Korvel::bench::SpeechLike s = Korvel::bench::MakeSpeechLike(fs, seconds);
  Korvel::Analysis analysis(std::vector<float>(s.samples.begin(), s.samples.end()), fs);
  std::vector<double> f0 = analysis.F0();  // warms the transform cores of every size used
  std::vector<double> f0_times;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f0 = analysis.F0();
    f0_times.push_back(SecondsSince(start));
  }
  std::sort(f0_times.begin(), f0_times.end());

  const Korvel::dio_internal::DioSizes dio =
      Korvel::dio_internal::DeriveDioSizes(static_cast<int>(s.samples.size()), fs, 5.0, 71.0, 800.0, 2.0, 1, 0.1);
  const std::vector<double> bands = Korvel::dio_internal::BoundaryF0List(71.0, 2.0, dio.number_of_bands);
  const int block_size =
      Korvel::dio_internal::BlockSizeForBandFiltering(dio.fft_size, dio.actual_fs, bands.data(), dio.number_of_bands);
  // DIO's records: one forward and one inverse of the block size (or of the whole-signal size), and
  // the forward record that designs the block filters. StoneMask evaluates its bins without records.
  const int dio_size = block_size > 0 ? block_size : dio.fft_size;
  const int records = block_size > 0 ? 3 : 2;
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < records - 1; ++r) {
      Korvel::ForwardRealFFTOwner forward(dio_size);
      benchmark::DoNotOptimize(forward->waveform);
    }
    Korvel::InverseRealFFTOwner backward(dio_size);
    benchmark::DoNotOptimize(backward->waveform);
    total += SecondsSince(start);
  }
  state.counters["records"] = records;
  state.counters["share_of_F0_pct"] = 100.0 * total / static_cast<double>(state.iterations()) / f0_times[1];
}

}  // namespace

BENCHMARK(BM_F0)
    ->ArgNames({"fs", "seconds"})
    ->ArgsProduct({{16000, 48000}, {1, 10, 60}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_F0PlanCreation)
    ->ArgNames({"fs", "seconds"})
    ->ArgsProduct({{16000, 48000}, {1, 10, 60}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_MAIN();
