#include "cli.h"

#include <korvel/version.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio_input.h"
#include "contour.h"
#include "corpus.h"
#include "errors.h"
#include "formats.h"
#include "output_files.h"
#include "plot.h"
#include "runner.h"
#include "settings.h"

namespace Korvel::Cli {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxJobs = 4096;

// Options every command shares, under the same names.
struct CommonOptions {
  AnalysisSettings analysis;
  int channel = kNoChannel;
  bool mix = false;
  bool quiet = false;

  static constexpr int kNoChannel = -1;
  ChannelChoice channels() const { return {channel == kNoChannel ? 0 : channel, mix}; }
};

struct CorpusOptions {
  std::vector<std::string> files;
  bool recursive = false;
  int jobs = 0;  // 0: one per available processor
  std::string shard = "1/1";
};

struct F0Options {
  CommonOptions common;
  CorpusOptions corpus;
  std::string format = "tsv";
  std::string output_dir;
  bool skip_existing = false;
  bool stats = false;
};

struct StatsOptions {
  CommonOptions common;
  CorpusOptions corpus;
  std::string format = "table";
};

struct PlotOptions {
  CommonOptions common;
  std::string file;
  std::string output;
  PlotStyle style;
};

void AddCommonOptions(CLI::App& app, CommonOptions& o) {
  AnalysisSettings& a = o.analysis;
  const auto group = "Analysis (defaults: exactly the library's F0 contour)";
  app.add_option("--frame-period", a.frame_period, "Frame spacing in ms (0.1 to 1000)")
      ->group(group)
      ->capture_default_str();
  app.add_option("--f0-floor", a.f0_floor, "Lowest F0 in Hz (10 to --f0-ceil)")->group(group)->capture_default_str();
  app.add_option("--f0-ceil", a.f0_ceil, "Highest F0 in Hz (--f0-floor to 5000)")->group(group)->capture_default_str();
  app.add_option("--speed", a.speed, "Decimation factor, 1 to 12: faster, coarser")
      ->group(group)
      ->capture_default_str();
  app.add_option("--allowed-range", a.allowed_range, "Largest relative F0 change between frames (0 to 1]")
      ->group(group)
      ->capture_default_str();
  app.add_flag_callback(
         "--no-refine", [&a] { a.refine = false; }, "Skip the refinement: the raw DIO contour")
      ->group(group);

  const auto input = "Input";
  auto* channel = app.add_option("--channel", o.channel, "Analyse channel N (from 1) of a multichannel file")
                      ->group(input)
                      ->type_name("N");
  auto* mix = app.add_flag("--mix", o.mix, "Analyse the mean of all channels")->group(input);
  channel->excludes(mix);
  app.add_flag("-q,--quiet", o.quiet, "No progress display");
}

void AddCorpusOptions(CLI::App& app, CorpusOptions& o) {
  app.add_option("files", o.files, "Audio files; - reads standard input; directories with -r")
      ->required()
      ->type_name("FILE");
  const auto group = "Many files";
  app.add_flag("-r,--recursive", o.recursive, "Analyse the audio files in directories and their subdirectories")
      ->group(group);
  app.add_option("-j,--jobs", o.jobs, "Files analysed in parallel (default 0: one per available core)")
      ->group(group)
      ->type_name("N");
  app.add_option("--shard", o.shard, "Process only slice K of N of the file list, e.g. for a job array")
      ->group(group)
      ->type_name("K/N");
}

void ValidateCommon(const CommonOptions& o) {
  Validate(o.analysis);
  if (o.channel != CommonOptions::kNoChannel && o.channel < 1) {
    throw UsageError("--channel " + std::to_string(o.channel) + " is out of range: it must be at least 1");
  }
}

unsigned Jobs(const CorpusOptions& o) {
  if (o.jobs < 0 || o.jobs > kMaxJobs) {
    throw UsageError("--jobs " + std::to_string(o.jobs) + " is out of range: it must be between 1 and " +
                     std::to_string(kMaxJobs) + ", or 0 for one per available core");
  }
  if (o.jobs == 0) return AvailableProcessors();
  return static_cast<unsigned>(o.jobs);
}

void RequireStdinAtMostOnce(const std::vector<std::string>& files) {
  if (std::count(files.begin(), files.end(), "-") > 1) throw UsageError("standard input (-) can be read only once");
}

bool ShowProgress(bool quiet, bool results_on_stdout) {
  // Results and the progress line would garble each other on one terminal.
  return !quiet && ::isatty(STDERR_FILENO) == 1 && !(results_on_stdout && ::isatty(STDOUT_FILENO) == 1);
}

void WriteStdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw FileError(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
}

// One task per input of this shard; output names are checked for clashes over the whole list, so
// that every shard refuses the same inputs.
std::vector<Task> MakeTasks(InputList& inputs, const std::optional<fs::path>& output_dir, std::string_view extension,
                            const Shard& shard) {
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

int ReportFatal(const std::string& name, const FileError& e) {
  std::fprintf(stderr, "korvel: %s: %s\n", name.c_str(), e.what());
  return kExitSomeFailed;
}

int RunF0(const F0Options& o) {
  ValidateCommon(o.common);
  const ContourFormat format = ParseContourFormat(o.format);
  const Shard shard = ParseShard(o.corpus.shard);
  const unsigned jobs = Jobs(o.corpus);
  RequireStdinAtMostOnce(o.corpus.files);
  if (format == ContourFormat::pitchtier && o.stats) {
    throw UsageError("--stats does not apply to --format pitchtier, which has no place for it");
  }
  if (o.skip_existing && o.output_dir.empty()) throw UsageError("--skip-existing needs -o DIR");

  InputList inputs = CollectInputs(o.corpus.files, o.corpus.recursive);
  const bool to_directory = !o.output_dir.empty();
  if (!to_directory && format == ContourFormat::pitchtier && inputs.several) {
    throw UsageError("--format pitchtier holds one contour: use -o DIR to write one file per input");
  }
  std::optional<fs::path> directory;
  if (to_directory) directory = fs::path(o.output_dir);
  const std::vector<Task> tasks = MakeTasks(inputs, directory, Extension(format), shard);
  if (to_directory && !tasks.empty()) {
    try {
      PrepareOutputDirectory(*directory);
    } catch (const FileError& e) {
      return ReportFatal(o.output_dir, e);
    }
  }

  const ContourLayout layout{o.stats, inputs.several && !to_directory};
  const Processor process = [&](std::size_t, const InputFile& input) {
    const Contour contour = EstimateContour(ReadAudio(input.path, o.common.channels()), o.common.analysis);
    return TaskOutput{FormatContour(format, contour, input.display, layout), contour.duration()};
  };
  bool header_written = false;
  const Consumer consume = [&](std::size_t, std::string& text) {
    if (layout.file_column && !header_written) {
      WriteStdout(ContourTableHeader(format));
      header_written = true;
    }
    WriteStdout(text);
  };
  const RunSettings settings{jobs, ShowProgress(o.common.quiet, !to_directory), o.skip_existing};
  return RunTasks(tasks, settings, process, consume);
}

int RunStats(const StatsOptions& o) {
  ValidateCommon(o.common);
  const StatsFormat format = ParseStatsFormat(o.format);
  const Shard shard = ParseShard(o.corpus.shard);
  const unsigned jobs = Jobs(o.corpus);
  RequireStdinAtMostOnce(o.corpus.files);

  InputList inputs = CollectInputs(o.corpus.files, o.corpus.recursive);
  const std::vector<Task> tasks = MakeTasks(inputs, std::nullopt, "", shard);
  std::vector<StatsRow> rows(tasks.size());
  const Processor process = [&](std::size_t index, const InputFile& input) {
    const Contour contour = EstimateContour(ReadAudio(input.path, o.common.channels()), o.common.analysis);
    rows[index] = MakeStatsRow(contour, input.display);
    const std::string text = format == StatsFormat::table ? "" : FormatStatsRow(format, rows[index]);
    return TaskOutput{text, contour.duration()};
  };
  bool header_written = false;
  std::vector<StatsRow> table;
  const Consumer consume = [&](std::size_t index, std::string& text) {
    if (format == StatsFormat::table) {
      table.push_back(rows[index]);
      return;
    }
    if (!header_written) {
      WriteStdout(StatsHeader(format));
      header_written = true;
    }
    WriteStdout(text);
  };
  const int status = RunTasks(tasks, {jobs, ShowProgress(o.common.quiet, true), false}, process, consume);
  if (!table.empty()) WriteStdout(FormatStatsTable(table));
  return status;
}

int RunPlot(PlotOptions& o) {
  ValidateCommon(o.common);
  Validate(o.style);
  const PlotFormat format = PlotFormatFor(o.output);
  InputList inputs = CollectInputs({o.file}, false);
  if (o.style.title.empty()) o.style.title = inputs.files.front().is_stdin() ? "standard input" : o.file;
  const std::vector<Task> tasks{Task{inputs.files.front(), fs::path(o.output)}};
  const Processor process = [&](std::size_t, const InputFile& input) {
    const AudioSignal signal = ReadAudio(input.path, o.common.channels());
    const Contour contour = EstimateContour(signal, o.common.analysis);
    return TaskOutput{RenderPlot(signal, contour, o.style, format), contour.duration()};
  };
  const Consumer consume = [](std::size_t, std::string&) {};
  const int status = RunTasks(tasks, {1, false, false}, process, consume);
  ReleaseDrawingCaches();
  return status;
}

constexpr const char* kF0Footer = R"(Examples:
  korvel f0 voice.wav                       contour as time<TAB>f0 lines
  korvel f0 --format json a.wav b.flac      one JSON object per line and file
  korvel f0 -r corpus -o out --format csv   one out/.../NAME.csv per audio file
  korvel f0 -r corpus -o out --skip-existing --shard 3/10
                                            slice 3 of 10, resuming a stopped run
Exit status: 0 all files analysed, 1 some failed, 2 usage error.)";

constexpr const char* kStatsFooter =
    R"(Columns: file, duration (s), frames, voiced frames, mean F0 of the voiced frames (Hz),
skewness of the voiced F0 values. Exit status: 0 all files analysed, 1 some failed, 2 usage error.)";

