// A program built against the installed Debian packages with pkg-config: it reads raw 16-bit
// little-endian mono samples and prints their F0 contour through the shared library, in the layout
// and number format of `korvel f0` (tsv), so that the two outputs can be compared byte for byte.
//
//   package_consumer SAMPLES.raw RATE
#include <korvel/analysis.h>
#include <korvel/version.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace {

std::string Number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SAMPLES.raw RATE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  Korvel::Analysis analysis(std::span<const std::int16_t>(samples), std::atoi(argv[2]));
  const std::vector<double> f0 = analysis.F0();
  std::string out = "time\tf0\n";
  for (std::size_t i = 0; i < f0.size(); ++i) {
    out += Number(static_cast<double>(i) * 5.0 / 1000.0) + '\t' + Number(f0[i]) + '\n';
  }
  std::fputs(out.c_str(), stdout);
  std::fprintf(stderr, "Korvel %s\n", Korvel::Version());
  return 0;
}
