// merge-chanlog end to end, each case in a fresh directory, and the streaming merge in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "chanlog/chanlog.h"
#include "chanlog/error.h"
#include "chanlog/merging.h"
#include "chanlog/version.h"
#include "faulty_file_system.h"
#include "merge_fixture.h"
#include "support.h"

namespace {

using merge_fixture::expected_merge;
using merge_fixture::make_recording;
using merge_fixture::recording;
using test_support::give_to_unprivileged;
using test_support::read_file;
using test_support::run;
using test_support::run_result;
using test_support::scratch_dir;
using test_support::write_file;

const std::string merge_program = MERGE_CHANLOG;

// The recordings of the typical run: three positions and two forces, 100 points at 500/s.
const recording positions = make_recording({"x m", "y m", "z m"}, 100, "500.000000", 17);
const recording forces = make_recording({"force N", "torque N*m"}, 100, "500.000000", 41);

const std::string typical_listing =
    "Reading: d00017\n"
    "100 points, 3 channels in sample, 300 numbers total, 500 samples/second.\n"
    "0: x m\n"
    "1: y m\n"
    "2: z m\n"
    "Reading: d00041\n"
    "100 points, 2 channels in sample, 200 numbers total, 500 samples/second.\n"
    "0: force N\n"
    "1: torque N*m\n";

run_result run_merge(const scratch_dir& dir, const std::vector<std::string>& args,
                     bool unprivileged = false) {
  std::vector<std::string> argv;
  if (unprivileged) {
    auto prefix = test_support::unprivileged_prefix();
    if (!prefix) throw std::runtime_error("no way to run a program as an unprivileged user");
    argv = *prefix;
  }
  argv.push_back(merge_program);
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::run_options options;
  options.cwd = dir.path();
  return run(argv, options);
}

// What each entry of the directory holds (a symbolic link by its target), counter file aside.
std::map<std::string, std::string> contents(const scratch_dir& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> contents;
  for (const auto& name : dir.entries()) {
    if (name == "last_data") continue;
    std::string path = dir / name;
    if (fs::is_symlink(path)) {
      contents[name] = "-> " + fs::read_symlink(path).string();
    } else {
      fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);
      contents[name] = read_file(path);
    }
  }
  return contents;
}

std::optional<std::string> counter(const scratch_dir& dir) {
  if (!test_support::exists(dir / "last_data")) return std::nullopt;
  std::filesystem::permissions(dir / "last_data", std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::add);
  return read_file(dir / "last_data");
}

void change_mode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed: " + path);
}

TEST(Merge, TypicalRunJoinsTheChannelsIntoTheNextRun) {
  scratch_dir dir;
  write_file(dir / "d00017", positions.bytes());
  write_file(dir / "d00041", forces.bytes());
  write_file(dir / "last_data", "42\n");

  auto result = run_merge(dir, {"d00017"});

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, typical_listing);
  std::string written = read_file(dir / "d00042");
  EXPECT_TRUE(written.starts_with("500 5 100 500.000000\nx m\ny m\nz m\nforce N\ntorque N*m\n\n\n"))
      << written.substr(0, 80);
  EXPECT_EQ(written, expected_merge(positions, forces));
  EXPECT_EQ(counter(dir), "43\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d00017", "d00041", "d00042", "last_data"}));
}

// A merge that is refused: one line on standard error, status 255, no data file written or
// changed, and the counter advanced only once the inputs have been read and sized.
struct refusal {
  std::string name;
  std::map<std::string, std::string> files = {};  // besides d00017 and d00041
  std::optional<std::string> counter_before = "42\n";
  std::vector<std::string> args;
  std::string err;
  std::optional<std::string> counter_after;
  bool unprivileged = false;
  std::function<void(const scratch_dir&)> prepare = {};  // after the files are written
};

void PrintTo(const refusal& r, std::ostream* out) {
  *out << r.name;
}

