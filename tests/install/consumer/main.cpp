// The smallest outside program: it links the installed library, checks the headers match it, and
// uses the public F0 calls the way a user would.
#include <korvel/analysis.h>
#include <korvel/f0_contour.h>
#include <korvel/version.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

int main() {
  std::printf("Korvel %s\n", Korvel::Version());
  if (std::strcmp(Korvel::Version(), KORVEL_VERSION_STRING) != 0) return 1;

  std::vector<std::int16_t> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.1 * i));
  Korvel::Analysis analysis(tone, 8000);
  const Korvel::F0Track track = Korvel::F0Contour(Korvel::SignalFromSamples(tone), 8000);
  if (analysis.F0() != track.f0 || track.temporal_positions.size() != 201) return 2;
  analysis.Dispose();
  try {
    analysis.F0();
    return 3;
  } catch (const Korvel::DisposedError&) {
  }
  std::printf("F0 of %zu frames\n", track.f0.size());
  return 0;
}
