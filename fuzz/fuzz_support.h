// Shared by the fuzz targets: a check that stops the run with a message, whatever the build type.
#ifndef KORVEL_FUZZ_FUZZ_SUPPORT_H
#define KORVEL_FUZZ_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>

namespace Korvel::Fuzz {

// An outcome the documentation rules out: report it and abort, so that libFuzzer records the input.
inline void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "korvel fuzz: check failed: %s\n", what);
  std::abort();
}

}  // namespace Korvel::Fuzz

#endif
