#include "robust/conditioning.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Korvel::robust_internal {
namespace {

constexpr double kBandLow = 60.0;          // Hz: below any F0 searched, above hum and breath
constexpr double kBandCeiling = 2000.0;    // Hz: the harmonics that carry the F0 in noise and on the phone
constexpr double kRestoredHigh = 1000.0;   // Hz: keeps the difference tones, drops the sum tones
constexpr int kWorkingRate = 8000;         // Hz: lowest rate the band and the restored signal keep
constexpr double kQ1 = 0.5411961001461969;  // the two sections of a fourth-order Butterworth low-pass
constexpr double kQ2 = 1.3065629648763766;

double BandHighAt(int rate) { return std::min(kBandCeiling, 0.225 * rate); }

}  // namespace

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
      band_low1_(Section(BandHighAt(rate_), fs, kQ1, true)),
      band_low2_(Section(BandHighAt(rate_), fs, kQ2, true)),
      band_high_(Section(kBandLow, rate_, std::numbers::sqrt2 / 2.0, false)),
      restored_low1_(Section(kRestoredHigh, rate_, kQ1, true)),
      restored_low2_(Section(kRestoredHigh, rate_, kQ2, true)) {}

ConditionedReader::ConditionedReader(SampleSource& source, int fs, double scale, const InterruptionCheck& interruption)
    : source_(&source),
      cascade_(fs),
      scale_(scale),
      input_size_(source.size()),
      size_((input_size_ + cascade_.step() - 1) / cascade_.step()),
      poll_(interruption),
      checkpoints_(1) {}

void ConditionedReader::Read(std::int64_t first, std::int64_t count, ConditionedPiece& out) {
  if (first < 0 || count < 0 || first + count > size_) {
    throw std::out_of_range("conditioned samples outside the signal");
  }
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
  if (live_position_ <= first && live_position_ > position) {
    position = live_position_;
    state = live_;
  }
  if (position == first) {
    out.band_energy[0] = state.band_sum;
    out.restored_energy[0] = state.restored_sum;
  }
  const std::int64_t step = cascade_.step();
  while (position < end) {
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
    int phase = 0;
    cascade_.Run(input_.data(), input_.size(), scale_, state, phase,
                 [&](double band, double restored, double band_sum, double restored_sum) {
                   if (at >= first) {
                     const auto k = static_cast<std::size_t>(at - first);
                     out.band[k] = band;
                     out.restored[k] = restored;
                     out.band_energy[k + 1] = band_sum;
                     out.restored_energy[k + 1] = restored_sum;
                   } else if (at + 1 == first) {
                     out.band_energy[0] = band_sum;
                     out.restored_energy[0] = restored_sum;
                   }
                   ++at;
                 });
    poll_.After(input_end - input_first);
    position = stop;
    if (position % kCheckpoint == 0 && position / kCheckpoint == static_cast<std::int64_t>(checkpoints_.size())) {
      checkpoints_.push_back(state);
    }
  }
  live_position_ = position;
  live_ = state;
}

void RestoredSource::Read(std::int64_t first, std::span<double> out) {
  if (out.empty()) return;
  const std::int64_t begin = first * step_;
  const std::int64_t count = (static_cast<std::int64_t>(out.size()) - 1) * step_ + 1;
  reader_->Read(begin, count, piece_);
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = piece_.restored[k * static_cast<std::size_t>(step_)];
}

}  // namespace Korvel::robust_internal