std::vector<refusal> refusals() {
  const recording slow = make_recording({"p Pa"}, 100, "250.000000", 3);
  const recording short_and_slow = make_recording({"p Pa"}, 99, "250.000000", 4);
  const recording shorter = make_recording({"p Pa"}, 99, "500.000000", 5);
  const recording nearly_500 = make_recording({"p Pa"}, 100, "500.0001", 6);
  const recording no_rate = make_recording({"p Pa"}, 100, "nan", 7);
  const std::string truncated = positions.bytes().substr(0, positions.bytes().size() - 1);
  return {
      {.name = "NoArgument",
       .args = {},
       .err = "Need at least one argument: " + merge_program + " d01703\n",
       .counter_after = "42\n"},
      {.name = "FirstInputMissing",
       .args = {"d00099", "d00041"},
       .err = "Couldn't open d00099 file for read.\n",
       .counter_after = "42\n"},
      {.name = "DefaultSecondInputMissing",
       .counter_before = "7\n",
       .args = {"d00017"},
       .err = "Couldn't open d00006 file for read.\n",
       .counter_after = "7\n"},
      {.name = "HeaderError",
       .files = {{"broken", "300 3 many 500.000000\n"}},
       .args = {"d00017", "broken"},
       .err = "Header error reading broken\n",
       .counter_after = "42\n"},
      // Found while the first input is read, before the second is even opened.
      {.name = "ShortSampleBlockInRegularFile",
       .files = {{"cut", truncated}},
       .args = {"cut", "d00099"},
       .err = "Sample block too short reading cut\n",
       .counter_after = "42\n"},
      // Neither input holds a sample, but 2 x 2^30 values do not fit the record.
      {.name = "MergedSizeBeyond32Bits",
       .files = {{"long", "0 0 1073741824 500.000000\n\n\n"},
                 {"wide", "0 2 0 500.000000\na V\nb V\n\n\n"}},
       .args = {"long", "wide"},
       .err = "malloc_chanlog_data: Can't make a record of 2 channels and 1073741824 points\n",
       .counter_after = "42\n"},
      {.name = "FrequencyMismatch",
       .files = {{"slow", slow.bytes()}},
       .args = {"d00017", "slow"},
       .err = "Frequency mismatch: 500 250\n",
       .counter_after = "43\n"},
      {.name = "FrequenciesDifferBeyondTheSixthDigit",
       .files = {{"near", nearly_500.bytes()}},
       .args = {"d00017", "near"},
       .err = "Frequency mismatch: 500 500\n",
       .counter_after = "43\n"},
      {.name = "NanFrequencyEvenWithItself",
       .files = {{"nan", no_rate.bytes()}},
       .args = {"nan", "nan"},
       .err = "Frequency mismatch: nan nan\n",
       .counter_after = "43\n"},
      {.name = "PointsMismatch",
       .files = {{"shorter", shorter.bytes()}},
       .args = {"d00017", "shorter"},
       .err = "n_points mismatch: 100 99\n",
       .counter_after = "43\n"},
      {.name = "FrequencyAndPointsMismatch",
       .files = {{"both", short_and_slow.bytes()}},
       .args = {"d00017", "both"},
       .err = "Frequency mismatch: 500 250\n",
       .counter_after = "43\n"},
      // The counter was set back: the next run name is taken by an older run.
      {.name = "RunFileExists",
       .files = {{"d00042", forces.bytes()}},
       .args = {"d00017", "d00041"},
       .err = "Run file d00042 already exists.\n",
       .counter_after = "43\n"},
      {.name = "OutputDirectoryNotWritable",
       .args = {"d00017", "d00041"},
       .err = "Couldn't open d00042 file for write.\n",
       .counter_after = "43\n",
       .unprivileged = true,
       .prepare =
           [](const scratch_dir& dir) {
             give_to_unprivileged(dir / "last_data");
             change_mode(dir / "last_data", 0666);
             change_mode(dir.path(), 0555);
           }},
      // The one run file that may be replaced is an input, but this one is read-only.
      {.name = "ReadOnlyInputAsOutput",
       .files = {{"d00000", forces.bytes()}},
       .counter_before = std::nullopt,
       .args = {"d00017"},
       .err = "Couldn't open d00000 file for write.\n",
       .counter_after = "1\n",
       .unprivileged = true,
       .prepare =
           [](const scratch_dir& dir) {
             give_to_unprivileged(dir.path());
             change_mode(dir / "d00000", 0444);
           }},
      {.name = "CounterNotWritable",
       .args = {"d00017", "d00041"},
       .err = "Couldn't open last_data file for write.\n",
       .counter_after = "42\n",
       .unprivileged = true,
       .prepare = [](const scratch_dir& dir) { change_mode(dir / "last_data", 0444); }},
      {.name = "CounterNotReadable",
       .args = {"d00017", "d00041"},
       .err = "Couldn't open last_data file for write.\n",
       .counter_after = "42\n",
       .unprivileged = true,
       .prepare =
           [](const scratch_dir& dir) {
             give_to_unprivileged(dir / "last_data");
             change_mode(dir / "last_data", 0200);
           }},
      {.name = "NoCounterInUnwritableDirectory",
       .counter_before = std::nullopt,
       .args = {"d00017", "d00041"},
       .err = "Couldn't open last_data file for write.\n",
       .counter_after = std::nullopt,
       .unprivileged = true,
       .prepare = [](const scratch_dir& dir) { change_mode(dir.path(), 0555); }},
  };
}

