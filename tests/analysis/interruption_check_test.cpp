// The interruption check of the long estimations (korvel/interruption.h): a check that never asks
// to stop changes no bit and is polled all through the call; one that asks stops the call at that
// poll with InterruptedError; an exception of its own propagates unchanged; an interrupted
// Analysis::F0 keeps the object's previous contour.
#include <gtest/gtest.h>
#include <korvel/analysis.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/dio.h>
#include <korvel/f0_contour.h>
#include <korvel/interruption.h>
#include <korvel/stonemask.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/analysis_internal.h"
#include "support/synthetic_signals.h"

namespace Korvel {
namespace {

constexpr int kFs = 16000;
constexpr double kSeconds = 3.0;

// A voice of kSeconds seconds as 16-bit samples, the signal the estimators read, and its contour.
struct Inputs {
  std::vector<std::int16_t> samples;
  std::vector<double> x;
  F0Track track;
};

const Inputs& TestInputs() {
  static const Inputs inputs = [] {
    Inputs in;
    const std::vector<double> voice = testing::HarmonicSignal(
        kFs, kSeconds, [](double t) { return t < 0.2 || t > kSeconds - 0.2 ? 0.0 : 120.0 + 30.0 * std::sin(2.0 * t); });
    for (const double v : voice) in.samples.push_back(static_cast<std::int16_t>(std::lround(v * 20000.0)));
    in.x = SignalFromSamples(in.samples);
    in.track = F0Contour(in.x, kFs);
    return in;
  }();
  return inputs;
}

// Rows of a frames x bins table, flattened, with the row pointers the spectral estimators take.
struct Table {
  Table(std::size_t frames, int fft_size) : bins(static_cast<std::size_t>(fft_size / 2 + 1)), values(frames * bins) {
    for (std::size_t i = 0; i < frames; ++i) rows.push_back(values.data() + i * bins);
  }
  std::size_t bins;
  std::vector<double> values;
  std::vector<double*> rows;
};

// One long call of each kind, with the check or, for a null one, through the overload without it;
// its results flattened.
using Call = std::function<std::vector<double>(const InterruptionCheck*)>;

struct Case {
  const char* name;
  Call call;
};

std::vector<Case> Calls() {
  const Inputs& in = TestInputs();
  const int x_length = static_cast<int>(in.x.size());
  const int frames = static_cast<int>(in.track.f0.size());
  return {
      {"Dio",
       [&in, x_length, frames](const InterruptionCheck* check) {
         DioOption option{};
         InitializeDioOption(&option);
         std::vector<double> times(static_cast<std::size_t>(frames)), f0(static_cast<std::size_t>(frames));
         if (check != nullptr) {
           Dio(in.x.data(), x_length, kFs, &option, times.data(), f0.data(), *check);
         } else {
           Dio(in.x.data(), x_length, kFs, &option, times.data(), f0.data());
         }
         f0.insert(f0.end(), times.begin(), times.end());
         return f0;
       }},
      {"StoneMask",
       [&in, x_length, frames](const InterruptionCheck* check) {
         std::vector<double> refined(static_cast<std::size_t>(frames));
         if (check != nullptr) {
           StoneMask(in.x.data(), x_length, kFs, in.track.temporal_positions.data(), in.track.f0.data(), frames,
                     refined.data(), *check);
         } else {
           StoneMask(in.x.data(), x_length, kFs, in.track.temporal_positions.data(), in.track.f0.data(), frames,
                     refined.data());
         }
         return refined;
       }},
      {"CheapTrick",
       [&in, x_length, frames](const InterruptionCheck* check) {
         CheapTrickOption option{};
         InitializeCheapTrickOption(kFs, &option);
         Table table(static_cast<std::size_t>(frames), option.fft_size);
         if (check != nullptr) {
           CheapTrick(in.x.data(), x_length, kFs, in.track.temporal_positions.data(), in.track.f0.data(), frames,
                      &option, table.rows.data(), *check);
         } else {
           CheapTrick(in.x.data(), x_length, kFs, in.track.temporal_positions.data(), in.track.f0.data(), frames,
                      &option, table.rows.data());
         }
         return table.values;
       }},
      {"D4C",
       [&in, x_length, frames](const InterruptionCheck* check) {
         D4COption option{};
         InitializeD4COption(&option);
         Table table(static_cast<std::size_t>(frames), 1024);
         if (check != nullptr) {
           D4C(in.x.data(), x_length, kFs, in.track.temporal_positions.data(), in.track.f0.data(), frames, 1024,
               &option, table.rows.data(), *check);
         } else {
           D4C(in.x.data(), x_length, kFs, in.track.temporal_positions.data(), in.track.f0.data(), frames, 1024,
               &option, table.rows.data());
         }
         return table.values;
       }},
      {"F0Contour",
       [&in](const InterruptionCheck* check) {
         const F0Track track = check != nullptr ? F0Contour(in.x, kFs, {}, *check) : F0Contour(in.x, kFs);
         return track.f0;
       }},
      {"Analysis::F0",
       [&in](const InterruptionCheck* check) {
         Analysis analysis(in.samples, kFs);
         return check != nullptr ? analysis.F0(*check) : analysis.F0();
       }},
  };
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Counts its calls and asks to stop at call `stop_at` (never when 0).
struct CountingCheck {
  explicit CountingCheck(long stop) : stop_at(stop) {}
  long calls = 0;
  long stop_at;
  InterruptionCheck check = [this] { return ++calls == stop_at; };
};

TEST(InterruptionCheck, NeverStoppingChangesNoBitAndIsPolledThroughout) {
  for (const Case& c : Calls()) {
    SCOPED_TRACE(c.name);
    const std::vector<double> without = c.call(nullptr);
    CountingCheck counting(0);
    EXPECT_TRUE(SameBits(c.call(&counting.check), without));
    // Polled during the call, not once at its end: every 2^16 samples or transform points of work,
    // a fraction of a millisecond.
    EXPECT_GE(counting.calls, 3);
    // An empty check is never called.
    const InterruptionCheck empty;
    EXPECT_TRUE(SameBits(c.call(&empty), without));
  }
}

TEST(InterruptionCheck, AskingToStopEndsTheCallAtThatPoll) {
  for (const Case& c : Calls()) {
    SCOPED_TRACE(c.name);
    CountingCheck counting(0);
    c.call(&counting.check);
    const long polls = counting.calls;
    for (const long stop_at : {1L, polls / 2 + 1, polls}) {
      CountingCheck stopping(stop_at);
      EXPECT_THROW(c.call(&stopping.check), InterruptedError) << "stop at poll " << stop_at;
      EXPECT_EQ(stopping.calls, stop_at);
    }
  }
}

TEST(InterruptionCheck, AnExceptionOfTheCheckPropagatesUnchanged) {
  struct Mine : std::runtime_error {
    Mine() : std::runtime_error("the caller's own") {}
  };
  for (const Case& c : Calls()) {
    SCOPED_TRACE(c.name);
    const InterruptionCheck check = []() -> bool { throw Mine(); };
    try {
      c.call(&check);
      ADD_FAILURE() << "no exception";
    } catch (const Mine& e) {
      EXPECT_STREQ(e.what(), "the caller's own");
    }
  }
}

TEST(InterruptionCheck, InterruptedAnalysisKeepsItsPreviousContour) {
  const Inputs& in = TestInputs();
  Analysis analysis(in.samples, kFs);
  const std::vector<double> first = analysis.F0();
  CountingCheck counting(0);
  analysis.F0(counting.check);
  // Stopped in Dio, and at the last poll, in StoneMask: the record keeps the contour it had.
  for (const long stop_at : {2L, counting.calls}) {
    CountingCheck stopping(stop_at);
    EXPECT_THROW(analysis.F0(stopping.check), InterruptedError);
    EXPECT_TRUE(SameBits(AnalysisAccess::params(analysis)->f0, first));
  }
  EXPECT_TRUE(SameBits(analysis.F0(), first));
}

TEST(InterruptionCheck, InterruptedErrorSaysWhatHappened) {
  const InterruptedError error;
  EXPECT_NE(std::string(error.what()).find("interrupted"), std::string::npos);
  const std::runtime_error& base = error;
  EXPECT_STREQ(base.what(), error.what());
}

}  // namespace
}  // namespace Korvel
