/*
 * Runs tasks on worker threads while the calling thread collects their results in task order. Work
 * takes indexes from order_, calls Process without the lock and stores a finished Slot; Coordinate
 * passes the text of tasks without an output file to the consumer and advances consumed_, which
 * lets waiting workers go on. Slots, counters and stop conditions are shared through mutex_, and
 * changed_ announces changes to them. A signal or an exception from the consumer ends the waiting
 * early. Unless Coordinate returns a signal, the workers are joined before Finish and Report.
 */
#include "runner.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <numeric>
#include <set>
#include <thread>

#include "errors.h"
#include "output_files.h"
#include "progress.h"
#include "signal_monitor.h"

namespace Korvel::Cli {
namespace {

using Clock = std::chrono::steady_clock;

// A slot goes from waiting to running to one of the other states; a success can still turn into
// failed when its text is not written. Work cut off by an Abandoned exception has its own state,
// so it adds no failure message.
enum class State { waiting, running, succeeded, failed, skipped, abandoned };

struct Slot {
  State state = State::waiting;
  std::string text;                   // result waiting for the consumer
  std::string reason;                 // why it failed, or why it was left out
  std::vector<std::string> warnings;  // of a file that was analysed
  bool telephone_band = false;        // drew the telephone-band warning
};

// Builds the line first and writes it with one call: stdio locks the stream per call, so text from
// another thread cannot land inside it.
void PrintError(const std::string& line) {
  const std::string text = "korvel: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Good for one Execute only, since the counters and positions are not reset.
class Run {
 public:
  Run(const std::vector<Task>& tasks, const RunSettings& settings, const Processor& process, const Consumer& consume)
      : tasks_(tasks), settings_(settings), process_(process), consume_(consume), slots_(tasks.size()) {
    // One task without an output file makes the whole run ordered. This must be known before
    // ProcessingOrder is called below.
    ordered_ = std::any_of(tasks.begin(), tasks.end(), [](const Task& t) { return !t.output; });
    counts_.total = tasks.size();
    for (const auto& task : tasks) counts_.bytes_total += task.input.bytes;
    order_ = ProcessingOrder(tasks, settings.jobs, ordered_);
  }

  int Execute() {
    RemoveAbandonedTemporaries();
    const auto tick = settings_.progress ? std::chrono::milliseconds(250) : std::chrono::milliseconds(0);
    SignalMonitor monitor([this](int signal) { OnSignal(signal); }, [this] { DrawProgress(); }, tick);
    // With 8 jobs and 3 tasks this gives 3 threads. With no tasks the upper bound is still 1,
    // because clamp needs a lower bound no greater than the upper one.
    const unsigned jobs =
        std::clamp<unsigned>(settings_.jobs, 1, static_cast<unsigned>(std::max<std::size_t>(1, tasks_.size())));
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < jobs; ++i) workers.emplace_back([this] { Work(); });
    // Interrupted does not return, so a signal skips the join and the exit does not wait for a
    // long analysis.
    if (const int signal = Coordinate(); signal != 0) Interrupted(signal);
    // After a consumer error, workers still complete the file they hold; joining first gives
    // Report their final states and counts.
    for (auto& worker : workers) worker.join();
    Finish();
    ClearProgress();
    return Report();
  }

 private:
  // How far ahead of the consumer workers may run, so that buffered results stay bounded.
  std::size_t Window() const { return 4 * static_cast<std::size_t>(std::max(1u, settings_.jobs)); }

  bool Stopping() const { return signal_ != 0 || !fatal_.empty(); }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // With 2 jobs the window is 8: while consumed_ is 3, positions 3 to 10 can be taken and 11
      // waits. An ordered run keeps the given order, so the task the coordinator waits for is
      // within the window and the two sides cannot block each other.
      changed_.wait(lock, [&] {
        return Stopping() || next_task_ >= tasks_.size() || !ordered_ || next_task_ < consumed_ + Window();
      });
      if (Stopping() || next_task_ >= tasks_.size()) return;
      const std::size_t index = order_[next_task_++];
      slots_[index].state = State::running;
      lock.unlock();
      // Filled without the lock and moved into slots_ under it, so other threads do not see a
      // half-filled result.
      Slot result;
      const double seconds = Process(index, result);
      lock.lock();
      slots_[index] = std::move(result);
      ++counts_.finished;
      counts_.failed += slots_[index].state == State::failed ? 1 : 0;
      counts_.skipped += slots_[index].state == State::skipped ? 1 : 0;
      // Failed and skipped inputs count too; otherwise the time left would be extrapolated from
      // too few bytes.
      counts_.bytes_finished += tasks_[index].input.bytes;
      counts_.audio_seconds += seconds;
      if (!fatal_.empty()) MarkUnwrittenLocked(index);  // finished after standard output failed
      changed_.notify_all();
    }
  }