constexpr const char* kPlotFooter = R"(Example:
  korvel plot voice.wav -o voice.png
The picture's format follows the extension of -o: .png, .svg or .pdf.)";

std::string SubcommandName(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->parsed()) return sub->get_name();
  }
  return "";
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app{"korvel: F0 (pitch) contours of voice recordings", "korvel"};
  app.set_version_flag("--version", std::string("korvel ") + Korvel::Version());
  app.require_subcommand(1);
  app.footer("Run 'korvel COMMAND --help' for the options of a command. See also korvel(1).");

  F0Options f0;
  CLI::App* f0_app = app.add_subcommand("f0", "Print the F0 contour of each file");
  AddCorpusOptions(*f0_app, f0.corpus);
  AddCommonOptions(*f0_app, f0.common);
  f0_app->add_option("--format", f0.format, "tsv, csv, json or pitchtier")->type_name("FORMAT")->capture_default_str();
  f0_app->add_flag("--stats", f0.stats, "Add the mean and skewness of the voiced frames");
  auto* output = f0_app->add_option("-o,--output", f0.output_dir, "Write one file per input into DIR")
                     ->type_name("DIR")
                     ->group("Many files");
  f0_app->add_flag("--skip-existing", f0.skip_existing, "With -o: leave inputs whose output exists")
      ->group("Many files")
      ->needs(output);
  f0_app->footer(kF0Footer);

  StatsOptions stats;
  CLI::App* stats_app = app.add_subcommand("stats", "Print one summary row per file");
  AddCorpusOptions(*stats_app, stats.corpus);
  AddCommonOptions(*stats_app, stats.common);
  stats_app->add_option("--format", stats.format, "table, tsv, csv or json")
      ->type_name("FORMAT")
      ->capture_default_str();
  stats_app->footer(kStatsFooter);

  PlotOptions plot;
  CLI::App* plot_app = app.add_subcommand("plot", "Draw the waveform and a spectrogram with the F0 contour");
  plot_app->add_option("file", plot.file, "Audio file; - reads standard input")->required()->type_name("FILE");
  plot_app->add_option("-o,--output", plot.output, "Picture to write: .png, .svg or .pdf")
      ->required()
      ->type_name("OUT");
  AddCommonOptions(*plot_app, plot.common);
  const auto picture = "Picture";
  plot_app->add_option("--width", plot.style.width, "Width in pixels")->group(picture)->capture_default_str();
  plot_app->add_option("--height", plot.style.height, "Height in pixels")->group(picture)->capture_default_str();
  plot_app->add_option("--max-freq", plot.style.max_frequency, "Top of the spectrogram in Hz (default: from the F0)")
      ->group(picture)
      ->type_name("HZ");
  plot_app->add_option("--title", plot.style.title, "Title (default: the file name)")->group(picture);
  plot_app->footer(kPlotFooter);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    const std::string command = SubcommandName(app);
    std::fprintf(stderr, "korvel: %s (see 'korvel %s--help')\n", e.what(),
                 command.empty() ? "" : (command + " ").c_str());
    return kExitUsage;
  }

  try {
    if (f0_app->parsed()) return RunF0(f0);
    if (stats_app->parsed()) return RunStats(stats);
    return RunPlot(plot);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "korvel: %s\n", e.what());
    return kExitUsage;
  } catch (const FileError& e) {
    std::fprintf(stderr, "korvel: %s\n", e.what());
    return kExitSomeFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel: %s\n", e.what());
    return kExitSomeFailed;
  }
}

}  // namespace Korvel::Cli