class MergeRefusal : public testing::TestWithParam<refusal> {};

TEST_P(MergeRefusal, PrintsOneLineExits255AndWritesNoDataFile) {
  const refusal& c = GetParam();
  scratch_dir dir;
  write_file(dir / "d00017", positions.bytes());
  write_file(dir / "d00041", forces.bytes());
  for (const auto& [name, bytes] : c.files) write_file(dir / name, bytes);
  if (c.counter_before) write_file(dir / "last_data", *c.counter_before);
  auto before = contents(dir);
  if (c.prepare) c.prepare(dir);

  auto result = run_merge(dir, c.args, c.unprivileged);

  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(counter(dir), c.counter_after);
  EXPECT_EQ(contents(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeRefusal, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<refusal>& info) {
                           return info.param.name;
                         });

// A merge that succeeds: the run file holds the expected bytes, and nothing else in the
// directory changes but the counter.
struct success {
  std::string name;
  std::map<std::string, std::string> files;
  std::optional<std::string> counter_before = "42\n";
  std::vector<std::string> args;
  std::string run;       // the file written
  std::string expected;  // its bytes
  std::string header;    // its header line, spelled out
  std::string counter_after;
  std::function<void(const scratch_dir&)> prepare = {};
  std::function<void(const std::string& run_path)> check_run = {};
};

void PrintTo(const success& s, std::ostream* out) {
  *out << s.name;
}

std::vector<success> successes() {
  const recording silent = make_recording({}, 100, "500.000000", 0);
  const recording below_zero = make_recording({"a V", "b V"}, 3, "-0.000000", 8);
  const recording zero = make_recording({"c V"}, 3, "0.000000", 9);
  const std::map<std::string, std::string> run_and_positions = {{"d00017", positions.bytes()},
                                                                {"d00000", forces.bytes()}};
  return {
      {.name = "SelfMergeDoublesTheChannelList",
       .files = {{"d00017", positions.bytes()}},
       .args = {"d00017", "d00017"},
       .run = "d00042",
       .expected = expected_merge(positions, positions),
       .header = "600 6 100 500.000000\n",
       .counter_after = "43\n",
       .check_run =
           [](const std::string& run_path) {
             auto record = read_chanlog(run_path);
             EXPECT_EQ(record->names, (std::vector<std::string>{"x", "y", "z", "x", "y", "z"}));
             EXPECT_EQ(find_channel("y", *record), 1);
           }},
      {.name = "FurtherArgumentsAreIgnored",
       .files = {{"d00017", positions.bytes()}, {"d00041", forces.bytes()}},
       .args = {"d00017", "d00041", "d00099"},
       .run = "d00042",
       .expected = expected_merge(positions, forces),
       .header = "500 5 100 500.000000\n",
       .counter_after = "43\n"},
      {.name = "InputsWithoutChannels",
       .files = {{"e1", silent.bytes()}, {"e2", silent.bytes()}},
       .args = {"e1", "e2"},
       .run = "d00042",
       .expected = "0 0 100 500.000000\n\n\n",
       .header = "0 0 100 500.000000\n",
       .counter_after = "43\n"},
      {.name = "OneInputWithoutChannels",
       .files = {{"d00041", forces.bytes()}, {"e", silent.bytes()}},
       .args = {"e", "d00041"},
       .run = "d00042",
       .expected = expected_merge(silent, forces),
       .header = "200 2 100 500.000000\n",
       .counter_after = "43\n"},
      // -0 and 0 match; the first input's rate is kept bit for bit.
      {.name = "NegativeZeroMatchesZero",
       .files = {{"neg", below_zero.bytes()}, {"pos", zero.bytes()}},
       .args = {"neg", "pos"},
       .run = "d00042",
       .expected = expected_merge(below_zero, zero),
       .header = "9 3 3 -0.000000\n",
       .counter_after = "43\n"},
      // Without a counter the most recent run is d00000, which is also the next run name: it is
      // replaced by the merge of FILE1 with its own old content.
      {.name = "OneArgumentWithoutCounter",
       .files = run_and_positions,
       .counter_before = std::nullopt,
       .args = {"d00017"},
       .run = "d00000",
       .expected = expected_merge(positions, forces),
       .header = "500 5 100 500.000000\n",
       .counter_after = "1\n"},
      {.name = "InputAsOutputThroughAnotherPath",
       .files = run_and_positions,
       .counter_before = std::nullopt,
       .args = {"d00017", "./d00000"},
       .run = "d00000",
       .expected = expected_merge(positions, forces),
       .header = "500 5 100 500.000000\n",
       .counter_after = "1\n"},
      {.name = "InputAsOutputThroughSymbolicLink",
       .files = run_and_positions,
       .counter_before = std::nullopt,
       .args = {"d00017", "latest"},
       .run = "d00000",
       .expected = expected_merge(positions, forces),
       .header = "500 5 100 500.000000\n",
       .counter_after = "1\n",
       .prepare =
           [](const scratch_dir& dir) {
             std::filesystem::create_symlink("d00000", dir / "latest");
           }},
      // The other name keeps the old content: the run file is replaced, not written over.
      {.name = "InputAsOutputThroughHardLink",
       .files = run_and_positions,
       .counter_before = std::nullopt,
       .args = {"copy", "d00017"},
       .run = "d00000",
       .expected = expected_merge(forces, positions),
       .header = "500 5 100 500.000000\nforce N\n",
       .counter_after = "1\n",
       .prepare =
           [](const scratch_dir& dir) {
             std::filesystem::create_hard_link(dir / "d00000", dir / "copy");
           }},
      {.name = "FirstInputIsTheRunItself",
       .files = {{"d00017", positions.bytes()}, {"d00042", forces.bytes()}},
       .args = {"d00042", "d00017"},
       .run = "d00042",
       .expected = expected_merge(forces, positions),
       .header = "500 5 100 500.000000\nforce N\n",
       .counter_after = "43\n"},
  };
}

class MergeSuccess : public testing::TestWithParam<success> {};

TEST_P(MergeSuccess, WritesTheRunAndLeavesEverythingElse) {
  const success& c = GetParam();
  scratch_dir dir;
  for (const auto& [name, bytes] : c.files) write_file(dir / name, bytes);
  if (c.counter_before) write_file(dir / "last_data", *c.counter_before);
  if (c.prepare) c.prepare(dir);
  auto before = contents(dir);

  auto result = run_merge(dir, c.args);

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  std::string written = read_file(dir / c.run);
  EXPECT_TRUE(written.starts_with(c.header)) << written.substr(0, 80);
  EXPECT_EQ(written, c.expected);
  EXPECT_EQ(counter(dir), c.counter_after);
  auto after = contents(dir);
  before.erase(c.run);
  after.erase(c.run);
  EXPECT_EQ(after, before);
  if (c.check_run) c.check_run(dir / c.run);
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeSuccess, testing::ValuesIn(successes()),
                         [](const testing::TestParamInfo<success>& info) {
                           return info.param.name;
                         });

TEST(Merge, StandardOutputThatCannotBeWrittenFailsBeforeTheRunIsNamed) {
  scratch_dir dir;
  write_file(dir / "d00017", positions.bytes());
  write_file(dir / "d00041", forces.bytes());
  write_file(dir / "last_data", "42\n");
  test_support::run_options options;
  options.cwd = dir.path();

  auto result =
      run({"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", merge_program, "d00017", "d00041"},
          options);

  EXPECT_EQ(result.err, "Couldn't write standard output.\n");
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(counter(dir), "42\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d00017", "d00041", "last_data"}));
}

