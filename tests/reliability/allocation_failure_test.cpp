// Allocation failure injected into the paths the other allocation tests leave out: the object's
// envelope and aperiodicity operations, the two estimators called directly, and moves. The global
// allocation functions are replaced; the n-th allocation made while armed fails, for every n in turn.
// Memory from fftw_malloc (the transforms' aligned buffers) is not made to fail here.
#include <gtest/gtest.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include "reliability/reliability_signals.h"
#include "support/failing_allocator.h"

namespace {

// Runs `body` with the n-th allocation failing; true if it ran to the end.
template <typename Body>
bool SucceedsWithFailureAt(long n, Body body) {
  failing_allocator::ResetLive();
  failing_allocator::Arm(n);
  try {
    body();
  } catch (const std::bad_alloc&) {
    failing_allocator::Disarm();
    return false;
  }
  failing_allocator::Disarm();
  return true;
}

}  // namespace

namespace Korvel::Reliability {
namespace {

constexpr long kMaxAllocations = 200000;

TestSignal Voice() { return MakeSignal("8k", 8000, 0.12, 160.0, 190.0, false); }

std::vector<std::vector<double>> Rows(const double* const* table, int rows, int columns) {
  std::vector<std::vector<double>> out;
  for (int i = 0; i < rows; ++i) out.emplace_back(table[i], table[i] + columns);
  return out;
}

// Each operation is failed at every allocation in turn: it throws std::bad_alloc, keeps the record's
// previous table (the same rows, the same values), leaks nothing, and the object stays usable.
TEST(ReliabilityAllocationFailure, SpectralOperationsKeepTheirPreviousTablesAndLeakNothing) {
  const TestSignal s = Voice();
  const FullResult expected = AnalyseFully(s);  // also warms the transform caches, which persist
  Analysis a = Construct(s);
  a.F0();
  int fft_size = 0;
  AnalysisAccess::SpectralEnvelopeEstimation(a, &fft_size);
  AnalysisAccess::AperiodicityEstimation(a, fft_size);
  Params* p = AnalysisAccess::params(a);
  const int columns = fft_size / 2 + 1;

  for (const bool envelope : {true, false}) {
    SCOPED_TRACE(envelope ? "envelope" : "aperiodicity");
    long failures = 0;
    bool succeeded = false;
    for (long n = 1; n < kMaxAllocations && !succeeded; ++n) {
      const double* const* before = (envelope ? p->spectrogram : p->aperiodicity).rows();
      int size = 0;
      succeeded = SucceedsWithFailureAt(n, [&] {
        if (envelope) {
          AnalysisAccess::SpectralEnvelopeEstimation(a, &size);
        } else {
          AnalysisAccess::AperiodicityEstimation(a, fft_size);
        }
      });
      if (succeeded) {
        // A table is one block of values and its row pointers.
        EXPECT_EQ(failing_allocator::Live(), 2) << "only the new table may remain, at allocation " << n;
        break;
      }
      ++failures;
      ASSERT_EQ(failing_allocator::Live(), 0) << "leak after a failure at allocation " << n;
      ASSERT_EQ((envelope ? p->spectrogram : p->aperiodicity).rows(), before) << "table replaced at allocation " << n;
      const auto rows = Rows(before, p->f0_length, columns);
      ASSERT_EQ(rows, envelope ? expected.spectrogram : expected.aperiodicity) << "at allocation " << n;
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 5);
    EXPECT_EQ(Rows((envelope ? p->spectrogram : p->aperiodicity).rows(), p->f0_length, columns),
              envelope ? expected.spectrogram : expected.aperiodicity);
  }
  EXPECT_EQ(a.F0(), expected.f0);
}

// The estimators called directly: a failure anywhere inside releases everything they allocated.
TEST(ReliabilityAllocationFailure, EstimatorsReleaseTheirScratchOnFailure) {
  const TestSignal s = Voice();
  const FullResult expected = AnalyseFully(s);
  std::vector<double> x(s.shorts.size());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = s.shorts[i] / 32768.0;
  const int frames = static_cast<int>(expected.f0.size());
  std::vector<double> times(expected.f0.size());
  for (int i = 0; i < frames; ++i) times[static_cast<std::size_t>(i)] = i * 5.0 / 1000.0;

  CheapTrickOption ct{};
  InitializeCheapTrickOption(s.fs, &ct);
  D4COption d4c{};
  InitializeD4COption(&d4c);
  std::vector<std::vector<double>> rows(expected.f0.size(), std::vector<double>(ct.fft_size / 2 + 1));
  std::vector<double*> table;
  for (auto& row : rows) table.push_back(row.data());
  // Warm-up outside the armed window.
  CheapTrick(x.data(), static_cast<int>(x.size()), s.fs, times.data(), expected.f0.data(), frames, &ct, table.data());
  D4C(x.data(), static_cast<int>(x.size()), s.fs, times.data(), expected.f0.data(), frames, ct.fft_size, &d4c,
      table.data());

  for (const bool envelope : {true, false}) {
    SCOPED_TRACE(envelope ? "CheapTrick" : "D4C");
    long failures = 0;
    bool succeeded = false;
    for (long n = 1; n < kMaxAllocations && !succeeded; ++n) {
      succeeded = SucceedsWithFailureAt(n, [&] {
        if (envelope) {
          CheapTrick(x.data(), static_cast<int>(x.size()), s.fs, times.data(), expected.f0.data(), frames, &ct,
                     table.data());
        } else {
          D4C(x.data(), static_cast<int>(x.size()), s.fs, times.data(), expected.f0.data(), frames, ct.fft_size, &d4c,
              table.data());
        }
      });
      if (!succeeded) ++failures;
      ASSERT_EQ(failing_allocator::Live(), 0) << "allocation " << n;
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 0);
  }
}

// Moves allocate nothing, so they cannot fail half-way; a constructor that fails leaves nothing.
TEST(ReliabilityAllocationFailure, MovesAllocateNothingAndFailedConstructionLeavesNothing) {
  const TestSignal s = Voice();
  Analysis a = Construct(s);
  Analysis b = Construct(s);
  EXPECT_TRUE(SucceedsWithFailureAt(1, [&] {
    Analysis c(std::move(a));
    b = std::move(c);
  }));
  EXPECT_EQ(failing_allocator::Live(), 0);
  long failures = 0;
  bool constructed = false;
  for (long n = 1; n < 100 && !constructed; ++n) {
    constructed = SucceedsWithFailureAt(n, [&] { Analysis d = Construct(s); });
    if (!constructed) ++failures;
    EXPECT_EQ(failing_allocator::Live(), 0) << "allocation " << n;
  }
  EXPECT_TRUE(constructed);
  EXPECT_GE(failures, 2);  // at least the record and the samples
}

}  // namespace
}  // namespace Korvel::Reliability
