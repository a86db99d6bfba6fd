#include "signal_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace Korvel::Cli {
namespace {

long long CentreSample(double seconds, int fs) { return std::llround(seconds * fs); }

}  // namespace

std::vector<double> FrameLevels(const AudioSignal& signal, const FrameGrid& grid) {
  const long long half = std::max(1LL, std::llround(kLevelWindowSeconds * signal.sample_rate / 2.0));
  const double length = static_cast<double>(2 * half + 1);
  std::vector<double> levels(grid.count);
  std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        const double scale = std::is_same_v<T, std::int16_t> ? 1.0 / 32768.0 : 1.0;
        const auto square = [&](long long k) {
          const double x = v[static_cast<std::size_t>(k)] * scale;
          return x * x;
        };
        const auto n = static_cast<long long>(v.size());
        // A running sum over the sliding window, recomputed now and then so that rounding cannot
        // drift, and wherever it has cancelled down to almost nothing (silence after loud sound).
        long long low = 0, high = 0;  // the sum covers samples [low, high)
        double sum = 0.0;
        double peak = 0.0;
        for (std::size_t i = 0; i < grid.count; ++i) {
          const long long c = CentreSample(grid.Time(i), signal.sample_rate);
          const long long from = std::clamp(c - half, 0LL, n);
          const long long to = std::clamp(c + half + 1, 0LL, n);
          if (i % 4096 == 0 || from >= high) {
            sum = 0.0;
            low = high = from;
          }
          for (; high < to; ++high) sum += square(high);
          for (; low < from; ++low) sum -= square(low);
          peak = std::max(peak, sum);
          if (sum < peak * 1e-9) {
            sum = 0.0;
            for (long long k = from; k < to; ++k) sum += square(k);
          }
          const double mean_square = std::max(0.0, sum) / length;
          levels[i] = mean_square > 0.0 ? 10.0 * std::log10(mean_square) : -INFINITY;
        }
      },
      signal.samples);
  return levels;
}

std::size_t ApplySilenceFloor(std::vector<double>& f0, const std::vector<double>& levels, double threshold_db) {
  std::size_t changed = 0;
  for (std::size_t i = 0; i < f0.size() && i < levels.size(); ++i) {
    if (f0[i] != 0.0 && levels[i] < threshold_db) {
      f0[i] = 0.0;
      ++changed;
    }
  }
  return changed;
}

TelephoneBandCheck CheckBand(const AudioSignal& signal) {
  return std::visit([&](const auto& v) { return CheckTelephoneBand(std::span(v), signal.sample_rate); },
                    signal.samples);
}

std::optional<std::string> TelephoneBandWarning(const TelephoneBandCheck& check) {
  if (!check.telephone_band) return std::nullopt;
  char levels[96];
  std::snprintf(levels, sizeof levels, "%.0f dB below 300 Hz, %.0f dB above 3.4 kHz", check.low_edge_db,
                std::max(check.high_edge_db, -999.0));
  return std::string("telephone band: little energy below 300 Hz and above 3.4 kHz (") + levels +
         "), as through a phone line: a voice below about 300 Hz has lost its fundamental there, and its F0 "
         "may read 2-3 times too high; use --robust";
}

}  // namespace Korvel::Cli
