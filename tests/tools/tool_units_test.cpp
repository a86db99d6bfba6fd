// The parts of the korvel tool, called directly: formats, option checks, file lists, audio input.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <korvel/analysis.h>
#include <korvel/dio.h>
#include <korvel/stonemask.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <thread>

#include "audio_headers.h"
#include "audio_input.h"
#include "contour.h"
#include "corpus.h"
#include "errors.h"
#include "f0_options.h"
#include "formats.h"
#include "output_files.h"
#include "plot.h"
#include "progress.h"
#include "runner.h"
#include "settings.h"
#include "signal_checks.h"
#include "spectral.h"
#include "spectrogram.h"
#include "tools/tool_test_support.h"

namespace Korvel::Cli {
namespace {

using Pictures::ComputeSpectrogram;
using Pictures::kSilentLevel;
using Pictures::Spectrogram;
using ToolTest::ScratchDir;
using ToolTest::WriteAudio;

// Compares the bytes, not the values: `==` would let -0.0 pass for 0.0 and would refuse a NaN
// against itself. The read-back check of FormatNumber needs this stricter equality.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Each value must give exactly the expected text, and that text must give the same double back.
// 1/3 needs 16 digits and the largest double 17, while 0.1 needs one, so a fixed precision could
// not pass all rows. 5e-324 is the smallest subnormal and covers the lower end of the range.
TEST(ToolFormats, NumbersAreShortestAndReadBackExactly) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0.0, "0"},
               {5.0, "5"},
               {0.005, "0.005"},
               {0.1, "0.1"},
               {71.0, "71"},
               {1e-300, "1e-300"},
               {5e-324, "5e-324"},
               {1.0 / 3.0, "0.3333333333333333"},
               {std::numeric_limits<double>::max(), "1.7976931348623157e+308"}};
  for (const auto& c : cases) {
    const std::string text = FormatNumber(c.value);
    EXPECT_EQ(text, c.text);
    // strtod rounds to the nearest double, so a text one digit too short would come back as a
    // neighbouring value and differ in its bits.
    EXPECT_TRUE(SameBits(std::strtod(text.c_str(), nullptr), c.value)) << text;
  }
}

TEST(ToolFormats, FieldsAreQuotedForTheirFormat) {
  // TSV escapes with backslashes instead of quoting: a tab becomes the two characters \t, a
  // newline \n, and a backslash is doubled so that it can't be mistaken for the start of an
  // escape. The line stays one record with its columns intact.
  EXPECT_EQ(TsvField("a\tb\\c\nd"), "a\\tb\\\\c\\nd");
  EXPECT_EQ(CsvField("plain name.wav"), "plain name.wav");
  EXPECT_EQ(CsvField("a,b.wav"), "\"a,b.wav\"");
  // CSV quotes a field only when its content needs it, and doubles a quote inside: say "hi".wav
  // becomes "say ""hi"".wav". The plain name above, which has a space but no comma or quote, stays
  // bare.
  EXPECT_EQ(CsvField("say \"hi\".wav"), "\"say \"\"hi\"\".wav\"");
  // A file name that is not UTF-8 still gives valid JSON.
  const auto parsed = nlohmann::json::parse(JsonString("caf\xe9.wav"));
  // The byte e9 opens a three-byte UTF-8 sequence, but a dot follows it, so that one byte is
  // replaced by U+FFFD, which is ef bf bd in UTF-8. The rest of the name is kept.
  EXPECT_EQ(parsed.get<std::string>(), "caf\xef\xbf\xbd.wav");
  // Quote, backslash and newline are checked through a parser, so any valid JSON escape for them
  // is accepted.
  EXPECT_EQ(nlohmann::json::parse(JsonString("a\"b\\c\n")).get<std::string>(), "a\"b\\c\n");
}

// Six frames 5 ms apart over 400 samples at 16 kHz, of which three are voiced; an F0 of 0 marks an
// unvoiced frame. Many expected texts below are worked out from these numbers, so changing one
// value here means recomputing the mean of 125, the voiced share of 0.5 and the durations there.
Contour TinyContour() {
  Contour c;
  c.sample_rate = 16000;
  c.samples = 400;  // 25 ms
  c.frame_period = 5.0;
  c.times = {0.0, 0.005, 0.01, 0.015, 0.02, 0.025};
  c.f0 = {0.0, 100.0, 125.0, 0.0, 150.0, 0.0};
  return c;
}

// Pins the exact bytes of the text formats for one small contour. JSON is parsed instead, so its
// key order and spacing stay free while its values are fixed.
TEST(ToolFormats, LayoutsOfOneFile) {
  const Contour c = TinyContour();
  EXPECT_EQ(FormatContour(ContourFormat::tsv, c, "a.wav", {}),
            "time\tf0\n0\t0\n0.005\t100\n0.01\t125\n0.015\t0\n0.02\t150\n0.025\t0\n");
  // Voiced values 100, 125, 150: mean 125, symmetric about it.
  const std::string with_stats = FormatContour(ContourFormat::csv, c, "a.wav", {.stats = true});
  // Cutting the text at the column header leaves just the statistics lines before it. The mean is
  // (100 + 125 + 150) / 3 = 125, with the unvoiced zeros left out, and the values lie evenly
  // around it, so the skewness is 0.
  EXPECT_EQ(with_stats.substr(0, with_stats.find("time")), "# mean,125\n# skewness,0\n");
  // A PitchTier holds points, not frames: the three unvoiced frames are dropped and the rest are
  // numbered from 1. The spaces before the line ends belong to the expected text.
  EXPECT_EQ(FormatContour(ContourFormat::pitchtier, c, "a.wav", {}),
            "File type = \"ooTextFile\"\nObject class = \"PitchTier\"\n\nxmin = 0 \nxmax = 0.025 \n"
            "points: size = 3 \npoints [1]:\n    number = 0.005 \n    value = 100 \npoints [2]:\n"
            "    number = 0.01 \n    value = 125 \npoints [3]:\n    number = 0.02 \n    value = 150 \n");
  // The layout is empty here, yet mean and skewness are in the JSON: unlike TSV and CSV, this
  // format carries them without `stats` being set.
  const auto json = nlohmann::json::parse(FormatContour(ContourFormat::json, c, "a.wav", {}));
  EXPECT_EQ(json["file"], "a.wav");
  EXPECT_EQ(json["sampling_rate"], 16000);
  EXPECT_EQ(json["frame_period"], 5.0);
  EXPECT_EQ(json["times"].get<std::vector<double>>(), c.times);
  EXPECT_EQ(json["f0"].get<std::vector<double>>(), c.f0);
  EXPECT_EQ(json["mean"], 125.0);
  EXPECT_EQ(json["skewness"], 0.0);
}

// A long contour goes to its file in pieces: their bytes are those of the whole text, in every
// format, and a file whose pieces fail to come leaves the old output and no temporary file.
TEST(ToolFormats, PiecesMakeTheWholeTextAndAFailedOneLeavesTheOldFile) {
  Contour c;
  c.sample_rate = 16000;
  c.frame_period = 5.0;
  for (int i = 0; i < 120000; ++i) {  // a text of a few megabytes
    c.times.push_back(i * 5.0 / 1000.0);
    // One frame in seven is unvoiced, and the voiced values climb from 100.001 to about 220 Hz in
    // steps of 0.001, so neighbouring lines differ and a lost, repeated or swapped piece would
    // show up in the joined text.
    c.f0.push_back(i % 7 == 0 ? 0.0 : 100.0 + i * 1e-3);
  }
  // 80 samples are one 5 ms frame at 16 kHz, so the sample count matches the 120000 frames: 9.6
  // million samples, or 600 s.
  c.samples = 120000 * 80;
  for (const ContourFormat format :
       {ContourFormat::tsv, ContourFormat::csv, ContourFormat::json, ContourFormat::pitchtier}) {
    // Statistics are switched on for all formats but PitchTier. The options record is given to all
    // four, so that the lines around the frames pass through the pieces as well.
    const ContourLayout layout{.stats = format != ContourFormat::pitchtier, .options = "--f0-floor 60"};
    std::string joined;
    int pieces = 0;
    // This overload hands the text to a callback bit by bit. The view is copied into `joined` at
    // once, so nothing depends on the piece outliving the call.
    FormatContour(format, c, "a.wav", layout, [&](std::string_view piece) {
      joined += piece;
      ++pieces;
    });
    EXPECT_EQ(joined, FormatContour(format, c, "a.wav", layout)) << Extension(format);
    if (format == ContourFormat::tsv) {
      // Without this check a writer that sends the whole text as a single piece would pass. It is
      // asked of TSV only; the other formats are compared by their bytes alone.
      EXPECT_GT(pieces, 1);
    }
  }

  ScratchDir dir;
  const std::filesystem::path target = dir / "out.tsv";
  OutputFiles files;
  files.Write(target, "old\n");
  // Delivers part of the new content before it throws, so the failure comes at a point where bytes
  // have already been handed over for the target.
  const OutputFiles::Producer failing = [](const std::function<void(std::string_view)>& write) {
    write("new, in part\n");
    throw std::runtime_error("cannot format");
  };
  // The producer's exception must reach the caller as it was thrown; swallowing it would make the
  // failed output look written.
  EXPECT_THROW(files.WriteStreamed(target, failing), std::runtime_error);
  EXPECT_EQ(ToolTest::ReadBytes(target), "old\n");
  // Counts the entries of the folder: the old out.tsv and nothing else. A leftover temporary file
  // would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  // The same OutputFiles object and the same target are used again, which shows that a failed
  // write leaves neither of them blocked.
  files.WriteStreamed(target, [](const std::function<void(std::string_view)>& write) {
    write("new, ");
    write("in two pieces\n");
  });
  EXPECT_EQ(ToolTest::ReadBytes(target), "new, in two pieces\n");
}