// Lists of many channels are read a buffer at a time and listed in pieces of many lines: the
// same listing, line for line, whatever way the lines are written and wherever the buffers
// end, and a failure deep in the list still shows every line read before it.
TEST(Merge, ManyChannelsAreListedLineForLine) {
  constexpr int n = 20000;
  std::vector<std::string> as_written, as_merged;
  std::string listed =
      "Reading: many\n3 points, 20000 channels in sample, 60000 numbers total, "
      "500 samples/second.\n";
  for (int i = 0; i < n; ++i) {
    std::string name = "c" + std::to_string(i);
    // Now and then a line that is not written the writer's way.
    if (i % 997 == 1)
      as_written.push_back(name + "\t V");
    else if (i % 1499 == 2)
      as_written.push_back(name + "\n  V");
    else
      as_written.push_back(name + " V");
    as_merged.push_back(name + " V");
    listed += std::to_string(i) + ": " + name + " V\n";
  }
  const recording many = make_recording(as_written, 3, "500.000000", 11);
  recording normalized = many;
  normalized.channels = as_merged;
  const recording small = make_recording({"s V"}, 3, "500.000000", 12);
  // The same list cut short by a name one byte too long.
  std::vector<std::string> cut = as_written;
  cut[15000] = std::string(1000, 'n') + " V";
  const recording broken = make_recording(cut, 3, "500.000000", 13);
  const std::string listed_to_the_cut =
      "Reading: broken\n3 points, 20000 channels in sample, 60000 numbers total, "
      "500 samples/second.\n" +
      listed.substr(listed.find("0: c0"), listed.find("15000: c15000") - listed.find("0: c0"));

  scratch_dir dir;
  write_file(dir / "many", many.bytes());
  write_file(dir / "broken", broken.bytes());
  write_file(dir / "small", small.bytes());
  write_file(dir / "last_data", "42\n");
  auto merged = run_merge(dir, {"many", "small"});
  EXPECT_EQ(merged.exit_status, 0) << merged.err;
  EXPECT_TRUE(merged.out ==
              listed +
                  "Reading: small\n3 points, 1 channels in sample, 3 numbers total, 500 "
                  "samples/second.\n0: s V\n");
  EXPECT_TRUE(read_file(dir / "d00042") == expected_merge(normalized, small));

  auto refused = run_merge(dir, {"broken", "small"});
  EXPECT_EQ(refused.exit_status, 255);
  EXPECT_EQ(refused.err, "Header error reading broken\n");
  EXPECT_TRUE(refused.out == listed_to_the_cut) << refused.out.size();
  EXPECT_EQ(counter(dir), "43\n");
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"broken", "d00042", "last_data", "many", "small"}));
}

