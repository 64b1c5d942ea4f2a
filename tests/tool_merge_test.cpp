// chanlog merge against merge-chanlog: the same inputs in two fresh directories must give the same
// listing, the same messages, the same exit status and the same files, a few cases of each kind
// (tests/merge_test.cpp holds the merge's own tables); and standard input as "-".
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "merge_fixture.h"
#include "support.h"
#include "tool_program.h"

namespace {

using merge_fixture::expected_merge;
using merge_fixture::make_recording;
using merge_fixture::recording;
using test_support::read_file;
using test_support::run_result;
using test_support::scratch_dir;
using test_support::write_file;

const recording positions = make_recording({"x m", "y m", "z m"}, 100, "500.000000", 17);
const recording forces = make_recording({"force N", "torque N*m"}, 100, "500.000000", 41);

struct merge_case {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> files = {};  // besides d00017, d00041 and the counter
  bool full_stdout = false;                       // standard output is /dev/full
  std::string reason = "";  // what the program adds to the line of a failed system call
  // Where the two say it differently: merge-chanlog's line, kept for those who read it, and the
  // program's, which names the files as cat does.
  std::string classic = "";
  std::string ours = "";
};

// The line merge-chanlog prints, as the chanlog program prints it: after its name, and with the
// system's reason in place of the full stop where a system call failed.
std::string as_the_program_says(std::string line, const std::string& reason) {
  if (line.empty()) return line;
  line.pop_back();  // the newline
  if (!reason.empty()) {
    if (line.ends_with('.')) line.pop_back();
    line += ": " + reason;
  }
  return "chanlog merge: " + line + "\n";
}

struct outcome {
  run_result result;
  std::map<std::string, std::string> files;  // every file left in the directory
};

outcome run_in_fresh_directory(const std::vector<std::string>& command, const merge_case& c) {
  scratch_dir dir;
  write_file(dir / "d00017", positions.bytes());
  write_file(dir / "d00041", forces.bytes());
  write_file(dir / "last_data", "42\n");
  for (const auto& [name, bytes] : c.files) write_file(dir / name, bytes);
  std::vector<std::string> argv = command;
  if (c.full_stdout) argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"});
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  outcome o{test_support::run(argv, {.cwd = dir.path(), .extra_env = {}, .input = {}}), {}};
  for (const auto& name : dir.entries()) o.files[name] = read_file(dir / name);
  return o;
}

TEST(Merge, DoesWhatMergeChanlogDoes) {
  const merge_case cases[] = {
      {"TwoInputs", {"d00017", "d00041"}},
      {"SecondInputIsTheLatestRun", {"d00017"}},
      {"FrequencyMismatch",
       {"d00017", "slow"},
       {{"slow", make_recording({"p Pa"}, 100, "250.000000", 3).bytes()}},
       false,
       "",
       "Frequency mismatch: 500 250\n",
       "Rate differs: 500 samples/second in d00017, 250 in slow\n"},
      {"PointsMismatch",
       {"d00017", "short"},
       {{"short", make_recording({"p Pa"}, 99, "500.000000", 5).bytes()}},
       false,
       "",
       "n_points mismatch: 100 99\n",
       "Point count differs: 100 in d00017, 99 in short\n"},
      {"BothMismatch",
       {"d00017", "other"},
       {{"other", make_recording({"p Pa"}, 99, "1.000000", 5).bytes()}},
       false,
       "",
       "Frequency mismatch: 500 1\n",
       "Rate differs: 500 samples/second in d00017, 1 in other\n"},
      {"InputMissing", {"d00099", "d00041"}, {}, false, "No such file or directory"},
      {"ShortSampleBlock",
       {"d00041", "cut"},
       {{"cut", positions.bytes().substr(0, positions.bytes().size() - 1)}}},
      {"RunFileExists", {"d00017", "d00041"}, {{"d00042", "an older run"}}},
      {"StandardOutputCannotBeWritten", {"d00017", "d00041"}, {}, true, "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcome original = run_in_fresh_directory({MERGE_CHANLOG}, c);
    outcome ours = run_in_fresh_directory({tool_test::program, "merge"}, c);
    EXPECT_EQ(ours.result.exit_status, original.result.exit_status);
    EXPECT_EQ(ours.result.out, original.result.out);
    if (c.classic.empty()) {
      EXPECT_EQ(ours.result.err, as_the_program_says(original.result.err, c.reason));
    } else {
      EXPECT_EQ(original.result.err, c.classic);
      EXPECT_EQ(ours.result.err, "chanlog merge: " + c.ours);
    }
    EXPECT_TRUE(ours.files == original.files);
  }
}

TEST(Merge, TakesStandardInputAsDash) {
  scratch_dir dir;
  write_file(dir / "d00041", forces.bytes());
  write_file(dir / "last_data", "42\n");
  auto result = tool_test::chanlog_run({"merge", "-", "d00041"}, dir.path(), positions.bytes());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Reading: -\n100 points, 3 channels in sample,"))
      << result.out;
  EXPECT_TRUE(read_file(dir / "d00042") == expected_merge(positions, forces));
  EXPECT_EQ(read_file(dir / "last_data"), "43\n");
}

}  // namespace
