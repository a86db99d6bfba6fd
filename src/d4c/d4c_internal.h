// Internals of the aperiodicity estimator, shared by its translation units and its tests.
#ifndef KORVEL_D4C_D4C_INTERNAL_H
#define KORVEL_D4C_D4C_INTERNAL_H

#include <vector>

#include "common/fft.h"
#include "common/interruption.h"

namespace Korvel::d4c_internal {

// Value of every bin of a frame that is not analysed.
inline constexpr double kUnanalysedAperiodicity = 0.999999999999;
// Band values in dB fixed at 0 Hz and at fs/2.
inline constexpr double kLowestAperiodicityDb = -60.0;
inline constexpr double kHighestAperiodicityDb = -0.000000000001;
// Lowest F0 of the per-frame estimate and of the voicing test.
inline constexpr double kAnalysisF0Floor = 47.0;
inline constexpr double kVoicingF0Floor = 40.0;

// Sizes derived from the sampling rate alone.
// Analysis transform size N: the smallest power of two above 4 * fs / 47 + 1.
int GetAnalysisFFTSize(int fs);
// Number of coarse bands n (centred at 3, 6, .. 15 kHz, each at least 3 kHz below fs/2).
int GetNumberOfAperiodicities(int fs);
// Length L of the Nuttall window of the coarse bands: 2 * trunc(3000 * N / fs) + 1.
int GetCoarseWindowLength(int fs, int fft_size);
// Centre bin of coarse band b (1-based).
int GetCoarseBandCentre(int band, int fs, int fft_size);
// B: every band leaves out its B + 1 strongest group-delay components.
int GetNumberOfStrongestBins(int fft_size, int window_length);

// The voicing test's transform size M (the smallest power of two above 3 * fs / 40 + 1) and the first
// bins at or above 100 Hz, 4000 Hz and 7900 Hz. The boundaries are as computed; below 15.8 kHz they
// may lie above M/2, where D4CLoveTrainSub stops its sums.
struct LoveTrainSizes {
  int fft_size;
  int boundary0;
  int boundary1;
  int boundary2;
};
LoveTrainSizes GetLoveTrainSizes(int fs);

// 0, 3000, .. n * 3000 Hz, then fs / 2: the frequencies of the n + 2 band values.
std::vector<double> GetCoarseFrequencyAxis(int fs, int number_of_aperiodicities);
// k * fs / fft_size for k = 0 .. fft_size / 2: the frequencies of the output bins.
std::vector<double> GetFrequencyAxis(int fs, int fft_size);

// Every value of every row to kUnanalysedAperiodicity.
void InitializeAperiodicity(int f0_length, int fft_size, double** aperiodicity);

// Offsets -h..h, sample indexes clamped to the signal, and the window (type 1 Hann, any other type
// Blackman) spanning window_length_ratio periods of current_f0; each 2 * half_window_length + 1 long.
void SetParametersForGetWindowedWaveform(int half_window_length, int x_length, double current_position, int fs,
                                         double current_f0, int window_type, double window_length_ratio,
                                         int* base_index, int* safe_index, double* window);

// The windowed stretch with 1e-12 noise per sample and its window-weighted mean removed, into
// waveform[0 .. 2h], h = round(fs * window_length_ratio / current_f0 / 2). Draws 2h + 1 noise values.
// Here and in every routine below that reads the signal: x[0] is sample x_first of the signal of
// x_length samples, and x holds at least the samples the routine reads (all of the signal when
// x_first is 0 and x holds x_length samples).
void GetWindowedWaveform(const double* x, int x_length, int fs, double current_f0, double current_position,
                         int window_type, double window_length_ratio, double* waveform, int x_first = 0);

// Voicing score of one frame: the power in bins boundary0 + 1 .. boundary1 over that in
// boundary0 + 1 .. boundary2, both ranges ending at fft_size/2 at the latest. A frame with no power
// in the second range scores 0.
double D4CLoveTrainSub(const double* x, int fs, int x_length, double current_f0, double current_position, int fft_size,
                       int boundary0, int boundary1, int boundary2, const ForwardRealFFT* forward_real_fft,
                       int x_first = 0);

// One voicing score per frame into aperiodicity0 (0 for frames with F0 0). The transform is set up
// at the first frame that needs it; `poll`, if given, hears of every frame.
void D4CLoveTrain(const double* x, int fs, int x_length, const double* f0, int f0_length,
                  const double* temporal_positions, double* aperiodicity0, InterruptionPoll* poll = nullptr);

// What the voicing test keeps from frame to frame.
struct LoveTrainRun {
  explicit LoveTrainRun(int fs);
  int fs;
  LoveTrainSizes sizes;
  ForwardRealFFTOwner forward_real_fft;  // set up at the first voiced frame
};

// The voicing scores of frames first .. last - 1 into aperiodicity0[first .. last - 1].
void D4CLoveTrainFrames(LoveTrainRun& run, const double* x, int x_length, int x_first, const double* f0,
                        const double* temporal_positions, int first, int last, double* aperiodicity0,
                        InterruptionPoll* poll);

// Centroid spectrum of the unit-energy Blackman stretch (four periods) at current_position.
void GetCentroid(const double* x, int x_length, int fs, double current_f0, int fft_size, double current_position,
                 const ForwardRealFFT* forward_real_fft, double* centroid, int x_first = 0);

// Sum of the centroids a quarter period before and after current_position, folded about f0 / 2.
void GetStaticCentroid(const double* x, int x_length, int fs, double current_f0, int fft_size, double current_position,
                       const ForwardRealFFT* forward_real_fft, double* static_centroid, int x_first = 0);

// Power spectrum of the Hann stretch (four periods), folded about f0 / 2 and averaged over f0.
void GetSmoothedPowerSpectrum(const double* x, int x_length, int fs, double current_f0, int fft_size,
                              double current_position, const ForwardRealFFT* forward_real_fft,
                              double* smoothed_power_spectrum, int x_first = 0);

// Static centroid over smoothed power (0 where the smoothed power is exactly 0), smoothed over f0 / 2,
// less its average over f0.
void GetStaticGroupDelay(const double* static_centroid, const double* smoothed_power_spectrum, int fs, double f0,
                         int fft_size, double* static_group_delay);

// One value in dB (at most 0) per coarse band into coarse_aperiodicity[0 .. n-1].
void GetCoarseAperiodicity(const double* static_group_delay, int fs, int fft_size, int number_of_aperiodicities,
                           const double* window, int window_length, const ForwardRealFFT* forward_real_fft,
                           double* coarse_aperiodicity);

// The band values of one analysed frame, offset by (current_f0 - 100) / 50 dB and limited to 0 dB.
void D4CGeneralBody(const double* x, int x_length, int fs, double current_f0, int fft_size, double current_position,
                    int number_of_aperiodicities, const double* window, int window_length,
                    const ForwardRealFFT* forward_real_fft, double* coarse_aperiodicity, int x_first = 0);

// The n + 2 values in dB interpolated over frequency_axis and turned into linear amplitude ratios;
// fft_size here is the output size.
void GetAperiodicity(const double* coarse_frequency_axis, const double* coarse_aperiodicity,
                     int number_of_aperiodicities, const double* frequency_axis, int fft_size, double* aperiodicity);

// At most this many samples on either side of a frame's centre sample are read for it, by the
// voicing test (its transform of M <= N points holds its window) or by the estimate (a window of
// at most 4 * fs / 47 + 1 < N samples, a quarter period of at most fs / 188 < N / 16 samples off the
// frame's time).
inline int GetReach(int fs) { return GetAnalysisFFTSize(fs) / 2 + GetAnalysisFFTSize(fs) / 8 + 4; }

// What the estimate keeps from frame to frame: sizes, window, axes and its transform record.
struct D4CRun {
  D4CRun(int fs, int fft_size, double threshold);
  int fs;
  int fft_size;  // of the output rows
  double threshold;
  int analysis_fft_size;
  int number_of_aperiodicities;
  int window_length;
  std::vector<double> window;
  std::vector<double> coarse_aperiodicity;  // entries 1 .. n rewritten by every analysed frame
  std::vector<double> coarse_frequency_axis;
  std::vector<double> frequency_axis;
  ForwardRealFFTOwner forward_real_fft;  // set up at the first analysed frame
};

// Rows of frames first .. last - 1 into rows[0 .. last - first - 1], every value written, from the
// frames' voicing scores aperiodicity0[first .. last - 1].
void D4CFrames(D4CRun& run, const double* x, int x_length, int x_first, const double* temporal_positions,
               const double* f0, const double* aperiodicity0, int first, int last, double* const* rows,
               InterruptionPoll& poll);

}  // namespace Korvel::d4c_internal

#endif
