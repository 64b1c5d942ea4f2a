// chanlog import of tables as people write them, run as the real program: headings without
// units, names a data file cannot carry, missing values, time columns that start elsewhere
// than 0, and values that a float cannot hold to the last digit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "chanlog/data_reader.h"
#include "support.h"
#include "tool_program.h"

namespace {

using test_support::scratch_dir;
using test_support::write_file;
using tool_test::chanlog_run;

struct imported {
  chanlog::recording_header header;
  std::vector<float> values;
  std::string notes;  // standard error
};

// Imports `table` with `options` to standard output; a test failure where it is refused.
imported import(const std::string& table, std::vector<std::string> options) {
  scratch_dir dir;
  write_file(dir / "table.csv", table);
  options.insert(options.begin(), {"import", "table.csv", "-o", "-"});
  auto result = chanlog_run(options, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  if (result.exit_status != 0) return {};
  auto input = chanlog::data_reader::from_memory(std::as_bytes(std::span(result.out)), "out");
  imported got{input.header(), std::vector<float>(std::size_t(input.header().n_values())),
               result.err};
  input.read_rows(got.values);
  return got;
}

std::vector<chanlog::channel> channels(std::vector<std::pair<const char*, const char*>> list) {
  std::vector<chanlog::channel> out;
  for (auto [name, unit] : list) out.push_back({name, unit});
  return out;
}

// A heading that gives no unit gets 1, with a note, or what --unit or --units say; one written
// name[unit] without the space gives its unit too.
TEST(ImportTables, HeadingsWithoutUnits) {
  const std::string co2 = "YEAR,co2,sea[m]\n1958,315.71,1\n1959,316.5,2\n";
  auto plain = import(co2, {"--rate", "1"});
  EXPECT_EQ(plain.header.channels, channels({{"YEAR", "1"}, {"co2", "1"}, {"sea", "m"}}));
  EXPECT_EQ(plain.values, (std::vector<float>{1958, 315.71f, 1, 1959, 316.5f, 2}));
  EXPECT_EQ(plain.notes,
            "chanlog import: table.csv: no unit in the heading of YEAR and co2, so their unit is "
            "1 (--unit or --units gives another)\n");
  auto one_unit = import(co2, {"--rate", "1", "--unit", "ppm"});
  EXPECT_EQ(one_unit.header.channels, channels({{"YEAR", "ppm"}, {"co2", "ppm"}, {"sea", "m"}}));
  EXPECT_EQ(one_unit.notes, "");
  auto each = import(co2, {"--rate", "1", "--units", "a,ppm,m"});
  EXPECT_EQ(each.header.channels, channels({{"YEAR", "a"}, {"co2", "ppm"}, {"sea", "m"}}));
  EXPECT_EQ(each.notes, "");

  scratch_dir dir;
  write_file(dir / "t.csv", co2);
  for (const auto& c : std::vector<tool_test::refusal>{
           {{"import", "t.csv", "--unit", "p p"}, 2, "--unit: not a unit a data file can carry"},
           {{"import", "t.csv", "--units", "a,,b"},
            2,
            "--units: an empty unit in the list \"a,,b\""},
           {{"import", "t.csv", "--units", "a,b c,d"},
            2,
            "--units: not a unit a data file can carry"},
           {{"import", "t.csv", "--unit", "a", "--units", "b,c,d"}, 2, "--unit excludes --units"},
       })
    tool_test::expect_refused(c, dir.path());
}

// --tidy-names rewrites what a data file cannot carry, and keeps the names distinct.
TEST(ImportTables, NamesRewrittenWhereAsked) {
  auto tidy = import("time [s],a b [deg C],a_b,,[V]\n0,1,2,3,4\n0.5,5,6,7,8\n", {"--tidy-names"});
  EXPECT_EQ(tidy.header.channels,
            channels({{"a_b_2", "deg_C"}, {"a_b", "1"}, {"c4", "1"}, {"c5", "V"}}));
  EXPECT_EQ(tidy.header.frequency, 2);
  EXPECT_EQ(tidy.notes,
            "chanlog import: table.csv: no unit in the heading of a_b and c4, so their unit is 1 "
            "(--unit or --units gives another)\n"
            "chanlog import: table.csv: headings rewritten for a data file: \"a b [deg C]\" as "
            "a_b_2 [deg_C], \"\" as c4 [1] and \"[V]\" as c5 [V]\n");
}

// --na reads empty fields, and each text it names, as NaN.
TEST(ImportTables, MissingValuesWhereAsked) {
  auto na = import("x [m],y [m]\n1,NA\n,2\n-,3\n", {"--rate", "10", "--na", "NA", "--na", "-"});
  ASSERT_EQ(na.values.size(), 6u);
  EXPECT_EQ(na.values[0], 1);
  EXPECT_TRUE(std::isnan(na.values[1]));
  EXPECT_TRUE(std::isnan(na.values[2]));
  EXPECT_EQ(na.values[3], 2);
  EXPECT_TRUE(std::isnan(na.values[4]));
  EXPECT_EQ(na.values[5], 3);
  EXPECT_EQ(na.notes, "");
  scratch_dir dir;
  write_file(dir / "t.csv", "x [m]\n1\n-\n");
  tool_test::expect_refused(
      {{"import", "t.csv", "--rate", "1", "--na", "NA"}, 255, "t.csv:3:1: \"-\" is not a number\n"},
      dir.path());
}

// A time column that starts elsewhere than 0 is taken from its start with --shift-time, which
// says where that was; the rate is still checked, also against --rate, for times computed in
// double from any start.
TEST(ImportTables, TimeColumnsThatStartElsewhere) {
  auto years = import("time [s],co2 [ppm]\n1958,315\n1959,316\n1960,317\n", {"--shift-time"});
  EXPECT_EQ(years.header.frequency, 1);
  EXPECT_EQ(years.header.n_points, 3);
  EXPECT_EQ(years.notes,
            "chanlog import: table.csv: its time column starts at 1958 seconds, which the data "
            "file takes as 0\n");

  std::string epoch = "time [s],x [V]\n";
  for (int i = 0; i < 1000; ++i) {
    char row[64];
    std::snprintf(row, sizeof row, "%.17g,%d\n", 1700000000.0 + i / 1000.0, i);
    epoch += row;
  }
  // Taking 1.7e9 off costs the last digits of the rate that the times give; --rate gives it.
  auto clock = import(epoch, {"--shift-time"});
  EXPECT_NEAR(clock.header.frequency, 1000, 1e-3);
  auto checked = import(epoch, {"--shift-time", "--rate", "1000"});
  EXPECT_EQ(checked.header.frequency, 1000);

  scratch_dir dir;
  write_file(dir / "gap.csv", "time [s],x [m]\n10,1\n11,1\n13,1\n");
  for (const auto& c : std::vector<tool_test::refusal>{
           {{"import", "gap.csv", "--shift-time"},
            255,
            "gap.csv:3:1: the time column is not uniform: 11 where 11.5 was expected at 0.666"
            "6666666666666 samples/second (as its last row gives); --no-time reads it as a "
            "channel\n"},
           {{"import", "gap.csv", "--shift-time", "--rate", "1"},
            255,
            "gap.csv:4:1: the time column is not uniform: 13 where 12 was expected at 1 "
            "sample/second (--rate); --no-time reads it as a channel\n"},
       })
    tool_test::expect_refused(c, dir.path());
}

// A value with more digits than a float keeps is rounded with a note naming its column and line,
// or refused with --exact; values that a float gives back as written pass without a word.
TEST(ImportTables, ValuesThatLoseDigitsAsFloats) {
  const std::string dates = "date [1],x [m]\n19580329,0.1\n19580330,3.14159265358979\n19580401,2\n";
  auto rounded = import(dates, {"--rate", "1"});
  EXPECT_EQ(rounded.values[0], 19580328.0f);
  EXPECT_EQ(rounded.notes,
            "chanlog import: table.csv:2: 19580329 in date becomes 19580328 as a float, the first "
            "of 2 values of date that lose digits (--exact refuses them)\n"
            "chanlog import: table.csv:3: 3.14159265358979 in x becomes 3.1415927 as a float "
            "(--exact refuses it)\n");
  auto plain = import("x [m]\n0.1\n16777216\n1234567\n1e-30\n-0.000123456\n", {"--rate", "1"});
  EXPECT_EQ(plain.notes, "");

  scratch_dir dir;
  write_file(dir / "last_data", "3\n");
  write_file(dir / "dates.csv", dates);
  tool_test::expect_refused({{"import", "dates.csv", "--rate", "1", "--exact"},
                             255,
                             "dates.csv:2:1: \"19580329\" would become 19580328 as a float; "
                             "without --exact it is rounded, with a note\n"},
                            dir.path());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dates.csv", "last_data"}));
}

// --delimiter takes one character, or tab; not one that a field or a number can hold, nor the
// decimal separator. Those are bad command lines.
TEST(ImportTables, DelimitersThatAFieldCannotHold) {
  auto tabs = import("x [m]\ty [V]\n1\t2\n", {"--rate", "1", "--delimiter", "tab"});
  EXPECT_EQ(tabs.header.channels, channels({{"x", "m"}, {"y", "V"}}));
  auto colons = import("x [m]:y [V]\n1:2\n", {"--rate", "1", "--delimiter", ":"});
  EXPECT_EQ(colons.values, (std::vector<float>{1, 2}));

  scratch_dir dir;
  write_file(dir / "t.csv", "x [m]\n1\n");
  const std::string unfit = "--delimiter: can't be a quote, space, sign or digit\n";
  for (const auto& c : std::vector<tool_test::refusal>{
           {{"import", "t.csv", "--delimiter", "\""}, 2, unfit},
           {{"import", "t.csv", "--delimiter", " "}, 2, unfit},
           {{"import", "t.csv", "--delimiter", "+"}, 2, unfit},
           {{"import", "t.csv", "--delimiter", "-"}, 2, unfit},
           {{"import", "t.csv", "--delimiter", "0"}, 2, unfit},
           {{"import", "t.csv", "--delimiter", "9"}, 2, unfit},
           {{"import", "t.csv", "--delimiter", "ab"}, 2, "--delimiter: one character or tab\n"},
           {{"import", "t.csv", "--decimal", ",", "--delimiter", ","},
            2,
            "--delimiter: can't be the decimal separator too\n"},
       })
    tool_test::expect_refused(c, dir.path());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.csv"});
}

// A table is read into a temporary file first; where none can be made, the import says where it
// looked, and writes nothing.
TEST(ImportTables, ATemporaryDirectoryThatIsMissingIsNamed) {
  scratch_dir dir;
  write_file(dir / "t.csv", "time [s],x [m]\n0,1\n1,2\n");
  const std::string missing = dir / "missing";
  auto result =
      test_support::run({tool_test::program, "import", "t.csv", "-o", "out"},
                        {.cwd = dir.path(), .extra_env = {"TMPDIR=" + missing}, .input = {}});
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "chanlog import: Couldn't create a temporary file in " + missing +
                            ": No such file or directory\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.csv"});
}

// Input that is no table at all (/dev/zero) is refused at once, not after filling memory.
TEST(ImportTables, EndlessBinaryIsRefusedAtOnce) {
  tool_test::expect_refused({{"import", "/dev/zero"},
                             255,
                             "/dev/zero:1:1: a NUL byte, where a table begins with its "
                             "heading row\n"});
}

}  // namespace
