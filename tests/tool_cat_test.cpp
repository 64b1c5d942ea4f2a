// chanlog cat, run as the real program: the bytes it writes, and the recordings it refuses to
// put one after the other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "merge_fixture.h"
#include "support.h"
#include "tool_program.h"

namespace {

using merge_fixture::make_recording;
using merge_fixture::recording;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;
using tool_test::chanlog_run;

const std::vector<std::string> xyz = {"x m", "y m", "z m"};

// Tells whether a case needs bytes on standard input, which can be named as - or by its device
// path.
bool reads_standard_input(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "-") != args.end() ||
         std::find(args.begin(), args.end(), "/dev/stdin") != args.end();
}

// The recordings one after the other, worked out from their bytes.
std::string expected_cat(const std::vector<const recording*>& parts) {
  // Channels and rate come from the first part, so `parts` must not be empty and its recordings
  // must agree in both. The sum starts at no points and no samples; a, b and none give 100 + 40 +
  // 0 = 140 points.
  recording whole{parts.front()->channels, 0, parts.front()->frequency, ""};
  for (const recording* r : parts) {
    whole.n_points += r->n_points;
    whole.samples += r->samples;
  }
  return whole.bytes();
}

TEST(Cat, WritesTheRecordingsOneAfterTheOther) {
  const recording a = make_recording(xyz, 100, "500.000000", 1);
  const recording b = make_recording(xyz, 40, "500.000000", 2);
  const recording none = make_recording(xyz, 0, "500.000000", 3);
  const recording silent = make_recording({}, 5, "500.000000", 4);
  const recording more_silent = make_recording({}, 7, "500.000000", 5);
  const recording most_silent = make_recording({}, INT32_MAX - 5, "500.000000", 6);
  struct cat_case {
    std::string name;
    std::vector<std::string> args;  // after "cat"
    std::string out;                // the file written, or - for standard output
    std::string expected;
  };
  const cat_case cases[] = {
      {"ThreeWithOneFromStandardInput",
       {"-o", "out", "a", "-", "none"},
       "out",
       expected_cat({&a, &b, &none})},
      {"OneInput", {"-o", "out", "-"}, "out", b.bytes()},
      // A pipe reached by a name cannot be opened again for its samples either.
      {"APipeByName", {"-o", "out", "a", "/dev/stdin"}, "out", expected_cat({&a, &b})},
      // The output is written aside and put in place at the end, so an input may be replaced.
      {"OntoAnInput", {"-o", "a", "a", "a"}, "a", expected_cat({&a, &a})},
      {"ToStandardOutput", {"-o", "-", "a", "a"}, "-", expected_cat({&a, &a})},
      {"WithoutChannels",
       {"-o", "out", "silent", "more_silent"},
       "out",
       expected_cat({&silent, &more_silent})},
      {"AsManyPointsAsADataFileHolds",
       {"-o", "out", "most_silent", "silent"},
       "out",
       expected_cat({&most_silent, &silent})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::map<std::string, const recording*> files = {{"a", &a},
                                                           {"none", &none},
                                                           {"silent", &silent},
                                                           {"more_silent", &more_silent},
                                                           {"most_silent", &most_silent}};
    for (const auto& [name, r] : files) write_file(dir / name, r->bytes());
    std::vector<std::string> args = {"cat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = chanlog_run(args, dir.path(),
                              reads_standard_input(args) ? std::optional(b.bytes()) : std::nullopt);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE((c.out == "-" ? result.out : read_file(dir / c.out)) == c.expected);
    if (c.out != "-") {
      EXPECT_EQ(result.out, "");
    }
  }
}

TEST(Cat, WithoutAnOutputWritesTheNextRunAndNamesIt) {
  const recording a = make_recording(xyz, 10, "500.000000", 1);
  scratch_dir dir;
  write_file(dir / "a", a.bytes());
  // The counter file holds the number of the next run: 7 makes the output d00007 and must be left
  // at 8 afterwards.
  write_file(dir / "last_data", "7\n");
  auto result = chanlog_run({"cat", "a", "a"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "d00007\n");
  EXPECT_TRUE(read_file(dir / "d00007") == expected_cat({&a, &a}));
  EXPECT_EQ(read_file(dir / "last_data"), "8\n");
}

TEST(Cat, RecordingsThatDoNotFitTogetherAreRefusedBeforeAnythingIsWritten) {
  const recording a = make_recording(xyz, 10, "500.000000", 1);
  const std::map<std::string, std::string> files = {
      {"a", a.bytes()},
      {"two", make_recording({"x m", "y m"}, 10, "500.000000", 2).bytes()},
      {"renamed", make_recording({"x m", "q m", "z m"}, 10, "500.000000", 3).bytes()},
      {"volts", make_recording({"x m", "y V", "z m"}, 10, "500.000000", 4).bytes()},
      {"swapped", make_recording({"y m", "x m", "z m"}, 10, "500.000000", 5).bytes()},
      {"near", make_recording(xyz, 10, "500.0001", 6).bytes()},
      {"no_rate", make_recording(xyz, 10, "nan", 7).bytes()},
      {"long", "0 0 2000000000 500.000000\n\n\n"},
      {"half", "0 0 1073741824 500.000000\n\n\n"},  // twice: one point more than a file holds
      {"cut", a.bytes().substr(0, a.bytes().size() - 1)},
  };
  const tool_test::refusal cases[] = {
      {{"cat", "a", "two"}, 255, "Channel count differs: 3 in a, 2 in two\n"},
      {{"cat", "a", "a", "renamed"}, 255, "Channel 1 differs: y [m] in a, q [m] in renamed\n"},
      {{"cat", "a", "volts"}, 255, "Channel 1 differs: y [m] in a, y [V] in volts\n"},
      {{"cat", "a", "swapped"}, 255, "Channel 0 differs: x [m] in a, y [m] in swapped\n"},
      {{"cat", "a", "near"}, 255, "Rate differs: 500 samples/second in a, 500.0001 in near\n"},
      {{"cat", "no_rate", "no_rate"},
       255,
       "Rate differs: nan samples/second in no_rate, nan in no_rate\n"},
      {{"cat", "long", "long"},
       255,
       "The inputs hold 4000000000 points together, more than a data file can (2147483647)\n"},
      {{"cat", "half", "half"},
       255,
       "The inputs hold 2147483648 points together, more than a data file can (2147483647)\n"},
      {{"cat", "a", "cut"}, 255, "Sample block too short reading cut\n"},
      {{"cat", "a", "missing"},
       255,
       "Couldn't open missing file for read: No such file or directory\n"},
      {{"cat", "-", "a", "-"}, 255, "Standard input (-) is named more than once\n"},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    for (const auto& [name, bytes] : files) write_file(dir / name, bytes);
    write_file(dir / "last_data", "42\n");
    auto before = dir.entries();
    tool_test::expect_refused(
        c, dir.path(), reads_standard_input(c.args) ? std::optional(a.bytes()) : std::nullopt);
    EXPECT_EQ(dir.entries(), before);
    EXPECT_EQ(read_file(dir / "last_data"), "42\n");
  }
}

// A FIFO opened for writing once `pid` opens it for reading; -1 (and a test failure) when the
// process ends first or takes more than 30 seconds.
int open_when_read(const std::string& fifo, pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      return fd;
    }
    if (errno != ENXIO || ::kill(pid, 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the program never opened " << fifo;
  return -1;
}

// cat reads an input's text part, closes it, and opens it again for its samples once all text
// parts fit together. Between the two it lets a later input, a FIFO, be opened: the moment to
// change the first one. Any change of its header is refused, not only one of its length.
TEST(Cat, AnInputChangedBetweenItsTwoReadingsIsRefused) {
  const recording a = make_recording(xyz, 10, "500.000000", 1);
  const recording later = make_recording(xyz, 4, "500.000000", 2);
  struct change_case {
    std::string name;
    recording changed;  // what a becomes
  };
  const change_case cases[] = {
      {"Points", make_recording(xyz, 11, "500.000000", 1)},
      {"Channels", make_recording({"x m", "y m", "w m"}, 10, "500.000000", 1)},
      {"Rate", make_recording(xyz, 10, "250.000000", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    write_file(dir / "a", a.bytes());
    ASSERT_EQ(::mkfifo((dir / "later").c_str(), 0600), 0);
    pid_t pid = test_support::spawn({tool_test::program, "cat", "-o", "out", "a", "later"},
                                    dir.path(), dir / "log");
    int fifo = open_when_read(dir / "later", pid);
    write_file(dir / "a", c.changed.bytes());
    if (fifo >= 0) {
      const std::string bytes = later.bytes();
      EXPECT_EQ(::write(fifo, bytes.data(), bytes.size()), ssize_t(bytes.size()));
      ::close(fifo);
    }
    EXPECT_EQ(test_support::wait_for(pid), 255);
    EXPECT_EQ(read_file(dir / "log.err"), "chanlog cat: a changed while it was read\n");
    EXPECT_FALSE(test_support::exists(dir / "out"));
  }
}

}  // namespace
