#include "audio_input.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "errors.h"
#include "formats.h"

namespace Korvel::Cli {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void ThrowErrno(const std::string& what) { throw FileError(what + std::strerror(errno)); }

// libsndfile reports a failed open only through a process-wide error variable, so opening and
// reading that variable must not interleave between threads.
std::mutex& SndfileOpenMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string OpenFailureReason() {
  const std::string reason = sf_strerror(nullptr);
  // libsndfile gives this for a header whose sampling rate or channel count is below 1.
  if (reason.find("SF_INFO struct incomplete") != std::string::npos) {
    return "not a readable audio file: its header gives a sampling rate or channel count of 0";
  }
  return "not a readable audio file: " + reason;
}

template <class Open>
SndfilePtr OpenChecked(SF_INFO& info, Open open) {
  const std::lock_guard lock(SndfileOpenMutex());
  SndfilePtr file(open(info));
  if (!file) throw FileError(OpenFailureReason());
  return file;
}

// An audio file in memory, seen by libsndfile through its virtual I/O callbacks.
struct MemoryFile {
  std::vector<char> bytes;
  sf_count_t position = 0;
};

sf_count_t MemoryLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

sf_count_t MemorySeek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const sf_count_t size = MemoryLength(user);
  sf_count_t target = offset;
  if (whence == SEEK_CUR) target += file->position;
  if (whence == SEEK_END) target += size;
  if (target < 0 || target > size) return -1;
  file->position = target;
  return target;
}

sf_count_t MemoryRead(void* destination, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const sf_count_t available = std::max<sf_count_t>(0, MemoryLength(user) - file->position);
  const sf_count_t n = std::clamp<sf_count_t>(count, 0, available);
  // An empty file has no buffer: memcpy from its null data() is undefined even for 0 bytes.
  if (n > 0) std::memcpy(destination, file->bytes.data() + file->position, static_cast<std::size_t>(n));
  file->position += n;
  return n;
}

sf_count_t MemoryTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

// A regular file seen through the same callbacks. libsndfile's own sf_open_fd closes the descriptor
// when the open fails, even when told not to; with another thread opening files meanwhile, the
// owner's later close would then hit a reused descriptor.
int DescriptorOf(void* user) { return static_cast<const FileDescriptor*>(user)->get(); }

sf_count_t DescriptorLength(void* user) {
  struct stat status {};
  return ::fstat(DescriptorOf(user), &status) == 0 ? static_cast<sf_count_t>(status.st_size) : -1;
}

sf_count_t DescriptorSeek(sf_count_t offset, int whence, void* user) {
  return ::lseek(DescriptorOf(user), static_cast<off_t>(offset), whence);
}

sf_count_t DescriptorRead(void* destination, sf_count_t count, void* user) {
  auto* bytes = static_cast<char*>(destination);
  sf_count_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(DescriptorOf(user), bytes + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

sf_count_t DescriptorTell(void* user) { return ::lseek(DescriptorOf(user), 0, SEEK_CUR); }

sf_count_t NoWrite(const void*, sf_count_t, void*) { return 0; }

std::vector<char> ReadAllBytes(int fd) {
  std::vector<char> bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot read: ");
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

std::string ChannelHint(int channels) {
  return "pick one with --channel 1.." + std::to_string(channels) + " or average them with --mix";
}

void CheckInfo(const SF_INFO& info, const ChannelChoice& choice) {
  if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate) {
    throw FileError("sampling rate " + std::to_string(info.samplerate) + " Hz is outside the supported range " +
                    std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) + " Hz");
  }
  if (info.channels < 1) throw FileError("not a readable audio file: it has no channels");
  if (choice.channel > info.channels) {
    throw FileError("has " + std::to_string(info.channels) + " channel(s), so --channel " +
                    std::to_string(choice.channel) + " does not exist");
  }
  if (info.channels > 1 && choice.channel == 0 && !choice.mix) {
    throw FileError("has " + std::to_string(info.channels) + " channels; " + ChannelHint(info.channels));
  }
  if (info.frames > INT_MAX) {
    throw FileError("too long: " + std::to_string(info.frames) + " samples, at most " + std::to_string(INT_MAX) +
                    " can be analysed");
  }
}

template <class T>
sf_count_t ReadFrames(SNDFILE* file, T* buffer, sf_count_t frames) {
  if constexpr (std::is_same_v<T, short>) {
    return sf_readf_short(file, buffer, frames);
  } else {
    return sf_readf_float(file, buffer, frames);
  }
}

// Reads every frame and turns it into one sample: the chosen channel, or the mean of all.
template <class T>
std::vector<T> ReadChannel(SNDFILE* file, const SF_INFO& info, const ChannelChoice& choice) {
  const int channels = info.channels;
  const int picked = choice.channel > 0 ? choice.channel - 1 : 0;
  const bool mix = choice.mix && channels > 1;
  constexpr sf_count_t kChunkFrames = 4096;
  std::vector<T> interleaved(static_cast<std::size_t>(kChunkFrames * channels));
  std::vector<T> samples;
  samples.reserve(static_cast<std::size_t>(std::max<sf_count_t>(0, info.frames)));
  for (;;) {
    const sf_count_t got = ReadFrames(file, interleaved.data(), kChunkFrames);
    if (got <= 0) break;
    if (static_cast<sf_count_t>(samples.size()) + got > INT_MAX) {
      throw FileError("too long: more than " + std::to_string(INT_MAX) + " samples");
    }
    if (channels == 1) {
      samples.insert(samples.end(), interleaved.begin(), interleaved.begin() + got);
      continue;
    }
    for (sf_count_t frame = 0; frame < got; ++frame) {
      const T* row = interleaved.data() + frame * channels;
      if (mix) {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) sum += row[c];
        samples.push_back(static_cast<T>(sum / channels));
      } else {
        samples.push_back(row[picked]);
      }
    }
  }
  if (sf_error(file) != SF_ERR_NO_ERROR) throw FileError(std::string("cannot read audio: ") + sf_strerror(file));
  return samples;
}

