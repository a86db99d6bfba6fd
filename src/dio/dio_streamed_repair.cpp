#include "dio/dio_streamed_repair.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#include <stdlib.h>
#include <unistd.h>
#endif

#include "dio/dio_internal.h"

namespace Korvel::dio_internal {
namespace {

// Frames written to the temporary file at once (at most), and read back from it at once.
constexpr long long kTailFrames = 4096;
constexpr int kPieceFrames = 256;

// A temporary file that has no name (so nothing is left behind, whatever ends the process), in the
// temporary directory; null when none can be made.
std::FILE* UnnamedTemporaryFile() {
#if !defined(_WIN32)
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (!error) {
    std::string name = (directory / "korvel-candidates-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) {
      ::unlink(name.c_str());
      if (std::FILE* f = ::fdopen(fd, "w+b")) return f;
      ::close(fd);
    }
  }
#endif
  return std::tmpfile();
}

bool Seek(std::FILE* f, long long offset) {
#if defined(_WIN32)
  return ::_fseeki64(f, offset, SEEK_SET) == 0;
#else
  return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

[[noreturn]] void FileFailed(const char* what) {
  const int code = errno;
  throw std::runtime_error(std::string("cannot ") + what + " the temporary file of the F0 candidates" +
                           (code != 0 ? std::string(": ") + std::strerror(code) : std::string()));
}

}  // namespace

CandidateStore::CandidateStore(int number_of_bands, int f0_length, long long values_in_memory)
    : bands_(static_cast<std::size_t>(number_of_bands)) {
  const long long values = static_cast<long long>(number_of_bands) * f0_length;
  if (values > values_in_memory) file_.reset(UnnamedTemporaryFile());
  if (file_) {
    // The frames waiting to be written stay within the values allowed in memory.
    tail_frames_ = static_cast<std::size_t>(std::clamp(values_in_memory / number_of_bands, 1LL, kTailFrames));
    tail_.reserve(tail_frames_ * bands_);
  } else {
    memory_.reserve(static_cast<std::size_t>(values));
  }
}

CandidateStore::~CandidateStore() = default;

void CandidateStore::Append(const double* candidates) {
  if (!file_) {
    memory_.insert(memory_.end(), candidates, candidates + bands_);
    return;
  }
  tail_.insert(tail_.end(), candidates, candidates + bands_);
  if (tail_.size() == tail_frames_ * bands_) WriteTail();
}

void CandidateStore::WriteTail() {
  errno = 0;
  if (!Seek(file_.get(), static_cast<long long>(tail_first_) * static_cast<long long>(bands_ * sizeof(double))) ||
      std::fwrite(tail_.data(), sizeof(double), tail_.size(), file_.get()) != tail_.size()) {
    FileFailed("write");
  }
  tail_first_ += static_cast<int>(tail_.size() / bands_);
  tail_.clear();
}

void CandidateStore::ReadPiece(int first) {
  const int frames = std::min(kPieceFrames, tail_first_ - first);
  piece_.resize(static_cast<std::size_t>(frames) * bands_);
  errno = 0;
  if (std::fflush(file_.get()) != 0 ||
      !Seek(file_.get(), static_cast<long long>(first) * static_cast<long long>(bands_ * sizeof(double))) ||
      std::fread(piece_.data(), sizeof(double), piece_.size(), file_.get()) != piece_.size()) {
    FileFailed("read");
  }
  piece_first_ = first;
  piece_frames_ = frames;
}

const double* CandidateStore::Frame(int i) {
  if (!file_) return memory_.data() + static_cast<std::size_t>(i) * bands_;
  if (i >= tail_first_) return tail_.data() + static_cast<std::size_t>(i - tail_first_) * bands_;
  if (i < piece_first_ || i >= piece_first_ + piece_frames_) ReadPiece(i - i % kPieceFrames);
  return piece_.data() + static_cast<std::size_t>(i - piece_first_) * bands_;
}

StreamedRepair::StreamedRepair(int number_of_bands, int f0_length, double frame_period, double f0_floor,
                               double allowed_range, double* contour, long long candidate_values_in_memory)
    : bands_(number_of_bands),
      f0_length_(f0_length),
      m_(VoiceRangeMinimum(frame_period, f0_floor)),
      c_((m_ - 1) / 2),
      allowed_range_(allowed_range),
      contour_(contour),
      store_(number_of_bands, f0_length, candidate_values_in_memory),
      step1_(static_cast<std::size_t>(2 * c_ + 1)) {
  if (!(f0_length > m_)) throw std::logic_error("StreamedRepair needs more frames than VoiceRangeMinimum");
}

// FixStep1 at the next frame i: the best contour within m frames of the ends is taken as 0, and a
// frame is kept where its change from the frame before is within allowed_range.
void StreamedRepair::Settled(const double* candidates, double best) {
  store_.Append(candidates);
  const int i = settled_++;
  const double base = i >= m_ && i < f0_length_ - m_ ? best : 0.0;
  double step1 = 0.0;
  if (i >= m_) {
    const double ratio = std::fabs((base - previous_base_) / (base + 1e-12));
    step1 = ratio < allowed_range_ ? base : 0.0;
  }
  previous_base_ = base;
  Step2(step1);
}

// FixStep2 with step-1 frame t just known: frame t - c is cleared when a frame within c of it is
// unvoiced in step 1 (frames within c of the ends are kept as they are).
void StreamedRepair::Step2(double step1) {
  const int t = settled_ - 1;
  const int width = 2 * c_ + 1;
  step1_[static_cast<std::size_t>(t % width)] = step1;
  unvoiced_ += step1 == 0.0;
  if (t >= 2 * c_) {
    const int i = t - c_;
    Step3(i, unvoiced_ > 0 ? 0.0 : step1_[static_cast<std::size_t>(i % width)]);
    unvoiced_ -= step1_[static_cast<std::size_t>((t - 2 * c_) % width)] == 0.0;
  } else if (t >= c_) {
    Step3(t - c_, step1_[static_cast<std::size_t>((t - c_) % width)]);
  }
}

// FixStep3 at step-2 frame f: each end of a voiced section (a frame followed by an unvoiced one)
// starts a forward extension that writes the candidate nearest the trend to every following frame
// until none is near enough; reaching the next such end, the walk from there takes over.
void StreamedRepair::Step3(int f, double step2) {
  if (f >= 1) {
    if (step2 == 0.0 && previous_step2_ != 0.0) {
      walking_ = true;
    } else if (step2 != 0.0 && previous_step2_ == 0.0) {
      positive_.push_back(f);
    }
  }
  double value = step2;
  if (walking_) {
    value = SelectBestF0(contour_[f - 1], contour_[f - 2], store_.Frame(f), bands_, allowed_range_);
    if (value == 0.0) walking_ = false;
  }
  contour_[f] = value;
  previous_step2_ = step2;
}

// The last frames of steps 2 and 3, then FixStep4: from the last voiced section of step 2 back to
// the first, a backward extension from each section's start down to the start of the one before.
void StreamedRepair::Finish() {
  if (settled_ != f0_length_) throw std::logic_error("StreamedRepair finished before its last frame");
  const int width = 2 * c_ + 1;
  for (int i = std::max(0, f0_length_ - c_); i < f0_length_; ++i) Step3(i, step1_[static_cast<std::size_t>(i % width)]);
  for (int k = static_cast<int>(positive_.size()) - 1; k >= 0; --k) {
    const int limit = k > 0 ? positive_[static_cast<std::size_t>(k) - 1] : 1;
    for (int j = positive_[static_cast<std::size_t>(k)]; j > limit; --j) {
      contour_[j - 1] = SelectBestF0(contour_[j], contour_[j + 1], store_.Frame(j - 1), bands_, allowed_range_);
      if (contour_[j - 1] == 0.0) break;
    }
  }
}

}  // namespace Korvel::dio_internal
