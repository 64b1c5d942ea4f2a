// chanlog info, run as the real program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support.h"
#include "tool_program.h"

namespace {

using test_support::scratch_dir;
using test_support::write_file;

using tool_test::chanlog_run;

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
            "chanlog info: Sample block too short reading cut\n"
            "chanlog info: Couldn't open missing file for read: No such file or directory\n");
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

}  // namespace
