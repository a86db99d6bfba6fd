// Writes the library's F0 contour for a raw sample file, for comparison with the independent
// reference computation in f0_reference.py.
//
// usage: korvel_f0_dump MODE FORMAT RATE IN OUT [frame_period f0_floor f0_ceil channels speed allowed_range]
//        korvel_f0_dump stonemask FORMAT RATE IN OUT CONTOUR
//        korvel_f0_dump statistics IN OUT
//   MODE     analysis | dio | dio+stonemask
//   FORMAT   int16 | float32 (little-endian raw samples)
//   OUT      receives raw little-endian float64 values: the contour; in the dio modes followed by the
//            frame times (so 2 * frames values).
//   CONTOUR  (stonemask mode) raw float64: n frame times, then n F0 values, refined as given.
//   statistics: IN holds raw float64 values; OUT receives Analysis::Mean of them and
//            Analysis::Skewness about that mean.
// Outside the analysis mode, int16 samples are scaled by 2^-15 and float32 samples widened, as
// Analysis does.
#include <korvel/analysis.h>
#include <korvel/dio.h>
#include <korvel/stonemask.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<char> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
std::vector<T> Decode(const std::vector<char>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "statistics") {
    try {
      const std::vector<double> data = Decode<double>(ReadFile(argv[2]));
      const double mean = Korvel::Analysis::Mean(data);
      const double out[2] = {mean, Korvel::Analysis::Skewness(data, mean)};
      std::ofstream file(argv[3], std::ios::binary);
      file.write(reinterpret_cast<const char*>(out), sizeof(out));
      if (!file) throw std::runtime_error(std::string("cannot write ") + argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  const bool stonemask_mode = argc == 7 && std::string(argv[1]) == "stonemask";
  if (argc != 6 && argc != 12 && !stonemask_mode) {
    std::fprintf(stderr,
                 "usage: %s MODE FORMAT RATE IN OUT [frame_period f0_floor f0_ceil channels speed allowed_range]\n"
                 "       %s stonemask FORMAT RATE IN OUT CONTOUR\n",
                 argv[0], argv[0]);
    return 2;
  }
  try {
    const std::string mode = argv[1];
    const std::string format = argv[2];
    const int fs = std::atoi(argv[3]);
    const std::vector<char> bytes = ReadFile(argv[4]);
    std::vector<std::int16_t> s16;
    std::vector<float> s32;
    std::vector<double> x;
    if (format == "int16") {
      s16 = Decode<std::int16_t>(bytes);
      for (std::int16_t v : s16) x.push_back(v * 3.0517578125e-05);
    } else if (format == "float32") {
      s32 = Decode<float>(bytes);
      for (float v : s32) x.push_back(static_cast<double>(v));
    } else {
      std::fprintf(stderr, "unknown format %s\n", format.c_str());
      return 2;
    }

    std::vector<double> out;
    if (mode == "analysis") {
      if (argc != 6) {
        std::fprintf(stderr, "the analysis mode takes no options\n");
        return 2;
      }
      Korvel::Analysis analysis = format == "int16" ? Korvel::Analysis(std::span<const std::int16_t>(s16), fs)
                                                    : Korvel::Analysis(std::span<const float>(s32), fs);
      out = analysis.F0();
    } else if (stonemask_mode) {
      const std::vector<double> contour = Decode<double>(ReadFile(argv[6]));
      const int frames = static_cast<int>(contour.size() / 2);
      out.resize(frames);
      Korvel::StoneMask(x.data(), static_cast<int>(x.size()), fs, contour.data(), contour.data() + frames, frames,
                        out.data());
    } else if (mode == "dio" || mode == "dio+stonemask") {
      Korvel::DioOption option;
      Korvel::InitializeDioOption(&option);
      if (argc == 12) {
        option.frame_period = std::atof(argv[6]);
        option.f0_floor = std::atof(argv[7]);
        option.f0_ceil = std::atof(argv[8]);
        option.channels_in_octave = std::atof(argv[9]);
        option.speed = std::atoi(argv[10]);
        option.allowed_range = std::atof(argv[11]);
      }
      const int x_length = static_cast<int>(x.size());
      const int frames = Korvel::GetSamplesForDIO(fs, x_length, option.frame_period);
      std::vector<double> positions(frames);
      std::vector<double> f0(frames);
      Korvel::Dio(x.data(), x_length, fs, &option, positions.data(), f0.data());
      if (mode == "dio+stonemask") {
        std::vector<double> refined(frames);
        Korvel::StoneMask(x.data(), x_length, fs, positions.data(), f0.data(), frames, refined.data());
        f0 = refined;
      }
      out = f0;
      out.insert(out.end(), positions.begin(), positions.end());
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }

    std::ofstream file(argv[5], std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(double)));
    if (!file) throw std::runtime_error(std::string("cannot write ") + argv[5]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
