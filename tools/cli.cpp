/*
 * Turns a command line into a settings struct and hands it to the matching Run function. The
 * kCommands table drives the work: Build makes a CLI11 subcommand from each row, Run lets CLI11
 * split the words, RejectExtras refuses what was left over, and the row's dispatch function
 * converts the option texts and starts the command. Options is both the storage CLI11 writes into
 * and the typed reader of it, so parsing has to come before reading, and the Parsed object has to
 * live through both. Bad input of any kind travels as an exception up to Main, which prints one
 * line and picks the exit status.
 */
#include "cli.h"

#include <korvel/version.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "f0_options.h"
#include "formats.h"

namespace Korvel::Cli {
namespace {

// Upper limit of --jobs, tested in ReadCorpus before the number is cast to unsigned.
constexpr int kMaxJobs = 4096;

// Words people type for a command, and the command they mean.
const std::map<std::string, std::string>& Synonyms() {
  // Keys have to be lower case, because Closest looks up the lower-cased word. Values have to be
  // names from kCommands: Closest returns them without comparing them with its list of known
  // words.
  static const std::map<std::string, std::string> synonyms{
      {"pitch", "f0"},          {"contour", "f0"},       {"track", "f0"},          {"stat", "stats"},
      {"summary", "stats"},     {"summarise", "stats"},  {"summarize", "stats"},   {"draw", "plot"},
      {"picture", "plot"},      {"image", "plot"},       {"spectrum", "envelope"}, {"cheaptrick", "envelope"},
      {"spectral", "envelope"}, {"d4c", "aperiodicity"}, {"ap", "aperiodicity"},   {"aperiodic", "aperiodicity"}};
  return synonyms;
}

// Works byte by byte on its own copy. The lambda takes unsigned char because std::tolower is
// undefined for negative values other than EOF, which a plain char above 127 may be.
std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return text;
}

// Levenshtein distance with one row of the table instead of the whole of it. Before round i,
// row[j] is the cost of turning the first i-1 characters of a into the first j of b; after the
// last round, row[b.size()] is the answer. "plto" and "plot" give 2, "envelop" and "envelope" give
// 1, and an empty a gives the length of b.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, since it is the diagonal neighbour of
      // the next column. The minimum then weighs a deletion, an insertion, and a substitution that
      // costs nothing when the characters agree.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The closest of `known` to `word`: same letters in another case, a known synonym, or at most two
// edits away; empty when nothing is close.
std::string Closest(const std::string& word, const std::vector<std::string>& known,
                    const std::map<std::string, std::string>& synonyms = {}) {
  const std::string lower = Lowercase(word);
  for (const auto& k : known) {
    if (Lowercase(k) == lower) return k;
  }
  // Synonyms come before edit distance, so "Pitch" becomes f0 even though the two words look
  // nothing alike.
  if (const auto it = synonyms.find(lower); it != synonyms.end()) return it->second;
  std::string best;
  // Starting at 3 with a strict comparison admits distances up to 2, and on a tie the earlier
  // entry of known wins.
  std::size_t best_distance = 3;
  for (const auto& k : known) {
    const std::size_t d = EditDistance(lower, Lowercase(k));
    // The second test keeps short names from matching everything: "xy" is 2 edits from "f0", which
    // is not below its length of 2, so nothing is suggested, while "f1" is 1 edit away and is.
    if (d < best_distance && d < k.size()) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

// An empty command points to the general help: " (see 'korvel help')". The leading space lets
// callers append the result directly to a message.
std::string SeeHelp(const std::string& command) {
  return " (see 'korvel help" + (command.empty() ? "" : " " + command) + "')";
}

// Options are taken as text and converted here, so that every message about them is the tool's own.
class Options {
 public:
  // Keeps a reference to the subcommand, which therefore has to outlive this object.
  explicit Options(CLI::App& app) : app_(app) {}

  void Value(const std::string& names, const std::string& description, const std::string& type,
             const std::string& group) {
    // CLI11 keeps a reference to the map element and writes to it while parsing. This works
    // because std::map does not move its elements when later options are inserted; a vector or a
    // flat map here would leave CLI11 with dangling references.
    app_.add_option(names, values_[LongName(names)], description)->type_name(type)->group(group);
    long_names_.push_back(LongName(names));
  }
  void Flag(const std::string& names, const std::string& description, const std::string& group) {
    app_.add_flag(names, flags_[LongName(names)], description)->group(group);
    long_names_.push_back(LongName(names));
  }
  // --skip-existing and --skip-existing=newer: a bare flag gives "true", the other "newer".
  void SkipFlag(const std::string& group) {
    // Bound to values_ although it is a flag, so it has to be read with Text, as ReadSkip does.
    // Flagged looks in flags_ and would answer false.
    app_.add_flag("--skip-existing", values_["--skip-existing"],
                  "With -o: leave inputs whose output exists and records the same options "
                  "(--skip-existing=newer: and is not older than its input)")
        ->group(group);
    long_names_.push_back("--skip-existing");
  }
  // Not entered in long_names_, so a positional's name is not offered as a correction for a
  // mistyped option.
  void Positional(const std::string& name, const std::string& description, const std::string& type) {
    app_.add_option(name, positionals_, description)->type_name(type);
  }

  // Asks CLI11 whether the option occurred, which tells an option that was left out from one given
  // an empty text. The name has to be registered on this subcommand, or CLI11 throws.
  bool Given(const std::string& name) const { return app_.count(name) > 0; }
  // Uses at() because operator[] would insert and is not available in a const method. A name that
  // was not registered as a flag gives false.
  bool Flagged(const std::string& name) const { return flags_.count(name) != 0 && flags_.at(name); }
  // Empty when the option was not given, so callers supply defaults with value_or. The lookup
  // needs the long name: "--output", not "-o".
  std::optional<std::string> Text(const std::string& name) const {
    if (!Given(name)) return std::nullopt;
    return values_.at(name);
  }
  // Accepts the text only when from_chars consumes it to the end, independent of the locale. "12x"
  // stops at the x and is not a number; "1e999" is consumed whole but does not fit a double, so it
  // gets the range message instead; "inf" and "nan" parse, and isfinite refuses them.
  std::optional<double> Number(const std::string& name) const {
    const auto text = Text(name);
    if (!text) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    const bool whole_text = !text->empty() && end == text->data() + text->size();
    if (whole_text && ec == std::errc::result_out_of_range) {
      throw UsageError(name + " " + Quoted(*text) +
                       ": out of range (too large or too small in magnitude for a number)");
    }
    if (!whole_text || ec != std::errc{} || !std::isfinite(value)) {
      throw UsageError(name + " " + Quoted(*text) + ": not a number");
    }
    return value;
  }
  // Same whole-text rule as Number, for int: "3.5" stops at the point and is refused. A number too
  // large for int gets the same message, as there is no separate range case here.
  std::optional<int> Whole(const std::string& name) const {
    const auto text = Text(name);
    if (!text) return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || ec != std::errc{} || end != text->data() + text->size()) {
      throw UsageError(name + " " + Quoted(*text) + ": not a whole number");
    }
    return value;
  }
  const std::vector<std::string>& positionals() const { return positionals_; }
  const std::vector<std::string>& long_names() const { return long_names_; }

 private:
  // The part after the last comma is the key under which a value is stored, so "-o,--output" is
  // kept as "--output". The long name therefore has to come last in names, with no space after the
  // comma.
  static std::string LongName(const std::string& names) {
    const auto comma = names.rfind(',');
    return comma == std::string::npos ? names : names.substr(comma + 1);
  }
  // Shows an empty text as '' so that the message does not have an unexplained gap.
  static std::string Quoted(const std::string& text) { return text.empty() ? "''" : text; }

  CLI::App& app_;
  std::map<std::string, std::string> values_;
  std::map<std::string, bool> flags_;
  std::vector<std::string> positionals_;
  // In order of registration; RejectExtras searches these for the option a user may have meant.
  std::vector<std::string> long_names_;
};

// What every command shares.
void AddCommon(Options& o) {
  const std::string analysis = "Analysis (defaults: exactly the library's F0 contour)";
  // ReadCommon walks the same table and skips the same rows without a flag. The two loops have to
  // agree, because reading an option that was not registered here makes CLI11 throw.
  for (const F0OptionRow& row : kF0Options) {
    if (row.flag.empty()) continue;
    const std::string flag(row.flag);
    const std::string help(row.help);
    if (row.type == F0OptionType::toggle) {
      o.Flag(flag, help, analysis);
    } else {
      o.Value(flag, help, std::string(row.value), analysis);
    }
  }
  o.Value("--silence-threshold", "Report frames quieter than DB dBFS (RMS over 25 ms) as unvoiced (default: off)", "DB",
          analysis);
  const std::string input = "Input";
  o.Value("--channel", "Analyse channel N (from 1) of a multichannel file", "N", input);
  o.Flag("--mix", "Analyse the mean of all channels", input);
  o.Flag("--allow-truncated", "Analyse what a truncated file holds, with a warning, instead of failing", input);
  o.Flag("-q,--quiet", "No progress display and no summary line", "Output");
}

void AddRange(Options& o) {
  const std::string group = "Time range (times in the output stay those of the file)";
  o.Value("--start", "Only the frames from S seconds on", "S", group);
  o.Value("--end", "Only the frames before S seconds", "S", group);
}

// ReadCorpus is the counterpart that reads these. RunPlot handles a single file, so plot uses
// AddPlotInput instead.
void AddCorpus(Options& o) {
  o.Positional("files", "Audio files; - reads standard input; directories with -r", "FILE");
  const std::string group = "Many files";
  o.Flag("-r,--recursive", "Analyse the audio files in directories and their subdirectories", group);
  o.Flag("--follow-symlinks", "With -r: also walk symbolic links to directories (each directory once)", group);
  o.Value("-j,--jobs", "Files analysed in parallel (default 0: one per available core)", "N", group);
  o.Value("--shard", "Process only slice K of N of the file list, e.g. for a job array", "K/N", group);
}

// The parameter what opens the help text, since f0 applies the units to its values and stats to
// its table. ReadUnits reads both options back.
void AddUnits(Options& o, const std::string& what) {
  o.Value("--units", what + ": hz (default), semitones, cents or midi", "UNITS", "Output");
  o.Value("--reference", "Reference of semitones and cents in Hz (default 100)", "HZ", "Output");
}

void AddRowsOptions(Options& o, SpectralKind kind) {
  o.Value("--format", "npy (default; numpy's array file, frames x bins) or csv", "FORMAT", "Output");
  o.Value("-o,--output", "Write one file per input into DIR", "DIR", "Many files");
  o.SkipFlag("Many files");
  const std::string group = kind == SpectralKind::envelope ? "Envelope" : "Aperiodicity";
  o.Value("--contour", "F0 from a contour file of korvel f0 (with several inputs: a folder as f0 -o writes it)", "PATH",
          group);
  o.Value("--fft-size",
          "Transform length, a power of two (default: CheapTrick's for the rate); frames whose F0 is at or "
          "below 3*rate/(N-3) Hz are analysed as 500 Hz",
          "N", group);
  // Registers just the option that fits the kind. DispatchRows reads --q1 and --threshold under
  // the same condition, so the two have to change together.
  if (kind == SpectralKind::envelope) {
    o.Value("--q1", "Strength of CheapTrick's recovery lifter (default -0.15)", "Q", group);
  } else {
    o.Value("--threshold", "D4C's voicing threshold (default 0.85)", "T", group);
  }
}

CommonSettings ReadCommon(const Options& o) {
  CommonSettings c;
  // An alias into c, so row.set below writes straight into the result.
  AnalysisSettings& a = c.file.analysis;
  for (const F0OptionRow& row : kF0Options) {
    const std::string flag(row.flag);
    if (flag.empty()) continue;
    if (row.type == F0OptionType::toggle) {
      // A given toggle sets the opposite of its default: 0 becomes 1, and 1 becomes 0, so one rule
      // serves flags that switch something on and flags that switch it off. Without the flag the
      // initial setting stays.
      if (o.Flagged(flag)) row.set(a, row.default_value == 0.0 ? 1.0 : 0.0);
    } else if (row.type == F0OptionType::whole) {
      if (const auto value = o.Whole(flag)) row.set(a, *value);
    } else if (const auto value = o.Number(flag)) {
      row.set(a, *value);
    }
  }
  // Runs once after the whole table is read, so it judges the final combination of settings rather
  // than a half-filled one.
  Validate(a);
  // Channels count from 1, and a stored value above 0 means that one was chosen; the test against
  // --mix and CommonRecord rely on that. Whether the file has that many channels cannot be known
  // here, as no file has been opened yet.
  if (const auto channel = o.Whole("--channel")) {
    if (*channel < 1)
      throw UsageError("--channel " + std::to_string(*channel) + " is out of range: it must be at least 1");
    c.file.read.channels.channel = *channel;
  }
  c.file.read.channels.mix = o.Flagged("--mix");
  if (c.file.read.channels.mix && c.file.read.channels.channel > 0) {
    throw UsageError("--channel and --mix exclude each other: pick one channel or average them all");
  }
  c.file.read.allow_truncated = o.Flagged("--allow-truncated");
  if (const auto db = o.Number("--silence-threshold")) {
    // Both limits are themselves allowed. NaN need not be considered, because Number has already
    // refused it.
    if (*db > 0.0 || *db < -400.0) {
      throw UsageError("--silence-threshold " + FormatNumber(*db) +
                       " is out of range: it must be between -400 and 0 dBFS");
    }
    c.file.silence_threshold = *db;
  }
  c.quiet = o.Flagged("--quiet");
  return c;
}

// An absent --end leaves range.end empty instead of some large number. A range without length is
// refused: --start 10 --end 10 fails, because the end has to lie after the start.
TimeRange ReadRange(const Options& o) {
  TimeRange range;
  if (const auto start = o.Number("--start")) {
    if (*start < 0.0) throw UsageError("--start " + FormatNumber(*start) + " is out of range: it must be 0 or more");
    range.start = *start;
  }
  range.end = o.Number("--end");
  if (range.end && *range.end <= range.start) {
    throw UsageError("--end " + FormatNumber(*range.end) + " must be after --start " + FormatNumber(range.start));
  }
  return range;
}

// Reads what AddCorpus registered. The command name serves the error message alone.
CorpusSettings ReadCorpus(const Options& o, const std::string& command) {
  CorpusSettings c;
  c.files = o.positionals();
  if (c.files.empty()) throw UsageError(command + " needs at least one FILE" + SeeHelp(command));
  c.collect.recursive = o.Flagged("--recursive");
  c.collect.follow_symlinks = o.Flagged("--follow-symlinks");
  if (c.collect.follow_symlinks && !c.collect.recursive) throw UsageError("--follow-symlinks needs -r");
  // A missing --jobs and an explicit 0 mean the same: one job per available core. The bounds are
  // tested on the signed value, since casting -1 to unsigned would give a huge job count.
  const int jobs = o.Whole("--jobs").value_or(0);
  if (jobs < 0 || jobs > kMaxJobs) {
    throw UsageError("--jobs " + std::to_string(jobs) + " is out of range: it must be between 1 and " +
                     std::to_string(kMaxJobs) + ", or 0 for one per available core");
  }
  c.jobs = jobs == 0 ? AvailableProcessors() : static_cast<unsigned>(jobs);
  // Without --shard the text "1/1" goes through the same parser and stands for the whole list, so
  // later code needs no case for an unsharded run.
  c.shard = ParseShard(o.Text("--shard").value_or("1/1"));
  return c;
}

// Units are read first because the check of --reference depends on them. When --reference is
// absent, the caller's own default in reference is left as it is. With hz it is accepted, since
// RunStats hands the reference to MakeStatsRow whatever the units are.
void ReadUnits(const Options& o, Units& units, double& reference) {
  units = ParseUnits(o.Text("--units").value_or("hz"));
  if (const auto r = o.Number("--reference")) {
    if (units == Units::midi) throw UsageError("--reference does not apply to --units midi, whose A4 is 440 Hz");
    if (!(*r >= 1.0 && *r <= 20000.0)) {
      throw UsageError("--reference " + FormatNumber(*r) + " is out of range: it must be between 1 and 20000 Hz");
    }
    reference = *r;
  }
}

SkipExisting ReadSkip(const Options& o) {
  const auto text = o.Text("--skip-existing");
  if (!text) return SkipExisting::never;
  // "true" is the text that CLI11 stores for the flag without a value.
  if (*text == "true") return SkipExisting::existing;
  if (*text == "newer") return SkipExisting::newer;
  throw UsageError("--skip-existing=" + *text + ": the only value it takes is newer");
}

// Arguments CLI11 could not place: unknown options and stray words.
void RejectExtras(const CLI::App& app, const Options& o, const std::string& command) {
  for (const auto& extra : app.remaining()) {
    if (extra == "--") continue;
    // A lone "-" names standard input, so it counts as a stray word and not as an option.
    if (!extra.starts_with('-') || extra == "-") {
      throw UsageError("unexpected argument '" + extra + "': " + command + " takes " +
                       (command == "plot" ? "one FILE" : "its FILEs") + " and options" + SeeHelp(command));
    }
    // Cuts off an attached value before searching: "--formt=csv" becomes "--formt", one edit from
    // "--format". Without an equals sign find gives npos and the whole text is kept.
    const std::string name = extra.substr(0, extra.find('='));
    // Suggestions come from this command's own options, so one that exists just for another
    // command is not proposed.
    const std::string guess = Closest(name, o.long_names());
    throw UsageError("unknown option " + name + " for " + command +
                     (guess.empty() ? "" : "; did you mean " + guess + "?") + SeeHelp(command));
  }
}

constexpr const char* kF0Footer = R"(Examples:
  korvel f0 voice.wav                       contour as time<TAB>f0 lines
  korvel f0 --format json a.wav b.flac      one JSON object per line and file
  korvel f0 -r corpus -o out --format csv   one out/.../NAME.csv per audio file
  korvel f0 -r corpus -o out --skip-existing --shard 3/10
                                            slice 3 of 10, resuming a stopped run
Exit status: 0 all files analysed, 1 some failed, 2 usage error.)";

constexpr const char* kStatsFooter =
    R"(Columns of tsv, csv and json: file, duration, frames, voiced_frames, mean_f0, skewness, voiced_share,
median_f0, sd_f0, min_f0, max_f0, p5_f0, p95_f0 (Hz), the same in semitones re --reference (mean_st ...
p95_st) and st_reference; empty (null) without voiced frames. The table shows the F0 figures in --units.
Exit status: 0 all files analysed, 1 some failed, 2 usage error.)";

