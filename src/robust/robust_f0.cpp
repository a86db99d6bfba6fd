#include "robust/robust_f0.h"

#include <korvel/dio.h>
#include <korvel/f0_stream.h>
#include <korvel/stonemask.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>

#include "common/interruption.h"
#include "common/simd.h"
#include "robust/conditioning.h"
#include "robust/octave_check.h"
#include "stonemask/stonemask_internal.h"

namespace Korvel::robust_internal {
namespace {

constexpr double kPreferDefault = 0.05;     // periodicity margin the restored candidate must win by
constexpr double kLagTolerance = 0.03;      // relative search around a candidate's period
constexpr double kRestoredCeiling = 500.0;  // Hz: higher voices keep their fundamental in a phone band
constexpr double kRestoredDiscount = 0.2;   // on the restored signal's periodicity (see RobustF0)
constexpr double kLongestGapMs = 40.0;      // holes in a voiced stretch that FillGaps may close
constexpr double kSearchLevel = 0.3;        // of the voiced level: frames loud enough for a period search
constexpr double kSearchOn = 0.3;           // discounted restored periodicity a searched period needs
constexpr double kLoneSearchOn = 0.45;      // the same, with no candidate within kNeighbourMs
constexpr double kNeighbourMs = 60.0;       // how far a searched period looks for a candidate to agree with
constexpr double kSilentLevel = 0.01;       // of the voiced level (-20 dB): below it a frame is unvoiced

// xy over a window, in four interleaved sums: a fixed order of additions that needs no long chain
// of dependent adds (the four sums are one vector's lanes; without fused multiply-adds every version
// of the clones gives the same bits).
KORVEL_AVX2_CLONES
double CrossSum(const double* x, const double* y, std::ptrdiff_t count) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  std::ptrdiff_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (int k = 0; k < 4; ++k) s[k] += x[i + k] * y[i + k];
  }
  for (; i < count; ++i) s[0] += x[i] * y[i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

struct PeriodScore {
  double periodicity = 0.0;
  double f0 = 0.0;  // of the best lag
};

// Normalised autocorrelation of the band over a window of two and a half periods (at least 20 ms:
// enough cycles to tell a voice from noise) centred on `time`, at the peak nearest the period within
// 3 % of it: climbed from the whole lag nearest the period towards the larger neighbour while the
// correlation grows. Around the period a voice's autocorrelation has one peak, so the climb finds
// the best lag of the range while it reads about half of the range's lags.
PeriodScore BestPeriod(const Band& band, double time, double f0) {
  if (!(f0 > 0.0)) return {};
  const double rate = band.rate;
  const double period = rate / f0;
  const auto low = std::max<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(std::floor(period * (1.0 - kLagTolerance))));
  const auto high = static_cast<std::ptrdiff_t>(std::ceil(period * (1.0 + kLagTolerance)));
  if (high < low) return {};
  const auto width = static_cast<std::ptrdiff_t>(std::max(2.5 * period, 0.02 * rate));
  const auto centre = static_cast<std::ptrdiff_t>(std::llround(time * rate));
  const auto n = static_cast<std::ptrdiff_t>(band.length);
  band.Hold(centre - width / 2 - high / 2 - 1, centre - width / 2 + width + high + 1);
  constexpr double kNone = -2.0;  // below any correlation: a lag outside the range or without a window
  const auto correlation = [&](std::ptrdiff_t lag) {
    if (lag < low || lag > high) return kNone;
    const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, centre - width / 2 - lag / 2);
    const std::ptrdiff_t last = std::min(n - lag, centre - width / 2 - lag / 2 + width);
    if (last <= first) return kNone;
    const double xx = band.EnergyAt(last) - band.EnergyAt(first);
    const double yy = band.EnergyAt(last + lag) - band.EnergyAt(first + lag);
    if (!(xx > 0.0 && yy > 0.0)) return kNone;
    const double xy = CrossSum(band.At(first), band.At(first + lag), last - first);
    return std::clamp(xy / std::sqrt(xx * yy), -1.0, 1.0);
  };
  std::ptrdiff_t at = std::clamp(static_cast<std::ptrdiff_t>(std::llround(period)), low, high);
  double r = correlation(at), left = correlation(at - 1), right = correlation(at + 1);
  if (right > r && right >= left) {
    while (right > r) {
      r = right, ++at;
      right = correlation(at + 1);
    }
  } else {
    while (left > r) {
      r = left, --at;
      left = correlation(at - 1);
    }
  }
  if (!(r > 0.0)) return {};
  return {r, rate / static_cast<double>(at)};
}

