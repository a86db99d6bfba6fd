// The telephone-band check against the default F0 of the same signal: the check's CPU time as a
// share of the estimate's (counter check_share; the budget is 0.10), per rate and length. The two
// run interleaved in each iteration, so that both see the same machine state.
#include <benchmark/benchmark.h>
#include <korvel/band_check.h>
#include <korvel/f0_contour.h>

#include <chrono>
#include <vector>

#include "speech_like.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void BM_BandCheckShare(benchmark::State& state) {
  const int fs = static_cast<int>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const Korvel::bench::SpeechLike s = Korvel::bench::MakeSpeechLike(fs, seconds);
  double f0_time = 0.0, check_time = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const Korvel::F0Track track = Korvel::F0Contour(s.samples, fs);
    f0_time += Seconds(start);
    benchmark::DoNotOptimize(track.f0.data());
    start = std::chrono::steady_clock::now();
    const Korvel::TelephoneBandCheck check = Korvel::CheckTelephoneBand(s.samples, fs);
    check_time += Seconds(start);
    benchmark::DoNotOptimize(check.low_edge_db);
  }
  state.counters["check_share"] = check_time / f0_time;
  state.counters["check_ms"] = 1e3 * check_time / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_BandCheckShare)
    ->ArgNames({"fs", "seconds"})
    ->ArgsProduct({{8000, 16000, 22050, 44100}, {1, 4, 30}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