constexpr const char* kPlotFooter = R"(Example:
  korvel plot voice.wav -o voice.png
  korvel plot long.wav --start 30 --end 40 -o part.png
The picture's format follows the extension of -o: .png, .svg or .pdf.)";

// Shared by envelope and aperiodicity. With fft_size 2048 a row has 1025 values, and at a rate of
// 48000 Hz bin 1 lies at 23.4375 Hz and the last bin at 24000 Hz.
constexpr const char* kRowsFooter =
    R"(Rows: one per frame of the F0 contour (that of korvel f0 with the same options, or of
--contour), fft_size / 2 + 1 values each, bin k at k * rate / fft_size Hz.
Outputs are named NAME.envelope.npy, NAME.aperiodicity.csv, ...
Exit status: 0 all files analysed, 1 some failed, 2 usage error.)";

// ---- The commands: one table that the parser (Build) and the dispatch (Dispatch) both read ----------

void AddPlotInput(Options& o) {
  o.Positional("file", "Audio file; - reads standard input", "FILE");
  o.Value("-o,--output", "Picture to write: .png, .svg or .pdf", "OUT", "Output");
}

void AddF0Options(Options& o) {
  o.Value("--format", "tsv (default), csv, json or pitchtier", "FORMAT", "Output");
  o.Flag("--stats", "Add the mean and skewness of the voiced frames", "Output");
  AddUnits(o, "Units of the F0 values");
  o.Value("-o,--output", "Write one file per input into DIR", "DIR", "Many files");
  o.SkipFlag("Many files");
}

