// chanlog info, and what every subcommand of the chanlog program shares: its exit statuses,
// --help, --version and refused command lines, run as the real program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "chanlog/version.h"
#include "support.h"
#include "tool_program.h"

namespace {

using test_support::run;
using test_support::scratch_dir;
using test_support::write_file;

using tool_test::chanlog_run;
using tool_test::program;

TEST(Info, ShowsTheTextPartOfEachFile) {
  scratch_dir dir;
  write_file(dir / "example", test_support::example_bytes());
  auto result = chanlog_run({"info", "example", "-"}, dir.path(), test_support::example_bytes());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "example: 3 points, 2 channels, 100 samples/second, 0.03 seconds, 57 bytes\n"
            "  0  pos  m\n"
            "  1  vel  m/s\n"
            "\n"
            "-: 3 points, 2 channels, 100 samples/second, 0.03 seconds, size unknown\n"
            "  0  pos  m\n"
            "  1  vel  m/s\n");
}

TEST(Info, BrokenFilesAreNamedAndTheRestStillShown) {
  scratch_dir dir;
  write_file(dir / "good", test_support::example_bytes());
  write_file(dir / "cut", test_support::example_bytes().substr(0, 40));
  auto result = chanlog_run({"info", "cut", "missing", "good"}, dir.path());
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err,
            "Sample block too short reading cut\nCouldn't open missing file for read.\n");
  EXPECT_TRUE(result.out.starts_with("good: 3 points")) << result.out;

  auto json = chanlog_run({"info", "--json", "good", "cut"}, dir.path());
  EXPECT_EQ(json.exit_status, 255);
  auto document = nlohmann::json::parse(json.out);
  ASSERT_EQ(document.size(), 2u);
  EXPECT_EQ(document[0]["path"], "good");
  EXPECT_EQ(document[0]["points"], 3);
  EXPECT_EQ(document[0]["channels"], 2);
  EXPECT_EQ(document[0]["rate"], 100.0);
  EXPECT_EQ(document[0]["duration"], 0.03);
  EXPECT_EQ(document[0]["size"], 57);
  EXPECT_EQ(document[0]["channel_list"][1],
            (nlohmann::json{{"index", 1}, {"name", "vel"}, {"unit", "m/s"}}));
  EXPECT_EQ(document[1]["error"], "Sample block too short reading cut");
}

TEST(Program, CommandLinesThatAreRefusedExitWithStatus2AndAHint) {
  struct refused {
    std::vector<std::string> args;
    std::string hint;
  };
  const refused cases[] = {
      {{}, "Run 'chanlog --help' for more information.\n"},
      {{"frobnicate"}, "Run 'chanlog --help' for more information.\n"},
      {{"info"}, "Run 'chanlog info --help' for more information.\n"},
      {{"info", "--bogus", "file"}, "Run 'chanlog info --help' for more information.\n"},
      {{"stats", "-x", "file"}, "Run 'chanlog stats --help' for more information.\n"},
      {{"cut", "--bogus", "file"}, "Run 'chanlog cut --help' for more information.\n"},
      {{"cat", "--bogus", "file"}, "Run 'chanlog cat --help' for more information.\n"},
      {{"merge", "--bogus", "file"}, "Run 'chanlog merge --help' for more information.\n"},
      {{"cmp", "--bogus", "a", "b"}, "Run 'chanlog cmp --help' for more information.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = chanlog_run(c.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("chanlog: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with(c.hint)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
  }
}

TEST(Program, HelpAndVersion) {
  auto version = chanlog_run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, std::string("chanlog ") + CHANLOG_VERSION + "\n");
  for (auto args : {std::vector<std::string>{"--help"},
                    {"info", "--help"},
                    {"stats", "--help"},
                    {"cut", "--help"},
                    {"cat", "--help"},
                    {"merge", "--help"},
                    {"cmp", "--help"}}) {
    auto help = chanlog_run(args);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("Usage: chanlog"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

TEST(Program, DoubleDashEndsTheOptions) {
  scratch_dir dir;
  write_file(dir / "--json", test_support::example_bytes());
  auto result = chanlog_run({"info", "--", "--json"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("--json: 3 points")) << result.out;
}

TEST(Program, StandardInputNamedTwiceIsRefusedBeforeAnythingIsRead) {
  const std::vector<std::string> cases[] = {
      {"info", "-", "-"},          {"stats", "--json", "-", "-"}, {"merge", "-", "-"},
      {"cat", "-", "-", "-o", "-"}, {"cmp", "-", "-"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    scratch_dir dir;
    write_file(dir / "last_data", "42\n");
    auto result = chanlog_run(args, dir.path(), test_support::example_bytes());
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "Standard input (-) is named more than once\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(test_support::read_file(dir / "last_data"), "42\n");
  }
}

TEST(Program, ReportThatCannotBeWrittenIsAFailure) {
  auto result = run({"/bin/sh", "-c", "exec \"$0\" info \"$1\" >/dev/full", program,
                     std::string(EXAMPLES_DIR) + "/d00017"});
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "Couldn't write standard output.\n");
}

}  // namespace
