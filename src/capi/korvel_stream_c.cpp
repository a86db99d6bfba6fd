// The C interface over Korvel::F0Stream. As in korvel_c.cpp, every entry point catches everything
// and maps it to a status.
#include <korvel/f0_contour.h>
#include <korvel/f0_stream.h>
#include <korvel/f0_stream_c.h>
#include <korvel/korvel.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi/capi_internal.h"

namespace {

// The caller's reader as a source; a failure it reports becomes an exception the entry point maps.
class CallbackSource final : public Korvel::SampleSource {
 public:
  // The length is fixed here for the life of the source; the reader is not asked for it.
  CallbackSource(korvel_sample_reader read, void* user, std::int64_t length)
      : read_(read), user_(user), length_(length) {}
  std::int64_t size() const override { return length_; }
  // The reader fills the library's buffer directly and must deliver all `count` samples, as there
  // is no way to report a shorter read except failure.
  void Read(std::int64_t first, std::span<double> out) override {
    const auto count = static_cast<std::int64_t>(out.size());
    // The exception passes through the C++ stream up to Guarded and ends as
    // KORVEL_ERROR_INVALID_ARGUMENT. For first = 4800 and count = 480 the message names samples
    // 4800 .. 5279, the last one included.
    if (const int result = read_(user_, first, count, out.data()); result != 0) {
      throw std::invalid_argument("the sample reader reported failure " + std::to_string(result) + " for samples " +
                                  std::to_string(first) + " .. " + std::to_string(first + count - 1));
    }
  }

 private:
  korvel_sample_reader read_;
  // Borrowed and passed back unchanged on each read. The caller keeps it valid for as long as the
  // stream may read.
  void* user_;
  std::int64_t length_;
};

}  // namespace

// The source must stay declared before the stream: members are constructed in this order, and the
// stream's constructor is given the source. Destruction runs the other way round, so the stream
// goes first.
struct korvel_f0_stream {
  korvel_f0_stream(korvel_sample_reader read, void* user, std::int64_t length, std::int32_t frequency,
                   const Korvel::F0Settings& settings)
      : source(read, user, length), stream(source, frequency, settings) {}
  CallbackSource source;
  Korvel::F0Stream stream;
};

// Pushing and reading are decoupled through `ready`: Push and Finish add frames at its end,
// korvel_f0_live_read takes them from first_ready on. The two arrays in `ready` are read with the
// same index and trimmed together.
struct korvel_f0_live {
  korvel_f0_live(std::int32_t frequency, const Korvel::F0Settings& settings) : live(frequency, settings) {}
  Korvel::F0LiveStream live;
  Korvel::F0Track ready;  // final frames not read yet, from `first_ready` on
  // Index of the next frame to hand out, at most the number of frames held.
  std::size_t first_ready = 0;
  // Set once Finish has succeeded; from then on pushes are refused, while reading goes on.
  bool finished = false;
};

