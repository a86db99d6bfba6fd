// The F0 settings the tool offers, one row each, made at configure time from tools/f0_options.json
// (the list the man page and the bindings' tests read too). The parser, the range check and the
// options record of -o files walk this table.
#ifndef KORVEL_TOOLS_F0_OPTIONS_H
#define KORVEL_TOOLS_F0_OPTIONS_H

#include <korvel/f0_contour.h>

#include <limits>
#include <span>
#include <string_view>

namespace Korvel::Cli {

enum class F0OptionType {
  number,  // any finite number
  whole,   // an int
  toggle,  // a flag without a value; giving it sets the opposite of the default
};

// One setting of F0Settings. Values pass as double: a whole number or a switch (0 or 1) converts exactly.
struct F0OptionRow {
  std::string_view name;   // the F0Settings field, and the bindings' option
  std::string_view flag;   // the tool's option; empty when the tool does not offer it
  std::string_view value;  // the value's name in the help
  F0OptionType type;
  double default_value;  // equals F0Settings{}'s (a test checks)
  double min;            // the tool's range
  double max;
  bool min_exclusive;           // above min rather than at least min
  std::string_view max_option;  // name of the option whose value bounds this one above, if any
  std::string_view unit;
  std::string_view help;
  double (*get)(const F0Settings&);
  void (*set)(F0Settings&, double);
};

inline constexpr F0OptionRow kF0Options[] = {
#include "f0_options.inc"
};

}  // namespace Korvel::Cli

#endif
