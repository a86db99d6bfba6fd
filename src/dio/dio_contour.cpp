#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "dio/dio_internal.h"

namespace Korvel::dio_internal {

void GetBestF0Contour(int f0_length, const double* const* f0_candidates, const double* const* f0_scores,
                      int number_of_bands, double* best_f0_contour) {
  for (int i = 0; i < f0_length; ++i) {
    double best_score = f0_scores[0][i];
    best_f0_contour[i] = f0_candidates[0][i];
    // Ties (and NaN scores) keep the lower band.
    for (int j = 1; j < number_of_bands; ++j) {
      if (f0_scores[j][i] < best_score) {
        best_score = f0_scores[j][i];
        best_f0_contour[i] = f0_candidates[j][i];
      }
    }
  }
}

int VoiceRangeMinimum(double frame_period, double f0_floor) {
  const double half = 1000.0 / frame_period / f0_floor + 0.5;
  // Beyond this the doubled value overflows; no contour is that long, so nothing is repaired.
  if (!(half < (INT_MAX - 1) / 2)) return INT_MAX;
  return 2 * static_cast<int>(half) + 1;
}

void FixF0Contour(double frame_period, int number_of_candidates, const double* const* f0_candidates,
                  const double* best_f0_contour, int f0_length, double f0_floor, double allowed_range,
                  double* fixed_f0_contour) {
  const int voice_range_minimum = VoiceRangeMinimum(frame_period, f0_floor);
  if (f0_length <= voice_range_minimum) return;

  const auto length = static_cast<std::size_t>(f0_length);
  std::vector<double> a(length);
  std::vector<double> b(length);
  FixStep1(best_f0_contour, f0_length, voice_range_minimum, allowed_range, a.data());
  FixStep2(a.data(), f0_length, voice_range_minimum, b.data());

  // The sections of the step-2 contour drive both extensions.
  std::vector<int> positive_index(length);
  std::vector<int> negative_index(length);
  int positive_count = 0;
  int negative_count = 0;
  GetNumberOfVoicedSections(b.data(), f0_length, positive_index.data(), negative_index.data(), &positive_count,
                            &negative_count);
  FixStep3(b.data(), f0_length, f0_candidates, number_of_candidates, allowed_range, negative_index.data(),
           negative_count, a.data());
  FixStep4(a.data(), f0_length, f0_candidates, number_of_candidates, allowed_range, positive_index.data(),
           positive_count, fixed_f0_contour);
}

void FixStep1(const double* best_f0_contour, int f0_length, int voice_range_minimum, double allowed_range,
              double* f0_step1) {
  const int m = voice_range_minimum;
  std::vector<double> base(static_cast<std::size_t>(f0_length), 0.0);
  for (int i = m; i < f0_length - m; ++i) base[i] = best_f0_contour[i];

  for (int i = 0; i < std::min(m, f0_length); ++i) f0_step1[i] = 0.0;
  // The change is judged against the current frame and always read from the base contour.
  for (int i = m; i < f0_length; ++i) {
    const double ratio = std::fabs((base[i] - base[i - 1]) / (base[i] + 1e-12));
    f0_step1[i] = ratio < allowed_range ? base[i] : 0.0;
  }
}

void FixStep2(const double* f0_step1, int f0_length, int voice_range_minimum, double* f0_step2) {
  std::copy(f0_step1, f0_step1 + f0_length, f0_step2);
  // Frame i (c <= i < f0_length - c) is cleared when a frame of i - c .. i + c is unvoiced in step 1.
  // The unvoiced frames of that window are counted as it slides, so the cost stays linear in the
  // frame count however wide the window is (c grows as the frame period shrinks).
  const int c = (voice_range_minimum - 1) / 2;
  if (c < 0 || c >= f0_length - c) return;
  int unvoiced = 0;
  for (int j = 0; j < 2 * c; ++j) unvoiced += f0_step1[j] == 0.0;
  for (int i = c; i < f0_length - c; ++i) {
    unvoiced += f0_step1[i + c] == 0.0;
    if (unvoiced > 0) f0_step2[i] = 0.0;
    unvoiced -= f0_step1[i - c] == 0.0;
  }
}

void GetNumberOfVoicedSections(const double* f0, int f0_length, int* positive_index, int* negative_index,
                               int* positive_count, int* negative_count) {
  *positive_count = 0;
  *negative_count = 0;
  for (int i = 1; i < f0_length; ++i) {
    if (f0[i] == 0.0 && f0[i - 1] != 0.0) {
      negative_index[(*negative_count)++] = i - 1;
    } else if (f0[i] != 0.0 && f0[i - 1] == 0.0) {
      positive_index[(*positive_count)++] = i;
    }
  }
}

namespace {

// The candidate nearest the trend of the two known frames, continued by half a frame step; 0 when
// it is further from the trend than allowed_range. candidate(j) is band j's candidate.
template <class Candidate>
double NearestToTrend(double current_f0, double past_f0, int number_of_candidates, double allowed_range,
                      const Candidate& candidate) {
  const double reference = (3.0 * current_f0 - past_f0) * 0.5;
  double best = candidate(0);
  double error = std::fabs(reference - best);
  for (int j = 1; j < number_of_candidates; ++j) {
    const double candidate_error = std::fabs(reference - candidate(j));
    if (candidate_error < error) {
      best = candidate(j);
      error = candidate_error;
    }
  }
  if (std::fabs(1.0 - best / reference) > allowed_range) return 0.0;
  return best;
}

}  // namespace

double SelectBestF0(double current_f0, double past_f0, const double* const* f0_candidates, int number_of_candidates,
                    int target_index, double allowed_range) {
  return NearestToTrend(current_f0, past_f0, number_of_candidates, allowed_range,
                        [&](int j) { return f0_candidates[j][target_index]; });
}

double SelectBestF0(double current_f0, double past_f0, const double* frame_candidates, int number_of_candidates,
                    double allowed_range) {
  return NearestToTrend(current_f0, past_f0, number_of_candidates, allowed_range,
                        [&](int j) { return frame_candidates[j]; });
}

void FixStep3(const double* f0_step2, int f0_length, const double* const* f0_candidates, int number_of_candidates,
              double allowed_range, const int* negative_index, int negative_count, double* f0_step3) {
  std::copy(f0_step2, f0_step2 + f0_length, f0_step3);
  // Each walk reads the frames just written and may run on into the next section.
  for (int k = 0; k < negative_count; ++k) {
    const int limit = k < negative_count - 1 ? negative_index[k + 1] : f0_length - 1;
    for (int j = negative_index[k]; j < limit; ++j) {
      f0_step3[j + 1] =
          SelectBestF0(f0_step3[j], f0_step3[j - 1], f0_candidates, number_of_candidates, j + 1, allowed_range);
      if (f0_step3[j + 1] == 0.0) break;
    }
  }
}

void FixStep4(const double* f0_step3, int f0_length, const double* const* f0_candidates, int number_of_candidates,
              double allowed_range, const int* positive_index, int positive_count, double* f0_step4) {
  std::copy(f0_step3, f0_step3 + f0_length, f0_step4);
  // Frame 0 is never written: the first section is extended down to frame 1 at most.
  for (int k = positive_count - 1; k >= 0; --k) {
    const int limit = k > 0 ? positive_index[k - 1] : 1;
    for (int j = positive_index[k]; j > limit; --j) {
      f0_step4[j - 1] =
          SelectBestF0(f0_step4[j], f0_step4[j + 1], f0_candidates, number_of_candidates, j - 1, allowed_range);
      if (f0_step4[j - 1] == 0.0) break;
    }
  }
}

}  // namespace Korvel::dio_internal
