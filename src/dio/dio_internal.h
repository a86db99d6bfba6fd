// Stages of the DIO estimator, called by its driver (dio/dio_driver.h) and reachable by the tests.
// Nothing here is part of the public API, and nothing here knows the driver.
#ifndef KORVEL_DIO_DIO_INTERNAL_H
#define KORVEL_DIO_DIO_INTERNAL_H

#include <korvel/dio.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "common/fft.h"
#include "common/row_table.h"
#include "dio/dio_silence.h"

namespace Korvel {
class InterruptionPoll;
}

namespace Korvel::dio_internal {

struct DioWorkspace;

// ---- Low-cut filter and spectrum ---------------------------------------------------------------

// Writes the fft_size / 2 + 1 bins (fft_size = workspace->fft_size) of the spectrum of the decimated,
// mean-removed signal, multiplied by the spectrum of a zero-phase low-cut filter. When the transform
// is no longer than the filter, the spectrum is left unfiltered. Uses the workspace's forward record
// for the signal and the filter, as the bands later do.
void GetSpectrumForEstimation(const double* x, int x_length, int y_length, double actual_fs, int decimation_ratio,
                              fft_pair* y_spectrum, DioWorkspace* workspace);

// Unit impulse minus a normalised Hann window of N taps, centred circularly at index 0 of a buffer
// of fft_size doubles. Writes nothing when fft_size <= N.
void DesignLowCutFilter(int N, int fft_size, double* low_cut_filter);

// ---- Band filtering and event intervals --------------------------------------------------------

// The four event series of one band signal: negative-going and positive-going zero crossings,
// peaks and dips. Entry k of a series is the F0 (Hz) implied by events k and k + 1, placed at the
// midpoint of the two (s). Each array holds exactly its count of entries.
struct ZeroCrossings {
  std::vector<double> negative_interval_locations;
  std::vector<double> negative_intervals;
  int number_of_negatives = 0;
  std::vector<double> positive_interval_locations;
  std::vector<double> positive_intervals;
  int number_of_positives = 0;
  std::vector<double> peak_interval_locations;
  std::vector<double> peak_intervals;
  int number_of_peaks = 0;
  std::vector<double> dip_interval_locations;
  std::vector<double> dip_intervals;
  int number_of_dips = 0;
};

// Half the band filter's length: round(fs / boundary_f0 * 0.5), halves away from zero.
int HalfAverageLength(double fs, double boundary_f0);

// Transform records of one estimation, shared by the spectrum and by every band: each user rewrites
// what it reads, so the reuse changes no result. Both run in place (ExecuteInRecord), so the plans'
// own scratch is never touched.
struct DioWorkspace {
  explicit DioWorkspace(int fft_size);
  int fft_size;
  ForwardRealFFTOwner forward;   // waveform: the signal, the low-cut filter, then each band's window
  InverseRealFFTOwner backward;  // spectrum: each band's filtered spectrum; waveform: the band signal
  ZeroCrossings zero_crossings;
};

// The band signal: the spectrum low-passed by a Nuttall window of 4 * half_average_length points,
// transformed back and shifted by 2 * half_average_length samples. Writes the fft_size values of
// workspace->backward->waveform, of which the first y_length are the band signal.
void GetFilteredSignal(int half_average_length, const fft_pair* y_spectrum, int y_length, DioWorkspace* workspace);

// Negative-going zero crossings of filtered_signal[0 .. y_length-1] at rate fs: one location and one
// F0 estimate per pair of consecutive crossings, the outputs resized to that number, which is
// returned (0 for fewer than two crossings; fewer than two samples are not read at all).
int ZeroCrossingEngine(const double* filtered_signal, int y_length, double fs, std::vector<double>* interval_locations,
                       std::vector<double>* intervals);

// Fills all four series; uses filtered_signal as scratch.
void GetFourZeroCrossingIntervals(double* filtered_signal, int y_length, double actual_fs,
                                  ZeroCrossings* zero_crossings);

// ---- Candidates and scores ---------------------------------------------------------------------

// Half the low-cut filter's length: the filter spans -s .. s around each sample.
int LowCutHalfLength(double actual_fs);

// One candidate row and one score row (score / candidate, lower is better) per band. Band samples
// whose support lies in one of `stretches` (ConstantStretches of the prepared signal) are set to
// zero and give no candidate. `poll`, if given, hears of every band.
void GetF0CandidatesAndScores(const double* boundary_f0_list, int number_of_bands, double actual_fs, int y_length,
                              const double* temporal_positions, int f0_length, const fft_pair* y_spectrum,
                              double f0_floor, double f0_ceil, double* const* raw_f0_candidates,
                              double* const* raw_f0_scores, DioWorkspace* workspace,
                              const std::vector<SampleRange>& stretches = {}, InterruptionPoll* poll = nullptr);

// One band: raw scores and candidates (note the order of the output arrays).
void GetF0CandidateFromRawEvent(double boundary_f0, double fs, const fft_pair* y_spectrum, int y_length,
                                double f0_floor, double f0_ceil, const double* temporal_positions, int f0_length,
                                double* f0_score, double* f0_candidate, DioWorkspace* workspace,
                                const std::vector<SampleRange>& stretches = {});

void GetF0CandidateContour(const ZeroCrossings* zero_crossings, double boundary_f0, double f0_floor, double f0_ceil,
                           const double* temporal_positions, int f0_length, double* f0_candidate, double* f0_score);

// Whether a band whose four series hold these many estimates offers candidates: each needs three.
bool IsUsableBand(const int* estimate_counts);

// The candidates and raw scores of a band that offers no candidate at any frame.
void RejectBand(int f0_length, double* f0_candidate, double* f0_score);

// interpolated_f0_set: the four series (negative-going, positive-going, peaks, dips) at the frames.
void GetF0CandidateContourSub(const double* const* interpolated_f0_set, int f0_length, double f0_floor, double f0_ceil,
                              double boundary_f0, double* f0_candidate, double* f0_score);

// ---- Best contour and repair -------------------------------------------------------------------

void GetBestF0Contour(int f0_length, const double* const* f0_candidates, const double* const* f0_scores,
                      int number_of_bands, double* best_f0_contour);

// 2 * trunc(1000 / frame_period / f0_floor + 0.5) + 1, saturated at INT_MAX when it does not fit.
int VoiceRangeMinimum(double frame_period, double f0_floor);

// Writes fixed_f0_contour in full, or nothing when f0_length <= VoiceRangeMinimum.
void FixF0Contour(double frame_period, int number_of_candidates, const double* const* f0_candidates,
                  const double* best_f0_contour, int f0_length, double f0_floor, double allowed_range,
                  double* fixed_f0_contour);

void FixStep1(const double* best_f0_contour, int f0_length, int voice_range_minimum, double allowed_range,
              double* f0_step1);
void FixStep2(const double* f0_step1, int f0_length, int voice_range_minimum, double* f0_step2);
void GetNumberOfVoicedSections(const double* f0, int f0_length, int* positive_index, int* negative_index,
                               int* positive_count, int* negative_count);
double SelectBestF0(double current_f0, double past_f0, const double* const* f0_candidates, int number_of_candidates,
                    int target_index, double allowed_range);
// The same over the candidates of one frame, side by side.
double SelectBestF0(double current_f0, double past_f0, const double* frame_candidates, int number_of_candidates,
                    double allowed_range);
void FixStep3(const double* f0_step2, int f0_length, const double* const* f0_candidates, int number_of_candidates,
              double allowed_range, const int* negative_index, int negative_count, double* f0_step3);
void FixStep4(const double* f0_step3, int f0_length, const double* const* f0_candidates, int number_of_candidates,
              double allowed_range, const int* positive_index, int positive_count, double* f0_step4);

}  // namespace Korvel::dio_internal

#endif
