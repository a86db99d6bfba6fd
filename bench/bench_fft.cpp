// Cost of creating a transform work record against the cost of one execution, per size.
#include <benchmark/benchmark.h>

#include <random>

#include "common/fft.h"

namespace {

void FillRandom(double* x, int n) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (int i = 0; i < n; ++i) x[i] = dist(gen);
}

void BM_CreateForwardRecord(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  { Korvel::ForwardRealFFTOwner warm(n); }  // the transform core of this size exists from here on
  for (auto _ : state) {
    Korvel::ForwardRealFFTOwner fft(n);
    benchmark::DoNotOptimize(fft->waveform);
  }
}

void BM_ExecuteForward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Korvel::ForwardRealFFTOwner fft(n);
  FillRandom(fft->waveform, n);
  for (auto _ : state) {
    Korvel::fft_execute(fft->plan);
    benchmark::DoNotOptimize(fft->spectrum[0][0]);
  }
}

void BM_ExecuteBackward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Korvel::InverseRealFFTOwner fft(n);
  FillRandom(reinterpret_cast<double*>(fft->spectrum), n + 2);
  for (auto _ : state) {
    Korvel::fft_execute(fft->plan);
    benchmark::DoNotOptimize(fft->waveform[0]);
  }
}

}  // namespace

BENCHMARK(BM_CreateForwardRecord)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(BM_ExecuteForward)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(BM_ExecuteBackward)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK_MAIN();
