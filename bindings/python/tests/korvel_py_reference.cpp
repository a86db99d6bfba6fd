// Runs the C++ library on signals written by the Python tests, so that the package's results can be
// compared with the library's own, bit for bit. Files hold raw native-endian values.
//
//   korvel_py_reference analysis int16|float32 FS SAMPLES OUT            Analysis(...).F0()
//   korvel_py_reference dio FS FRAME_PERIOD F0_FLOOR F0_CEIL CHANNELS SPEED ALLOWED_RANGE REFINE X OUT
//                                                                         times, then f0
//   korvel_py_reference cheaptrick FS Q1 FFT_SIZE X TIMES F0 OUT          rows one after another
//   korvel_py_reference d4c FS FFT_SIZE THRESHOLD X TIMES F0 OUT          rows one after another
// X, TIMES and F0 hold float64 values.
#include <korvel/analysis.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/dio.h>
#include <korvel/stonemask.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

template <typename T>
std::vector<T> ReadValues(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() % sizeof(T) != 0) throw std::runtime_error(path + " does not hold whole values");
  std::vector<T> values(bytes.size() / sizeof(T));
  for (std::size_t i = 0; i < values.size(); ++i) std::memcpy(&values[i], bytes.data() + i * sizeof(T), sizeof(T));
  return values;
}

void WriteValues(const std::string& path, const std::vector<double>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// strtod reads Python's repr of a float back to the same double.
double Number(const char* text) { return std::strtod(text, nullptr); }
int Integer(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

std::vector<double> RunAnalysis(const std::string& type, int fs, const std::string& samples) {
  if (type == "int16") return Korvel::Analysis(ReadValues<std::int16_t>(samples), fs).F0();
  if (type == "float32") return Korvel::Analysis(ReadValues<float>(samples), fs).F0();
  throw std::runtime_error("unknown sample type " + type);
}

std::vector<double> RunDio(char** argv) {
  const int fs = Integer(argv[2]);
  Korvel::DioOption option{};
  Korvel::InitializeDioOption(&option);
  option.frame_period = Number(argv[3]);
  option.f0_floor = Number(argv[4]);
  option.f0_ceil = Number(argv[5]);
  option.channels_in_octave = Number(argv[6]);
  option.speed = Integer(argv[7]);
  option.allowed_range = Number(argv[8]);
  const bool refine = Integer(argv[9]) != 0;
  const std::vector<double> x = ReadValues<double>(argv[10]);
  const int x_length = static_cast<int>(x.size());
  const int f0_length = Korvel::GetSamplesForDIO(fs, x_length, option.frame_period);
  std::vector<double> out(2 * static_cast<std::size_t>(f0_length));
  double* times = out.data();
  double* f0 = out.data() + f0_length;
  Korvel::Dio(x.data(), x_length, fs, &option, times, f0);
  if (refine) {
    std::vector<double> refined(static_cast<std::size_t>(f0_length));
    Korvel::StoneMask(x.data(), x_length, fs, times, f0, f0_length, refined.data());
    std::copy(refined.begin(), refined.end(), f0);
  }
  return out;
}

// The row table of an estimator that writes f0_length rows of fft_size / 2 + 1 values.
struct Rows {
  std::vector<double> values;
  std::vector<double*> rows;
  Rows(std::size_t frames, int fft_size) : values(frames * static_cast<std::size_t>(fft_size / 2 + 1)), rows(frames) {
    for (std::size_t i = 0; i < frames; ++i) rows[i] = values.data() + i * static_cast<std::size_t>(fft_size / 2 + 1);
  }
};

std::vector<double> RunCheapTrick(char** argv) {
  const int fs = Integer(argv[2]);
  Korvel::CheapTrickOption option{};
  Korvel::InitializeCheapTrickOption(fs, &option);
  option.q1 = Number(argv[3]);
  option.fft_size = Integer(argv[4]);
  const auto x = ReadValues<double>(argv[5]);
  const auto times = ReadValues<double>(argv[6]);
  const auto f0 = ReadValues<double>(argv[7]);
  Rows out(f0.size(), option.fft_size);
  Korvel::CheapTrick(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(), static_cast<int>(f0.size()),
                     &option, out.rows.data());
  return out.values;
}

std::vector<double> RunD4C(char** argv) {
  const int fs = Integer(argv[2]);
  const int fft_size = Integer(argv[3]);
  Korvel::D4COption option{};
  Korvel::InitializeD4COption(&option);
  option.threshold = Number(argv[4]);
  const auto x = ReadValues<double>(argv[5]);
  const auto times = ReadValues<double>(argv[6]);
  const auto f0 = ReadValues<double>(argv[7]);
  Rows out(f0.size(), fft_size);
  Korvel::D4C(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(), static_cast<int>(f0.size()), fft_size,
              &option, out.rows.data());
  return out.values;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "analysis" && argc == 6) {
      WriteValues(argv[5], RunAnalysis(argv[2], Integer(argv[3]), argv[4]));
    } else if (mode == "dio" && argc == 12) {
      WriteValues(argv[11], RunDio(argv));
    } else if (mode == "cheaptrick" && argc == 9) {
      WriteValues(argv[8], RunCheapTrick(argv));
    } else if (mode == "d4c" && argc == 9) {
      WriteValues(argv[8], RunD4C(argv));
    } else {
      std::fprintf(stderr, "usage: see the comment at the top of korvel_py_reference.cpp\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_py_reference: %s\n", e.what());
    return 1;
  }
  return 0;
}