void RequireFinite(const std::vector<float>& samples, int sample_rate) {
  const auto bad = std::find_if(samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); });
  if (bad == samples.end()) return;
  const auto index = bad - samples.begin();
  throw FileError("sample " + std::to_string(index) + " (at " + FormatNumber(static_cast<double>(index) / sample_rate) +
                  " s) is not a finite number");
}

AudioSignal Decode(SNDFILE* file, const SF_INFO& info, const ChannelChoice& choice) {
  CheckInfo(info, choice);
  AudioSignal signal;
  signal.sample_rate = info.samplerate;
  const bool pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  // A mean of 16-bit samples is generally not a 16-bit sample: mixes take the float path.
  if (pcm16 && !(choice.mix && info.channels > 1)) {
    auto shorts = ReadChannel<short>(file, info, choice);
    if constexpr (std::is_same_v<short, std::int16_t>) {
      signal.samples = std::move(shorts);
    } else {
      signal.samples = std::vector<std::int16_t>(shorts.begin(), shorts.end());
    }
  } else {
    // Integer encodings are normalised to [-1, 1); float encodings keep their values.
    auto floats = ReadChannel<float>(file, info, choice);
    RequireFinite(floats, info.samplerate);
    signal.samples = std::move(floats);
  }
  return signal;
}

}  // namespace

std::size_t AudioSignal::size() const {
  return std::visit([](const auto& v) { return v.size(); }, samples);
}

AudioSignal ReadAudioFromMemory(std::vector<char> bytes, const ChannelChoice& choice) {
  MemoryFile memory{std::move(bytes), 0};
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, NoWrite, MemoryTell};
  SF_INFO info{};
  const SndfilePtr file = OpenChecked(info, [&](SF_INFO& i) { return sf_open_virtual(&io, SFM_READ, &i, &memory); });
  return Decode(file.get(), info, choice);
}

AudioSignal ReadAudio(const std::filesystem::path& path, const ChannelChoice& choice) {
  if (path == "-") return ReadAudioFromMemory(ReadAllBytes(STDIN_FILENO), choice);
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) ThrowErrno("cannot open: ");
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) ThrowErrno("cannot open: ");
  if (S_ISDIR(status.st_mode)) throw FileError("is a directory (use -r to analyse the audio files in it)");
  if (!S_ISREG(status.st_mode)) return ReadAudioFromMemory(ReadAllBytes(fd.get()), choice);
  SF_VIRTUAL_IO io{DescriptorLength, DescriptorSeek, DescriptorRead, NoWrite, DescriptorTell};
  SF_INFO info{};
  const SndfilePtr file = OpenChecked(
      info, [&](SF_INFO& i) { return sf_open_virtual(&io, SFM_READ, &i, const_cast<FileDescriptor*>(&fd)); });
  return Decode(file.get(), info, choice);
}

}  // namespace Korvel::Cli
