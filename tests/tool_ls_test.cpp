// chanlog ls, run as the real program: which files of a directory are recordings, broken ones or
// neither, the order, the filters, the three ways of listing, and a directory of many runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "broken_files.h"
#include "chanlog/run_names.h"
#include "support.h"
#include "tool_program.h"

namespace {

using test_support::data_file;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;
using tool_test::chanlog_run;

// A recording of `points` points at `rate` (as its header line writes it) on channels named
// `names`, each in V.
std::string recording(std::int32_t points, const std::string& rate,
                      const std::vector<std::string>& names) {
  // The header line counts values, channels and points, then gives the rate: 2 points on 3
  // channels at "1000.000000" start "6 3 2 1000.000000". The value count is the product of the
  // other two, worked out in 32 bits, so it must fit there. Each value takes 4 bytes after the
  // text, which makes that recording, with channels a, b and c, 32 + 24 = 56 bytes long.
  std::string text = std::to_string(points * std::int32_t(names.size())) + " " +
                     std::to_string(names.size()) + " " + std::to_string(points) + " " + rate +
                     "\n";
  for (const auto& n : names) text += n + " V\n";
  return data_file(text + "\n\n", std::vector<float>(std::size_t(points) * names.size(), 0.5f));
}

// Three points on two channels: 33 bytes of text and 6 floats in 24 bytes. The tests cut it at 40
// or 50 bytes, past the text, so that only the sample block is short.
const std::string example = test_support::example_bytes();  // 57 bytes

// The paths a JSON listing gives, in its order.
std::vector<std::string> paths_of(const std::string& json_text) {
  std::vector<std::string> paths;
  // Array order is kept, so comparing the result with a list checks the sorting as well as the
  // choice of files. An empty array gives an empty list.
  for (const auto& e : nlohmann::json::parse(json_text)) paths.push_back(e["path"]);
  return paths;
}

// The fields of CSV lines (RFC 4180 quotes; no line breaks inside fields).
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  // A row starts with one empty field, because row.back() needs a field to add to before the first
  // comma is met.
  std::vector<std::string> row(1);
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c != '"') {
        // Inside quotes a comma is text: "a,b" stays one field.
        row.back() += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        // Two quotes in a quoted field stand for one, so the second is skipped here. Otherwise it
        // would be taken for the closing quote.
        row.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.emplace_back();
    } else if (c == '\n') {
      rows.push_back(std::move(row));
      // The row was moved from, so it gets its one empty field back before the next line starts.
      row.assign(1, "");
    } else {
      row.back() += c;
    }
  }
  // A row is stored at its newline, so a last line without one would be missing from the row
  // counts the tests check.
  return rows;
}