void AddStatsOptions(Options& o) {
  o.Value("--format", "table (default), tsv, csv or json", "FORMAT", "Output");
  AddUnits(o, "Units of the F0 figures of the table");
  o.Value("--contour",
          "Figures of a contour file of korvel f0, not a new analysis (with several inputs: a folder as f0 -o "
          "writes it)",
          "PATH", "Input");
}

void AddPlotOptions(Options& o) {
  const std::string picture = "Picture";
  o.Value("--width", "Width in pixels (default 1200)", "PX", picture);
  o.Value("--height", "Height in pixels (default 720)", "PX", picture);
  o.Value("--max-freq", "Top of the spectrogram in Hz (default: from the F0)", "HZ", picture);
  o.Value("--title", "Title (default: the file name)", "TEXT", picture);
  o.Flag("--envelope", "Add a panel with the spectral envelope (CheapTrick) of the frames", picture);
}

// These two wrappers exist because kCommands holds plain function pointers, which cannot carry the
// SpectralKind themselves.
void AddEnvelopeOptions(Options& o) { AddRowsOptions(o, SpectralKind::envelope); }
void AddAperiodicityOptions(Options& o) { AddRowsOptions(o, SpectralKind::aperiodicity); }

// The order of the calls decides which mistake is reported when there are several: bad option
// values come before a missing FILE. Rules that link options to each other or to the inputs are
// left to RunF0.
int DispatchF0(const Options& o) {
  F0Command c;
  c.common = ReadCommon(o);
  c.common.file.range = ReadRange(o);
  c.format = ParseContourFormat(o.Text("--format").value_or("tsv"));
  c.stats = o.Flagged("--stats");
  ReadUnits(o, c.units, c.reference);
  // An empty directory name is how RunF0 learns that the results go to standard output.
  c.output_dir = o.Text("--output").value_or("");
  c.skip = ReadSkip(o);
  c.corpus = ReadCorpus(o, "f0");
  return RunF0(c);
}

