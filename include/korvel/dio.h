// DIO: a raw F0 contour of a voice signal on a regular frame grid.
//
// The signal's mean is removed and components below about 50 Hz are cut; a bank of low-pass bands
// with boundaries spaced evenly on a log scale above `f0_floor` yields, per band and frame, an F0
// candidate from four kinds of event intervals (both zero crossings, peaks and dips) with a score
// for how well they agree. The best candidate per frame forms a contour that is then cleared at the
// edges and jumps, stripped of short voiced runs and extended run by run.
//
// Thread safety: Dio, GetSamplesForDIO and InitializeDioOption keep no state; calls on different
// output arrays may run on any number of threads at once.
#ifndef KORVEL_DIO_H
#define KORVEL_DIO_H

#include <korvel/export.h>
#include <korvel/interruption.h>

namespace Korvel {

/// Settings of Dio. Fill with InitializeDioOption, then override fields as needed.
struct DioOption {
  double f0_floor;            ///< Hz, default 71; lowest F0 Dio reports, base of the band list. In (0, f0_ceil].
  double f0_ceil;             ///< Hz, default 800; highest F0 Dio reports, sets the number of bands. Finite.
  double channels_in_octave;  ///< bands per octave, default 2. Finite, > 0.
  double frame_period;        ///< ms, default 5; spacing of the frames. Finite, > 0.
  int speed;                  ///< decimation factor, default 1; values outside 1..12 are clamped.
  double allowed_range;       ///< default 0.1; largest accepted relative F0 change between frames. In (0, 1].
};

/// The defaults of every field, the settings of Analysis::F0 and of F0Settings (korvel/f0_contour.h).
inline constexpr DioOption kDefaultDioOption{71.0, 800.0, 2.0, 5.0, 1, 0.1};

/// Sets every field of `*option` to its default (kDefaultDioOption: 71, 800, 2, 5, 1, 0.1); the
/// record need not be cleared first. Throws std::invalid_argument if `option` is null.
KORVEL_API void InitializeDioOption(DioOption* option);

/// Number of frames for `x_length` samples at `fs` Hz and a frame period of `frame_period` ms:
/// 1 + trunc(x_length * 1000 / fs / frame_period). Size the two output arrays of Dio with it.
/// Throws std::invalid_argument unless fs > 0, x_length >= 0 and frame_period is finite and > 0;
/// std::length_error if the count does not fit an int.
KORVEL_API int GetSamplesForDIO(int fs, int x_length, double frame_period);

/// Estimates the F0 contour of x[0 .. x_length-1] (read only; sampled at `fs` Hz).
/// Writes GetSamplesForDIO(fs, x_length, option->frame_period) values into each caller-owned array:
/// the frame times in seconds (frame i at i * frame_period / 1000) into `temporal_positions` and the
/// F0 in Hz, 0 for unvoiced frames, into `f0`. A contour too short for the repair stage (at most
/// 2 * trunc(1000 / frame_period / f0_floor + 0.5) + 1 frames, 7 with the defaults) is all zeros.
/// A signal shorter than 10 samples is analysed undecimated whatever `speed` asks for.
///
/// Throws, before writing anything:
///  - std::invalid_argument naming the parameter when an argument is outside its range: fs > 0,
///    x_length >= 0, pointers non-null (x may be null when x_length is 0), the option ranges above;
///  - std::length_error when the signal is too long for the settings: more frames than an int holds,
///    or a transform of 2^30 points or more (y_length + 4 * trunc(actual_fs / band0 / 2 + 1) must
///    stay below 2^30, so a lower f0_floor allows fewer samples);
///  - std::bad_alloc when memory runs out (nothing is leaked).
/// Non-finite samples do not raise errors; they make every band unusable.
///
/// Cost: in proportion to the frames and, for contours long enough to be repaired, to the signal
/// times the number of bands. A shorter contour (at most the repair's margin, as above: an empty
/// signal, say, at any rate) is written without analysing the signal at all.
KORVEL_API void Dio(const double* x, int x_length, int fs, const DioOption* option, double* temporal_positions,
                    double* f0);
/// The same, polling `interruption` between blocks of the signal (korvel/interruption.h): throws
/// InterruptedError when it asks the call to stop.
KORVEL_API void Dio(const double* x, int x_length, int fs, const DioOption* option, double* temporal_positions,
                    double* f0, const InterruptionCheck& interruption);

}  // namespace Korvel

#endif