TEST(ToolFormats, SeveralFilesShareOneTableWithAFileColumn) {
  // Only the first two frames are kept, 0 and 100 Hz. With a single voiced frame the mean is that
  // frame's value and the skewness comes out as 0, not as an undefined figure.
  Contour c = TinyContour();
  c.times.resize(2);
  c.f0.resize(2);
  // In a shared table the header comes from its own function and the rows of a file come without
  // it. The caller writes the header once and then adds the rows of file after file.
  EXPECT_EQ(ContourTableHeader(ContourFormat::tsv), "file\ttime\tf0\n");
  EXPECT_EQ(FormatContour(ContourFormat::tsv, c, "d/a.wav", {.file_column = true}),
            "d/a.wav\t0\t0\nd/a.wav\t0.005\t100\n");
  // The comma in the file name forces quotes both in the `# file` comment line and in the first
  // column of each row. The statistics stand in comment lines before the rows they belong to.
  EXPECT_EQ(FormatContour(ContourFormat::csv, c, "x,y.wav", {.stats = true, .file_column = true}),
            "# file,\"x,y.wav\"\n# mean,100\n# skewness,0\n\"x,y.wav\",0,0\n\"x,y.wav\",0.005,100\n");
}

TEST(ToolFormats, StatsRowsAndTable) {
  // The same contour goes through all the stats layouts, so CSV, TSV, JSON and the table are held
  // to the same figures: six frames, three of them voiced, a share of 0.5, a mean and a median of
  // 125.
  const StatsRow row = MakeStatsRow(TinyContour(), "a.wav");
  EXPECT_EQ(row.stats.frames, 6u);
  EXPECT_EQ(row.stats.voiced, 3u);
  EXPECT_TRUE(StatsHeader(StatsFormat::csv).starts_with("file,duration,frames,voiced_frames,mean_f0,skewness,"));
  // Read against the header: duration 0.025 s, 6 frames, 3 voiced, mean 125, skewness 0, voiced
  // share 0.5, median 125. Only the beginning is compared, so columns further right can change
  // without touching this line.
  EXPECT_TRUE(FormatStatsRow(StatsFormat::tsv, row).starts_with("a.wav\t0.025\t6\t3\t125\t0\t0.5\t125\t"));
  const auto json = nlohmann::json::parse(FormatStatsRow(StatsFormat::json, row));
  EXPECT_EQ(json["voiced_frames"], 3);
  EXPECT_EQ(json["voiced_share"], 0.5);
  EXPECT_EQ(json["median_f0"], 125.0);
  // Two names of different length make the name column pad. The three lines are the header and one
  // line per row.
  const auto table = ToolTest::Lines(FormatStatsTable({row, MakeStatsRow(TinyContour(), "longer-name.wav")}));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].size(), table[1].size());  // aligned columns
  // The table rounds to two decimals for reading, whereas the CSV, TSV and JSON rows print 125 in
  // its short form.
  EXPECT_NE(table[1].find("125.00"), std::string::npos);
}

// Without voiced frames there is no mean: averages over many files must not take it for 0.
TEST(ToolFormats, NoVoicedFrameLeavesTheFiguresEmpty) {
  // Duration and frame count stay known when nothing is voiced; only the figures taken over voiced
  // frames have no value.
  Contour c = TinyContour();
  std::fill(c.f0.begin(), c.f0.end(), 0.0);
  const StatsRow row = MakeStatsRow(c, "quiet.wav");
  const auto csv = ToolTest::Lines(FormatStatsRow(StatsFormat::csv, row))[0];
  // Mean and skewness are empty fields, but the voiced share after them is a real 0, since 0 of 6
  // frames is a known ratio. The empty fields still keep their commas, so the columns stay in
  // place for a reader.
  EXPECT_TRUE(csv.starts_with("quiet.wav,0.025,6,0,,,0,,,,,,,,,,,,,,100")) << csv;
  const auto json = nlohmann::json::parse(FormatStatsRow(StatsFormat::json, row));
  EXPECT_TRUE(json["mean_f0"].is_null());
  EXPECT_TRUE(json["skewness"].is_null());
  EXPECT_TRUE(json["sd_st"].is_null());
  const auto table = ToolTest::Lines(FormatStatsTable({row}));
  // The table shows a dash pair for a figure that does not exist. The next check makes sure that
  // no figure was printed as 0.00 in its stead.
  EXPECT_NE(table[1].find("--"), std::string::npos) << table[1];
  EXPECT_EQ(table[1].find("0.00"), std::string::npos) << table[1];
  ContourLayout layout;
  layout.stats = true;
  const std::string tsv = FormatContour(ContourFormat::tsv, c, "quiet.wav", layout);
  // In the comment lines of a contour the label and its tab remain and only the value is left out;
  // the JSON form below uses null for the same case.
  EXPECT_TRUE(tsv.starts_with("# mean\t\n# skewness\t\n")) << tsv;
  const auto contour_json = nlohmann::json::parse(FormatContour(ContourFormat::json, c, "quiet.wav", {}));
  EXPECT_TRUE(contour_json["mean"].is_null());
  EXPECT_TRUE(contour_json["skewness"].is_null());
}

// Frame times are printed as decimals of index times period, not as the shortest text of a rounded
// double. For 3.3 ms and index 3 the text must be 0.0099, although 3 * 3.3 / 1000 in doubles need
// not be the double nearest to that number. Periods with and without a fraction are covered, up to
// frame 720000 at 5 ms, which is one hour.
TEST(ToolFormats, FrameTimesAreTheExactDecimalsOfTheirGrid) {
  const struct {
    double period;
    std::uint64_t index;
    const char* text;
  } cases[] = {{5.0, 0, "0"},      {5.0, 3, "0.015"},   {5.0, 200, "1"},        {3.3, 3, "0.0099"},
               {3.3, 1000, "3.3"}, {0.1, 1, "0.0001"},  {0.1, 12345, "1.2345"}, {1000.0, 7, "7"},
               {2.5, 1, "0.0025"}, {12.5, 3, "0.0375"}, {5.0, 720000, "3600"}};
  for (const auto& c : cases) {
    const FrameTimes times(c.period);
    EXPECT_EQ(times.Format(c.index), c.text) << c.period << " x " << c.index;
    // The way back: a time computed in doubles, rounding error included, must find its own index.
    // A lookup that truncated instead of rounding could land on the frame before.
    EXPECT_EQ(times.IndexOf(static_cast<double>(c.index) * c.period / 1000.0), c.index);
  }
  Contour c = TinyContour();
  c.frame_period = 3.3;
  // The times are computed with the rounding that a real grid has, and the text must still show
  // the clean decimals. Resizing `f0` to 4 keeps it as long as `times`, leaving 0, 100, 125, 0.
  c.times = {0.0, 3.3 / 1000.0, 2 * 3.3 / 1000.0, 3 * 3.3 / 1000.0};
  c.f0.resize(4);
  EXPECT_EQ(FormatContour(ContourFormat::tsv, c, "a.wav", {}), "time\tf0\n0\t0\n0.0033\t100\n0.0066\t125\n0.0099\t0\n");
}

TEST(ToolFormats, UnitsAndTheOptionsRecord) {
  Contour c = TinyContour();
  // Values chosen for round results: against 100 Hz, 100 is 0 semitones and 200 is one octave, 12;
  // in MIDI numbers 440 Hz is 69.
  c.f0 = {0.0, 100.0, 200.0, 0.0, 440.0, 0.0};
  ContourLayout layout;
  layout.units = Units::semitones;
  // Unvoiced frames become empty fields in relative units. They can't stay 0 as in Hz, because 0
  // semitones is a true pitch here: the frame at 100 Hz prints exactly that.
  EXPECT_EQ(
      FormatContour(ContourFormat::csv, c, "a.wav", layout),
      "time,f0_semitones\n0,\n0.005,0\n0.01,12\n0.015,\n0.02," + FormatNumber(12.0 * std::log2(4.4)) + "\n0.025,\n");
  layout.units = Units::midi;
  layout.options = "f0 --units midi";
  const auto json = nlohmann::json::parse(FormatContour(ContourFormat::json, c, "a.wav", layout));
  EXPECT_EQ(json["units"], "midi");
  // JSON has no empty field, so an unvoiced frame is null in these units.
  EXPECT_TRUE(json["f0"][0].is_null());
  EXPECT_EQ(json["f0"][4], 69.0);
  // One octave is 1200 cents. The last argument is the reference frequency that the ratio is taken
  // against.
  EXPECT_EQ(Convert(200.0, Units::cents, 100.0), 1200.0);
  // The record reads back from each format that carries one.
  for (const auto format : {ContourFormat::tsv, ContourFormat::csv, ContourFormat::json}) {
    // `layout` still holds the MIDI units and the options text set above, so one record is written
    // and read back three times.
    EXPECT_EQ(RecordedOptions(FormatContour(format, c, "a.wav", layout)), "f0 --units midi");
  }
  // A file without a record gives no value, which a caller can tell apart from a record that is
  // empty.
  EXPECT_EQ(RecordedOptions("time\tf0\n0\t0\n"), std::nullopt);
  EXPECT_THROW(ParseUnits("bark"), UsageError);
  // The table's header names the reference of the relative units.
  for (const auto& [units, header] :
       {std::pair{Units::hz, "mean F0 (Hz)"}, std::pair{Units::semitones, "mean F0 (st re 200 Hz)"},
        std::pair{Units::cents, "mean F0 (cents re 200 Hz)"}, std::pair{Units::midi, "mean F0 (MIDI)"}}) {
    // The last argument sets the reference to 200 Hz. Semitones and cents name it in the header,
    // as their numbers mean nothing without it; Hz and MIDI are absolute and leave it out.
    const std::string table = FormatStatsTable({MakeStatsRow(c, "a.wav", std::nullopt, 200.0)}, units);
    EXPECT_NE(table.find(header), std::string::npos) << table;
  }
}

