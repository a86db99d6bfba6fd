// A signal read in pieces: the band filters, the decimation and the refiner of a stream read the
// samples they need through it instead of from one array.
#ifndef KORVEL_COMMON_SAMPLE_READER_H
#define KORVEL_COMMON_SAMPLE_READER_H

namespace Korvel {

class SampleReader {
 public:
  virtual ~SampleReader() = default;
  // Writes samples first .. first + count - 1 (all within the signal) to out.
  virtual void Read(long long first, int count, double* out) = 0;
};

}  // namespace Korvel

#endif
