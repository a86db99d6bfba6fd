// Runs Analysis::F0 once on a speech-like signal, for peak-memory measurements:
//   /usr/bin/time -v korvel_f0_peak_memory 600 16000
#include <korvel/analysis.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "speech_like.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const int fs = argc > 2 ? std::atoi(argv[2]) : 16000;
  std::vector<float> samples;
  {
    const Korvel::bench::SpeechLike s = Korvel::bench::MakeSpeechLike(fs, seconds);
    samples.assign(s.samples.begin(), s.samples.end());
  }
  Korvel::Analysis analysis(samples, fs);
  const std::vector<double> f0 = analysis.F0();
  int voiced = 0;
  for (double v : f0) voiced += v != 0.0;
  std::printf("%zu frames, %d voiced\n", f0.size(), voiced);
  return 0;
}
