// Cost of creating a transform work record against the cost of one execution, per size.
#include <benchmark/benchmark.h>
#include <fftw3.h>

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

// What each record would cost without the core cache: planning the transform from scratch.
void BM_PlanWithoutCache(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double* in = fftw_alloc_real(static_cast<size_t>(n));
  fftw_complex* out = fftw_alloc_complex(static_cast<size_t>(n) / 2 + 1);
  for (auto _ : state) {
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    benchmark::DoNotOptimize(plan);
    fftw_destroy_plan(plan);
  }
  fftw_free(out);
  fftw_free(in);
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
BENCHMARK(BM_PlanWithoutCache)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(BM_ExecuteForward)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(BM_ExecuteBackward)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK_MAIN();
