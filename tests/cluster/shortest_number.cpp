// Prints each argument, read as a double, the way the korvel tool prints numbers (std::to_chars,
// shortest form): the reference for the Dask helper's own number formatting.
#include <charconv>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, std::strtod(argv[i], nullptr));
    std::printf("%.*s\n", static_cast<int>(result.ptr - text), text);
  }
  return 0;
}
