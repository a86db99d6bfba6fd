// The commands of the tool, from settings the command line has already checked.
#ifndef KORVEL_TOOLS_COMMANDS_H
#define KORVEL_TOOLS_COMMANDS_H

#include <optional>
#include <string>
#include <vector>

#include "corpus.h"
#include "file_analysis.h"
#include "formats.h"
#include "plot.h"
#include "runner.h"
#include "settings.h"
#include "spectral.h"
#include "statistics.h"

namespace Korvel::Cli {

struct CommonSettings {
  FileSettings file;
  bool quiet = false;
};

struct CorpusSettings {
  std::vector<std::string> files;
  CollectOptions collect;
  unsigned jobs = 1;
  Shard shard;
};

struct F0Command {
  CommonSettings common;
  CorpusSettings corpus;
  ContourFormat format = ContourFormat::tsv;
  std::string output_dir;
  SkipExisting skip = SkipExisting::never;
  bool stats = false;
  Units units = Units::hz;
  double reference = kDefaultReference;
};

struct StatsCommand {
  CommonSettings common;
  CorpusSettings corpus;
  std::optional<std::string> contour;  // figures of contour files instead of a new analysis
  StatsFormat format = StatsFormat::table;
  Units units = Units::hz;
  double reference = kDefaultReference;
};

struct PlotCommand {
  CommonSettings common;
  std::string file;
  std::string output;
  PlotStyle style;
};

struct RowsCommand {
  CommonSettings common;
  CorpusSettings corpus;
  SpectralSettings spectral;
  RowFormat format = RowFormat::npy;
  std::string output_dir;
  SkipExisting skip = SkipExisting::never;
  std::optional<std::string> contour;  // a contour file, or with several inputs a folder of them
};

// Each returns the exit status; UsageError for a command line that cannot run.
int RunF0(const F0Command& command);
int RunStats(const StatsCommand& command);
int RunPlot(PlotCommand command);
int RunRows(const RowsCommand& command);

// The options a file records that it was made with: the command and every option that changes
// what an output holds, in a fixed order, with default values left out ("f0 --frame-period 10").
std::string OptionsRecord(const F0Command& command);
std::string OptionsRecord(const RowsCommand& command);

}  // namespace Korvel::Cli

#endif
