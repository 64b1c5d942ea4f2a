// chanlog cut, run as the real program: the bytes it writes for each choice of channels and
// range, where it writes them, what it refuses, and what a kill part way leaves.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chanlog/data_writer.h"
#include "merge_fixture.h"
#include "support.h"
#include "tool_program.h"

namespace {

using merge_fixture::make_recording;
using merge_fixture::recording;
using test_support::bytes_written;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;
using tool_test::chanlog_run;

// 100 points of x, y and z at 500 per second, of arbitrary bits (NaNs with payloads, -0, ...).
const recording positions = make_recording({"x m", "y m", "z m"}, 100, "500.000000", 17);
// Slow rates: a second is one point, or less.
const recording each_second = make_recording({"t K"}, 5, "1.000000", 18);
const recording each_4_seconds = make_recording({"t K"}, 5, "0.250000", 19);

// The columns `columns` of points `from` to `to` - 1, worked out from the bytes.
std::string expected_cut(const recording& r, const std::vector<std::size_t>& columns,
                         std::int32_t from, std::int32_t to) {
  recording cut{{}, to - from, r.frequency, ""};
  for (std::size_t c : columns) cut.channels.push_back(r.channels[c]);
  for (std::int32_t p = from; p < to; ++p)
    for (std::size_t c : columns)
      cut.samples += r.samples.substr((std::size_t(p) * r.channels.size() + c) * 4, 4);
  return cut.bytes();
}

struct cut_case {
  std::string name;
  std::vector<std::string> args;  // after "cut"; the input is "rec"
  std::string expected;           // the bytes written
  std::string out = "out";        // where: a file, or "-" for standard output
  bool piped = false;             // the input comes through standard input as "-"
  const recording* input = &positions;
};

TEST(Cut, WritesTheChosenChannelsOverTheChosenPoints) {
  const std::vector<std::size_t> all = {0, 1, 2};
  const cut_case cases[] = {
      {"ChannelsInTheOrderGiven",
       {"-c", "z,x", "-o", "out", "rec"},
       expected_cut(positions, {2, 0}, 0, 100)},
      {"AChannelTwice", {"-c", "y,y", "-o", "out", "rec"}, expected_cut(positions, {1, 1}, 0, 100)},
      // A channel list is one argument: what follows it is the file, not another channel.
      {"ChannelsBeforeTheFile",
       {"-c", "z", "rec", "-o", "out"},
       expected_cut(positions, {2}, 0, 100)},
      {"ChannelsGivenOneByOne",
       {"-c", "z", "-c", "x", "rec", "-o", "out"},
       expected_cut(positions, {2, 0}, 0, 100)},
      {"PointsAreHalfOpen",
       {"--points", "10:20", "-o", "out", "rec"},
       expected_cut(positions, all, 10, 20)},
      {"OpenEnd", {"--points", "90:", "-o", "out", "rec"}, expected_cut(positions, all, 90, 100)},
      {"OpenStart", {"--points", ":5", "-o", "out", "rec"}, expected_cut(positions, all, 0, 5)},
      {"EverythingByDefault", {"-o", "out", "rec"}, positions.bytes()},
      // 0.0033 x 500 = 1.65 and 0.0117 x 500 = 5.85.
      {"SecondsRoundToTheNearestPoint",
       {"--seconds", "0.0033:0.0117", "-o", "out", "rec"},
       expected_cut(positions, all, 2, 6)},
      {"ChannelsAndSeconds",
       {"-c", "y,x", "--seconds", "0.1:0.2", "-o", "out", "rec"},
       expected_cut(positions, {1, 0}, 50, 100)},
      {"StandardInputToStandardOutput",
       {"-c", "y", "--points", "1:3", "-o", "-", "-"},
       expected_cut(positions, {1}, 1, 3),
       "-",
       true},
      {"AllChannelsFromStandardInput",
       {"--points", "98:", "-o", "out", "-"},
       expected_cut(positions, all, 98, 100),
       "out",
       true},
      {"SecondsAtOnePerSecond",
       {"--seconds", "0:2", "-o", "out", "rec"},
       expected_cut(each_second, {0}, 0, 2),
       "out",
       false,
       &each_second},
      {"SecondsAtLessThanOnePerSecond",
       {"--seconds", "4:12", "-o", "out", "rec"},
       expected_cut(each_4_seconds, {0}, 1, 3),
       "out",
       false,
       &each_4_seconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    write_file(dir / "rec", c.input->bytes());
    std::vector<std::string> args = {"cut"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result =
        chanlog_run(args, dir.path(), c.piped ? std::optional(c.input->bytes()) : std::nullopt);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (result.exit_status != 0) continue;  // no output to read; the other cases still run
    if (c.out == "-") {
      EXPECT_TRUE(result.out == c.expected);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(read_file(dir / c.out) == c.expected);
    }
  }
}

TEST(Cut, WithoutAnOutputWritesTheNextRunAndNamesIt) {
  scratch_dir dir;
  write_file(dir / "rec", positions.bytes());
  write_file(dir / "last_data", "42\n");
  auto result = chanlog_run({"cut", "-c", "z", "rec"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "d00042\n");
  EXPECT_TRUE(read_file(dir / "d00042") == expected_cut(positions, {2}, 0, 100));
  EXPECT_EQ(read_file(dir / "last_data"), "43\n");
}

TEST(Cut, RefusalsWriteNothingAndTakeNoRunNumber) {
  const std::string outside = " lies outside rec, which has 100 points (0 to 0.2 seconds)\n";
  const std::string empty = " holds no point of rec: the end must come after the start\n";
  const tool_test::refusal cases[] = {
      {{"cut", "-c", "x,nope", "rec"}, 255, "No channel nope in rec\n"},
      {{"cut", "-c", "X", "rec"}, 255, "No channel X in rec\n"},
      {{"cut", "--points", "50:200", "rec"}, 255, "--points 50:200" + outside},
      {{"cut", "--points", "-1:5", "rec"}, 255, "--points -1:5" + outside},
      {{"cut", "--points", "101:", "rec"}, 255, "--points 101:" + outside},
      {{"cut", "--points", "100:", "rec"}, 255, "--points 100:" + empty},
      {{"cut", "--points", "5:5", "rec"}, 255, "--points 5:5" + empty},
      {{"cut", "--points", "6:5", "rec"}, 255, "--points 6:5" + empty},
      {{"cut", "--seconds", "0.1:0.5", "rec"}, 255, "--seconds 0.1:0.5 (points 50:250)" + outside},
      // A start past the end is outside, not an empty range.
      {{"cut", "--seconds", "1.:", "rec"}, 255, "--seconds 1.: (points 500:100)" + outside},
      {{"cut", "--seconds", "0.0031:0.0039", "rec"},
       255,
       "--seconds 0.0031:0.0039 (points 2:2)" + empty},
      // Far beyond the end, and beyond what a double holds once multiplied by the rate: still
      // outside, and said with the points they stand for.
      {{"cut", "--seconds", "1e300:4e300", "rec"},
       255,
       "--seconds 1e300:4e300 (points 5e+302:2e+303)" + outside},
      {{"cut", "--seconds", "1e306:1e307", "rec"},
       255,
       "--seconds 1e306:1e307 (points inf:inf)" + outside},
      {{"cut", "--points", "9223372036854775000:9223372036854775807", "rec"},
       255,
       "--points 9223372036854775000:9223372036854775807" + outside},
      {{"cut", "--seconds", "0:1", "still"},
       255,
       "--seconds needs a positive rate; still has 0 samples/second\n"},
      // Without a rate, a range of points is still told in points alone.
      {{"cut", "--points", "0:11", "still"},
       255,
       "--points 0:11 lies outside still, which has 10 points\n"},
      {{"cut", "rec", "missing"}, 2, ""},
      {{"cut", "--points", "1:x", "rec"}, 2, "--points: not A:B in whole points: 1:x\n"},
      {{"cut", "--points", "1.5:3", "rec"}, 2, "--points: not A:B"},
      {{"cut", "--points", "12", "rec"}, 2, "--points: not A:B"},
      {{"cut", "--seconds", "nan:1", "rec"}, 2, "--seconds: not A:B in seconds"},
      {{"cut", "--points", "1:2", "--seconds", "0:1", "rec"}, 2, ""},
      {{"cut", "-o", "", "rec"}, 2, "--output: an empty name names no file"},
      // A list with an empty name in it is refused, not read as a shorter list.
      {{"cut", "-c", "x,", "rec"}, 2, "--channels: an empty name in the list \"x,\"\n"},
      {{"cut", "-c", ",x", "rec"}, 2, "--channels: an empty name in the list \",x\"\n"},
      {{"cut", "-c", "x,,y", "rec"}, 2, "--channels: an empty name in the list \"x,,y\"\n"},
      {{"cut", "-c", "", "rec"}, 2, "--channels: an empty name in the list \"\"\n"},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    write_file(dir / "rec", positions.bytes());
    write_file(dir / "still", make_recording({"p Pa"}, 10, "0.000000", 3).bytes());
    write_file(dir / "last_data", "42\n");
    tool_test::expect_refused(c, dir.path());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"last_data", "rec", "still"}));
    EXPECT_EQ(read_file(dir / "last_data"), "42\n");
  }
}

// A run whose name cannot be printed is one nobody knows of, and a caller that tries again
// would make another: standard output closed or read-only is refused before the number is
// taken; one that takes no bytes (/dev/full) shows itself only when the name is written, and the
// run goes again.
TEST(Cut, ARunThatCannotBeAnnouncedIsNotLeftBehind) {
  struct announce_case {
    std::string redirection;
    std::string reason;
    std::string counter_after;
  };
  const announce_case cases[] = {
      {">&-", "Bad file descriptor", "42\n"},
      {"1<rec", "Bad file descriptor", "42\n"},
      {">/dev/full", "No space left on device", "43\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirection);
    scratch_dir dir;
    write_file(dir / "rec", positions.bytes());
    write_file(dir / "last_data", "42\n");
    auto result = test_support::run(
        {"/bin/sh", "-c", "exec \"$0\" cut rec " + c.redirection, tool_test::program},
        {.cwd = dir.path(), .extra_env = {}, .input = {}});
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "chanlog cut: Couldn't write standard output: " + c.reason + "\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"last_data", "rec"}));
    EXPECT_EQ(read_file(dir / "last_data"), c.counter_after);
  }
}

// Written to standard output, a device that takes no bytes ends the cut at once, whether the rows
// are copied as they stand or chosen channel by channel; it is not waited on. The bound is far
// beyond what the cut takes.
TEST(Cut, StandardOutputThatTakesNoBytesEndsTheCut) {
  for (const std::string channels : {"", "-c z,x "}) {
    SCOPED_TRACE(channels);
    scratch_dir dir;
    write_file(dir / "rec", positions.bytes());
    auto result = test_support::run(
        {"/bin/sh", "-c", "exec timeout 10 \"$0\" cut " + channels + "rec -o - >/dev/full",
         tool_test::program},
        {.cwd = dir.path(), .extra_env = {}, .input = {}});
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "chanlog cut: Couldn't write standard output: No space left on device\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"rec"});
  }
}

TEST(Cut, KilledPartWayLeavesTheOldFileOrTheWholeNewOne) {
  // Large enough that writing takes a moment; on tmpfs where there is one, so that the test
  // waits for the program and not for a disk.
  scratch_dir dir(test_support::large_scratch_base());
  constexpr std::int32_t width = 8, n_points = 2 << 20;  // 64 MiB of samples
  chanlog::recording_header header{.n_points = n_points, .frequency = 1000, .channels = {}};
  for (int c = 0; c < width; ++c) header.channels.push_back({"ch" + std::to_string(c), "V"});
  auto input = chanlog::data_writer::create(dir / "rec", header);
  std::vector<float> rows(std::size_t(width) << 16);
  for (std::int32_t done = 0; done < n_points; done += 1 << 16) {
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = float(done) + float(i);
    input.write_rows(rows);
  }
  input.commit();

  const std::vector<std::string> cut = {
      tool_test::program, "cut", "-c", "ch0,ch2,ch4,ch6", "-o", "out", "rec"};
  ASSERT_EQ(test_support::wait_for(test_support::spawn(cut, dir.path())), 0);
  const std::string complete = read_file(dir / "out");
  ASSERT_TRUE(complete.starts_with("8388608 4 2097152 1000.000000\nch0 V\nch2 V\n"));
  ASSERT_EQ(complete.size(), std::size_t(n_points) * 16 + 56);

  // Where to kill it, as a share of the file written: above 1 is after the last byte (while it
  // syncs and names the file).
  int completed_before_kill = 0;
  for (double share : {0.0, 0.1, 0.5, 0.9, 0.999, 1.0}) {
    SCOPED_TRACE("killed at " + std::to_string(share));
    write_file(dir / "out", "old");
    pid_t pid = test_support::spawn(cut, dir.path());
    auto goal = std::uint64_t(share * double(complete.size()));
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (share > 0 && bytes_written(pid) < goal && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    ::kill(pid, SIGKILL);
    if (test_support::wait_for(pid) == 0) ++completed_before_kill;
    std::string out = read_file(dir / "out");
    EXPECT_TRUE(out == "old" || out == complete) << out.size() << " bytes";
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out", "rec"}));
  }
  EXPECT_LT(completed_before_kill, 3) << "the kills came too late to test anything";
}

}  // namespace
