// Runs Analysis::F0 once on a speech-like signal and reports the memory the analysis itself takes:
// the peak resident size while the object is built and F0 runs, less the resident size before
// (which holds the generated signal), per input sample.
//   korvel_f0_peak_memory [SECONDS [FS]]      (defaults: 600 s at 16000 Hz)
#include <korvel/analysis.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "speech_like.h"

namespace {

// A field of /proc/self/status in kB (VmRSS, VmHWM), or -1 where it cannot be read.
long StatusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Lets the peak resident size start again from the current one.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const int fs = argc > 2 ? std::atoi(argv[2]) : 16000;
  std::vector<float> samples;
  {
    const Korvel::bench::SpeechLike s = Korvel::bench::MakeSpeechLike(fs, seconds);
    samples.assign(s.samples.begin(), s.samples.end());
  }
  const long before = StatusKilobytes("VmRSS");
  const bool reset = ResetPeak();
  int voiced = 0;
  std::size_t frames = 0;
  {
    Korvel::Analysis analysis(samples, fs);
    const std::vector<double> f0 = analysis.F0();
    frames = f0.size();
    for (double v : f0) voiced += v != 0.0;
  }
  const long peak = StatusKilobytes("VmHWM");
  std::printf("%.0f s at %d Hz: %zu frames, %d voiced\n", seconds, fs, frames, voiced);
  if (reset && before >= 0 && peak >= 0) {
    const double bytes = (peak - before) * 1024.0;
    std::printf("analysis peak: %.1f MB, %.1f bytes per input sample\n", bytes / 1e6, bytes / samples.size());
  } else {
    std::printf("peak memory of the analysis alone not available here (no /proc/self/clear_refs)\n");
  }
  return 0;
}
