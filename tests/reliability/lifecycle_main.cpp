// Create / analyse / dispose cycles through every path of the object's lifetime, and the failure paths
// (constructors that throw, refused calls, use after disposal), for a leak checker to watch:
//   valgrind --leak-check=full --errors-for-leak-kinds=all --error-exitcode=99 reliability_lifecycle 10000
// Every cycle's results must equal the first ones bit for bit. Exits 1 on any difference.
#include <korvel/analysis.h>
#include <korvel/korvel.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "reliability/reliability_signals.h"

namespace Korvel::Reliability {
namespace {

// Counts failed checks across the whole run. A mismatch does not stop the cycles, and main turns
// any non-zero count into exit status 1.
int failures = 0;

// Counts every failure but prints only the first 20, so a fault that recurs each cycle does not
// flood stderr.
void Check(bool ok, const char* what, long cycle) {
  if (ok) return;
  if (++failures <= 20) std::fprintf(stderr, "cycle %ld: %s\n", cycle, what);
}

// Passes only if body throws Exception or a type derived from it, so std::logic_error also accepts
// std::invalid_argument. A different exception or a normal return counts as a failure, and nothing
// escapes, so the remaining checks still run.
template <class Exception, class Body>
void ExpectThrow(Body body, const char* what, long cycle) {
  try {
    body();
  } catch (const Exception&) {
    return;
  } catch (...) {
    Check(false, what, cycle);
    return;
  }
  Check(false, what, cycle);
}

void FailurePaths(const TestSignal& s, long cycle) {
  const std::vector<float> with_nan{0.5f, std::numeric_limits<float>::quiet_NaN(), 0.25f};
  ExpectThrow<std::invalid_argument>([&] { Analysis a(std::span<const std::int16_t>(s.shorts), 0); }, "rate 0", cycle);
  ExpectThrow<std::invalid_argument>([&] { Analysis a(std::span<const float>(with_nan), 16000); }, "NaN", cycle);
  int status = 0;
  Check(korvel_analysis_new_float(with_nan.data(), 3, 16000, &status) == nullptr &&
            status == KORVEL_ERROR_INVALID_ARGUMENT,
        "C: NaN", cycle);
  const std::int16_t one = 0;
  // The length 2^31 is one more than a 32-bit int holds, while the pointer covers a single sample,
  // so the refusal has to come before any sample beyond the first is read.
  Check(korvel_analysis_new_int16(&one, std::int64_t{1} << 31, 16000, &status) == nullptr &&
            status == KORVEL_ERROR_LENGTH,
        "C: too long", cycle);

  Analysis a = Construct(s);
  int fft_size = 0;
  // Gives the object an envelope and a valid fft_size first, so the refused call and Dispose below
  // act on an object that already holds results.
  AnalysisAccess::SpectralEnvelopeEstimation(a, &fft_size);
  ExpectThrow<std::invalid_argument>([&] { AnalysisAccess::AperiodicityEstimation(a, 0); }, "fft_size 0", cycle);
  a.Dispose();
  ExpectThrow<std::logic_error>([&] { a.F0(); }, "F0 after Dispose", cycle);
  ExpectThrow<std::logic_error>([&] { AnalysisAccess::SpectralEnvelopeEstimation(a, &fft_size); }, "disposed", cycle);

  // An empty signal is valid input: construction succeeds and F0 has one frame, but the envelope
  // is refused.
  Analysis empty(std::span<const std::int16_t>(), 16000);
  Check(empty.F0().size() == 1, "empty signal", cycle);
  ExpectThrow<std::invalid_argument>([&] { AnalysisAccess::SpectralEnvelopeEstimation(empty, &fft_size); },
                                     "envelope of an empty signal", cycle);
}

}  // namespace
}  // namespace Korvel::Reliability

int main(int argc, char** argv) {
  using namespace Korvel::Reliability;
  const long cycles = argc > 1 ? std::atol(argv[1]) : 1000;
  const std::vector<TestSignal> signals{
      MakeSignal("8k-int16", 8000, 0.10, 150.0, 180.0, false),
      MakeSignal("8k-float", 8000, 0.08, 220.0, 200.0, true),
      MakeSignal("16k-int16-short", 16000, 0.03, 150.0, 150.0, false),
  };
  // Parallel to signals: expected[i] is the reference for signals[i], computed once before the
  // loop.
  std::vector<FullResult> expected;
  for (const auto& s : signals) expected.push_back(AnalyseFully(s));

  for (long cycle = 0; cycle < cycles; ++cycle) {
    // Three signals and eight cases share no factor, so 24 consecutive cycles pair every signal
    // with every case. Cycle 10, for example, takes signal 1 through case 2.
    const std::size_t which = static_cast<std::size_t>(cycle) % signals.size();
    const TestSignal& s = signals[which];
    switch (cycle % 8) {
      case 0:  // everything the object computes
        Check(BitIdentical(AnalyseFully(s), expected[which]), "full analysis", cycle);
        break;
      case 1: {  // released by the destructor only
        Korvel::Analysis a = Construct(s);
        Check(BitIdentical(a.F0(), expected[which].f0), "F0", cycle);
        break;
      }
      case 2: {  // moved, move-assigned over a live object, disposed twice
        Korvel::Analysis a = Construct(s);
        Korvel::Analysis b(std::move(a));
        // Built from a different signal, so the F0 check below also shows that the assignment
        // replaced the old contents.
        Korvel::Analysis c = Construct(signals[(which + 1) % signals.size()]);
        c = std::move(b);
        Check(BitIdentical(c.F0(), expected[which].f0), "F0 after moves", cycle);
        c.Dispose();
        c.Dispose();
        // The moved-from object must accept Dispose too; an exception here would end the program.
        a.Dispose();
        break;
      }
      case 3:
        // CInterfaceF0 returns an empty vector on failure, which shows up here as a difference.
        Check(BitIdentical(CInterfaceF0(s, false), expected[which].f0), "C F0", cycle);
        break;
      case 4:
        Check(BitIdentical(CInterfaceF0(s, true), expected[which].f0), "C F0, disposed", cycle);
        break;
      case 5: {  // repeated estimations replace the record's arrays
        Korvel::Analysis a = Construct(s);
        a.F0();
        int fft_size = 0;
        Korvel::AnalysisAccess::SpectralEnvelopeEstimation(a, &fft_size);
        Korvel::AnalysisAccess::SpectralEnvelopeEstimation(a, &fft_size);
        Korvel::AnalysisAccess::AperiodicityEstimation(a, fft_size);
        Korvel::AnalysisAccess::AperiodicityEstimation(a, fft_size);
        Check(BitIdentical(a.F0(), expected[which].f0), "F0 after spectral operations", cycle);
        break;
      }
      // Cases 6 and 7, so two cycles in eight take the failure paths.
      default:
        FailurePaths(s, cycle);
        break;
    }
  }
  // Covers the handles of cases 3 and 4 and the refused constructions in FailurePaths.
  Check(korvel_analysis_live_count() == 0, "handles left", cycles);
  std::printf("%ld cycles, %d failures\n", cycles, failures);
  return failures == 0 ? 0 : 1;
}
