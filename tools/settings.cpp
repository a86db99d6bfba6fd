/*
 * Rejects analysis settings and K/N slices that a run could not use, by throwing UsageError with
 * the option, the value and what is allowed. Validation tests one field after another and stops at
 * the first failure, so later tests may rely on earlier ones. Slice parsing splits at the slash,
 * converts both halves, then checks their range. No state is kept between calls.
 */
#include "settings.h"

#include <charconv>
#include <cmath>
#include <string>

#include "errors.h"
#include "formats.h"

namespace Korvel::Cli {
namespace {

// Written so that NaN fails every range.
bool InClosedRange(double value, double low, double high) { return value >= low && value <= high; }

[[noreturn]] void OutOfRange(std::string_view option, double value, std::string_view range) {
  throw UsageError(std::string(option) + " " + FormatNumber(value) + " is out of range: it must be " +
                   std::string(range));
}

std::string Between(double low, double high, std::string_view unit) {
  return "between " + FormatNumber(low) + " and " + FormatNumber(high) + std::string(unit);
}

}  // namespace

void Validate(const AnalysisSettings& s) {
  if (!InClosedRange(s.frame_period, kMinFramePeriod, kMaxFramePeriod)) {
    OutOfRange("--frame-period", s.frame_period, Between(kMinFramePeriod, kMaxFramePeriod, " ms"));
  }
  // The ceiling goes first because it is the upper limit for the floor: with a ceiling of 800, a
  // floor of 900 is reported as outside 10 to 800.
  if (!InClosedRange(s.f0_ceil, kMinF0Floor, kMaxF0Ceil)) {
    OutOfRange("--f0-ceil", s.f0_ceil, Between(kMinF0Floor, kMaxF0Ceil, " Hz"));
  }
  if (!InClosedRange(s.f0_floor, kMinF0Floor, s.f0_ceil)) {
    OutOfRange("--f0-floor", s.f0_floor, Between(kMinF0Floor, s.f0_ceil, " Hz (at most --f0-ceil)"));
  }
  if (s.speed < kMinSpeed || s.speed > kMaxSpeed) {
    OutOfRange("--speed", s.speed, Between(kMinSpeed, kMaxSpeed, ""));
  }
  // Zero is excluded but 1 is allowed; the negated form also makes NaN fail.
  if (!(s.allowed_range > 0.0 && s.allowed_range <= 1.0)) {
    OutOfRange("--allowed-range", s.allowed_range, "greater than 0 and at most 1");
  }
}

Shard ParseShard(std::string_view text) {
  const auto fail = [&](std::string_view why) -> Shard {
    throw UsageError("--shard " + std::string(text) + ": " + std::string(why));
  };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail("expected K/N, for example 1/4");
  // from_chars stops at the first character that is not a digit, so ptr must reach the end:
  // "1/4/2" leaves "4/2" as the second half and fails there. A minus sign or a value too large for
  // size_t fails too.
  const auto parse = [](std::string_view part, std::size_t& value) {
    const auto* end = part.data() + part.size();
    const auto [ptr, ec] = std::from_chars(part.data(), end, value);
    return !part.empty() && ec == std::errc{} && ptr == end;
  };
  Shard shard;
  if (!parse(text.substr(0, slash), shard.index) || !parse(text.substr(slash + 1), shard.count)) {
    return fail("K and N must be whole numbers, as in 1/4");
  }
  // Contains divides by count, so zero must never get through.
  if (shard.count == 0) return fail("N must be at least 1");
  if (shard.index < 1 || shard.index > shard.count) {
    return fail("K must be between 1 and N = " + std::to_string(shard.count));
  }
  return shard;
}

}  // namespace Korvel::Cli