// The contour stays optional rather than defaulting to an empty path, because RunStats chooses
// between reading and analysing by whether it is set.
int DispatchStats(const Options& o) {
  StatsCommand c;
  c.common = ReadCommon(o);
  c.common.file.range = ReadRange(o);
  c.format = ParseStatsFormat(o.Text("--format").value_or("table"));
  ReadUnits(o, c.units, c.reference);
  c.contour = o.Text("--contour");
  c.corpus = ReadCorpus(o, "stats");
  return RunStats(c);
}

int DispatchPlot(const Options& o) {
  PlotCommand c;
  c.common = ReadCommon(o);
  c.common.file.range = ReadRange(o);
  const auto& files = o.positionals();
  if (files.empty()) throw UsageError("plot needs a FILE" + SeeHelp("plot"));
  if (files.size() > 1) throw UsageError("plot draws one FILE, not " + std::to_string(files.size()) + SeeHelp("plot"));
  c.file = files.front();
  const auto output = o.Text("--output");
  if (!output) throw UsageError("plot needs -o OUT, the picture to write (.png, .svg or .pdf)");
  c.output = *output;
  // Falls back on the value that a new PlotCommand already holds, so the defaults are kept in the
  // style type and not repeated here.
  c.style.width = o.Whole("--width").value_or(c.style.width);
  c.style.height = o.Whole("--height").value_or(c.style.height);
  c.style.max_frequency = o.Number("--max-freq").value_or(c.style.max_frequency);
  c.style.title = o.Text("--title").value_or("");
  c.style.envelope = o.Flagged("--envelope");
  Validate(c.style);
  // Moved because RunPlot takes its command by value and completes it.
  return RunPlot(std::move(c));
}