double PeriodicityOf(const Band& band, double time, double f0) { return BestPeriod(band, time, f0).periodicity; }

// The strongest period of the band within [f0_low, f0_high] over a window of two and a half of the
// longest periods centred on `time`: the shortest lag whose normalised autocorrelation is a local
// peak within 10 % of the best (a whole multiple of the period repeats about as well), its F0 refined
// by a parabola through the neighbouring lags.
PeriodScore SearchPeriod(const Band& band, double time, double f0_low, double f0_high) {
  const double rate = band.rate;
  const auto low = std::max<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(std::floor(rate / f0_high)));
  const auto high = static_cast<std::ptrdiff_t>(std::ceil(rate / f0_low));
  const auto width = static_cast<std::ptrdiff_t>(std::max(2.5 * rate / f0_low, 0.02 * rate));
  const auto centre = static_cast<std::ptrdiff_t>(std::llround(time * rate));
  const auto n = static_cast<std::ptrdiff_t>(band.length);
  const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, centre - width / 2 - high / 2);
  const std::ptrdiff_t last = std::min(n - high - 1, first + width);
  if (last <= first || high <= low) return {};
  band.Hold(first, last + high + 1);
  const double xx = band.EnergyAt(last) - band.EnergyAt(first);
  if (!(xx > 0.0)) return {};
  std::vector<double> r(static_cast<std::size_t>(high - low + 3), 0.0);
  for (std::ptrdiff_t lag = low - 1; lag <= high + 1; ++lag) {
    const double yy = band.EnergyAt(last + lag) - band.EnergyAt(first + lag);
    if (!(yy > 0.0)) continue;
    const double xy = CrossSum(band.At(first), band.At(first + lag), last - first);
    r[static_cast<std::size_t>(lag - low + 1)] = std::clamp(xy / std::sqrt(xx * yy), -1.0, 1.0);
  }
  double best = 0.0;
  for (std::size_t k = 1; k + 1 < r.size(); ++k) best = std::max(best, r[k]);
  if (!(best > 0.0)) return {};
  for (std::size_t k = 1; k + 1 < r.size(); ++k) {
    if (r[k] < 0.9 * best || r[k] < r[k - 1] || r[k] < r[k + 1]) continue;
    const double curvature = r[k - 1] - 2.0 * r[k] + r[k + 1];
    const double shift = curvature < 0.0 ? std::clamp(0.5 * (r[k - 1] - r[k + 1]) / curvature, -0.5, 0.5) : 0.0;
    const double lag = static_cast<double>(low - 1) + static_cast<double>(k) + shift;
    return {r[k], rate / lag};
  }
  return {};
}

// The search above, then the highest of 4, 3 and 2 times its F0 (within the ceiling) that repeats
// at least 90 % as well: a window of the longest periods favours a whole multiple of a short one.
PeriodScore SearchCandidate(const Band& restored, double time, double f0_low, double f0_high, double f0_ceil) {
  const PeriodScore s = SearchPeriod(restored, time, f0_low, f0_high);
  if (!(s.f0 > 0.0)) return {};
  for (int m = 4; m >= 2; --m) {
    if (m * s.f0 > f0_ceil) continue;
    const PeriodScore r = BestPeriod(restored, time, m * s.f0);
    if (r.periodicity >= 0.9 * s.periodicity) return r;
  }
  return s;
}

// The nearest value above 0 within `radius` frames of frame i (the earlier one of two as near), or 0.
double NearestValue(const std::vector<double>& f0, std::size_t i, std::size_t radius) {
  for (std::size_t d = 1; d <= radius; ++d) {
    if (i >= d && f0[i - d] > 0.0) return f0[i - d];
    if (i + d < f0.size() && f0[i + d] > 0.0) return f0[i + d];
  }
  return 0.0;
}

