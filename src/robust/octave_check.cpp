#include "robust/octave_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <numbers>

#include "common/fft.h"
#include "common/interruption.h"
#include "common/simd.h"

namespace Korvel::robust_internal {
namespace {

constexpr int kMultiples = 4;             // candidates: the F0 times 1, 2, 3 and 4
constexpr int kMaxCandidates = kMultiples;
constexpr double kWindowMs = 32.0;        // of the spectrum: resolves harmonics 125 Hz apart and more
constexpr double kSpectrumHopMs = 15.0;   // one spectrum serves the frames of 15 ms around its centre
constexpr double kScoreTop = 4500.0;      // Hz: the highest harmonic scored, at most kTopFraction of the rate
constexpr double kTopFraction = 0.45;
// The compressions of the power: the scored spectrum's power^0.2998, the band's (phone test) fourth
// root. Both are chains of square roots, which are exactly rounded on every platform (a general
// power's last bit depends on the maths library) and vectorise.
enum class Compression { kNearlyThreeTenths, kFourthRoot };
constexpr double kHarmonicDecay = 0.75;   // harmonic k weighs k^-0.75
constexpr double kOddTop = 1500.0;        // Hz: the odd-harmonic test reads the harmonics up to here (two at least)
constexpr double kOddRatio = 0.2;         // power at the odd harmonics over that at the even ones: the boundary
constexpr double kOddContrast = -0.5;     // mean log10 of an odd harmonic's power over its neighbours': the boundary
constexpr double kContrastLow = -2.0, kContrastHigh = 1.0;  // each harmonic's term of that mean within these
constexpr double kOddSpan = 0.5;          // each measure of the test, in log10 units, clamped to this
constexpr double kRatioWeight = 0.5;      // of the ratio's measure, in units of the level
constexpr double kContrastWeight = 1.5;   // of the neighbours' measure
constexpr double kTinyPower = 1e-30;      // keeps the logarithm of an empty bin finite
constexpr double kJumpCost = 12.0;        // per octave between neighbouring frames, in the same units
constexpr double kScoreFrameMs = 5.0;     // a frame's score counts for this much of the signal
constexpr double kPhoneRatio = 0.4;       // the signal's median of Low / Mid below it: a phone band
constexpr double kPhoneSampleMs = 100.0;  // spacing of the spectra that judge the band
constexpr std::size_t kPhoneSpectra = 256;  // at most, evenly spread over those (a long signal)
constexpr double kLowFrom = 80.0, kLowTo = 220.0;    // Hz: empty on a phone band
constexpr double kMidFrom = 350.0, kMidTo = 1000.0;  // Hz: inside any voice band
constexpr double kLevelFrom = 60.0;                  // Hz: the level is the mean magnitude above it
constexpr std::int64_t kSignalPiece = 1 << 14;       // samples of the signal read at a time

int PowerOfTwoAtLeast(int n) {
  int size = 1;
  while (size < n) size *= 2;
  return size;
}

// x^(307/1024) = x^0.2998, from x^(1/4): x^(1/4) * x^(1/32) * x^(1/64) * x^(1/512) * x^(1/1024).
double NearlyThreeTenths(double quarter) {
  const double e32 = std::sqrt(std::sqrt(std::sqrt(quarter)));
  const double e64 = std::sqrt(e32);
  const double e512 = std::sqrt(std::sqrt(std::sqrt(e64)));
  return quarter * e32 * e64 * e512 * std::sqrt(e512);
}

// magnitude[b] = power[b]^(1/4), or with nearly_three_tenths power[b]^0.2998, for b < count. Only
// square roots and products, each exactly rounded: every version of the clones gives the same bits.
KORVEL_WIDE_CLONES KORVEL_FLATTEN
void Compress(const double* power, double* magnitude, int count, bool nearly_three_tenths) {
  if (nearly_three_tenths) {
    for (int b = 0; b < count; ++b) magnitude[b] = NearlyThreeTenths(std::sqrt(std::sqrt(power[b])));
  } else {
    for (int b = 0; b < count; ++b) magnitude[b] = std::sqrt(std::sqrt(power[b]));
  }
}

// The compressed magnitude spectrum around a time: the power compressed (raised below 1, so that
// a strong formant does not outweigh the harmonics around it). Only the bins up to `top` Hz.
class FrameSpectrum {
 public:
  FrameSpectrum(int rate, double window_ms, double top, Compression compression)
      : rate_(rate),
        length_(static_cast<int>(std::lround(window_ms * 0.001 * rate))),
        size_(PowerOfTwoAtLeast(length_)),
        bins_(std::min(size_ / 2, static_cast<int>(std::ceil(top * size_ / rate)) + 1)),
        compression_(compression),
        fft_(size_),
        window_(static_cast<std::size_t>(length_)),
        magnitude_(static_cast<std::size_t>(bins_) + 1),
        power_(static_cast<std::size_t>(bins_) + 1),
        piece_(static_cast<std::size_t>(length_)) {
    for (int j = 0; j < length_; ++j)
      window_[static_cast<std::size_t>(j)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (j + 0.5) / length_);
  }