// Does not call ReadRange, since --start and --end are not registered for these commands. Validate
// runs after the kind and its parameters are set, and before the inputs are read.
int DispatchRows(const Options& o, SpectralKind kind, const std::string& command) {
  RowsCommand c;
  c.spectral.kind = kind;
  c.common = ReadCommon(o);
  c.format = ParseRowFormat(o.Text("--format").value_or("npy"));
  c.output_dir = o.Text("--output").value_or("");
  c.skip = ReadSkip(o);
  c.contour = o.Text("--contour");
  c.spectral.fft_size = o.Whole("--fft-size");
  if (kind == SpectralKind::envelope) c.spectral.q1 = o.Number("--q1").value_or(c.spectral.q1);
  if (kind == SpectralKind::aperiodicity) c.spectral.threshold = o.Number("--threshold").value_or(c.spectral.threshold);
  Validate(c.spectral);
  c.corpus = ReadCorpus(o, command);
  return RunRows(c);
}

int DispatchEnvelope(const Options& o) { return DispatchRows(o, SpectralKind::envelope, "envelope"); }
int DispatchAperiodicity(const Options& o) { return DispatchRows(o, SpectralKind::aperiodicity, "aperiodicity"); }

// A command: its name and summary, its inputs (files or one file), its own options (after the
// shared analysis and input options), whether it takes a time range, its help footer, and how it runs.
struct Command {
  const char* name;
  const char* summary;
  void (*inputs)(Options&);
  void (*options)(Options&);
  // Decides whether Build registers --start and --end. It has to be true for a command whose
  // dispatch function calls ReadRange, or CLI11 throws on the unknown option.
  bool range;
  const char* footer;
  int (*dispatch)(const Options&);
};

