#include "audio_input.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "audio_headers.h"
#include "errors.h"
#include "formats.h"

namespace Korvel::Cli {
namespace {

constexpr std::size_t kHeadBytes = 4096;  // enough for the format chunks of the common headers

// The length libsndfile gives a stream it cannot measure (an Ogg file without its last page): the
// samples are read to the end of the data.
constexpr sf_count_t kUnknownFrames = SF_COUNT_MAX;

// The most samples a byte of any format libsndfile reads holds in practice (8-bit PCM one, ADPCM
// and GSM a few, lossy codecs at their lowest rates about eight). A header's length is reserved
// only up to this many per byte of the file, so that a header claiming billions of samples in a
// small file costs no memory before the read shows what is there; a longer signal still grows.
constexpr std::uint64_t kReservedSamplesPerByte = 16;

// libsndfile's length of an MPEG file is its frame count times the samples of a frame, or an
// estimate from its size; the decoder leaves out the encoder's delay and padding, up to two frames
// of 1152 samples. Shortfalls within this are not truncation.
constexpr sf_count_t kMpegLengthSlack = 2 * 1152;

// What the reader knows of the file besides what libsndfile tells.
struct FileFacts {
  std::string_view head;    // the first bytes
  std::uint64_t bytes = 0;  // its size
  ReadAt read = nullptr;    // reads any part of it
  const void* source = nullptr;
};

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

std::string OutsideRateRange(std::uint64_t rate) {
  return "sampling rate " + std::to_string(rate) + " Hz is outside the supported range " +
         std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) + " Hz";
}

// libsndfile refuses a header whose rate or channel count does not fit its positive int fields
// without saying which; the header itself tells, for the common formats.
std::string IncompleteHeaderReason(std::string_view head) {
  if (const auto header = ReadHeaderFields(head)) {
    if (header->rate < kMinSampleRate || header->rate > kMaxSampleRate) return OutsideRateRange(header->rate);
    if (header->channels < 1 || header->channels > INT_MAX) {
      return "not a readable audio file: its header gives " + std::to_string(header->channels) + " channels";
    }
  }
  return "not a readable audio file: its header gives no usable sampling rate or channel count";
}

std::string OpenFailureReason(std::string_view head) {
  const std::string reason = sf_strerror(nullptr);
  if (reason.find("SF_INFO struct incomplete") != std::string::npos) return IncompleteHeaderReason(head);
  return "not a readable audio file: " + reason;
}

// `head`: the first bytes of the file, to explain a refused header.
template <class Open>
SndfilePtr OpenChecked(SF_INFO& info, std::string_view head, Open open) {
  const std::lock_guard lock(SndfileOpenMutex());
  SndfilePtr file(open(info));
  if (!file) throw FileError(OpenFailureReason(head));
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

std::string ReadFromMemory(const void* source, std::uint64_t offset, std::size_t count) {
  const auto& bytes = *static_cast<const std::vector<char>*>(source);
  if (offset >= bytes.size()) return {};
  const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
  return {begin, begin + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, bytes.size() - offset))};
}

