// Runs the library's spectral-envelope and aperiodicity estimators on raw float64 files and writes
// their rows as raw float64, for the comparison with the independent Python reference.
//
//   spectral_dump fftsize FS F0_FLOOR
//       prints GetFFTSizeForCheapTrick(FS) for the floor F0_FLOOR.
//   spectral_dump run SIGNAL FS TIMES F0 OUT OP...
//       SIGNAL, TIMES, F0: raw native float64 arrays (TIMES and F0 of equal length).
//       Each OP runs in the given order within this one process; the rows of all OPs are written
//       one after the other into OUT:
//         ct:Q1:FFT_SIZE          CheapTrick with q1 = Q1 and the transform length FFT_SIZE
//         d4c:FFT_SIZE:THRESHOLD  D4C with output size FFT_SIZE and the voicing threshold
//       Numbers are parsed with strtod, so hexadecimal floats pass values exactly.
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<double> ReadDoubles(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() % sizeof(double) != 0) throw std::runtime_error("not a float64 file: " + path);
  std::vector<double> values(bytes.size() / sizeof(double));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

double ParseDouble(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') throw std::runtime_error("not a number: " + text);
  return value;
}

int ParseInt(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') throw std::runtime_error("not an integer: " + text);
  return static_cast<int>(value);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// Rows of `frames` x `width` values, with the row pointers the estimators take.
struct Rows {
  Rows(int frames, int width) : data(static_cast<size_t>(frames) * width), pointers(frames) {
    for (int i = 0; i < frames; ++i) pointers[i] = data.data() + static_cast<size_t>(i) * width;
  }
  std::vector<double> data;
  std::vector<double*> pointers;
};

int Run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fftsize" && argc == 4) {
    Korvel::CheapTrickOption option{};
    Korvel::InitializeCheapTrickOption(ParseInt(argv[2]), &option);
    option.f0_floor = ParseDouble(argv[3]);
    std::cout << Korvel::GetFFTSizeForCheapTrick(ParseInt(argv[2]), &option) << "\n";
    return 0;
  }
  if (mode != "run" || argc < 8) {
    std::cerr << "usage: spectral_dump fftsize FS F0_FLOOR\n"
                 "       spectral_dump run SIGNAL FS TIMES F0 OUT OP...\n";
    return 64;
  }
  const std::vector<double> x = ReadDoubles(argv[2]);
  const int fs = ParseInt(argv[3]);
  const std::vector<double> times = ReadDoubles(argv[4]);
  const std::vector<double> f0 = ReadDoubles(argv[5]);
  if (times.size() != f0.size()) throw std::runtime_error("frame times and F0 differ in length");
  const int frames = static_cast<int>(f0.size());
  std::vector<double> output;
  for (int a = 7; a < argc; ++a) {
    const std::vector<std::string> op = Split(argv[a]);
    if (op.size() == 3 && op[0] == "ct") {
      Korvel::CheapTrickOption option{};
      Korvel::InitializeCheapTrickOption(fs, &option);
      option.q1 = ParseDouble(op[1]);
      option.fft_size = ParseInt(op[2]);
      Rows rows(frames, option.fft_size / 2 + 1);
      Korvel::CheapTrick(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(), frames, &option,
                         rows.pointers.data());
      output.insert(output.end(), rows.data.begin(), rows.data.end());
    } else if (op.size() == 3 && op[0] == "d4c") {
      Korvel::D4COption option{};
      Korvel::InitializeD4COption(&option);
      const int fft_size = ParseInt(op[1]);
      option.threshold = ParseDouble(op[2]);
      Rows rows(frames, fft_size / 2 + 1);
      Korvel::D4C(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(), frames, fft_size, &option,
                  rows.pointers.data());
      output.insert(output.end(), rows.data.begin(), rows.data.end());
    } else {
      throw std::runtime_error(std::string("unknown operation: ") + argv[a]);
    }
  }
  std::ofstream out(argv[6], std::ios::binary);
  out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size() * sizeof(double)));
  if (!out) throw std::runtime_error(std::string("cannot write ") + argv[6]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "spectral_dump: " << error.what() << "\n";
    return 2;
  }
}
