// The korvel binary run on small generated files: outputs against the library, corpus runs, errors.
#include <cairo.h>
#include <gtest/gtest.h>
#include <korvel/analysis.h>
#include <korvel/dio.h>
#include <korvel/stonemask.h>
#include <korvel/version.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "tools/tool_test_support.h"

namespace Korvel::ToolTest {
namespace {

const std::string kKorvel = KORVEL_TOOL_PATH;

Result Korvel(const std::vector<std::string>& args, const std::string& input = "") { return Run(kKorvel, args, input); }

double Parse(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  EXPECT_EQ(*end, '\0') << text;
  return value;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t pos; (pos = line.find(sep, start)) != std::string::npos; start = pos + 1) {
    fields.push_back(line.substr(start, pos - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::map<std::string, std::string> comments;  // "# key<sep>value" lines
};

Table ParseDelimited(const std::string& text, char sep) {
  Table t;
  for (const auto& line : Lines(text)) {
    const auto fields = Split(line, sep);
    if (line.starts_with("# ")) {
      t.comments[fields[0].substr(2)] = fields.at(1);
    } else if (t.header.empty()) {
      t.header = fields;
    } else {
      t.rows.push_back(fields);
    }
  }
  return t;
}

// The library's answer for a signal, and what every output format must reproduce.
struct Expected {
  std::vector<double> f0;
  std::size_t samples = 0;
};

class ToolCli : public ::testing::Test {
 protected:
  void SetUp() override {
    voice = Voice(16000, 0.4, 120.0, 170.0);
    shorts = ToInt16(voice);
    floats = ToFloat(voice);
    WriteAudio(dir / "voice16.wav", shorts, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteAudio(dir / "voicef.wav", floats, 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  }

  std::string Path(const std::string& name) const { return (dir / name).string(); }

  Expected Library16() { return {Analysis(std::span(shorts), 16000).F0(), shorts.size()}; }
  Expected LibraryFloat() { return {Analysis(std::span(floats), 16000).F0(), floats.size()}; }

  // A small corpus with nested folders and files the walk must leave out.
  void MakeCorpus() {
    WriteAudio(dir / "corpus/a/x.wav", ToInt16(Voice(16000, 0.30, 110.0, 130.0)), 16000,
               SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteAudio(dir / "corpus/a/b/y.wav", ToInt16(Voice(16000, 0.25, 200.0, 150.0)), 16000,
               SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteAudio(dir / "corpus/z.flac", ToInt16(Voice(22050, 0.35, 90.0, 100.0)), 22050,
               SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    WriteAudio(dir / "corpus/w.wav", ToFloat(Voice(8000, 0.2, 150.0, 150.0)), 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    WriteBytes(dir / "corpus/notes.txt", "not audio");
    WriteBytes(dir / "corpus/.hidden.wav", "not audio either");
  }

  static void ExpectBitEqual(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
  }

  ScratchDir dir;
  std::vector<double> voice;
  std::vector<std::int16_t> shorts;
  std::vector<float> floats;
};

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

TEST_F(ToolCli, EveryFormatReadsBackToTheLibraryContour) {
  for (const auto& [file, expected] :
       {std::pair{"voice16.wav", Library16()}, std::pair{"voicef.wav", LibraryFloat()}}) {
    SCOPED_TRACE(file);
    const double mean = Analysis::Mean(expected.f0);
    const double skewness = Analysis::Skewness(expected.f0, mean);
    ASSERT_GT(mean, 100.0);
    const std::size_t frames = expected.f0.size();

    for (const auto& [format, sep] : {std::pair{"tsv", '\t'}, std::pair{"csv", ','}}) {
      const Result r = Korvel({"f0", "--format", format, "--stats", Path(file)});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const Table t = ParseDelimited(r.out, sep);
      EXPECT_EQ(t.header, (std::vector<std::string>{"time", "f0"}));
      ASSERT_EQ(t.rows.size(), frames);
      std::vector<double> f0;
      for (std::size_t i = 0; i < frames; ++i) {
        EXPECT_EQ(Parse(t.rows[i][0]), i * 5.0 / 1000.0);
        f0.push_back(Parse(t.rows[i][1]));
      }
      ExpectBitEqual(f0, expected.f0);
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
    ASSERT_GT(lines.size(), 6u);
    EXPECT_EQ(lines[0], "File type = \"ooTextFile\"");
    EXPECT_EQ(lines[1], "Object class = \"PitchTier\"");
    EXPECT_EQ(Parse(Split(lines[4], ' ')[2]), static_cast<double>(expected.samples) / 16000);  // xmax
    std::vector<double> voiced;
    for (const double v : expected.f0) {
      if (v != 0.0) voiced.push_back(v);
    }
    EXPECT_EQ(lines[5], "points: size = " + std::to_string(voiced.size()) + " ");
    std::vector<double> values;
    for (const auto& line : lines) {
      if (line.starts_with("    value = ")) values.push_back(Parse(line.substr(12, line.size() - 13)));
    }
    ExpectBitEqual(values, voiced);
  }
}

TEST_F(ToolCli, OtherSettingsGoThroughDioAndStoneMask) {
  std::vector<double> x(shorts.size());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = shorts[i] / 32768.0;
  DioOption option{};
  InitializeDioOption(&option);
  option.frame_period = 10.0;
  option.f0_floor = 60.0;
  option.f0_ceil = 500.0;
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
  auto raw_args = args;
  raw_args.push_back("--no-refine");
  ExpectBitEqual(nlohmann::json::parse(Korvel(raw_args).out)["f0"].get<std::vector<double>>(), raw);
}

TEST_F(ToolCli, StandardInputAndFlacGiveTheSameContour) {
  const Result from_file = Korvel({"f0", Path("voice16.wav")});
  const Result from_stdin = Korvel({"f0", "-"}, ReadBytes(dir / "voice16.wav"));
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, from_file.out);
  WriteAudio(dir / "voice16.flac", shorts, 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  EXPECT_EQ(Korvel({"f0", Path("voice16.flac")}).out, from_file.out);
}

TEST_F(ToolCli, ChannelsArePickedMixedOrRefused) {
  const auto other = ToInt16(Voice(16000, 0.4, 220.0, 200.0));
  std::vector<std::int16_t> stereo;
  for (std::size_t i = 0; i < shorts.size(); ++i) stereo.insert(stereo.end(), {other[i], shorts[i]});
  WriteAudio(dir / "stereo.wav", stereo, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2);

  const Result refused = Korvel({"f0", Path("stereo.wav")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "korvel: " + Path("stereo.wav") +
                             ": has 2 channels; pick one with --channel 1..2 or average them with --mix\n");
  EXPECT_EQ(Korvel({"f0", "--channel", "2", Path("stereo.wav")}).out, Korvel({"f0", Path("voice16.wav")}).out);

  std::vector<float> mean(shorts.size());
  for (std::size_t i = 0; i < mean.size(); ++i)
    mean[i] = static_cast<float>((other[i] / 32768.0 + shorts[i] / 32768.0) / 2);
  const auto mixed = nlohmann::json::parse(Korvel({"f0", "--mix", "--format", "json", Path("stereo.wav")}).out);
  ExpectBitEqual(mixed["f0"].get<std::vector<double>>(), Analysis(std::span(mean), 16000).F0());
  EXPECT_EQ(Korvel({"f0", "--mix", "--channel", "1", Path("stereo.wav")}).status, 2);
}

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

  const Table csv = ParseDelimited(Korvel({"stats", "--format", "csv", Path("voice16.wav")}).out, ',');
  EXPECT_EQ(csv.header,
            (std::vector<std::string>{"file", "duration", "frames", "voiced_frames", "mean_f0", "skewness"}));
  ASSERT_EQ(csv.rows.size(), 1u);
  EXPECT_EQ(Parse(csv.rows[0][4]), mean);

  const auto table = Lines(Korvel({"stats", Path("voice16.wav"), Path("voicef.wav")}).out);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_TRUE(table[0].starts_with("file"));
  EXPECT_NE(table[1].find(" 0.400 "), std::string::npos) << table[1];
}

TEST_F(ToolCli, SeveralFilesOnStandardOutputKeepTheirOrderWithAnyNumberOfJobs) {
  MakeCorpus();
  std::vector<std::string> args{"f0", "-r", Path("corpus"), Path("voice16.wav"), "-j", "1"};
  const Result one = Korvel(args);
  ASSERT_EQ(one.status, 0) << one.err;
  const Table t = ParseDelimited(one.out, '\t');
  EXPECT_EQ(t.header, (std::vector<std::string>{"file", "time", "f0"}));
  std::vector<std::string> order;
  for (const auto& row : t.rows) {
    if (order.empty() || order.back() != row[0]) order.push_back(row[0]);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{Path("corpus") + "/a/b/y.wav", Path("corpus") + "/a/x.wav",
                                      Path("corpus") + "/w.wav", Path("corpus") + "/z.flac", Path("voice16.wav")}));
  args.back() = "4";
  EXPECT_EQ(Korvel(args).out, one.out);
}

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
  EXPECT_EQ(tree.at("a/x.tsv"), Korvel({"f0", Path("corpus/a/x.wav")}).out);
  EXPECT_EQ(tree.at("z.tsv"), Korvel({"f0", Path("corpus/z.flac")}).out);

  ASSERT_EQ(Korvel({"f0", "-r", Path("corpus"), "-o", Path("out4"), "-j", "4"}).status, 0);
  EXPECT_EQ(Tree(Path("out4")), tree);

  // Resume: present outputs are left alone, missing ones are made again.
  WriteBytes(dir / "out/a/x.tsv", "kept");
  std::filesystem::remove(dir / "out/z.tsv");
  ASSERT_EQ(Korvel({"f0", "-r", Path("corpus"), "-o", out, "--skip-existing"}).status, 0);
  auto resumed = Tree(out);
  EXPECT_EQ(resumed.at("a/x.tsv"), "kept");
  resumed["a/x.tsv"] = tree.at("a/x.tsv");
  EXPECT_EQ(resumed, tree);
  ASSERT_EQ(Korvel({"f0", "-r", Path("corpus"), "-o", out}).status, 0);
  EXPECT_EQ(Tree(out), tree);

  // Three slices together hold every output once.
  std::map<std::string, std::string> united;
  for (int k = 1; k <= 3; ++k) {
    const std::string slice = Path("slice" + std::to_string(k));
    ASSERT_EQ(Korvel({"f0", "-r", Path("corpus"), "-o", slice, "--shard", std::to_string(k) + "/3"}).status, 0);
    if (!std::filesystem::exists(slice)) continue;
    for (const auto& [name, content] : Tree(slice)) EXPECT_TRUE(united.emplace(name, content).second) << name;
  }
  EXPECT_EQ(united, tree);

  // Other formats take their own extension.
  ASSERT_EQ(Korvel({"f0", "-r", Path("corpus"), "-o", Path("tiers"), "--format", "pitchtier"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "tiers/a/b/y.PitchTier"));
}

TEST_F(ToolCli, OneBadFileDoesNotStopTheOthers) {
  WriteBytes(dir / "bad.wav", "garbage");
  const Result r = Korvel({"f0", "-o", Path("out"), Path("voice16.wav"), Path("bad.wav"), Path("voicef.wav")});
  EXPECT_EQ(r.status, 1);
  const auto err = Lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_TRUE(err[0].starts_with("korvel: " + Path("bad.wav") + ": not a readable audio file: ")) << err[0];
  EXPECT_EQ(err[1], "korvel: 1 of 3 files failed");
  EXPECT_EQ(Tree(Path("out")).size(), 2u);
  EXPECT_EQ(ReadBytes(dir / "out/voicef.tsv"), Korvel({"f0", Path("voicef.wav")}).out);
}

TEST_F(ToolCli, AnEmptyFileIsOneUnvoicedFrame) {
  WriteBytes(dir / "empty.wav", WavHeader(16000, 0));
  const Result r = Korvel({"f0", Path("empty.wav")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "time\tf0\n0\t0\n");
}

TEST_F(ToolCli, BadInputIsNamedWithItsReasonOnOneLine) {
  WriteBytes(dir / "text.wav", "hello, this is text\n");
  WriteBytes(dir / "truncated.wav", WavHeader(16000, 1000).substr(0, 30));
  WriteBytes(dir / "rate0.wav", WavHeader(0, 20) + std::string(20, '\0'));
  WriteBytes(dir / "rate_absurd.wav", WavHeader(2000000000, 20) + std::string(20, '\0'));
  auto with_nan = floats;
  with_nan[800] = std::numeric_limits<float>::infinity();
  WriteAudio(dir / "inf.wav", with_nan, 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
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
      {{"f0", Path("inf.wav")}, 1, Path("inf.wav"), "sample 800 (at 0.05 s) is not a finite number"},
      {{"stats", Path("inf.wav")}, 1, Path("inf.wav"), "not a finite number"},
      {{"f0", "-o", Path("plain_file/out"), Path("voice16.wav")},
       1,
       Path("plain_file/out"),
       "cannot create output directory"},
      {{"f0", "--shard", "3/2", Path("voice16.wav")}, 2, "--shard 3/2", "K must be between 1 and N = 2"},
      {{"f0", "--f0-floor", "5", Path("voice16.wav")}, 2, "--f0-floor 5", "between 10 and 800 Hz"},
      {{"f0", "--jobs", "-1", Path("voice16.wav")}, 2, "--jobs -1", "between 1 and 4096"},
      {{"f0", "--format", "xml", Path("voice16.wav")}, 2, "--format xml", "tsv, csv, json, pitchtier"},
      {{"f0", "--skip-existing", Path("voice16.wav")}, 2, "--skip-existing", "--output"},
      {{"f0", "--format", "pitchtier", Path("voice16.wav"), Path("voicef.wav")}, 2, "--format pitchtier", "-o DIR"},
      {{"plot", Path("voice16.wav"), "-o", Path("x.gif")}, 2, "-o " + Path("x.gif"), ".png, .svg or .pdf"},
  };
  for (const auto& c : cases) {
    const Result r = Korvel(c.args);
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("korvel: " + c.name)) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
}

TEST_F(ToolCli, UnwritableOutputDirectoryIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  std::filesystem::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  const Result r = Korvel({"f0", "-o", Path("locked"), Path("voice16.wav")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvel: " + Path("locked") + ": cannot write to output directory: Permission denied\n");
}

TEST_F(ToolCli, PlotsArePicturesOfTheRequestedSize) {
  for (const char* name : {"plot.png", "plot.svg", "plot.pdf"}) {
    const Result r = Korvel({"plot", Path("voice16.wav"), "-o", Path(name), "--width", "640", "--height", "400"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  cairo_surface_t* png = cairo_image_surface_create_from_png(Path("plot.png").c_str());
  EXPECT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), 640);
  EXPECT_EQ(cairo_image_surface_get_height(png), 400);
  cairo_surface_destroy(png);
  EXPECT_TRUE(ReadBytes(dir / "plot.svg").starts_with("<?xml"));
  EXPECT_TRUE(ReadBytes(dir / "plot.pdf").starts_with("%PDF-"));
  EXPECT_EQ(Tree(dir.path()).count(".plot.png.korvel-tmp"), 0u);
}

TEST_F(ToolCli, AnInterruptedRunKeepsFinishedOutputsAndNoPartialOnes) {
  // The second input is a pipe: opening its writing end returns once korvel, with one job, has
  // finished the first file and is reading the pipe. Then it is interrupted in mid-file.
  ASSERT_EQ(::mkfifo(Path("pipe.wav").c_str(), 0600), 0);
  Child korvel(kKorvel,
               {"f0", "-j", "1", "-o", Path("out"), Path("voice16.wav"), Path("pipe.wav"), Path("voicef.wav")});
  int fd = -1;
  std::thread interrupt([&] {
    fd = ::open(Path("pipe.wav").c_str(), O_WRONLY);
    const std::string half = ReadBytes(dir / "voice16.wav").substr(0, 5000);
    EXPECT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    ::kill(korvel.pid(), SIGINT);
  });
  const Result r = korvel.Finish();
  interrupt.join();
  ::close(fd);  // only now, so that korvel cannot have finished the pipe's file
  EXPECT_EQ(r.status, -SIGINT);
  EXPECT_NE(r.err.find("korvel: interrupted by SIGINT after 1 of 3 files"), std::string::npos) << r.err;
  const auto tree = Tree(Path("out"));
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.begin()->first, "voice16.tsv");
  EXPECT_EQ(tree.begin()->second, Korvel({"f0", Path("voice16.wav")}).out);
}

}  // namespace
}  // namespace Korvel::ToolTest