TEST(Ls, RecordingsAreFoundByWhatTheyHoldAndBrokenOnesListedWithWhy) {
  scratch_dir dir;
  write_file(dir / "d00001", example);
  write_file(dir / "take-2.bin", example);                   // a recording by any name
  // 17 of the 24 sample bytes are left.
  write_file(dir / "d00003", example.substr(0, 50));         // its sample block cut short
  write_file(dir / "d00004", example + "more");              // bytes after its sample block
  write_file(dir / "partial", "6 2 3 100.000000\npos m\n");  // the writer's header, cut short
  write_file(dir / "notes.txt", "6 2 3 were the counts\n");
  write_file(dir / "d00005", "1 1 1 fast\na b\n\n\n");  // named like a run, yet not a data file
  write_file(dir / "picture.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'));
  write_file(dir / "last_data", "7\n");
  write_file(dir / ".d00006", example);  // hidden, as a file being written is
  std::filesystem::create_directory(dir / "d00007");
  write_file(dir / "d00007/d00008", example);  // below: not listed
  // The link is followed to a regular file and listed under its own name, as a recording in its
  // own right.
  std::filesystem::create_symlink("d00001", dir / "link");
  // Opening a fifo for reading waits for a writer, and there is none here: a listing that tried it
  // would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // never opened, so never waited on

  auto result = chanlog_run({"ls"}, dir.path());
  EXPECT_EQ(result.exit_status, 1);
  // A broken file keeps its place in the name order, with its message in place of the figures. The
  // duration is points over rate: 3 / 100 = 0.03 s.
  EXPECT_EQ(result.out,
            "name        points  channels  rate [Hz]  duration [s]  size [B]  channel names\n"
            "d00001           3         2        100          0.03        57  pos vel\n"
            "d00003      Sample block too short reading d00003\n"
            "d00004      Sample block too long reading d00004\n"
            "link             3         2        100          0.03        57  pos vel\n"
            "partial     Header error reading partial\n"
            "take-2.bin       3         2        100          0.03        57  pos vel\n");
  EXPECT_EQ(result.err,
            "chanlog ls: Sample block too short reading d00003\n"
            "chanlog ls: Sample block too long reading d00004\n"
            "chanlog ls: Header error reading partial\n");

  // Named elsewhere, the directory's paths lead to it; broken files alone make status 1.
  auto outside = chanlog_run({"ls", dir.path() + "/"});
  EXPECT_EQ(outside.exit_status, 1);
  // The slash given after the directory is not doubled in the paths. The leading newline ties the
  // match to the start of a line.
  EXPECT_NE(outside.out.find("\n" + dir.path() + "/d00001  "), std::string::npos) << outside.out;
  // The directory skipped above holds one whole recording, and listing it by itself gives status
  // 0.
  EXPECT_EQ(chanlog_run({"ls", "d00007"}, dir.path()).exit_status, 0);
}

TEST(Ls, NamedFilesAreMeantToBeRecordingsAndTheReadersVerdictIsTheirs) {
  scratch_dir dir;
  // Every kind of broken file the reader refuses, named, gets the reader's own message; in a
  // directory only those whose text part parses stand out among files of other kinds.
  for (const auto& broken : test_support::broken_files()) {
    SCOPED_TRACE(broken.what);
    // The same name is written over in each round, so the directory listing below sees just this
    // one broken file.
    write_file(dir / "bad", broken.bytes);
    auto named = chanlog_run({"ls", "--json", "bad"}, dir.path());
    EXPECT_EQ(named.exit_status, 1);
    EXPECT_EQ(nlohmann::json::parse(named.out)[0]["error"], broken.message("bad"));
    EXPECT_EQ(named.err, "chanlog ls: " + broken.message("bad") + "\n");
    auto listed = chanlog_run({"ls", "--json"}, dir.path());
    // In a directory a short sample block is still reported and makes status 1. The other refusals
    // in this table leave the file unlisted and the status 0.
    bool text_parses = broken.expected == test_support::broken_file::refusal::short_block;
    EXPECT_EQ(listed.exit_status, text_parses ? 1 : 0);
    EXPECT_EQ(paths_of(listed.out),
              text_parses ? std::vector<std::string>{"bad"} : std::vector<std::string>{});
  }
  // With this file gone, the directory listing at the end can add only d00002; the fifo is passed
  // over there, though it is an error when named.
  std::filesystem::remove(dir / "bad");
  write_file(dir / "d00002", example);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // named, still never opened
  // d00002 is reached twice, by name and through ".", and is listed both times.
  auto result = chanlog_run({"ls", "--csv", "missing", "fifo", "d00002", "."}, dir.path());
  EXPECT_EQ(result.exit_status, 1);
  // The messages follow the sorted order, fifo before missing, not the order of the arguments.
  EXPECT_EQ(result.err,
            "chanlog ls: fifo is not a regular file\n"
            "chanlog ls: Couldn't open missing file for read: No such file or directory\n");
  // Named files first, in run order, then the directory.
  auto rows = csv_rows(result.out);
  // The header line, three named files and one from the directory. The rows are indexed next, so a
  // wrong count has to end the test here.
  ASSERT_EQ(rows.size(), 5u) << result.out;
  EXPECT_EQ(rows[1][0], "d00002");
  EXPECT_EQ(rows[2][0], "fifo");
  EXPECT_EQ(rows[3][0], "missing");
  EXPECT_EQ(rows[4][0], "d00002");
}

TEST(Ls, FilesThatCannotBeReadAreBrokenWhenNamedLikeRuns) {
  // Root reads files whatever their mode bits say, so the program has to run as another user for
  // mode 0 to refuse it anything.
  auto prefix = test_support::unprivileged_prefix();
  if (!prefix) GTEST_SKIP() << "no unprivileged user to run as";
  scratch_dir dir;
  for (const char* name : {"d00001", "secret", "d00002"}) write_file(dir / name, example);
  ::chmod((dir / "d00001").c_str(), 0);
  ::chmod((dir / "secret").c_str(), 0);
  std::filesystem::create_directory(dir / "closed");
  ::chmod((dir / "closed").c_str(), 0);
  std::vector<std::string> argv = *prefix;
  // The prefix comes first in the command, and the program with its arguments follows it.
  argv.insert(argv.end(), {tool_test::program, "ls", ".", "closed"});
  auto result = test_support::run(argv, {.cwd = dir.path(), .extra_env = {}, .input = {}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "chanlog ls: Couldn't open d00001 file for read: Permission denied\n"
            "chanlog ls: Couldn't read directory closed: Permission denied\n");
  // An unreadable file whose name is not a run's could be anything, so it is passed over in
  // silence, while d00001 is reported.
  EXPECT_TRUE(result.out.find("secret") == std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nd00002  "), std::string::npos) << result.out;
}

TEST(Ls, RunsComeInNumberOrderThenTheOtherNames) {
  scratch_dir dir;
  // Runs go by value, so d99999 comes before d100000, which plain text order would reverse. d00042
  // and d0042 share a number and d00042 goes first. The other names follow in byte order, capitals
  // before small letters; the x at the end of d00003x makes it one of them.
  const std::vector<std::string> in_order = {"d-0001", "d00002",  "d00010",  "d00042",
                                             "d0042",  "d99999",  "d100000", "B",
                                             "alpha",  "d00003x", "dx"};
  for (const auto& name : in_order) write_file(dir / name, example);
  auto result = chanlog_run({"ls", "--json"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(paths_of(result.out), in_order);
  // Named files sort the same way, by their names.
  auto named =
      chanlog_run({"ls", "--json", "./d99999", "d00010", "./d100000", "alpha"}, dir.path());
  // Only the last part of a path counts for the order. Sorted as whole paths, both names with "./"
  // would come before d00010.
  EXPECT_EQ(paths_of(named.out),
            (std::vector<std::string>{"d00010", "./d99999", "./d100000", "alpha"}));
}

TEST(Ls, FiltersChooseByChannelsRateAndDuration) {
  scratch_dir dir;
  write_file(dir / "d00001", recording(1000, "1000.000000", {"force", "torque"}));  // 1 s
  write_file(dir / "d00002", recording(120, "1.000000", {"force"}));                // 120 s
  write_file(dir / "d00003", recording(441, "44.099998", {"x", "torque"}));         // 10 s
  write_file(dir / "d00004", recording(0, "0.000000", {"force"}));                  // no duration
  write_file(dir / "d00005", recording(10, "1000.000000", {"forces", "Force"}));    // 0.01 s
  // The text takes 34 bytes, so 6 of the 4000 sample bytes are left.
  write_file(dir / "d00006", recording(1000, "1000.000000", {"force"}).substr(0, 40));  // broken
  struct filter_case {
    std::vector<std::string> options;
    std::vector<std::string> listed;  // d00006, broken, is always listed
  };
  // Repeated --channel options must all be met by one file, and names match exactly, so neither
  // "forces" nor "Force" answers to "force". Both duration limits include their own value: d00001
  // lasts exactly 1 s and passes 1 to 1. d00004, at rate 0, fails any duration limit, even a
  // minimum of 0.
  const filter_case cases[] = {
      {{}, {"d00001", "d00002", "d00003", "d00004", "d00005", "d00006"}},
      {{"--channel", "force"}, {"d00001", "d00002", "d00004", "d00006"}},
      {{"--channel", "force", "--channel", "torque"}, {"d00001", "d00006"}},
      {{"--channel", "torque", "--channel", "x", "--channel", "force"}, {"d00006"}},
      {{"--rate", "1000"}, {"d00001", "d00005", "d00006"}},
      {{"--rate", "1e3", "--channel", "force"}, {"d00001", "d00006"}},
      {{"--rate", "44.1"}, {"d00003", "d00006"}},  // the float nearest, as the file holds it
      {{"--rate", "44"}, {"d00006"}},
      {{"--min-duration", "10"}, {"d00002", "d00003", "d00006"}},
      // 441 points at the float nearest 44.1 last a little longer than 10 s.
      {{"--max-duration", "10"}, {"d00001", "d00005", "d00006"}},
      {{"--max-duration", "10.000001"}, {"d00001", "d00003", "d00005", "d00006"}},
      {{"--min-duration", "1", "--max-duration", "1"}, {"d00001", "d00006"}},
      {{"--min-duration", "0"}, {"d00001", "d00002", "d00003", "d00005", "d00006"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args = {"ls", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto result = chanlog_run(args, dir.path());
    // The broken d00006 passes every filter, so the status is 1 in each case.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(paths_of(result.out), c.listed);
  }
}

TEST(Ls, JsonAndCsvGiveWhatTheTextGives) {
  scratch_dir dir;
  // The comma and the quotes in these names have to be escaped in CSV, and the quotes in JSON too.
  write_file(dir / "d00001", recording(441, "44.099998", {"a,b", "say\"hi\"", "c"}));
  write_file(dir / "d00002", example.substr(0, 40));

  auto json = chanlog_run({"ls", "--json"}, dir.path());
  EXPECT_EQ(json.exit_status, 1);
  auto document = nlohmann::json::parse(json.out);
  ASSERT_EQ(document.size(), 2u);
  EXPECT_EQ(document[0]["path"], "d00001");
  EXPECT_EQ(document[0]["name"], "d00001");
  EXPECT_EQ(document[0]["points"], 441);
  EXPECT_EQ(document[0]["channels"], 3);
  EXPECT_EQ(document[0]["rate"], 44.1);  // the shortest text of the float
  // The rate is divided as the float it is, widened to double: about 10.00000035 s, where 441 /
  // 44.1 would give 10.
  EXPECT_DOUBLE_EQ(document[0]["duration"].get<double>(), 441 / double(44.1f));
  EXPECT_EQ(document[0]["size"], read_file(dir / "d00001").size());
  EXPECT_EQ(document[0]["channel_list"][1],
            (nlohmann::json{{"index", 1}, {"name", "say\"hi\""}, {"unit", "V"}}));
  // Whole objects are compared, so a broken file must have these three keys and no figures, not
  // even as nulls.
  EXPECT_EQ(document[1], (nlohmann::json{{"path", "d00002"},
                                         {"name", "d00002"},
                                         {"error", "Sample block too short reading d00002"}}));

  auto csv = chanlog_run({"ls", "--csv"}, dir.path());
  EXPECT_EQ(csv.exit_status, 1);
  auto rows = csv_rows(csv.out);
  ASSERT_EQ(rows.size(), 3u) << csv.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"path", "name", "points", "channels", "rate",
                                               "duration", "size", "channel_names", "error"}));
  // The duration is set against itself here, since its exact text is not fixed; its value is
  // compared with the JSON one below.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"d00001", "d00001", "441", "3", "44.1", rows[1][5],
                                               document[0]["size"].dump(), "a,b say\"hi\" c", ""}));
  // The fields without a value stay as empty ones, which keeps the error in its column.
  EXPECT_EQ(rows[2], (std::vector<std::string>{"d00002", "d00002", "", "", "", "", "", "",
                                               "Sample block too short reading d00002"}));
  EXPECT_EQ(std::stod(rows[1][5]), document[0]["duration"].get<double>());
}

TEST(Ls, ChannelNamesAreShortenedToTheWidthOfTheLine) {
  scratch_dir dir;
  std::vector<std::string> names;
  // These names make over 9000 bytes of channel lines.
  for (int c = 0; c < 300; ++c) names.push_back("channel_with_a_long_name_" + std::to_string(c));
  // More text than the first read of a file takes: the rest is read on.
  write_file(dir / "d00001", recording(2, "1000.000000", names));
  write_file(dir / "d00002", recording(2, "1000.000000", {"a", "b", "c"}));
  auto wide = chanlog_run({"ls"}, dir.path());
  EXPECT_EQ(wide.exit_status, 0) << wide.err;
  EXPECT_NE(wide.out.find("channel_with_a_long_name_0 "), std::string::npos);
  EXPECT_NE(wide.out.find(" channel_with_a_long_name_299\n"), std::string::npos);

  // The width is set through COLUMNS, as the output does not go to a terminal.
  auto narrow = test_support::run({tool_test::program, "ls"},
                                  {.cwd = dir.path(), .extra_env = {"COLUMNS=120"}, .input = {}});
  // The figures take 61 of the 120 columns. One name of 26 and " (+299 more)" bring the line to
  // 99; a second name would bring it to 126, so it is left out. The three short names fit whole.
  EXPECT_EQ(narrow.out,
            "name    points  channels  rate [Hz]  duration [s]  size [B]  channel names\n"
            "d00001       2       300       1000         0.002     " +
                std::to_string(recording(2, "1000.000000", names).size()) +
                "  channel_with_a_long_name_0 (+299 more)\n"
                "d00002       2         3       1000         0.002        56  a b c\n");
}

TEST(Ls, RefusesWhatIsNoFilter) {
  // Each case gives the arguments, the exit status and the message. 1e39 is a fine double, but the
  // largest float is about 3.4e38.
  const tool_test::refusal cases[] = {
      {{"ls", "--rate", "fast"}, 2, "--rate: Not a rate (a number): fast"},
      {{"ls", "--rate", "inf"}, 2, "--rate: Not a rate (a number): inf"},
      {{"ls", "--rate", "1e39"}, 2, "--rate: Not a rate (a number): 1e39"},  // beyond a float
      {{"ls", "--min-duration", "-1"}, 2, "--min-duration: Not a duration (a number, 0 or more)"},
      {{"ls", "--max-duration", "1s"}, 2, "--max-duration: Not a duration"},
      {{"ls", "--min-duration", "2", "--max-duration", "1"},
       2,
       "--min-duration 2 is above --max-duration 1"},
      {{"ls", "--json", "--csv"}, 2, "--json excludes --csv"},
      {{"ls", "-"}, 2, "ls lists files and directories; standard input (-) is neither"},
  };
  // The directory is empty, so no file in it can be the cause of a refusal.
  scratch_dir dir;
  for (const auto& c : cases) tool_test::expect_refused(c, dir.path());
}

TEST(Ls, TenThousandRunsAreListed) {
  scratch_dir dir;
  constexpr int runs = 10000;
  // Written from the last run to the first, so a listing in order of creation would fail the check
  // below.
  for (int i = runs - 1; i >= 0; --i) write_file(dir / chanlog::run_name(i), example);
  write_file(dir / "notes.txt", "not a recording\n");
  auto result = chanlog_run({"ls", "--csv"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  auto rows = csv_rows(result.out);
  ASSERT_EQ(rows.size(), std::size_t(runs) + 1);
  for (int i = 0; i < runs; ++i) {
    // Row 0 is the header, so run i is in row i + 1. ASSERT stops at the first wrong row instead
    // of reporting thousands.
    ASSERT_EQ(rows[std::size_t(i) + 1][0], chanlog::run_name(i));
    ASSERT_EQ(rows[std::size_t(i) + 1][6], "57");
  }

  // Written as it goes, the listing fails where standard output does, not as the directory.
  auto full =
      test_support::run({"/bin/sh", "-c", "exec \"$0\" ls --csv >/dev/full", tool_test::program},
                        {.cwd = dir.path(), .extra_env = {}, .input = {}});
  // 255 sets a failed run apart from status 1, a finished listing with broken files in it, and
  // from 2, a refused command line.
  EXPECT_EQ(full.exit_status, 255);
  EXPECT_EQ(full.err, "chanlog ls: Couldn't write standard output: No space left on device\n");
}

}  // namespace
