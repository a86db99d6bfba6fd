// Numbers in error messages, written so that they read back to the same value.
#ifndef KORVEL_COMMON_TEXT_H
#define KORVEL_COMMON_TEXT_H

#include <cstdio>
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

}  // namespace Korvel

#endif