  // Whether the window around `time` lies wholly inside a signal of n samples.
  bool Within(std::int64_t n, double time) const {
    const std::int64_t first = First(time);
    return first >= 0 && first + length_ <= n;
  }

  // Of the band.
  void At(const Band& band, double time) {
    const std::int64_t n = band.length;
    const std::int64_t first = First(time);
    const std::int64_t lo = std::max<std::int64_t>(first, 0), hi = std::min<std::int64_t>(first + length_, n);
    if (lo < hi) band.Hold(lo, hi);
    for (int j = 0; j < length_; ++j) {
      const std::int64_t k = first + j;
      piece_[static_cast<std::size_t>(j)] = k >= 0 && k < n ? *band.At(k) : 0.0;
    }
    Transform();
  }

  // Of `signal`, less the window's mean: a DC offset or a hum far below the voice would otherwise leak
  // into the lowest bins, which the lowest candidates' first harmonics are scored against.
  template <typename Signal>
  void At(Signal& signal, double time) {
    signal.Window(First(time), piece_);
    double mean = 0.0;
    for (const double v : piece_) mean += v;
    mean /= length_;
    for (double& v : piece_) v -= mean;
    Transform();
  }

  // Linear between bins; 0 beyond the bins kept.
  double Magnitude(double hz) const { return Between(magnitude_, hz); }

  // The power, linear between bins; 0 beyond the bins kept.
  double Power(double hz) const { return Between(power_, hz); }

  // The mean over the bins between two frequencies.
  double Mean(double from, double to) const {
    const int a = std::max(0, static_cast<int>(std::ceil(from * size_ / rate_)));
    const int b = std::min(bins_, static_cast<int>(std::floor(to * size_ / rate_)));
    double sum = 0.0;
    for (int k = a; k <= b; ++k) sum += magnitude_[static_cast<std::size_t>(k)];
    return b >= a ? sum / (b - a + 1) : 0.0;
  }

 private:
  std::int64_t First(double time) const {
    return static_cast<std::int64_t>(std::llround(time * rate_)) - length_ / 2;
  }

  double Between(const std::vector<double>& bins, double hz) const {
    const double x = hz * bins_per_hz_;
    const auto b = static_cast<int>(x);
    if (b < 0 || b >= bins_) return 0.0;
    const double a = x - b;
    return (1.0 - a) * bins[static_cast<std::size_t>(b)] + a * bins[static_cast<std::size_t>(b) + 1];
  }

  void Transform() {
    double* w = fft_->waveform;
    for (int j = 0; j < size_; ++j)
      w[j] = j < length_ ? piece_[static_cast<std::size_t>(j)] * window_[static_cast<std::size_t>(j)] : 0.0;
    ExecuteInRecord(fft_.get());
    for (int b = 0; b <= bins_; ++b) {
      const double re = fft_->spectrum[b][0], im = fft_->spectrum[b][1];
      power_[static_cast<std::size_t>(b)] = re * re + im * im;
    }
    Compress(power_.data(), magnitude_.data(), bins_ + 1, compression_ == Compression::kNearlyThreeTenths);
  }

  int rate_, length_, size_, bins_;
  Compression compression_;
  double bins_per_hz_ = static_cast<double>(size_) / rate_;
  ForwardRealFFTOwner fft_;
  std::vector<double> window_, magnitude_, power_, piece_;
};

// The signal at its own rate and scale, read a piece at a time: the spectra visit it in order.
class SignalWindows {
 public:
  SignalWindows(SampleSource& source, double scale) : source_(&source), scale_(scale) {}

