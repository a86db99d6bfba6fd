// The last-error message of the C interface, in the C interface's own terms.
#include "capi/capi_internal.h"

#include <cstddef>
#include <cstring>

namespace Korvel::capi_internal {
namespace {

// Fixed storage, so that a failure can be recorded even when memory has run out.
thread_local char last_error[512] = "";

// The C++ routines name their parameters as their own signatures do; a C caller knows the names of
// korvel.h. Settings fields keep their names (the routines write "option->q1" or "q1").
struct Rename {
  const char* from;
  const char* to;
};
constexpr Rename kRenames[] = {
    {"fs", "frequency"}, {"x_length", "length"}, {"f0_length", "frames"}, {"spectrogram", "envelope"}, {"option->", ""},
};

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The rename whose `from` starts `text` as a whole word, if any.
const Rename* RenameAt(const char* text, bool word_start) {
  if (!word_start) return nullptr;
  for (const Rename& r : kRenames) {
    const std::size_t n = std::strlen(r.from);
    if (std::strncmp(text, r.from, n) != 0) continue;
    if (r.from[n - 1] == '>' || !IsWordChar(text[n])) return &r;
  }
  return nullptr;
}

}  // namespace

int Fail(int status, const char* message) noexcept {
  std::size_t out = 0;
  const std::size_t limit = sizeof last_error - 1;
  bool word_start = true;
  for (const char* p = message; *p != '\0' && out < limit;) {
    if (const Rename* r = RenameAt(p, word_start)) {
      for (const char* q = r->to; *q != '\0' && out < limit; ++q) last_error[out++] = *q;
      p += std::strlen(r->from);
      word_start = true;
      continue;
    }
    word_start = !IsWordChar(*p);
    last_error[out++] = *p++;
  }
  last_error[out] = '\0';
  return status;
}

}  // namespace Korvel::capi_internal

extern "C" const char* korvel_last_error_message(void) noexcept { return Korvel::capi_internal::last_error; }
