#include "cli.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Blocks up to 32 MiB come from the heap and stay there when freed, so that a file's freed samples
  // serve the estimator's tables (and the next file's buffers) instead of fresh pages, which the
  // kernel must zero first.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  return Korvel::Cli::Main(argc, argv);
}
