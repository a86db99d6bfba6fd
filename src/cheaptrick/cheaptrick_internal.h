// Internals of the spectral envelope estimator, shared with its tests.
#ifndef KORVEL_CHEAPTRICK_CHEAPTRICK_INTERNAL_H
#define KORVEL_CHEAPTRICK_CHEAPTRICK_INTERNAL_H

#include <vector>

#include "common/fft.h"
#include "common/interruption.h"

namespace Korvel::cheaptrick_internal {

// F0 given to frames at or below the effective floor (unvoiced frames among them).
inline constexpr double kDefaultF0 = 500.0;

// 3 * fs / (fft_size - 3): the F0 at or below which a frame is analysed at kDefaultF0. It keeps
// the three-period window at least three samples shorter than the transform.
double GetEffectiveF0Floor(int fs, int fft_size);

// The F0 at which a frame of contour value `f0` is analysed.
double GetAnalysedF0(double f0, double effective_f0_floor);

// Half the window length, round(1.5 * fs / current_f0): the window has 2h + 1 samples.
int GetHalfWindowLength(int fs, double current_f0);

// Offsets -h..h, sample indexes clamped to the signal and the Hann window of unit energy, each
// 2 * half_window_length + 1 long, for the frame centred on the sample nearest current_position.
void SetParametersForGetWindowedWaveform(int half_window_length, int x_length, double current_position, int fs,
                                         double current_f0, int* base_index, int* safe_index, double* window);

// The windowed segment, with 1e-12 noise per sample and its window-weighted mean removed, into the
// first 2h + 1 values of the record's waveform. Draws 2h + 1 noise values.
// x[0] is sample x_first of the signal of x_length samples: x holds at least the samples the window
// reads (all of the signal when x_first is 0 and x holds x_length samples).
void GetWindowedWaveform(const double* x, int x_length, int fs, double current_f0, double current_position,
                         const ForwardRealFFT* forward_real_fft, int x_first = 0);

// Power spectrum of the windowed segment (zero-padded past its window), folded about f0 / 2 below
// f0, into waveform[0 .. fft_size/2].
void GetPowerSpectrum(int fs, double f0, int fft_size, const ForwardRealFFT* forward_real_fft);

// output[k] = input[k] + |randn()| * 2^-52 for k = 0 .. fft_size/2; output may alias input.
void AddInfinitesimalNoise(const double* input_spectrum, int fft_size, double* output_spectrum);

// From the power spectrum in the forward record's waveform to the envelope: the log spectrum
// liftered by the sinc smoothing lifter and the q1 recovery lifter, exponentiated.
void SmoothingWithRecovery(double f0, int fs, int fft_size, double q1, const ForwardRealFFT* forward_real_fft,
                           const InverseRealFFT* inverse_real_fft, double* spectral_envelope);

// One frame: spectral_envelope[0 .. fft_size/2]. x and x_first as for GetWindowedWaveform.
void CheapTrickGeneralBody(const double* x, int x_length, int fs, double current_f0, int fft_size,
                           double current_position, double q1, const ForwardRealFFT* forward_real_fft,
                           const InverseRealFFT* inverse_real_fft, double* spectral_envelope, int x_first = 0);

// At most this many samples on either side of a frame's centre sample are read for it: every
// window the argument checks let through fits the transform.
inline int GetReach(int fft_size) { return fft_size / 2; }

// What a run keeps from frame to frame: the transform records and the envelope buffer. The noise
// is the caller's concern (the whole-signal call reseeds the thread's generator, a stream carries
// its own).
struct CheapTrickRun {
  CheapTrickRun(int fs, int fft_size, double q1);
  int fs;
  int fft_size;
  double q1;
  double effective_f0_floor;
  std::vector<double> spectral_envelope;
  ForwardRealFFTOwner forward_real_fft;
  InverseRealFFTOwner inverse_real_fft;
};

// Frames first .. last - 1 of the contour, in order, into rows[0 .. last - first - 1] (each
// fft_size / 2 + 1 values); x and x_first as for GetWindowedWaveform, covering every window of
// those frames.
void CheapTrickFrames(CheapTrickRun& run, const double* x, int x_length, int x_first, const double* temporal_positions,
                      const double* f0, int first, int last, double* const* rows, InterruptionPoll& poll);

}  // namespace Korvel::cheaptrick_internal

#endif
