// The korvel binary run on small generated files: outputs against the library, corpus runs, errors.
#include <cairo.h>
#include <gtest/gtest.h>
#include <korvel/analysis.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/dio.h>
#include <korvel/f0_contour.h>
#include <korvel/stonemask.h>
#include <korvel/version.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "tools/tool_test_support.h"

namespace Korvel::ToolTest {
namespace {

// The path comes from a macro that the build must define. Every check here goes through the built
// program's exit status, its two output streams and the files it writes, so a change inside the
// tool shows only if it reaches one of those.
const std::string kKorvel = KORVEL_TOOL_PATH;

// Starts the tool with `args` and hands `input` to its standard input, which matters where "-" is
// given as the file. Status 0 means every file succeeded, 1 that a file or a write failed, 2 that
// the command line or output directory was refused, and a negative value names the signal that
// ended it.
Result Korvel(const std::vector<std::string>& args, const std::string& input = "") { return Run(kKorvel, args, input); }

// Reads a printed number back with strtod, so that tests can compare doubles exactly rather than
// within a tolerance. Trailing text fails the check on `end`. An empty string passes it and gives
// 0, which is why the tests of empty fields compare the text itself.
double Parse(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  EXPECT_EQ(*end, '\0') << text;
  return value;
}

// Keeps empty fields: n separators give n + 1 fields, so "a,,b" becomes "a", "", "b" and an empty
// line becomes one empty field. Quoting is not understood, so a value that holds the separator
// would be split in two.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t pos; (pos = line.find(sep, start)) != std::string::npos; start = pos + 1) {
    fields.push_back(line.substr(start, pos - start));
  }
  // The rest after the last separator, or the whole line when there is none.
  fields.push_back(line.substr(start));
  return fields;
}

// A tsv or csv output taken apart, with all values kept as text so that tests can check both the
// spelling of a number and its value.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::map<std::string, std::string> comments;  // "# key<sep>value" lines
};

// Sorts lines into three kinds: those that start with "# " go to `comments`, the first other line
// is the header, the rest are rows. "# mean", a tab and "140.5" gives comments["mean"] = "140.5".
// Rows are not checked against the header's width.
Table ParseDelimited(const std::string& text, char sep) {
  Table t;
  for (const auto& line : Lines(text)) {
    const auto fields = Split(line, sep);
    if (line.starts_with("# ")) {
      // substr(2) drops "# ". at(1) throws when the line has no separator, so a comment line
      // written with the wrong separator ends the test instead of passing unseen.
      t.comments[fields[0].substr(2)] = fields.at(1);
    } else if (t.header.empty()) {
      t.header = fields;
    } else {
      t.rows.push_back(fields);
    }
  }
  return t;
}

// A file written with -o, less the record of its options on its first line.
std::string WithoutRecord(const std::string& text) {
  // Turns "# options", a tab, "f0", a newline and "time..." into "time...", which can then be
  // compared with the output on standard output, where no such record is written. Text without the
  // record comes back unchanged.
  return text.starts_with("# options") ? text.substr(text.find('\n') + 1) : text;
}

// Every run ends with one summary line on standard error; the lines before it.
std::vector<std::string> Messages(const Result& r, std::size_t analysed, std::size_t failed, std::size_t skipped) {
  // Checks the three counts in the last line, removes it and returns the warnings and errors
  // before it. Some tests call this for the counts alone and drop the result. It does not suit
  // --quiet runs or usage errors, which print no summary.
  auto lines = Lines(r.err);
  const std::string summary = "korvel: " + std::to_string(analysed) + " analysed, " + std::to_string(failed) +
                              " failed, " + std::to_string(skipped) + " skipped, ";
  // A fatal gtest assertion needs a void function, so this one is non-fatal and the explicit
  // return below keeps back() from being called on an empty vector.
  EXPECT_FALSE(lines.empty()) << r.err;
  if (lines.empty()) return lines;
  // Only the start and the final " s" are fixed. What stands between them is the elapsed time,
  // which differs from run to run, and in some runs a count of telephone-band files.
  EXPECT_TRUE(lines.back().starts_with(summary) && lines.back().ends_with(" s")) << lines.back();
  lines.pop_back();
  return lines;
}

// The library's answer for a signal, and what every output format must reproduce.
struct Expected {
  std::vector<double> f0;
  // Divided by the sampling rate this gives the duration that a PitchTier states as its end: 6400
  // / 16000 = 0.4 s.
  std::size_t samples = 0;
};