// Energy of the band over 20 ms centred on `time`.
double LevelAt(const Band& band, double time) {
  const auto n = static_cast<std::ptrdiff_t>(band.length);
  const auto half = static_cast<std::ptrdiff_t>(0.01 * band.rate);
  const auto centre = static_cast<std::ptrdiff_t>(std::llround(time * band.rate));
  const auto a = std::clamp<std::ptrdiff_t>(centre - half, 0, n);
  const auto b = std::clamp<std::ptrdiff_t>(centre + half, 0, n);
  band.Hold(a, b);
  return band.EnergyAt(b) - band.EnergyAt(a);
}

// The level of the voiced speech: the upper quartile of the levels of the frames whose candidate
// repeats well enough to start a voiced run (0 where none does).
double ReferenceLevel(const std::vector<double>& level, const std::vector<double>& f0,
                      const std::vector<double>& periodicity) {
  std::vector<double> levels;
  for (std::size_t i = 0; i < f0.size(); ++i) {
    if (f0[i] > 0.0 && periodicity[i] >= DefaultVoicing().on) levels.push_back(level[i]);
  }
  if (levels.empty()) return 0.0;
  const auto quartile = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() * 3 / 4);
  std::nth_element(levels.begin(), quartile, levels.end());
  return *quartile;
}

// Gaps without a candidate inside a voiced stretch, up to `longest` frames: the F0 interpolated
// between the neighbours, frame by frame for as long as it keeps repeating. Dio leaves such holes where a voice changes
// quickly or, on the restored signal, where the phone band leaves few harmonics; the periodicity of the band says
// whether the voice goes on through them.
void FillGaps(const Band& band, std::span<const double> times, double threshold, std::size_t longest,
              std::vector<double>& f0, std::vector<double>& periodicity) {
  const std::size_t n = f0.size();
  std::size_t i = 1;
  while (i < n) {
    if (f0[i] > 0.0 || !(f0[i - 1] > 0.0)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && !(f0[j] > 0.0)) ++j;
    if (j < n && j - i <= longest) {
      const double left = f0[i - 1], right = f0[j];
      for (std::size_t k = i; k < j; ++k) {
        const double guess = left + (right - left) * static_cast<double>(k - i + 1) / static_cast<double>(j - i + 1);
        const PeriodScore s = BestPeriod(band, times[k], guess);
        if (s.periodicity < threshold) break;
        f0[k] = guess;
        periodicity[k] = s.periodicity;
      }
    }
    i = j;
  }
}

// Runs of equal flags shorter than `frames` turned to `to` where `allowed`.
void MergeShortRuns(std::vector<bool>& flags, bool from, std::size_t frames, const std::vector<bool>& allowed,
                    bool interior_only) {
  const std::size_t n = flags.size();
  std::size_t i = 0;
  while (i < n) {
    if (flags[i] != from) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && flags[j] == from) ++j;
    const bool interior = i > 0 && j < n;
    if (j - i < frames && (interior || !interior_only)) {
      bool ok = true;
      for (std::size_t k = i; k < j; ++k) ok = ok && allowed[k];
      if (ok) {
        for (std::size_t k = i; k < j; ++k) flags[k] = !from;
      }
    }
    i = j;
  }
}

}  // namespace

double ScaleToUnitPeak(std::span<const double> x) {
  double peak = 0.0;
  for (double v : x) {
    if (std::isfinite(v)) peak = std::max(peak, std::abs(v));
  }
  if (!(peak > 0.0)) return 1.0;
  return std::ldexp(1.0, -std::ilogb(peak) - 1);
}