std::string ReadFromDescriptor(const void* source, std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(static_cast<const FileDescriptor*>(source)->get(), bytes.data() + done, count - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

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
    throw FileError(info.samplerate < 0 ? "not a readable audio file: its header gives a negative sampling rate"
                                        : OutsideRateRange(static_cast<std::uint64_t>(info.samplerate)));
  }
  if (info.channels < 1) throw FileError("not a readable audio file: it has no channels");
  if (choice.channel > info.channels) {
    throw FileError("has " + std::to_string(info.channels) + " channel(s), so --channel " +
                    std::to_string(choice.channel) + " does not exist");
  }
  if (info.channels > 1 && choice.channel == 0 && !choice.mix) {
    throw FileError("has " + std::to_string(info.channels) + " channels; " + ChannelHint(info.channels));
  }
  if (info.frames > INT_MAX && info.frames != kUnknownFrames) {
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

// Asks for huge pages behind the whole 2 MiB pages of a freshly reserved sample buffer before it is
// written: a long file's samples otherwise fault in 4 KiB at a time, which on virtual machines that
// hand freed memory back to their host costs as much as a third of the analysis. Only a hint.
void AdviseHugePages(const void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Reads every frame and turns it into one sample: the chosen channel, or the mean of all.
template <class T>
std::vector<T> ReadChannel(SNDFILE* file, const SF_INFO& info, const ChannelChoice& choice, std::size_t reserve) {
  const int channels = info.channels;
  const int picked = choice.channel > 0 ? choice.channel - 1 : 0;
  const bool mix = choice.mix && channels > 1;
  constexpr sf_count_t kChunkFrames = 4096;
  std::vector<T> interleaved(static_cast<std::size_t>(kChunkFrames * channels));
  std::vector<T> samples;
  samples.reserve(reserve);
  AdviseHugePages(samples.data(), sizeof(T) * samples.capacity());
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
  return samples;
}

void RequireFinite(const std::vector<float>& samples, int sample_rate) {
  const auto bad = std::find_if(samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); });
  if (bad == samples.end()) return;
  const auto index = bad - samples.begin();
  throw FileError("sample " + std::to_string(index) + " (at " + FormatNumber(static_cast<double>(index) / sample_rate) +
                  " s) is not a finite number");
}

// Reads the samples; a short read is reported by the caller.
AudioSignal DecodeSamples(SNDFILE* file, const SF_INFO& info, const ChannelChoice& choice, std::uint64_t file_bytes) {
  const auto frames = static_cast<std::uint64_t>(std::max<sf_count_t>(0, info.frames));
  const auto reserve = static_cast<std::size_t>(std::min(frames, kReservedSamplesPerByte * file_bytes));
  AudioSignal signal;
  signal.sample_rate = info.samplerate;
  const bool pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  // A mean of 16-bit samples is generally not a 16-bit sample: mixes take the float path.
  if (pcm16 && !(choice.mix && info.channels > 1)) {
    auto shorts = ReadChannel<short>(file, info, choice, reserve);
    if constexpr (std::is_same_v<short, std::int16_t>) {
      signal.samples = std::move(shorts);
    } else {
      signal.samples = std::vector<std::int16_t>(shorts.begin(), shorts.end());
    }
  } else {
    // Integer encodings are normalised to [-1, 1); float encodings keep their values.
    auto floats = ReadChannel<float>(file, info, choice, reserve);
    RequireFinite(floats, info.samplerate);
    signal.samples = std::move(floats);
  }
  return signal;
}

std::string LogOf(SNDFILE* file) {
  std::string log(16384, '\0');
  sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  log.resize(std::strlen(log.c_str()));
  return log;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

// What the file holds against what its header gives, worded for the user.
std::string Shortfall(const LengthClaim& claim, const SF_INFO& info, std::size_t samples) {
  const std::string there = " (" + Seconds(static_cast<double>(samples) / info.samplerate) + ")";
  switch (claim.kind) {
    case LengthClaim::Kind::data_bytes:
      return "its header gives " + std::to_string(claim.claimed) + " bytes of audio data, but the file holds " +
             std::to_string(claim.present) + there;
    case LengthClaim::Kind::file_bytes:
      return "its header gives a file length of " + std::to_string(claim.claimed) + " bytes, but the file has " +
             std::to_string(claim.present) + there;
    case LengthClaim::Kind::header_bytes:
      return "the file ends inside its header: the header takes " + std::to_string(claim.claimed) +
             " bytes, but the file has " + std::to_string(claim.present) + there;
    case LengthClaim::Kind::ogg_page:
      return "the file ends inside its last Ogg page: the page ends at byte " + std::to_string(claim.claimed) +
             (claim.at_least ? " or later" : "") + ", but the file has " + std::to_string(claim.present) + " bytes" +
             there;
    case LengthClaim::Kind::samples:
      break;
  }
  return "its header gives " + std::to_string(claim.claimed) + " samples (" +
         Seconds(static_cast<double>(claim.claimed) / info.samplerate) + "), but the data end after " +
         std::to_string(claim.present) + there;
}

// `reread_unknown_length` reads the file again with its header's length marked unknown, for a
// header whose length libsndfile cannot use at all (it then gives no samples).
AudioSignal Decode(SNDFILE* file, const SF_INFO& info, const ReadOptions& options, const FileFacts& facts,
                   const std::function<AudioSignal()>& reread_unknown_length) {
  CheckInfo(info, options.channels);
  const std::string log = LogOf(file);
  const auto refuse_or_warn = [&](const std::string& shortfall, AudioSignal signal) {
    if (!options.allow_truncated)
      throw FileError("truncated: " + shortfall + "; --allow-truncated analyses what is there");
    signal.warnings.push_back("truncated: " + shortfall + "; analysed what is there");
    return signal;
  };
  if (info.frames == 0) {
    if (const auto claim = UnusableDataLength(log)) {
      const std::string shortfall = "its header gives " + std::to_string(claim->claimed) +
                                    " bytes of audio data, more than the file holds (" +
                                    std::to_string(claim->present) + " after its header)";
      if (!options.allow_truncated) return refuse_or_warn(shortfall, {});
      return refuse_or_warn(shortfall, reread_unknown_length());
    }
  }
  if (const auto cut = HeaderCut(facts.head, facts.bytes)) {
    AudioSignal signal = DecodeSamples(file, info, options.channels, facts.bytes);
    const std::string shortfall = Shortfall(*cut, info, signal.size());
    return refuse_or_warn(shortfall, std::move(signal));
  }
  AudioSignal signal = DecodeSamples(file, info, options.channels, facts.bytes);
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
    if (const auto cut = OggPageCut(facts.read, facts.source, facts.bytes)) {
      const std::string shortfall = Shortfall(*cut, info, signal.size());
      return refuse_or_warn(shortfall, std::move(signal));
    }
  }
  // A NIST SPHERE header gives its length in samples; libsndfile takes the length from the file's size.
  if (const auto count = NistSampleCount(facts.head); count && *count > signal.size()) {
    const LengthClaim short_data{LengthClaim::Kind::samples, *count, signal.size()};
    const std::string shortfall = Shortfall(short_data, info, signal.size());
    return refuse_or_warn(shortfall, std::move(signal));
  }
  if (const auto claim = TruncationInLog(log)) {
    const std::string shortfall = Shortfall(*claim, info, signal.size());
    return refuse_or_warn(shortfall, std::move(signal));
  }
  const sf_count_t shortfall_frames = info.frames - static_cast<sf_count_t>(signal.size());
  const bool mpeg = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
  if (info.frames != kUnknownFrames && shortfall_frames > (mpeg ? kMpegLengthSlack : 0)) {
    const LengthClaim short_read{LengthClaim::Kind::samples, static_cast<std::uint64_t>(info.frames), signal.size()};
    const std::string shortfall = Shortfall(short_read, info, signal.size());
    return refuse_or_warn(shortfall, std::move(signal));
  }
  if (sf_error(file) != SF_ERR_NO_ERROR) throw FileError(std::string("cannot read audio: ") + sf_strerror(file));
  return signal;
}

// An AU file whose data size libsndfile could not use, in memory, with that size marked unknown
// (all ones) so that the data run to the end of the file.
std::vector<char> WithUnknownAuLength(std::vector<char> bytes) {
  if (bytes.size() >= 12) std::fill(bytes.begin() + 8, bytes.begin() + 12, static_cast<char>(0xff));
  return bytes;
}

}  // namespace

