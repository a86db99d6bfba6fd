// Reading one mono signal from any file libsndfile understands, or from standard input.
#ifndef KORVEL_TOOLS_AUDIO_INPUT_H
#define KORVEL_TOOLS_AUDIO_INPUT_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

}  // namespace Korvel::Cli

#endif
