// Times Analysis::F0 on given samples, in one process, for comparison with the WebAssembly module
// on the same samples (bench/wasm_vs_native.mjs).
//   korvel_f0_time SAMPLES.f32 FS [RUNS [CONTOUR.f64]]   SAMPLES.f32: little-endian float32 samples, no header
// Prints one line per run: the milliseconds of process CPU time of building the analysis object and
// its F0, then the number of voiced frames. CONTOUR.f64 receives the last run's F0 as doubles.
#include <korvel/analysis.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: korvel_f0_time SAMPLES.f32 FS [RUNS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "korvel_f0_time: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<float> samples(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  const int fs = std::atoi(argv[2]);
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<double> last;
  for (int r = 0; r < runs; ++r) {
    const std::clock_t begin = std::clock();
    Korvel::Analysis analysis(samples, fs);
    const std::vector<double> f0 = analysis.F0();
    const double ms = 1000.0 * static_cast<double>(std::clock() - begin) / CLOCKS_PER_SEC;
    std::size_t voiced = 0;
    for (const double v : f0) voiced += v != 0.0 ? 1 : 0;
    std::printf("%.1f %zu\n", ms, voiced);
    last = f0;
  }
  if (argc > 4) {
    std::ofstream out(argv[4], std::ios::binary);
    out.write(reinterpret_cast<const char*>(last.data()), static_cast<std::streamsize>(last.size() * sizeof(double)));
    if (!out) {
      std::fprintf(stderr, "korvel_f0_time: cannot write %s\n", argv[4]);
      return 1;
    }
  }
  return 0;
}