// Statistics against figures worked out by hand (numpy's conventions: population sd, linear
// percentiles, the median of an even count the mean of the middle two).
TEST(ToolStatistics, DescribeTheVoicedFrames) {
  // The voiced values are 100, 200, 400 and 300, out of order on purpose: median and percentiles
  // come out right only if they are sorted first and the two zeros are dropped.
  const std::vector<double> f0{0.0, 100.0, 200.0, 0.0, 400.0, 300.0};
  const VoicedStatistics s = Describe(f0, 100.0);
  EXPECT_EQ(s.frames, 6u);
  EXPECT_EQ(s.voiced, 4u);
  EXPECT_DOUBLE_EQ(s.share, 4.0 / 6.0);
  ASSERT_TRUE(s.hz);
  // The library is given the whole list, zeros included, and must agree to the last bit; the
  // tool's mean is the library's mean, not a second formula.
  EXPECT_EQ(s.hz->mean, Analysis::Mean(f0));
  EXPECT_EQ(s.hz->median, 250.0);
  // Deviations from 250 are -150, -50, 150 and 50; their squares add up to 50000, and divided by 4
  // values that is 12500. Dividing by 3, as a sample deviation does, would fail here.
  EXPECT_DOUBLE_EQ(s.hz->sd, std::sqrt(12500.0));
  EXPECT_EQ(s.hz->min, 100.0);
  EXPECT_EQ(s.hz->max, 400.0);
  EXPECT_DOUBLE_EQ(s.hz->p5, 115.0);   // position 0.15 between 100 and 200
  EXPECT_DOUBLE_EQ(s.hz->p95, 385.0);  // position 2.85 between 300 and 400
  EXPECT_EQ(*s.skewness, Analysis::Skewness(f0, Analysis::Mean(f0)));
  ASSERT_TRUE(s.semitones);
  EXPECT_EQ(s.semitones->min, 0.0);
  EXPECT_DOUBLE_EQ(s.semitones->max, 24.0);
  // The mean is taken over the semitone values, not converted from the mean in Hz. 300 Hz is 12 *
  // log2(3), about 19.02 semitones above 100, so the mean is near 13.76, while 250 Hz would be
  // about 15.86.
  EXPECT_DOUBLE_EQ(s.semitones->mean, (0.0 + 12.0 + 24.0 + 12.0 * std::log2(3.0)) / 4.0);
  // With no voiced frame the groups of figures are empty optionals, so code must test them before
  // reading; the share is still a plain 0.
  const VoicedStatistics none = Describe(std::vector<double>{0.0, 0.0}, 100.0);
  EXPECT_FALSE(none.hz);
  EXPECT_FALSE(none.skewness);
  EXPECT_EQ(none.share, 0.0);
}

TEST(ToolFormats, TableColumnsAlignOnWideCharacters) {
  // Width is counted in terminal columns, not in bytes or characters. The two CJK characters take
  // two columns each, 4 + 4 = 8 with the extension; the combining accent takes none; a byte that
  // is not valid UTF-8 counts as one.
  EXPECT_EQ(DisplayWidth("plain.wav"), 9u);
  EXPECT_EQ(DisplayWidth("\xe9\x9f\xb3\xe5\xa3\xb0.wav"), 8u);  // two CJK characters
  EXPECT_EQ(DisplayWidth("cafe\xcc\x81.wav"), 8u);              // e + combining acute
  EXPECT_EQ(DisplayWidth("caf\xe9.wav"), 8u);                   // a stray Latin-1 byte
  // Both names are 8 columns wide, but the first takes 10 bytes. Padding by byte length would
  // shift its row by two columns against the other.
  const auto table = ToolTest::Lines(FormatStatsTable(
      {MakeStatsRow(TinyContour(), "\xe9\x9f\xb3\xe5\xa3\xb0.wav"), MakeStatsRow(TinyContour(), "abcdefgh")}));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(DisplayWidth(table[1]), DisplayWidth(table[2]));
  EXPECT_EQ(DisplayWidth(table[0]), DisplayWidth(table[1]));
}

// Walks the option table instead of naming options, so a row added to kF0Options is covered
// without a change here. It catches a row whose getter and setter use different fields, or whose
// stated default has drifted from that of F0Settings.
TEST(ToolSettings, EachRowOfTheOptionListIsItsOwnFieldAndStartsFromTheLibrarysDefault) {
  const F0Settings defaults;
  for (const F0OptionRow& row : kF0Options) {
    EXPECT_EQ(row.get(defaults), row.default_value) << row.name;
    F0Settings s;
    // A toggle holds 0 or 1, so it is flipped; a number is moved by 1. The result need not lie
    // within the option's range, since only `set` and `get` run here and Validate is not called.
    const double other = row.type == F0OptionType::toggle ? 1.0 - row.default_value : row.default_value + 1.0;
    row.set(s, other);
    EXPECT_EQ(row.get(s), other) << row.name;
    EXPECT_FALSE(s == defaults) << row.name;
    row.set(s, row.default_value);
    // Comparing the whole struct after the default is put back shows that `set` left no lasting
    // change in a field other than the row's own.
    EXPECT_TRUE(s == defaults) << row.name;
  }
}

// The messages are checked by their beginning, so a case can state the full range text or just the
// option and its value. The lambdas capture nothing, which is what lets them convert to the plain
// function pointers in the table.
TEST(ToolSettings, OutOfRangeValuesNameTheOptionAndItsRange) {
  const struct {
    void (*change)(AnalysisSettings&);
    const char* message;  // empty: accepted
  } cases[] = {
      {[](AnalysisSettings&) {}, ""},
      {[](AnalysisSettings& s) { s.dio.frame_period = 0.0; },
       "--frame-period 0 is out of range: it must be between 0.1 and 1000 ms"},
      {[](AnalysisSettings& s) { s.dio.frame_period = std::nan(""); }, "--frame-period nan"},
      {[](AnalysisSettings& s) { s.dio.f0_floor = 5.0; },
       "--f0-floor 5 is out of range: it must be between 10 and 800 Hz"},
      {[](AnalysisSettings& s) { s.dio.f0_floor = 900.0; }, "--f0-floor 900"},
      {[](AnalysisSettings& s) { s.dio.f0_ceil = 6000.0; },
       "--f0-ceil 6000 is out of range: it must be between 10 and 5000 Hz"},
      {[](AnalysisSettings& s) { s.dio.f0_floor = s.dio.f0_ceil = 200.0; }, ""},
      {[](AnalysisSettings& s) { s.dio.speed = 0; }, "--speed 0 is out of range: it must be between 1 and 12"},
      {[](AnalysisSettings& s) { s.dio.speed = 12; }, ""},
      {[](AnalysisSettings& s) { s.dio.allowed_range = 0.0; }, "--allowed-range 0 is out of range"},
      {[](AnalysisSettings& s) { s.dio.allowed_range = 1.0; }, ""},
      // Several out of range: the first in the list's order, a bounded option right after its bound.
      {[](AnalysisSettings& s) { s.dio.f0_floor = 5.0, s.dio.f0_ceil = 6000.0; }, "--f0-ceil 6000"},
      {[](AnalysisSettings& s) { s.dio.f0_floor = 5.0, s.dio.speed = 0; }, "--f0-floor 5"},
  };
  for (const auto& c : cases) {
    // Fresh settings per case: a value put out of range by one case must not reach the next.
    AnalysisSettings s;
    c.change(s);
    // Stays empty when Validate accepts the settings. An exception of another type than UsageError
    // is not caught below and fails the test by itself.
    std::string message;
    try {
      Validate(s);
    } catch (const UsageError& e) {
      message = e.what();
    }
    // The accepted cases need their own branch, as an empty text is a prefix of any message and
    // the check below would let every complaint through.
    if (std::string(c.message).empty()) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
  }
}

TEST(ToolSettings, ShardsParseAndSliceTheListExactlyOnce) {
  // The form is index/count with the index starting at 1, so 1/1 is the whole list. Refused are an
  // index of 0 or above the count, a count of 0, a sign, letters, and anything left over after the
  // number.
  EXPECT_EQ(ParseShard("2/5").index, 2u);
  EXPECT_EQ(ParseShard("1/1").count, 1u);
  for (const char* bad : {"3/2", "0/2", "1/0", "2", "a/b", "1/2x", "-1/2", "/2", ""}) {
    EXPECT_THROW(ParseShard(bad), UsageError) << bad;
  }
  // Covers an empty list and lists shorter than the number of shards, where some shards get
  // nothing, for instance 2 files over 5 shards.
  for (std::size_t count = 0; count <= 12; ++count) {
    for (std::size_t n = 1; n <= 5; ++n) {
      std::vector<int> seen(count, 0);
      std::set<std::size_t> sizes;
      for (std::size_t k = 1; k <= n; ++k) {
        const auto positions = ShardPositions(count, Shard{k, n});
        sizes.insert(positions.size());
        for (const auto p : positions) ++seen[p];
      }
      // Each position must be hit by exactly one shard. A file taken by two shards would count 2
      // and a forgotten one 0, and either lowers the number of ones below `count`.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(count)) << count << " over " << n;
      // The set is ordered, so its ends are the smallest and the largest shard. 12 files over 5
      // shards may give sizes 2 and 3 but not 2 and 4.
      EXPECT_LE(*sizes.rbegin() - *sizes.begin(), 1u);  // balanced
    }
  }
}

// Starting with the largest files keeps one long file from running alone at the end while the
// other jobs are idle. With one job this gains nothing, and when results must go out in order the
// given order is kept.
TEST(ToolRunner, SeveralJobsTakeTheLargestFilesFirstUnlessResultsGoOutInOrder) {
  std::vector<Task> tasks;
  for (const std::uintmax_t bytes : {5, 9, 5, 0, 9}) {
    InputFile input;
    input.bytes = bytes;
    tasks.push_back(Task{input, "out"});
  }
  const std::vector<std::size_t> given = {0, 1, 2, 3, 4};
  // The sizes are 5, 9, 5, 0, 9. The two files of 9 come first, then the two of 5, then the 0;
  // equal sizes keep their given order, so 1 stands before 4 and 0 before 2.
  EXPECT_EQ(ProcessingOrder(tasks, 4, false), (std::vector<std::size_t>{1, 4, 0, 2, 3}));
  EXPECT_EQ(ProcessingOrder(tasks, 1, false), given);
  EXPECT_EQ(ProcessingOrder(tasks, 4, true), given);
  EXPECT_TRUE(ProcessingOrder({}, 4, false).empty());
}

