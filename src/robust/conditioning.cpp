#include "robust/conditioning.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "common/simd.h"

namespace Korvel::robust_internal {
namespace {

constexpr double kBandLow = 60.0;          // Hz: below any F0 searched, above hum and breath
constexpr double kBandCeiling = 2000.0;    // Hz: the harmonics that carry the F0 in noise and on the phone
constexpr double kRestoredHigh = 1000.0;   // Hz: keeps the difference tones, drops the sum tones
constexpr double kQ1 = 0.5411961001461969;  // the two sections of a fourth-order Butterworth low-pass
constexpr double kQ2 = 1.3065629648763766;

}  // namespace

double BandHigh(int rate) { return std::min(kBandCeiling, 0.225 * rate); }

Biquad Section(double fc, int fs, double q, bool low_pass) {
  const double w = 2.0 * std::numbers::pi * fc / fs;
  const double alpha = std::sin(w) / (2.0 * q);
  const double c = std::cos(w);
  const double a0 = 1.0 + alpha;
  const double b1 = low_pass ? 1.0 - c : -(1.0 + c);
  const double b0 = low_pass ? b1 / 2.0 : -b1 / 2.0;
  return {b0 / a0, b1 / a0, b0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
}

int WorkingStep(int fs) {
  int step = std::max(1, fs / kWorkingRate);
  while (fs % step != 0) --step;
  return step;
}

Cascade::Cascade(int fs)
    : step_(WorkingStep(fs)),
      rate_(fs / step_),
      band_low1_(Section(BandHigh(rate_), fs, kQ1, true)),
      band_low2_(Section(BandHigh(rate_), fs, kQ2, true)),
      band_high_(Section(kBandLow, rate_, std::numbers::sqrt2 / 2.0, false)),
      restored_low1_(Section(kRestoredHigh, rate_, kQ1, true)),
      restored_low2_(Section(kRestoredHigh, rate_, kQ2, true)) {}

#if defined(__GNUC__)
namespace {
using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
// The same, at any address of a double (the buffers are not aligned to a vector), over doubles.
using LanesAt = double __attribute__((vector_size(kLanes * sizeof(double)), aligned(sizeof(double)), may_alias));

// Biquad::Step on every lane (by reference: vectors are not passed by value across the clones).
inline void StepLanes(const Biquad& q, const Lanes& in, Lanes& s1, Lanes& s2, Lanes& out) {
  out = q.b0 * in + s1;
  s1 = q.b1 * in - q.a1 * out + s2;
  s2 = q.b2 * in - q.a2 * out;
}
}  // namespace

// In two sweeps, the band's sections and then the restored signal's, so that each sweep's states
// stay in registers; the values between them pass through memory unchanged.
KORVEL_AVX2_CLONES
void RunLanes(const Cascade& c, const double* x, std::size_t stride, std::size_t n, double scale, CascadeState* states,
              double* out, bool band_only) {
  const std::size_t step = static_cast<std::size_t>(c.step_);
  const std::size_t kept = n / step;
  auto* band_out = reinterpret_cast<LanesAt*>(out);
  auto* restored_out = reinterpret_cast<LanesAt*>(out + kLanes * kept);
  auto* band_sum_out = reinterpret_cast<LanesAt*>(out + 2 * kLanes * kept);
  auto* restored_sum_out = reinterpret_cast<LanesAt*>(out + 3 * kLanes * kept);
  {
    Lanes s0, s1, s2, s3, s4, s5, sum;
    for (int j = 0; j < kLanes; ++j) {
      s0[j] = states[j].s[0], s1[j] = states[j].s[1], s2[j] = states[j].s[2];
      s3[j] = states[j].s[3], s4[j] = states[j].s[4], s5[j] = states[j].s[5];
      sum[j] = states[j].band_sum;
    }
    // The first sample of every step is the kept one; the others only move the low-pass on.
    const auto low_pass = [&](std::size_t i, Lanes& low) {
      const Lanes in = {x[i] * scale, x[stride + i] * scale, x[2 * stride + i] * scale, x[3 * stride + i] * scale};
      Lanes low1;
      StepLanes(c.band_low1_, in, s0, s1, low1);
      StepLanes(c.band_low2_, low1, s2, s3, low);
    };
    for (std::size_t k = 0; k < kept; ++k) {
      Lanes low, band;
      low_pass(k * step, low);
      StepLanes(c.band_high_, low, s4, s5, band);
      sum = sum + band * band;
      band_out[k] = band;
      band_sum_out[k] = sum;
      for (std::size_t p = 1; p < step; ++p) low_pass(k * step + p, low);
    }
    for (int j = 0; j < kLanes; ++j) {
      states[j].s[0] = s0[j], states[j].s[1] = s1[j], states[j].s[2] = s2[j];
      states[j].s[3] = s3[j], states[j].s[4] = s4[j], states[j].s[5] = s5[j];
      states[j].band_sum = sum[j];
    }
  }
  if (band_only) return;
  {
    Lanes s6, s7, s8, s9, s10, s11, sum;
    for (int j = 0; j < kLanes; ++j) {
      s6[j] = states[j].s[6], s7[j] = states[j].s[7], s8[j] = states[j].s[8];
      s9[j] = states[j].s[9], s10[j] = states[j].s[10], s11[j] = states[j].s[11];
      sum[j] = states[j].restored_sum;
    }
    const Biquad& restored_high = c.band_high_;
    for (std::size_t k = 0; k < kept; ++k) {
      const Lanes band = band_out[k];
      const Lanes power = band * band;
      Lanes squared1, squared, restored;
      StepLanes(c.restored_low1_, power, s6, s7, squared1);
      StepLanes(c.restored_low2_, squared1, s8, s9, squared);
      StepLanes(restored_high, squared, s10, s11, restored);
      sum = sum + restored * restored;
      restored_out[k] = restored;
      restored_sum_out[k] = sum;
    }
    for (int j = 0; j < kLanes; ++j) {
      states[j].s[6] = s6[j], states[j].s[7] = s7[j], states[j].s[8] = s8[j];
      states[j].s[9] = s9[j], states[j].s[10] = s10[j], states[j].s[11] = s11[j];
      states[j].restored_sum = sum[j];
    }
  }
}
#else
void RunLanes(const Cascade& c, const double* x, std::size_t stride, std::size_t n, double scale, CascadeState* states,
              double* out, bool) {
  const std::size_t kept = n / static_cast<std::size_t>(c.step());
  for (int j = 0; j < kLanes; ++j) {
    double* o = out + j;
    std::size_t k = 0;
    int phase = 0;
    c.Run(x + j * stride, n, scale, states[j], phase, [&](double band, double restored, double bs, double rs) {
      o[kLanes * k] = band;
      o[kLanes * (kept + k)] = restored;
      o[kLanes * (2 * kept + k)] = bs;
      o[kLanes * (3 * kept + k)] = rs;
      ++k;
    });
  }
}
#endif

KORVEL_WIDE_CLONES KORVEL_FLATTEN
void RunFromKept(const Cascade& c, const double* x, std::size_t n, double scale, CascadeState& state, double* out) {
  double s[12];
  for (int k = 0; k < 12; ++k) s[k] = state.s[k];
  double band_sum = state.band_sum, restored_sum = state.restored_sum;
  const auto step = static_cast<std::size_t>(c.step_);
  const std::size_t kept = (n + step - 1) / step;
  double* band_out = out;
  double* restored_out = out + kept;
  double* band_sum_out = out + 2 * kept;
  double* restored_sum_out = out + 3 * kept;
  const auto band_at = [&](std::size_t k) {
    const std::size_t i = k * step;
    const double low = c.band_low2_.Step(c.band_low1_.Step(x[i] * scale, s[0], s[1]), s[2], s[3]);
    const double band = c.band_high_.Step(low, s[4], s[5]);
    band_sum = band_sum + band * band;
    for (std::size_t j = i + 1; j < std::min(n, i + step); ++j) {
      c.band_low2_.Step(c.band_low1_.Step(x[j] * scale, s[0], s[1]), s[2], s[3]);
    }
    band_out[k] = band;
    band_sum_out[k] = band_sum;
  };
  const Biquad& restored_high = c.band_high_;
  const auto restored_at = [&](std::size_t k) {
    const double band = band_out[k];
    const double squared = c.restored_low2_.Step(c.restored_low1_.Step(band * band, s[6], s[7]), s[8], s[9]);
    const double restored = restored_high.Step(squared, s[10], s[11]);
    restored_sum = restored_sum + restored * restored;
    restored_out[k] = restored;
    restored_sum_out[k] = restored_sum;
  };
  constexpr std::size_t kSkew = 2;
  std::size_t k = 0;
  for (; k < std::min(kSkew, kept); ++k) band_at(k);
  for (; k < kept; ++k) {
    restored_at(k - kSkew);
    band_at(k);
  }
  for (std::size_t j = kept - std::min(kSkew, kept); j < kept; ++j) restored_at(j);
  for (int j = 0; j < 12; ++j) state.s[j] = s[j];
  state.band_sum = band_sum;
  state.restored_sum = restored_sum;
}

namespace {
// out[k] = lane[kLanes * k] for k < count: one lane of interleaved output.
KORVEL_WIDE_CLONES
void CopyLane(const double* lane, std::size_t count, double* out) {
  for (std::size_t k = 0; k < count; ++k) out[k] = lane[kLanes * k];
}
}  // namespace

ConditionedReader::ConditionedReader(SampleSource& source, int fs, double scale, const InterruptionCheck& interruption,
                                     std::int64_t held_whole)
    : source_(&source),
      cascade_(fs),
      scale_(scale),
      input_size_(source.size()),
      size_((input_size_ + cascade_.step() - 1) / cascade_.step()),
      hold_whole_(size_ <= held_whole),
      poll_(interruption),
      checkpoints_(1) {}

void ConditionedReader::Read(std::int64_t first, std::int64_t count, ConditionedPiece& out, bool band_only) {
  if (first < 0 || count < 0 || first + count > size_) {
    throw std::out_of_range("conditioned samples outside the signal");
  }
  if (!hold_whole_) return Run(first, count, out, band_only);
  Whole();
  const auto from = static_cast<std::ptrdiff_t>(first), to = static_cast<std::ptrdiff_t>(first + count);
  out.first = first;
  out.band.assign(whole_.band.begin() + from, whole_.band.begin() + to);
  out.restored.assign(whole_.restored.begin() + from, whole_.restored.begin() + to);
  out.band_energy.assign(whole_.band_energy.begin() + from, whole_.band_energy.begin() + to + 1);
  out.restored_energy.assign(whole_.restored_energy.begin() + from, whole_.restored_energy.begin() + to + 1);
}

const ConditionedPiece* ConditionedReader::Whole() {
  if (!hold_whole_) return nullptr;
  if (whole_.band_energy.empty()) Run(0, size_, whole_, false);
  return &whole_;
}

void ConditionedReader::Run(std::int64_t first, std::int64_t count, ConditionedPiece& out, bool band_only) {
  const std::int64_t end = first + count;
  out.first = first;
  out.band.resize(static_cast<std::size_t>(count));
  out.restored.resize(static_cast<std::size_t>(count));
  out.band_energy.resize(static_cast<std::size_t>(count + 1));
  out.restored_energy.resize(static_cast<std::size_t>(count + 1));

  // Start from the last saved state at or before `first`, or from where the last read ended if that
  // is nearer.
  const std::int64_t saved =
      std::min(first / kCheckpoint, static_cast<std::int64_t>(checkpoints_.size()) - 1);
  std::int64_t position = saved * kCheckpoint;
  CascadeState state = checkpoints_[static_cast<std::size_t>(saved)];
  // Whether the restored sections of `state` are stale (after stretches run for the band only):
  // such a state serves band-only reads and is never saved.
  bool stale = false;
  if (live_position_ <= first && live_position_ > position && (band_only || !live_band_only_)) {
    position = live_position_;
    state = live_;
    stale = live_band_only_;
  }
  if (position == first) {
    out.band_energy[0] = state.band_sum;
    out.restored_energy[0] = state.restored_sum;
  }
  const std::int64_t step = cascade_.step();
  while (position < end) {
    if (RunSavedStretches(position, first, end, state, out, band_only)) {
      stale = stale || band_only;
      continue;
    }
    // Up to the next multiple of kCheckpoint, whose state is saved if it is new.
    const std::int64_t stop = std::min(end, (position / kCheckpoint + 1) * kCheckpoint);
    const std::int64_t input_first = position * step;
    const std::int64_t input_end = std::min(input_size_, stop * step);
    input_.resize(static_cast<std::size_t>(input_end - input_first));
    source_->Read(input_first, input_);
    std::int64_t at = position;
    if (at >= first) {
      out.band_energy[static_cast<std::size_t>(at - first)] = state.band_sum;
      out.restored_energy[static_cast<std::size_t>(at - first)] = state.restored_sum;
    }
    const std::size_t kept = (input_.size() + static_cast<std::size_t>(step) - 1) / static_cast<std::size_t>(step);
    kept_out_.resize(4 * kept);
    RunFromKept(cascade_, input_.data(), input_.size(), scale_, state, kept_out_.data());
    for (std::size_t j = 0; j < kept; ++j, ++at) {
      if (at >= first) {
        const auto k = static_cast<std::size_t>(at - first);
        out.band[k] = kept_out_[j];
        out.restored[k] = kept_out_[kept + j];
        out.band_energy[k + 1] = kept_out_[2 * kept + j];
        out.restored_energy[k + 1] = kept_out_[3 * kept + j];
      } else if (at + 1 == first) {
        out.band_energy[0] = kept_out_[2 * kept + j];
        out.restored_energy[0] = kept_out_[3 * kept + j];
      }
    }
    poll_.After(input_end - input_first);
    position = stop;
    if (!stale && position % kCheckpoint == 0 &&
        position / kCheckpoint == static_cast<std::int64_t>(checkpoints_.size())) {
      checkpoints_.push_back(state);
    }
  }
  live_position_ = position;
  live_ = state;
  live_band_only_ = stale;
}

// A rerun over two to kLanes whole stretches between saved states, side by side (a lane left over
// runs a copy of the last stretch, its output unused); false (nothing done) where position is not at
// a saved state or fewer than two such stretches reach into the piece.
bool ConditionedReader::RunSavedStretches(std::int64_t& position, std::int64_t first, std::int64_t end,
                                          CascadeState& state, ConditionedPiece& out, bool band_only) {
  if (position % kCheckpoint != 0) return false;
  const std::int64_t index = position / kCheckpoint;
  const std::int64_t step = cascade_.step();
  int count = 0;
  while (count < kLanes && position + count * kCheckpoint < end &&
         index + count + 1 < static_cast<std::int64_t>(checkpoints_.size()) &&
         (position + (count + 1) * kCheckpoint) * step <= input_size_) {
    ++count;
  }
  if (count < 2) return false;
  const auto n = static_cast<std::size_t>(kCheckpoint * step);
  input_.resize(kLanes * n);
  source_->Read(position * step, std::span<double>(input_.data(), count * n));
  CascadeState states[kLanes];
  for (int j = 0; j < kLanes; ++j) {
    const int from = std::min(j, count - 1);
    states[j] = checkpoints_[static_cast<std::size_t>(index + from)];
    if (j != from) std::copy_n(input_.begin() + from * n, n, input_.begin() + j * n);
  }
  lanes_out_.resize(static_cast<std::size_t>(4 * kLanes * kCheckpoint));
  RunLanes(cascade_, input_.data(), n, n, scale_, states, lanes_out_.data(), band_only);
  // From the lanes' interleaved output into the piece: samples first .. end - 1, sums first .. end.
  const double* o = lanes_out_.data();
  const std::size_t plane = static_cast<std::size_t>(kLanes * kCheckpoint);
  for (int j = 0; j < count; ++j) {
    const std::int64_t begin = position + j * kCheckpoint;
    const std::int64_t stop = std::min(kCheckpoint, end - begin);
    const std::int64_t sums_from = std::max<std::int64_t>(0, first - 1 - begin);
    const auto sums_at = static_cast<std::size_t>(begin + sums_from + 1 - first);
    const auto lane = [&](std::size_t m, std::int64_t from) { return o + m * plane + kLanes * from + j; };
    const auto sums = static_cast<std::size_t>(stop - sums_from);
    CopyLane(lane(2, sums_from), sums, out.band_energy.data() + sums_at);
    if (!band_only) CopyLane(lane(3, sums_from), sums, out.restored_energy.data() + sums_at);
    const std::int64_t from = std::max<std::int64_t>(0, first - begin);
    const auto at = static_cast<std::size_t>(begin + from - first);
    CopyLane(lane(0, from), static_cast<std::size_t>(stop - from), out.band.data() + at);
    if (!band_only) CopyLane(lane(1, from), static_cast<std::size_t>(stop - from), out.restored.data() + at);
  }
  poll_.After(count * static_cast<std::int64_t>(n));
  state = states[count - 1];
  position += count * kCheckpoint;
  return true;
}

void RestoredSource::Read(std::int64_t first, std::span<double> out) {
  if (const ConditionedPiece* whole = reader_->Whole()) {
    for (std::size_t k = 0; k < out.size(); ++k) {
      out[k] = whole->restored[static_cast<std::size_t>((first + static_cast<std::int64_t>(k)) * step_)];
    }
    return;
  }
  // Dio reads its input twice (a survey, then its blocks): up to held_most_ samples, the first read
  // conditions the whole signal and the second is served from memory, which saves a run of the cascade.
  if (size() <= held_most_) {
    if (whole_.empty() && size() > 0) {
      whole_.resize(static_cast<std::size_t>(size()));
      const std::int64_t piece = kAhead / step_;
      for (std::int64_t from = 0; from < size(); from += piece) {
        const std::int64_t end = std::min(size(), from + piece);
        reader_->Read(from * step_, (end - 1 - from) * step_ + 1, piece_);
        for (std::int64_t k = from; k < end; ++k) {
          whole_[static_cast<std::size_t>(k)] = piece_.restored[static_cast<std::size_t>((k - from) * step_)];
        }
      }
    }
    std::copy_n(whole_.begin() + first, out.size(), out.begin());
    return;
  }
  // Dio's blocks overlap by its filters' length and follow one another: they are served from a piece
  // read ahead, extended in long reads, so that the blocks run the cascade about once.
  const auto count = static_cast<std::int64_t>(out.size());
  const std::int64_t held_end = held_first_ + static_cast<std::int64_t>(held_.size());
  if (first < held_first_ || first + count > held_end) {
    std::int64_t from = first;
    if (first >= held_first_ && first <= held_end) {
      held_.erase(held_.begin(), held_.begin() + (first - held_first_));
      from = held_end;
    } else {
      held_.clear();
    }
    held_first_ = first;
    // To where the reader's stretches end (whole stretches can run side by side).
    const std::int64_t ahead = std::max(first + count, from + kAhead);
    const std::int64_t stretch = ConditionedReader::kCheckpoint / step_;
    const std::int64_t end = std::min(size(), (ahead + stretch - 1) / stretch * stretch);
    reader_->Read(from * step_, (end - 1 - from) * step_ + 1, piece_);
    for (std::int64_t k = from; k < end; ++k) held_.push_back(piece_.restored[static_cast<std::size_t>((k - from) * step_)]);
  }
  std::copy_n(held_.begin() + (first - held_first_), count, out.begin());
}

}  // namespace Korvel::robust_internal
