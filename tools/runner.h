// Runs one analysis per input file on a pool of threads, keeping every result and every failure.
#ifndef KORVEL_TOOLS_RUNNER_H
#define KORVEL_TOOLS_RUNNER_H

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.h"
#include "output_files.h"

namespace Korvel::Cli {

struct Task {
  InputFile input;
  std::optional<std::filesystem::path> output;  // written atomically; none: the text goes to the consumer
};

struct TaskOutput {
  std::string text;                   // what to write
  double audio_seconds = 0.0;         // length of the audio analysed, for progress
  std::vector<std::string> warnings;  // reported with the file's name after the run
  bool telephone_band = false;        // drew the telephone-band warning: counted in the summary
  // When set, what to write instead of `text`, produced piece by piece as it is written (into the
  // output file, or gathered for the consumer). Runs on the worker thread after the processor;
  // throws as the processor does.
  std::function<void(const std::function<void(std::string_view)>& append)> produce = nullptr;
};

// Analyses task `index`; runs on a worker thread. Throws FileError (or any std::exception) with
// the reason the file failed.
using Processor = std::function<TaskOutput(std::size_t index, const InputFile& input)>;
// Receives the text of each successful task without an output file, in task order, on the
// thread that called RunTasks. May throw to end the run (a write error on standard output).
using Consumer = std::function<void(std::size_t index, std::string& text)>;

// Which existing outputs a run leaves as they are.
enum class SkipExisting {
  never,
  existing,  // every output that exists and records the run's options
  newer,     // the same, unless the input was modified after the output
};

struct RunSettings {
  unsigned jobs = 1;      // worker threads
  bool progress = false;  // draw a progress line on standard error
  bool summary = true;    // end with one summary line on standard error
  SkipExisting skip = SkipExisting::never;
  // With `skip`: whether an existing output was made with the options of this run; an output that
  // was not is made again. None: every existing output counts as current.
  std::function<bool(const std::filesystem::path& output)> output_is_current;
  // Called on the coordinating thread once every result has been handed to the consumer, before the
  // report: writes what the consumer gathered (an aligned table). May throw like the consumer.
  std::function<void()> finish;
};

// Runs every task and returns the exit status: 0 when all succeeded or were skipped, 1 otherwise.
// One failing file does not stop the others. Temporary files that an earlier, killed run left in
// the output folders, and that no live run is writing, are removed first. After the run, in task
// order, every warning ("korvel: FILE: warning: ..."), every input left out with its reason
// ("korvel: FILE: skipped: ...") and every failure ("korvel: FILE: reason") is reported on
// standard error, then one summary line ("korvel: 3 analysed, 1 failed, 2 skipped, 1.2 s"; with
// ", 2 telephone-band (see --robust)" before the time when files drew that warning) unless
// settings.summary is false. A result that the consumer (or settings.finish) cannot write counts
// as failed, as do the results that could not be written after it. On SIGINT, SIGTERM or SIGHUP
// no new task starts, every temporary file is removed, the failures so far are reported, and the
// process ends by that signal. Output files never hold partial results: see OutputFiles.
int RunTasks(const std::vector<Task>& tasks, const RunSettings& settings, const Processor& process,
             const Consumer& consume);

// The order in which workers take the tasks: the task order when results are handed to the consumer
// in that order or when there is one job; else the largest inputs first (ties in task order).
std::vector<std::size_t> ProcessingOrder(const std::vector<Task>& tasks, unsigned jobs, bool ordered);

// "0.4 s", "12.3 s", "4m05s": the length of a run.
std::string FormatRunTime(double seconds);

// The number of processors this process may run on.
unsigned AvailableProcessors();

}  // namespace Korvel::Cli

#endif
