/*
 * Turns runs of equal input samples into the band samples to be zeroed and the frames to be
 * rejected. The finder gathers runs while the signal is read, and Finish must close the last one
 * before ConstantStretches reads it. That function joins the runs with the padding and unrolls
 * them over three periods; QuietBandSamples then trims each stretch by the filter support.
 * QuietSampleWriter and RejectQuietFrames both walk the resulting list forwards, so they rely on
 * its ascending order.
 */
#include "dio/dio_silence.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "dio/dio_internal.h"

namespace Korvel::dio_internal {
namespace {

// A stretch of identical values of the periodic signal within one period.
struct Segment {
  long long first;
  long long last;
  // Compared exactly, so it must come from the same subtraction as the padding's value for a run
  // of zeros to join the padding.
  double value;
};

std::vector<Segment> SortedSegments(const PeriodicSignal& signal, const ConstantRunFinder& finder) {
  std::vector<Segment> segments;
  const auto add = [&segments](long long first, long long last, double value) {
    // An empty part, such as the padding when y_length equals source_length, has last = first - 1
    // and is dropped.
    if (last >= first) segments.push_back({first, last, value});
  };
  // The values exactly as the band filters receive them.
  const auto prepared = [&signal](double value) { return value - signal.mean; };
  for (std::size_t k = 0; k < finder.runs().size(); ++k) {
    add(finder.runs()[k].first, finder.runs()[k].last, prepared(finder.run_values()[k]));
  }
  if (signal.source_length > 0) {
    add(0, finder.first_run_last(), prepared(finder.first_run_value()));
    add(finder.last_run_first(), signal.source_length - 1LL, prepared(finder.last_run_value()));
  }
  add(signal.source_length, signal.y_length - 1LL, 0.0 - signal.mean);
  add(signal.y_length, signal.period - 1LL, 0.0);
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.first < b.first; });

  // The first and the last run may also be among the long ones; neighbours of equal value join.
  std::vector<Segment> merged;
  for (const Segment& s : segments) {
    // A first or last run that is also long enough for runs() was added twice with the same start;
    // one copy is kept.
    if (!merged.empty() && merged.back().first == s.first) continue;
    if (!merged.empty() && merged.back().last + 1 == s.first && merged.back().value == s.value) {
      merged.back().last = s.last;
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

}  // namespace

void ConstantRunFinder::Record(int i, double previous) {
  // run_start_ is still 0 only while the first run is open, so a signal of one single run gets its
  // first-run fields here through Finish.
  if (run_start_ == 0) {
    first_run_last_ = i - 1;
    first_run_value_ = previous;
  }
  if (i - run_start_ >= shortest_) {
    runs_.push_back({run_start_, i - 1LL});
    run_values_.push_back(previous);
  }
}

void ConstantRunFinder::Finish(int length, double last) {
  if (length <= 0) return;
  Record(length, last);  // the last run ends with the signal
  last_run_value_ = last;
}

std::vector<SampleRange> ConstantStretches(const PeriodicSignal& signal, const ConstantRunFinder& finder,
                                           int shortest) {
  std::vector<Segment> segments = SortedSegments(signal, finder);
  const long long period = signal.period;
  std::vector<SampleRange> stretches;
  if (segments.empty()) return stretches;
  const bool wraps = segments.size() > 1 && segments.front().first == 0 && segments.back().last == period - 1 &&
                     segments.front().value == segments.back().value;
  // Handled apart because three shifted copies would meet at the period's ends, and a support
  // crossing such a joint would lie in no single range.
  if (segments.size() == 1 && segments[0].first == 0 && segments[0].last == period - 1) {
    // The whole signal is one value: every band sample is quiet.
    const long long far = std::numeric_limits<long long>::max() / 4;
    // A quarter of the type's range leaves room to add or subtract the supports without overflow.
    stretches.push_back({-far, far});
    return stretches;
  }
  std::vector<SampleRange> ranges;
  for (const Segment& s : segments) ranges.push_back({s.first, s.last});
  if (wraps) {
    // One stretch across the period's end.
    const long long start = ranges.back().first;
    const long long end = ranges.front().last;
    ranges.pop_back();
    ranges.erase(ranges.begin());
    // With period 100, ranges 0..9 and 90..99 become -10..9, so the length test below sees all 20
    // samples.
    ranges.push_back({start - period, end});
  }
  // Band supports reach less than a period before the first sample and past the last one, so each
  // stretch is given in the periods before, at and after the signal.
  for (const SampleRange& r : ranges) {
    if (r.last - r.first + 1 < shortest) continue;
    for (const long long shift : {-period, 0LL, period}) stretches.push_back({r.first + shift, r.last + shift});
  }
  // Each range pushed its three shifts together, so the list is not yet in order.
  std::sort(stretches.begin(), stretches.end(),
            [](const SampleRange& a, const SampleRange& b) { return a.first < b.first; });
  return stretches;
}

std::vector<SampleRange> QuietBandSamples(const std::vector<SampleRange>& stretches, int support_before,
                                          int support_after, int y_length) {
  std::vector<SampleRange> quiet;
  for (const SampleRange& s : stretches) {
    // A stretch 100..199 with supports 30 before and 31 after leaves band samples 130..168.
    const long long first = std::max(s.first + support_before, 0LL);
    const long long last = std::min(s.last - support_after, y_length - 1LL);
    if (first <= last) quiet.push_back({first, last});
  }
  return quiet;
}

void QuietSampleWriter::Apply(long long first, int count, double* band) {
  const long long last = first + count - 1;
  const std::vector<SampleRange>& quiet = *quiet_;
  while (next_ < quiet.size() && quiet[next_].last < first) ++next_;
  // next_ stays put here, since a range reaching past this block may also cover samples of the
  // next one.
  for (std::size_t k = next_; k < quiet.size() && quiet[k].first <= last; ++k) {
    const long long from = std::max(first, quiet[k].first);
    const long long to = std::min(last, quiet[k].last);
    std::fill(band + (from - first), band + (to - first) + 1, 0.0);
  }
}

// The range index only moves forward, so the temporal positions must not decrease.
void RejectQuietFrames(const std::vector<SampleRange>& quiet, const double* temporal_positions, int f0_length,
                       double fs, double* f0_candidate, double* raw_f0_score) {
  std::size_t r = 0;
  for (int j = 0; j < f0_length && r < quiet.size(); ++j) {
    const double position = std::floor(temporal_positions[j] * fs);
    while (r < quiet.size() && static_cast<double>(quiet[r].last) < position + 1.0) ++r;
    // The loop above left a range ending at position + 1 or later, so only its start needs
    // testing: position 10 is rejected by 5..11 but not by 5..10.
    if (r < quiet.size() && static_cast<double>(quiet[r].first) <= position) {
      RejectBand(1, f0_candidate + j, raw_f0_score + j);
    }
  }
}

}  // namespace Korvel::dio_internal