AudioLength ReadAudioLength(const std::filesystem::path& path, const ReadOptions& given) {
  // Every channel has the length of the file: without a choice, any will do.
  ReadOptions options = given;
  if (options.channels.channel == 0) options.channels.mix = true;
  const auto whole = [&] {
    const AudioSignal signal = ReadAudio(path, options);
    return AudioLength{signal.sample_rate, signal.size()};
  };
  // What a truncated file holds is known only once it is read.
  std::error_code ec;
  if (path == "-" || options.allow_truncated || !std::filesystem::is_regular_file(path, ec)) return whole();
  SF_INFO info{};
  SndfilePtr file = OpenChecked(info, "", [&](SF_INFO& i) { return sf_open(path.c_str(), SFM_READ, &i); });
  CheckInfo(info, options.channels);
  const int type = info.format & SF_FORMAT_TYPEMASK;
  if (type == SF_FORMAT_MPEG || type == SF_FORMAT_OGG || info.frames == kUnknownFrames) return whole();
  return AudioLength{info.samplerate, static_cast<std::size_t>(info.frames)};
}

std::size_t AudioSignal::size() const {
  return std::visit([](const auto& v) { return v.size(); }, samples);
}

AudioSignal ReadAudioFromMemory(std::vector<char> bytes, const ReadOptions& options) {
  MemoryFile memory{std::move(bytes), 0};
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, NoWrite, MemoryTell};
  SF_INFO info{};
  const std::string_view head(memory.bytes.data(), std::min<std::size_t>(memory.bytes.size(), kHeadBytes));
  const SndfilePtr file =
      OpenChecked(info, head, [&](SF_INFO& i) { return sf_open_virtual(&io, SFM_READ, &i, &memory); });
  const FileFacts facts{head, memory.bytes.size(), ReadFromMemory, &memory.bytes};
  return Decode(file.get(), info, options, facts,
                [&] { return ReadAudioFromMemory(WithUnknownAuLength(memory.bytes), options.channels); });
}

