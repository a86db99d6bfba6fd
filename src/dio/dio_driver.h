// The DIO driver: argument checks, the sizes and the band list of one estimation, and the body that
// runs the stages (dio/dio_internal.h, dio/dio_blocked.h) in order. Reachable by the tests and by the
// analysis object, which checks a signal's shape with the same size derivation.
#ifndef KORVEL_DIO_DIO_DRIVER_H
#define KORVEL_DIO_DIO_DRIVER_H

#include <korvel/interruption.h>

#include <vector>

#include "dio/dio_silence.h"

namespace Korvel::dio_internal {

// The sizes one call of the estimator derives from its arguments.
struct DioSizes {
  int number_of_bands;
  int decimation_ratio;
  int y_length;      // length of the (decimated) signal that is analysed
  double actual_fs;  // its sampling rate
  // The transform size, which is also the period of the periodic signal the band filters read
  // (beyond the transform limit, only a stream reads that signal, block by block).
  long long fft_size;
  int f0_length;
};

// Frame count 1 + trunc(x_length * 1000 / fs / frame_period).
// Throws std::invalid_argument for fs <= 0, x_length < 0 or a frame_period that is not finite and
// positive; std::length_error when the count does not fit an int.
int CheckedFrameCount(int fs, int x_length, double frame_period);

// Validates the arguments of one estimation and derives its sizes; every argument check of the
// estimator happens here. Throws std::invalid_argument naming the offending parameter, or
// std::length_error when the signal is too long for the frame count or (unless
// `beyond_transform_limit`: a stream that filters block by block) for the transform size rule.
DioSizes DeriveDioSizes(int x_length, int fs, double frame_period, double f0_floor, double f0_ceil,
                        double channels_in_octave, int speed, double allowed_range,
                        bool beyond_transform_limit = false);

// The transform size rule of GetSuitableFFTSize, 2^(trunc(log2(input)) + 1), continued past its
// limit of 2^30 points (2^31, 2^32, ...) for a transform input of `transform_input` >= 1 points.
long long ContinuedTransformSize(double transform_input);

// Boundary frequency of band `band`: f0_floor * 2^((band + 1) / channels_in_octave).
double BoundaryF0(double f0_floor, double channels_in_octave, int band);
// Boundary frequencies f0_floor * 2^((i + 1) / channels_in_octave), i = 0 .. number_of_bands-1.
std::vector<double> BoundaryF0List(double f0_floor, double channels_in_octave, int number_of_bands);

// The shortest constant stretch that holds the whole support of a sample of some band.
int ShortestQuietStretch(double actual_fs, const std::vector<double>& boundary_f0_list);

// The exactly constant stretches of the analysed signal (source_length samples, surveyed into
// `runs`), where the band signals are zero in exact arithmetic. None when the low-cut filter does
// not fit the transform (then a constant is not removed) or a sample is not finite (then every
// band is NaN).
std::vector<SampleRange> StretchesOfSilence(int source_length, const DioSizes& sizes, double mean, bool finite,
                                            const ConstantRunFinder& runs, int shortest);

// Writes the frame times and the contour; contours of at most VoiceRangeMinimum frames are all
// unvoiced and written without running the stages. Polls `interruption` between blocks or bands.
void DioGeneralBody(const double* x, int x_length, int fs, double frame_period, double f0_floor, double f0_ceil,
                    double channels_in_octave, int speed, double allowed_range, double* temporal_positions, double* f0,
                    const InterruptionCheck& interruption = {});

}  // namespace Korvel::dio_internal

#endif