// An input modified while it is analysed is newer than the output made from it, so that
// --skip-existing=newer makes that output again.
TEST(ToolRunner, AnOutputIsAsOldAsTheReadOfItsInput) {
  ScratchDir dir;
  ToolTest::WriteBytes(dir / "in.wav", "audio");
  InputFile input;
  input.path = dir / "in.wav";
  const std::vector<Task> tasks{Task{input, dir / "out/in.tsv"}};
  RunSettings settings;
  settings.summary = false;
  // Under this setting an output is reused only while it is not older than its input, which makes
  // the time stamped on the output decide whether an edit is noticed.
  settings.skip = SkipExisting::newer;
  int analyses = 0;
  // Plays a user who saves the input during its analysis. The pauses of 20 ms on both sides keep
  // the read, the edit and the end of the analysis apart in file times, even where the file
  // system's clock is coarse.
  const Processor changes_its_input = [&](std::size_t, const InputFile& file) {
    ++analyses;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ToolTest::WriteBytes(file.path, "audio, edited meanwhile");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return TaskOutput{"contour\n", 0.0, {}};
  };
  const Consumer none = [](std::size_t, std::string&) {};
  ASSERT_EQ(RunTasks(tasks, settings, changes_its_input, none), 0);
  // The output was written after the edit, so its natural time would be the newer one. It must
  // carry a time from before the edit, or the changed input would count as done.
  EXPECT_LT(std::filesystem::last_write_time(dir / "out/in.tsv"), std::filesystem::last_write_time(dir / "in.wav"));
  const Processor leaves_it = [&](std::size_t, const InputFile&) {
    ++analyses;
    return TaskOutput{"contour\n", 0.0, {}};
  };
  // The first of these two runs finds the input newer and analyses it again; the second finds the
  // output current and skips it. With the run above that makes 2 analyses, not 3.
  ASSERT_EQ(RunTasks(tasks, settings, leaves_it, none), 0);
  ASSERT_EQ(RunTasks(tasks, settings, leaves_it, none), 0);
  EXPECT_EQ(analyses, 2);  // made again once, then current
}

TEST(ToolCorpus, DirectoriesBecomeSortedAudioFilesAndNamesStayInside) {
  ScratchDir dir;
  // Five of the six should not all be found: the text file, the hidden file and the hidden folder
  // are to be left out, while the upper-case extension must count as audio.
  for (const char* name : {"c/b/y.wav", "c/a.FLAC", "c/notes.txt", "c/.hidden.wav", "c/.cache/z.wav", "c/x.wav"}) {
    ToolTest::WriteBytes(dir / name, "x");
  }
  // A link to a folder of the same tree: were it followed, b/y.wav would be reached twice.
  std::filesystem::create_directory_symlink(dir / "c/b", dir / "c/link");
  ToolTest::WriteBytes(dir / "empty/readme.txt", "x");

  // Three kinds of input in one call: a folder, standard input, and a folder without audio. The
  // entries keep the order of the arguments and are sorted within a folder, so the checks by index
  // below hold: 0 to 3 come from `c`, 4 is standard input, 5 the empty folder.
  const InputList list = CollectInputs({(dir / "c").string(), "-", (dir / "empty").string()}, {.recursive = true});
  std::vector<std::string> relative;
  for (const auto& f : list.files) relative.push_back(f.relative.string());
  EXPECT_EQ(relative, (std::vector<std::string>{"a.FLAC", "b/y.wav", "link", "x.wav", "stdin", ""}));
  EXPECT_TRUE(list.several);
  EXPECT_EQ(list.files[1].display, (dir / "c/b/y.wav").string());
  EXPECT_NE(list.files[2].skip_reason.find("not followed"), std::string::npos);
  EXPECT_TRUE(list.files[4].is_stdin());
  // A folder that yields nothing still gets an entry with an error, so a mistyped path is reported
  // rather than dropped from the run.
  EXPECT_EQ(list.files[5].error, "no audio files found in this directory");

  // Without -r a directory is kept as it is and fails when opened.
  const InputList plain = CollectInputs({(dir / "c").string()}, {});
  ASSERT_EQ(plain.files.size(), 1u);
  EXPECT_FALSE(plain.several);

  // Builds an input from its relative path alone, since the output name depends on nothing else
  // here.
  const auto name = [](const char* relative_path) {
    InputFile f;
    f.relative = relative_path;
    return OutputRelativePath(f, ".tsv").string();
  };
  EXPECT_EQ(name("b/y.wav"), "b/y.tsv");
  // Only the last extension is exchanged; a dot within the name stays.
  EXPECT_EQ(name("take.1.wav"), "take.1.tsv");
  EXPECT_EQ(name("noext"), "noext.tsv");
  EXPECT_EQ(name("stdin"), "stdin.tsv");
  // A path that climbs out with `..` or starts at the root would put the output outside the chosen
  // folder, so it is replaced by a fixed name.
  EXPECT_EQ(name("../../etc/x.wav"), "unnamed.tsv");
  EXPECT_EQ(name("/abs/x.wav"), "unnamed.tsv");
}

// Links are reported as skipped entries with their reason, never passed over silently; a file
// reached twice keeps both entries.
TEST(ToolCorpus, LinksAreSkippedWithTheirReasonAndRepeatsKept) {
  ScratchDir dir;
  ToolTest::WriteBytes(dir / "c/x.wav", "x");
  ToolTest::WriteBytes(dir / "elsewhere/y.wav", "y");
  std::filesystem::create_symlink(dir / "c/gone.wav", dir / "c/dangling.wav");
  std::filesystem::create_symlink(dir / "nowhere", dir / "c/dangling-dir");  // no audio name: not reported
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "c/linked");
  std::filesystem::create_directory_symlink(dir / "c", dir / "c/loop");
  std::filesystem::create_symlink(dir / "c/x.wav", dir / "c/z.wav");
  // The two links point at each other, so neither leads to a file and neither has an audio
  // extension. They are reported all the same, unlike the dangling link without an audio name
  // above.
  std::filesystem::create_symlink("q", dir / "c/p");  // a loop, whatever its names
  std::filesystem::create_symlink("p", dir / "c/q");
  // Joins name and reason into one string, so the order of the entries and their reasons are
  // compared together. A file that will be analysed shows as its name with an empty reason.
  const auto reasons = [](const InputList& list) {
    std::vector<std::string> out;
    for (const auto& f : list.files) out.push_back(f.relative.string() + ": " + f.skip_reason);
    return out;
  };
  const std::string c = (dir / "c").string();
  const std::string p = "p: symbolic link loop (to q, which leads back to it)";
  const std::string q = "q: symbolic link loop (to p, which leads back to it)";
  EXPECT_EQ(
      reasons(CollectInputs({c}, {.recursive = true})),
      (std::vector<std::string>{"dangling.wav: dangling symbolic link (to " + (dir / "c/gone.wav").string() + ")",
                                "linked: symbolic link to a directory, not followed (--follow-symlinks follows it)",
                                "loop: symbolic link to a directory, not followed (--follow-symlinks follows it)", p, q,
                                "x.wav: ", "z.wav: "}));
  // With links followed, `linked` is replaced by the file inside it, whereas `loop` leads back to
  // the folder the walk began in and is stopped there; without that rule the walk would not end.
  EXPECT_EQ(reasons(CollectInputs({c}, {.recursive = true, .follow_symlinks = true})),
            (std::vector<std::string>{
                "dangling.wav: dangling symbolic link (to " + (dir / "c/gone.wav").string() + ")", "linked/y.wav: ",
                "loop: leads to a directory this walk has already entered (" + c + ")", p, q, "x.wav: ", "z.wav: "}));
  // A file reached by two paths is analysed once, and both keep their entries.
  const InputList linked = CollectInputs({c}, {.recursive = true});
  // Fixes the position the next checks rely on: the five entries before x.wav are links that are
  // skipped.
  ASSERT_EQ(linked.files[5].relative, "x.wav");
  // `same_file_as` holds the index of the first entry for a file, and that first entry points to
  // itself. x.wav and its link z.wav therefore share 5, while a skipped entry has no value.
  EXPECT_EQ(linked.files[5].same_file_as, 5u);
  EXPECT_EQ(linked.files[6].same_file_as, 5u);
  EXPECT_EQ(linked.files[0].same_file_as, std::nullopt);
  // A real folder is walked under its own path, and the links to it are skipped, whether the
  // directory lists them before or after it.
  ToolTest::WriteBytes(dir / "s/m/u.wav", "u");
  // The names put one link before the real folder in sorted order and one after it: a, m, z. If
  // the walk simply took the first path it met, u.wav would turn up as a/to-m/u.wav.
  std::filesystem::create_directories(dir / "s/a");
  std::filesystem::create_directories(dir / "s/z");
  std::filesystem::create_directory_symlink("../m", dir / "s/a/to-m");
  std::filesystem::create_directory_symlink("../m", dir / "s/z/to-m");
  const std::string s = (dir / "s").string();
  EXPECT_EQ(reasons(CollectInputs({s}, {.recursive = true, .follow_symlinks = true})),
            (std::vector<std::string>{
                "a/to-m: leads to a directory this walk has already entered (" + s + "/m)",
                "m/u.wav: ", "z/to-m: leads to a directory this walk has already entered (" + s + "/m)"}));
  // One folder given twice is walked once.
  const InputList twice = CollectInputs({c, c + "/"}, {.recursive = true});
  // The trailing slash makes the second argument a different text for the same folder, so the two
  // must be compared as folders and not as strings.
  EXPECT_EQ(twice.files.back().skip_reason, "the same directory as " + c + ", walked once");
}

TEST(ToolCorpus, OutputCollisionsRefuseTheLaterInput) {
  // The first three inputs all lead to out/x.csv: two share a file name in different folders and
  // the third differs only in its extension.
  InputList list = CollectInputs({"a/x.wav", "b/x.wav", "x.flac", "y.wav"}, {});
  std::vector<std::filesystem::path> outputs;
  // Built in step with `list.files`: the output at an index belongs to the input at that index,
  // which RefuseOutputCollisions relies on.
  for (const auto& f : list.files) outputs.push_back("out" / OutputRelativePath(f, ".csv"));
  RefuseOutputCollisions(list.files, outputs);
  // The first input to claim a name keeps it, and the later ones get an error in their own entry.
  // The unrelated y.wav is untouched, so one collision does not stop the run.
  EXPECT_EQ(list.files[0].error, "");
  EXPECT_EQ(list.files[1].error, "its output out/x.csv would replace that of a/x.wav; rename one of the two");
  EXPECT_NE(list.files[2].error, "");
  EXPECT_EQ(list.files[3].error, "");
}

