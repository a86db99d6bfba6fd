// Many threads creating, analysing (contour, envelope, aperiodicity) and disposing objects on
// different signals at once: every result must be bit-identical to the serial run of the same signal.
// KORVEL_STRESS_ITERATIONS sets the rounds per thread (default 3); the ThreadSanitizer run of
// docs/reliability.md uses more.
#include <gtest/gtest.h>
#include <korvel/korvel.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_signals.h"

namespace Korvel::Reliability {
namespace {

constexpr int kThreads = 16;

int Iterations() {
  const char* text = std::getenv("KORVEL_STRESS_ITERATIONS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

TEST(ReliabilityConcurrency, SixteenThreadsGiveTheSerialResultsBitForBit) {
  const std::vector<TestSignal> signals = StressSignals();
  std::vector<FullResult> serial;
  for (const auto& s : signals) serial.push_back(AnalyseFully(s));
  for (std::size_t i = 0; i < signals.size(); ++i) {
    ASSERT_FALSE(serial[i].f0.empty()) << signals[i].name;
  }

  const int iterations = Iterations();
  std::atomic<int> mismatches{0};
  std::atomic<int> runs{0};
  std::vector<std::string> failures(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();  // all threads begin together, so their runs overlap
      for (int k = 0; k < iterations; ++k) {
        const std::size_t which = static_cast<std::size_t>(t * 5 + k * 3) % signals.size();
        const TestSignal& s = signals[which];
        bool same = false;
        if ((t + k) % 4 == 3) {
          same = BitIdentical(CInterfaceF0(s), serial[which].f0);
        } else {
          same = BitIdentical(AnalyseFully(s), serial[which]);
        }
        ++runs;
        if (!same) {
          ++mismatches;
          failures[static_cast<std::size_t>(t)] += s.name + " ";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), kThreads * iterations);
  EXPECT_EQ(mismatches.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "thread " << t;
}

// The statistics and the C interface's per-thread message, hammered from every thread at once.
TEST(ReliabilityConcurrency, StatisticsAndErrorMessagesArePerCall) {
  const std::vector<double> contour{0.0, 100.0, 200.0, 0.0, 300.0, 150.0};
  const double mean = Analysis::Mean(contour);
  const double skewness = Analysis::Skewness(contour, mean);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2000; ++k) {
        double m = 0.0;
        double s = 0.0;
        if (korvel_analysis_mean(contour.data(), 6, &m) != KORVEL_OK || m != mean) ++wrong;
        if (korvel_analysis_skewness(contour.data(), 6, m, &s) != KORVEL_OK || s != skewness) ++wrong;
        // Each thread fails in its own way and must read back its own message.
        const int rate = -(t + 1);
        const std::int16_t one = 0;
        int status = 0;
        if (korvel_analysis_new_int16(&one, 1, rate, &status) != nullptr) ++wrong;
        if (std::string(korvel_last_error_message()).find(std::to_string(rate)) == std::string::npos) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace Korvel::Reliability