// One pass over the signal, sample by sample (as a stream would be processed): the cascade of
// sections runs in one loop, so that the independent recurrences of the sections overlap.
ConditionedSignal Condition(std::span<const double> x, int fs, double scale, const InterruptionCheck& interruption) {
  InterruptionPoll poll(interruption);
  const Cascade cascade(fs);
  ConditionedSignal c;
  c.rate = cascade.rate();
  const auto step = static_cast<std::size_t>(cascade.step());
  const std::size_t kept = (x.size() + step - 1) / step;
  c.band.reserve(kept);
  c.restored.reserve(kept);
  c.band_energy.reserve(kept + 1);
  c.restored_energy.reserve(kept + 1);
  c.band_energy.push_back(0.0);
  c.restored_energy.push_back(0.0);
  CascadeState state;
  int phase = 0;
  // In pieces of a whole number of steps, between which the interruption is polled.
  const std::size_t piece = 4096 * step;
  for (std::size_t first = 0; first < x.size(); first += piece) {
    poll.After(static_cast<std::int64_t>(piece));
    cascade.Run(x.data() + first, std::min(piece, x.size() - first), scale, state, phase,
                [&c](double band, double restored, double band_sum, double restored_sum) {
                  c.band.push_back(band);
                  c.band_energy.push_back(band_sum);
                  c.restored.push_back(restored);
                  c.restored_energy.push_back(restored_sum);
                });
  }
  return c;
}

Band::Band(std::vector<double> x, std::vector<double> running_energy, int sample_rate)
    : rate(sample_rate),
      samples(std::move(x)),
      energy(std::move(running_energy)),
      length(static_cast<std::int64_t>(samples.size())),
      at_(samples.data()),
      sums_(energy.data()) {}

Band::Band(ConditionedReader& reader, bool restored)
    : rate(reader.rate()), length(reader.size()), reader_(&reader), restored_(restored) {}

void Band::Hold(std::int64_t lo, std::int64_t hi) const {
  if (reader_ == nullptr) return;
  lo = std::clamp<std::int64_t>(lo, 0, length);
  hi = std::clamp<std::int64_t>(hi, lo, length);
  const std::int64_t held_end = first + static_cast<std::int64_t>(samples.size());
  if (lo >= first && hi <= held_end && !energy.empty()) return;
  if (sums_ != nullptr && reader_->holds_whole()) return;
  if (const ConditionedPiece* whole = reader_->Whole()) {
    // A signal the reader holds whole is read where the reader holds it.
    at_ = (restored_ ? whole->restored : whole->band).data();
    sums_ = (restored_ ? whole->restored_energy : whole->band_energy).data();
    first = 0;
    return;
  }
  // A piece from a little before lo (the measures of one frame reach back by different amounts) to
  // past hi. Where it overlaps the piece held, that part is kept and the rest read on from there, a
  // long stretch at once (a sweep over the frames runs the cascade about once, and in long reads the
  // reader runs several stretches side by side); a jump reads a short piece.
  constexpr std::int64_t kBack = 1024, kJump = 4096, kAhead = 16 * ConditionedReader::kCheckpoint;
  // Pieces start at a saved state of the reader, so that it runs whole stretches from there.
  constexpr std::int64_t kStretch = ConditionedReader::kCheckpoint;
  std::int64_t start = std::max<std::int64_t>(0, lo - kBack) / kStretch * kStretch;
  if (!energy.empty() && lo >= first && lo <= held_end) start = std::max(start, first);
  std::int64_t from = start, end = std::min(length, std::max(hi, start + kJump));
  if (!energy.empty() && start >= first && start < held_end) {
    samples.erase(samples.begin(), samples.begin() + (start - first));
    energy.erase(energy.begin(), energy.begin() + (start - first));
    from = held_end;
    const std::int64_t ahead = std::max(hi, held_end + kAhead);
    end = std::min(length, (ahead + kStretch - 1) / kStretch * kStretch);
  } else {
    samples.clear();
    energy.clear();
  }
  first = start;
  if (from == end && !energy.empty()) return;
  reader_->Read(from, end - from, piece_, !restored_);
  const std::vector<double>& read = restored_ ? piece_.restored : piece_.band;
  const std::vector<double>& sums = restored_ ? piece_.restored_energy : piece_.band_energy;
  samples.insert(samples.end(), read.begin(), read.end());
  energy.insert(energy.end(), sums.begin() + (energy.empty() ? 0 : 1), sums.end());
  at_ = samples.data();
  sums_ = energy.data();
}

Band::Band(std::vector<double> x, int sample_rate)
    : rate(sample_rate), samples(std::move(x)), length(static_cast<std::int64_t>(samples.size())) {
  // Filled by push_back, not resized first: no pass of zeros over a buffer the size of the signal.
  energy.reserve(samples.size() + 1);
  double sum = 0.0;
  energy.push_back(sum);
  for (const double v : samples) energy.push_back(sum = sum + v * v);
  at_ = samples.data();
  sums_ = energy.data();
}