// Gives each test its own directory with the same signal in two files, and computes the library's
// answer for either. gtest builds a new fixture object for every test, so files that one test
// adds, changes or deletes are not seen by another.
class ToolCli : public ::testing::Test {
 protected:
  // Keeps the samples in memory in the same type as in the file: `shorts` for 16-bit PCM and
  // `floats` for the float WAV. The library then gets the very samples the tool reads, and the
  // contours can be compared bit for bit.
  void SetUp() override {
    voice = Voice(16000, 0.4, 120.0, 170.0);
    shorts = ToInt16(voice);
    floats = ToFloat(voice);
    WriteAudio(dir / "voice16.wav", shorts, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteAudio(dir / "voicef.wav", floats, 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  }

  // The full path as text, for command lines and for expected messages, which quote paths exactly
  // as they were given.
  std::string Path(const std::string& name) const { return (dir / name).string(); }

  // The two contours are computed separately because the 16-bit samples are rounded and the float
  // ones are not, so their F0 values need not have the same bits.
  Expected Library16() { return {Analysis(std::span(shorts), 16000).F0(), shorts.size()}; }
  Expected LibraryFloat() { return {Analysis(std::span(floats), 16000).F0(), floats.size()}; }

  // A small corpus with nested folders and files the walk must leave out.
  void MakeCorpus() {
    // Four audio files at three sampling rates, in WAV and FLAC, on three folder levels. Other
    // tests rely on there being exactly four, in their summary counts and in the size of the
    // output tree, so a file added here changes those numbers.
    WriteAudio(dir / "corpus/a/x.wav", ToInt16(Voice(16000, 0.30, 110.0, 130.0)), 16000,
               SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteAudio(dir / "corpus/a/b/y.wav", ToInt16(Voice(16000, 0.25, 200.0, 150.0)), 16000,
               SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteAudio(dir / "corpus/z.flac", ToInt16(Voice(22050, 0.35, 90.0, 100.0)), 22050,
               SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    WriteAudio(dir / "corpus/w.wav", ToFloat(Voice(8000, 0.2, 150.0, 150.0)), 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Neither of the next two files holds audio. If the walk picked one up, the run would report a
    // failure and end with status 1, so the tests notice it without looking for these names.
    WriteBytes(dir / "corpus/notes.txt", "not audio");
    WriteBytes(dir / "corpus/.hidden.wav", "not audio either");
  }

  // Compares representations, so 0.0 and -0.0 count as different and no rounding is forgiven. The
  // sizes must agree first, because memcmp reads got.size() values from both arrays. A failed size
  // check leaves only this helper, and the calling test goes on.
  static void ExpectBitEqual(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
  }

  ScratchDir dir;
  std::vector<double> voice;
  std::vector<std::int16_t> shorts;
  std::vector<float> floats;
};

// Help asked for is a result: it goes to standard output with status 0. A missing command or a
// missing file is a usage error with status 2.
TEST_F(ToolCli, HelpAndVersion) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"f0", "--help"}, {"stats", "--help"}, {"plot", "--help"}}) {
    const Result r = Korvel(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Usage: korvel"), std::string::npos) << r.out;
  }
  EXPECT_NE(Korvel({"f0", "--help"}).out.find("--shard"), std::string::npos);
  const Result version = Korvel({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("korvel ") + KORVEL_VERSION_STRING + "\n");
  EXPECT_EQ(Korvel({}).status, 2);
  EXPECT_EQ(Korvel({"f0"}).status, 2);
}

// For both sample formats, each output format must give back the library's contour with no bit
// lost, which holds only if the tool prints enough digits for every double.
TEST_F(ToolCli, EveryFormatReadsBackToTheLibraryContour) {
  for (const auto& [file, expected] :
       {std::pair{"voice16.wav", Library16()}, std::pair{"voicef.wav", LibraryFloat()}}) {
    SCOPED_TRACE(file);
    const double mean = Analysis::Mean(expected.f0);
    const double skewness = Analysis::Skewness(expected.f0, mean);
    // Guards the comparisons that follow: a contour of zeros on both sides would agree everywhere
    // and prove nothing.
    ASSERT_GT(mean, 100.0);
    const std::size_t frames = expected.f0.size();

    for (const auto& [format, sep] : {std::pair{"tsv", '\t'}, std::pair{"csv", ','}}) {
      const Result r = Korvel({"f0", "--format", format, "--stats", Path(file)});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(Messages(r, 1, 0, 0).empty()) << r.err;
      const Table t = ParseDelimited(r.out, sep);
      EXPECT_EQ(t.header, (std::vector<std::string>{"time", "f0"}));
      ASSERT_EQ(t.rows.size(), frames);
      std::vector<double> f0;
      for (std::size_t i = 0; i < frames; ++i) {
        // i * 5.0 is exact, so the division rounds once and gives the double nearest to the
        // decimal value: frame 3 is 15 / 1000, the same double that the text "0.015" reads back
        // to. Any other order of the operations could miss by a bit.
        EXPECT_EQ(Parse(t.rows[i][0]), i * 5.0 / 1000.0);
        f0.push_back(Parse(t.rows[i][1]));
      }
      ExpectBitEqual(f0, expected.f0);
      // The statistics asked for with --stats come as "# mean" and "# skewness" lines, which
      // ParseDelimited has put into `comments`.
      EXPECT_EQ(Parse(t.comments.at("mean")), mean);
      EXPECT_EQ(Parse(t.comments.at("skewness")), skewness);
    }

    const Result json = Korvel({"f0", "--format", "json", Path(file)});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto object = nlohmann::json::parse(json.out);
    EXPECT_EQ(object["file"], Path(file));
    EXPECT_EQ(object["sampling_rate"], 16000);
    EXPECT_EQ(object["frame_period"], 5.0);
    ExpectBitEqual(object["f0"].get<std::vector<double>>(), expected.f0);
    EXPECT_EQ(object["times"].size(), frames);
    EXPECT_EQ(object["mean"].get<double>(), mean);
    EXPECT_EQ(object["skewness"].get<double>(), skewness);

    const Result tier = Korvel({"f0", "--format", "pitchtier", Path(file)});
    ASSERT_EQ(tier.status, 0) << tier.err;
    const auto lines = Lines(tier.out);
    // Must be fatal, since the lines below index up to lines[5].
    ASSERT_GT(lines.size(), 6u);
    EXPECT_EQ(lines[0], "File type = \"ooTextFile\"");
    EXPECT_EQ(lines[1], "Object class = \"PitchTier\"");
    // The line ends with a blank, as this text format has it, so splitting "xmax = 0.4 " gives
    // "xmax", "=", "0.4" and an empty field. The number is field 2.
    EXPECT_EQ(Parse(Split(lines[4], ' ')[2]), static_cast<double>(expected.samples) / 16000);  // xmax
    // A PitchTier holds points only where there is a pitch, so the frames with F0 0 are taken out
    // of the expected values before count and values are compared.
    std::vector<double> voiced;
    for (const double v : expected.f0) {
      if (v != 0.0) voiced.push_back(v);
    }
    EXPECT_EQ(lines[5], "points: size = " + std::to_string(voiced.size()) + " ");
    std::vector<double> values;
    for (const auto& line : lines) {
      // The prefix is 12 characters long and the line ends in one blank, hence size - 13
      // characters from position 12: the number alone.
      if (line.starts_with("    value = ")) values.push_back(Parse(line.substr(12, line.size() - 13)));
    }
    ExpectBitEqual(values, voiced);
  }
}

// Changes the frame period and both F0 limits and expects the tool to equal Dio followed by
// StoneMask called directly, and Dio alone with --no-refine.
TEST_F(ToolCli, OtherSettingsGoThroughDioAndStoneMask) {
  std::vector<double> x(shorts.size());
  // Scales 16-bit samples to [-1, 1), so -32768 becomes -1.0. Another divisor would change the
  // input and with it the bits compared below.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = shorts[i] / 32768.0;
  DioOption option{};
  InitializeDioOption(&option);
  option.frame_period = 10.0;
  option.f0_floor = 60.0;
  option.f0_ceil = 500.0;
  // The frame period given here must be the one in `option`: it sets the size of the arrays that
  // Dio and StoneMask write into without knowing their length.
  const int n = GetSamplesForDIO(16000, static_cast<int>(x.size()), 10.0);
  std::vector<double> times(n), raw(n), refined(n);
  Dio(x.data(), static_cast<int>(x.size()), 16000, &option, times.data(), raw.data());
  StoneMask(x.data(), static_cast<int>(x.size()), 16000, times.data(), raw.data(), n, refined.data());

  const std::vector<std::string> args{"f0", "--format",  "json", "--frame-period",   "10", "--f0-floor",
                                      "60", "--f0-ceil", "500",  Path("voice16.wav")};
  const auto refined_json = nlohmann::json::parse(Korvel(args).out);
  ExpectBitEqual(refined_json["f0"].get<std::vector<double>>(), refined);
  ExpectBitEqual(refined_json["times"].get<std::vector<double>>(), times);
  EXPECT_EQ(refined_json["frame_period"], 10.0);
  // The option is added after the file name, so this also relies on options being accepted behind
  // the files.
  auto raw_args = args;
  raw_args.push_back("--no-refine");
  ExpectBitEqual(nlohmann::json::parse(Korvel(raw_args).out)["f0"].get<std::vector<double>>(), raw);
}

TEST_F(ToolCli, StandardInputAndFlacGiveTheSameContour) {
  const Result from_file = Korvel({"f0", Path("voice16.wav")});
  // "-" stands for standard input, and the bytes piped in are the complete WAV file, header
  // included.
  const Result from_stdin = Korvel({"f0", "-"}, ReadBytes(dir / "voice16.wav"));
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, from_file.out);
  WriteAudio(dir / "voice16.flac", shorts, 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  // FLAC is lossless, so the decoded samples are those of the WAV file and the text must match in
  // every character.
  EXPECT_EQ(Korvel({"f0", Path("voice16.flac")}).out, from_file.out);
}

// A stereo file is not mixed silently: the user has to pick a channel or ask for the average. Each
// of the two choices is then compared with a signal whose contour is known.
TEST_F(ToolCli, ChannelsArePickedMixedOrRefused) {
  const auto other = ToInt16(Voice(16000, 0.4, 220.0, 200.0));
  std::vector<std::int16_t> stereo;
  // Interleaves one frame at a time with the other voice first, so that channel 2 is the signal of
  // voice16.wav. A tool that counted channels from 0, or ignored the option, would give another
  // contour.
  for (std::size_t i = 0; i < shorts.size(); ++i) stereo.insert(stereo.end(), {other[i], shorts[i]});
  WriteAudio(dir / "stereo.wav", stereo, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2);

  const Result refused = Korvel({"f0", Path("stereo.wav")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(Messages(refused, 0, 1, 0),
            std::vector<std::string>{"korvel: " + Path("stereo.wav") +
                                     ": has 2 channels; pick one with --channel 1..2 or average them with --mix"});
  EXPECT_EQ(Korvel({"f0", "--channel", "2", Path("stereo.wav")}).out, Korvel({"f0", Path("voice16.wav")}).out);

  std::vector<float> mean(shorts.size());
  // The average is formed in double and rounded to float once at the end. Rounding each channel
  // first could change last bits and break the exact comparison.
  for (std::size_t i = 0; i < mean.size(); ++i)
    mean[i] = static_cast<float>((other[i] / 32768.0 + shorts[i] / 32768.0) / 2);
  const auto mixed = nlohmann::json::parse(Korvel({"f0", "--mix", "--format", "json", Path("stereo.wav")}).out);
  ExpectBitEqual(mixed["f0"].get<std::vector<double>>(), Analysis(std::span(mean), 16000).F0());
  // Asking for both is wrong whatever the file holds, so it is a usage error with status 2, while
  // the unpicked channels above are a failure of that one file with status 1.
  EXPECT_EQ(Korvel({"f0", "--mix", "--channel", "1", Path("stereo.wav")}).status, 2);
}

// Checks the same summary in three forms: one JSON object per line, csv, and the aligned table
// that is the default.
TEST_F(ToolCli, StatsSummariseEachFile) {
  const Expected e = Library16();
  const double mean = Analysis::Mean(e.f0);
  const auto voiced =
      static_cast<std::size_t>(std::count_if(e.f0.begin(), e.f0.end(), [](double v) { return v != 0.0; }));

  const Result json = Korvel({"stats", "--format", "json", Path("voice16.wav"), Path("voicef.wav")});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto rows = Lines(json.out);
  ASSERT_EQ(rows.size(), 2u);
  const auto first = nlohmann::json::parse(rows[0]);
  EXPECT_EQ(first["file"], Path("voice16.wav"));
  EXPECT_EQ(first["duration"], 0.4);
  EXPECT_EQ(first["frames"], e.f0.size());
  EXPECT_EQ(first["voiced_frames"], voiced);
  EXPECT_EQ(first["mean_f0"].get<double>(), mean);
  EXPECT_EQ(first["skewness"].get<double>(), Analysis::Skewness(e.f0, mean));

  // Only the first six columns are fixed here, so further statistics may follow them, but
  // inserting one before `skewness` breaks this test and the column numbers used below.
  const Table csv = ParseDelimited(Korvel({"stats", "--format", "csv", Path("voice16.wav")}).out, ',');
  EXPECT_EQ(std::vector<std::string>(csv.header.begin(), csv.header.begin() + 6),
            (std::vector<std::string>{"file", "duration", "frames", "voiced_frames", "mean_f0", "skewness"}));
  ASSERT_EQ(csv.rows.size(), 1u);
  EXPECT_EQ(Parse(csv.rows[0][4]), mean);

  const auto table = Lines(Korvel({"stats", Path("voice16.wav"), Path("voicef.wav")}).out);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_TRUE(table[0].starts_with("file"));
  // The table shows the duration with three decimals; the blanks on both sides make sure that
  // 0.400 is a column of its own and not part of another number.
  EXPECT_NE(table[1].find(" 0.400 "), std::string::npos) << table[1];
}

// With several inputs on standard output a `file` column is added, and the rows come in the order
// of the inputs whichever job finishes first.
TEST_F(ToolCli, SeveralFilesOnStandardOutputKeepTheirOrderWithAnyNumberOfJobs) {
  MakeCorpus();
  std::vector<std::string> args{"f0", "-r", Path("corpus"), Path("voice16.wav"), "-j", "1"};
  const Result one = Korvel(args);
  ASSERT_EQ(one.status, 0) << one.err;
  const Table t = ParseDelimited(one.out, '\t');
  EXPECT_EQ(t.header, (std::vector<std::string>{"file", "time", "f0"}));
  std::vector<std::string> order;
  for (const auto& row : t.rows) {
    // Records a name only when it changes from one row to the next. If two jobs mixed their rows,
    // a file would appear in `order` more than once and the comparison would fail.
    if (order.empty() || order.back() != row[0]) order.push_back(row[0]);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{Path("corpus") + "/a/b/y.wav", Path("corpus") + "/a/x.wav",
                                      Path("corpus") + "/w.wav", Path("corpus") + "/z.flac", Path("voice16.wav")}));
  // Replaces the value of -j, which was placed last for this purpose. The output of four jobs must
  // equal that of one, byte for byte.
  args.back() = "4";
  EXPECT_EQ(Korvel(args).out, one.out);
}

// Follows one corpus through a full run, a parallel run, a resumed run, a run that overwrites and
// a run in slices. `tree`, the names and contents of the first run, is what the others must
// reproduce.
TEST_F(ToolCli, CorpusIntoADirectoryMirrorsFoldersResumesAndSlices) {
  MakeCorpus();
  const std::string out = Path("out");
  const Result first = Korvel({"f0", "-r", Path("corpus"), "-o", out, "-j", "1"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  const auto tree = Tree(out);
  std::vector<std::string> names;
  for (const auto& [name, content] : tree) names.push_back(name);
  // No temporaries, nothing for the text or the hidden file.
  EXPECT_EQ(names, (std::vector<std::string>{"a/b/y.tsv", "a/x.tsv", "w.tsv", "z.tsv"}));
  // A file written with -o is what goes to standard output for that input, with one line on top
  // that records the options.
  EXPECT_EQ(tree.at("a/x.tsv"), "# options\tf0\n" + Korvel({"f0", Path("corpus/a/x.wav")}).out);
  EXPECT_EQ(WithoutRecord(tree.at("z.tsv")), Korvel({"f0", Path("corpus/z.flac")}).out);

  ASSERT_EQ(Korvel({"f0", "-r", Path("corpus"), "-o", Path("out4"), "-j", "4"}).status, 0);
  EXPECT_EQ(Tree(Path("out4")), tree);

  // Resume: present outputs are left alone, missing ones are made again.
  WriteBytes(dir / "out/a/x.tsv", "# options\tf0\nkept");
  // Together with the altered a/x.tsv this leaves one output to keep and one to make. The altered
  // file carries the record of the same options, since a different record would have it made
  // again.
  std::filesystem::remove(dir / "out/z.tsv");
  ASSERT_EQ(Korvel({"f0", "-r", Path("corpus"), "-o", out, "--skip-existing"}).status, 0);
  auto resumed = Tree(out);
  EXPECT_EQ(resumed.at("a/x.tsv"), "# options\tf0\nkept");
  // Puts the original content back into the copy in memory, not on disk, so that one comparison
  // covers all the other files, among them the z.tsv made again.
  resumed["a/x.tsv"] = tree.at("a/x.tsv");
  EXPECT_EQ(resumed, tree);
  // Without --skip-existing everything is written anew, so the altered a/x.tsv is replaced as
  // well.
  ASSERT_EQ(Korvel({"f0", "-r", Path("corpus"), "-o", out}).status, 0);
  EXPECT_EQ(Tree(out), tree);

  // Three slices together hold every output once.
  std::map<std::string, std::string> united;
  for (int k = 1; k <= 3; ++k) {
    const std::string slice = Path("slice" + std::to_string(k));
    ASSERT_EQ(Korvel({"f0", "-r", Path("corpus"), "-o", slice, "--shard", std::to_string(k) + "/3"}).status, 0);
    // A slice may receive no file, and then its directory need not have been made.
    if (!std::filesystem::exists(slice)) continue;
    // emplace reports false when the name is already there, so an output produced by two slices
    // fails here. An output produced by none is caught by the comparison after the loop.
    for (const auto& [name, content] : Tree(slice)) EXPECT_TRUE(united.emplace(name, content).second) << name;
  }
  EXPECT_EQ(united, tree);

  // Other formats take their own extension.
  ASSERT_EQ(Korvel({"f0", "-r", Path("corpus"), "-o", Path("tiers"), "--format", "pitchtier"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "tiers/a/b/y.PitchTier"));
}

// The bad file stands between two good ones, so the run has to go on past it. The status is 1
// although two of the three outputs were written.
TEST_F(ToolCli, OneBadFileDoesNotStopTheOthers) {
  WriteBytes(dir / "bad.wav", "garbage");
  const Result r = Korvel({"f0", "-o", Path("out"), Path("voice16.wav"), Path("bad.wav"), Path("voicef.wav")});
  EXPECT_EQ(r.status, 1);
  const auto err = Messages(r, 2, 1, 0);
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_TRUE(err[0].starts_with("korvel: " + Path("bad.wav") + ": not a readable audio file: ")) << err[0];
  EXPECT_EQ(Tree(Path("out")).size(), 2u);
  EXPECT_EQ(WithoutRecord(ReadBytes(dir / "out/voicef.tsv")), Korvel({"f0", Path("voicef.wav")}).out);
}

// A header that announces zero bytes of data describes an empty recording, not a broken file: it
// succeeds and gives one frame at time 0 with F0 0.
TEST_F(ToolCli, AnEmptyFileIsOneUnvoicedFrame) {
  WriteBytes(dir / "empty.wav", WavHeader(16000, 0));
  const Result r = Korvel({"f0", Path("empty.wav")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "time\tf0\n0\t0\n");
}

// Each case has a single line on standard error that starts with the file or option at fault and
// contains the reason, and nothing goes to standard output. The status tells a failed file (1)
// from a command that could not start (2).
TEST_F(ToolCli, BadInputIsNamedWithItsReasonOnOneLine) {
  WriteBytes(dir / "text.wav", "hello, this is text\n");
  // Ends inside the header, so no format can be read from it.
  WriteBytes(dir / "truncated.wav", WavHeader(16000, 1000).substr(0, 30));
  WriteBytes(dir / "rate0.wav", WavHeader(0, 20) + std::string(20, '\0'));
  WriteBytes(dir / "rate_absurd.wav", WavHeader(2000000000, 20) + std::string(20, '\0'));
  // 4000000000 does not fit a signed 32-bit integer, whose largest value is 2147483647. The
  // message must still show the number as the header gives it, not a negative one; the 2000000000
  // above does fit.
  WriteBytes(dir / "rate_4g.wav", WavHeader(4000000000u, 20) + std::string(20, '\0'));
  auto with_nan = floats;
  // Despite the variable's name the bad value is an infinity. Its index gives the time in the
  // expected message: 800 / 16000 = 0.05 s.
  with_nan[800] = std::numeric_limits<float>::infinity();
  WriteAudio(dir / "inf.wav", with_nan, 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  // A regular file used below as an output directory and as the parent of one, two different ways
  // for making the directory to fail.
  WriteBytes(dir / "plain_file", "x");
  std::filesystem::create_directory(dir / "folder");

  const struct {
    std::vector<std::string> args;
    int status;
    std::string name;    // expected right after "korvel: "
    std::string reason;  // expected in the line
  } cases[] = {
      {{"f0", Path("missing.wav")}, 1, Path("missing.wav"), "cannot open: No such file or directory"},
      {{"f0", Path("folder")}, 1, Path("folder"), "is a directory (use -r"},
      {{"f0", Path("text.wav")}, 1, Path("text.wav"), "not a readable audio file"},
      {{"f0", Path("truncated.wav")}, 1, Path("truncated.wav"), "not a readable audio file"},
      {{"f0", Path("rate0.wav")}, 1, Path("rate0.wav"), "sampling rate"},
      {{"f0", Path("rate_absurd.wav")}, 1, Path("rate_absurd.wav"), "sampling rate 2000000000 Hz is outside"},
      {{"f0", Path("rate_4g.wav")}, 1, Path("rate_4g.wav"), "sampling rate 4000000000 Hz is outside"},
      {{"f0", Path("inf.wav")}, 1, Path("inf.wav"), "sample 800 (at 0.05 s) is not a finite number"},
      {{"stats", Path("inf.wav")}, 1, Path("inf.wav"), "not a finite number"},
      {{"f0", "-o", Path("plain_file/out"), Path("voice16.wav")},
       2,
       Path("plain_file/out"),
       "cannot create output directory"},
      {{"f0", "-o", Path("plain_file"), Path("voice16.wav")}, 2, Path("plain_file"), "Not a directory"},
      {{"f0", "--shard", "3/2", Path("voice16.wav")}, 2, "--shard 3/2", "K must be between 1 and N = 2"},
      {{"f0", "--f0-floor", "5", Path("voice16.wav")}, 2, "--f0-floor 5", "between 10 and 800 Hz"},
      {{"f0", "--jobs", "-1", Path("voice16.wav")}, 2, "--jobs -1", "between 1 and 4096"},
      {{"f0", "--format", "xml", Path("voice16.wav")}, 2, "--format xml", "tsv, csv, json, pitchtier"},
      {{"f0", "--skip-existing", Path("voice16.wav")}, 2, "--skip-existing", "-o DIR"},
      {{"f0", "--format", "pitchtier", Path("voice16.wav"), Path("voicef.wav")}, 2, "--format pitchtier", "-o DIR"},
      {{"plot", Path("voice16.wav"), "-o", Path("x.gif")}, 2, "-o " + Path("x.gif"), ".png, .svg or .pdf"},
  };
  for (const auto& c : cases) {
    const Result r = Korvel(c.args);
    // args[1] exists in all of these cases; a case with a single argument would read past the end
    // of the vector.
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    // A file that fails is reported before the summary of the run; a usage error stops it at once.
    const auto lines = c.status == 2 ? Lines(r.err) : Messages(r, 0, 1, 0);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("korvel: " + c.name)) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
}

// Mode 0555 allows listing the directory but not creating files in it. Root is not held back by
// the mode, so the test is skipped there.
TEST_F(ToolCli, UnwritableOutputDirectoryIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  std::filesystem::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  const Result r = Korvel({"f0", "-o", Path("locked"), Path("voice16.wav")});
  EXPECT_EQ(r.status, 2);
  // The whole of standard error is compared: the run is refused before any file is analysed, so
  // there is no summary line.
  EXPECT_EQ(r.err, "korvel: " + Path("locked") + ": cannot write to output directory: Permission denied\n");
}

// Reads the PNG back to check its size in pixels. For SVG and PDF only the first bytes are
// checked, enough to show that the extension chose the format.
TEST_F(ToolCli, PlotsArePicturesOfTheRequestedSize) {
  for (const char* name : {"plot.png", "plot.svg", "plot.pdf"}) {
    const Result r = Korvel({"plot", Path("voice16.wav"), "-o", Path(name), "--width", "640", "--height", "400"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  cairo_surface_t* png = cairo_image_surface_create_from_png(Path("plot.png").c_str());
  // cairo returns a surface object even when loading fails, so the status has to be asked for. On
  // failure the sizes below would be 0.
  EXPECT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), 640);
  EXPECT_EQ(cairo_image_surface_get_height(png), 400);
  // The caller owns the surface, and this releases it. The checks above are non-fatal, so this
  // line is reached in either case.
  cairo_surface_destroy(png);
  EXPECT_TRUE(ReadBytes(dir / "plot.svg").starts_with("<?xml"));
  EXPECT_TRUE(ReadBytes(dir / "plot.pdf").starts_with("%PDF-"));
  EXPECT_EQ(Tree(dir.path()).count(".plot.png.korvel-tmp"), 0u);
}

// A file whose data end before the length its header gives is not a shorter recording.
TEST_F(ToolCli, TruncatedFilesFailWithBothLengthsUnlessAskedForWhatIsThere) {
  const std::string whole = ReadBytes(dir / "voice16.wav");
  // 44 header bytes and 4000 bytes of data: 2000 samples of 2 bytes, which is 2000 / 16000 = 0.125
  // s, as the expected message says.
  WriteBytes(dir / "cut.wav", whole.substr(0, 4044));   // 2000 of the 6400 samples
  WriteBytes(dir / "header.wav", whole.substr(0, 44));  // the header alone
  // An AU header whose data size (0xFFFFFFF0) no reader can use, then 8000 real samples.
  std::string au = ".snd";
  // The five header words that follow the magic. The first is the offset of the data, 4 + 5 * 4 =
  // 24, and the second the data size, 4294967280 in the expected message.
  for (const std::uint32_t v : {24u, 0xfffffff0u, 3u, 8000u, 1u}) {
    // AU is big-endian: the shifts run 24, 16, 8, 0, so the highest byte is appended first.
    for (int i = 3; i >= 0; --i) au += static_cast<char>(v >> (8 * i) & 0xff);
  }
  for (const std::int16_t v : ToInt16(Voice(8000, 1.0, 150.0, 150.0))) {
    // The cast to unsigned comes before the shift, so that the high byte of a negative sample is
    // taken from its plain bit pattern.
    au += static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
    au += static_cast<char>(v & 0xff);
  }
  WriteBytes(dir / "huge.au", au);
  // Streaming writers put 2^31 - 4096 where they cannot know the length: that reads to the end.
  std::string streamed = whole;
  // Overwrites the two little-endian size fields of the WAV header, that of the whole file at byte
  // 4 and that of the data at byte 40. The length 4 must be given explicitly, because the literal
  // begins with a zero byte and would otherwise make an empty string.
  for (const std::size_t at : {4u, 40u}) streamed.replace(at, 4, std::string("\x00\xf0\xff\x7f", 4));
  WriteBytes(dir / "streamed.wav", streamed);

  const struct {
    const char* file;
    const char* lengths;
  } cases[] = {{"cut.wav", "its header gives 12800 bytes of audio data, but the file holds 4000 (0.125 s)"},
               {"header.wav", "its header gives 12800 bytes of audio data, but the file holds 0 (0.000 s)"},
               {"huge.au", "its header gives 4294967280 bytes of audio data, more than the file holds (16000 after"}};
  // Each file is run twice: by default it fails with both lengths and a hint at the option, and
  // with --allow-truncated it is analysed, the same finding now being a warning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Result refused = Korvel({"f0", Path(c.file)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    const auto err = Messages(refused, 0, 1, 0);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_NE(err[0].find(": truncated: " + std::string(c.lengths)), std::string::npos) << err[0];
    EXPECT_NE(err[0].find("--allow-truncated"), std::string::npos) << err[0];

    const Result allowed = Korvel({"stats", "--format", "json", "--allow-truncated", Path(c.file)});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    const auto warned = Messages(allowed, 1, 0, 0);
    ASSERT_EQ(warned.size(), 1u) << allowed.err;
    EXPECT_NE(warned[0].find(": warning: truncated: "), std::string::npos) << warned[0];
  }
  const auto au_stats =
      nlohmann::json::parse(Korvel({"stats", "--format", "json", "--allow-truncated", Path("huge.au")}).out);
  // 8000 samples at 8000 Hz: the duration comes from the samples present and not from the size in
  // the header.
  EXPECT_EQ(au_stats["duration"], 1.0);
  EXPECT_GT(au_stats["voiced_frames"].get<int>(), 150);
  const Result streamed_run = Korvel({"f0", Path("streamed.wav")});
  EXPECT_EQ(streamed_run.status, 0);
  // No message at all is wanted here. The placeholder length is accepted without a warning, and
  // the contour is that of the file with its true length.
  EXPECT_TRUE(Messages(streamed_run, 1, 0, 0).empty()) << streamed_run.err;
  EXPECT_EQ(streamed_run.out, Korvel({"f0", Path("voice16.wav")}).out);
}

// Each format shows its truncation in its own way: an Ogg file that ends inside its last page, an AU
// or IRCAM file that ends inside its header, a NIST SPHERE file shorter than its sample_count.
TEST_F(ToolCli, TruncationIsFoundInEveryFormatsOwnWay) {
  // Vorbis pages of a noisy voice hold about a second each: its Ogg file has a few, cut in the last.
  std::vector<double> voice3 = Voice(16000, 3.0, 120.0, 170.0);
  // Adds a repeatable noise between -0.1 and 0.1: i * 7919 % 401 runs over 0 .. 400, so i = 1
  // gives 300 / 2000 - 0.1 = 0.05. No random generator is involved, and the file is the same in
  // each run.
  for (std::size_t i = 0; i < voice3.size(); ++i) voice3[i] += static_cast<double>(i * 7919 % 401) / 2000.0 - 0.1;
  const std::vector<std::int16_t> noisy = ToInt16(voice3);
  // Writes a whole file and then its beginning. With `bytes` > 0 the short voice is cut to that
  // many bytes; 0 selects the long noisy voice and keeps three quarters of the file.
  const auto cut = [&](const std::string& name, int format, std::size_t bytes) {
    WriteAudio(dir / ("whole-" + name), bytes > 0 ? shorts : noisy, 16000, format);
    const std::string whole = ReadBytes(dir / ("whole-" + name));
    WriteBytes(dir / name, whole.substr(0, bytes > 0 ? bytes : whole.size() * 3 / 4));
  };
  cut("cut.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0);
  // The NIST header takes 1024 bytes, so 476 of the 1500 bytes are data: 238 samples, or 238 /
  // 16000 = 0.015 s as the message rounds it.
  cut("cut.nist", SF_FORMAT_NIST | SF_FORMAT_PCM_16, 1500);
  cut("cut.sf", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16, 500);
  // An AU header with a 20-byte annotation (its data start at 44, as sox writes it), cut at 30.
  std::string au = ".snd";
  for (const std::uint32_t v : {44u, 12800u, 3u, 16000u, 1u}) {
    for (int i = 3; i >= 0; --i) au += static_cast<char>(v >> (8 * i) & 0xff);
  }
  // 4 bytes of magic, 20 of header words and the 10 letters of "annotation" make 34 bytes, short
  // of the 44 at which the header says the data start.
  WriteBytes(dir / "cut.au", au + "annotation");
  const struct {
    const char* file;
    const char* lengths;
  } cases[] = {
      {"cut.ogg", "the file ends inside its last Ogg page: the page ends at byte "},
      {"cut.au", "the file ends inside its header: the header takes 44 bytes, but the file has 34 (0.000 s)"},
      {"cut.sf", "the file ends inside its header: the header takes 1024 bytes, but the file has 500 (0.000 s)"},
      {"cut.nist", "its header gives 6400 samples (0.400 s), but the data end after 238 (0.015 s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Result refused = Korvel({"stats", Path(c.file)});
    EXPECT_EQ(refused.status, 1);
    const auto err = Messages(refused, 0, 1, 0);
    ASSERT_EQ(err.size(), 1u) << refused.err;
    EXPECT_NE(err[0].find(": truncated: " + std::string(c.lengths)), std::string::npos) << err[0];
    const Result allowed = Korvel({"stats", "--format", "json", "--allow-truncated", Path(c.file)});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    const auto warned = Messages(allowed, 1, 0, 0);
    ASSERT_EQ(warned.size(), 1u) << allowed.err;
    // The warning must carry the same lengths as the error, so a user who allows the truncation
    // still learns how much is missing.
    EXPECT_NE(warned[0].find(": warning: truncated: " + std::string(c.lengths)), std::string::npos) << warned[0];
  }
  // The Ogg file gives what decodes, from a file and from standard input alike.
  const std::string ogg = ReadBytes(dir / "cut.ogg");
  const Result file = Korvel({"stats", "--format", "json", "--allow-truncated", Path("cut.ogg")});
  const Result piped = Korvel({"stats", "--format", "json", "--allow-truncated", "-"}, ogg);
  EXPECT_EQ(piped.status, 0) << piped.err;
  const auto from_file = nlohmann::json::parse(file.out);
  const double decoded = from_file["duration"].get<double>();
  // Wide limits, because the decoder decides how much of a cut file comes out: more than nothing,
  // but less than the 3 s of the whole.
  EXPECT_GT(decoded, 0.5);
  EXPECT_LT(decoded, 3.0);
  // Standard input cannot be measured in advance as a file can, so this checks that the piped
  // bytes end up with the same duration.
  EXPECT_EQ(nlohmann::json::parse(piped.out)["duration"], decoded);
}

// An MP3's length is its frames' or an estimate from its size; the decoder leaves out the encoder's
// delay and padding. A whole file is read by default, a cut one is still refused.
TEST_F(ToolCli, Mp3FilesAreReadWholeAndRefusedCut) {
  // Made by lame (CBR, 32 kbit/s, 22050 Hz): libsndfile estimates 8102 samples and decodes 8064.
  const std::string lame = std::string(KORVEL_TEST_DATA) + "/lame-cbr-22050.mp3";
  // The estimate is 38 samples above what is decoded, 8102 - 8064. Taken as a stated length it
  // would make this whole file look truncated, so no message may appear.
  const Result whole = Korvel({"stats", "--format", "json", lame});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(Messages(whole, 1, 0, 0).empty()) << whole.err;
  // 0.3 s of audio; the decoder gives 8064 samples (0.366 s), the encoder's padding among them.
  const double duration = nlohmann::json::parse(whole.out)["duration"].get<double>();
  EXPECT_GT(duration, 0.29);
  EXPECT_LT(duration, 0.40);

  WriteAudio(dir / "whole.mp3", shorts, 16000, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
  WriteBytes(dir / "cut.mp3", ReadBytes(dir / "whole.mp3").substr(0, 1500));
  const Result cut = Korvel({"stats", Path("cut.mp3")});
  EXPECT_EQ(cut.status, 1);
  // The number of samples after which the data end is left out of the check. It depends on how the
  // encoder laid out its frames.
  EXPECT_NE(cut.err.find(": truncated: its header gives 6400 samples (0.400 s), but the data end after "),
            std::string::npos)
      << cut.err;
}

// The default walk passes over links it cannot or will not follow, with a line for each, and
// counts them as skipped. That is no failure: the status stays 0.
TEST_F(ToolCli, WalksReportLinksTheyPassAndFollowFolderLinksWhenAsked) {
  MakeCorpus();
  WriteAudio(dir / "elsewhere/v.wav", shorts, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The target does not exist and must not be created, since the message has to call the link
  // dangling and name where it points.
  std::filesystem::create_symlink(dir / "corpus/gone.wav", dir / "corpus/dangling.wav");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "corpus/linked");
  const Result plain = Korvel({"stats", "-r", Path("corpus")});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(Messages(plain, 4, 0, 2),
            (std::vector<std::string>{
                "korvel: " + Path("corpus") + "/dangling.wav: skipped: dangling symbolic link (to " +
                    Path("corpus/gone.wav") + ")",
                "korvel: " + Path("corpus") +
                    "/linked: skipped: symbolic link to a directory, not followed (--follow-symlinks follows it)"}));
  const Result followed = Korvel({"stats", "--format", "csv", "-r", "--follow-symlinks", Path("corpus")});
  // With the option the linked folder adds a fifth file, reported under the path through the link.
  // The dangling link is still skipped, which is the one message left.
  EXPECT_EQ(Messages(followed, 5, 0, 1).size(), 1u) << followed.err;
  EXPECT_NE(followed.out.find(Path("corpus") + "/linked/v.wav,"), std::string::npos) << followed.out;
}

// The repeated folder counts as one skipped entry, not as four skipped files, and the four outputs
// are written once.
TEST_F(ToolCli, AFolderGivenTwiceIsAnalysedOnceAndSaidSo) {
  MakeCorpus();
  const Result r = Korvel({"f0", "-r", "-o", Path("out"), Path("corpus"), Path("corpus")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Messages(r, 4, 0, 1),
            std::vector<std::string>{"korvel: " + Path("corpus") + ": skipped: the same directory as " +
                                     Path("corpus") + ", walked once"});
  EXPECT_EQ(Tree(Path("out")).size(), 4u);
  // --quiet leaves standard error to the files that need a word.
  EXPECT_EQ(Korvel({"f0", "-q", "-r", "-o", Path("out2"), Path("corpus")}).err, "");
}

// Utterances that are hard links of one recording, or a file named twice: every path keeps its row
// and its output, and one path's output is written once.
TEST_F(ToolCli, HardLinksAndRepeatsKeepARowAndAnOutputForEveryPath) {
  WriteAudio(dir / "c/spk1/u1.wav", shorts, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::filesystem::create_directories(dir / "c/spk2");
  // Both names lead to the same file on disk. A tool that recognised repeats by the file's
  // identity alone would drop one speaker's output.
  std::filesystem::create_hard_link(dir / "c/spk1/u1.wav", dir / "c/spk2/u1.wav");
  const Result tree = Korvel({"f0", "-j", "2", "-r", "-o", Path("out"), Path("c")});
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_TRUE(Messages(tree, 2, 0, 0).empty()) << tree.err;
  const auto outputs = Tree(Path("out"));
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs.at("spk1/u1.tsv"), outputs.at("spk2/u1.tsv"));

  // Here the first path is given again as third argument. In a table each mention keeps its row,
  // while the last run below writes files and can serve both mentions with one output.
  const Result rows = Korvel(
      {"stats", "-j", "3", "--format", "tsv", Path("c/spk1/u1.wav"), Path("c/spk2/u1.wav"), Path("c/spk1/u1.wav")});
  EXPECT_EQ(rows.status, 0) << rows.err;
  const Table table = ParseDelimited(rows.out, '\t');
  ASSERT_EQ(table.rows.size(), 3u) << rows.out;
  EXPECT_EQ(table.rows[1][0], Path("c/spk2/u1.wav"));
  // Column 0 holds the path, which differs, so the comparison starts at column 1.
  EXPECT_EQ(std::vector(table.rows[0].begin() + 1, table.rows[0].end()),
            std::vector(table.rows[1].begin() + 1, table.rows[1].end()));

  const Result same_path = Korvel({"f0", "-o", Path("out2"), Path("c/spk1/u1.wav"), Path("c/spk1/u1.wav")});
  EXPECT_EQ(same_path.status, 0) << same_path.err;
  EXPECT_EQ(Messages(same_path, 1, 0, 1),
            std::vector<std::string>{"korvel: " + Path("c/spk1/u1.wav") + ": skipped: the same file as " +
                                     Path("c/spk1/u1.wav") + ", whose output it shares"});
}

// Results that cannot be written to standard output are failures, in the summary as in the status.
TEST_F(ToolCli, ResultsThatCannotBeWrittenCountAsFailed) {
  // On Linux every write to this device fails with "No space left on device", which gives a full
  // disk without filling one.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::vector<std::vector<std::string>> runs{
      {"f0", Path("voice16.wav")},
      {"stats", Path("voice16.wav"), Path("voicef.wav")},
      {"stats", "-j", "2", "--format", "tsv", Path("voice16.wav"), Path("voicef.wav")},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " of " + std::to_string(args.size() - 1));
    // With sh -c, the first argument after the script becomes $0 and the rest "$@", so $0 is the
    // tool and no path needs quoting. exec replaces the shell by the tool, so the status received
    // is the tool's own.
    std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" > /dev/full", kKorvel};
    shell.insert(shell.end(), args.begin(), args.end());
    const Result r = ToolTest::Run("/bin/sh", shell);
    EXPECT_EQ(r.status, 1);
    // Only the cases with two inputs end in voicef.wav.
    const std::size_t files = args.back() == Path("voicef.wav") ? 2 : 1;
    const auto err = Messages(r, 0, files, 0);
    // One line for each file whose result was lost, and at the end one with the reason, given once
    // however many files it affects.
    ASSERT_EQ(err.size(), files + 1) << r.err;
    EXPECT_EQ(err.front(), "korvel: " + Path("voice16.wav") + ": its result was not written");
    EXPECT_EQ(err.back(), "korvel: cannot write to standard output: No space left on device");
  }
  // With many files in flight, each one finished and not written is counted once.
  for (int i = 0; i < 12; ++i)
    WriteAudio(dir / ("many/f" + std::to_string(i) + ".wav"), shorts, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const Result many = ToolTest::Run(
      "/bin/sh", {"-c", "exec \"$0\" stats -j 4 --format tsv -r \"$1\" > /dev/full", kKorvel, Path("many")});
  EXPECT_EQ(many.status, 1);
  const auto lines = Lines(many.err);
  ASSERT_FALSE(lines.empty());
  // How many files finish before the failed write stops the run depends on timing, so the count is
  // taken from the messages and compared with the summary's instead of being fixed.
  const auto unwritten = std::count_if(
      lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(": its result was not written"); });
  EXPECT_TRUE(lines.back().starts_with("korvel: 0 analysed, " + std::to_string(unwritten) + " failed, 0 skipped"))
      << many.err;
}

// Compares the whole of standard error, so neither a parser library's wording nor a usage text or
// summary may appear. The files named here do not exist; the command line is refused before they
// would be opened.
TEST_F(ToolCli, CommandLineMessagesAreTheToolsOwn) {
  const struct {
    std::vector<std::string> args;
    std::string message;  // the whole of standard error
  } cases[] = {
      {{"pitch", "x.wav"}, "korvel: unknown command 'pitch'; did you mean 'f0'? (see 'korvel help')"},
      {{"F0", "x.wav"}, "korvel: unknown command 'F0'; did you mean 'f0'? (see 'korvel help')"},
      {{"stast", "x.wav"}, "korvel: unknown command 'stast'; did you mean 'stats'? (see 'korvel help')"},
      {{"help", "pitch"}, "korvel: unknown command 'pitch'; did you mean 'f0'? (see 'korvel help')"},
      {{}, "korvel: a command is required: f0, stats, plot, envelope or aperiodicity (see 'korvel help')"},
      {{"-r", "corpus"}, "korvel: the command comes first, as in 'korvel f0 -r FILE' (see 'korvel help')"},
      {{"f0"}, "korvel: f0 needs at least one FILE (see 'korvel help f0')"},
      {{"f0", "--frame-period", "abc", "x.wav"}, "korvel: --frame-period abc: not a number"},
      {{"f0", "--frame-period", "1e400", "x.wav"},
       "korvel: --frame-period 1e400: out of range (too large or too small in magnitude for a number)"},
      {{"f0", "--speed", "2.5", "x.wav"}, "korvel: --speed 2.5: not a whole number"},
      {{"f0", "x.wav", "--frame-period"}, "korvel: --frame-period needs a value (see 'korvel help f0')"},
      {{"f0", "--channel", "-1", "x.wav"}, "korvel: --channel -1 is out of range: it must be at least 1"},
      {{"f0", "--channel", "0", "x.wav"}, "korvel: --channel 0 is out of range: it must be at least 1"},
      {{"f0", "--channel", "-5", "x.wav"}, "korvel: --channel -5 is out of range: it must be at least 1"},
      {{"f0", "--channel", "1", "--mix", "x.wav"},
       "korvel: --channel and --mix exclude each other: pick one channel or average them all"},
      {{"f0", "--frame-perod", "3", "x.wav"},
       "korvel: unknown option --frame-perod for f0; did you mean --frame-period? (see 'korvel help f0')"},
      {{"plot", "a.wav", "b.wav", "-o", "x.png"}, "korvel: plot draws one FILE, not 2 (see 'korvel help plot')"},
      {{"plot", "a.wav"}, "korvel: plot needs -o OUT, the picture to write (.png, .svg or .pdf)"},
      {{"f0", "--skip-existing=older", "-o", "out", "x.wav"},
       "korvel: --skip-existing=older: the only value it takes is newer"},
      {{"f0", "--units", "bark", "x.wav"}, "korvel: --units bark: must be one of hz, semitones, cents, midi"},
      {{"f0", "--start", "2", "--end", "1", "x.wav"}, "korvel: --end 1 must be after --start 2"},
      {{"envelope", "--fft-size", "1000", "x.wav"},
       "korvel: --fft-size 1000 is out of range: it must be a power of two from 16 to 1048576"},
  };
  for (const auto& c : cases) {
    const Result r = Korvel(c.args);
    // Traced by message, since one case has no arguments at all and args[0] would not exist.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n");
  }
  // A repeated option takes its last value, as in most tools.
  EXPECT_EQ(Korvel({"f0", "--frame-period", "3", "--frame-period", "5", Path("voice16.wav")}).out,
            Korvel({"f0", Path("voice16.wav")}).out);
  for (const auto& args : std::vector<std::vector<std::string>>{{"help"}, {"help", "f0"}, {"help", "envelope"}}) {
    const Result r = Korvel(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: korvel"), std::string::npos) << r.out;
  }
  EXPECT_NE(Korvel({"help", "stats"}).out.find("--units"), std::string::npos);
}

// Temporary files that a killed run left behind go at the next run into the same folders; those a
// live run holds stay.
TEST_F(ToolCli, LeftoverTemporariesAreRemovedUnlessALiveRunHoldsThem) {
  ASSERT_EQ(Korvel({"f0", "-o", Path("out"), Path("voice16.wav")}).status, 0);
  // Temporaries are hidden files named after their output, followed by ".korvel-tmp-" and a
  // suffix. This one is nobody's, and the one below is made to look in use.
  WriteBytes(dir / "out/.voice16.tsv.korvel-tmp-AbC123", "left by a killed run");
  WriteBytes(dir / "out/.other.tsv.korvel-tmp-XyZ789", "being written");
  const int held = ::open(Path("out/.other.tsv.korvel-tmp-XyZ789").c_str(), O_RDONLY);
  // The lock, not the name or the age, is what marks a temporary as in use. It must be held until
  // the run has ended: closing the descriptor releases it.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // --skip-existing leaves nothing to analyse, so this shows that the clean-up takes place even
  // when no output is written.
  const Result r = Korvel({"f0", "-o", Path("out"), "--skip-existing", Path("voice16.wav")});
  ::close(held);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Messages(r, 0, 0, 1),
            std::vector<std::string>{
                "korvel: removed 1 temporary file(s) that an interrupted run had left in the output folders"});
  EXPECT_FALSE(std::filesystem::exists(dir / "out/.voice16.tsv.korvel-tmp-AbC123"));
  EXPECT_TRUE(std::filesystem::exists(dir / "out/.other.tsv.korvel-tmp-XyZ789"));
}

// Times must be printed as the decimal a user expects. In doubles 3 * 3.3 is 9.899999999999999, so
// a time computed in the plain way would not print as 0.0099.
TEST_F(ToolCli, TimesAreShortDecimalsOnAnyFramePeriod) {
  const auto rows = [&](const char* period) {
    return ParseDelimited(Korvel({"f0", "--frame-period", period, Path("voice16.wav")}).out, '\t').rows;
  };
  const auto p33 = rows("3.3");
  EXPECT_EQ(p33[3][0], "0.0099");
  EXPECT_EQ(p33[100][0], "0.33");
  const auto p01 = rows("0.1");
  EXPECT_EQ(p01[1][0], "0.0001");
  EXPECT_EQ(p01[3001][0], "0.3001");
  const auto json =
      nlohmann::json::parse(Korvel({"f0", "--format", "json", "--frame-period", "3.3", Path("voice16.wav")}).out);
  EXPECT_EQ(json["times"][3].get<double>(), 0.0099);
}

// Without a voiced frame there is nothing to average. Each format says so in its own way: an empty
// field in csv and in the contour's comment, null in JSON, "--" in the table. A 0 would read as a
// real mean.
TEST_F(ToolCli, AFileWithoutVoicedFramesHasNoMean) {
  WriteAudio(dir / "silent.wav", std::vector<std::int16_t>(8000, 0), 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const Table csv = ParseDelimited(Korvel({"stats", "--format", "csv", Path("silent.wav")}).out, ',');
  ASSERT_EQ(csv.rows.size(), 1u);
  EXPECT_EQ(csv.rows[0][3], "0");
  EXPECT_EQ(csv.rows[0][4], "");  // mean_f0
  EXPECT_EQ(csv.rows[0][5], "");  // skewness
  const auto json = nlohmann::json::parse(Korvel({"stats", "--format", "json", Path("silent.wav")}).out);
  EXPECT_TRUE(json["mean_f0"].is_null());
  EXPECT_NE(Lines(Korvel({"stats", Path("silent.wav")}).out)[1].find("--"), std::string::npos);
  const Table contour = ParseDelimited(Korvel({"f0", "--stats", Path("silent.wav")}).out, '\t');
  EXPECT_EQ(contour.comments.at("mean"), "");
}

// Recomputes the statistics from the contour the tool prints. Values that are picked from the
// contour must match exactly; those summed or interpolated may differ in the last digits and get a
// tolerance.
TEST_F(ToolCli, StatisticsAgreeWithTheContourTheyDescribe) {
  const auto contour = nlohmann::json::parse(Korvel({"f0", "--format", "json", Path("voice16.wav")}).out);
  std::vector<double> voiced;
  for (const double v : contour["f0"].get<std::vector<double>>()) {
    if (v != 0.0) voiced.push_back(v);
  }
  // Sorted for the percentiles, and so that front() and back() are the minimum and maximum.
  std::sort(voiced.begin(), voiced.end());
  const double n = static_cast<double>(voiced.size());
  double mean = 0.0, square = 0.0;
  for (const double v : voiced) mean += v / n;
  // Divides by n and not by n - 1: the standard deviation of the frames themselves.
  for (const double v : voiced) square += (v - mean) * (v - mean) / n;
  const auto stats = nlohmann::json::parse(Korvel({"stats", "--format", "json", Path("voice16.wav")}).out);
  // Percentile by linear interpolation between ranks. With 5 values, p = 5 gives at = 0.2 and a
  // point a fifth of the way from the first value to the second. The min keeps i + 1 inside the
  // vector at the top rank.
  const auto rank = [&](double p) {
    const double at = p / 100.0 * (n - 1);
    const auto i = static_cast<std::size_t>(at);
    return voiced[i] + (voiced[std::min(i + 1, voiced.size() - 1)] - voiced[i]) * (at - static_cast<double>(i));
  };
  EXPECT_EQ(stats["voiced_frames"], voiced.size());
  EXPECT_DOUBLE_EQ(stats["voiced_share"].get<double>(), n / static_cast<double>(contour["f0"].size()));
  EXPECT_NEAR(stats["mean_f0"].get<double>(), mean, 1e-9);
  EXPECT_NEAR(stats["sd_f0"].get<double>(), std::sqrt(square), 1e-9);
  EXPECT_EQ(stats["min_f0"], voiced.front());
  EXPECT_EQ(stats["max_f0"], voiced.back());
  EXPECT_NEAR(stats["median_f0"].get<double>(), rank(50), 1e-9);
  EXPECT_NEAR(stats["p5_f0"].get<double>(), rank(5), 1e-9);
  EXPECT_NEAR(stats["p95_f0"].get<double>(), rank(95), 1e-9);
  // Semitones are counted from 100 Hz unless --reference says otherwise: 200 Hz is 12, and values
  // below 100 Hz are negative.
  EXPECT_NEAR(stats["min_st"].get<double>(), 12.0 * std::log2(voiced.front() / 100.0), 1e-9);
  const auto re200 =
      nlohmann::json::parse(Korvel({"stats", "--format", "json", "--reference", "200", Path("voice16.wav")}).out);
  // Doubling the reference moves it up an octave, so every value, and hence the mean, falls by 12.
  EXPECT_NEAR(re200["mean_st"].get<double>(), stats["mean_st"].get<double>() - 12.0, 1e-9);

  // The contour in other units: the same frames, converted; unvoiced frames empty.
  const Table st = ParseDelimited(Korvel({"f0", "--units", "semitones", Path("voice16.wav")}).out, '\t');
  const Table hz = ParseDelimited(Korvel({"f0", Path("voice16.wav")}).out, '\t');
  EXPECT_EQ(st.header, (std::vector<std::string>{"time", "f0_semitones"}));
  ASSERT_EQ(st.rows.size(), hz.rows.size());
  for (std::size_t i = 0; i < hz.rows.size(); ++i) {
    const double f = Parse(hz.rows[i][1]);
    if (f == 0.0) {
      EXPECT_EQ(st.rows[i][1], "");
    } else {
      // Exact, although computed from printed text: the Hz value reads back to the tool's own
      // double, and the formula is the same.
      EXPECT_EQ(Parse(st.rows[i][1]), 12.0 * std::log2(f / 100.0));
    }
  }
}

// Times stay those of the file; the values are those of the whole file's contour.
TEST_F(ToolCli, TimeRangesSelectFramesOfTheWholeFile) {
  const Table whole = ParseDelimited(Korvel({"f0", Path("voice16.wav")}).out, '\t');
  const Table part = ParseDelimited(Korvel({"f0", "--start", "0.1", "--end", "0.2", Path("voice16.wav")}).out, '\t');
  // With 5 ms frames 0.1 s is row 20 and 0.2 s is row 40. The start is included and the end is
  // not, which leaves rows 20 to 39.
  ASSERT_EQ(part.rows.size(), 20u);
  EXPECT_EQ(part.rows.front(), whole.rows[20]);
  EXPECT_EQ(part.rows.back(), whole.rows[39]);
  const auto stats = nlohmann::json::parse(
      Korvel({"stats", "--format", "json", "--start", "0.1", "--end", "0.2", Path("voice16.wav")}).out);
  EXPECT_DOUBLE_EQ(stats["duration"].get<double>(), 0.1);
  EXPECT_EQ(stats["frames"], 20);
  const Result tier = Korvel({"f0", "--format", "pitchtier", "--start", "0.1", Path("voice16.wav")});
  EXPECT_NE(tier.out.find("xmin = 0.1 \nxmax = 0.4 \n"), std::string::npos) << tier.out;
  const Result past = Korvel({"f0", "--start", "7", Path("voice16.wav")});
  // Status 1 and not 2: whether a start lies past the end is known only once the file has been
  // read, so it is that file's failure.
  EXPECT_EQ(past.status, 1);
  EXPECT_EQ(Messages(past, 0, 1, 0), std::vector<std::string>{"korvel: " + Path("voice16.wav") +
                                                              ": is 0.4 s long, so --start 7 is past its end"});
  ASSERT_EQ(
      Korvel({"plot", "--start", "0.1", "--end", "0.3", "--envelope", Path("voice16.wav"), "-o", Path("p.png")}).status,
      0);
}

// A voice with a quiet tail that the estimator reads as voiced, and without it.
TEST_F(ToolCli, TheSilenceFloorUnvoicesOnlyQuietFrames) {
  auto x = Voice(16000, 0.6, 140.0, 140.0);
  const auto tail = Voice(16000, 0.6, 700.0, 700.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Sample 6400 is at 0.4 s. From there on the voice is replaced by a tone so faint that only a
    // level threshold can tell it from speech.
    if (i >= 6400) x[i] = tail[i] * 3e-5;  // about -95 dBFS
  }
  WriteAudio(dir / "tail.wav", ToFloat(x), 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const Table plain = ParseDelimited(Korvel({"f0", Path("tail.wav")}).out, '\t');
  const Table floored = ParseDelimited(Korvel({"f0", "--silence-threshold", "-60", Path("tail.wav")}).out, '\t');
  ASSERT_EQ(plain.rows.size(), floored.rows.size());
  std::size_t unvoiced = 0;
  for (std::size_t i = 0; i < plain.rows.size(); ++i) {
    const double t = Parse(plain.rows[i][0]);
    // Frames between 0.35 and 0.45 s are not judged, because the analysis around them sees both
    // the voice and the tail.
    if (t > 0.45) {
      EXPECT_EQ(floored.rows[i][1], "0") << t;
      // Counts the tail frames that were voiced without the option. If there were none, the check
      // above would hold even for an option that did nothing.
      unvoiced += plain.rows[i][1] != "0" ? 1 : 0;
    } else if (t < 0.35) {
      EXPECT_EQ(floored.rows[i][1], plain.rows[i][1]) << t;
    }
  }
  EXPECT_GT(unvoiced, 10u);  // the tail was voiced before the floor
}

TEST_F(ToolCli, TelephoneBandInputDrawsAWarningAndIsCounted) {
  // A voice gliding from 110 to 130 Hz with only its harmonics from 300 to 3400 Hz, as a telephone
  // passes them: it reads near 370 Hz.
  std::vector<double> x(9600, 0.0);
  double phase = 0.0;
  // Leaves 800 samples, 50 ms, of silence at either end.
  for (std::size_t i = 800; i + 800 < x.size(); ++i) {
    const double f0 = 110.0 + 20.0 * static_cast<double>(i) / static_cast<double>(x.size());
    for (int h = 1; h <= 34; ++h) {
      // Around 120 Hz the first two harmonics, 120 and 240 Hz, are left out and the third, 360 Hz,
      // is the lowest that remains, which is why the pitch is misread.
      if (h * f0 >= 300.0 && h * f0 <= 3400.0) x[i] += 0.1 / h * std::sin(h * phase);
    }
    // The phase is summed sample by sample because F0 changes; h * 2 pi * f0 * t with a moving f0
    // would bend the pitch away from the intended glide.
    phase += 2.0 * std::numbers::pi * f0 / 16000.0;
  }
  WriteAudio(dir / "phone.wav", ToInt16(x), 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const Result phone = Korvel({"stats", Path("phone.wav")});
  EXPECT_EQ(phone.status, 0);
  const auto warnings = Messages(phone, 1, 0, 0);
  ASSERT_EQ(warnings.size(), 1u) << phone.err;
  EXPECT_NE(warnings[0].find(": warning: telephone band: little energy below 300 Hz and above 3.4 kHz ("),
            std::string::npos)
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("use --robust")) << warnings[0];
  EXPECT_TRUE(Messages(Korvel({"stats", Path("voice16.wav")}), 1, 0, 0).empty());
  // The robust mode is what the warning recommends: a robust run is not warned.
  EXPECT_TRUE(Messages(Korvel({"stats", "--robust", Path("phone.wav")}), 1, 0, 0).empty());
  // In a corpus run the summary counts the files that drew it, and says nothing when none did.
  WriteAudio(dir / "phone2.wav", ToFloat(x), 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const Result corpus = Korvel({"stats", Path("phone.wav"), Path("voice16.wav"), Path("phone2.wav")});
  EXPECT_EQ(Messages(corpus, 3, 0, 0).size(), 2u) << corpus.err;
  // The count is put between the skipped files and the elapsed time, a place that Messages leaves
  // unchecked, so it is looked for here.
  EXPECT_NE(Lines(corpus.err).back().find(" 0 skipped, 2 telephone-band (see --robust), "), std::string::npos)
      << corpus.err;
  EXPECT_EQ(Lines(Korvel({"stats", Path("voice16.wav"), Path("voicef.wav")}).err).back().find("telephone"),
            std::string::npos);
}

// The .npy rows (numpy's format) against the estimators called on the tool's contour.
TEST_F(ToolCli, EnvelopeAndAperiodicityRowsAreTheEstimatorsOnTheContour) {
  const std::vector<double> f0 = Library16().f0;
  std::vector<double> times(f0.size()), x(shorts.size());
  for (std::size_t i = 0; i < f0.size(); ++i) times[i] = static_cast<double>(i) * 5.0 / 1000.0;
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = shorts[i] / 32768.0;
  CheapTrickOption option{};
  InitializeCheapTrickOption(16000, &option);
  // A spectrum of fft_size points has fft_size / 2 + 1 bins from 0 Hz to half the sampling rate.
  // The csv header below has its second bin at 15.625 Hz, which is 16000 / 1024, hence 513 bins.
  const auto bins = static_cast<std::size_t>(option.fft_size / 2 + 1);
  std::vector<double> envelope(f0.size() * bins), aperiodicity(f0.size() * bins);
  // The estimators take one pointer per frame. These point into one contiguous block, row after
  // row, which is the layout of the array in the file, so a single memcmp compares everything.
  std::vector<double*> rows(f0.size()), ap_rows(f0.size());
  for (std::size_t i = 0; i < f0.size(); ++i) {
    rows[i] = envelope.data() + i * bins;
    ap_rows[i] = aperiodicity.data() + i * bins;
  }
  const int n = static_cast<int>(f0.size());
  CheapTrick(x.data(), static_cast<int>(x.size()), 16000, times.data(), f0.data(), n, &option, rows.data());
  D4COption d4c{};
  InitializeD4COption(&d4c);
  // Takes the FFT size of the envelope, so that both arrays have the same bins and the checks can
  // share one shape.
  D4C(x.data(), static_cast<int>(x.size()), 16000, times.data(), f0.data(), n, option.fft_size, &d4c, ap_rows.data());

  const auto npy = [&](const std::string& bytes, const std::vector<double>& want) {
    ASSERT_TRUE(bytes.starts_with(std::string("\x93NUMPY\x01\x00", 8)));
    // Bytes 8 and 9 hold the length of the text header, low byte first. The data start at 10 +
    // header, which the format wants to be a multiple of 64.
    const std::size_t header = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    EXPECT_EQ((10 + header) % 64, 0u);
    EXPECT_NE(bytes.find("'shape': (" + std::to_string(f0.size()) + ", " + std::to_string(bins) + ")"),
              std::string::npos);
    // Eight bytes for each double and nothing after them. Fatal, because the memcmp below would
    // otherwise read past the end of a short file.
    ASSERT_EQ(bytes.size(), 10 + header + want.size() * 8);
    EXPECT_EQ(std::memcmp(bytes.data() + 10 + header, want.data(), want.size() * 8), 0);
  };
  ASSERT_EQ(Korvel({"envelope", "-o", Path("rows"), Path("voice16.wav")}).status, 0);
  npy(ReadBytes(dir / "rows/voice16.envelope.npy"), envelope);
  ASSERT_EQ(Korvel({"aperiodicity", "-o", Path("rows"), Path("voice16.wav")}).status, 0);
  npy(ReadBytes(dir / "rows/voice16.aperiodicity.npy"), aperiodicity);
  // To standard output, and from a contour file of korvel f0.
  npy(Korvel({"envelope", Path("voice16.wav")}).out, envelope);
  ASSERT_EQ(Korvel({"f0", "-o", Path("f0"), Path("voice16.wav")}).status, 0);
  // The contour goes through text here, and the envelope still has to match in every bit, so F0
  // and times must survive being written and read.
  npy(Korvel({"envelope", "--contour", Path("f0/voice16.tsv"), Path("voice16.wav")}).out, envelope);

  const Table csv = ParseDelimited(Korvel({"envelope", "--format", "csv", Path("voice16.wav")}).out, ',');
  ASSERT_EQ(csv.header.size(), bins + 1);
  EXPECT_EQ(csv.header[1], "0");
  EXPECT_EQ(csv.header[2], "15.625");
  ASSERT_EQ(csv.rows.size(), f0.size());
  EXPECT_EQ(csv.rows[30][0], "0.15");
  // Column 0 is the time, so column 7 is bin 6.
  EXPECT_EQ(Parse(csv.rows[30][7]), envelope[30 * bins + 6]);

  // A corpus with a folder of contours.
  MakeCorpus();
  ASSERT_EQ(Korvel({"f0", "-r", Path("corpus"), "-o", Path("contours")}).status, 0);
  // Contours are matched to recordings by their path below the two folders: corpus/a/b/y.wav takes
  // contours/a/b/y.tsv.
  const Result corpus = Korvel({"aperiodicity", "-r", Path("corpus"), "--contour", Path("contours"), "-o", Path("ap")});
  EXPECT_EQ(corpus.status, 0) << corpus.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "ap/a/b/y.aperiodicity.npy"));
  EXPECT_EQ(Tree(Path("ap")).size(), 4u);
}

TEST_F(ToolCli, RobustIsTheLibrarysRobustContourAndIsRecorded) {
  F0Settings settings;
  settings.robust = true;
  const F0Track track = F0Contour(SignalFromSamples(std::span<const std::int16_t>(shorts)), 16000, settings);
  const auto json = nlohmann::json::parse(Korvel({"f0", "--robust", "--format", "json", Path("voice16.wav")}).out);
  // The expected track comes from the library's F0Contour with `robust` set, given the 16-bit
  // samples of the same file.
  ExpectBitEqual(json["f0"].get<std::vector<double>>(), track.f0);

  ASSERT_EQ(Korvel({"f0", "--robust", "-o", Path("out"), Path("voice16.wav")}).status, 0);
  EXPECT_TRUE(ReadBytes(dir / "out/voice16.tsv").starts_with("# options\tf0 --robust\n"));
  // Without the option the output is made again, the plain contour.
  Messages(Korvel({"f0", "-o", Path("out"), "--skip-existing", Path("voice16.wav")}), 1, 0, 0);
  // The output already existed, yet --skip-existing did not keep it: its record named --robust and
  // this run does not.
  EXPECT_TRUE(ReadBytes(dir / "out/voice16.tsv").starts_with("# options\tf0\n"));
  // The spectral commands compute their contour with it; a given contour is used as it is.
  ASSERT_EQ(Korvel({"envelope", "--robust", "--format", "csv", "-o", Path("env"), Path("voice16.wav")}).status, 0);
  // In a csv file the record uses a comma where a tsv file has a tab, so it splits like the rows
  // below it.
  EXPECT_TRUE(ReadBytes(dir / "env/voice16.envelope.csv").starts_with("# options,envelope --robust\n"));
}

// Outputs say what options made them, so that a resumed run with other options does not keep them.
// A contour applies to the recording it was made from: one of another length is refused, naming both.
TEST_F(ToolCli, AContourOfAnotherLengthIsRefused) {
  WriteAudio(dir / "long.wav", ToInt16(Voice(16000, 1.0, 120.0, 170.0)), 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  WriteAudio(dir / "short.wav", ToInt16(Voice(16000, 0.3, 120.0, 170.0)), 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  for (const char* format : {"tsv", "json"}) {
    for (const char* name : {"voice16", "long"}) {
      // Taken from standard output, where no options record is written. The tool has to judge
      // these files by their times alone, or by what the JSON object says of the recording.
      const Result made = Korvel({"f0", "--format", format, Path(std::string(name) + ".wav")});
      WriteBytes(dir / (std::string(name) + "." + format), made.out);
    }
  }
  // This contour stops at 0.2 s of a 1 s file. Its record holds --end 0.2, which is what lets it
  // pass where voice16.tsv is refused.
  ASSERT_EQ(Korvel({"f0", "-o", Path("part"), "--end", "0.2", Path("long.wav")}).status, 0);
  const struct {
    std::string contour, audio, problem;  // problem empty: the contour fits
  } cases[] = {
      {"voice16.tsv", "long.wav", "is 1 s long, but its contour " + Path("voice16.tsv") + " ends at 0.4 s"},
      {"long.tsv", "voice16.wav", "is 0.4 s long, but its contour " + Path("long.tsv") + " runs to 1 s"},
      {"voice16.json", "short.wav",
       "is 0.3 s long, but its contour " + Path("voice16.json") + " was made from a recording of 0.4 s"},
      {"voice16.tsv", "voice16.wav", ""},
      {"voice16.json", "voice16.wav", ""},
      {"part/long.tsv", "long.wav", ""},  // an excerpt, as its options record says
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contour + " on " + c.audio);
    const Result r = Korvel({"aperiodicity", "--format", "csv", "--contour", Path(c.contour), Path(c.audio)});
    // An empty `problem` marks a contour that fits; the refusal checks below do not apply to it.
    if (c.problem.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Messages(r, 0, 1, 0), std::vector<std::string>{"korvel: " + Path(c.audio) + ": " + c.problem +
                                                             "; make the contour from this file (korvel f0)"});
  }
}

// stats --contour summarises the contours a run of f0 wrote, with the figures of a new analysis.
TEST_F(ToolCli, StatsOfWrittenContoursAreThoseOfANewAnalysis) {
  MakeCorpus();
  const struct {
    std::vector<std::string> f0, stats;
  } cases[] = {
      {{}, {"--format", "tsv"}},
      {{"--format", "json"}, {"--format", "csv", "--units", "cents", "--reference", "200"}},
      {{"--end", "0.2"}, {"--format", "json", "--end", "0.2"}},
  };
  // Numbers the contour folders from 1. The checks after the loop go back to contours1, the tsv
  // files of the first case.
  int run = 0;
  for (const auto& c : cases) {
    const std::string out = Path("contours" + std::to_string(++run));
    std::vector<std::string> f0{"f0", "-q", "-r", Path("corpus"), "-o", out};
    f0.insert(f0.end(), c.f0.begin(), c.f0.end());
    ASSERT_EQ(Korvel(f0).status, 0);
    std::vector<std::string> analysed{"stats", "-r", Path("corpus")};
    analysed.insert(analysed.end(), c.stats.begin(), c.stats.end());
    std::vector<std::string> read_back = analysed;
    read_back.insert(read_back.end(), {"--contour", out});
    const Result want = Korvel(analysed);
    const Result got = Korvel(read_back);
    EXPECT_EQ(got.status, 0) << got.err;
    // The whole text must match: statistics from written contours may not differ from a fresh
    // analysis in any digit, in any of the units and ranges tried.
    EXPECT_EQ(got.out, want.out) << out;
  }
  // A file without a contour fails; so does one whose contour is that of another recording.
  std::filesystem::remove(dir / "contours1/w.tsv");
  const Result missing = Korvel({"stats", "-r", Path("corpus"), "--contour", Path("contours1")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("w.wav: no contour for it in " + Path("contours1") + " (w.tsv, .csv or .json)"),
            std::string::npos)
      << missing.err;
  // Here --contour names a single file instead of a folder, so nothing is matched by name and the
  // mismatch has to be found from the lengths.
  const Result other = Korvel({"stats", Path("corpus/z.flac"), "--contour", Path("contours1/a/x.tsv")});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("but its contour " + Path("contours1/a/x.tsv")), std::string::npos) << other.err;
}

// An existing output is kept only if its options record equals that of the present run; =newer
// asks in addition that the output be no older than its input.
TEST_F(ToolCli, SkipExistingKeepsOnlyOutputsOfTheSameOptionsAndWhenAskedNewerOnes) {
  const std::string out = Path("out");
  ASSERT_EQ(Korvel({"f0", "-o", out, "--frame-period", "10", Path("voice16.wav")}).status, 0);
  const std::string made = ReadBytes(dir / "out/voice16.tsv");
  EXPECT_TRUE(made.starts_with("# options\tf0 --frame-period 10\n")) << made.substr(0, 60);
  // Same options: kept. Other options: made again.
  EXPECT_EQ(Messages(Korvel({"f0", "-o", out, "--frame-period", "10", "--skip-existing", Path("voice16.wav")}), 0, 0, 1)
                .size(),
            0u);
  ASSERT_EQ(Korvel({"f0", "-o", out, "--skip-existing", Path("voice16.wav")}).status, 0);
  EXPECT_TRUE(ReadBytes(dir / "out/voice16.tsv").starts_with("# options\tf0\ntime"));
  // =newer: an input changed after its output is analysed again.
  const auto old = std::filesystem::last_write_time(dir / "out/voice16.tsv") - std::chrono::hours(1);
  // Moves the output's time an hour back, so that the input counts as newer without the test
  // having to wait.
  std::filesystem::last_write_time(dir / "out/voice16.tsv", old);
  // Three runs in a row: plain --skip-existing ignores the times and skips, =newer analyses again,
  // and the rewritten output is then new enough to be skipped.
  Messages(Korvel({"f0", "-o", out, "--skip-existing", Path("voice16.wav")}), 0, 0, 1);
  Messages(Korvel({"f0", "-o", out, "--skip-existing=newer", Path("voice16.wav")}), 1, 0, 0);
  Messages(Korvel({"f0", "-o", out, "--skip-existing=newer", Path("voice16.wav")}), 0, 0, 1);
  const auto json = nlohmann::json::parse(
      ReadBytes(dir / "json/voice16.json").empty()
          ? (Korvel({"f0", "--format", "json", "-o", Path("json"), "--units", "cents", Path("voice16.wav")}),
             ReadBytes(dir / "json/voice16.json"))
          : "");
  // JSON has no comment lines, so the record is a member of the object, without the leading "# ".
  EXPECT_EQ(json["options"], "f0 --units cents");
}

TEST_F(ToolCli, AnInterruptedRunKeepsFinishedOutputsAndNoPartialOnes) {
  // The second input is a pipe: opening its writing end returns once korvel, with one job, has
  // finished the first file and is reading the pipe. Then it is interrupted in mid-file.
  ASSERT_EQ(::mkfifo(Path("pipe.wav").c_str(), 0600), 0);
  Child korvel(kKorvel,
               {"f0", "-j", "1", "-o", Path("out"), Path("voice16.wav"), Path("pipe.wav"), Path("voicef.wav")});
  // Declared outside the thread, because the pipe must stay open after the thread has ended.
  // Closing it would tell the tool that the file is complete.
  int fd = -1;
  // Needs a thread of its own: opening a pipe for writing blocks until the tool opens it for
  // reading, and meanwhile this test has to collect the tool's output.
  std::thread interrupt([&] {
    fd = ::open(Path("pipe.wav").c_str(), O_WRONLY);
    const std::string half = ReadBytes(dir / "voice16.wav").substr(0, 5000);
    EXPECT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    ::kill(korvel.pid(), SIGINT);
  });
  const Result r = korvel.Finish();
  // Joined before `fd` is used again, since the thread is what sets it.
  interrupt.join();
  ::close(fd);  // only now, so that korvel cannot have finished the pipe's file
  // A negative status means ended by that signal. The tool reports the interruption and still dies
  // of SIGINT, so a calling shell script can tell it from an ordinary failure.
  EXPECT_EQ(r.status, -SIGINT);
  EXPECT_NE(r.err.find("korvel: interrupted by SIGINT after 1 of 3 files"), std::string::npos) << r.err;
  const auto tree = Tree(Path("out"));
  // The finished first file is all that remains: no output for the pipe that was being read or for
  // the third file.
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.begin()->first, "voice16.tsv");
  EXPECT_EQ(WithoutRecord(tree.begin()->second), Korvel({"f0", Path("voice16.wav")}).out);
}

}  // namespace
}  // namespace Korvel::ToolTest