TEST(MergeCommandLine, HelpAndVersionAnswerWithoutTouchingTheDirectory) {
  struct option_case {
    std::vector<std::string> args;
    std::string out_start;
  };
  const option_case cases[] = {
      {{"-h"}, "Usage: merge-chanlog FILE1 [FILE2]\n"},
      {{"--help", "d00017"}, "Usage: merge-chanlog FILE1 [FILE2]\n"},
      {{"--version"}, "merge-chanlog " CHANLOG_VERSION "\n"},
  };
  scratch_dir dir;
  write_file(dir / "d00017", positions.bytes());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto result = run_merge(dir, c.args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with(c.out_start)) << result.out;
    if (c.args[0] == "--version") {
      EXPECT_EQ(result.out, c.out_start);
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"d00017"});
  }
}

TEST(MergeCommandLine, FileNamedLikeAnOptionIsReachedAsAPath) {
  scratch_dir dir;
  write_file(dir / "--help", positions.bytes());
  // Only the first argument can be an option.
  auto result = run_merge(dir, {"./--help", "--help"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Reading: ./--help\n")) << result.out;
  EXPECT_EQ(read_file(dir / "d00000"), expected_merge(positions, positions));
}

TEST(MergeStreaming, ShortSampleBlockInAPipeIsRefusedBeforeTheRunIsNamed) {
  // The size of a pipe is unknown, so its block is read to its end (into a temporary file) before
  // the number is taken and the rates compared: the shortage is what is reported, even where the
  // rates differ too, and no number is used up.
  const recording slow = make_recording({"p Pa"}, 100, "250.000000", 3);
  for (const recording* piped : {&positions, &slow}) {
    SCOPED_TRACE(piped->frequency);
    scratch_dir dir;
    write_file(dir / "d00041", forces.bytes());
    write_file(dir / "last_data", "42\n");
    std::string truncated = piped->bytes();
    truncated.resize(truncated.size() - 5);

    auto result = run({merge_program, "d00041", "/dev/stdin"},
                      {.cwd = dir.path(), .extra_env = {}, .input = truncated});

    EXPECT_EQ(result.err, "Sample block too short reading /dev/stdin\n");
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(counter(dir), "42\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d00041", "last_data"}));
  }
}