  // Returns the seconds of audio analysed, 0 unless the task succeeded. Standard exceptions become
  // a reason in the slot, so one bad file leaves the worker running.
  double Process(std::size_t index, Slot& slot) {
    const Task& task = tasks_[index];
    // The starting assumption: the error handlers below then only have to set a reason.
    slot.state = State::failed;
    if (!task.input.error.empty()) {
      slot.reason = task.input.error;
      return 0.0;
    }
    if (!task.input.skip_reason.empty()) {
      slot.state = State::skipped;
      slot.reason = task.input.skip_reason;
      return 0.0;
    }
    try {
      // Tested before the processor runs, so a current output costs no analysis. The reason stays
      // empty, which keeps the file out of the messages although it is counted as skipped.
      if (task.output && IsCurrent(task.input, *task.output)) {
        slot.state = State::skipped;
        return 0.0;
      }
      // Taken before the input is read: an input modified after it is newer than its output.
      const auto read_at = std::filesystem::file_time_type::clock::now();
      TaskOutput output = process_(index, task.input);
      slot.warnings = std::move(output.warnings);
      slot.telephone_band = output.telephone_band;
      if (task.output && output.pieces) {
        files_.Write(*task.output, output.pieces, read_at);
      } else if (task.output) {
        files_.Write(*task.output, output.text, read_at);
      } else if (output.pieces) {
        output.pieces([&slot](std::string_view piece) { slot.text += piece; });
      } else {
        slot.text = std::move(output.text);
      }
      slot.state = State::succeeded;
      return output.audio_seconds;
    } catch (const Abandoned&) {
      slot.state = State::abandoned;
    } catch (const std::bad_alloc&) {
      slot.reason = "out of memory";
    } catch (const std::exception& e) {
      slot.reason = e.what();
    }
    return 0.0;
  }

  // Whether --skip-existing leaves this output as it is.
  bool IsCurrent(const InputFile& input, const std::filesystem::path& output) const {
    if (settings_.skip == SkipExisting::never) return false;
    std::error_code ec;
    const auto made = std::filesystem::last_write_time(output, ec);
    // An output whose time cannot be read, such as a missing one, is made again.
    if (ec) return false;
    if (settings_.skip == SkipExisting::newer && !input.is_stdin()) {
      const auto modified = std::filesystem::last_write_time(input.path, ec);
      // Equal times leave the output current, and an unreadable input time does not force a new
      // analysis here.
      if (!ec && modified > made) return false;
    }
    return !settings_.output_is_current || settings_.output_is_current(output);
  }

  // Temporary files of this run's output folders that no live run holds.
  void RemoveAbandonedTemporaries() {
    // Many outputs may share a folder; the set has each one swept once.
    std::set<std::filesystem::path> folders;
    for (const auto& task : tasks_) {
      if (task.output) folders.insert(task.output->parent_path());
    }
    for (const auto& folder : folders) removed_temporaries_ += RemoveAbandonedTemporaryFiles(folder);
  }