AudioSignal ReadAudio(const std::filesystem::path& path, const ReadOptions& options) {
  if (path == "-") return ReadAudioFromMemory(ReadAllBytes(STDIN_FILENO), options);
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) ThrowErrno("cannot open: ");
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) ThrowErrno("cannot open: ");
  if (S_ISDIR(status.st_mode)) throw FileError("is a directory (use -r to analyse the audio files in it)");
  if (!S_ISREG(status.st_mode)) return ReadAudioFromMemory(ReadAllBytes(fd.get()), options);
  std::string head(kHeadBytes, '\0');
  const ssize_t got = ::pread(fd.get(), head.data(), head.size(), 0);
  head.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  SF_VIRTUAL_IO io{DescriptorLength, DescriptorSeek, DescriptorRead, NoWrite, DescriptorTell};
  SF_INFO info{};
  const SndfilePtr file = OpenChecked(
      info, head, [&](SF_INFO& i) { return sf_open_virtual(&io, SFM_READ, &i, const_cast<FileDescriptor*>(&fd)); });
  const FileFacts facts{head, static_cast<std::uint64_t>(status.st_size), ReadFromDescriptor, &fd};
  return Decode(file.get(), info, options, facts, [&] {
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) ThrowErrno("cannot read: ");
    return ReadAudioFromMemory(WithUnknownAuLength(ReadAllBytes(fd.get())), options.channels);
  });
}

}  // namespace Korvel::Cli

// ---- Reading in pieces --------------------------------------------------------------------------

namespace Korvel::Cli {
namespace {

// Containers whose uncompressed samples libsndfile seeks to exactly, by their byte offset.
bool ReadInPlace(const SF_INFO& info) {
  if (!info.seekable) return false;
  switch (info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_AU:
    case SF_FORMAT_RAW:
    case SF_FORMAT_W64:
    case SF_FORMAT_RF64:
    case SF_FORMAT_CAF:
      break;
    default:
      return false;
  }
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return true;
    default:
      return false;
  }
}

// A copy of everything `fd` delivers in a temporary file that has no name any more (so nothing is
// left behind, whatever ends the process); returns its descriptor, or -1 (having read nothing)
// when no temporary file can be made.
int SpoolToTemporaryFile(int fd) {
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (error) return -1;
  std::string name = (directory / "korvel-input-XXXXXX").string();
  const int spool = ::mkstemp(name.data());
  if (spool < 0) return -1;
  ::unlink(name.c_str());
  FileDescriptor guard(spool);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot read: ");
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(spool, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ThrowErrno("cannot make a temporary copy of the input: ");
      done += w;
    }
  }
  if (::lseek(spool, 0, SEEK_SET) != 0) ThrowErrno("cannot read: ");
  return ::dup(guard.get());
}

