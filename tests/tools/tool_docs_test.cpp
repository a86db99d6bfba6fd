// The examples of the tool's documentation run against the tool as built: transcripts ("$ korvel ..."
// and what follows) must print what they show, and every command of a recipe must succeed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "tools/tool_test_support.h"

namespace Korvel::ToolTest {
namespace {

// Collects commands from two Markdown files and a man page, then runs them one after another in a
// scratch folder stocked with the audio files they name. The extractors sort them into
// transcripts, with the output they show, and recipes, which only have to exit with status 0. Both
// kinds pass through Split, which does the work of a shell, so no shell is started. Printed lines
// are compared by Matches, which allows for "…" and a varying run time. Commands of one test share
// the folder, so a later one can read what an earlier one wrote.
const std::string kKorvel = KORVEL_TOOL_PATH;
// Has to be absolute: the tests open the documents after SetUp has changed the working directory.
const fs::path kSource = KORVEL_SOURCE_DIR;

std::vector<std::string> FileLines(const fs::path& path) { return Lines(ReadBytes(path)); }

struct Transcript {
  std::string command;
  std::vector<std::string> expected;
};

struct Examples {
  std::vector<Transcript> transcripts;
  std::vector<std::string> recipes;  // command lines that must succeed
};

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Shell lines of a block, with continued lines joined; only the tool's own commands.
void AddRecipes(const std::vector<std::string>& block, Examples& examples) {
  std::string line;
  for (const auto& raw : block) {
    std::string text = Trim(raw);
    const bool continued = text.ends_with('\\');
    if (continued) text.pop_back();
    // The blank keeps the joined parts separate words; Split ignores surplus blanks, so "a \"
    // followed by "b" gives the words a and b.
    line += text + (continued ? " " : "");
    if (continued) continue;
    if (line.starts_with("korvel ")) examples.recipes.push_back(line);
    line.clear();
  }
}

Examples FromMarkdown(const fs::path& path) {
  Examples examples;
  const auto lines = FileLines(path);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("```")) continue;
    const std::string language = lines[i].substr(3);
    std::vector<std::string> block;
    // Stops on the closing fence, which the outer loop then steps over; otherwise it would be read
    // as the opening of another block.
    for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) block.push_back(lines[i]);
    if (!block.empty() && block.front().starts_with("$ korvel ")) {
      for (const auto& line : block) {
        if (line.starts_with("$ ")) {
          examples.transcripts.push_back({line.substr(2), {}});
        } else {
          // back() is valid because the block is known to start with a "$ " line, which has
          // already added a transcript.
          examples.transcripts.back().expected.push_back(line);
        }
      }
    } else if (language == "sh") {
      AddRecipes(block, examples);
    }
  }
  // Indented example lines ("    korvel f0 voice.wav   # what it does").
  for (const auto& line : lines) {
    // Two blanks must precede the "#" for it to count as a remark. Without one, find gives npos
    // and the whole line is kept.
    if (line.starts_with("    korvel ")) examples.recipes.push_back(Trim(line.substr(0, line.find("  #"))));
  }
  return examples;
}

Examples FromManPage(const fs::path& path) {
  Examples examples;
  bool in_examples = false;
  bool in_block = false;
  std::vector<std::string> block;
  for (std::string line : FileLines(path)) {
    if (line.starts_with(".SH")) in_examples = line == ".SH EXAMPLES";
    if (!in_examples) continue;
    if (line == ".nf") in_block = true;
    if (line == ".fi") {
      AddRecipes(block, examples);
      block.clear();
      in_block = false;
    }
    if (!in_block || line.starts_with('.')) continue;
    // Undoes the roff escapes: "\-" becomes "-", and a doubled backslash at the end of a line
    // becomes the single one that AddRecipes takes as a continuation. The order in which the two
    // run does not matter for a line such as "\-x \\", which gives "-x \".
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    line = std::regex_replace(line, std::regex(R"(\\\\$)"), "\\");
    block.push_back(line);
  }
  return examples;
}

// Words of a command line as a shell splits them (quotes, no expansions but the few variables the
// examples use); "> FILE" sends standard output to FILE.
struct CommandLine {
  std::vector<std::string> args;
  std::string stdout_file;
};

CommandLine Split(std::string text) {
  for (const auto& [name, value] : {std::pair{"$SLURM_ARRAY_TASK_ID", "1"}, std::pair{"$SLURM_CPUS_PER_TASK", "2"}}) {
    // Searches from the start after each replacement; this ends because neither value contains a
    // variable name.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
      text.replace(at, std::strlen(name), value);
  }
  CommandLine command;
  std::vector<std::string> words;
  std::string word;
  // quoted remembers that the current word had quotes, so that "" yields an empty argument instead
  // of vanishing. Quotes may also open inside a word: a"b c"d is the one word ab cd.
  bool quoted = false, any = false;
  char quote = 0;
  for (const char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      quoted = true;
    } else if (c == ' ') {
      if (!word.empty() || quoted) words.push_back(word);
      word.clear();
      quoted = false;
    } else {
      word += c;
    }
    any = true;
  }
  if (any && (!word.empty() || quoted)) words.push_back(word);
  // Starts at 1 because the first word is the program name, which RunLine replaces with the path
  // of the built tool.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == ">" && i + 1 < words.size()) {
      command.stdout_file = words[++i];
      continue;
    }
    // Absolute example paths are taken inside the scratch folder.
    if (words[i].starts_with("/data/")) words[i] = words[i].substr(1);
    command.args.push_back(words[i]);
  }
  return command;
}

