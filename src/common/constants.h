// Mathematical constants of the estimators, written once. The literals are the doubles nearest to
// the exact values (the same as std::numbers gives); the formulas use them as written in
// docs/algorithm.md, so that products like kTwoPi * x keep their rounding.
#ifndef KORVEL_COMMON_CONSTANTS_H
#define KORVEL_COMMON_CONSTANTS_H

#include <numbers>

namespace Korvel {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kSixPi = 18.84955592153876;
inline constexpr double kLn2 = 0.6931471805599453;

static_assert(kPi == std::numbers::pi && kTwoPi == 2.0 * std::numbers::pi && kFourPi == 4.0 * std::numbers::pi &&
              kSixPi == 6.0 * std::numbers::pi && kLn2 == std::numbers::ln2);

}  // namespace Korvel

#endif