double Periodicity(const Band& band, double time, double f0) { return PeriodicityOf(band, time, f0); }

VoicingParameters DefaultVoicing() { return {0.45, 0.3, 30.0, 0.0}; }

std::vector<bool> DecideVoicing(std::span<const double> periodicity, std::span<const double> f0, double frame_period,
                                const VoicingParameters& parameters) {
  const std::size_t n = periodicity.size();
  std::vector<bool> voiced(n, false), has_f0(n, false), everywhere(n, true);
  bool on = false;
  for (std::size_t i = 0; i < n; ++i) {
    has_f0[i] = f0[i] > 0.0;
    on = has_f0[i] && periodicity[i] >= (on ? parameters.off : parameters.on);
    voiced[i] = on;
  }
  const auto frames = [&](double ms) { return static_cast<std::size_t>(std::max(1.0, std::round(ms / frame_period))); };
  MergeShortRuns(voiced, false, frames(parameters.min_gap_ms), has_f0, true);
  MergeShortRuns(voiced, true, frames(parameters.min_voiced_ms), everywhere, false);
  return voiced;
}

namespace {

// A source times `scale` (a power of two: the product is exact).
class ScaledSource final : public SampleSource {
 public:
  ScaledSource(SampleSource& inner, double scale) : inner_(&inner), scale_(scale) {}
  std::int64_t size() const override { return inner_->size(); }
  void Read(std::int64_t first, std::span<double> out) override {
    inner_->Read(first, out);
    for (double& v : out) v *= scale_;
  }

 private:
  SampleSource* inner_;
  double scale_;
};

// Samples per piece in which the source is read for the survey.
constexpr std::int64_t kPiece = 1 << 15;

// The first f0.size() frames of the contour of `source` as a stream hands them out: frames of
// F0Contour(source's samples). Their times are those of the robust contour's frames, so they are
// not kept.
void StreamedContour(SampleSource& source, int fs, const F0Settings& settings, const InterruptionCheck& interruption,
                     std::span<double> f0) {
  F0Stream stream(source, fs, settings, interruption);
  std::vector<double> times(std::min<std::size_t>(f0.size(), 4096));
  std::size_t done = 0;
  while (done < f0.size()) {
    const std::size_t n = stream.Read(times, f0.subspan(done, std::min(times.size(), f0.size() - done)));
    if (n == 0) break;
    done += n;
  }
}

// StoneMask on the restored signal, for the frames that take its value, in frame order. The restored
// signal is low-passed at 1 kHz, so a frame whose six harmonics lie below half the rate of every
// second or fourth sample (F0 up to rate / 24 or rate / 48) is refined on those samples, with a
// workspace per step: a window of a half or a quarter of the samples for the same harmonics. What
// folds into the coarser signals from above 1 kHz is the low-pass's stopband and moves the refined
// values by about 0.2 % (median).
class RestoredRefiner {
 public:
  // Steps up to most_step (1, 2 or 4).
  RestoredRefiner(const Band& restored, int most_step) : restored_(&restored), most_step_(most_step) {
    for (int k = 0; k < kSteps; ++k) workspaces_[k].LimitGridWindows(static_cast<int>(Length(1 << k)));
  }

  // The refined F0 of the frame at `time` (0 where StoneMask leaves the frame alone).
  double Refine(double time, double f0) {
    int k = 0;
    while (k + 1 < kSteps && (2 << k) <= most_step_ && f0 <= restored_->rate / (12.0 * (2 << k))) ++k;
    const std::int64_t step = std::int64_t{1} << k;
    const int rate = restored_->rate / static_cast<int>(step);
    const std::int64_t length = Length(step);
    if (!(f0 > 40.0 && f0 <= rate / 12.0) || length <= 0) return 0.0;
    // The samples the frame's window reads, its positions clamped into the signal.
    const auto half = static_cast<std::int64_t>((rate * 1.5) / f0 + 1.0);
    const auto centre = static_cast<std::int64_t>(std::floor(time * rate));
    const std::int64_t lo = std::clamp<std::int64_t>(centre - half - 3, 0, length - 1);
    const std::int64_t hi = std::clamp<std::int64_t>(centre + half + 3, 0, length - 1);
    restored_->Hold(lo * step, hi * step + 1);
    window_.resize(static_cast<std::size_t>(hi - lo + 1));
    for (std::int64_t j = lo; j <= hi; ++j) window_[static_cast<std::size_t>(j - lo)] = *restored_->At(j * step);
    const stonemask_internal::SignalWindow x{window_.data(), lo, static_cast<int>(length)};
    return stonemask_internal::GetRefinedF0(x, rate, time, f0, &workspaces_[k]);
  }