  bool Ready(std::size_t index) const {
    const State s = slots_[index].state;
    return s != State::waiting && s != State::running;
  }

  // Hands finished results to the consumer in task order until everything is done or the run stops;
  // returns the signal that stopped it, or 0.
  int Coordinate() {
    std::unique_lock lock(mutex_);
    while (consumed_ < tasks_.size()) {
      changed_.wait(lock, [&] { return Stopping() || Ready(consumed_); });
      if (Stopping()) return signal_;
      Slot& slot = slots_[consumed_];
      if (slot.state == State::succeeded && !tasks_[consumed_].output) {
        // The text leaves the slot while the lock is held. The consumer then runs without the
        // lock, so slow output does not hold up workers or the signal callback.
        std::string text = std::move(slot.text);
        slot.text.clear();
        lock.unlock();
        try {
          consume_(consumed_, text);
        } catch (const std::exception& e) {
          lock.lock();
          fatal_ = e.what();
          // Starts at the failing task, whose own text was not written. Tasks still running are
          // left alone here and marked by Work when they finish.
          for (std::size_t i = consumed_; i < tasks_.size(); ++i) MarkUnwrittenLocked(i);
          changed_.notify_all();
          return 0;
        }
        lock.lock();
      }
      // Failed, skipped and file-writing tasks advance the position too, or the window would stay
      // shut behind them.
      ++consumed_;
      changed_.notify_all();
    }
    return 0;
  }

  // A result for the consumer that was not written, because writing stopped: it failed.
  void MarkUnwrittenLocked(std::size_t index) {
    Slot& slot = slots_[index];
    // Tasks with their own output file keep their success. The state test also stops a failure
    // from being counted twice.
    if (slot.state != State::succeeded || tasks_[index].output) return;
    slot.state = State::failed;
    slot.reason = "its result was not written";
    slot.text.clear();
    ++counts_.failed;
  }

  // Not called for an incomplete set of results. If it throws, the marking goes back to task 0,
  // because texts the consumer accepted earlier may only have been gathered.
  void Finish() {
    if (!settings_.finish || !fatal_.empty() || signal_ != 0) return;
    try {
      settings_.finish();
    } catch (const std::exception& e) {
      const std::lock_guard lock(mutex_);
      fatal_ = e.what();
      for (std::size_t i = 0; i < tasks_.size(); ++i) MarkUnwrittenLocked(i);
    }
  }

  // Locks a mutex, so it must be called from an ordinary thread context and not from inside a
  // signal handler.
  void OnSignal(int signal) {
    const std::lock_guard lock(mutex_);
    signal_ = signal;
    changed_.notify_all();
  }

  // Flushes stdout because death by a signal skips the flush of a normal exit. The mutex then
  // stays held to the end, so workers cannot change what is being reported.
  [[noreturn]] void Interrupted(int signal) {
    files_.Abandon();
    std::fflush(stdout);
    const std::lock_guard lock(mutex_);
    ClearProgressLocked();
    ReportFailuresLocked();
    const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    PrintError(std::string("interrupted by ") + name + " after " + std::to_string(counts_.finished) + " of " +
               std::to_string(tasks_.size()) + " files; no partial output was kept");
    std::fflush(stderr);
    SignalMonitor::TerminateBy(signal);
  }