  // Samples first .. first + out.size() - 1, 0 outside the signal.
  void Window(std::int64_t first, std::span<double> out) {
    const std::int64_t n = source_->size();
    const auto count = static_cast<std::int64_t>(out.size());
    const std::int64_t lo = std::max<std::int64_t>(first, 0), hi = std::min<std::int64_t>(first + count, n);
    if (lo < hi && (lo < held_first_ || hi > held_first_ + static_cast<std::int64_t>(held_.size()))) {
      held_first_ = lo;
      held_.resize(static_cast<std::size_t>(std::min(std::max(kSignalPiece, hi - lo), n - lo)));
      source_->Read(held_first_, held_);
      for (double& v : held_) v *= scale_;
    }
    for (std::int64_t j = 0; j < count; ++j) {
      const std::int64_t k = first + j;
      out[static_cast<std::size_t>(j)] = k >= lo && k < hi ? held_[static_cast<std::size_t>(k - held_first_)] : 0.0;
    }
  }

 private:
  SampleSource* source_;
  double scale_;
  std::int64_t held_first_ = 0;
  std::vector<double> held_;
};

// The spectrum at the harmonics of one frame's F0, kept as the scores of f0 look them up: those of
// 2 f0 and 4 f0 read them again (k * (2 f0) and (2 k) * f0 are the same double, the product of the
// same two reals rounded once), and the odd-harmonic test of 2 f0 reads the same powers as that of f0.
struct Harmonics {
  double f0 = 0.0;
  std::vector<double> magnitude, power, log_power;  // of harmonics 0, 1, ...: as they are filled
  void Reset(double f) {
    f0 = f;
    magnitude.assign(1, 0.0);
    power.assign(1, 0.0);
    log_power.assign(1, 0.0);
  }
};

// How well the harmonics of m * f0 up to `top` explain the spectrum: at each harmonic, the magnitude
// less the mean of the magnitudes half-way to its neighbours, weighted by weight[k]. A whole fraction
// of the F0 puts half or more of its harmonics, with their weights, in the troughs between the
// voice's; a whole multiple puts its half-way points on the voice's harmonics. With m = 1 the
// magnitudes at the harmonics fill `h`, from which m = 2 and 4 read theirs.
double HarmonicScore(const FrameSpectrum& s, Harmonics& h, int m, double top, const std::vector<double>& weight) {
  const double f0 = m * h.f0;
  const bool shared = m == 2 || m == 4;
  const std::size_t kept = h.magnitude.size();
  double sum = 0.0;
  double below = s.Magnitude(0.5 * f0);  // half-way below harmonic k; each half-way point serves two
  for (std::size_t k = 1; k < weight.size() && static_cast<double>(k) * f0 <= top; ++k) {
    const double at = static_cast<double>(k) * f0;
    const double above = s.Magnitude(at + 0.5 * f0);
    const std::size_t of_f0 = k * static_cast<std::size_t>(m);
    const double on = shared && of_f0 < kept ? h.magnitude[of_f0] : s.Magnitude(at);
    if (m == 1) h.magnitude.push_back(on);
    sum += weight[k] * (on - 0.5 * (below + above));
    below = above;
  }
  return sum;
}

// Whether the odd harmonics of f0 are there, from the harmonics up to kOddTop (two at least): where
// f0 is half of a voice's F0, its odd harmonics fall between the voice's, where only the noise or a
// fainter voice puts power. Two measures, each clamped to ±kOddSpan and weighted:
//  - the power at the odd harmonics over that at the even ones (log10 of it over kOddRatio): about 1
//    for a voice's own F0, 0.05 typically for half of it in babble at 10 dB, where another voice at
//    half the F0 can put peaks there that the contrast score counts as the voice's own;
//  - the mean log10 of each odd harmonic's power over the mean of its even neighbours' (plus 0.5,
//    each term within [-2, 1]): as local, so a formant on one even harmonic (a high voice has only
//    two or three below kOddTop) does not sway it as it sways the ratio in white noise.
// Of m * f0 for m = 1 (filling h's powers) or 2 (reading them).
double OddEvidence(const FrameSpectrum& s, Harmonics& h, int m) {
  const double f0 = m * h.f0;
  const auto harmonics = static_cast<int>(std::max(kOddTop, 2.0 * f0) / f0);
  double odd = 0.0, even = 0.0, contrast = 0.0;
  int count = 0;
  double before = 0.0, last = 0.0;  // log10 of the powers of harmonics j - 2 and j - 1
  for (int j = 1; j <= harmonics + 1; ++j) {
    const std::size_t of_f0 = static_cast<std::size_t>(j) * static_cast<std::size_t>(m);
    const bool kept = m == 2 && of_f0 < h.power.size();
    const double p = kept ? h.power[of_f0] : s.Power(j * f0);
    if (j <= harmonics) (j % 2 != 0 ? odd : even) += p;
    const double log_p = kept ? h.log_power[of_f0] : std::log10(p + kTinyPower);
    if (m == 1) {
      h.power.push_back(p);
      h.log_power.push_back(log_p);
    }
    if (j % 2 == 0 && j - 1 <= harmonics) {  // harmonic j - 1 is odd: against its even neighbours
      const double neighbours = j == 2 ? log_p : 0.5 * (log_p + before);
      contrast += std::clamp(last - neighbours, kContrastLow, kContrastHigh);
      ++count;
    }
    before = last;
    last = log_p;
  }
  const double ratio = even > 0.0 ? odd / even : 1.0;
  const double by_ratio = std::clamp(std::log10(std::max(ratio, 1e-12) / kOddRatio), -kOddSpan, kOddSpan);
  const double by_contrast =
      count > 0 ? std::clamp(contrast / count - kOddContrast, -kOddSpan, kOddSpan) : 0.0;
  return kRatioWeight * by_ratio + kContrastWeight * by_contrast;
}

// Candidates of one frame: values in Hz and their scores.
struct Candidates {
  std::array<double, kMaxCandidates> value{}, score{};
  int count = 0;
  void Add(double v, double s) {
    value[static_cast<std::size_t>(count)] = v;
    score[static_cast<std::size_t>(count)] = s;
    ++count;
  }
};

// Along a run of frames, the candidates of the path with the largest total score less kJumpCost
// per octave of each step between neighbouring frames.
void BestPath(std::span<const Candidates> frames, std::span<double> f0) {
  const std::size_t n = frames.size();
  std::vector<std::array<double, kMaxCandidates>> total(n);
  std::vector<std::array<int, kMaxCandidates>> from(n);
  total[0] = frames[0].score;
  for (std::size_t k = 1; k < n; ++k) {
    const Candidates& now = frames[k];
    const Candidates& before = frames[k - 1];
    for (std::size_t m = 0; m < static_cast<std::size_t>(now.count); ++m) {
      double best = -std::numeric_limits<double>::infinity();
      int arg = 0;
      for (std::size_t q = 0; q < static_cast<std::size_t>(before.count); ++q) {
        const double v = total[k - 1][q] - kJumpCost * std::abs(std::log2(now.value[m] / before.value[q]));
        if (v > best) {
          best = v;
          arg = static_cast<int>(q);
        }
      }
      total[k][m] = best + now.score[m];
      from[k][m] = arg;
    }
  }
  std::size_t m = 0;
  for (std::size_t q = 1; q < static_cast<std::size_t>(frames[n - 1].count); ++q)
    if (total[n - 1][q] > total[n - 1][m]) m = q;
  for (std::size_t k = n; k-- > 0;) {
    f0[k] = frames[k].value[m];
    m = static_cast<std::size_t>(from[k][m]);
  }
}

// Whether the band looks like a phone channel's: over spectra kPhoneSampleMs apart at the voiced
// frames that the check scores whose window lies inside the signal, the median of the mean
// magnitude in Low over that in Mid is below kPhoneRatio. No such frame: true (nothing to check).
// Of more than kPhoneSpectra such frames, kPhoneSpectra evenly spread ones: a median of that many
// judges a channel as well, and a long signal costs no more than half a minute of speech.
bool PhoneBand(const Band& band, FrameSpectrum& spectrum, std::span<const double> times, double f0_ceil,
               const std::vector<bool>& voiced, const std::vector<double>& f0, InterruptionPoll& poll) {
  std::vector<std::size_t> sampled;
  double last = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < f0.size(); ++i) {
    if (!voiced[i] || !(f0[i] > 0.0) || 2.0 * f0[i] > f0_ceil || times[i] < last + kPhoneSampleMs * 0.001 - 1e-9)
      continue;
    // A window cut by the signal's start or end sees the cut's step, whose spectrum fills the low
    // band; a live stream's windows begin in mid-speech, so this decides there.
    if (!spectrum.Within(band.length, times[i])) continue;
    last = times[i];
    sampled.push_back(i);
  }
  const std::size_t count = std::min(sampled.size(), kPhoneSpectra);
  std::vector<double> ratios;
  for (std::size_t j = 0; j < count; ++j) {
    const double t = times[sampled[j * sampled.size() / count]];
    poll.After(2048);
    spectrum.At(band, t);
    ratios.push_back(spectrum.Mean(kLowFrom, kLowTo) / std::max(spectrum.Mean(kMidFrom, kMidTo), 1e-300));
  }
  if (ratios.empty()) return true;
  const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
  std::nth_element(ratios.begin(), middle, ratios.end());
  return *middle < kPhoneRatio;
}

}  // namespace

