// Helpers of the korvel tool tests: scratch folders, small audio files, and running the binary.
#ifndef KORVEL_TESTS_TOOLS_TOOL_TEST_SUPPORT_H
#define KORVEL_TESTS_TOOLS_TOOL_TEST_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace Korvel::ToolTest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "korvel-tool-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// A voice-like tone: harmonics 1..8 of an F0 gliding from f0_start to f0_end, with an amplitude
// of about 0.5, and `silence` seconds of silence at both ends.
inline std::vector<double> Voice(int fs, double seconds, double f0_start, double f0_end, double silence = 0.05) {
  const auto n = static_cast<std::size_t>(seconds * fs);
  std::vector<double> x(n, 0.0);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    const double f0 = f0_start + (f0_end - f0_start) * t / seconds;
    if (t >= silence && t < seconds - silence) {
      for (int h = 1; h <= 8 && h * f0 < 0.45 * fs; ++h) x[i] += 0.3 / h * std::sin(h * phase);
    }
    phase += 2.0 * std::numbers::pi * f0 / fs;
  }
  return x;
}

inline std::vector<std::int16_t> ToInt16(const std::vector<double>& x) {
  std::vector<std::int16_t> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<std::int16_t>(std::lround(x[i] * 32767.0));
  return out;
}

inline std::vector<float> ToFloat(const std::vector<double>& x) { return {x.begin(), x.end()}; }

// Writes interleaved samples (channels per frame) with libsndfile; `format` e.g.
// SF_FORMAT_WAV | SF_FORMAT_PCM_16.
template <class T>
void WriteAudio(const fs::path& path, const std::vector<T>& interleaved, int fs, int format, int channels = 1) {
  fs::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = fs;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw std::runtime_error(std::string("cannot write test audio: ") + sf_strerror(nullptr));
  // Float files keep the values as given, NaN included.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
  const auto frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
  sf_count_t written = 0;
  if constexpr (std::is_same_v<T, std::int16_t>) {
    written = sf_writef_short(file, interleaved.data(), frames);
  } else {
    written = sf_writef_float(file, interleaved.data(), frames);
  }
  sf_close(file);
  if (written != frames) throw std::runtime_error("short write of test audio");
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A canonical 44-byte header of a mono 16-bit PCM WAV file with `data_bytes` of data.
inline std::string WavHeader(std::uint32_t rate, std::uint32_t data_bytes, std::uint16_t channels = 1) {
  std::string h;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>(v >> (8 * i) & 0xff);
  };
  const auto u16 = [&](std::uint16_t v) {
    for (int i = 0; i < 2; ++i) h += static_cast<char>(v >> (8 * i) & 0xff);
  };
  h += "RIFF";
  u32(36 + data_bytes);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * 2u * channels);
  u16(static_cast<std::uint16_t>(2 * channels));
  u16(16);
  h += "data";
  u32(data_bytes);
  return h;
}

struct Result {
  int status = -1;  // exit status, or -signal when ended by a signal
  std::string out;
  std::string err;
};

// A child process started with `args` (no shell), its standard streams connected to pipes.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Feeds `input`, collects both outputs until the child closes them, and waits for it.
  Result Finish(const std::string& input = "") {
    ::signal(SIGPIPE, SIG_IGN);
    Result result;
    std::size_t fed = 0;
    if (input.empty()) CloseInput();
    char buffer[65536];
    // Feed and drain all three pipes at once so that no side blocks on a full pipe.
    while (out_ >= 0 || err_ >= 0 || in_ >= 0) {
      pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
      ::poll(fds, 3, -1);
      for (int k = 0; k < 2; ++k) {
        if (fds[k].fd < 0 || fds[k].revents == 0) continue;
        const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
        if (n > 0) {
          (k == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        } else {
          ::close(fds[k].fd);
          (k == 0 ? out_ : err_) = -1;
        }
      }
      if (in_ >= 0 && fds[2].revents != 0) {
        const ssize_t n = ::write(in_, input.data() + fed, std::min<std::size_t>(input.size() - fed, 65536));
        if (n > 0) fed += static_cast<std::size_t>(n);
        if (n <= 0 || fed == input.size()) CloseInput();
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
  }

 private:
  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }

  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

inline Result Run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
  Child child(program, args);
  return child.Finish(input);
}

// Every regular file below `root` (relative path -> content).
inline std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = ReadBytes(entry.path());
  }
  return files;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace Korvel::ToolTest

#endif