// The order here is the order in the help and in CommandList, and it breaks ties between
// suggestions. A new row is enough for the parser, dispatch and spelling suggestions; words in
// Synonyms have to be added separately.
constexpr Command kCommands[] = {
    {"f0", "Print the F0 contour of each file", AddCorpus, AddF0Options, true, kF0Footer, DispatchF0},
    {"stats", "Print one summary row per file", AddCorpus, AddStatsOptions, true, kStatsFooter, DispatchStats},
    {"plot", "Draw the waveform and a spectrogram with the F0 contour", AddPlotInput, AddPlotOptions, true, kPlotFooter,
     DispatchPlot},
    {"envelope", "Write the spectral envelope (CheapTrick) of each frame", AddCorpus, AddEnvelopeOptions, false,
     kRowsFooter, DispatchEnvelope},
    {"aperiodicity", "Write the band aperiodicity (D4C) of each frame", AddCorpus, AddAperiodicityOptions, false,
     kRowsFooter, DispatchAperiodicity},
};

// Compares exactly, so "F0" is not found and ends up as a suggestion of f0. The pointer refers to
// the static table and stays valid; nullptr means no such command.
const Command* FindCommand(const std::string& word) {
  for (const Command& c : kCommands) {
    if (word == c.name) return &c;
  }
  return nullptr;
}

