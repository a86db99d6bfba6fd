// The floor under the F0 analysis: only the transforms that Analysis::F0 performs on a signal, run
// back to back on prepared buffers, per second of audio. Korvel's own time divided by this figure
// says how much of the analysis is spent outside the transforms.
#include <benchmark/benchmark.h>
#include <korvel/dio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(KORVEL_BENCH_HAVE_SNDFILE)
#include <sndfile.h>
#endif

#include "common/fft.h"
#include "dio/dio_blocked.h"
#include "dio/dio_driver.h"
#include "dio/dio_internal.h"
#include "speech_like.h"
#include "stonemask/stonemask_internal.h"

namespace {

using namespace Korvel;

// Transforms of one size: how many forward and how many backward runs the analysis makes.
struct TransformCount {
  long long forward = 0;
  long long inverse = 0;
};

std::map<int, TransformCount> F0Transforms(const std::vector<double>& x, int fs) {
  const int length = static_cast<int>(x.size());
  std::map<int, TransformCount> counts;
  const dio_internal::DioSizes sizes = dio_internal::DeriveDioSizes(length, fs, 5.0, 71.0, 800.0, 2.0, 1, 0.1);
  const std::vector<double> bands = dio_internal::BoundaryF0List(71.0, 2.0, sizes.number_of_bands);
  const int block_size =
      dio_internal::BlockSizeForBandFiltering(sizes.fft_size, sizes.actual_fs, bands.data(), sizes.number_of_bands);
  if (block_size > 0) {
    const dio_internal::BlockTransforms blocks = dio_internal::CountBlockTransforms(
        sizes.y_length, block_size, sizes.actual_fs, bands.data(), sizes.number_of_bands);
    counts[block_size].forward += blocks.forward;
    counts[block_size].inverse += blocks.inverse;
  } else {
    // Signal and low-cut filter, then each band's window forward and its band signal back.
    counts[sizes.fft_size].forward += 2 + sizes.number_of_bands;
    counts[sizes.fft_size].inverse += sizes.number_of_bands;
  }
  // The refiner reads two spectra per frame it analyses, of a size set by the frame's F0: as FFTW
  // computes them, two full forward transforms (the refiner evaluates only their harmonic bins).
  DioOption option;
  InitializeDioOption(&option);
  std::vector<double> times(static_cast<std::size_t>(sizes.f0_length)), f0(times.size());
  Dio(x.data(), length, fs, &option, times.data(), f0.data());
  for (double f : f0) {
    if (!(f > 40.0 && f <= fs / 12.0)) continue;
    counts[stonemask_internal::GetFrameSizes(fs, f).fft_size].forward += 2;
  }
  return counts;
}

struct PreparedTransform {
  TransformCount count;
  ForwardRealFFTOwner forward;
  InverseRealFFTOwner inverse;
  std::vector<fft_pair> saved_spectrum;
};

// The transforms the analysis of `samples` performs, run back to back; reported per second of audio.
void RunFloor(benchmark::State& state, const std::vector<double>& samples, int fs) {
  const double seconds = static_cast<double>(samples.size()) / fs;
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> values(-1.0, 1.0);
  std::vector<PreparedTransform> transforms;
  for (const auto& [size, count] : F0Transforms(samples, fs)) {
    PreparedTransform t{count, ForwardRealFFTOwner(size), InverseRealFFTOwner(size),
                        std::vector<fft_pair>(size / 2 + 1)};
    for (int i = 0; i < size; ++i) t.forward->waveform[i] = values(rng);
    ExecuteInRecord(t.forward.get());
    std::memcpy(t.saved_spectrum.data(), t.forward->spectrum, sizeof(fft_pair) * t.saved_spectrum.size());
    transforms.push_back(std::move(t));
  }

  for (auto _ : state) {
    for (PreparedTransform& t : transforms) {
      for (long long i = 0; i < t.count.forward; ++i) ExecuteInRecord(t.forward.get());
      for (long long i = 0; i < t.count.inverse; ++i) {
        // A backward run destroys its input; the analysis writes a fresh one each time too.
        std::memcpy(t.inverse->spectrum, t.saved_spectrum.data(), sizeof(fft_pair) * t.saved_spectrum.size());
        ExecuteInRecordDestroyingInput(t.inverse.get());
      }
      benchmark::DoNotOptimize(t.inverse->waveform[0]);
    }
  }
  long long total = 0;
  for (const PreparedTransform& t : transforms) total += t.count.forward + t.count.inverse;
  state.counters["transforms"] = static_cast<double>(total);
  state.counters["s_per_audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * seconds,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_F0TransformFloor(benchmark::State& state) {
  const int fs = static_cast<int>(state.range(0));
  RunFloor(state, bench::MakeSpeechLike(fs, static_cast<double>(state.range(1))).samples, fs);
}

#if defined(KORVEL_BENCH_HAVE_SNDFILE)
// The first channel of an audio file, scaled as the analysis scales it (16-bit samples by 2^-15).
bool ReadSignal(const char* path, std::vector<double>* samples, int* fs) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) return false;
  std::vector<double> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_double(file, frames.data(), info.frames);
  sf_close(file);
  if (got != info.frames || info.samplerate <= 0) return false;
  samples->resize(static_cast<std::size_t>(got));
  for (sf_count_t i = 0; i < got; ++i)
    (*samples)[static_cast<std::size_t>(i)] = frames[static_cast<std::size_t>(i * info.channels)];
  *fs = info.samplerate;
  return true;
}
#endif

}  // namespace

BENCHMARK(BM_F0TransformFloor)
    ->ArgNames({"fs", "seconds"})
    ->ArgsProduct({{16000, 48000}, {1, 10, 60}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Besides the generated signals, `--signal=FILE` (repeatable) measures the floor of the given
// recordings, so that a comparison on its own files can divide by the floor of those very files.
int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--signal=", 0) != 0) {
      args.push_back(argv[i]);
      continue;
    }
#if defined(KORVEL_BENCH_HAVE_SNDFILE)
    auto samples = std::make_shared<std::vector<double>>();
    int fs = 0;
    if (!ReadSignal(argv[i] + 9, samples.get(), &fs)) {
      std::fprintf(stderr, "bench_f0_floor: cannot read %s\n", argv[i] + 9);
      return 1;
    }
    const long long seconds = std::llround(static_cast<double>(samples->size()) / fs);
    const std::string name = "BM_F0TransformFloorFile/fs:" + std::to_string(fs) + "/seconds:" + std::to_string(seconds);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [samples, fs](benchmark::State& state) { RunFloor(state, *samples, fs); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#else
    std::fprintf(stderr, "bench_f0_floor: built without libsndfile, --signal is not available\n");
    return 1;
#endif
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