// One sample per frame of the interleaved rows: the chosen channel, or the mean of all, exactly as
// ReadChannel forms them.
template <class T, class Store>
void PickChannel(const T* interleaved, sf_count_t frames, int channels, int picked, bool mix, Store store) {
  for (sf_count_t frame = 0; frame < frames; ++frame) {
    const T* row = interleaved + frame * channels;
    if (mix) {
      double sum = 0.0;
      for (int c = 0; c < channels; ++c) sum += row[c];
      store(static_cast<T>(sum / channels));
    } else {
      store(row[picked]);
    }
  }
}

// Frames per read of a file read in pieces: few system calls per pass, a buffer of at most 2^15
// samples that stays in cache.
sf_count_t PieceFrames(int channels) { return std::max<sf_count_t>(1, (sf_count_t{1} << 15) / std::max(channels, 1)); }

double AsAnalysed(short v) { return static_cast<std::int16_t>(v) * kInt16SampleScale; }
double AsAnalysed(float v) { return static_cast<double>(v); }

}  // namespace

struct AudioFileSource::Handle {
  std::unique_ptr<FileDescriptor> fd;
  SF_VIRTUAL_IO io{DescriptorLength, DescriptorSeek, DescriptorRead, NoWrite, DescriptorTell};
  SF_INFO info{};
  SndfilePtr file;  // closed before the descriptor
  bool pcm16 = false;
  int picked = 0;
  bool mix = false;
  sf_count_t position = -1;
  std::vector<short> shorts;
  std::vector<float> floats;
  std::optional<AudioSignal> memory;
  // 16-bit mono: the samples window_first .. window_first + window.size() - 1, as last read.
  std::vector<short> window;
  sf_count_t window_first = 0;

  // Samples [first, first + count) of a 16-bit mono file into `window`; returns them. The analysis
  // reads overlapping or adjacent stretches in increasing order (the filter bank's blocks, the
  // refinement's pieces): a read that continues the window keeps the samples it shares with it and
  // reads ahead, so each sample comes from the file once and most reads make no system call. Any
  // other read (the spaced probes of the band check, the blocks that wrap round) reads what it asks.
  const short* ReadWindowed(sf_count_t first, sf_count_t count, sf_count_t total) {
    const sf_count_t window_end = window_first + static_cast<sf_count_t>(window.size());
    if (first >= window_first && first + count <= window_end) return window.data() + (first - window_first);
    const bool continues = first >= window_first && first <= window_end && !window.empty();
    const sf_count_t kept = continues ? window_end - first : 0;
    if (kept > 0) std::copy(window.end() - kept, window.end(), window.begin());
    const sf_count_t end = continues ? std::min(total, std::max(first + count, first + kReadAhead)) : first + count;
    window.resize(static_cast<std::size_t>(end - first));
    window_first = first;
    const sf_count_t from = first + kept;
    if (position != from && sf_seek(file.get(), from, SEEK_SET) != from) {
      window.clear();
      throw FileError(std::string("cannot read audio: ") + sf_strerror(file.get()));
    }
    position = from;
    const sf_count_t want = end - from;
    const sf_count_t got = std::max<sf_count_t>(ReadFrames(file.get(), window.data() + kept, want), 0);
    position = from + got;
    if (got < want) {
      window.clear();
      position = -1;
      throw FileError("cannot read audio: the file ended early (did it change while it was analysed?)");
    }
    return window.data();
  }
  // Samples read ahead of a read that continues the window (64 KiB, the pieces of the other reads).
  static constexpr sf_count_t kReadAhead = sf_count_t{1} << 15;