bool IsCommand(const std::string& word) { return FindCommand(word) != nullptr; }

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const Command& c : kCommands) names.push_back(c.name);
  return names;
}

// "f0, stats, plot, envelope or aperiodicity"
std::string CommandList() {
  const std::vector<std::string> names = CommandNames();
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The first name gets no separator and the last gets " or ". Testing for the first comes
    // first, so a list of one name would have no separator either.
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return list;
}

// Does not return, which lets Help and Run carry on below the call as if the word were a known
// command.
[[noreturn]] void UnknownCommand(const std::string& word) {
  const std::string guess = Closest(word, CommandNames(), Synonyms());
  throw UsageError("unknown command '" + word + "'" + (guess.empty() ? "" : "; did you mean '" + guess + "'?") +
                   SeeHelp(""));
}

// Filled in place by Build. The pointers in commands do not own anything: the subcommands belong
// to app. As app is declared first it is destroyed last, after the Options that refer to its
// subcommands.
struct Parsed {
  CLI::App app{"korvel: F0 (pitch) contours of voice recordings", "korvel"};
  std::map<std::string, CLI::App*> commands;
  std::map<std::string, std::unique_ptr<Options>> options;
};

void Build(Parsed& p) {
  p.app.set_version_flag("--version", std::string("korvel ") + Korvel::Version());
  p.app.footer(
      "Run 'korvel help COMMAND' (or 'korvel COMMAND --help') for the options of a command.\n"
      "See also korvel(1).");
  // A repeated option takes its last value instead of being an error. This has to stand before the
  // loop, because a subcommand copies the defaults of its parent when it is added.
  p.app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  for (const Command& command : kCommands) {
    CLI::App* sub = p.app.add_subcommand(command.name, command.summary);
    // Unknown words are collected for RejectExtras instead of ending in a CLI11 error.
    sub->allow_extras();
    p.commands[command.name] = sub;
    auto options = std::make_unique<Options>(*sub);
    command.inputs(*options);
    AddCommon(*options);
    command.options(*options);
    sub->footer(command.footer);
    if (command.range) AddRange(*options);
    p.options[command.name] = std::move(options);
  }
}

