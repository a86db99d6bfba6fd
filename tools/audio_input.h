// Reading one mono signal from any file libsndfile understands, or from standard input.
#ifndef KORVEL_TOOLS_AUDIO_INPUT_H
#define KORVEL_TOOLS_AUDIO_INPUT_H

#include <korvel/f0_stream.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace Korvel::Cli {

// How to make one signal of a file with several channels.
struct ChannelChoice {
  int channel = 0;   // 1-based channel to analyse; 0 = none chosen
  bool mix = false;  // average all channels
};

// How to read a file.
struct ReadOptions {
  ReadOptions(ChannelChoice channels = {}, bool allow_truncated = false)  // NOLINT: a choice is options
      : channels(channels), allow_truncated(allow_truncated) {}
  ChannelChoice channels;
  bool allow_truncated = false;  // analyse what a truncated file holds (with a warning) instead of failing
};

// Sampling rates outside this range are refused as not plausible for a voice recording.
inline constexpr int kMinSampleRate = 1000;
inline constexpr int kMaxSampleRate = 1000000;

// One channel of audio. 16-bit PCM stays 16-bit so that the analysis scales it exactly by 2^-15;
// every other encoding (and any mix of channels) is held as float, as libsndfile delivers it.
struct AudioSignal {
  int sample_rate = 0;
  std::variant<std::vector<std::int16_t>, std::vector<float>> samples;
  std::vector<std::string> warnings{};  // what the reader let pass, for the user to hear of

  std::size_t size() const;
  double duration() const { return static_cast<double>(size()) / sample_rate; }
  bool is_16_bit() const { return samples.index() == 0; }
};

// Reads the whole of `path` ("-" reads standard input). Non-seekable inputs (pipes, standard
// input) are read into memory first so that every format works on them. Throws FileError with the
// reason: unreadable or not audio, a sampling rate outside the range above, several channels and
// no choice, a channel that does not exist, a non-finite sample, more samples than an int holds,
// and a file whose audio data end before the length its header gives (unless allow_truncated,
// which reads what is there and adds a warning). Headers of streamed files, which give the largest
// length as a stand-in for an unknown one, are read to the end of the data as usual.
// The input is only ever opened for reading.
AudioSignal ReadAudio(const std::filesystem::path& path, const ReadOptions& options);

// The same for an audio file held in memory.
AudioSignal ReadAudioFromMemory(std::vector<char> bytes, const ReadOptions& options);

// The sampling rate and length in samples of `path`, from its header where that is exact; MPEG and
// Ogg files, whose headers give an estimate or nothing, standard input, and any file when
// options.allow_truncated (what a truncated file holds) are read whole. A file of several
// channels needs no choice of them.
struct AudioLength {
  int sample_rate = 0;
  std::size_t samples = 0;
  double duration() const { return static_cast<double>(samples) / sample_rate; }
};
AudioLength ReadAudioLength(const std::filesystem::path& path, const ReadOptions& options);
// One mono signal read in pieces, for the analyses that stream: the checks of ReadAudio, made by
// one pass through the file when it is opened (with the same messages and warnings), then any
// piece on demand, as the library reads the samples (16-bit samples times 2^-15, floats widened).
// Uncompressed files are read from the file with a seek per piece; standard input and other
// streams are first copied to a temporary file (deleted when the source closes, or at once where
// the system allows it); compressed encodings, whose decoders need not seek to the sample, and the
// rare headers that ReadAudio reads again in memory, are decoded into memory (2 or 4 bytes per
// sample) and served from there.
class AudioFileSource final : public Korvel::SampleSource {
 public:
  // Throws FileError as ReadAudio does.
  static std::unique_ptr<AudioFileSource> Open(const std::filesystem::path& path, const ReadOptions& options);
  ~AudioFileSource() override;

  int sample_rate() const { return sample_rate_; }
  double duration() const { return static_cast<double>(samples_) / sample_rate_; }
  // What the reader let pass, as AudioSignal::warnings.
  const std::vector<std::string>& warnings() const { return warnings_; }

  std::int64_t size() const override { return samples_; }
  // Throws FileError when the file can no longer be read.
  void Read(std::int64_t first, std::span<double> out) override;

  struct Handle;  // the open file

 private:
  AudioFileSource() = default;
  int sample_rate_ = 0;
  std::int64_t samples_ = 0;
  std::vector<std::string> warnings_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace Korvel::Cli

#endif
