// D4C: the band aperiodicity of a voice signal, one row per frame of a given F0 contour.
//
// A voicing test first scores every frame with nonzero F0 by the share of its power between about
// 100 Hz and 7.9 kHz that lies below about 4 kHz; frames scoring above the threshold are analysed.
// For those, the static group delay (two centroid spectra a quarter period apart over a smoothed
// power spectrum, with its slow trend removed) is measured in coarse bands centred every 3 kHz up to
// 15 kHz; a band's value in dB says how much of its group-delay power lies outside its strongest
// components. The band values, -60 dB at 0 Hz and about 0 dB at fs/2 are interpolated over the
// output bins and returned as linear amplitude ratios in (0, 1]; 1 means fully aperiodic.
//
// Thread safety: the functions keep no state of their own. D4C reseeds and draws from the calling
// thread's noise generator (see common/smoothing.h), so runs on different threads are independent
// and each is deterministic.
#ifndef KORVEL_D4C_H
#define KORVEL_D4C_H

#include <korvel/export.h>
#include <korvel/interruption.h>

namespace Korvel {

/// Settings of D4C. Fill with InitializeD4COption, then override fields as needed.
struct D4COption {
  /// Voicing threshold, default 0.85: a frame whose voicing score (in [0, 1]) is at most this value
  /// is not analysed. Any value but NaN; 1 or more leaves every frame unanalysed.
  double threshold;
};

/// The default, the one InitializeD4COption sets.
inline constexpr D4COption kDefaultD4COption{0.85};

/// Sets threshold = 0.85 (kDefaultD4COption). Throws std::invalid_argument if option is null.
KORVEL_API void InitializeD4COption(D4COption* option);

/// Estimates the aperiodicity of x[0 .. x_length-1] (sampled at `fs` Hz) at each of the `f0_length`
/// frames: frame i lies at temporal_positions[i] seconds with F0 f0[i] Hz, 0 meaning unvoiced.
/// Row aperiodicity[i] receives fft_size / 2 + 1 values, bin k at k * fs / fft_size Hz.
/// Unvoiced frames and frames the voicing test rejects get 0.999999999999 in every bin. Analysed
/// frames get 0.001 at 0 Hz, about 0.99999999999988 at fs/2 and the interpolated band values in
/// between; frames with F0 below 47 Hz are analysed as if at 47 Hz (and tested as if at 40 Hz when
/// below 40 Hz). Below 12 kHz there is no coarse band, so analysed rows follow from the two end
/// values alone. Below 15.8 kHz the voicing test's upper band ends at fs/2 (and below 8 kHz its two
/// bands coincide, so every frame with power there scores 1). Frames outside the signal repeat its
/// first or last sample.
///
/// All arrays belong to the caller; the rows must hold fft_size / 2 + 1 doubles each.
/// Two calls with the same arguments give bit-identical rows.
///
/// Throws std::invalid_argument, before writing anything, unless: fs > 0; x non-null and
/// x_length >= 1; fft_size >= 1; f0_length >= 0 and, when it is positive, temporal_positions, f0,
/// aperiodicity and every row non-null; option non-null with a threshold that is not NaN; every
/// frame placeable: temporal_positions[i] finite with |temporal_positions[i]| * fs below 2^31 - 1,
/// and f0[i] finite (NaN is no mark of an unvoiced frame; 0 is); and every nonzero f0[i], raised to
/// 47 Hz, below fs / 2 - fs / N Hz, N being the analysis transform size (the smallest power of two
/// above 4 * fs / 47 + 1). Messages name the first offending index. std::bad_alloc when memory runs
/// out.
///
/// Cost: one transform of about 3 * fs / 40 points per voiced frame (the voicing test) and 5 + n
/// transforms of N points per analysed frame (n coarse bands, at most 5); unvoiced frames cost
/// next to nothing at any rate.
KORVEL_API void D4C(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0,
                    int f0_length, int fft_size, const D4COption* option, double** aperiodicity);
/// The same, polling `interruption` between frames (korvel/interruption.h): throws InterruptedError
/// when it asks the call to stop; rows not yet analysed then hold 0.999999999999.
KORVEL_API void D4C(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0,
                    int f0_length, int fft_size, const D4COption* option, double** aperiodicity,
                    const InterruptionCheck& interruption);

}  // namespace Korvel

#endif