// Dereferences the result of FindCommand directly, so the name has to be one from the table. Run
// makes sure of that before it parses.
int Dispatch(const std::string& command, const Options& o) { return FindCommand(command)->dispatch(o); }

// The option a CLI11 message is about: its text up to the first colon.
std::string OptionOf(const std::string& message) { return message.substr(0, message.find(':')); }

// Needs a built parser but no parsing. args still includes the word help itself, so size 1 means
// the general help and size 2 the help of one command.
int Help(Parsed& p, const std::vector<std::string>& args) {
  if (args.size() > 2) throw UsageError("help takes at most one COMMAND" + SeeHelp(""));
  if (args.size() == 1) {
    std::fputs(p.app.help().c_str(), stdout);
    return kExitOk;
  }
  if (!IsCommand(args[1])) UnknownCommand(args[1]);
  // The prefix puts the program's name before the command's in the usage line.
  std::fputs(p.commands.at(args[1])->help("korvel").c_str(), stdout);
  return kExitOk;
}

int Run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Parsed p;
  Build(p);
  if (args.empty()) {
    throw UsageError("a command is required: " + CommandList() + SeeHelp(""));
  }
  const std::string& first = args.front();
  if (first == "help") return Help(p, args);
  // The checks up to the try block leave just two possibilities for first: a command from the
  // table, or one of these three flags, which end the parse with an exception. That is why the
  // lookups with at(first) further down find their entry.
  if (first.starts_with('-') && first != "-h" && first != "--help" && first != "--version") {
    throw UsageError("the command comes first, as in 'korvel f0 " + first + " FILE'" + SeeHelp(""));
  }
  if (!first.starts_with('-') && !IsCommand(first)) UnknownCommand(first);

  try {
    p.app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return p.app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return p.app.exit(e);
  } catch (const CLI::ArgumentMismatch& e) {
    const std::string what = e.what();
    const std::string option = OptionOf(what);
    // CLI11 uses one exception type for too few and too many values; the word "missing" in its
    // text tells them apart.
    if (what.find("missing") != std::string::npos) throw UsageError(option + " needs a value" + SeeHelp(first));
    throw UsageError(option + " takes no value" + SeeHelp(first));
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return p.app.exit(e);
    std::string what = e.what();
    // The message follows "korvel: " in Main, so its first letter is made small. The casts keep
    // tolower within its defined range.
    if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    throw UsageError(what + SeeHelp(first));
  }
  const Options& o = *p.options.at(first);
  // Comes before Dispatch, so an unknown option is reported before any value is converted or any
  // file is opened.
  RejectExtras(*p.commands.at(first), o, first);
  return Dispatch(first, o);
}

}  // namespace

// The one place where exceptions become exit statuses. A UsageError gives kExitUsage; a FileError
// and other standard exceptions give kExitSomeFailed. The specific handlers have to stay ahead of
// std::exception to be reached.
int Main(int argc, char** argv) {
  try {
    return Run(argc, argv);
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