// 1800 s of audio are 0.50 h, and over 60 s of work that is 30 times real time. A quarter is done,
// 250 of 1000 bytes, so the remaining three quarters need 3 * 60 s = 3m00s; the file counts, 10 of
// 40, are the same quarter.
TEST(ToolProgress, LineShowsCountsHoursRateAndEta) {
  ProgressCounts c;
  c.total = 40;
  c.finished = 10;
  c.failed = 1;
  c.audio_seconds = 1800.0;
  c.bytes_total = 1000;
  c.bytes_finished = 250;
  c.elapsed_seconds = 60.0;
  const std::string line = FormatProgress(c, 100);
  EXPECT_NE(line.find("10/40 files  0.50 h audio  30x real time  ETA 3m00s  1 failed"), std::string::npos) << line;
  EXPECT_EQ(line.front(), '[');
  // The second argument is the width available. The line must be cut to fit, as a longer one would
  // wrap in the terminal.
  EXPECT_LE(FormatProgress(c, 20).size(), 20u);
  EXPECT_EQ(FormatDuration(5.4), "5s");
  // 3723 = 3600 + 2 * 60 + 3. Minutes and seconds are padded to two digits once a larger unit
  // stands before them.
  EXPECT_EQ(FormatDuration(3723.0), "1h02m03s");
}

TEST(ToolPlot, SpectrogramPeaksAtTheToneAndShowsSilenceAsSilence) {
  std::vector<double> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2.0 * std::numbers::pi * 1000.0 * i / 16000.0);
  // Seven columns over half a second, with a window of 0.04 s, or 640 samples. Twice that is 1280,
  // and the next power of two gives the 2048 in the bin width below.
  const Spectrogram s = ComputeSpectrogram(tone, 16000, 7, 0.04);
  ASSERT_EQ(s.level.size(), 7 * s.bins);
  EXPECT_EQ(s.bin_hz, 16000.0 / 2048);  // 640-sample window, zero-padded to twice its length
  for (std::size_t c = 0; c < s.columns; ++c) {
    std::size_t peak = 0;
    // Keeps the lower bin on a tie, because only a strictly higher level moves the peak.
    for (std::size_t k = 0; k < s.bins; ++k) peak = s.At(c, k) > s.At(c, peak) ? k : peak;
    // Bins are 7.8125 Hz apart, so 1000 Hz is exactly bin 128; the tolerance is one bin to either
    // side. The columns at the edges are held to the same limit.
    EXPECT_NEAR(peak * s.bin_hz, 1000.0, s.bin_hz) << c;
    EXPECT_LE(s.At(c, peak), 0.0f);
  }
  const Spectrogram silent = ComputeSpectrogram(std::vector<double>(8000, 0.0), 16000, 3, 0.04);
  // Digital silence has no logarithm, so its level must be the fixed constant, with no NaN or
  // infinity among the cells.
  EXPECT_TRUE(std::all_of(silent.level.begin(), silent.level.end(), [](float v) { return v == kSilentLevel; }));
}

TEST(ToolPlot, FormatFromExtensionAndSpectrogramTop) {
  // The extension is read without regard to case. A name such as "png" has no extension at all and
  // is refused like an unknown one.
  EXPECT_EQ(PlotFormatFor("a/b.PNG"), PlotFormat::png);
  EXPECT_EQ(PlotFormatFor("b.svg"), PlotFormat::svg);
  EXPECT_EQ(PlotFormatFor("b.pdf"), PlotFormat::pdf);
  EXPECT_THROW(PlotFormatFor("b.jpg"), UsageError);
  EXPECT_THROW(PlotFormatFor("png"), UsageError);
  Contour c;
  c.sample_rate = 16000;
  c.f0 = {0.0, 120.0, 180.0};
  // 6 * 180 is 1080, which rounds up to 1500. The next case has 6 * 90 = 540, hence 1000.
  EXPECT_EQ(SpectrogramTop({}, c), 1500.0);  // 6 x 180 Hz, rounded up to 500 Hz
  c.f0 = {0.0, 90.0};
  EXPECT_EQ(SpectrogramTop({}, c), 1000.0);
  c.sample_rate = 8000;
  c.f0 = {0.0, 790.0};
  // 6 * 790 = 4740 would round up to 5000, but at a rate of 8000 Hz the spectrum ends at 4000.
  EXPECT_EQ(SpectrogramTop({}, c), 4000.0);  // never above Nyquist
  // A maximum set in the style takes the place of the one derived from F0.
  EXPECT_EQ(SpectrogramTop({.max_frequency = 3000.0}, c), 3000.0);
  // 479 is refused as too narrow and 50 Hz as too low a top; both come out as usage errors, before
  // any drawing.
  EXPECT_THROW(Validate(PlotStyle{.width = 479}), UsageError);
  EXPECT_THROW(Validate(PlotStyle{.max_frequency = 50.0}), UsageError);
}

TEST(ToolHeaders, RatesAndLengthsTheHeaderGives) {
  // 4000000000 fits into 32 unsigned bits but not into a signed int. The fields come from the
  // header bytes themselves, so the rate is reported as the file states it.
  const auto fields = ReadHeaderFields(ToolTest::WavHeader(4000000000u, 20, 3));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->rate, 4000000000u);
  EXPECT_EQ(fields->channels, 3u);
  EXPECT_FALSE(ReadHeaderFields("OggS and so on, not one of them"));
  // libsndfile's log of a cut WAV, and of one streamed with the unknown-length stand-in.
  const auto cut = TruncationInLog("RIFF : 32036 (should be 19992)\nWAVE\nfmt  : 16\ndata : 32000 (should be 19956)\n");
  // The log gives the length that the header claims and, in brackets, the one that the file can
  // hold. Here 32000 bytes are claimed and 19956 are there, which is a cut file; the `data` line
  // is used rather than the `RIFF` line.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->kind, LengthClaim::Kind::data_bytes);
  EXPECT_EQ(cut->claimed, 32000u);
  EXPECT_EQ(cut->present, 19956u);
  // The second log has the same "should be" wording, yet it must not count as a cut: the claimed
  // length stands for one that was unknown when the header was written. The third has no
  // correction at all.
  EXPECT_FALSE(TruncationInLog("RIFF : 2147479588 (should be 32036)\ndata : 2147479552 (should be 32000)\n"));
  EXPECT_FALSE(TruncationInLog("RIFF : 32036\ndata : 32000\n"));
  const auto container = TruncationInLog("riff : 32104 (should be 20000)\ndata : 32024\n");
  ASSERT_TRUE(container);
  // Here just the outer container's length is wrong and the data line is not corrected, so the
  // claim is about the size of the file, not of its data.
  EXPECT_EQ(container->kind, LengthClaim::Kind::file_bytes);
  const auto au = UnusableDataLength("File : x.au\nLength : 16024\n.snd\n  Data Offset : 24\n  Data Size   : -16\n");
  ASSERT_TRUE(au);
  // The log prints the 32-bit length as signed, so -16 is 0xfffffff0 in the header. What is there
  // follows from the file length less the offset of the data: 16024 - 24 = 16000.
  EXPECT_EQ(au->claimed, 0xfffffff0u);
  EXPECT_EQ(au->present, 16000u);
  // A size of -1, all 32 bits set, is how an AU file says that its length is unknown, so it is no
  // error.
  EXPECT_FALSE(UnusableDataLength("Length : 16024\n.snd\n  Data Offset : 24\n  Data Size   : -1\n"));
  // A negative length in the log is a file that ends inside its header: no data at all.
  const auto inside = TruncationInLog(".snd\n  Data Offset : 44\n  Data Size   : 32000 (should be -14)\n");
  ASSERT_TRUE(inside);
  // 30 bytes of file with data due at 44 give 30 - 44 = -14. This must end as 0 and not wrap round
  // to a huge unsigned count.
  EXPECT_EQ(inside->present, 0u);
}

// Lengths that headers give and libsndfile does not check: the header's own, NIST's sample_count,
// and the Ogg page a file ends inside.
TEST(ToolHeaders, HeadersAndPagesTheFileEndsInside) {
  // The length of 8 is passed because the header contains zero bytes, at which a plain literal
  // would stop. The offset is big-endian: 2c is 44.
  const std::string au = std::string(".snd\0\0\0\x2c", 8) + std::string(22, '\0');  // data at 44, cut at 30
  const auto cut = HeaderCut(au, au.size());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->kind, LengthClaim::Kind::header_bytes);
  EXPECT_EQ(cut->claimed, 44u);
  EXPECT_EQ(cut->present, 30u);
  // The size of the file is an argument of its own, apart from the bytes at hand. At exactly 44
  // the header is complete, so there is nothing to report.
  EXPECT_FALSE(HeaderCut(au, 44));
  EXPECT_EQ(HeaderCut(std::string("\x64\xa3\x02\x00", 4) + std::string(496, '\0'), 500)->claimed, 1024u);  // IRCAM
  // NIST states the header's length as text on the second line. A file of 600 bytes ends inside
  // those 1024, one of 1500 does not.
  const std::string nist = "NIST_1A\n   1024\nsample_count -i 16000\nsample_rate -i 16000\nend_head\n";
  EXPECT_EQ(HeaderCut(nist, 600)->claimed, 1024u);
  EXPECT_FALSE(HeaderCut(nist, 1500));
  EXPECT_EQ(NistSampleCount(nist), 16000u);
  EXPECT_FALSE(NistSampleCount("RIFF"));

  // Two pages: 27 + 1 + 5 bytes, then 27 + 2 + 300 bytes.
  const auto page = [](std::vector<unsigned char> lacing) {
    // The fixed part of an Ogg page is 27 bytes: 4 + 22 here and then the number of lacing values.
    // One byte per lacing value follows, and their sum is the length of the body.
    std::string p = "OggS" + std::string(22, '\0');
    p += static_cast<char>(lacing.size());
    std::size_t body = 0;
    for (const unsigned char l : lacing) {
      p += static_cast<char>(l);
      body += l;
    }
    return p + std::string(body, 'x');
  };
  // The first page ends at 33. The second has its fixed part up to 60, its two lacing values up to
  // 62, and 255 + 45 = 300 bytes of body up to 362.
  const std::string ogg = page({5}) + page({255, 45});
  // Reads like a file: fewer bytes than asked near the end and none past it. The check on the
  // offset is needed because `substr` throws when it starts beyond the end.
  const ReadAt read = [](const void* source, std::uint64_t offset, std::size_t count) {
    const auto& bytes = *static_cast<const std::string*>(source);
    return offset >= bytes.size() ? std::string() : bytes.substr(offset, count);
  };
  EXPECT_FALSE(OggPageCut(read, &ogg, ogg.size()));
  // One cut in each part of the second page: at 40 inside the fixed part, at 60 before the lacing
  // values, and at 361, one byte short of the end.
  for (const std::size_t at : {std::size_t{40}, std::size_t{60}, ogg.size() - 1}) {
    const std::string part = ogg.substr(0, at);
    const auto ends = OggPageCut(read, &part, part.size());
    ASSERT_TRUE(ends) << at;
    EXPECT_EQ(ends->kind, LengthClaim::Kind::ogg_page);
    EXPECT_EQ(ends->present, at);
    // The claim goes as far as the bytes present allow. Cut at 40, the page must reach at least
    // 60; cut at 60, the count of lacing values is known, so at least 62; cut at 361, the whole
    // page is known to end at 362, and the figure is exact.
    EXPECT_EQ(ends->claimed, at < 33 ? 33u : at < 60 ? 60u : at < 62 ? 62u : ogg.size());
    EXPECT_EQ(ends->at_least, at >= 33 && at < 62);  // cut before the page says how long it is
  }
  const std::string cut_page = ogg.substr(0, 33);  // at a page boundary: nothing to tell
  EXPECT_FALSE(OggPageCut(read, &cut_page, cut_page.size()));
}