namespace {

using Korvel::capi_internal::F0SettingsFromRecord;
using Korvel::capi_internal::Guarded;

// `settings()` gives the stream's settings; it may throw (a record this library does not know).
template <typename Settings>
korvel_f0_stream* NewStream(korvel_sample_reader read, void* user, std::int64_t length, std::int32_t frequency,
                            Settings settings, int* status) noexcept {
  // Stays null unless the whole construction succeeds, so a null result and a failure status go
  // together.
  korvel_f0_stream* stream = nullptr;
  const int result = Guarded([&] {
    if (read == nullptr) throw std::invalid_argument("read must not be null");
    if (length < 0) throw std::invalid_argument("length must not be negative, got " + std::to_string(length));
    // The settings are produced here, inside the guarded body, because reading a record can throw.
    // If the constructor throws, make_unique frees the memory; otherwise release hands the object
    // to the caller, who frees it with korvel_f0_stream_delete.
    stream = std::make_unique<korvel_f0_stream>(read, user, length, frequency, settings()).release();
  });
  if (status != nullptr) *status = result;
  return stream;
}

// Serves the entry points that take separate numbers. Settings without a parameter here, such as
// `robust`, keep their defaults; the variants taking a korvel_f0_settings record can set them.
Korvel::F0Settings SettingsOf(double frame_period, double f0_floor, double f0_ceil, double channels_in_octave,
                              int32_t speed, double allowed_range, int refine) {
  Korvel::F0Settings settings;
  settings.dio.frame_period = frame_period;
  settings.dio.f0_floor = f0_floor;
  settings.dio.f0_ceil = f0_ceil;
  settings.dio.channels_in_octave = channels_in_octave;
  settings.dio.speed = speed;
  settings.dio.allowed_range = allowed_range;
  settings.refine = refine != 0;
  return settings;
}

template <typename Settings>
korvel_f0_live* NewLive(std::int32_t frequency, Settings settings, int* status) noexcept {
  korvel_f0_live* live = nullptr;
  // As in NewStream, settings() runs inside Guarded, and `live` is assigned only when construction
  // has succeeded.
  const int result = Guarded([&] { live = std::make_unique<korvel_f0_live>(frequency, settings()).release(); });
  if (status != nullptr) *status = result;
  return live;
}

// Converts and checks the samples before anything is appended.
template <typename T, typename Convert>
int Push(korvel_f0_live* live, const T* samples, std::int64_t count, Convert convert) noexcept {
  return Guarded([&] {
    if (live == nullptr) throw std::invalid_argument("live must not be null");
    if (count < 0) throw std::invalid_argument("count must not be negative, got " + std::to_string(count));
    // An empty push may come with a null pointer.
    if (samples == nullptr && count > 0) throw std::invalid_argument("samples must not be null when count > 0");
    if (live->finished) throw std::invalid_argument("the live stream has been finished");
    // The block is converted into a separate buffer, so one bad sample refuses the whole block and
    // the stream stays as it was: if sample 7 of 100 is NaN, the first seven are not appended
    // either.
    std::vector<double> x(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      x[static_cast<std::size_t>(i)] = convert(samples[i]);
      if (!std::isfinite(x[static_cast<std::size_t>(i)]))
        throw std::invalid_argument("sample " + std::to_string(i) + " is not finite");
    }
    // Frames that this block makes final are added to `ready`, where they wait for
    // korvel_f0_live_read.
    live->live.Push(x, live->ready);
  });
}

}  // namespace

