// The program's parts that decide by themselves: the command line, output
// names, JSON strings, messages' escapes, runs and stretches, the status
// line's text.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/json.h"
#include "cli/mapfile.h"
#include "cli/naming.h"
#include "cli/options.h"
#include "cli/recordings.h"
#include "cli/report.h"
#include "cli/sector_source.h"
#include "cli/status_line.h"

namespace kelmarin::cli {
namespace {

using Action = ParsedArguments::Action;

// Each case lists every option it compares, so a row also pins the defaults of what its arguments
// leave out: no folder, no flags, 625-50, no report and automatic progress.
TEST(ParseArguments, AcceptsTheUsualForms) {
  struct Case {
    std::vector<std::string> arguments;
    std::string outputDir;
    bool force, dryRun, quiet;
    DvSystem system;
    std::string report;
    Progress progress;
    std::vector<std::string> sources;
  };
  // A short option takes its value joined on ("-oout") or as the next argument, also when it ends
  // a cluster: in "-fo out" the f is a flag and the o takes "out". Long options take theirs after
  // "=" or as the next argument. Options may stand between sources, which keep their order.
  const Case cases[] = {
      {{"a.avi"}, "", false, false, false, DvSystem::Dv625_50, "", Progress::Auto, {"a.avi"}},
      {{"-o", "out", "a", "b"},
       "out",
       false,
       false,
       false,
       DvSystem::Dv625_50,
       "",
       Progress::Auto,
       {"a", "b"}},
      {{"-oout", "-fnq", "a"},
       "out",
       true,
       true,
       true,
       DvSystem::Dv625_50,
       "",
       Progress::Auto,
       {"a"}},
      {{"-fo", "out", "a"},
       "out",
       true,
       false,
       false,
       DvSystem::Dv625_50,
       "",
       Progress::Auto,
       {"a"}},
      {{"a", "--output-dir=o", "--force", "--system", "525-60", "--report=-", "--progress", "never",
        "b"},
       "o",
       true,
       false,
       false,
       DvSystem::Dv525_60,
       "-",
       Progress::Never,
       {"a", "b"}},
      {{"--system=625-50", "--progress=always", "--dry-run", "--quiet", "x"},
       "",
       false,
       true,
       true,
       DvSystem::Dv625_50,
       "",
       Progress::Always,
       {"x"}},
      // After "--" everything is a source; a lone "-" is one too.
      {{"--", "-f", "--help"},
       "",
       false,
       false,
       false,
       DvSystem::Dv625_50,
       "",
       Progress::Auto,
       {"-f", "--help"}},
      {{"-"}, "", false, false, false, DvSystem::Dv625_50, "", Progress::Auto, {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const ParsedArguments parsed = ParseArguments(c.arguments);
    // The assertion leaves the test at the first refusal, with the parser's own message, since
    // comparing the options of a refused line would say nothing.
    ASSERT_EQ(parsed.action, Action::Run) << parsed.error;
    const Options& o = parsed.options;
    EXPECT_EQ(o.outputDir, c.outputDir);
    EXPECT_EQ(o.force, c.force);
    EXPECT_EQ(o.dryRun, c.dryRun);
    EXPECT_EQ(o.quiet, c.quiet);
    EXPECT_EQ(o.system, c.system);
    EXPECT_EQ(o.reportPath, c.report);
    EXPECT_EQ(o.progress, c.progress);
    EXPECT_EQ(o.sources, c.sources);
  }
}

TEST(ParseArguments, RefusesWrongUsageAndAnswersHelpAndVersion) {
  struct Case {
    std::vector<std::string> arguments;
    Action action;
  };
  // A long option has to match in full, a flag takes no value, and an empty value is refused like
  // a missing one. Help is answered even with an unknown option behind it, and neither help nor
  // version needs a source.
  const Case cases[] = {
      {{}, Action::UsageError},
      {{"-f"}, Action::UsageError},  // no source
      {{"-x", "a"}, Action::UsageError},
      {{"--forced", "a"}, Action::UsageError},
      {{"--force=yes", "a"}, Action::UsageError},
      {{"a", "-o"}, Action::UsageError},
      {{"--system", "pal", "a"}, Action::UsageError},
      {{"--system=525", "a"}, Action::UsageError},
      {{"--progress", "sometimes", "a"}, Action::UsageError},
      {{"-o", "", "a"}, Action::UsageError},
      {{"--report=", "a"}, Action::UsageError},
      {{"--split", "frame", "a"}, Action::UsageError},
      {{"--split", "a"}, Action::UsageError},  // no source after the value
      {{"-h"}, Action::Help},
      {{"a", "--help", "--bogus"}, Action::Help},
      {{"-V"}, Action::Version},
      {{"--version", "a"}, Action::Version},
  };
  for (const Case& c : cases) {
    std::string line;
    // The arguments are joined for the failure message, because the first case has none and
    // front() of an empty vector is undefined.
    for (const std::string& a : c.arguments) line += a + " ";
    EXPECT_EQ(ParseArguments(c.arguments).action, c.action) << line;
  }
}

TEST(ParseArguments, SplitAndList) {
  // The cluster "-ln" has to set both the list and the dry run; below, the later of two --split
  // values wins, so "source" undoes "recording".
  const Options split = ParseArguments({"-ln", "--split=recording", "a"}).options;
  EXPECT_TRUE(split.splitRecordings && split.list && split.dryRun);
  EXPECT_FALSE(ParseArguments({"--split", "recording", "--split", "source", "a"})
                   .options.splitRecordings);
}

TEST(RecordingName, DateOrOrdinalThenANumberForANameTaken) {
  // With a date the ordinal 4 plays no part, and the parts of the time are padded to two digits, 5
  // giving "05". Without one the ordinal is padded to three digits, and a longer one such as 1234
  // is kept whole.
  const RecordedAt at{1999, 12, 31, 23, 5, 9};
  EXPECT_EQ(RecordingName("tape.dv", at, 4), "tape.1999-12-31_23-05-09.dv");
  EXPECT_EQ(RecordingName("tape.dv", std::nullopt, 4), "tape.004.dv");
  EXPECT_EQ(RecordingName("t.dv", std::nullopt, 1234), "t.1234.dv");
  // Numbers for a taken name begin at 2: "t.001.dv" and "t.001-2.dv" are both gone, so 3 is the
  // first free. "t.002.dv" itself is free and stays as it is, though its numbered form is taken.
  const std::vector<std::string> taken = {"t.001.dv", "t.001-2.dv", "t.002-2.dv"};
  EXPECT_EQ(UntakenName("t.001.dv", taken), "t.001-3.dv");
  EXPECT_EQ(UntakenName("t.002.dv", taken), "t.002.dv");
}

TEST(LongestRecordingName, AllowsForTheNumberOfANameTakenAndLongOrdinals) {
  const RecordedAt at{1999, 12, 31, 23, 5, 9};
  EXPECT_EQ(LongestRecordingName("tape.dv", 1).size(), RecordingName("tape.dv", at, 4).size());
  // A date takes 19 characters, more than the five digits of 30000. The 6 is a hyphen and those
  // five digits, the longest number that a taken name may need, and the 3 is ".dv".
  EXPECT_EQ(LongestRecordingName("tape.dv", 30000).size(), std::string("tape.").size() + 19 + 6 + 3);
  // 2^62 has 19 digits, so the ordinal is as long as a date, and the number for a taken name adds
  // a hyphen and 19 digits more, which makes the 20.
  EXPECT_EQ(LongestRecordingName("t.dv", std::int64_t{1} << 62).size(),
            RecordingName("t.dv", std::nullopt, std::int64_t{1} << 62).size() + 20);
}

TEST(CouldBeRecordingName, KnowsEveryNameASplitCanGiveAndNoOther) {
  struct Case {
    const char* name;
    bool could;
  };
  // The part between stem and extension has to be a full date and time or at least three digits,
  // with at most one hyphen and number behind it. Letter case is ignored on every platform here,
  // unlike in SameOutputName.
  const Case cases[] = {
    {"tape.2004-05-06_07-08-09.dv", true},
    {"TAPE.2004-05-06_07-08-09.DV", true},
    {"tape.2004-05-06_07-08-09-12.dv", true},
    {"tape.001.dv", true},
    {"tape.123456.dv", true},
    {"tape.001-2.dv", true},
    {"tape.dv", false},
    {"tape.01.dv", false},
    {"tape.001-.dv", false},
    {"tape.001-2-3.dv", false},
    {"tape.2004-05-06_07-08.dv", false},
    {"tape.2004-05-06_07-08-09.avi", false},
    {"tapes.001.dv", false},
    {"other.001.dv", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CouldBeRecordingName(c.name, "tape.dv"), c.could) << c.name;
}

TEST(OutputName, ReplacesTheExtensionOfTheFileName) {
  struct Case {
    const char* source;
    const char* name;
  };
  // Just the last extension is replaced, so "a.b.mkv" keeps its "a.b". A dot that begins the name
  // starts no extension, one that ends it is dropped, and separators at the end are skipped.
  // Sources that leave no file name give an empty string, which a caller has to handle.
  const Case cases[] = {
    {"clip.avi", "clip.dv"},
    {"/media/cam/clip.mov", "clip.dv"},
    {"/dev/sdb", "sdb.dv"},
    {"a.b.mkv", "a.b.dv"},
    {"dir.d/noext", "noext.dv"},
    {"clip.dv", "clip.dv"},
    {".hidden", ".hidden.dv"},
    {"name.", "name.dv"},
    {"видео.avi", "видео.dv"},
    {"trailing/", "trailing.dv"},
    {"..", ""},
    {"/", ""},
    {"", ""},
#if defined(_WIN32)
    {"C:\\video\\clip.avi", "clip.dv"},
    {"D:clip.avi", "clip.dv"},
    {"C:/video/clip.avi", "clip.dv"},
#else
    // A backslash is an ordinary character of a Linux file name.
    {"a\\b.avi", "a\\b.dv"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(OutputName(c.source), c.name) << c.source;
}

TEST(OutputName, FitsOnlyWithinTheLimitOfOneName) {
  // The limit is 255: 252 letters and the three of ".dv" just fit, and one more does not.
  EXPECT_TRUE(NameFits(std::string(252, 'a') + ".dv"));
  EXPECT_FALSE(NameFits(std::string(253, 'a') + ".dv"));
  // The limit counts bytes on Linux and UTF-16 units on Windows. The Cyrillic name is 127 * 2 + 3
  // = 257 bytes but 130 units, so it fits on Windows alone. Each emoji takes four bytes or two
  // units, so that name is 511 bytes or 257 units and fits on neither.
  std::string cyrillic, emoji;
  for (int i = 0; i < 127; ++i) cyrillic += "я";
  for (int i = 0; i < 127; ++i) emoji += "🎥";
#if defined(_WIN32)
  EXPECT_TRUE(NameFits(cyrillic + ".dv"));
#else
  EXPECT_FALSE(NameFits(cyrillic + ".dv"));
#endif
  EXPECT_FALSE(NameFits(emoji + ".dv"));
}

TEST(JoinPath, PutsOneSeparatorBetween) {
#if defined(_WIN32)
  EXPECT_EQ(JoinPath("C:\\out", "a.dv"), "C:\\out\\a.dv");
  EXPECT_EQ(JoinPath("C:\\", "a.dv"), "C:\\a.dv");
  // "C:" means the current folder of that drive; a separator put after it would name the drive's
  // root instead.
  EXPECT_EQ(JoinPath("C:", "a.dv"), "C:a.dv");
#else
  EXPECT_EQ(JoinPath("out", "a.dv"), "out/a.dv");
  EXPECT_EQ(JoinPath("out/", "a.dv"), "out/a.dv");
  EXPECT_EQ(JoinPath("/", "a.dv"), "/a.dv");
#endif
  // No folder means the current one, so a separator here would wrongly lead to the root.
  EXPECT_EQ(JoinPath("", "a.dv"), "a.dv");
}

TEST(FolderOf, KeepsTheRootAndOtherwiseDropsTheLastPart) {
  struct Case {
    const char* path;
    const char* folder;
  };
  // A root keeps its separator, since "/r.jsonl" cut down to an empty string would mean the
  // current folder. For the same reason "C:" and "C:\\" stay apart on Windows. On Linux neither a
  // backslash nor a colon divides a path.
  static const Case Cases[] = {
      {"r.jsonl", ""},
#if defined(_WIN32)
      {"out\\r.jsonl", "out"}, {"C:\\r.jsonl", "C:\\"}, {"C:r.jsonl", "C:"},
      {"\\r.jsonl", "\\"},   {"a/b\\r", "a/b"},
#else
      {"out/r.jsonl", "out"},   {"/r.jsonl", "/"},     {"/a/b/r", "/a/b"},
      {"a\\b", ""},            {"x:/r", "x:"},
#endif
  };
  for (const Case& c : Cases) EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
}

TEST(EscapeControls, WritesOutWhatCouldSteerATerminal) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case Cases[] = {
      {"plain видео.avi", "plain видео.avi"},
      {"a\nb\tc\r", "a\\nb\\tc\\r"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {"\xc2\x9b" "31m", "\\u009b31m"},  // U+009B, the 8-bit CSI
      {"\xc2\x85\xc2\xa0", "\\u0085\xc2\xa0"},  // NEL is a control, NBSP is not
      {"\x9b" "31m", "\\x9b31m"},         // the same as a byte of no character
      {"caf\xe9", "caf\\xe9"},
  };
  for (const Case& c : Cases) EXPECT_EQ(EscapeControls(c.text), c.shown) << c.text;
}

TEST(TemporaryName, StaysOneHiddenNameWithinTheLimit) {
  EXPECT_EQ(TemporaryName("clip.dv", "abc123"), ".clip.dv.kelmarin-abc123");
  std::string longName;
  for (int i = 0; i < 84; ++i) longName += "ж";  // 168 bytes
  longName += std::string(80, 'x') + ".dv";      // 251 bytes
  // The leading dot and ".kelmarin-abc123" take 1 + 16 bytes, which leaves 238 of the 255 for the
  // name: the 168 bytes of Cyrillic and 70 of the 80 x's. The extension is cut off with the rest.
  const std::string temporary = TemporaryName(longName, "abc123");
  EXPECT_LE(temporary.size(), 255u);
  EXPECT_EQ(temporary.find('/'), std::string::npos);
  // Cut between characters, never inside one.
  const std::string expected = "." + longName.substr(0, 254 - 16) + ".kelmarin-abc123";
  EXPECT_EQ(temporary, expected);
  const std::string cyrillicOnly = [] {
    std::string s;
    for (int i = 0; i < 127; ++i) s += "ж";
    return s;
  }();
  const std::string cut = TemporaryName(cyrillicOnly, "abc123");
  EXPECT_LE(cut.size(), 255u);
  // Taking away the 17 bytes that were added leaves the part kept of the name. Its letters have
  // two bytes each, so an odd count would mean half a letter.
  EXPECT_EQ((cut.size() - 17) % 2, 0u) << "a character was split";
}

// Two outputs whose names differ in case alone would be one file on Windows and are two on Linux,
// so the comparison has to follow the platform.
TEST(SameOutputName, FollowsTheFileSystemsSenseOfCase) {
  EXPECT_TRUE(SameOutputName("clip.dv", "clip.dv"));
  EXPECT_FALSE(SameOutputName("clip.dv", "clip2.dv"));
#if defined(_WIN32)
  EXPECT_TRUE(SameOutputName("Clip.dv", "cLIP.DV"));
#else
  EXPECT_FALSE(SameOutputName("Clip.dv", "clip.dv"));
#endif
}

// AppendJsonString adds to what the string already holds, so each call starts from an empty one;
// the result includes the surrounding quotes.
std::string Json(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(AppendJsonString, EscapesWhatJsonRequiresAndKeepsInvalidBytes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain.avi", R"("plain.avi")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"видео 🎥.avi", "\"видео 🎥.avi\""},
      // Latin-1 and broken UTF-8: each bad byte becomes \udcXX.
      {"caf\xe9.avi", R"("caf\udce9.avi")"},
      {"\xff\xfe", R"("\udcff\udcfe")"},
      {"\xd0", R"("\udcd0")"},                                // cut short at the end
      {"\xd0x", R"("\udcd0x")"},                              // cut short before ASCII
      {"\xc0\xaf", R"("\udcc0\udcaf")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},  // past U+10FFFF
      {"\xe2\x82", R"("\udce2\udc82")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.text), c.json) << c.json;
}

TEST(RunList, FramesBackToBackInTheSourceFormOneRun) {
  // 144000 is the frame size: 100, 144100 and 288100 follow on exactly, while 432101 is one byte
  // past where the next frame would begin and so opens a new run. A run holds its source offset,
  // its output offset and its frames; the output has no gaps, so the second run begins at 3 *
  // 144000 = 432000 and the third at 5 * 144000 = 720000.
  RunList runs(144000);
  for (const std::int64_t at :
       {std::int64_t{100}, std::int64_t{144100}, std::int64_t{288100}, std::int64_t{432101},
        std::int64_t{576101}, std::int64_t{5000000}}) {
    runs.Add(at);
  }
  EXPECT_EQ(runs.frames(), 6);
  EXPECT_EQ(runs.runs(),
            (std::vector<cli::Run>{{100, 0, 3}, {432101, 432000, 2}, {5000000, 720000, 1}}));
}

TEST(StretchList, OverlappingAndTouchingStretchesMerge) {
  // Add takes an offset and a length. The first two cover 0 to 432000, the third begins right at
  // that end and carries it to 432010. Bytes covered twice count once, hence 432010 + 100 in all.
  StretchList list;
  list.Add(0, 288000);
  list.Add(144000, 288000);  // overlaps
  list.Add(432000, 10);      // touches
  list.Add(500000, 100);
  EXPECT_EQ(list.stretches(), (std::vector<Stretch>{{0, 432010}, {500000, 100}}));
  EXPECT_EQ(list.bytes(), 432110);
}

TEST(ToJsonLine, NullsWhatIsUnknownAndEndsTheLine) {
  SourceReport r;
  r.source = "missing.avi";
  r.status = "failed";
  r.error = "cannot open: No such file or directory";
  // The whole line is compared, so the order of the keys, the empty lists and the three decimals
  // of the seconds are part of the format, and a field added to the report has to be added here.
  EXPECT_EQ(
      ToJsonLine(r),
      R"({"source":"missing.avi","kind":null,"size":null,"system":"625-50","status":"failed",)"
      R"("error":"cannot open: No such file or directory","output":null,"frames":0,"runs":[],)"
      R"("unreadable":[],"untried":[],"lost_frames":[],"salvaged":[],"rejoined":[],)"
      R"("cluster_grids":[],"other_system_frames":null,)"
      R"("recordings":[],"damage":[],"seconds":0.000})"
      "\n");
}

TEST(FormatStatus, ShowsPercentRateFramesAndTimeLeft) {
  EXPECT_EQ(FormatStatus("clip.avi", 0, 1000, 0, 0.0), "clip.avi    0%  0 frames");
  // 250 MB in 2 s make 125 MB/s, with a megabyte of 1,000,000 bytes, and the 750 MB left take 6 s
  // at that rate. With no time gone, as in the line above, there is no rate to work with and both
  // parts are left out.
  EXPECT_EQ(FormatStatus("clip.avi", 250'000'000, 1'000'000'000, 1234, 2.0),
            "clip.avi   25%  1234 frames  125 MB/s  0:00:06 left");
  // A size of 0 has no percentage to compute and counts as done.
  EXPECT_EQ(FormatStatus("empty", 144000, 0, 0, 1.0).substr(0, 11), "empty  100%");
  EXPECT_EQ(FormatStatus("bad.img", 0, 1000, 0, 0.0, 79, 1536),
            "bad.img    0%  0 frames  1536 B unreadable");
  // The name gives way when the line is too long for its 79 columns, and it keeps its end, where
  // the extension is.
  const std::string line = FormatStatus(std::string(200, 'n') + ".avi", 1, 2, 0, 1.0, 79);
  EXPECT_LE(line.size(), 79u + 2);  // the ellipsis takes three bytes for one column
  EXPECT_NE(line.find("n.avi"), std::string::npos);
}

}  // namespace
}  // namespace kelmarin::cli

namespace kelmarin::cli {
namespace {

TEST(ParseMapfile, ReadsDdrescuesFormAndSaysWhatIsWrong) {
  Mapfile map;
  std::string error;
  // Numbers may be hex, octal or decimal: 01000 is 512, so the second area ends at 1024, where the
  // third begins. Each area has to start where the last ended, up to 2148 + 16 = 2164.
  ASSERT_TRUE(ParseMapfile("# Mapfile. Created by GNU ddrescue\n# current_pos  status  pass\n"
                           "0x1000  +  1\n0x0 0x200 +\n0x200 01000 -  # bad\n"
                           "1024 0x400 /\n2048 100 ?\n2148 0x10 +\n",
                           map, error))
      << error;
  EXPECT_EQ(map.covered, 2164);
  // The areas marked "-", "/" and "?" lie side by side from 512 to 2148 and come out as one
  // stretch; the ones marked "+" are left out.
  EXPECT_EQ(map.unreadable, (std::vector<Stretch>{{0x200, 2048 - 0x200 + 100}}));
  // The numbers refused are a hex one with a wrong digit, an octal one with an 8, and one too
  // large for 64 bits. Line numbers count from 1 and include the status line.
  const std::pair<const char*, const char*> wrong[] = {
      {"0 +\n0 10 +\n11 5 +\n", "line 3: the area begins at 11, not where the last ended (10)"},
      {"0 +\n0 10 x\n", "line 2: not an area"},
      {"0 +\n0 0x1g +\n", "line 2: not an area"},
      {"0 +\n0 08 +\n", "line 2: not an area"},
      {"0 +\n0 99999999999999999999 +\n", "line 2: not an area"},
      {"nonsense\n", "line 1: not a status line"},
      {"", "no status line"},
  };
  for (const auto& [text, message] : wrong) {
    EXPECT_FALSE(ParseMapfile(text, map, error)) << text;
    // Just the beginning is compared, so a message may go on after it.
    EXPECT_EQ(error.substr(0, std::string(message).size()), message) << text;
  }
}

// A source over data whose reads fail where they touch a bad stretch.
class FailingSource final : public ScanSource {
 public:
  FailingSource(std::vector<std::uint8_t> data, std::vector<Stretch> bad)
      : data_(std::move(data)), bad_(std::move(bad)) {}
  bool SetPosition(std::int64_t position) override {
    position_ = position;
    return true;
  }
  // A read fails as a whole when its range shares a byte with a bad stretch, even if its first
  // bytes are good. It then copies nothing and leaves the position where it was, so the caller has
  // to narrow the range to reach the good bytes.
  std::int64_t Read(std::uint8_t* into, std::int64_t count) override {
    ++reads;
    const auto size = static_cast<std::int64_t>(data_.size());
    count = std::min(count, size - position_);
    for (const Stretch& s : bad_) {
      if (position_ < s.offset + s.length && s.offset < position_ + count) {
        ++failed;
        return -1;
      }
    }
    std::copy_n(data_.begin() + position_, count, into);
    position_ += count;
    return count;
  }
  int reads = 0;
  int failed = 0;

 private:
  std::vector<std::uint8_t> data_;
  std::vector<Stretch> bad_;
  std::int64_t position_ = 0;
};

TEST(SectorSource, GivesEveryReadableByteAndListsWhatFailedOrWasSkipped) {
  constexpr std::int64_t Size = 40 << 20;
  std::vector<std::uint8_t> data(Size);
  // The pattern is zero at one byte in 256, so good data wrongly given up and filled with zeros
  // shows in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  struct Case {
    const char* name;
    std::int64_t sector;
    std::vector<Stretch> bad;
    std::vector<Stretch> knownBad;  // from a mapfile
    // The limit keeps the search from trying every sector: the 30 MiB stretch has 61440 sectors of
    // 512 bytes, yet at most 40 reads may fail. For the mapped area it is 0, and as the same bytes
    // are bad in the source, a single read touching them would break it.
    int maxFailedReads;
  };
  const Case cases[] = {
      {"single sectors", 512, {{1000, 1}, {4 << 20, 513}, {Size - 1, 1}}, {}, 12},
      {"4 KiB sectors", 4096, {{5000, 10}}, {}, 4},
      {"a 30 MiB stretch", 512, {{(2 << 20) + 700, 30 << 20}}, {}, 40},
      {"a stretch to the end", 512, {{Size - (5 << 20), 5 << 20}}, {}, 40},
      {"mapped areas are never read", 512, {{3 << 20, 1024}}, {{3 << 20, 1024}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingSource inner(data, c.bad);
    SectorSource source(inner, Size, c.sector, c.knownBad);
    std::vector<std::uint8_t> got(Size);
    // Reads of 3 MiB make the long stretches run from one read into the next, and the last read
    // has just 1 MiB left. Each has to return its full count even where nothing could be read.
    for (std::int64_t at = 0; at < Size; at += 3 << 20) {
      ASSERT_TRUE(source.SetPosition(at));
      ASSERT_EQ(source.Read(got.data() + at, std::min<std::int64_t>(3 << 20, Size - at)),
                std::min<std::int64_t>(3 << 20, Size - at));
    }
    StretchSet expected;
    for (const Stretch& s : c.bad) {
      // A bad byte costs its whole sector, so both ends are rounded outwards: the byte at 1000
      // loses 512 to 1024, and 10 bytes at 5000 lose 4096 to 8192 with 4 KiB sectors.
      // StretchSet::Add takes a begin and an end, not a length as StretchList::Add does.
      expected.Add(s.offset / c.sector * c.sector,
                   std::min(Size, (s.offset + s.length + c.sector - 1) / c.sector * c.sector));
    }
    // How the lost sectors divide into failed and skipped ones is left open; together they have to
    // be exactly the expected ones, so no good sector is given up and no bad one goes unlisted.
    StretchSet found;
    for (const Stretch& s : source.unreadable().stretches()) found.Add(s.offset, s.offset + s.length);
    for (const Stretch& s : source.untried().stretches()) found.Add(s.offset, s.offset + s.length);
    EXPECT_EQ(found.stretches(), expected.stretches());
    std::vector<std::uint8_t> readable = data;
    for (const Stretch& s : expected.stretches()) {
      // Lost sectors read as zeros, including their good bytes, while the rest has to match the
      // source byte for byte.
      std::fill_n(readable.begin() + s.offset, s.length, 0);
    }
    EXPECT_TRUE(got == readable);
    EXPECT_LE(inner.failed, c.maxFailedReads);
  }
}

}  // namespace
}  // namespace kelmarin::cli
