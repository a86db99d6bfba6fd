/*
 * Turns the filtered band signals into one F0 candidate and one raw score per band and frame. Each
 * band passes through the same chain: filter the shared spectrum, zero the quiet samples, collect
 * the four event series, interpolate them at the frame times, then take their mean as the
 * candidate and their spread as the score. The bands run one after another because they share one
 * workspace, whose waveform and event series each band overwrites. A rejected band or frame still
 * gets values, so the tables have no gaps.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/interruption.h"
#include "common/primitives.h"
#include "dio/dio_internal.h"

namespace Korvel::dio_internal {
namespace {

// Candidate and raw score of a band that offers no F0 at a frame.
constexpr double kNoCandidate = 0.0;
// After the division in GetF0CandidatesAndScores this becomes 100000 / 1e-12 = 1e17, so
// GetBestF0Contour prefers a band with an ordinary score.
constexpr double kRejectedScore = 100000.0;

}  // namespace

// Each series must hold at least three estimates (four events) for the band to be usable.
bool IsUsableBand(const int* estimate_counts) {
  return estimate_counts[0] > 2 && estimate_counts[1] > 2 && estimate_counts[2] > 2 && estimate_counts[3] > 2;
}

void GetF0CandidatesAndScores(const double* boundary_f0_list, int number_of_bands, double actual_fs, int y_length,
                              const double* temporal_positions, int f0_length, const fft_pair* y_spectrum,
                              double f0_floor, double f0_ceil, double* const* raw_f0_candidates,
                              double* const* raw_f0_scores, DioWorkspace* workspace,
                              const std::vector<SampleRange>& stretches, InterruptionPoll* poll) {
  // Reused by all bands, which works because each band writes every frame, even when it is
  // rejected.
  std::vector<double> candidate(static_cast<std::size_t>(f0_length));
  std::vector<double> score(static_cast<std::size_t>(f0_length));
  for (int i = 0; i < number_of_bands; ++i) {
    // Score comes before candidate here, while GetF0CandidateContour takes them the other way
    // round; both are double pointers, so a swap would still compile.
    GetF0CandidateFromRawEvent(boundary_f0_list[i], actual_fs, y_spectrum, y_length, f0_floor, f0_ceil,
                               temporal_positions, f0_length, score.data(), candidate.data(), workspace, stretches);
    for (int j = 0; j < f0_length; ++j) {
      // Dividing makes the spread relative: 2 Hz at 100 Hz and 4 Hz at 200 Hz both score 0.02. The
      // small term keeps the division defined for a candidate of 0.
      raw_f0_scores[i][j] = score[j] / (candidate[j] + 1e-12);
      raw_f0_candidates[i][j] = candidate[j];
    }
    // Two transforms of the whole signal per band.
    if (poll != nullptr) poll->After(2 * static_cast<std::int64_t>(workspace->fft_size));
  }
}

void GetF0CandidateFromRawEvent(double boundary_f0, double fs, const fft_pair* y_spectrum, int y_length,
                                double f0_floor, double f0_ceil, const double* temporal_positions, int f0_length,
                                double* f0_score, double* f0_candidate, DioWorkspace* workspace,
                                const std::vector<SampleRange>& stretches) {
  const int h = HalfAverageLength(fs, boundary_f0);
  GetFilteredSignal(h, y_spectrum, y_length, workspace);
  const int s = LowCutHalfLength(fs);
  const std::vector<SampleRange> quiet = QuietBandSamples(stretches, SupportBefore(s, h), SupportAfter(s, h), y_length);
  // Must come before the event search, which reads this waveform and then uses it as scratch.
  QuietSampleWriter(&quiet).Apply(0, y_length, workspace->backward->waveform);
  GetFourZeroCrossingIntervals(workspace->backward->waveform, y_length, fs, &workspace->zero_crossings);
  GetF0CandidateContour(&workspace->zero_crossings, boundary_f0, f0_floor, f0_ceil, temporal_positions, f0_length,
                        f0_candidate, f0_score);
  // Interpolation also fills frames inside a quiet stretch from events around it, so these frames
  // are rejected after the contour is written.
  RejectQuietFrames(quiet, temporal_positions, f0_length, fs, f0_candidate, f0_score);
}

void GetF0CandidateContour(const ZeroCrossings* zero_crossings, double boundary_f0, double f0_floor, double f0_ceil,
                           const double* temporal_positions, int f0_length, double* f0_candidate, double* f0_score) {
  const ZeroCrossings& zc = *zero_crossings;
  const int counts[4] = {zc.number_of_negatives, zc.number_of_positives, zc.number_of_peaks, zc.number_of_dips};
  if (!IsUsableBand(counts)) {
    RejectBand(f0_length, f0_candidate, f0_score);
    return;
  }
  const auto length = static_cast<std::size_t>(f0_length);
  // The four series have events at different times and in different numbers; sampling them at the
  // same frame times makes them comparable entry by entry.
  std::array<std::vector<double>, 4> set{std::vector<double>(length), std::vector<double>(length),
                                         std::vector<double>(length), std::vector<double>(length)};
  interp1(zc.negative_interval_locations.data(), zc.negative_intervals.data(), zc.number_of_negatives,
          temporal_positions, f0_length, set[0].data());
  interp1(zc.positive_interval_locations.data(), zc.positive_intervals.data(), zc.number_of_positives,
          temporal_positions, f0_length, set[1].data());
  interp1(zc.peak_interval_locations.data(), zc.peak_intervals.data(), zc.number_of_peaks, temporal_positions,
          f0_length, set[2].data());
  interp1(zc.dip_interval_locations.data(), zc.dip_intervals.data(), zc.number_of_dips, temporal_positions, f0_length,
          set[3].data());
  const double* const rows[4] = {set[0].data(), set[1].data(), set[2].data(), set[3].data()};
  GetF0CandidateContourSub(rows, f0_length, f0_floor, f0_ceil, boundary_f0, f0_candidate, f0_score);
}

// Fills every frame, so nothing of the previous band remains in the caller's reused buffers.
void RejectBand(int f0_length, double* f0_candidate, double* f0_score) {
  for (int j = 0; j < f0_length; ++j) {
    f0_candidate[j] = kNoCandidate;
    f0_score[j] = kRejectedScore;
  }
}

void GetF0CandidateContourSub(const double* const* interpolated_f0_set, int f0_length, double f0_floor, double f0_ceil,
                              double boundary_f0, double* f0_candidate, double* f0_score) {
  for (int j = 0; j < f0_length; ++j) {
    const double a0 = interpolated_f0_set[0][j];
    const double a1 = interpolated_f0_set[1][j];
    const double a2 = interpolated_f0_set[2][j];
    const double a3 = interpolated_f0_set[3][j];
    // Estimates of 98, 100, 102 and 100 Hz give c = 100 and a spread of sqrt(8 / 3), about 1.63
    // Hz, hence a raw score of about 0.0163.
    const double c = (((a0 + a1) + a2) + a3) * 0.25;
    f0_candidate[j] = c;
    const double d0 = a0 - c;
    const double d1 = a1 - c;
    const double d2 = a2 - c;
    const double d3 = a3 - c;
    f0_score[j] = std::sqrt(((((d0 * d0) + d1 * d1) + d2 * d2) + d3 * d3) / 3.0);
    // A band vouches only for the octave below its boundary. A candidate that is not a number (the
    // intervals of a signal whose huge samples overflow the filters) would pass these ordered tests
    // and come out as a NaN F0: it is no candidate either. Finite candidates meet the same tests.
    if (c > boundary_f0 || c < boundary_f0 * 0.5 || c > f0_ceil || c < f0_floor || std::isnan(c)) {
      // Equality passes the tests: a boundary of 200 Hz keeps 100 to 200 Hz inclusive, as far as
      // the floor and ceiling allow. The score must be replaced too, or a small spread could let
      // the empty candidate win.
      f0_candidate[j] = kNoCandidate;
      f0_score[j] = kRejectedScore;
    }
  }
}

}  // namespace Korvel::dio_internal