TEST(MergeStreaming, CompletePipeIsMergedLikeAFile) {
  scratch_dir dir;
  write_file(dir / "d00041", forces.bytes());
  write_file(dir / "last_data", "42\n");
  auto result = run({merge_program, "/dev/stdin", "d00041"},
                    {.cwd = dir.path(), .extra_env = {}, .input = positions.bytes()});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "d00042"), expected_merge(positions, forces));
}

// In-process from here: the merge library, driven with small budgets and failing system calls.
class MergeInProcess : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "d00017", positions.bytes());
    write_file(dir_ / "d00041", forces.bytes());
  }
  // Back to the inputs and a counter of 42.
  void reset() {
    for (const auto& name : dir_.entries())
      if (name != "d00017" && name != "d00041" && name != "a" && name != "b")
        std::filesystem::remove(dir_ / name);
    write_file(dir_ / "last_data", "42\n");
  }
  std::vector<std::string> entries() const { return dir_.entries(); }

  scratch_dir dir_;
  test_support::working_dir here_{dir_.path()};
};

TEST_F(MergeInProcess, EveryBufferBudgetWritesTheSameBytes) {
  // A merged row is 20 bytes and a block holds each row twice: 280 bytes give blocks of 7 rows
  // and a short last one, 40 and 64 one row per block; below 40 the rows are passed through in
  // pieces, which 5, 1 and even no budget at all cut inside a value. Three workers get helpers
  // wherever there are enough units for them.
  const std::size_t budgets[] = {chanlog::merge_buffer_bytes, 280, 64, 40, 39, 16, 5, 1, 0};
  const std::string expected = expected_merge(positions, forces);
  for (unsigned workers : {1u, 3u}) {
    for (std::size_t budget : budgets) {
      SCOPED_TRACE(std::to_string(budget) + " bytes, " + std::to_string(workers) + " workers");
      reset();
      std::string listing;
      chanlog::merge_recordings("d00017", "d00041",
                                {.listing = [&](std::string_view line) { listing += line; }},
                                chanlog::system_file_system(), budget, workers);
      EXPECT_EQ(listing, typical_listing);
      EXPECT_EQ(read_file("d00042"), expected);
      EXPECT_EQ(read_file("last_data"), "43\n");
    }
  }
}

std::vector<std::string> numbered_channels(int n, const std::string& prefix) {
  std::vector<std::string> list;
  for (int i = 0; i < n; ++i) list.push_back(prefix + std::to_string(i) + " V");
  return list;
}

TEST_F(MergeInProcess, EveryRowWidthWritesTheSameBytes) {
  // Halves of up to 64 bytes are copied by loops made for their width (exactly up to 12 bytes,
  // in whole 16-byte chunks that run past their end above), wider ones up to 256 bytes by a
  // general chunked loop, wider still by memcpy, and rows of 64 KiB and more are gathered by the
  // kernel from where they were read: odd widths, each fixed width and its neighbours, an empty
  // half and both sides of each limit, in blocks of 5 rows and a short last one.
  const std::pair<int, int> widths[] = {{1, 1},   {2, 3},  {3, 0},  {0, 3},       {4, 4},
                                        {5, 3},   {8, 8},  {12, 9}, {13, 16},     {17, 1},
                                        {64, 64}, {65, 1}, {3, 70}, {8000, 8400}, {16384, 0}};
  for (auto [a_channels, b_channels] : widths) {
    const recording a = make_recording(numbered_channels(a_channels, "a"), 37, "500.000000", 3);
    const recording b = make_recording(numbered_channels(b_channels, "b"), 37, "500.000000", 4);
    write_file(dir_ / "a", a.bytes());
    write_file(dir_ / "b", b.bytes());
    const std::string expected = expected_merge(a, b);
    for (unsigned workers : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(a_channels) + " + " + std::to_string(b_channels) + " channels, " +
                   std::to_string(workers) + " workers");
      reset();
      chanlog::merge_recordings("a", "b", {}, chanlog::system_file_system(),
                                2 * (a.row_bytes() + b.row_bytes()) * 5, workers);
      EXPECT_TRUE(read_file("d00042") == expected);
    }
  }
}

