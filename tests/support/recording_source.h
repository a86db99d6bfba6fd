// A sample source over an array that records how it is read, and the frames of an F0 stream read
// out in chunks: shared by the tests of the streams.
#ifndef KORVEL_TESTS_SUPPORT_RECORDING_SOURCE_H
#define KORVEL_TESTS_SUPPORT_RECORDING_SOURCE_H

#include <korvel/f0_contour.h>
#include <korvel/f0_stream.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Korvel::testing {

// Refuses reads outside the signal (as SpanSource does) and counts the reads, the samples read
// and the longest read.
class RecordingSource final : public SampleSource {
 public:
  explicit RecordingSource(const std::vector<double>& x) : inner_(x) {}
  std::int64_t size() const override { return inner_.size(); }
  void Read(std::int64_t first, std::span<double> out) override {
    ++reads;
    read_samples += static_cast<std::int64_t>(out.size());
    longest_read = std::max(longest_read, static_cast<std::int64_t>(out.size()));
    inner_.Read(first, out);
  }
  std::int64_t reads = 0;
  std::int64_t read_samples = 0;
  std::int64_t longest_read = 0;

 private:
  SpanSource inner_;
};

// Every frame `stream` hands out, read `chunk` frames at a time.
inline F0Track ReadFrames(F0Stream& stream, std::size_t chunk) {
  F0Track track;
  std::vector<double> t(chunk), f(chunk);
  while (const std::size_t n = stream.Read(t, f)) {
    track.temporal_positions.insert(track.temporal_positions.end(), t.begin(), t.begin() + n);
    track.f0.insert(track.f0.end(), f.begin(), f.begin() + n);
  }
  return track;
}

}  // namespace Korvel::testing

#endif
