// A corpus run of the korvel tool killed with SIGINT or SIGKILL at seeded random points, then resumed
// with --skip-existing: the outputs end byte-identical to those of an uninterrupted run, and no file
// under a final name is ever incomplete, not even while the run is going on (a watcher thread reads
// every final-named file it sees and compares it with the uninterrupted output).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "tools/tool_test_support.h"

namespace Korvel::ToolTest {
namespace {

const std::string kKorvel = KORVEL_TOOL_PATH;

// The tool's hidden working files: ".NAME.korvel-tmp-XXXXXX" outputs in progress, and the
// ".korvel-probe-XXXXXX" file with which it tests that the output folder is writable.
bool IsTemporary(const std::string& relative) {
  const std::string name = fs::path(relative).filename().string();
  return name.starts_with(".korvel-probe-") || (name.starts_with(".") && name.find(".korvel-tmp-") != std::string::npos);
}

// Every regular file below `root` (relative path -> content), tolerating files that appear, vanish or
// are renamed while the walk runs; `temporaries` chooses the tool's hidden temporary files or the rest.
std::map<std::string, std::string> Files(const fs::path& root, bool temporaries) {
  for (;;) {
    try {
      std::map<std::string, std::string> files;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string name = fs::relative(it->path(), root).string();
        if (IsTemporary(name) == temporaries) files[name] = ReadBytes(it->path());
      }
      return files;
    } catch (const fs::filesystem_error&) {
      continue;  // something moved under the walk: walk again
    }
  }
}

std::map<std::string, std::string> Finals(const fs::path& root) { return Files(root, false); }

std::set<std::string> Temporaries(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& [name, content] : Files(root, true)) names.insert(name);
  return names;
}

class Interruption : public ::testing::Test {
 protected:
  // 24 files of 1 to 3 s in nested folders, 16-bit and float, three rates.
  void SetUp() override {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> f0(90.0, 260.0);
    std::uniform_real_distribution<double> seconds(1.0, 3.0);
    const int rates[] = {8000, 16000, 22050};
    for (int i = 0; i < 24; ++i) {
      const int fs = rates[i % 3];
      const std::vector<double> x = Voice(fs, seconds(rng), f0(rng), f0(rng));
      const fs::path path = dir / "corpus" / ("spk" + std::to_string(i % 4)) / ("utt" + std::to_string(i) + ".wav");
      if (i % 2 == 0) {
        WriteAudio(path, ToInt16(x), fs, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
      } else {
        WriteAudio(path, ToFloat(x), fs, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
      }
    }
  }

  std::vector<std::string> Args(const fs::path& out, bool skip_existing) const {
    std::vector<std::string> args{"f0", "-r", (dir / "corpus").string(), "-o", out.string(), "-j", "2", "-q"};
    if (skip_existing) args.push_back("--skip-existing");
    return args;
  }

  ScratchDir dir;
};

TEST_F(Interruption, KilledRunsResumeToTheUninterruptedOutputs) {
  const fs::path reference_dir = dir / "reference";
  const Result reference = ToolTest::Run(kKorvel, Args(reference_dir, false));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const auto expected = Finals(reference_dir);
  ASSERT_EQ(expected.size(), 24u);
  ASSERT_TRUE(Temporaries(reference_dir).empty());

  std::mt19937 rng(20240611);  // the kill points are reproducible
  const int kills[] = {SIGINT, SIGKILL, SIGINT, SIGKILL, SIGINT, SIGKILL, SIGKILL, SIGINT};
  int interrupted_in_the_middle = 0;
  for (std::size_t trial = 0; trial < std::size(kills); ++trial) {
    const int signal = kills[trial];
    const fs::path out = dir / ("out" + std::to_string(trial));
    // The first two kills come a few milliseconds after the start, before anything is written; the
    // others once a drawn number of outputs is complete, plus a drawn delay, so that they land in
    // mid-corpus however fast the machine is.
    const std::size_t outputs_before = trial < 2 ? 0 : std::uniform_int_distribution<std::size_t>(1, 21)(rng);
    const auto delay = std::chrono::microseconds(trial < 2 ? 2000 * static_cast<int>(trial + 1)
                                                           : std::uniform_int_distribution<int>(0, 10000)(rng));
    const std::string point = std::string(signal == SIGINT ? "SIGINT" : "SIGKILL") + " after " +
                              std::to_string(outputs_before) + " outputs and " + std::to_string(delay.count()) +
                              " us";
    std::printf("trial %zu: %s\n", trial, point.c_str());
    SCOPED_TRACE("trial " + std::to_string(trial) + ": " + point);

    std::atomic<bool> running{true};
    std::atomic<std::size_t> outputs{0};
    std::string incomplete;
    std::thread watcher([&] {
      while (running) {
        const auto finals = Finals(out);
        for (const auto& [name, content] : finals) {
          const auto want = expected.find(name);
          if (want == expected.end() || want->second != content) incomplete = name;
        }
        outputs = finals.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    Child korvel(kKorvel, Args(out, false));
    // Signalled through a pidfd, which cannot reach another process once this one has been reaped.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, korvel.pid(), 0));
    ASSERT_GE(pidfd, 0);
    std::thread killer([&] {
      while (running && outputs < outputs_before) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(delay);
      ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
    });
    const Result r = korvel.Finish();
    running = false;
    killer.join();
    watcher.join();
    ::close(pidfd);
    EXPECT_EQ(incomplete, "") << "a final name held an incomplete or wrong output";

    const auto finals = Finals(out);
    for (const auto& [name, content] : finals) EXPECT_EQ(content, expected.at(name)) << name;
    if (r.status == 0) {
      EXPECT_EQ(finals, expected);  // finished before the signal arrived
    } else {
      EXPECT_EQ(r.status, -signal) << r.err;
      if (!finals.empty() && finals.size() < expected.size()) ++interrupted_in_the_middle;
      if (signal == SIGINT) {
        EXPECT_TRUE(Temporaries(out).empty()) << "SIGINT must remove the temporary files";
        // A signal that arrives before the tool has set up its handler ends it at once, by the same
        // signal and before it wrote anything; otherwise it reports the interruption.
        if (r.err.empty()) {
          EXPECT_TRUE(finals.empty());
        } else {
          EXPECT_NE(r.err.find("korvel: interrupted by SIGINT after"), std::string::npos) << r.err;
        }
      }
    }

    std::printf("  status %d, %zu of %zu outputs, %zu temporaries left\n", r.status, finals.size(), expected.size(),
                Temporaries(out).size());
    const Result resumed = ToolTest::Run(kKorvel, Args(out, true));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(Finals(out), expected);
    // Only SIGKILL can leave temporaries; they are hidden and never taken for inputs or outputs.
    if (signal == SIGINT) {
      EXPECT_TRUE(Temporaries(out).empty());
    }
  }
  // The kill points must have hit runs in mid-corpus, or the test proves little.
  EXPECT_GE(interrupted_in_the_middle, 3);
}

}  // namespace
}  // namespace Korvel::ToolTest