  // Reads up to `frames` frames at the current position into one sample each; returns how many.
  template <class T, class Store>
  sf_count_t ReadPicked(sf_count_t frames, Store store) {
    std::vector<T>& buffer = [this]() -> std::vector<T>& {
      if constexpr (std::is_same_v<T, short>) {
        return shorts;
      } else {
        return floats;
      }
    }();
    buffer.resize(static_cast<std::size_t>(frames * info.channels));
    const sf_count_t got = ReadFrames(file.get(), buffer.data(), frames);
    if (got > 0) PickChannel(buffer.data(), got, info.channels, picked, mix, store);
    return std::max<sf_count_t>(got, 0);
  }
};

AudioFileSource::~AudioFileSource() = default;

std::unique_ptr<AudioFileSource> AudioFileSource::Open(const std::filesystem::path& path, const ReadOptions& options) {
  auto handle = std::make_unique<Handle>();
  std::unique_ptr<AudioFileSource> source(new AudioFileSource());
  // Where no temporary file can be made, a stream is read into memory, as the whole-file reader does.
  const auto from_memory = [&](int fd) {
    AudioSignal signal = ReadAudioFromMemory(ReadAllBytes(fd), options);
    source->sample_rate_ = signal.sample_rate;
    source->samples_ = static_cast<std::int64_t>(signal.size());
    source->warnings_ = std::move(signal.warnings);
    handle->memory = std::move(signal);
    source->handle_ = std::move(handle);
    return std::move(source);
  };
  bool spooled = path == "-";
  if (spooled) {
    const int spool = SpoolToTemporaryFile(STDIN_FILENO);
    if (spool < 0) return from_memory(STDIN_FILENO);
    handle->fd = std::make_unique<FileDescriptor>(spool);
  } else {
    auto fd = std::make_unique<FileDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->get() < 0) ThrowErrno("cannot open: ");
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0) ThrowErrno("cannot open: ");
    if (S_ISDIR(status.st_mode)) throw FileError("is a directory (use -r to analyse the audio files in it)");
    if (!S_ISREG(status.st_mode)) {
      const int spool = SpoolToTemporaryFile(fd->get());
      if (spool < 0) return from_memory(fd->get());
      fd = std::make_unique<FileDescriptor>(spool);
      spooled = true;
    }
    handle->fd = std::move(fd);
  }
  if (handle->fd->get() < 0) ThrowErrno("cannot make a temporary copy of the input: ");
  std::string head(kHeadBytes, '\0');
  const ssize_t got = ::pread(handle->fd->get(), head.data(), head.size(), 0);
  head.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  Handle& h = *handle;
  h.file = OpenChecked(h.info, head, [&](SF_INFO& i) { return sf_open_virtual(&h.io, SFM_READ, &i, h.fd.get()); });
  const SF_INFO& info = h.info;
  CheckInfo(info, options.channels);
  const std::string log = LogOf(h.file.get());
  source->sample_rate_ = info.samplerate;
  if ((info.frames == 0 && UnusableDataLength(log)) || !ReadInPlace(info)) {
    // Decoded whole, by the reader of whole files.
    h.file.reset();
    AudioSignal signal;
    if (spooled) {
      if (::lseek(h.fd->get(), 0, SEEK_SET) != 0) ThrowErrno("cannot read: ");
      signal = ReadAudioFromMemory(ReadAllBytes(h.fd->get()), options);
    } else {
      signal = ReadAudio(path, options);
    }
    source->sample_rate_ = signal.sample_rate;
    source->samples_ = static_cast<std::int64_t>(signal.size());
    source->warnings_ = std::move(signal.warnings);
    h.memory = std::move(signal);
    source->handle_ = std::move(handle);
    return source;
  }

  // One pass through the samples for what the whole-file reader checks.
  h.picked = options.channels.channel > 0 ? options.channels.channel - 1 : 0;
  h.mix = options.channels.mix && info.channels > 1;
  h.pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 && !h.mix;
  std::int64_t count = 0;
  for (;;) {
    sf_count_t n = 0;
    if (h.pcm16) {
      n = h.ReadPicked<short>(PieceFrames(info.channels), [](short) {});
    } else {
      n = h.ReadPicked<float>(PieceFrames(info.channels), [&, index = count](float v) mutable {
        if (!std::isfinite(v)) {
          throw FileError("sample " + std::to_string(index) + " (at " +
                          FormatNumber(static_cast<double>(index) / info.samplerate) + " s) is not a finite number");
        }
        ++index;
      });
    }
    if (n <= 0) break;
    if (count + n > INT_MAX) throw FileError("too long: more than " + std::to_string(INT_MAX) + " samples");
    count += n;
  }
  const auto refuse_or_warn = [&](const std::string& shortfall) {
    if (!options.allow_truncated)
      throw FileError("truncated: " + shortfall + "; --allow-truncated analyses what is there");
    source->warnings_.push_back("truncated: " + shortfall + "; analysed what is there");
  };
  // The checks of the whole-file reader, in its order.
  struct stat file_status {};
  if (::fstat(h.fd->get(), &file_status) != 0) ThrowErrno("cannot read: ");
  const auto read = static_cast<std::size_t>(count);
  const auto nist_count = NistSampleCount(head);
  if (const auto cut = HeaderCut(head, static_cast<std::uint64_t>(file_status.st_size))) {
    refuse_or_warn(Shortfall(*cut, info, read));
  } else if (nist_count && *nist_count > read) {
    refuse_or_warn(Shortfall(LengthClaim{LengthClaim::Kind::samples, *nist_count, read}, info, read));
  } else if (const auto claim = TruncationInLog(log)) {
    refuse_or_warn(Shortfall(*claim, info, read));
  } else if (count < info.frames) {
    const LengthClaim short_read{LengthClaim::Kind::samples, static_cast<std::uint64_t>(info.frames),
                                 static_cast<std::size_t>(count)};
    refuse_or_warn(Shortfall(short_read, info, static_cast<std::size_t>(count)));
  } else if (sf_error(h.file.get()) != SF_ERR_NO_ERROR) {
    throw FileError(std::string("cannot read audio: ") + sf_strerror(h.file.get()));
  }
  source->samples_ = count;
  source->handle_ = std::move(handle);
  return source;
}