 private:
  static constexpr int kSteps = 3;  // steps 1, 2 and 4
  std::int64_t Length(std::int64_t step) const { return (restored_->length + step - 1) / step; }

  const Band* restored_;
  int most_step_;
  std::array<stonemask_internal::StoneMaskWorkspace, kSteps> workspaces_;
  std::vector<double> window_;
};

// What the mode needs of the whole signal before it conditions it: whether every sample is finite,
// and the scale of its largest finite magnitude (as ScaleToUnitPeak).
struct SourceSurvey {
  bool finite = true;
  double scale = 1.0;
};

// The largest magnitude of x (exact in any order) and whether every sample is finite: x - x is 0
// for a finite sample and NaN otherwise. Where a sample is not finite the peak is not used, so it
// need not skip them; four independent maxima and sums keep the loop from waiting on one.
void SurveyPiece(std::span<const double> x, double peak[4], double finite_test[4]) {
  std::size_t i = 0;
  for (; i + 4 <= x.size(); i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double a = std::abs(x[i + k]);
      peak[k] = a > peak[k] ? a : peak[k];
      finite_test[k] += x[i + k] - x[i + k];
    }
  }
  for (; i < x.size(); ++i) {
    const double a = std::abs(x[i]);
    peak[0] = a > peak[0] ? a : peak[0];
    finite_test[0] += x[i] - x[i];
  }
}

SourceSurvey SurveySource(SampleSource& source, const InterruptionCheck& interruption) {
  InterruptionPoll poll(interruption);
  SourceSurvey survey;
  double peak[4] = {0.0, 0.0, 0.0, 0.0}, finite_test[4] = {0.0, 0.0, 0.0, 0.0};
  std::vector<double> piece;
  for (std::int64_t first = 0; first < source.size(); first += kPiece) {
    piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(kPiece, source.size() - first)));
    source.Read(first, piece);
    SurveyPiece(piece, peak, finite_test);
    poll.After(static_cast<std::int64_t>(piece.size()));
  }
  survey.finite = (finite_test[0] + finite_test[1]) + (finite_test[2] + finite_test[3]) == 0.0;
  const double largest = std::max(std::max(peak[0], peak[1]), std::max(peak[2], peak[3]));
  if (survey.finite && largest > 0.0) survey.scale = std::ldexp(1.0, -std::ilogb(largest) - 1);
  return survey;
}

}  // namespace

F0Track RobustF0(std::span<const double> x, int fs, const F0Settings& settings, const InterruptionCheck& interruption) {
  SpanSource source(x);
  return RobustF0(source, fs, settings, interruption);
}

