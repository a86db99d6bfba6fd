// What the tests of F0Stream reach inside it.
#ifndef KORVEL_ANALYSIS_F0_STREAM_INTERNAL_H
#define KORVEL_ANALYSIS_F0_STREAM_INTERNAL_H

namespace Korvel::stream_internal {

// The candidate values (8 bytes each) a stream keeps in memory before it moves them to a temporary
// file (dio_internal::kCandidateValuesInMemory).
long long CandidateValuesInMemory();

// Lowers that allowance for the streams made while it lives, so that a short signal's candidates
// go to the temporary file. For tests, on one thread.
class ScopedCandidateValuesInMemory {
 public:
  explicit ScopedCandidateValuesInMemory(long long values);
  ~ScopedCandidateValuesInMemory();
  ScopedCandidateValuesInMemory(const ScopedCandidateValuesInMemory&) = delete;
  ScopedCandidateValuesInMemory& operator=(const ScopedCandidateValuesInMemory&) = delete;

 private:
  long long saved_;
};

}  // namespace Korvel::stream_internal

#endif