void AudioFileSource::Read(std::int64_t first, std::span<double> out) {
  Handle& h = *handle_;
  const auto count = static_cast<std::int64_t>(out.size());
  if (first < 0 || first + count > samples_) {
    throw FileError("cannot read samples " + std::to_string(first) + " to " + std::to_string(first + count) + " of " +
                    std::to_string(samples_));
  }
  if (h.memory) {
    std::visit(
        [&](const auto& samples) {
          for (std::int64_t i = 0; i < count; ++i) out[i] = AsAnalysed(samples[first + i]);
        },
        h.memory->samples);
    return;
  }
  if (h.pcm16 && h.info.channels == 1) {
    // One channel: the samples as read, converted in a loop the compiler vectorises.
    const short* from = h.ReadWindowed(first, count, samples_);
    double* to = out.data();
    for (std::int64_t i = 0; i < count; ++i) to[i] = AsAnalysed(from[i]);
    return;
  }
  if (h.position != first && sf_seek(h.file.get(), first, SEEK_SET) != first) {
    throw FileError(std::string("cannot read audio: ") + sf_strerror(h.file.get()));
  }
  h.position = first;
  std::int64_t done = 0;
  while (done < count) {
    const sf_count_t want = std::min<std::int64_t>(count - done, PieceFrames(h.info.channels));
    sf_count_t n = 0;
    if (h.pcm16) {
      n = h.ReadPicked<short>(want, [&](short v) { out[done++] = AsAnalysed(v); });
    } else {
      n = h.ReadPicked<float>(want, [&](float v) { out[done++] = AsAnalysed(v); });
    }
    if (n < want) {
      h.position = -1;
      throw FileError("cannot read audio: the file ended early (did it change while it was analysed?)");
    }
  }
  h.position = first + count;
}

}  // namespace Korvel::Cli