extern "C" {

korvel_f0_live* korvel_f0_live_new(int32_t frequency, int* status) noexcept {
  return NewLive(
      frequency, [] { return Korvel::F0Settings{}; }, status);
}

korvel_f0_live* korvel_f0_live_new_with(int32_t frequency, double frame_period, double f0_floor, double f0_ceil,
                                        double channels_in_octave, int32_t speed, double allowed_range, int refine,
                                        int* status) noexcept {
  // Capturing by reference is sound because NewLive calls the lambda before this function returns.
  return NewLive(
      frequency,
      [&] { return SettingsOf(frame_period, f0_floor, f0_ceil, channels_in_octave, speed, allowed_range, refine); },
      status);
}

korvel_f0_live* korvel_f0_live_new_with_settings(int32_t frequency, const korvel_f0_settings* settings,
                                                 int* status) noexcept {
  return NewLive(
      frequency, [settings] { return F0SettingsFromRecord(settings); }, status);
}

// Deleting null does nothing. Frames not read yet are lost with the object.
void korvel_f0_live_delete(korvel_f0_live* live) noexcept { delete live; }

int korvel_f0_live_push(korvel_f0_live* live, const double* samples, int64_t count) noexcept {
  return Push(live, samples, count, [](double v) { return v; });
}

int korvel_f0_live_push_float(korvel_f0_live* live, const float* samples, int64_t count) noexcept {
  return Push(live, samples, count, [](float v) { return static_cast<double>(v); });
}

int korvel_f0_live_push_int16(korvel_f0_live* live, const int16_t* samples, int64_t count) noexcept {
  // Brings 16-bit samples to the library's floating-point scale; the float and double variants
  // pass their values on unscaled.
  return Push(live, samples, count, [](int16_t v) { return v * Korvel::kInt16SampleScale; });
}

int korvel_f0_live_finish(korvel_f0_live* live) noexcept {
  return Guarded([&] {
    if (live == nullptr) throw std::invalid_argument("live must not be null");
    // A second finish succeeds without doing anything.
    if (live->finished) return;
    // This may add the last frames to `ready`, so a caller should read once more afterwards. The
    // flag is set after it, so a Finish that throws does not mark the stream as finished.
    live->live.Finish(live->ready);
    live->finished = true;
  });
}

// Hands out waiting frames in order, each one once. A result of 0 with room in the arrays is no
// error: nothing is waiting at the moment.
int korvel_f0_live_read(korvel_f0_live* live, double* times, double* f0, int32_t capacity, int32_t* written) noexcept {
  return Guarded([&] {
    if (live == nullptr || written == nullptr) throw std::invalid_argument("live and written must not be null");
    if (capacity < 0) throw std::invalid_argument("capacity must not be negative, got " + std::to_string(capacity));
    // With capacity 0 both arrays may be null, since n is then 0 and nothing is copied.
    if (capacity > 0 && (times == nullptr || f0 == nullptr))
      throw std::invalid_argument("times and f0 must not be null when capacity > 0");
    Korvel::F0Track& ready = live->ready;
    const std::size_t waiting = ready.f0.size() - live->first_ready;
    // With 10 frames held, 4 of them read and a capacity of 8, 6 are waiting and 6 are copied.
    const std::size_t n = std::min(waiting, static_cast<std::size_t>(capacity));
    std::copy_n(ready.temporal_positions.begin() + static_cast<std::ptrdiff_t>(live->first_ready), n, times);
    std::copy_n(ready.f0.begin() + static_cast<std::ptrdiff_t>(live->first_ready), n, f0);
    live->first_ready += n;
    // Read frames are dropped once they are half of what is held.
    if (live->first_ready * 2 > ready.f0.size()) {
      // With 10 frames held and reads of 4, the first leaves first_ready at 4 and erases nothing,
      // as 8 is not above 10. The second brings it to 8, so 8 frames are dropped and 2 remain.
      // Exactly half is still kept. Waiting this long means an erase moves fewer frames than it
      // drops, so the cost of many small reads stays low.
      const auto first = static_cast<std::ptrdiff_t>(live->first_ready);
      // Both arrays lose the same number of entries, which keeps each time beside its F0 value,
      // and the index then restarts at 0.
      ready.temporal_positions.erase(ready.temporal_positions.begin(), ready.temporal_positions.begin() + first);
      ready.f0.erase(ready.f0.begin(), ready.f0.begin() + first);
      live->first_ready = 0;
    }
    *written = static_cast<int32_t>(n);
  });
}

korvel_f0_stream* korvel_f0_stream_new(korvel_sample_reader read, void* user, int64_t length, int32_t frequency,
                                       int* status) noexcept {
  return NewStream(
      read, user, length, frequency, [] { return Korvel::F0Settings{}; }, status);
}

korvel_f0_stream* korvel_f0_stream_new_with(korvel_sample_reader read, void* user, int64_t length, int32_t frequency,
                                            double frame_period, double f0_floor, double f0_ceil,
                                            double channels_in_octave, int32_t speed, double allowed_range, int refine,
                                            int* status) noexcept {
  // The lambda refers to this function's parameters and is called before NewStream returns, so the
  // references stay valid.
  return NewStream(
      read, user, length, frequency,
      [&] { return SettingsOf(frame_period, f0_floor, f0_ceil, channels_in_octave, speed, allowed_range, refine); },
      status);
}

korvel_f0_stream* korvel_f0_stream_new_with_settings(korvel_sample_reader read, void* user, int64_t length,
                                                     int32_t frequency, const korvel_f0_settings* settings,
                                                     int* status) noexcept {
  // Only the pointer is captured; the record itself is read during this call, and a null one
  // selects the defaults.
  return NewStream(
      read, user, length, frequency, [settings] { return F0SettingsFromRecord(settings); }, status);
}

// Frees the stream and its source, but not `user`, which belongs to the caller. Null is accepted.
void korvel_f0_stream_delete(korvel_f0_stream* stream) noexcept { delete stream; }

int korvel_f0_stream_frame_count(const korvel_f0_stream* stream, int32_t* frames) noexcept {
  return Guarded([&] {
    if (stream == nullptr || frames == nullptr) throw std::invalid_argument("stream and frames must not be null");
    *frames = stream->stream.frame_count();
  });
}

// On failure *written keeps its old value, because it is assigned only after Read has returned. A
// failure of the sample reader during Read arrives here as a status.
int korvel_f0_stream_read(korvel_f0_stream* stream, double* times, double* f0, int32_t capacity,
                          int32_t* written) noexcept {
  return Guarded([&] {
    if (stream == nullptr || written == nullptr) throw std::invalid_argument("stream and written must not be null");
    if (capacity < 0) throw std::invalid_argument("capacity must not be negative, got " + std::to_string(capacity));
    if (capacity > 0 && (times == nullptr || f0 == nullptr))
      throw std::invalid_argument("times and f0 must not be null when capacity > 0");
    // The cast relies on the check for a negative capacity above. For 0 the spans are empty, and
    // null arrays are allowed.
    const auto n = static_cast<std::size_t>(capacity);
    *written = static_cast<int32_t>(stream->stream.Read(std::span(times, n), std::span(f0, n)));
  });
}

}  // extern "C"