F0Track RobustF0(SampleSource& source, int fs, const F0Settings& settings, const InterruptionCheck& interruption) {
  const auto frames =
      static_cast<std::size_t>(GetSamplesForDIO(fs, static_cast<int>(source.size()), settings.dio.frame_period));
  // The frame times, as the streams compute theirs; the contour's own array is made at the end.
  const auto frame_time = [&settings](std::size_t i) {
    return static_cast<double>(i) * settings.dio.frame_period / 1000.0;
  };
  F0Track track{std::vector<double>(frames), {}};
  for (std::size_t i = 0; i < frames; ++i) track.temporal_positions[i] = frame_time(i);
  // A signal with non-finite samples has no usable band: every frame is unvoiced.
  const SourceSurvey survey = SurveySource(source, interruption);
  if (!survey.finite) {
    track.f0.assign(frames, 0.0);
    return track;
  }

  // The plain contour, of the signal at a fixed scale. Both contours are read as streams: the same
  // bits as the whole-signal estimators, without a scaled copy of the signal or their buffers as
  // long as it.
  const double scale = survey.scale;
  F0Settings plain_settings = settings;
  plain_settings.robust = false;
  std::vector<double> plain(frames);
  {
    ScaledSource scaled(source, scale);
    StreamedContour(scaled, fs, plain_settings, interruption, plain);
  }

  // The restored contour. Dio runs on every fourth sample of the restored signal (2 kHz at a
  // working rate of 8 kHz), which is low-passed at 1 kHz already and carries F0s up to 500 Hz: the
  // second contour costs a fraction of the first. What folds into it from above 1 kHz is the
  // low-pass's stopband, far below the difference tones.
  // Its ceiling is 500 Hz: a higher voice keeps its fundamental inside a phone band, and the plain
  // candidate finds it. The conditioned signals are never held whole: the reader runs the cascade
  // once from the start as Dio's first pass reads it, and again from a saved state for every piece
  // read after that.
  ConditionedReader reader(source, fs, scale, interruption);
  const int rate = reader.rate();
  const double restored_ceil = std::min(settings.dio.f0_ceil, std::min(kRestoredCeiling, rate / 12.0));
  const int dio_step = rate >= kWorkingRate ? 4 : 1;
  const int refine_step = rate >= kWorkingRate ? 4 : 1;
  const int dio_rate = rate / dio_step;
  RestoredSource dio_input(reader, dio_step);
  std::vector<double> restored(frames, 0.0);
  const auto coarse_frames = static_cast<std::size_t>(
      GetSamplesForDIO(dio_rate, static_cast<int>(dio_input.size()), settings.dio.frame_period));
  const bool restored_contour = settings.dio.f0_floor < restored_ceil;
  if (restored_contour) {
    F0Settings restored_settings = plain_settings;
    restored_settings.dio.f0_ceil = restored_ceil;
    restored_settings.dio.speed = 1;
    restored_settings.refine = false;
    StreamedContour(dio_input, dio_rate, restored_settings, interruption,
                    std::span(restored).first(std::min(frames, coarse_frames)));
    dio_input.Release();
  }

  const Band band(reader, false);
  std::vector<double> chosen(frames), periodicity(frames), level(frames);
  std::vector<bool> from_restored(frames, false);
  InterruptionPoll poll(interruption);
  for (std::size_t i = 0; i < frames; ++i) {
    poll.After(1024);  // about the work of two periodicities
    const double t = track.temporal_positions[i];
    const double p_plain = PeriodicityOf(band, t, plain[i]);
    const bool same = plain[i] > 0.0 && std::abs(restored[i] - plain[i]) <= 0.05 * plain[i];
    const double p_restored = same ? p_plain : PeriodicityOf(band, t, restored[i]);
    // A restored value below a plain one by a whole multiple is the usual correction of a missing
    // fundamental and needs no margin; anything else must repeat clearly better.
    const double multiple = restored[i] > 0.0 ? std::round(plain[i] / restored[i]) : 0.0;
    const bool harmonic =
        multiple >= 2.0 && multiple <= 4.0 && std::abs(plain[i] / (multiple * restored[i]) - 1.0) <= 0.1;
    const double margin = harmonic ? 0.0 : kPreferDefault;
    from_restored[i] = plain[i] <= 0.0 ? restored[i] > 0.0 : !same && p_restored > p_plain + margin;
    chosen[i] = from_restored[i] ? restored[i] : plain[i];
    periodicity[i] = from_restored[i] ? p_restored : p_plain;
    level[i] = LevelAt(band, t);
  }
  // Frames without any candidate, as loud as speech: the strongest period of the restored signal.
  // Dio misses whole syllables of low voices on the phone band (the fundamental and its first
  // harmonics are gone), and the onsets of voices in noise.
  const Band restored_band(reader, true);
  const double reference = ReferenceLevel(level, chosen, periodicity);
  const std::vector<double> found = chosen;
  const auto radius = static_cast<std::size_t>(std::max(1.0, std::round(kNeighbourMs / settings.dio.frame_period)));
  for (std::size_t i = 0; i < std::min(frames, coarse_frames); ++i) {
    const double t = track.temporal_positions[i];
    if (chosen[i] > 0.0 || !(reference > 0.0) || level[i] < kSearchLevel * reference) continue;
    PeriodScore s = SearchCandidate(restored_band, t, settings.dio.f0_floor, restored_ceil, settings.dio.f0_ceil);
    if (!(s.periodicity - kRestoredDiscount >= kSearchOn)) continue;
    // Next to a candidate, the searched period is taken as the half or the multiple of it nearest
    // that candidate, and only within 20 % of it: the search alone often lands on a multiple of the
    // period at the onset of a high voice.
    if (const double near = NearestValue(found, i, radius); near > 0.0) {
      double guess = s.f0, distance = std::numeric_limits<double>::infinity();
      for (const double m : {0.5, 1.0, 2.0, 3.0, 4.0}) {
        const double d = std::abs(std::log(m * s.f0 / near));
        if (d < distance) {
          distance = d;
          guess = m * s.f0;
        }
      }
      if (std::abs(guess / near - 1.0) > 0.2 || guess > settings.dio.f0_ceil) continue;
      const PeriodScore r = BestPeriod(restored_band, t, guess);
      if (!(r.periodicity - kRestoredDiscount >= kSearchOn)) continue;
      s = {r.periodicity, guess};
    } else if (s.periodicity - kRestoredDiscount < kLoneSearchOn) {
      continue;  // with no candidate near, a searched period must repeat as well as one that starts a run
    }
    restored[i] = chosen[i] = s.f0;
    from_restored[i] = true;
    // Only the thresholds of DecideVoicing read a periodicity: one that starts a voiced run already
    // needs no second measure.
    const double searched = s.periodicity - kRestoredDiscount;
    periodicity[i] = searched >= DefaultVoicing().on ? searched : std::max(PeriodicityOf(band, t, s.f0), searched);
  }
  // Only the frames that take the restored value are refined on the restored signal; each frame's
  // restored periodicity follows its refinement, in the same sweep over the restored signal. A frame
  // far below the level of the voiced speech is unvoiced whatever its periodicity (see below), so
  // it gets neither.
  const bool refine = settings.refine && restored_contour;
  RestoredRefiner refiner(restored_band, refine_step);
  for (std::size_t i = 0; i < frames; ++i) {
    if (!from_restored[i] || (reference > 0.0 && level[i] < kSilentLevel * reference)) continue;
    const double t = track.temporal_positions[i];
    if (refine && i < coarse_frames) {
      chosen[i] = refiner.Refine(t, restored[i]);
      poll.After(1 + static_cast<std::int64_t>(3.0 * rate / restored[i]));
    }
    // Where a frame took the restored value, the restored signal's own periodicity counts too, less a
    // discount: with the fundamental back, it survives the jitter that decorrelates the high harmonics a
    // phone band leaves, but squaring also makes a vowel's ring-down and other voices look periodic.
    if (!(chosen[i] > 0.0) || periodicity[i] >= DefaultVoicing().on) continue;
    const double p = PeriodicityOf(restored_band, t, chosen[i]) - kRestoredDiscount;
    periodicity[i] = std::max(periodicity[i], p);
  }
  const VoicingParameters voicing = DefaultVoicing();
  const auto gap = static_cast<std::size_t>(std::max(1.0, std::round(kLongestGapMs / settings.dio.frame_period)));
  FillGaps(band, track.temporal_positions, voicing.off, gap, chosen, periodicity);
  // Frames far below the level of the voiced speech are unvoiced, however periodic: the ring-down of a
  // vowel into a pause, and faint voices behind the talker.
  if (reference > 0.0) {
    for (std::size_t i = 0; i < frames; ++i) {
      if (level[i] < kSilentLevel * reference) periodicity[i] = 0.0;
    }
  }
  const std::vector<bool> voiced = DecideVoicing(periodicity, chosen, settings.dio.frame_period, voicing);
  // The voiced frames whose F0 is a whole fraction of the voice's (the plain contour locks onto a
  // subharmonic in babble) take the multiple whose harmonics explain the spectrum best.
  CorrectOctaves(band, source, fs, scale, track.temporal_positions, settings.dio.f0_ceil, voiced, chosen, interruption);
  track.f0.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) track.f0[i] = voiced[i] ? chosen[i] : 0.0;
  return track;
}

}  // namespace Korvel::robust_internal
