// Korvel::CheckTelephoneBand: whether a recording came through a telephone-like channel, told by the
// channel's band edges (little below about 300 Hz, little above about 3.4 kHz), not by the voice.
// Through such a channel a voice below about 300 Hz loses its fundamental and lowest harmonics, and
// the default F0 reads one of the harmonics left instead.
#ifndef KORVEL_BAND_CHECK_H
#define KORVEL_BAND_CHECK_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "korvel/band_check.h needs C++20 (std::span): compile with -std=c++20 or later"
#endif

#include <korvel/export.h>

#include <cstdint>
#include <span>

namespace Korvel {

/// What CheckTelephoneBand measured. The levels are mean power per hertz of one band relative to
/// another, in dB, over the speech-active windows; NaN where there was nothing to measure (a signal
/// shorter than one window, a rate below 7.6 kHz, or no active window).
struct TelephoneBandCheck {
  /// 60-200 Hz against 350-700 Hz, just inside the band: how far the spectrum drops below 300 Hz.
  double low_edge_db;
  /// Above the band against 2.6-3.25 kHz, just inside it. "Above" is 3.7-7 kHz where the rate
  /// reaches that far (at most to 0.9 of Nyquist); at rates below 10 kHz, whose Nyquist lies close to
  /// the band, 3.55 kHz to 0.95 of Nyquist.
  double high_edge_db;
  /// 350-700 Hz and 2.6-3.25 kHz against the whole band of 300-3400 Hz: whether the signal has
  /// content on the inner side of each edge at all, without which an edge cannot be seen.
  double low_side_db;
  double high_side_db;
  /// How many windows were measured (the speech-active ones among those looked at).
  int windows;
  /// Both edges are there: low_edge_db <= kTelephoneLowEdgeDb, high_edge_db <= the threshold for
  /// the rate, and both sides have content (at least kTelephoneLowSideDb, kTelephoneHighSideDb).
  bool telephone_band;
};

inline constexpr double kTelephoneLowEdgeDb = -8.0;
inline constexpr double kTelephoneHighEdgeDb = -25.0;        ///< at rates of 10 kHz and more
inline constexpr double kTelephoneHighEdgeNarrowDb = -18.0;  ///< below 10 kHz (8 kHz files)
inline constexpr double kTelephoneLowSideDb = -15.0;
inline constexpr double kTelephoneHighSideDb = -35.0;

/// Looks at up to 300 windows of about 40 ms (Blackman, a power-of-two length), spread evenly over
/// the signal sampled at `fs` Hz at least two window lengths apart; keeps those whose power in
/// 300-3400 Hz is within 30 dB of the loudest tenth (the speech-active ones), and compares the band
/// edges of their mean spectrum. Where the quietest tenth of the windows lies at least 10 dB below
/// the active ones in that band (pauses), and the band above the channel is steady over the active
/// windows (as hiss is, and speech is not), their mean levels are taken as a noise floor and
/// subtracted from each band first, so that hiss added after the channel does not hide its edges.
/// The cost is a few per cent of an F0 estimate and does not grow with the signal's length past
/// about 38 s at 16 kHz. Only ratios of power matter, so the samples are used at any scale.
/// Deterministic.
/// Throws std::invalid_argument if fs <= 0; std::bad_alloc when memory runs out.
/// Thread safety: keeps no state; any number of calls may run at once.
KORVEL_API TelephoneBandCheck CheckTelephoneBand(std::span<const double> x, int fs);
KORVEL_API TelephoneBandCheck CheckTelephoneBand(std::span<const float> x, int fs);
KORVEL_API TelephoneBandCheck CheckTelephoneBand(std::span<const std::int16_t> x, int fs);

class SampleSource;
/// The same over a signal read in pieces (korvel/f0_stream.h): only the windows looked at are read,
/// and the verdict and levels are those of the samples in memory.
KORVEL_API TelephoneBandCheck CheckTelephoneBand(SampleSource& source, int fs);

}  // namespace Korvel

#endif
