// How the live stream's contour compares with the whole signal's, on recordings fed in chunks of
// several sizes: the share of frames with the same voicing, the share within 1 % of the whole
// signal's F0 (among the frames both call voiced), the largest latency (signal needed beyond a
// frame's time before it came out) and the time per second of audio (docs/streaming.md).
//   korvel_live_stream_accuracy FILE...   (any format libsndfile reads; the first channel)
#include <korvel/f0_contour.h>
#include <korvel/f0_stream.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

namespace {

struct Signal {
  std::vector<double> x;
  int fs = 0;
};

bool ReadSignal(const char* path, Signal* signal) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) return false;
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  const bool pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  signal->fs = info.samplerate;
  signal->x.resize(static_cast<std::size_t>(info.frames));
  for (sf_count_t i = 0; i < info.frames; ++i) {
    const float v = interleaved[static_cast<std::size_t>(i * info.channels)];
    // 16-bit samples as the tool reads them (v * 2^15 is the integer sample, exactly).
    signal->x[static_cast<std::size_t>(i)] = pcm16 ? std::lround(v * 32768.0) * Korvel::kInt16SampleScale : v;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("file\tfs\tseconds\tchunk\tframes\tsame_voicing\twithin_1pct\tlatency_s\tlive_s_per_audio_s\n");
  for (int a = 1; a < argc; ++a) {
    Signal s;
    if (!ReadSignal(argv[a], &s)) {
      std::fprintf(stderr, "cannot read %s\n", argv[a]);
      return 1;
    }
    const Korvel::F0Track whole = Korvel::F0Contour(s.x, s.fs);
    const double seconds = static_cast<double>(s.x.size()) / s.fs;
    std::vector<double> first_result;
    for (const std::size_t chunk : {1, 37, 160, 1000, 4096}) {
      Korvel::F0LiveStream live(s.fs);
      Korvel::F0Track track;
      double max_latency = 0.0;
      const auto begin = std::chrono::steady_clock::now();
      for (std::size_t at = 0; at < s.x.size(); at += chunk) {
        const std::size_t n = std::min(chunk, s.x.size() - at);
        const std::size_t before = track.f0.size();
        live.Push(std::span(s.x).subspan(at, n), track);
        const double now = static_cast<double>(at + n) / s.fs;
        for (std::size_t i = before; i < track.f0.size(); ++i)
          max_latency = std::max(max_latency, now - static_cast<double>(n) / s.fs - track.temporal_positions[i]);
      }
      live.Finish(track);
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      if (track.f0.size() != whole.f0.size()) {
        std::fprintf(stderr, "%s: %zu frames, not %zu\n", argv[a], track.f0.size(), whole.f0.size());
        return 1;
      }
      if (first_result.empty()) first_result = track.f0;
      if (track.f0 != first_result) {
        std::fprintf(stderr, "%s: the contour depends on the chunk size\n", argv[a]);
        return 1;
      }
      std::size_t same = 0, both = 0, close = 0;
      for (std::size_t i = 0; i < whole.f0.size(); ++i) {
        const bool v1 = whole.f0[i] > 0.0, v2 = track.f0[i] > 0.0;
        same += v1 == v2;
        if (v1 && v2) {
          ++both;
          close += std::fabs(track.f0[i] - whole.f0[i]) <= 0.01 * whole.f0[i];
        }
      }
      std::printf("%s\t%d\t%.1f\t%zu\t%zu\t%.4f\t%.4f\t%.3f\t%.4f\n", argv[a], s.fs, seconds, chunk, whole.f0.size(),
                  static_cast<double>(same) / whole.f0.size(), both ? static_cast<double>(close) / both : 1.0,
                  max_latency, elapsed / seconds);
    }
  }
  return 0;
}