// The run time of the summary line differs from run to run.
std::string Normalised(const std::string& line) {
  // For example, "korvel: 3 analysed, 0 failed, 1 skipped, 0.4 s" becomes "korvel: 3 analysed, 0
  // failed, 1 skipped, T". Other lines come back unchanged.
  static const std::regex summary(R"(^(korvel: \d+ analysed, \d+ failed, \d+ skipped, ).*$)");
  return std::regex_replace(line, summary, "$1T");
}

// Expected lines against output lines: "…" stands for any number of lines, a line ending in "…"
// for any line that starts with what comes before it.
bool Matches(const std::vector<std::string>& want, std::size_t w, const std::vector<std::string>& got, std::size_t g) {
  if (w == want.size()) return g == got.size();
  const std::string& line = want[w];
  // Comes before the test for exhausted output, since "…" may also stand for no lines at the very
  // end.
  if (line == "…") {
    for (std::size_t skip = g; skip <= got.size(); ++skip) {
      if (Matches(want, w + 1, got, skip)) return true;
    }
    return false;
  }
  if (g == got.size()) return false;
  const std::string expected = Normalised(line);
  const std::string actual = Normalised(got[g]);
  // "…" takes several bytes in UTF-8, so its length is measured with strlen and not counted as one
  // character.
  const bool same = line.ends_with("…") ? actual.starts_with(expected.substr(0, expected.size() - std::strlen("…")))
                                        : actual == expected;
  return same && Matches(want, w + 1, got, g + 1);
}

class ToolDocs : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path speech = kSource / "examples/speech.wav";
    for (const char* name :
         {"examples/speech.wav", "voice.wav", "a.wav", "corpus/spk1/a.wav", "corpus/spk2/b.wav", "data/corpus/c.wav"}) {
      fs::create_directories((dir / name).parent_path());
      fs::copy_file(speech, dir / name);
    }
    // libsndfile expects the format field to be zero when a file is opened for reading.
    SF_INFO info{};
    SNDFILE* in = sf_open(speech.c_str(), SFM_READ, &info);
    // One value per frame, so speech.wav has to be mono: sf_readf_short writes frames times
    // channels values.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames));
    sf_readf_short(in, samples.data(), info.frames);
    sf_close(in);
    WriteAudio(dir / "b.flac", samples, info.samplerate, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // Over 40 s, for the examples that draw a section of a long recording.
    std::vector<std::int16_t> repeated;
    // Seven copies exceed 40 s as long as speech.wav lasts more than about 5.8 s.
    for (int i = 0; i < 7; ++i) repeated.insert(repeated.end(), samples.begin(), samples.end());
    WriteAudio(dir / "long.wav", repeated, info.samplerate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    previous_ = fs::current_path();
    fs::current_path(dir.path());
  }
  // The working directory belongs to the whole process, so it is put back before the next test and
  // while dir still exists.
  void TearDown() override { fs::current_path(previous_); }

  Result RunLine(const std::string& line) {
    const CommandLine command = Split(line);
    const Result r = ToolTest::Run(kKorvel, command.args);
    // Done here because no shell handles the ">"; the file lands in the scratch folder, where
    // following commands find it.
    if (!command.stdout_file.empty()) WriteBytes(dir / command.stdout_file, r.out);
    return r;
  }

  void CheckRecipes(const Examples& examples) {
    for (const auto& line : examples.recipes) {
      const Result r = RunLine(line);
      // EXPECT lets the remaining recipes run after a failure, so one run reports each command
      // that fails.
      EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    }
  }

  ScratchDir dir;
  fs::path previous_;
};

TEST_F(ToolDocs, TranscriptsPrintWhatTheyShow) {
  const Examples examples = FromMarkdown(kSource / "docs/cli.md");
  // Guards against an extractor that finds nothing, with which the loop below would pass without
  // checking a thing.
  ASSERT_GT(examples.transcripts.size(), 5u);
  for (const auto& t : examples.transcripts) {
    const Result r = RunLine(t.command);
    std::vector<std::string> got = Lines(r.out);
    // Standard error is appended after standard output, so a transcript has to show the two in
    // that order. The exit status is not checked, which lets a transcript show a command that
    // fails.
    for (const auto& line : Lines(r.err)) got.push_back(line);
    EXPECT_TRUE(Matches(t.expected, 0, got, 0)) << "$ " << t.command << "\nprints:\n" << r.out << r.err;
  }
}

TEST_F(ToolDocs, RecipesOfTheGuideTheManPageAndTheReadmeRun) {
  const Examples guide = FromMarkdown(kSource / "docs/cli.md");
  const Examples man = FromManPage(kSource / "tools/korvel.1.in");
  const Examples readme = FromMarkdown(kSource / "README.md");
  EXPECT_GT(guide.recipes.size(), 10u);
  EXPECT_GT(man.recipes.size(), 5u);
  EXPECT_GT(readme.recipes.size(), 5u);
  // The three sets run in this order in the same folder, so files left by the guide's commands are
  // present for those of the man page and the readme.
  CheckRecipes(guide);
  CheckRecipes(man);
  CheckRecipes(readme);
}

}  // namespace
}  // namespace Korvel::ToolTest