TEST(ToolSpectral, NpyHeaderIsNumpysAndNamesStayApart) {
  SpectralRows rows;
  rows.sample_rate = 16000;
  rows.fft_size = 4;
  rows.bins = 3;
  rows.times = {0.0, 0.005};
  // Two frames of three bins, stored frame after frame: 1, 2, 3 belong to time 0 and 4, 5, 6 to
  // 0.005.
  rows.values = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  const std::string npy = NpyBytes(rows);
  EXPECT_EQ(npy.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // The header's length is stored in two bytes, low byte first. The casts to unsigned char keep a
  // byte above 127 from turning negative before it is combined.
  const std::size_t header = static_cast<unsigned char>(npy[8]) | static_cast<unsigned char>(npy[9]) << 8;
  // The format wants the data to start at a multiple of 64, counting the 10 bytes before the
  // header text; the header is padded and closed by a newline for that.
  EXPECT_EQ((10 + header) % 64, 0u);
  EXPECT_EQ(npy.substr(10, 59), "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }");
  EXPECT_EQ(npy[10 + header - 1], '\n');
  // Six doubles of 8 bytes are 48, with nothing after them.
  ASSERT_EQ(npy.size(), 10 + header + 48);
  double last = 0.0;
  std::memcpy(&last, npy.data() + npy.size() - 8, 8);
  EXPECT_EQ(last, 6.0);
  // The column heads are the bin frequencies k * 16000 / 4, so 0, 4000 and 8000. The times are
  // printed from the frame period given as 5.0, like those of a contour.
  EXPECT_EQ(CsvRows(rows, 5.0, "envelope"), "# options,envelope\ntime,0,4000,8000\n0,1,2,3\n0.005,4,5,6\n");
  EXPECT_EQ(RowExtension(SpectralKind::envelope, RowFormat::npy), ".envelope.npy");
  EXPECT_EQ(RowExtension(SpectralKind::aperiodicity, RowFormat::csv), ".aperiodicity.csv");
}

// The rows written chunk by chunk are the bytes of the whole table, in both formats, over several
// chunks (2049 bins: 63 rows per chunk).
TEST(ToolSpectral, StreamedRowsAreTheBytesOfTheWholeTable) {
  const int fs = 16000;
  AudioSignal signal;
  signal.sample_rate = fs;
  std::vector<float> x(static_cast<std::size_t>(fs));
  // A steady tone with a weak sweep on top, so that the spectrum changes from frame to frame and
  // rows taken from the wrong place would not match.
  for (std::size_t n = 0; n < x.size(); ++n) x[n] = static_cast<float>(0.3 * std::sin(0.05 * n) + 0.01 * std::sin(n * n * 1e-3));
  signal.samples = x;
  std::vector<double> times;
  std::vector<double> f0;
  for (int i = 0; i < 201; ++i) {
    times.push_back(i * 0.005);
    // Every fifth frame is unvoiced, so voiced and unvoiced frames both occur within each chunk.
    f0.push_back(i % 5 == 0 ? 0.0 : 127.3);
  }
  // The stream reads doubles from a source, while EstimateRows takes the float signal. A float
  // converts to double exactly, so both start from the same values.
  const std::vector<double> samples(x.begin(), x.end());
  for (const SpectralKind kind : {SpectralKind::envelope, SpectralKind::aperiodicity}) {
    SpectralSettings settings;
    settings.kind = kind;
    // 4096 / 2 + 1 = 2049 bins. At 63 rows per chunk the 201 frames make four chunks, 63 + 63 + 63
    // + 12, the last one not full.
    settings.fft_size = 4096;
    const SpectralRows whole = EstimateRows(signal, times, f0, settings);
    for (const RowFormat format : {RowFormat::npy, RowFormat::csv}) {
      SpanSource source(samples);
      RowStream stream(source, fs, times, f0, settings);
      std::string streamed;
      int pieces = 0;
      WriteRows(stream, format, times, 5.0, "rows", [&](std::string_view bytes) {
        streamed += bytes;
        ++pieces;
      });
      EXPECT_GT(pieces, 3);
      // Compared as bytes and not within a tolerance: cutting the work into chunks must not change
      // even the last digit, so a chunk boundary may not alter what a frame sees of the signal.
      EXPECT_EQ(streamed, format == RowFormat::npy ? NpyBytes(whole) : CsvRows(whole, 5.0, "rows"));
    }
  }
}

// A file whose bytes stop coming half-way (the estimator refused, the run was abandoned) leaves
// neither the target nor its temporary file behind, and an older target as it was.
TEST(ToolOutputFiles, AStreamedFileAppearsWholeOrNotAtAll) {
  ScratchDir dir;
  OutputFiles files;
  // Fails after a first piece, so there is something to clean up. FileError is the type that must
  // come out of WriteStreamed unchanged.
  const auto stops = [](const std::function<void(std::string_view)>& append) {
    append("first rows\n");
    throw FileError("cannot analyse: refused");
  };
  EXPECT_THROW(files.WriteStreamed(dir / "new.npy", stops), FileError);
  ToolTest::WriteBytes(dir / "old.npy", "old");
  EXPECT_THROW(files.WriteStreamed(dir / "old.npy", stops), FileError);
  files.WriteStreamed(dir / "done.npy", [](const std::function<void(std::string_view)>& append) {
    append("a");
    append("b");
  });
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The listing has to be sorted first, since a directory gives its entries in no fixed order.
  // new.npy is absent because its write failed, and a temporary file would appear here as a third
  // name.
  EXPECT_EQ(names, (std::vector<std::string>{"done.npy", "old.npy"}));
  EXPECT_EQ(ToolTest::ReadBytes(dir / "old.npy"), "old");
  EXPECT_EQ(ToolTest::ReadBytes(dir / "done.npy"), "ab");
  files.Abandon();
  // After Abandon the type of the error changes: Abandoned is expected and not the FileError that
  // `stops` throws, so callers can tell a run that was called off from a file that failed.
  EXPECT_THROW(files.WriteStreamed(dir / "late.npy", stops), Abandoned);
}

TEST(ToolSpectral, ContourFilesReadBackOrSayWhatIsWrong) {
  ScratchDir dir;
  // The options line before the header must be passed over, since the tool's own contour files can
  // begin with one.
  ToolTest::WriteBytes(dir / "a.tsv", "# options\tf0\ntime\tf0\n0\t0\n0.005\t120.5\n");
  ToolTest::WriteBytes(dir / "b.json", "{\"times\":[0,0.005],\"f0\":[0,99]}\n");
  ToolTest::WriteBytes(dir / "st.csv", "time,f0_semitones\n0,\n");
  ToolTest::WriteBytes(dir / "neg.tsv", "time\tf0\n0\t-3\n");
  EXPECT_EQ(ReadContourFile(dir / "a.tsv").f0, (std::vector<double>{0.0, 120.5}));
  EXPECT_EQ(ReadContourFile(dir / "b.json").times, (std::vector<double>{0.0, 0.005}));
  // Returns the message, or an empty text when the file was read without complaint, in which case
  // the searches below find nothing and fail.
  const auto error = [&](const char* name) {
    try {
      ReadContourFile(dir / name);
    } catch (const FileError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Semitones can't stand in for frequencies, so the column's name is checked and the message
  // quotes the header that was found.
  EXPECT_NE(error("st.csv").find("its header is \"time,f0_semitones\", not time,f0"), std::string::npos);
  EXPECT_NE(error("neg.tsv").find("frame 0 has an F0 that is not a frequency"), std::string::npos);
  EXPECT_NE(error("none.tsv").find("cannot open"), std::string::npos);
  // The search goes by the name without its extension: b.tsv is asked for and b.json, the one that
  // exists, is found.
  EXPECT_EQ(FindContourFile(dir.path(), "b.tsv"), dir / "b.json");
  EXPECT_EQ(FindContourFile(dir.path(), "c.tsv"), std::nullopt);
}

TEST(ToolSignalChecks, FrameLevelsAndTheSilenceFloor) {
  AudioSignal signal;
  signal.sample_rate = 16000;
  std::vector<float> x(16000, 0.0f);
  // The first half second is a sine of 160 Hz, whose period is exactly 100 samples, and the rest
  // is digital zero. Frame 50 at 0.25 s and frame 150 at 0.75 s lie well inside the two halves.
  for (std::size_t i = 0; i < 8000; ++i)
    x[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 160.0 * i / 16000.0));
  signal.samples = x;
  const FrameGrid grid{201, 5.0};
  const std::vector<double> levels = FrameLevels(signal, grid);
  // 0.5 / sqrt(2) is about 0.354, or -9.03 dB. The tolerance allows for a window that does not
  // hold a whole number of periods.
  EXPECT_NEAR(levels[50], 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.1);  // a sine's RMS
  // The level of pure zeros is minus infinity, which lies below any floor, so such frames need no
  // special case when they are compared with it.
  EXPECT_EQ(levels[150], -INFINITY);
  std::vector<double> f0(201, 150.0);
  // Returns how many frames it set to unvoiced. 98 counted back from the last frame, 200, begins
  // at frame 103, or 0.515 s; the frames just after 0.5 s still have some of the tone in their
  // window and stay above -60 dB.
  EXPECT_EQ(ApplySilenceFloor(f0, levels, -60.0), 98u);  // from the frame whose window ends before 0.5 s
  EXPECT_EQ(f0[50], 150.0);
  EXPECT_EQ(f0[150], 0.0);
}

// The warning names the edges' levels and the way out; no warning without a telephone band.
TEST(ToolSignalChecks, TheTelephoneBandWarning) {
  // Starts from a signal that was found to be band-limited; the two levels are rounded to whole
  // decibels in the text, -41.6 to -42 and -63.2 to -63.
  TelephoneBandCheck check{-41.6, -63.2, 6.0, -12.0, 120, true};
  const auto warning = TelephoneBandWarning(check);
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("(-42 dB below 300 Hz, -63 dB above 3.4 kHz)"), std::string::npos) << *warning;
  EXPECT_TRUE(warning->ends_with("use --robust")) << *warning;
  // Only the verdict is changed and the levels stay low, so it is the flag that decides about the
  // warning, not the numbers.
  check.telephone_band = false;
  EXPECT_FALSE(TelephoneBandWarning(check));
}

// A title in any script is drawn from a font that has its characters, or with '?' where none has.
TEST(ToolPlot, TitlesGetAFontWithTheirCharacters) {
  const std::string cjk = "\xe9\x9f\xb3\xe5\xa3\xb0 sample.wav";
  for (const std::string& title : {std::string("plain.wav"), cjk, std::string("caf\xe9.wav")}) {
    const FontChoice choice = ChooseFont(title);
    // Resolves the chosen family through fontconfig's own steps of substitution and matching.
    // FcFontMatch returns the nearest font even for a family that is not installed, so the name
    // proves little and the characters of the resulting font have to be checked.
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(choice.family.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* font = FcFontMatch(nullptr, pattern, &result);
    FcCharSet* has = nullptr;
    ASSERT_EQ(FcPatternGetCharSet(font, FC_CHARSET, 0, &has), FcResultMatch);
    for (const char32_t c : CodePoints(choice.text))
      EXPECT_TRUE(FcCharSetHasChar(has, c)) << choice.family << " " << static_cast<std::uint32_t>(c);
    // The character set belongs to the font's pattern, so the pattern may be released only after
    // the last lookup in it.
    FcPatternDestroy(font);
    FcPatternDestroy(pattern);
    // A character that can't be drawn is replaced one for one, so the title keeps its length in
    // characters.
    EXPECT_EQ(CodePoints(choice.text).size(), CodePoints(title).size());
  }
  EXPECT_EQ(ChooseFont("plain.wav").text, "plain.wav");
  EXPECT_EQ(ChooseFont("caf\xe9.wav").text, "caf?.wav");  // not UTF-8: cairo would refuse the byte
  ReleaseDrawingCaches();                                 // fontconfig's configuration, for the leak checker
}

// Gives each test its own scratch folder and two voices of 4800 samples, equally long so that they
// can be paired as stereo. The first and last 0.05 s, 800 samples, are silence.
class ToolAudio : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::vector<double> voice = ToolTest::Voice(16000, 0.3, 120.0, 160.0);
  std::vector<double> other = ToolTest::Voice(16000, 0.3, 200.0, 180.0);

  // Turns the outcome of a read into text: the reason for a refusal, or an empty string when the
  // file was read. Only FileError counts as a refusal; another exception ends the test.
  static std::string ReadError(const std::filesystem::path& path, ReadOptions options = {}) {
    try {
      ReadAudio(path, options);
    } catch (const FileError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(ToolAudio, SixteenBitPcmStaysSixteenBitWhateverTheContainer) {
  const auto expected = ToolTest::ToInt16(voice);
  for (const int format :
       {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SF_FORMAT_AIFF | SF_FORMAT_PCM_16}) {
    // The name has no extension and is overwritten in each round, so the reader has to recognise
    // WAV, FLAC and AIFF by their content.
    WriteAudio(dir / "v", expected, 16000, format);
    const AudioSignal s = ReadAudio(dir / "v", {});
    EXPECT_EQ(s.sample_rate, 16000);
    ASSERT_TRUE(s.is_16_bit()) << std::hex << format;
    // The first alternative of `samples` holds 16-bit integers, the second floats. Equality of
    // integers shows that nothing passed through a float and was rounded on the way.
    EXPECT_EQ(std::get<0>(s.samples), expected);
  }
  // The same bytes through memory, as standard input is read.
  const AudioSignal s = ReadAudioFromMemory(
      [&] {
        // The loop leaves its last file, the AIFF one, in place; its bytes are read in as a block
        // and decoded from memory.
        const std::string b = ToolTest::ReadBytes(dir / "v");
        return std::vector<char>(b.begin(), b.end());
      }(),
      {});
  EXPECT_EQ(std::get<0>(s.samples), expected);
}

TEST_F(ToolAudio, OtherEncodingsAreFloat) {
  const auto floats = ToolTest::ToFloat(voice);
  WriteAudio(dir / "f.wav", floats, 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const AudioSignal f = ReadAudio(dir / "f.wav", {});
  ASSERT_FALSE(f.is_16_bit());
  EXPECT_EQ(std::get<1>(f.samples), floats);

  WriteAudio(dir / "p24.wav", ToolTest::ToInt16(voice), 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  const AudioSignal p24 = ReadAudio(dir / "p24.wav", {});
  ASSERT_FALSE(p24.is_16_bit());
  // The 24-bit file was made from 16-bit values, so dividing by 32768 gives an exact float and no
  // tolerance is needed. Sample 1000 lies behind the 800 silent ones at the start.
  EXPECT_EQ(std::get<1>(p24.samples)[1000], ToolTest::ToInt16(voice)[1000] / 32768.0f);
}

TEST_F(ToolAudio, ChannelsArePickedOrMixedOrRefused) {
  const auto left = ToolTest::ToInt16(voice);
  const auto right = ToolTest::ToInt16(other);
  std::vector<std::int16_t> stereo;
  // Puts the two voices side by side, left and right in turn, as the writer expects for two
  // channels.
  for (std::size_t i = 0; i < left.size(); ++i) stereo.insert(stereo.end(), {left[i], right[i]});
  WriteAudio(dir / "s.wav", stereo, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2);

  // Several channels without a choice are an error and not a silent pick of the first; the message
  // offers both ways out.
  EXPECT_EQ(ReadError(dir / "s.wav"), "has 2 channels; pick one with --channel 1..2 or average them with --mix");
  EXPECT_EQ(ReadError(dir / "s.wav", ChannelChoice{3, false}), "has 2 channel(s), so --channel 3 does not exist");
  // A picked channel is copied and stays 16-bit. The mix below can fall between two integers, for
  // instance 1 and 2 giving 1.5, so it is float.
  EXPECT_EQ(std::get<0>(ReadAudio(dir / "s.wav", ChannelChoice{2, false}).samples), right);
  const AudioSignal mixed = ReadAudio(dir / "s.wav", ChannelChoice{0, true});
  ASSERT_FALSE(mixed.is_16_bit());
  // The average is formed in double and rounded to float once; forming it in float could differ in
  // the last bit.
  EXPECT_EQ(std::get<1>(mixed.samples)[700], static_cast<float>((left[700] / 32768.0 + right[700] / 32768.0) / 2));
}

TEST_F(ToolAudio, BadFilesGiveTheReason) {
  ToolTest::WriteBytes(dir / "text.wav", "this is not audio\n");
  // Cut after 30 of the header's 44 bytes, so the reader fails before it reaches any data.
  ToolTest::WriteBytes(dir / "truncated.wav", ToolTest::WavHeader(16000, 100).substr(0, 30));
  ToolTest::WriteBytes(dir / "rate0.wav", ToolTest::WavHeader(0, 20) + std::string(20, '\0'));
  ToolTest::WriteBytes(dir / "rate1.wav", ToolTest::WavHeader(1, 20) + std::string(20, '\0'));
  // The rate is too large for a signed int. The message is expected to show it in full, so it has
  // to come from the header and not from a converted value.
  ToolTest::WriteBytes(dir / "rate4g.wav", ToolTest::WavHeader(4000000000u, 20) + std::string(20, '\0'));
  ToolTest::WriteBytes(dir / "mute.wav", ToolTest::WavHeader(16000, 20, 0) + std::string(20, '\0'));
  ToolTest::WriteBytes(dir / "empty.wav", ToolTest::WavHeader(16000, 0));
  auto floats = ToolTest::ToFloat(voice);
  // Sample 1600 at 16 kHz is at 0.1 s, the position that the message must name.
  floats[1600] = std::numeric_limits<float>::quiet_NaN();
  WriteAudio(dir / "nan.wav", floats, 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

  EXPECT_EQ(ReadError(dir / "missing.wav"), "cannot open: No such file or directory");
  EXPECT_EQ(ReadError(dir.path()), "is a directory (use -r to analyse the audio files in it)");
  // Just the beginning is compared, because the rest is the library's own wording.
  EXPECT_EQ(ReadError(dir / "text.wav").rfind("not a readable audio file: ", 0), 0u);
  EXPECT_EQ(ReadError(dir / "truncated.wav").rfind("not a readable audio file: ", 0), 0u);
  EXPECT_EQ(ReadError(dir / "rate0.wav"), "sampling rate 0 Hz is outside the supported range 1000 to 1000000 Hz");
  EXPECT_EQ(ReadError(dir / "rate1.wav"), "sampling rate 1 Hz is outside the supported range 1000 to 1000000 Hz");
  EXPECT_EQ(ReadError(dir / "rate4g.wav"),
            "sampling rate 4000000000 Hz is outside the supported range 1000 to 1000000 Hz");
  EXPECT_EQ(ReadError(dir / "mute.wav"), "not a readable audio file: Channel count is zero.");
  EXPECT_EQ(ReadError(dir / "nan.wav"), "sample 1600 (at 0.1 s) is not a finite number");
  // A header that is whole but has no data is not an error: the result is a signal of length 0,
  // which later steps must be able to take.
  EXPECT_EQ(ReadAudio(dir / "empty.wav", {}).size(), 0u);
}

// Regression: a failed open used to close a descriptor that another thread had just opened.
TEST_F(ToolAudio, FailedOpensDoNotDisturbReadsOnOtherThreads) {
  const auto expected = ToolTest::ToInt16(voice);
  WriteAudio(dir / "good.wav", expected, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ToolTest::WriteBytes(dir / "bad.wav", "not audio");
  // Answers false for a failed read as well as for wrong samples, so that no exception leaves a
  // thread, which would end the whole program.
  const auto good_read = [&] {
    try {
      return std::get<0>(ReadAudio(dir / "good.wav", {}).samples) == expected;
    } catch (const FileError&) {
      return false;
    }
  };
  // The threads only count, and the one check is made after they have been joined.
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run; the
    // rest is shared by reference and outlives them thanks to the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Neighbouring threads start with opposite kinds of read and alternate from there, so
        // failed opens and good reads overlap, which is what it takes for a wrongly closed
        // descriptor to hit another thread's file.
        const bool right = (i + t) % 2 == 0 ? !ReadError(dir / "bad.wav").empty() : good_read();
        if (!right) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ToolAudio, ContoursEqualTheLibrary) {
  const auto shorts = ToolTest::ToInt16(voice);
  const auto floats = ToolTest::ToFloat(voice);
  const AudioSignal s16{16000, shorts, {}};
  const AudioSignal sf{16000, floats, {}};

  // Defaults: exactly Analysis::F0(), through the constructor that fits the samples.
  EXPECT_EQ(EstimateContour(s16, {}).f0, Analysis(std::span(shorts), 16000).F0());
  EXPECT_EQ(EstimateContour(sf, {}).f0, Analysis(std::span(floats), 16000).F0());
  const Contour c = EstimateContour(s16, {});
  EXPECT_EQ(c.times.size(), c.f0.size());
  // Written as the same product and quotient that define the grid, so exact equality holds; 0.015
  // as a literal might differ in the last bit.
  EXPECT_EQ(c.times[3], 3 * 5.0 / 1000.0);
  EXPECT_GT(Summarise(c).voiced, 20u);

  // Other settings: Dio, then StoneMask unless told not to, on the same converted signal.
  AnalysisSettings settings;
  // Values unlike the defaults, set in the same way in the library's own option struct below, so
  // that a setting lost on its way to Dio changes the result.
  settings.dio.frame_period = 4.0;
  settings.dio.f0_floor = 60.0;
  settings.dio.f0_ceil = 500.0;
  settings.dio.speed = 2;
  settings.dio.allowed_range = 0.2;
  DioOption option{};
  InitializeDioOption(&option);
  option.frame_period = 4.0;
  option.f0_floor = 60.0;
  option.f0_ceil = 500.0;
  option.speed = 2;
  option.allowed_range = 0.2;
  std::vector<double> x(shorts.size());
  // The conversion has to be the library's: dividing by 32767 instead would scale the signal and
  // could move the estimates.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = shorts[i] / 32768.0;
  // The frame count depends on the period, so it is asked for with the same 4.0 ms; all three
  // arrays take their length from it before Dio writes into them.
  const int n = GetSamplesForDIO(16000, static_cast<int>(x.size()), 4.0);
  std::vector<double> times(n), raw(n), refined(n);
  Dio(x.data(), static_cast<int>(x.size()), 16000, &option, times.data(), raw.data());
  // Refinement takes the raw contour and its times and writes to an array of its own, so `raw` is
  // still there for the comparison without refinement.
  StoneMask(x.data(), static_cast<int>(x.size()), 16000, times.data(), raw.data(), n, refined.data());

  const Contour direct = EstimateContour(s16, settings);
  EXPECT_EQ(direct.times, times);
  EXPECT_EQ(direct.f0, refined);
  settings.refine = false;
  EXPECT_EQ(EstimateContour(s16, settings).f0, raw);
}

}  // namespace
}  // namespace Korvel::Cli

namespace Korvel::Cli {
namespace {

using ToolTest::ToFloat;
using ToolTest::ToInt16;
using ToolTest::Voice;

// The file read in pieces holds, sample for sample, what the whole-file reader gives, converted as
// the library converts it: 16-bit, float and 24-bit files, a picked and a mixed channel, a
// compressed file (decoded into memory), and a truncated one with its warning; read in pieces of odd
// sizes, out of order.
TEST(ToolAudioPieces, AreTheSamplesOfTheWholeFileReader) {
  ScratchDir dir;
  const std::vector<double> voice = Voice(16000, 1.3, 120.0, 180.0);
  std::vector<float> stereo;
  // The second channel is the voice backwards at half the level, so picking the wrong channel or
  // mixing in the wrong proportion gives different samples.
  for (std::size_t i = 0; i < voice.size(); ++i) {
    stereo.push_back(static_cast<float>(voice[i]));
    stereo.push_back(static_cast<float>(0.5 * voice[voice.size() - 1 - i]));
  }
  WriteAudio(dir / "a.wav", ToInt16(voice), 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  WriteAudio(dir / "b.wav", ToFloat(voice), 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  WriteAudio(dir / "c.aiff", ToFloat(voice), 16000, SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
  WriteAudio(dir / "d.wav", stereo, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2);
  WriteAudio(dir / "e.flac", ToInt16(voice), 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  {
    // Copies the bytes of a.wav and writes the first half as f.wav. The header is kept as it was
    // and so claims more data than the file has, which is what makes it a truncated file.
    const std::string bytes = [&] {
      std::ifstream in(dir / "a.wav", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    std::ofstream(dir / "f.wav", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
  }
  // The last case allows the truncated file by its second option; without that, opening it is
  // refused, as checked at the end.
  const struct {
    const char* file;
    ReadOptions options;
  } cases[] = {{"a.wav", {}},
               {"b.wav", {}},
               {"c.aiff", {}},
               {"d.wav", ChannelChoice{2, false}},
               {"d.wav", ChannelChoice{0, true}},
               {"e.flac", {}},
               {"f.wav", ReadOptions({}, true)}};
  for (const auto& c : cases) {
    // The whole-file reader serves as the reference, and its samples are converted by the
    // library's function, whichever type they have. Both readers must also agree on the rate and
    // the warnings.
    const AudioSignal whole = ReadAudio(dir / c.file, c.options);
    const std::vector<double> expected =
        std::visit([](const auto& v) { return SignalFromSamples(std::span(v)); }, whole.samples);
    const std::unique_ptr<AudioFileSource> source = AudioFileSource::Open(dir / c.file, c.options);
    EXPECT_EQ(source->sample_rate(), whole.sample_rate) << c.file;
    EXPECT_EQ(source->warnings(), whole.warnings) << c.file;
    ASSERT_EQ(source->size(), static_cast<std::int64_t>(expected.size())) << c.file;
    std::vector<double> got(expected.size());
    // Backwards in pieces of 4999, then forwards in pieces of 1 to 7.
    for (std::int64_t end = source->size(); end > 0; end -= 4999) {
      // Clamped at 0 for the last piece: 20800 samples leave 804 after four pieces of 4999.
      const std::int64_t first = std::max<std::int64_t>(0, end - 4999);
      source->Read(first,
                   std::span(got).subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)));
    }
    EXPECT_EQ(got, expected) << c.file;
    // Cleared so that the forward pass has to fill everything itself; otherwise the values of the
    // backward pass would hide a gap.
    std::fill(got.begin(), got.end(), 0.0);
    // The step moves on by the old `n` before `n` takes its next value, and `n % 7 + 1` runs 1, 2,
    // up to 7 and back to 1. The clamp below shortens the last piece to the samples that are left.
    for (std::int64_t first = 0, n = 1; first < source->size(); first += n, n = n % 7 + 1) {
      n = std::min(n, source->size() - first);
      source->Read(first, std::span(got).subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(n)));
    }
    EXPECT_EQ(got, expected) << c.file;
    // Overlapping stretches in increasing order, as the filter bank and the refinement read them,
    // some beyond what the reads before brought in.
    for (std::int64_t first = 0; first < source->size(); first += 3001) {
      // The lengths vary from 4096 to 40096 before they are cut at the end of the file. At 3001,
      // for example, 3001 % 5 is 1, so 13096 samples are asked for, far more than the distance to
      // the next start.
      std::vector<double> piece(
          static_cast<std::size_t>(std::min<std::int64_t>(4096 + first % 5 * 9000, source->size() - first)));
      source->Read(first, piece);
      EXPECT_TRUE(std::equal(piece.begin(), piece.end(), expected.begin() + first)) << c.file << " from " << first;
    }
    // Two samples from the last one reach one past the end. This must be an error, since a short
    // read would leave old values in the caller's buffer unnoticed.
    EXPECT_THROW(source->Read(source->size() - 1, std::span(got).subspan(0, 2)), FileError);
  }
  // Opening in pieces refuses what the whole-file reader refuses: a cut file without leave, stereo
  // without a choice of channel, and a path that does not exist. The error comes from Open, before
  // any sample is read.
  EXPECT_THROW(AudioFileSource::Open(dir / "f.wav", {}), FileError);
  EXPECT_THROW(AudioFileSource::Open(dir / "d.wav", {}), FileError);
  EXPECT_THROW(AudioFileSource::Open(dir / "missing.wav", {}), FileError);
}

}  // namespace
}  // namespace Korvel::Cli
