// Argument errors and the numbers in their messages.
#ifndef KORVEL_COMMON_TEXT_H
#define KORVEL_COMMON_TEXT_H

#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Korvel {

// Not through a string stream: a stream swallows a failed allocation, and a std::bad_alloc must
// reach the caller like any other.
template <typename T>
std::string NumberText(T value) {
  if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", static_cast<double>(value));
    return text;
  }
}

// Every argument the library refuses ends here: a std::invalid_argument whose message names the
// parameter and the range it broke, prefixed "estimator: " where an estimator is named.
[[noreturn]] inline void RefuseArgument(const std::string& message) { throw std::invalid_argument(message); }
[[noreturn]] inline void RefuseArgument(const char* estimator, const std::string& message) {
  throw std::invalid_argument(std::string(estimator) + ": " + message);
}

}  // namespace Korvel

#endif