using test_support::faulty_file_system;

// How a merge is cut into units and by how many threads: each way makes its own system calls.
struct copy_setting {
  const char* what;
  const recording& first;
  const recording& second;
  std::size_t budget;
  unsigned workers;
};

// Two recordings of 8192 channels and 24 points: merged rows of 64 KiB, gathered, and writeback
// started on the way.
const recording wide_first = make_recording(numbered_channels(8192, "w"), 24, "500.000000", 5);
const recording wide_second = make_recording(numbered_channels(8192, "v"), 24, "500.000000", 6);

TEST_F(MergeInProcess, FailingSystemCallLeavesNeitherRunFileNorTemporary) {
  const std::set<std::string> messages = {"Couldn't open last_data file for write.",
                                          "Couldn't write last_data file.",
                                          "Couldn't read last_data file.",
                                          "Couldn't lock last_data file.",
                                          "Couldn't open d00042 file for write.",
                                          "Couldn't write d00042 file.",
                                          "Couldn't read a file.",
                                          "Couldn't read b file."};
  const copy_setting settings[] = {
      {"a row per unit, one thread", positions, forces, 64, 1},
      {"blocks of rows, helpers", positions, forces, 200, 3},
      {"pieces of rows, a helper", positions, forces, 16, 2},
      {"gathered rows, a helper", wide_first, wide_second, 2 * 65536, 2},
  };
  const std::vector<std::string> untouched = {"a", "b", "d00017", "d00041", "last_data"};
  for (const auto& setting : settings) {
    write_file(dir_ / "a", setting.first.bytes());
    write_file(dir_ / "b", setting.second.bytes());
    const std::string expected = expected_merge(setting.first, setting.second);
    for (bool without_tmpfile : {false, true}) {
      SCOPED_TRACE(std::string(setting.what) +
                   (without_tmpfile ? ", named temporary" : ", O_TMPFILE"));
      reset();
      faulty_file_system counting({.tmpfile_supported = !without_tmpfile});
      chanlog::merge_recordings("a", "b", {}, counting, setting.budget, setting.workers);
      int refused = 0;
      for (int k = 1; k <= counting.calls(); ++k) {
        SCOPED_TRACE(k);
        reset();
        faulty_file_system fs({.fail_at = k, .tmpfile_supported = !without_tmpfile});
        try {
          chanlog::merge_recordings("a", "b", {}, fs, setting.budget, setting.workers);
          EXPECT_TRUE(read_file("d00042") == expected);
        } catch (const chanlog::error& failure) {
          ++refused;
          EXPECT_TRUE(messages.contains(failure.what())) << failure.what();
          EXPECT_EQ(entries(), untouched);
        }
      }
      EXPECT_GT(refused, counting.calls() / 2);
    }
  }
}

// The merge in a child process with an alarm set, so that a hand-over that waits for ever ends
// the test instead of holding it up; the child's run file is checked here.
void merge_in_child(chanlog::file_system& fs, std::size_t budget, unsigned workers) {
  auto result = test_support::run_in_child([&] {
    ::alarm(10);
    try {
      chanlog::merge_recordings("d00017", "d00041", {}, fs, budget, workers);
    } catch (const chanlog::error& failure) {
      std::fprintf(stderr, "%s\n", failure.what());
      std::_Exit(1);
    }
  });
  ASSERT_EQ(result.exit_status, 0) << result.err << (result.signal ? " (killed by a signal)" : "");
}

