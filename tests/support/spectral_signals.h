// Synthetic signals with a known spectrum for the envelope and aperiodicity tests (also used by
// tests/d4c).
#ifndef KORVEL_TESTS_SUPPORT_SPECTRAL_SIGNALS_H
#define KORVEL_TESTS_SUPPORT_SPECTRAL_SIGNALS_H

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "common/fft.h"

namespace Korvel::spectral_testing {

inline constexpr double kPi = 3.141592653589793;

// pow as the library gets it, from the platform's math library at run time: the compiler folds pow
// of constants exactly, and some math libraries round otherwise (mingw-w64's pow(10, -3) is not the
// double nearest 0.001).
inline double RuntimePow(double base, double exponent) {
  const volatile double b = base, e = exponent;
  return std::pow(b, e);
}

// Amplitude of harmonic h at frequency f Hz.
using HarmonicAmplitude = std::function<double(int h, double f)>;

// Sum of the harmonics of a constant f0 up to `top` Hz, harmonic h with phase `phase(h)`.
inline std::vector<double> HarmonicTone(
    int fs, double seconds, double f0, double top, const HarmonicAmplitude& amplitude,
    const std::function<double(int)>& phase = [](int h) { return 0.3 * h; }) {
  std::vector<double> x(static_cast<size_t>(seconds * fs), 0.0);
  for (int h = 1; h * f0 <= top; ++h) {
    const double a = amplitude(h, h * f0);
    const double w = 2.0 * kPi * h * f0 / fs;
    for (size_t n = 0; n < x.size(); ++n) x[n] += a * std::cos(w * static_cast<double>(n) + phase(h));
  }
  return x;
}

// Magnitude response at f Hz of a cascade of two-pole resonators (centre, bandwidth in Hz), each
// normalised to unit gain at 0 Hz: a vowel-like formant filter.
struct Formant {
  double frequency;
  double bandwidth;
};
inline double FormantGain(const std::vector<Formant>& formants, int fs, double f) {
  const std::complex<double> z = std::polar(1.0, -2.0 * kPi * f / fs);
  double gain = 1.0;
  for (const Formant& formant : formants) {
    const double r = std::exp(-kPi * formant.bandwidth / fs);
    const double c = 2.0 * r * std::cos(2.0 * kPi * formant.frequency / fs);
    const double dc = 1.0 - c + r * r;
    gain *= dc / std::abs(1.0 - c * z + r * r * z * z);
  }
  return gain;
}

// Gaussian white noise with standard deviation `sigma`.
inline std::vector<double> WhiteNoise(size_t length, double sigma, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, sigma);
  std::vector<double> x(length);
  for (double& v : x) v = dist(gen);
  return x;
}

// White noise limited to [low, high] Hz by zeroing the other bins of one long transform, scaled to
// standard deviation `sigma`.
inline std::vector<double> BandNoise(int fs, size_t length, double low, double high, double sigma, unsigned seed) {
  int n = 2;
  while (static_cast<size_t>(n) < length) n *= 2;
  const std::vector<double> white = WhiteNoise(static_cast<size_t>(n), 1.0, seed);
  ForwardRealFFTOwner forward(n);
  InverseRealFFTOwner inverse(n);
  std::memcpy(forward->waveform, white.data(), sizeof(double) * static_cast<size_t>(n));
  fft_execute(forward->plan);
  for (int k = 0; k <= n / 2; ++k) {
    const double f = static_cast<double>(k) * fs / n;
    const bool keep = f >= low && f <= high;
    inverse->spectrum[k][0] = keep ? forward->spectrum[k][0] : 0.0;
    inverse->spectrum[k][1] = keep ? forward->spectrum[k][1] : 0.0;
  }
  fft_execute(inverse->plan);
  std::vector<double> x(inverse->waveform, inverse->waveform + length);
  double energy = 0.0;
  for (double v : x) energy += v * v;
  const double scale = sigma / std::sqrt(energy / static_cast<double>(length));
  for (double& v : x) v *= scale;
  return x;
}

inline std::vector<double> Sum(std::vector<double> a, const std::vector<double>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
  return a;
}

// Caller-owned rows as the estimators take them, each one longer than asked for and filled with a
// sentinel, so that a missing or an overrunning write shows.
class Rows {
 public:
  Rows(int count, int length, double sentinel)
      : length_(length),
        storage_(static_cast<size_t>(count), std::vector<double>(static_cast<size_t>(length) + 1, sentinel)) {
    for (auto& row : storage_) pointers_.push_back(row.data());
  }
  double** get() { return pointers_.data(); }
  const std::vector<double>& row(int i) const { return storage_[static_cast<size_t>(i)]; }
  // The row without its guard value.
  std::vector<double> values(int i) const {
    return {storage_[static_cast<size_t>(i)].begin(), storage_[static_cast<size_t>(i)].begin() + length_};
  }
  double guard(int i) const { return storage_[static_cast<size_t>(i)][static_cast<size_t>(length_)]; }
  int count() const { return static_cast<int>(storage_.size()); }

 private:
  int length_;
  std::vector<std::vector<double>> storage_;
  std::vector<double*> pointers_;
};

inline std::vector<double> FrameTimes(int count, double period = 0.005) {
  std::vector<double> t(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) t[static_cast<size_t>(i)] = i * period;
  return t;
}

// Bins 0 .. n/2 of the direct DFT of x (length n), for checking transforms and spectra.
inline std::vector<std::complex<double>> DirectDft(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> X(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k)
    for (size_t j = 0; j < n; ++j) X[k] += x[j] * std::polar(1.0, -2.0 * kPi * static_cast<double>(j * k % n) / n);
  return X;
}

}  // namespace Korvel::spectral_testing

#endif
