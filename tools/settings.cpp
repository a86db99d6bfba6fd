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

const F0OptionSpec& OptionNamed(std::string_view name) {
  for (const F0OptionSpec& spec : kF0Options) {
    if (spec.name == name) return spec;
  }
  throw std::logic_error("no F0 option " + std::string(name));
}

// Written so that NaN fails every range.
void CheckRange(const F0OptionSpec& spec, const AnalysisSettings& s) {
  const double value = spec.get(s);
  const F0OptionSpec* bound = spec.max_option.empty() ? nullptr : &OptionNamed(spec.max_option);
  const double max = bound != nullptr ? bound->get(s) : spec.max;
  const bool above_min = spec.min_exclusive ? value > spec.min : value >= spec.min;
  if (above_min && value <= max) return;
  const std::string unit = spec.unit.empty() ? "" : " " + std::string(spec.unit);
  if (spec.min_exclusive) {
    OutOfRange(spec.flag, value, "greater than " + FormatNumber(spec.min) + " and at most " + FormatNumber(max) + unit);
  }
  OutOfRange(spec.flag, value,
             "between " + FormatNumber(spec.min) + " and " + FormatNumber(max) + unit +
                 (bound != nullptr ? " (at most " + std::string(bound->flag) + ")" : ""));
}

}  // namespace

void Validate(const AnalysisSettings& s) {
  for (const F0OptionSpec& spec : kF0Options) {
    if (spec.flag.empty() || spec.type == F0OptionType::toggle || !spec.max_option.empty()) continue;
    CheckRange(spec, s);
    for (const F0OptionSpec& bounded : kF0Options) {
      if (bounded.max_option == spec.name) CheckRange(bounded, s);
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
    return !part.empty() && ec == std::errc{} && ptr == end;
  };
  Shard shard;
  if (!parse(text.substr(0, slash), shard.index) || !parse(text.substr(slash + 1), shard.count)) {
    return fail("K and N must be whole numbers, as in 1/4");
  }
  if (shard.count == 0) return fail("N must be at least 1");
  if (shard.index < 1 || shard.index > shard.count) {
    return fail("K must be between 1 and N = " + std::to_string(shard.count));
  }
  return shard;
}

}  // namespace Korvel::Cli
