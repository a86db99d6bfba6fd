// The bits of a double, for tests that compare results bit for bit (std::bit_cast is missing from
// the WebAssembly build's C++ library).
#ifndef KORVEL_TESTS_SUPPORT_BITS_H
#define KORVEL_TESTS_SUPPORT_BITS_H

#include <cstdint>
#include <cstring>

namespace Korvel::testing {

inline std::uint64_t Bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace Korvel::testing

#endif
