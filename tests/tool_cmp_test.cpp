// chanlog cmp, run as the real program: which recordings are the same by each rule, what it says
// about those that are not, its JSON document and what it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "support.h"
#include "tool_program.h"

namespace {

using test_support::data_file;
using test_support::scratch_dir;
using test_support::write_file;
using tool_test::chanlog_run;

// The first line gives the counts of values, channels and points, then the rate: 6 = 2 x 3.
// Samples lie point by point, so with base channel a holds 1, 3, 5 and channel b holds 2, 4, 6.
const std::string two_channels = "6 2 3 100.000000\na V\nb V\n\n\n";
const std::vector<float> base = {1, 2, 3, 4, 5, 6};

// Copies the pattern without converting the number, which is how a case picks the payload of a
// NaN.
float bits(std::uint32_t pattern) {
  return std::bit_cast<float>(pattern);
}

// Works on its own copy, so base stays the same for the other cases. The index must lie inside the
// vector, as it is not checked.
std::vector<float> with(std::vector<float> values, std::size_t at, float value) {
  values[at] = value;
  return values;
}

TEST(Cmp, SamplesAreTheSameByEachRule) {
  // Both patterns are NaNs and differ in their lowest bit alone.
  const float nan = bits(0x7fc00000), other_nan = bits(0x7fc00001);
  const float infinity = std::numeric_limits<float>::infinity();
  struct cmp_case {
    std::string name;
    std::vector<float> x, y;
    std::vector<std::string> options;
    int status;
    // A case that gives another text must give x and y as many values as its first line counts.
    std::string text = two_channels;  // of both files
  };
  const std::string one_channel = "2 1 2 100.000000\na V\n\n\n";
  // Without a tolerance option samples are compared bit for bit; --atol or --rtol, even of 0,
  // makes it a comparison of numbers. In BothTolerancesAdd the limit is 0.3 + 0.05 x 4.5 = 0.525,
  // which covers the difference of 0.5 though neither part does alone.
  const cmp_case cases[] = {
      {"Same", base, base, {}, 0},
      {"SameNan", with(base, 2, nan), with(base, 2, nan), {}, 0},
      {"NanPayloadsDifferBitForBit", with(base, 2, nan), with(base, 2, other_nan), {}, 1},
      {"AnyNanIsANanAsNumbers", with(base, 2, nan), with(base, 2, other_nan), {"--atol", "0"}, 0},
      {"NanAgainstANumber", with(base, 2, nan), base, {"--atol", "1e30"}, 1},
      {"ZeroAndMinusZeroDifferBitForBit", with(base, 0, 0.0f), with(base, 0, -0.0f), {}, 1},
      {"ZeroAndMinusZeroAreEqualNumbers",
       with(base, 0, 0.0f),
       with(base, 0, -0.0f),
       {"--rtol", "0"},
       0},
      {"WithinTheAbsoluteTolerance", base, with(base, 3, 4.5f), {"--atol", "0.5"}, 0},
      {"BeyondTheAbsoluteTolerance", base, with(base, 3, 4.5f), {"--atol", "0.4"}, 1},
      // |4 - 4.5| <= 0.12 x 4.5 but not 0.1 x 4.5: the larger magnitude counts.
      {"WithinTheRelativeTolerance", base, with(base, 3, 4.5f), {"--rtol", "0.12"}, 0},
      {"BeyondTheRelativeTolerance", base, with(base, 3, 4.5f), {"--rtol", "0.1"}, 1},
      {"BothTolerancesAdd", base, with(base, 3, 4.5f), {"--atol", "0.3", "--rtol", "0.05"}, 0},
      {"InfinityEqualsItself",
       with(base, 1, infinity),
       with(base, 1, infinity),
       {"--atol", "1"},
       0},
      {"InfinityIsNoNumber", with(base, 1, infinity), with(base, 1, 3e38f), {"--atol", "1e38"}, 1},
      // Recordings of one channel, and of none, whose points hold no samples.
      {"OneChannelDiffers", {1, 2}, {1, 3}, {}, 1, one_channel},
      {"NoChannels", {}, {}, {}, 0, "0 0 5 100.000000\n\n\n"},
      // A rate that is no number is the same as another, as a NaN sample is.
      {"NoRateInEither", base, base, {}, 0, "6 2 3 nan\na V\nb V\n\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    // One text serves both files, so a difference can come from the samples alone.
    write_file(dir / "x", data_file(c.text, c.x));
    write_file(dir / "y", data_file(c.text, c.y));
    std::vector<std::string> args = {"cmp"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"x", "y"});
    auto result = chanlog_run(args, dir.path());
    EXPECT_EQ(result.exit_status, c.status) << result.err;
    EXPECT_EQ(result.err, "");
    // Differences go to standard output and leave the error output empty; files that are the same
    // print nothing at all.
    EXPECT_EQ(result.out.empty(), c.status == 0) << result.out;
  }
}

TEST(Cmp, ReportsTheTextPartsThenTheFirstAndLargestDifferences) {
  struct report_case {
    std::string name;
    // Holds the bytes of a whole file, header included, so a case can change the counts, names,
    // units or rate as well as samples.
    std::string y;  // the file compared with base
    std::vector<std::string> options;
    std::string out;
  };
  const std::string prefix = "x y differ: ";
  // In Samples, channel b has 2, 4, 6 against 2.5, 4.5, 7: three points differ, the most by 1 at
  // point 2, and the equal channel a gets no row. In NanAndInfinity, a NaN against a number counts
  // as an infinite difference. Point 2 is infinitely far off too, and the earlier point 0 is the
  // one reported.
  const report_case cases[] = {
      {"Samples",
       data_file(two_channels, {1, 2.5f, 3, 4.5f, 5, 7}),
       {},
       prefix + "channel b, point 0: 2 and 2.5\n" +
           "  channel  unit  points differing  largest difference  at point  in x  in y\n"
           "  b        V                    3                   1         2     6     7\n"},
      {"NanAndInfinity",
       data_file(two_channels,
                 {bits(0x7fc00001), 2, 3, 4, -std::numeric_limits<float>::infinity(), 6}),
       {},
       prefix + "channel a, point 0: 1 and nan\n" +
           "  channel  unit  points differing  largest difference  at point  in x  in y\n"
           "  a        V                    2                 inf         0     1   nan\n"},
      {"Points",
       data_file("4 2 2 100.000000\na V\nb V\n\n\n", {1, 2, 3, 4}),
       {},
       prefix + "points 3 and 2\n" + prefix + "samples not compared\n"},
      {"Channels",
       data_file("3 1 3 100.000000\na V\n\n\n", {1, 3, 5}),
       {},
       prefix + "channels 2 and 1\n" + prefix + "samples not compared\n"},
      // The samples are still compared when only names, units or the rate differ.
      {"NamesUnitsAndRate",
       data_file("6 2 3 50.000000\nA V\nb mV\n\n\n", {1, 2, 3, 4, 5, 6}),
       {},
       prefix + "rate 100 and 50\n" + prefix + "channel 0 a [V] and A [V]\n" + prefix +
           "channel 1 b [V] and b [mV]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    write_file(dir / "x", data_file(two_channels, base));
    write_file(dir / "y", c.y);
    std::vector<std::string> args = {"cmp"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"x", "y"});
    auto result = chanlog_run(args, dir.path());
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

TEST(Cmp, JsonCountsPointsAcrossBlocks) {
  // Two channels of 300,000 points: the differences lie in later blocks of reading.
  constexpr std::size_t n_points = 300000;
  // Channel c of point p is at index 2 * p + c, so the three changes below, at odd indexes, all
  // fall in channel b.
  std::vector<float> x(2 * n_points);
  // Whole numbers below 1000 are exact in a float, and so are the sums with 0.25 and 2 below.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i % 1000);
  std::vector<float> y = x;
  // This change is within the --atol of 0.5 and must not be counted. That leaves two differing
  // points, the first of them 250000, where x holds 500001 % 1000 = 1.
  y[2 * 200000 + 1] += 0.25f;
  y[2 * 250000 + 1] = std::numeric_limits<float>::quiet_NaN();
  y[2 * 260000 + 1] += 2;
  const std::string text = std::to_string(2 * n_points) + " 2 " + std::to_string(n_points) +
                           " 10.000000\na V\nb V\n\n\n";
  scratch_dir dir;
  write_file(dir / "x", data_file(text, x));
  write_file(dir / "y", data_file(text, y));

  auto result = chanlog_run({"cmp", "--json", "--atol", "0.5", "x", "y"}, dir.path());

  EXPECT_EQ(result.exit_status, 1) << result.err;
  auto document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["equal"], false);
  EXPECT_EQ(document["tolerance"], (nlohmann::json{{"atol", 0.5}, {"rtol", 0.0}}));
  EXPECT_EQ(document["header"], nlohmann::json::array());
  EXPECT_EQ(document["samples_compared"], true);
  // Here "a" and "b" are the values in the first and second file, not the channels of those names.
  // JSON has no NaN, so it is written as a string.
  EXPECT_EQ(document["first_difference"],
            (nlohmann::json{
                {"channel", "b"}, {"index", 1}, {"point", 250000}, {"a", 1.0}, {"b", "nan"}}));
  // Stops the test here if the size is wrong, since the lines below index both entries.
  ASSERT_EQ(document["channels"].size(), 2u);
  EXPECT_EQ(document["channels"][0],
            (nlohmann::json{{"index", 0}, {"name", "a"}, {"points_differing", 0}}));
  // The NaN counts as an infinite difference and so outranks the 2 at point 260000.
  EXPECT_EQ(document["channels"][1], (nlohmann::json{{"index", 1},
                                                     {"name", "b"},
                                                     {"points_differing", 2},
                                                     {"largest_difference", "inf"},
                                                     {"at_point", 250000},
                                                     {"a", 1.0},
                                                     {"b", "nan"}}));

  // The second recording comes from standard input. Its number of points and its rate differ from
  // those of x, which gives the header entries checked below.
  auto same = chanlog_run({"cmp", "--json", "x", "-"}, dir.path(),
                          test_support::read_file(std::string(EXAMPLES_DIR) + "/d00017"));
  EXPECT_EQ(same.exit_status, 1);
  auto header = nlohmann::json::parse(same.out)["header"];
  EXPECT_EQ(header[0], (nlohmann::json{{"field", "points"}, {"a", n_points}, {"b", 100}}));
  EXPECT_EQ(header[2], (nlohmann::json{{"field", "rate"}, {"a", 10.0}, {"b", 500.0}}));
}

TEST(Cmp, Refusals) {
  // Status 2 goes with a bad command line: a tolerance that is negative or no number, or a wrong
  // count of files. Status 255 goes with inputs that cannot be used as named.
  const tool_test::refusal cases[] = {
      {{"cmp", "--atol", "-1", "x", "x"}, 2, "--atol: Not a tolerance"},
      {{"cmp", "--rtol", "a lot", "x", "x"}, 2, "--rtol: Not a tolerance"},
      {{"cmp", "x"}, 2, ""},
      {{"cmp", "x", "x", "x"}, 2, ""},
      {{"cmp", "-", "-"}, 255, "Standard input (-) is named more than once\n"},
      {{"cmp", "x", "missing"},
       255,
       "Couldn't open missing file for read: No such file or directory\n"},
  };
  scratch_dir dir;
  write_file(dir / "x", data_file(two_channels, base));
  for (const auto& c : cases) tool_test::expect_refused(c, dir.path());
}

}  // namespace