void CorrectOctaves(const Band& band, SampleSource& signal, int fs, double scale, std::span<const double> times,
                    double f0_ceil, const std::vector<bool>& voiced, std::vector<double>& f0,
                    const InterruptionCheck& interruption) {
  InterruptionPoll poll(interruption);
  const std::size_t n = f0.size();
  if (n == 0) return;
  const double frame_period = n > 1 ? times[1] - times[0] : kSpectrumHopMs * 0.001;
  const double hop = kSpectrumHopMs * 0.001;
  // Scores count per 5 ms of signal, so that the path weighs a jump against the same stretch of
  // evidence at any frame period.
  const double per_frame = frame_period / (kScoreFrameMs / 1000.0);

  // A phone band has no harmonics below 300 Hz to tell the F0 from its multiples (the restored
  // candidate already deals with it): the check leaves such a signal alone. The band is judged on
  // a sample of the frames that the check would score, a spectrum every kPhoneSampleMs, so that a
  // phone-band signal costs little more than that sample.
  {
    FrameSpectrum band_spectrum(band.rate, kWindowMs, kMidTo, Compression::kFourthRoot);
    if (PhoneBand(band, band_spectrum, times, f0_ceil, voiced, f0, poll)) return;
  }

  // The scores read the signal itself at its own rate, up to 4.5 kHz: a voice above 250 Hz has only
  // five to seven harmonics in the band (below 1.8 kHz), too few to tell its F0 from half of it
  // in babble, and two or three times as many up to 4.5 kHz.
  const double top = std::min(kScoreTop, kTopFraction * fs);
  SignalWindows windows(signal, scale);
  // The highest point read: half-way above the last harmonic within the top.
  FrameSpectrum spectrum(fs, kWindowMs, top + 0.5 * f0_ceil, Compression::kNearlyThreeTenths);
  std::vector<double> weight(static_cast<std::size_t>(top / 20.0) + 2, 0.0);
  for (std::size_t k = 1; k < weight.size(); ++k) weight[k] = std::pow(static_cast<double>(k), -kHarmonicDecay);

  // Per voiced frame: the candidates m * f0 up to the ceiling and their scores relative to the
  // spectrum's level; a frame whose double is above the ceiling keeps its F0 (one candidate). The
  // odd-harmonic test of f0 counts for f0 and against its multiples 2 f0 and 4 f0, that of 2 f0 for
  // f0 and 2 f0 and against 4 f0 (the odd harmonics of 2 f0 are harmonics of f0 too). One spectrum
  // serves the frames within half a hop of its centre.
  std::vector<Candidates> candidates(n);
  Harmonics harmonics;
  double centre = -std::numeric_limits<double>::infinity(), level = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!voiced[i] || !(f0[i] > 0.0)) continue;
    Candidates& c = candidates[i];
    if (2.0 * f0[i] > f0_ceil) {
      c.Add(f0[i], 0.0);
      continue;
    }
    if (times[i] > centre + 0.5 * hop + 1e-9) {
      centre = times[i] + 0.5 * std::max(0.0, hop - frame_period);
      poll.After(4096);  // about the work of a spectrum
      spectrum.At(windows, centre);
      level = spectrum.Mean(kLevelFrom, top);
    }
    if (!(level > 0.0)) {
      c.Add(f0[i], 0.0);
      continue;
    }
    harmonics.Reset(f0[i]);
    const double odd1 = OddEvidence(spectrum, harmonics, 1), odd2 = OddEvidence(spectrum, harmonics, 2);
    for (int m = 1; m <= kMultiples && m * f0[i] <= f0_ceil; ++m) {
      const double odd = m == 1 ? odd1 + odd2 : m == 2 ? odd2 - odd1 : m == 4 ? -odd1 - odd2 : 0.0;
      const double score = HarmonicScore(spectrum, harmonics, m, top, weight) / level + odd;
      c.Add(m * f0[i], score * per_frame);
    }
  }

  std::size_t i = 0;
  while (i < n) {
    if (candidates[i].count == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && candidates[j].count > 0) ++j;
    BestPath(std::span(candidates).subspan(i, j - i), std::span(f0).subspan(i, j - i));
    i = j;
  }
}

}  // namespace Korvel::robust_internal
