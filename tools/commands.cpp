/*
 * Runs the commands: checks settings against each other, expands the inputs into tasks and passes
 * these to RunTasks with two callbacks. A Processor analyses or reads one input and returns its
 * output; a Consumer receives text meant for standard output. Contradictory options are refused
 * before the inputs are collected where that is possible, and output folders are prepared just
 * before the work starts. The callbacks capture locals of the Run functions by reference and may
 * run on several workers, so those locals have to outlive RunTasks, and SharedAnalyses guards what
 * the workers share with a mutex. OptionsRecord turns settings into the text by which
 * --skip-existing recognises outputs made with the same options.
 */
#include "commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "errors.h"
#include "f0_options.h"
#include "output_files.h"

namespace Korvel::Cli {
namespace {

namespace fs = std::filesystem;

// Standard output matters just when results go there: f0 -o DIR shows progress even if both
// streams are terminals, and so does f0 with its output redirected to a file.
bool ShowProgress(bool quiet, bool results_on_stdout) {
  // Results and the progress line would garble each other on one terminal.
  return !quiet && ::isatty(STDERR_FILENO) == 1 && !(results_on_stdout && ::isatty(STDOUT_FILENO) == 1);
}

// Flushes after each text so that a full disk or a closed pipe is noticed here, with errno still
// set, and not lost at exit. An empty text passes, as zero bytes written equals its size.
void WriteStdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw FileError(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
}

// The stream is used up by its first reader, so a second "-" would find nothing left.
void RequireStdinAtMostOnce(const std::vector<std::string>& files) {
  if (std::count(files.begin(), files.end(), "-") > 1) throw UsageError("standard input (-) can be read only once");
}

// One task per input of this shard; output names are checked for clashes over the whole list, so
// that every shard refuses the same inputs.
std::vector<Task> MakeTasks(InputList& inputs, const std::optional<fs::path>& output_dir, std::string_view extension,
                            const Shard& shard) {
  // Runs parallel to inputs.files, so position i in one belongs to position i in the other. It
  // stays empty without an output folder, and the tasks then have no output path.
  std::vector<fs::path> outputs;
  if (output_dir) {
    for (const auto& file : inputs.files) outputs.push_back(*output_dir / OutputRelativePath(file, extension));
    RefuseOutputCollisions(inputs.files, outputs);
  }
  std::vector<Task> tasks;
  for (const std::size_t i : ShardPositions(inputs.files.size(), shard)) {
    Task task{inputs.files[i], std::nullopt};
    if (output_dir) task.output = outputs[i];
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// Analyses a file that several inputs reach once: the first task to ask analyses it, the others
// wait for its result (it is already running, so no worker waits for a task not yet taken). Each
// result is dropped when the last task that shares it has taken its copy.
class SharedAnalyses {
 public:
  // Counts the tasks of this shard that refer to the same file. Keys with a single user are then
  // erased, so their results go straight to the caller without being stored or copied.
  explicit SharedAnalyses(const std::vector<Task>& tasks) {
    for (const auto& task : tasks) {
      if (task.input.same_file_as && task.input.is_analysed()) ++entries_[*task.input.same_file_as].users;
    }
    std::erase_if(entries_, [](const auto& entry) { return entry.second.users < 2; });
  }

  // May be called at most as often as the constructor counted users for a key: the count is
  // unsigned and would wrap below zero. If fewer calls come, the result is kept until this object
  // is destroyed. A failed analysis reaches all tasks that share it as the same exception.
  AnalysedFile Get(const InputFile& input, const std::function<AnalysedFile()>& analyse) {
    std::unique_lock lock(mutex_);
    const auto it = input.same_file_as ? entries_.find(*input.same_file_as) : entries_.end();
    if (it == entries_.end()) {
      // The lock is released before analysing, or files that share nothing would still be analysed
      // one at a time.
      lock.unlock();
      return analyse();
    }
    Entry& entry = it->second;
    std::optional<std::promise<AnalysedFile>> promise;
    // An invalid future means that nobody has started yet. Test and assignment happen under one
    // lock, so exactly one caller gets a promise to fulfil.
    if (!entry.result.valid()) {
      promise.emplace();
      entry.result = promise->get_future().share();
    }
    // A copy of its own for each thread, taken under the lock, lets it wait outside the lock and
    // keeps the result alive even after the entry is cleared. The reference to entry also stays
    // good, because the map gains and loses no elements after construction.
    std::shared_future<AnalysedFile> result = entry.result;
    lock.unlock();
    if (promise) {
      try {
        promise->set_value(analyse());
      } catch (...) {
        // Without this, the waiting tasks would get a broken-promise error instead of the real
        // reason. The analysing task meets the exception again at result.get() below.
        promise->set_exception(std::current_exception());
      }
    }
    // With three users the count goes 3, 2, 1, 0, and the last one clears the stored future. It
    // takes the lock again, so it must not be called while the lock is held.
    const auto release = [&] {
      const std::lock_guard relock(mutex_);
      if (--entry.users == 0) entry.result = {};
    };
    try {
      AnalysedFile copy = result.get();
      release();
      return copy;
    } catch (...) {
      // A failed fetch counts as taken too, or the count would not reach zero.
      release();
      throw;
    }
  }

 private:
  struct Entry {
    // Tasks that have not yet taken their copy.
    std::size_t users = 0;
    std::shared_future<AnalysedFile> result;
  };
  // Guards the futures and counts in entries_; it is not held during an analysis.
  std::mutex mutex_;
  std::map<std::size_t, Entry> entries_;
};

// The contour file korvel f0 wrote for an input: `contour` itself, or in a folder of them (`folder`)
// the one under the input's output name.
fs::path ContourFor(const InputFile& input, const std::string& contour, bool folder) {
  if (!folder) return contour;
  // The .tsv name is where the search starts; as the message below says, .csv and .json are
  // accepted as well.
  const auto found = FindContourFile(contour, OutputRelativePath(input, ".tsv"));
  if (!found) {
    throw FileError("no contour for it in " + contour + " (" + OutputRelativePath(input, ".tsv").string() +
                    ", .csv or .json)");
  }
  return *found;
}

// An input's contour read back from its contour file instead of analysed again, with the length of
// the recording from the audio file's header; refused when the contour does not fit the recording.
AnalysedFile ContourOfFile(const InputFile& input, const fs::path& path, const ReadOptions& read) {
  const ContourFile contour = ReadContourFile(path);
  const AudioLength length = ReadAudioLength(input.path, read);
  // Refuses a contour that does not match the recording before any of it is copied into the
  // result.
  RequireContourFits(contour, length.duration(), length.sample_rate);
  AnalysedFile file;
  file.contour.sample_rate = length.sample_rate;
  file.contour.samples = length.samples;
  // Times are in seconds and the period in milliseconds: 0.000 and 0.005 give 5. With fewer than
  // two frames there is no distance to measure, and the period is 0.
  file.contour.frame_period = contour.times.size() > 1 ? (contour.times[1] - contour.times[0]) * 1000.0 : 0.0;
  file.contour.times = contour.times;
  file.contour.f0 = contour.f0;
  return file;
}

// An output folder that cannot be used is a usage error: nothing is analysed.
void PrepareOrRefuse(const std::string& directory, const std::vector<Task>& tasks) {
  // A shard without tasks leaves the folder uncreated. The conversion below changes the exit
  // status from that of a failed file to that of a usage error.
  if (directory.empty() || tasks.empty()) return;
  try {
    PrepareOutputDirectory(directory);
  } catch (const FileError& e) {
    throw UsageError(directory + ": " + e.what());
  }
}

// Whether an existing output records `record`: read from its first line.
std::function<bool(const fs::path&)> RecordCheck(const std::string& record) {
  // Captures record by value, because the returned function is called after the argument may be
  // gone.
  return [record](const fs::path& output) {
    std::ifstream in(output, std::ios::binary);
    // Reads at most 65536 bytes, so a large output is not loaded in full. A shorter file ends the
    // read early, and gcount tells how much of the buffer is real; a file that cannot be opened
    // leaves an empty text.
    std::string start(1 << 16, '\0');
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<std::size_t>(in.gcount()));
    return RecordedOptions(start) == record;
  };
}

// Fills in what the commands have in common; output_is_current and finish are set by the callers
// that need them.
RunSettings Settings(const CommonSettings& common, unsigned jobs, bool results_on_stdout, SkipExisting skip) {
  RunSettings settings;
  settings.jobs = jobs;
  settings.progress = ShowProgress(common.quiet, results_on_stdout);
  settings.summary = !common.quiet;
  settings.skip = skip;
  return settings;
}

// Lists the settings that differ from their defaults, in a fixed order, so neither the order on
// the command line nor spelling out a default changes the text. For example, --mix --channel-free
// defaults give just " --mix". Each part starts with a space so that it can be appended. An option
// that changes results has to be added here, or --skip-existing would take outdated outputs for
// current ones. Quiet is left out because it does not affect them.
std::string CommonRecord(const CommonSettings& common) {
  const FileSettings& f = common.file;
  const AnalysisSettings& a = f.analysis;
  std::string out;
  for (const F0OptionRow& row : kF0Options) {
    if (row.flag.empty() || row.get(a) == row.default_value) continue;
    out.append(" ").append(row.flag);
    if (row.type != F0OptionType::toggle) out.append(" ").append(FormatNumber(row.get(a)));
  }
  if (f.read.channels.channel > 0) out += " --channel " + std::to_string(f.read.channels.channel);
  if (f.read.channels.mix) out += " --mix";
  if (f.read.allow_truncated) out += " --allow-truncated";
  if (f.silence_threshold) out += " --silence-threshold " + FormatNumber(*f.silence_threshold);
  if (f.range.start != 0.0) out += " --start " + FormatNumber(f.range.start);
  if (f.range.end) out += " --end " + FormatNumber(*f.range.end);
  return out;
}

// Follows the same rule as CommonRecord: hz and the default reference give an empty text.
std::string UnitsRecord(Units units, double reference) {
  std::string out;
  if (units != Units::hz) out += " --units " + std::string(UnitsName(units));
  if (reference != kDefaultReference) out += " --reference " + FormatNumber(reference);
  return out;
}

}  // namespace

// Analysing channel 2 with --stats gives "f0 --channel 2 --stats". The output format is not part
// of the record.
std::string OptionsRecord(const F0Command& c) {
  return "f0" + CommonRecord(c.common) + (c.stats ? " --stats" : "") + UnitsRecord(c.units, c.reference);
}

std::string OptionsRecord(const RowsCommand& c) {
  const bool envelope = c.spectral.kind == SpectralKind::envelope;
  std::string out = envelope ? "envelope" : "aperiodicity";
  out += c.contour ? " --contour " + *c.contour : CommonRecord(c.common);
  // A freshly made object supplies the defaults to compare with, so they are not repeated as
  // numbers here.
  const SpectralSettings standard;
  if (envelope && c.spectral.q1 != standard.q1) out += " --q1 " + FormatNumber(c.spectral.q1);
  if (!envelope && c.spectral.threshold != standard.threshold) {
    out += " --threshold " + FormatNumber(c.spectral.threshold);
  }
  if (c.spectral.fft_size) out += " --fft-size " + std::to_string(*c.spectral.fft_size);
  return out;
}

int RunF0(const F0Command& c) {
  const bool to_directory = !c.output_dir.empty();
  RequireStdinAtMostOnce(c.corpus.files);
  // These checks need nothing but the options, so they come before the inputs are collected; the
  // one further down has to wait until it is known whether there are several.
  if (c.format == ContourFormat::pitchtier && c.stats) {
    throw UsageError("--stats does not apply to --format pitchtier, which has no place for it");
  }
  if (c.format == ContourFormat::pitchtier && c.units != Units::hz) {
    throw UsageError("--units does not apply to --format pitchtier, which holds F0 in Hz");
  }
  if (c.skip != SkipExisting::never && !to_directory) throw UsageError("--skip-existing needs -o DIR");

  InputList inputs = CollectInputs(c.corpus.files, c.corpus.collect);
  if (!to_directory && c.format == ContourFormat::pitchtier && inputs.several) {
    throw UsageError("--format pitchtier holds one contour: use -o DIR to write one file per input");
  }
  std::optional<fs::path> directory;
  if (to_directory) directory = fs::path(c.output_dir);
  const std::vector<Task> tasks = MakeTasks(inputs, directory, Extension(c.format), c.corpus.shard);
  // Follows MakeTasks, so that clashing output names are refused before a folder is created.
  PrepareOrRefuse(c.output_dir, tasks);

  ContourLayout layout;
  layout.stats = c.stats;
  // Rows need the file's name just when several files share one stream; in a folder each input has
  // a file of its own.
  layout.file_column = inputs.several && !to_directory;
  layout.units = c.units;
  layout.reference = c.reference;
  layout.range = c.common.file.range;
  // Left empty for standard output and for pitchtier, which also keeps the record check off
  // further down.
  if (to_directory && c.format != ContourFormat::pitchtier) layout.options = OptionsRecord(c);

  SharedAnalyses shared(tasks);
  const Processor process = [&](std::size_t, const InputFile& input) {
    AnalysedFile file = shared.Get(input, [&] { return AnalyseFile(input.path, c.common.file, false); });
    // The duration is read here because the contour may be moved out of file just below.
    TaskOutput output{"", file.contour.duration(), std::move(file.warnings), file.telephone_band};
    // The whole contour is formatted as it is, not from a copy (a long file's is large); to a file,
    // it is written in pieces as it is formatted.
    auto contour = std::make_shared<Contour>(layout.range.whole() ? std::move(file.contour)
                                                                  : file.Excerpt(layout.range));
    if (to_directory) {
      // Runs after this Processor has returned, so the contour and the name are held by value,
      // while c and layout are locals of RunF0 and may be referred to. The contour sits in a
      // shared_ptr because std::function copies its target, and that copy should be cheap.
      output.produce = [&, contour, display = input.display](const std::function<void(std::string_view)>& write) {
        FormatContour(c.format, *contour, display, layout, write);
      };
    } else {
      output.text = FormatContour(c.format, *contour, input.display, layout);
    }
    return output;
  };
  // Not protected by a lock, so consume relies on being called one at a time. The header waits for
  // the first text, so a run that yields none prints none.
  bool header_written = false;
  const Consumer consume = [&](std::size_t, std::string& text) {
    if (layout.file_column && !header_written) {
      WriteStdout(ContourTableHeader(c.format, c.units));
      header_written = true;
    }
    WriteStdout(text);
  };
  RunSettings settings = Settings(c.common, c.corpus.jobs, !to_directory, c.skip);
  if (!layout.options.empty()) settings.output_is_current = RecordCheck(layout.options);
  return RunTasks(tasks, settings, process, consume);
}

int RunStats(const StatsCommand& c) {
  RequireStdinAtMostOnce(c.corpus.files);
  InputList inputs = CollectInputs(c.corpus.files, c.corpus.collect);
  const std::vector<Task> tasks = MakeTasks(inputs, std::nullopt, "", c.corpus.shard);
  // Sized in advance with one slot per task. A worker writes just to the slot of its own index, so
  // no lock is needed and the vector does not move.
  std::vector<StatsRow> rows(tasks.size());
  const TimeRange& range = c.common.file.range;
  SharedAnalyses shared(tasks);
  const bool contour_folder = c.contour && inputs.several;
  const Processor process = [&](std::size_t index, const InputFile& input) {
    AnalysedFile file = c.contour
                            ? ContourOfFile(input, ContourFor(input, *c.contour, contour_folder), c.common.file.read)
                            : shared.Get(input, [&] { return AnalyseFile(input.path, c.common.file, false); });
    // Made for a partial range alone; otherwise the row is computed from the contour itself, which
    // saves a copy.
    std::optional<Contour> excerpt;
    if (!range.whole()) excerpt = file.Excerpt(range);
    rows[index] = MakeStatsRow(excerpt ? *excerpt : file.contour, input.display, file.Covered(range), c.reference);
    // The table is laid out from all its rows together, so a single row has no text yet. Consume
    // collects the rows and finish prints them.
    const std::string text = c.format == StatsFormat::table ? "" : FormatStatsRow(c.format, rows[index]);
    return TaskOutput{text, file.contour.duration(), std::move(file.warnings), file.telephone_band};
  };
  bool header_written = false;
  std::vector<StatsRow> table;
  const Consumer consume = [&](std::size_t index, std::string& text) {
    if (c.format == StatsFormat::table) {
      table.push_back(rows[index]);
      return;
    }
    if (!header_written) {
      WriteStdout(StatsHeader(c.format));
      header_written = true;
    }
    WriteStdout(text);
  };
  RunSettings settings = Settings(c.common, c.corpus.jobs, true, SkipExisting::never);
  settings.finish = [&] {
    // Nothing is printed, not even a heading, when no row was collected.
    if (!table.empty()) WriteStdout(FormatStatsTable(table, c.units));
  };
  return RunTasks(tasks, settings, process, consume);
}

// Takes the command by value because it fills in the title and the range of the style. The format
// is worked out first, before the input is looked at.
int RunPlot(PlotCommand c) {
  const PlotFormat format = PlotFormatFor(c.output);
  InputList inputs = CollectInputs({c.file}, {});
  if (c.style.title.empty()) c.style.title = inputs.files.front().is_stdin() ? "standard input" : c.file;
  c.style.range = c.common.file.range;
  const std::vector<Task> tasks{Task{inputs.files.front(), fs::path(c.output)}};
  const Processor process = [&](std::size_t, const InputFile& input) {
    // Passes true where f0 and stats pass false, because the drawing needs file.signal as well as
    // the contour.
    AnalysedFile file = AnalyseFile(input.path, c.common.file, true);
    std::string picture = RenderPlot(file.signal, file.contour, c.style, format);
    return TaskOutput{std::move(picture), file.contour.duration(), std::move(file.warnings), file.telephone_band};
  };
  // Has nothing to do, since the one task has an output path and the picture is meant for that
  // file.
  const Consumer consume = [](std::size_t, std::string&) {};
  const int status = RunTasks(tasks, Settings(c.common, 1, false, SkipExisting::never), process, consume);
  // Comes after RunTasks has returned, when no drawing is in progress.
  ReleaseDrawingCaches();
  return status;
}

int RunRows(const RowsCommand& c) {
  const bool to_directory = !c.output_dir.empty();
  RequireStdinAtMostOnce(c.corpus.files);
  if (c.skip != SkipExisting::never && !to_directory) throw UsageError("--skip-existing needs -o DIR");
  InputList inputs = CollectInputs(c.corpus.files, c.corpus.collect);
  if (!to_directory && inputs.several) {
    throw UsageError("several inputs need -o DIR: each gets a file of its own rows");
  }
  // Applies to a terminal alone, so piping the array into another program works.
  if (!to_directory && c.format == RowFormat::npy && ::isatty(STDOUT_FILENO) == 1) {
    throw UsageError("--format npy is binary: redirect standard output to a file, or use -o DIR");
  }
  std::optional<fs::path> directory;
  if (to_directory) directory = fs::path(c.output_dir);
  const std::string extension = RowExtension(c.spectral.kind, c.format);
  const std::vector<Task> tasks = MakeTasks(inputs, directory, extension, c.corpus.shard);
  PrepareOrRefuse(c.output_dir, tasks);
  // Text to compare exists just for csv files in a folder. For npy it is empty, and
  // output_is_current then stays unset.
  const std::string record = to_directory && c.format == RowFormat::csv ? OptionsRecord(c) : "";
  const bool contour_folder = c.contour && inputs.several;
  SharedAnalyses shared(tasks);

  const Processor process = [&](std::size_t, const InputFile& input) {
    // What the rows are made from, kept until they are written: the file, open, and the contour.
    struct Rows {
      std::shared_ptr<SampleSource> source;
      std::vector<double> times;
      std::vector<double> f0;
      std::optional<double> frame_period;
      // Built from the source and the two vectors above. Being declared last it is destroyed
      // first, while they still exist.
      std::optional<RowStream> stream;
    };
    // Shared with the produce callback, which keeps the audio file open and the contour in memory
    // until the rows are written.
    auto rows = std::make_shared<Rows>();
    std::vector<std::string> warnings;
    bool telephone_band = false;
    double duration = 0.0;
    int sample_rate = 0;
    if (c.contour) {
      ContourFile contour = ReadContourFile(ContourFor(input, *c.contour, contour_folder));
      std::unique_ptr<AudioFileSource> source = AudioFileSource::Open(input.path, c.common.file.read);
      // The checks and the plain values are taken from source before it is moved into rows.
      // frame_period stays empty in this branch, as the contour file supplies times but no period.
      RequireContourFits(contour, source->duration(), source->sample_rate());
      warnings = source->warnings();
      duration = source->duration();
      sample_rate = source->sample_rate();
      rows->source = std::move(source);
      rows->times = std::move(contour.times);
      rows->f0 = std::move(contour.f0);
    } else {
      // Keeps the opened source with the result, so the rows can read their samples from it
      // without opening the file here a second time.
      AnalysedFile file = shared.Get(input, [&] { return AnalyseFileKeepingSource(input.path, c.common.file); });
      warnings = std::move(file.warnings);
      telephone_band = file.telephone_band;
      duration = file.contour.duration();
      sample_rate = file.contour.sample_rate;
      rows->frame_period = file.contour.frame_period;
      rows->source = std::move(file.source);
      rows->times = std::move(file.contour.times);
      rows->f0 = std::move(file.contour.f0);
    }
    // Refusals of the estimator come here, before any output is made.
    rows->stream.emplace(*rows->source, sample_rate, rows->times, rows->f0, c.spectral);
    TaskOutput output{{}, duration, std::move(warnings), telephone_band};
    // Holds rows and the format by value, as it outlives this call. record is a local of RunRows
    // and outlasts RunTasks, so a reference is enough.
    output.produce = [rows, format = c.format, &record](const std::function<void(std::string_view)>& append) {
      WriteRows(*rows->stream, format, rows->times, rows->frame_period, record, append);
    };
    return output;
  };
  // Needs no header flag as in RunF0: without -o several inputs were refused above, so the text
  // here comes from a single one.
  const Consumer consume = [](std::size_t, std::string& text) { WriteStdout(text); };
  RunSettings settings = Settings(c.common, c.corpus.jobs, !to_directory, c.skip);
  if (!record.empty()) settings.output_is_current = RecordCheck(record);
  return RunTasks(tasks, settings, process, consume);
}

}  // namespace Korvel::Cli
