/*
 * Checks analysis settings against the option table kF0Options and parses the K/N form of a shard.
 * Validate walks the table and has CheckRange read each value through its row, so limits and flag
 * names come from the table. Bad input ends in a UsageError that names the option.
 */
#include "settings.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "errors.h"
#include "f0_options.h"
#include "formats.h"

namespace Korvel::Cli {
namespace {

[[noreturn]] void OutOfRange(std::string_view option, double value, std::string_view range) {
  throw UsageError(std::string(option) + " " + FormatNumber(value) + " is out of range: it must be " +
                   std::string(range));
}

const F0OptionRow& OptionNamed(std::string_view name) {
  for (const F0OptionRow& row : kF0Options) {
    if (row.name == name) return row;
  }
  // A logic_error and not a UsageError: a missing name is a mistake in the table, not in the
  // user's input.
  throw std::logic_error("no F0 option " + std::string(name));
}

// Written so that NaN fails every range.
void CheckRange(const F0OptionRow& row, const AnalysisSettings& s) {
  const double value = row.get(s);
  // A row naming another option takes that option's current value as its maximum: if that is 400,
  // then 450 fails even where row.max is larger.
  const F0OptionRow* bound = row.max_option.empty() ? nullptr : &OptionNamed(row.max_option);
  const double max = bound != nullptr ? bound->get(s) : row.max;
  const bool above_min = row.min_exclusive ? value > row.min : value >= row.min;
  if (above_min && value <= max) return;
  std::string unit;
  if (!row.unit.empty()) unit.append(" ").append(row.unit);
  if (row.min_exclusive) {
    OutOfRange(row.flag, value, "greater than " + FormatNumber(row.min) + " and at most " + FormatNumber(max) + unit);
  }
  OutOfRange(row.flag, value,
             "between " + FormatNumber(row.min) + " and " + FormatNumber(max) + unit +
                 (bound != nullptr ? " (at most " + std::string(bound->flag) + ")" : ""));
}

}  // namespace

void Validate(const AnalysisSettings& s) {
  for (const F0OptionRow& row : kF0Options) {
    // Rows bounded by another option wait for the inner loop, after their bound has passed its own
    // check, so an error names the bound first.
    if (row.flag.empty() || row.type == F0OptionType::toggle || !row.max_option.empty()) continue;
    CheckRange(row, s);
    for (const F0OptionRow& bounded : kF0Options) {
      if (bounded.max_option == row.name) CheckRange(bounded, s);
    }
  }
}

Shard ParseShard(std::string_view text) {
  const auto fail = [&](std::string_view why) -> Shard {
    throw UsageError("--shard " + std::string(text) + ": " + std::string(why));
  };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail("expected K/N, for example 1/4");
  const auto parse = [](std::string_view part, std::size_t& value) {
    const auto* end = part.data() + part.size();
    const auto [ptr, ec] = std::from_chars(part.data(), end, value);
    // The whole part must be consumed: "4x", "-1" and the "4/2" of "1/4/2" fail, as does a number
    // too large for size_t.
    return !part.empty() && ec == std::errc{} && ptr == end;
  };
  Shard shard;
  if (!parse(text.substr(0, slash), shard.index) || !parse(text.substr(slash + 1), shard.count)) {
    return fail("K and N must be whole numbers, as in 1/4");
  }
  // Tested before K, so the next message does not offer a range from 1 to 0.
  if (shard.count == 0) return fail("N must be at least 1");
  if (shard.index < 1 || shard.index > shard.count) {
    return fail("K must be between 1 and N = " + std::to_string(shard.count));
  }
  return shard;
}

}  // namespace Korvel::Cli
