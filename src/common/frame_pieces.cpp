/*
 * Validates a contour against its signal and loads the signal chunk by chunk. ChunkEnd picks where
 * a run of frames stops, Read then loads the samples that run needs, and samples() is indexed
 * relative to first(). Each Read replaces the piece before it.
 */
#include "common/frame_pieces.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/text.h"

namespace Korvel {

int CheckedSourceLength(const char* estimator, const SampleSource& source, std::span<const double> temporal_positions,
                        std::span<const double> f0) {
  if (temporal_positions.size() != f0.size())
    RefuseArgument(estimator, "temporal_positions and f0 must have the same length, got " +
                                  std::to_string(temporal_positions.size()) + " and " + std::to_string(f0.size()));
  if (f0.size() > static_cast<std::size_t>(INT_MAX))
    RefuseArgument(estimator, "a contour holds at most " + std::to_string(INT_MAX) + " frames");
  const std::int64_t size = source.size();
  if (size > INT_MAX)
    throw std::length_error(std::string(estimator) + ": a signal holds at most " + std::to_string(INT_MAX) +
                            " samples, got " + std::to_string(size));
  // Any negative size becomes -1, so the narrowing cast cannot wrap it into a plausible length.
  return static_cast<int>(std::max<std::int64_t>(size, -1));
}

FramePieces::FramePieces(SampleSource& source, int fs, std::span<const double> times, int reach)
    : source_(&source), fs_(fs), times_(times), reach_(reach), length_(static_cast<int>(source.size())) {}

namespace {

// A frame's centre sample is round(fs * t + 0.001), which lies within floor(fs * t) .. + 2.
long long LowestCentre(int fs, double time) { return static_cast<long long>(std::floor(fs * time)); }

}  // namespace

int FramePieces::ChunkEnd(int begin, int max_frames) const {
  long long low = LowestCentre(fs_, times_[begin]);
  long long high = low + 2;
  const auto limit = static_cast<int>(std::min<std::size_t>(times_.size(), static_cast<std::size_t>(begin) + max_frames));
  // The first frame is taken unconditionally, so a chunk is never empty and a loop over chunks
  // advances.
  int end = begin + 1;
  for (; end < limit; ++end) {
    const long long centre = LowestCentre(fs_, times_[end]);
    const long long new_low = std::min(low, centre);
    const long long new_high = std::max(high, centre + 2);
    // The span includes the 2 samples of rounding slack: lowest centres 0 and 65534 share a chunk
    // (65536), 0 and 65535 do not.
    if (new_high - new_low > kMaxSpan) break;
    low = new_low;
    high = new_high;
  }
  return end;
}

void FramePieces::Read(int begin, int end) {
  long long low = LowestCentre(fs_, times_[begin]);
  long long high = low + 2;
  for (int i = begin + 1; i < end; ++i) {
    const long long centre = LowestCentre(fs_, times_[i]);
    low = std::min(low, centre);
    high = std::max(high, centre + 2);
  }
  const long long last = length_ - 1;
  // Both ends are clamped, so a chunk wholly outside the signal still gets the edge sample: with
  // 100 samples, reach 10 and low 500, 490 .. 512 becomes 99 .. 99.
  const long long first = std::clamp(low - reach_, 0LL, last);
  const long long final = std::clamp(high + reach_, 0LL, last);
  first_ = static_cast<int>(first);
  piece_.resize(static_cast<std::size_t>(final - first + 1));
  source_->Read(first, std::span<double>(piece_));
}

}  // namespace Korvel