// The writer writes the units in order while helpers fill slots ahead of it. A writer that
// lingers over each write leaves every helper waiting for a slot to come free, and a helper
// that refilled a slot before its unit was written would have that write take another unit's
// bytes; helpers that linger over their reads leave the writer waiting for units that are not
// ready yet.
TEST_F(MergeInProcess, SlowWriterOrSlowHelpersGetEveryUnitAsPrepared) {
  const std::string expected = expected_merge(positions, forces);
  struct slowed {
    const char* call;
    unsigned workers;
  };
  for (auto [call, workers] :
       {slowed{"pwrite", 2}, slowed{"pwrite", 4}, slowed{"pread", 2}, slowed{"pread", 4}}) {
    SCOPED_TRACE(std::string(call) + " slowed, " + std::to_string(workers) + " workers");
    reset();
    faulty_file_system fs({});
    fs.before(call, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    // A unit per row: 100 units, and 2 slots for each helper.
    merge_in_child(fs, 40, workers);
    EXPECT_TRUE(read_file("d00042") == expected);
  }
}

// A file system on which reads of the inputs beyond their first unit fail, and, when asked, so
// does the first write of samples, after a pause long enough for the helpers to meet their
// failures first.
class failing_late : public chanlog::file_system {
 public:
  failing_late(std::uint64_t last_read_offset, std::optional<std::uint64_t> failing_write_offset)
      : last_read_offset_(last_read_offset), failing_write_offset_(failing_write_offset) {}
  ssize_t pread(int fd, void* bytes, std::size_t n, off_t offset) override {
    if (std::uint64_t(offset) <= last_read_offset_) return file_system::pread(fd, bytes, n, offset);
    errno = EIO;
    return -1;
  }
  ssize_t pwrite(int fd, const void* bytes, std::size_t n, off_t offset) override {
    if (!failing_write_offset_ || std::uint64_t(offset) != *failing_write_offset_)
      return file_system::pwrite(fd, bytes, n, offset);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    errno = EIO;
    return -1;
  }

 private:
  std::uint64_t last_read_offset_;
  std::optional<std::uint64_t> failing_write_offset_;
};

// Failures on several threads come as if one thread had done everything, unit after unit:
// reading the first input, then the second, then writing.
TEST_F(MergeInProcess, FailureThatComesFirstInTheFileIsReported) {
  // Blocks of 5 rows; the first unit of each input is read at the start of its samples, the
  // counter at offset 0.
  const std::uint64_t last_read = std::max(positions.text().size(), forces.text().size());
  const std::uint64_t first_sample_write =
      expected_merge(positions, forces).size() - positions.samples.size() - forces.samples.size();
  struct failure_case {
    const char* what;
    std::optional<std::uint64_t> failing_write;
    std::string message;
  };
  const failure_case cases[] = {
      {"reads fail from the second unit on", std::nullopt, "Couldn't read d00017 file."},
      {"and the first write fails", first_sample_write, "Couldn't write d00042 file."},
  };
  for (const auto& c : cases) {
    for (unsigned workers : {1u, 2u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
      reset();
      failing_late fs(last_read, c.failing_write);
      std::string failure;
      try {
        chanlog::merge_recordings("d00017", "d00041", {}, fs, 200, workers);
      } catch (const chanlog::error& e) {
        failure = e.what();
      }
      EXPECT_EQ(failure, c.message);
      EXPECT_EQ(entries(), (std::vector<std::string>{"d00017", "d00041", "last_data"}));
    }
  }
}

// A machine or container with a thread limit: the caller copies everything itself.
TEST_F(MergeInProcess, WithoutThreadsTheCallerCopiesEverything) {
  struct no_threads : chanlog::file_system {
    std::thread start_thread(std::function<void()>) override {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  } fs;
  reset();
  chanlog::merge_recordings("d00017", "d00041", {}, fs, 40, 4);
  EXPECT_EQ(read_file("d00042"), expected_merge(positions, forces));
}

// A run file that appears under the run name while the merge writes (another tool, a counter set
// back by hand) is never replaced: the merge's own file is created only where no name is.
TEST_F(MergeInProcess, RunFileThatAppearsMeanwhileIsKept) {
  for (bool without_tmpfile : {false, true}) {
    SCOPED_TRACE(without_tmpfile ? "named temporary" : "O_TMPFILE");
    reset();
    faulty_file_system fs({.tmpfile_supported = !without_tmpfile});
    fs.before("write", [] {
      if (!test_support::exists("d00042")) write_file("d00042", "another run\n");
    });
    std::string failure;
    try {
      chanlog::merge_recordings("d00017", "d00041", {}, fs);
    } catch (const chanlog::error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "Run file d00042 already exists.");
    EXPECT_EQ(read_file("d00042"), "another run\n");
    EXPECT_EQ(read_file("last_data"), "43\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"d00017", "d00041", "d00042", "last_data"}));
  }
}

}  // namespace
