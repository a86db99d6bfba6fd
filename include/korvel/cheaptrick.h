// CheapTrick: the smoothed power spectral envelope of a voice signal, one envelope per frame of a
// given F0 contour.
//
// Each frame is cut out with a Hann window three F0 periods long, its power spectrum is folded about
// F0/2 below F0, averaged over bands two thirds of F0 wide, and its log is smoothed once more in the
// cepstral domain by a sinc lifter and a recovery lifter whose strength `q1` sets.
//
// Thread safety: the functions keep no state of their own. CheapTrick reseeds and draws from the
// calling thread's noise generator (see common/smoothing.h), so runs on different threads are
// independent and each is deterministic; one thread must not interleave two runs (it cannot, the
// call is synchronous).
#ifndef KORVEL_CHEAPTRICK_H
#define KORVEL_CHEAPTRICK_H

#include <korvel/export.h>
#include <korvel/interruption.h>

namespace Korvel {

/// Settings of CheapTrick. Fill with InitializeCheapTrickOption, then override fields as needed.
struct CheapTrickOption {
  double q1;        ///< strength of the recovery lifter, default -0.15; finite.
  double f0_floor;  ///< Hz, default 71; only chooses fft_size (three periods of it fit the transform).
  int fft_size;     ///< transform length, a power of two; set from fs and f0_floor by the initialiser.
};

/// The defaults of q1 and f0_floor, those InitializeCheapTrickOption sets. fft_size depends on the
/// sampling rate, so it is 0 here (CheapTrick refuses it): set it with GetFFTSizeForCheapTrick.
inline constexpr CheapTrickOption kDefaultCheapTrickOption{-0.15, 71.0, 0};

/// Sets q1 = -0.15, f0_floor = 71 (kDefaultCheapTrickOption) and fft_size =
/// GetFFTSizeForCheapTrick(fs, option).
/// Throws std::invalid_argument as GetFFTSizeForCheapTrick does.
KORVEL_API void InitializeCheapTrickOption(int fs, CheapTrickOption* option);

/// The transform length for `fs` Hz and option->f0_floor: the smallest power of two above
/// 3 * fs / f0_floor + 1 (1024 at 16 kHz, 2048 at 44.1 and 48 kHz with the 71 Hz floor).
/// Only f0_floor is read. Throws std::invalid_argument unless option is non-null, fs > 0 and
/// f0_floor is finite, positive and large enough that 3 * fs / f0_floor + 1 < 2^30.
KORVEL_API int GetFFTSizeForCheapTrick(int fs, const CheapTrickOption* option);

/// Estimates the spectral envelope of x[0 .. x_length-1] (sampled at `fs` Hz) at each of the
/// `f0_length` frames: frame i lies at temporal_positions[i] seconds with F0 f0[i] Hz. Frames whose
/// F0 is at or below 3 * fs / (fft_size - 3) Hz (unvoiced frames, 0, among them) are analysed as if
/// their F0 were 500 Hz. Row spectrogram[i] receives option->fft_size / 2 + 1 values of linear
/// power, bin k at k * fs / fft_size Hz. Frames outside the signal repeat its first or last sample.
/// Only option->fft_size and option->q1 are read.
///
/// All arrays belong to the caller; the rows must hold fft_size / 2 + 1 doubles each.
/// Two calls with the same arguments give bit-identical rows.
///
/// Throws std::invalid_argument, before writing anything, unless: fs > 0; x non-null and
/// x_length >= 1; f0_length >= 0 and, when it is positive, temporal_positions, f0, spectrogram and
/// every row non-null; option non-null with q1 finite and fft_size a power of two in 4 .. 2^30;
/// every frame placeable: temporal_positions[i] finite with |temporal_positions[i]| * fs below
/// 2^31 - 1, and f0[i] finite (NaN is no mark of an unvoiced frame; 0 is); and every analysed F0
/// (500 Hz for the frames above) is below fs / 2 - fs / fft_size Hz and has a window
/// (2 * round(1.5 * fs / F0) + 1 samples) that fits fft_size. With the default fft_size, rates
/// below 1033 Hz are therefore refused for any contour. Messages name the first offending index.
/// std::bad_alloc when memory runs out.
///
/// Cost: three transforms of fft_size points per frame.
KORVEL_API void CheapTrick(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0,
                           int f0_length, const CheapTrickOption* option, double** spectrogram);
/// The same, polling `interruption` between frames (korvel/interruption.h): throws InterruptedError
/// when it asks the call to stop, with the rows before that written.
KORVEL_API void CheapTrick(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0,
                           int f0_length, const CheapTrickOption* option, double** spectrogram,
                           const InterruptionCheck& interruption);

}  // namespace Korvel

#endif