  void ReportFailuresLocked() const {
    // Goes by task index, so messages follow the input order whatever order the workers finished
    // in.
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      const std::string name = tasks_[i].input.message_name();
      for (const auto& warning : slots_[i].warnings) PrintError(name + ": warning: " + warning);
      if (slots_[i].state == State::skipped && !slots_[i].reason.empty()) {
        PrintError(name + ": skipped: " + slots_[i].reason);
      }
      if (slots_[i].state == State::failed) PrintError(name + ": " + slots_[i].reason);
    }
  }

  int Report() {
    const std::lock_guard lock(mutex_);
    if (removed_temporaries_ > 0) {
      PrintError("removed " + std::to_string(removed_temporaries_) +
                 " temporary file(s) that an interrupted run had left in the output folders");
    }
    ReportFailuresLocked();
    if (!fatal_.empty()) PrintError(fatal_);
    if (settings_.summary) {
      // With 10 finished, 2 failed and 3 skipped, 5 were analysed.
      const std::size_t analysed = counts_.finished - counts_.failed - counts_.skipped;
      std::size_t telephone = 0;
      for (const Slot& slot : slots_) telephone += slot.state == State::succeeded && slot.telephone_band ? 1 : 0;
      const std::string band = telephone > 0 ? std::to_string(telephone) + " telephone-band (see --robust), " : "";
      PrintError(std::to_string(analysed) + " analysed, " + std::to_string(counts_.failed) + " failed, " +
                 std::to_string(counts_.skipped) + " skipped, " + band + FormatRunTime(Elapsed()));
    }
    // Skipped files do not affect the status, but a fatal error does even when no task is marked
    // failed.
    return counts_.failed > 0 || !fatal_.empty() ? kExitSomeFailed : kExitOk;
  }

  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  void DrawProgress() {
    const std::lock_guard lock(mutex_);
    if (!settings_.progress || Stopping()) return;
    ProgressCounts counts = counts_;
    counts.elapsed_seconds = Elapsed();
    // One column spare: writing the last column makes some terminals wrap.
    std::string line = "\r";
    line += FormatProgress(counts, TerminalWidth() - 1);
    line += "\x1b[K";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

  void ClearProgress() {
    const std::lock_guard lock(mutex_);
    ClearProgressLocked();
  }

  // Writes nothing when no line is shown, so a run without progress sends no control codes.
  void ClearProgressLocked() {
    if (!drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    drawn_ = false;
  }

  // These four refer to the caller's objects, which must outlive the run.
  const std::vector<Task>& tasks_;
  const RunSettings& settings_;
  const Processor& process_;
  const Consumer& consume_;
  OutputFiles files_;
  const Clock::time_point start_ = Clock::now();

  // Callers of Stopping, Ready and the methods ending in Locked are expected to hold this.
  // ordered_ and order_ are fixed by the constructor and need no lock.
  std::mutex mutex_;
  // Workers and the coordinator wait here for different conditions, hence notify_all: a single
  // wake-up could reach a thread that cannot proceed.
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  ProgressCounts counts_;
  bool ordered_ = false;
  std::vector<std::size_t> order_;  // task indexes in the order workers take them
  std::size_t next_task_ = 0;
  std::size_t consumed_ = 0;
  int signal_ = 0;
  std::string fatal_;
  bool drawn_ = false;
  std::size_t removed_temporaries_ = 0;
};

}  // namespace

std::vector<std::size_t> ProcessingOrder(const std::vector<Task>& tasks, unsigned jobs, bool ordered) {
  std::vector<std::size_t> order(tasks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Results handed over in task order, or a single worker: the given order. Otherwise the largest
  // files first, so that the run does not end with one worker on a long file while the others idle.
  if (ordered || jobs <= 1) return order;
  // Sizes 5, 9, 5 give the order 1, 0, 2; inputs with a size of 0 go last.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return tasks[a].input.bytes > tasks[b].input.bytes; });
  return order;
}

int RunTasks(const std::vector<Task>& tasks, const RunSettings& settings, const Processor& process,
             const Consumer& consume) {
  Run run(tasks, settings, process, consume);
  return run.Execute();
}

std::string FormatRunTime(double seconds) {
  // One decimal would show 59.97 as "60.0 s", so the minutes format takes over just before that.
  if (seconds >= 59.95) return FormatDuration(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

unsigned AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask is what a batch scheduler grants; the machine may have more cores.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  // hardware_concurrency may return 0 when the number is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace Korvel::Cli
