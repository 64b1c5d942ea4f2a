// chanlog export and chanlog import, run as the real program: recordings through CSV, TSV and
// WAV and back to the same bytes, what each refuses (and that nothing is written then), and WAV
// files made by libsndfile itself and read by sox.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "chanlog/data_reader.h"
#include "chanlog/data_writer.h"
#include "chanlog/record.h"
#include "support.h"
#include "tool_program.h"

namespace {

using test_support::read_file;
using test_support::run;
using test_support::scratch_dir;
using test_support::write_file;
using tool_test::chanlog_run;
using tool_test::program;

// Runs a shell pipeline with $C standing for the program.
test_support::run_result shell(const std::string& script, const std::string& cwd) {
  // The word after the script becomes $0, so the program's path reaches the shell as an argument
  // and needs no quoting inside the script text.
  return test_support::run({"/bin/sh", "-c", "C=\"$0\"; " + script, program},
                           {.cwd = cwd, .extra_env = {}, .input = std::nullopt});
}

// Values lie point by point, one for each channel in the header's order; there must be
// header.n_values() of them.
struct recording {
  chanlog::recording_header header;
  std::vector<float> values;
};

// The vector gets its full size from the header first, because read_rows fills the space it is
// given.
recording read_recording(const std::string& bytes) {
  auto input = chanlog::data_reader::from_memory(std::as_bytes(std::span(bytes)), "recording");
  recording r{input.header(), std::vector<float>(std::size_t(input.header().n_values()))};
  input.read_rows(r.values);
  return r;
}

// The reverse of read_recording. Tests compare these bytes rather than floats, so NaN payloads and
// the sign of zero count too.
std::string bytes_of(const recording& r) {
  std::vector<std::byte> bytes;
  // Any rate, as a file may hold it, for the cases that refuse one.
  auto out = chanlog::data_writer::to_memory(bytes, r.header, {.rate = chanlog::rate_check::none});
  out.write_rows(r.values);
  out.commit();
  // The length is given explicitly, since samples hold zero bytes that would otherwise end the
  // string early.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What a table gives back: every NaN becomes the one that "nan" reads as.
recording with_plain_nans(recording r) {
  // isnan holds for either sign and any payload, so 0xffc01234 becomes 0x7fc00000 as well.
  // Infinities and numbers pass through unchanged.
  for (float& v : r.values)
    if (std::isnan(v)) v = std::bit_cast<float>(0x7fc00000u);
  return r;
}

std::string shortest(float value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// A sample takes 4 bytes, and the bytes per second of all channels together must fit in 31 bits.
// For one channel the highest rate is 2147483647 / 4, rounded down to 536870911. The product is
// taken in double to keep it exact near the limit. NaN fails the first test and infinity the last.
bool is_wav_rate(float rate, std::size_t channels) {
  return rate >= 1 && std::floor(rate) == rate && double(rate) * 4 * double(channels) <= INT32_MAX;
}

// The ways out and back that round_trip can take. A table without time has no place for the rate,
// so that route hands it over on the command line.
enum class route { csv, tsv, csv_without_time, wav };

// The name labels the test instance made for the route.
struct trip {
  route how;
  std::string name;
};

// A rate that a data file written by import holds as it is.
bool is_a_rate(float rate) {
  // A header keeps six decimals, so the rate must survive that rounding: 1e-7 becomes 0 and 1.5e-6
  // becomes 2e-6, and both fail. NaN fails the comparison with 0.
  return rate > 0 && std::isfinite(rate) && chanlog::header_rate(rate) == rate;
}

// Exports `data_file` and imports the result; the bytes written, or "" when import refuses it,
// as it must a rate that is not finite and above 0. Without --no-time the table carries the rate
// itself: in its times, or in its time heading where there are fewer than two.
std::string round_trip(const scratch_dir& dir, const std::string& data_file, route how) {
  // Parsed here for its rate alone, which goes into --rate on one route and decides whether import
  // must succeed.
  auto r = read_recording(data_file);
  write_file(dir / "in", data_file);
  // The random test uses one directory for two routes in turn. Without this a file left by the
  // first could pass for the result of the second. Removing a file that does not exist is no
  // error.
  std::filesystem::remove(dir / "back");
  std::vector<std::string> out_args{"export", "in", "-o"}, in_args{"import", "-o", "back"};
  const float rate = r.header.frequency;
  switch (how) {
    // Neither command gets --format on these routes; the extension of the file name chooses it.
    case route::csv:
    case route::tsv:
      out_args.push_back(how == route::csv ? "table.csv" : "table.tsv");
      in_args.push_back(how == route::csv ? "table.csv" : "table.tsv");
      break;
    // The shortest text of the rate reads back as the same float, so nothing is lost on the
    // command line.
    case route::csv_without_time:
      out_args.insert(out_args.end(), {"table.csv", "--no-time"});
      in_args.insert(in_args.end(), {"table.csv", "--no-time", "--rate", shortest(rate)});
      break;
    case route::wav:
      out_args.push_back("sound.wav");
      in_args.push_back("sound.wav");
      break;
  }
  auto exported = chanlog_run(out_args, dir.path());
  EXPECT_EQ(exported.exit_status, 0) << exported.err;
  auto imported = chanlog_run(in_args, dir.path());
  // Export takes such a rate and succeeds above; the refusal comes from import. The status may be
  // that of a bad command line or of a failed run, depending on the route, so it is only required
  // not to be 0.
  if (!is_a_rate(rate)) {
    EXPECT_NE(imported.exit_status, 0) << "a rate of " << rate << " was taken";
    EXPECT_FALSE(test_support::exists(dir / "back"));
    return "";
  }
  EXPECT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_EQ(imported.err, "");
  // A failed import gives "", which differs from the bytes the caller expects, instead of an
  // attempt to read a file that may not be there.
  return imported.exit_status == 0 ? read_file(dir / "back") : "";
}

// Tells which recordings a route can carry at all. A WAV needs 1 to 1024 channels and a rate that
// fits its header; a table without time needs a channel, or it would have no columns. The other
// tables take any recording.
bool goes(route how, const recording& r) {
  if (how == route::wav)
    return !r.header.channels.empty() && r.header.channels.size() <= 1024 &&
           is_wav_rate(r.header.frequency, r.header.channels.size());
  return how != route::csv_without_time || !r.header.channels.empty();
}

class CorpusRoundTrip : public testing::TestWithParam<trip> {};

// Every valid data file of the fuzz corpus (odd rates, names of raw bytes, NaN payloads,
// denormals, no points or no channels), as the library writes it back, comes back byte for byte
// from a table, NaN payloads aside, and exactly from a WAV; one whose rate is no rate (0, NaN,
// an infinity, 1e-7 which a header holds as 0) is refused on the way back.
TEST_P(CorpusRoundTrip, GivesBackTheSameDataFile) {
  // Counts the recordings that really made the trip, so that an empty corpus directory, or one
  // whose files the route skips, fails the test instead of passing it.
  int tried = 0;
  for (const auto& entry : std::filesystem::directory_iterator(READ_CORPUS)) {
    if (!entry.path().filename().string().starts_with("valid-")) continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto r = read_recording(read_file(entry.path()));
    if (!goes(GetParam().how, r)) continue;
    scratch_dir dir;
    // The expected bytes are those the library writes for the recording, not those of the corpus
    // file, whose header may be spelled otherwise. An empty string stands for a refusal, matching
    // what round_trip returns.
    std::string expected = !is_a_rate(r.header.frequency)
                               ? ""
                               : bytes_of(GetParam().how == route::wav ? r : with_plain_nans(r));
    EXPECT_EQ(round_trip(dir, read_file(entry.path()), GetParam().how), expected);
    ++tried;
  }
  EXPECT_GE(tried, 5);
}

// The last argument names each instance after its route, so a failure shows at once which one
// broke.
INSTANTIATE_TEST_SUITE_P(Routes, CorpusRoundTrip,
                         testing::Values(trip{route::csv, "csv"}, trip{route::tsv, "tsv"},
                                         trip{route::csv_without_time, "csv_without_time"},
                                         trip{route::wav, "wav"}),
                         [](const auto& info) { return info.param.name; });

// Random recordings: every bit pattern a float can have, names that need quoting, rates that
// are not whole numbers.
TEST(RandomRoundTrip, TablesKeepEveryValueButNanPayloadsAndWavKeepsEveryBit) {
  // The seed is fixed and the numbers are used through % rather than a library distribution, so
  // the same recordings come up on each run.
  std::mt19937 random(20261221);
  // The entry that starts with a tab serves as a mark: the loop below replaces it with a t and the
  // channel's number.
  const std::vector<std::string> names = {"x",     "a,b", "\"q\"", "x[1]", "\xc3\xbc",
                                          "semi;", "\t0", "time",  "[s]",  "=1+2"};
  // There are seven rates for eight rounds, so the last round starts over with 1000. The whole
  // ones also go through WAV; 0.5, 12345.678 and 0.0025 go through CSV alone.
  const float rates[] = {1000, 44100, 0.5f, 3, 1e6f, 12345.678f, 2.5e-3f};
  for (int round = 0; round < 8; ++round) {
    recording r;
    r.header.frequency = rates[round % std::size(rates)];
    // From 0 to 299 points, so a recording may be empty or too short for its times to give a rate.
    r.header.n_points = std::int32_t(random() % 300);
    for (std::uint32_t c = 0, n = 1 + random() % 5; c < n; ++c) {
      std::string name = names[random() % names.size()];
      if (name.front() == '\t') name = "t" + std::to_string(c);  // whitespace cannot be a name
      r.header.channels.push_back({name, c == 0 ? "s" : "m/s^2"});
    }
    // About half the values are arbitrary bit patterns, which brings in NaNs, infinities and
    // denormals; the others are thousandths from -1 to 1.
    for (std::int64_t i = 0; i < r.header.n_values(); ++i)
      r.values.push_back(random() % 2 ? std::bit_cast<float>(std::uint32_t(random()))
                                      : float(random() % 2001) / 1000.0f - 1.0f);
    SCOPED_TRACE(testing::Message() << "round " << round << ", rate " << r.header.frequency);
    scratch_dir dir;
    std::string original = bytes_of(r);
    // The table may lose NaN payloads, so its result is compared with the plain form; the WAV
    // below must give the original bytes.
    EXPECT_EQ(round_trip(dir, original, route::csv), bytes_of(with_plain_nans(r)));
    if (is_wav_rate(r.header.frequency, r.header.channels.size())) {
      EXPECT_EQ(round_trip(dir, original, route::wav), original);
    }
  }
}

TEST(Export, WritesTheHeadingRowTimeAndShortestValues) {
  scratch_dir dir;
  // Two values for each point: a NaN with its sign bit and a payload set is written as plain nan,
  // and 1e-45 is the smallest denormal a float holds.
  recording r{{.n_points = 3, .frequency = 44100, .channels = {{"a,b", "m"}, {"x", "\"V\""}}},
              {0.1f, -2, std::bit_cast<float>(0xffc01234u), INFINITY, -INFINITY, 1e-45f}};
  write_file(dir / "in", bytes_of(r));
  auto result = chanlog_run({"export", "in"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // A heading with a comma or a quote is quoted and its inner quotes are doubled. Times are the
  // point number divided by the rate in double: 1 / 44100 gives 2.2675736961451248e-05.
  EXPECT_EQ(result.out,
            "time [s],\"a,b [m]\",\"x [\"\"V\"\"]\"\n"
            "0,0.1,-2\n"
            "2.2675736961451248e-05,nan,inf\n"
            "4.5351473922902495e-05,-inf,1e-45\n");
  // With tabs between fields the comma in a,b needs no quotes, while the heading that holds quotes
  // still does. Each - stands for a standard stream.
  result = chanlog_run({"export", "--format", "tsv", "--no-time", "-", "-o", "-"}, dir.path(),
                       bytes_of(r));
  EXPECT_EQ(result.out, "a,b [m]\t\"x [\"\"V\"\"]\"\n0.1\t-2\nnan\tinf\n-inf\t1e-45\n");
}

// A table made by a spreadsheet, by hand or by another program in any of the forms import
// accepts, and the recording it gives.
TEST(Import, AcceptsWhatSpreadsheetsAndDataFramesWrite) {
  struct accepted {
    std::string table;
    std::vector<std::string> options;
    recording expected;
  };
  // Used by the cases whose times are 0 and 0.5: one interval of half a second makes the rate 2.
  const chanlog::recording_header two{
      .n_points = 2, .frequency = 2, .channels = {{"x", "m"}, {"y", "V"}}};
  // A byte order mark, CRLF line ends, a missing last newline and spaces around fields are all
  // taken. With a decimal comma the fields are parted by semicolons. The times computed in float
  // give 2 / 0.045351475, about 44.1. In the last case the unit is what lies between the outermost
  // brackets, so [[u]] gives [u].
  const accepted cases[] = {
      {"time [s],x [m],y [V]\n0,1,2\n0.5,3,4\n", {}, {two, {1, 2, 3, 4}}},
      {"\xEF\xBB\xBFtime [s],x [m],y [V]\r\n0,1,2\r\n0.5,3,4", {}, {two, {1, 2, 3, 4}}},
      {" time [s] , \"x [m]\",y [V]\n 0 ,\"1\", +2\n0.5, 3e0 ,\" 4 \"\n", {}, {two, {1, 2, 3, 4}}},
      {"time [s];x [m];y [V]\n0;1,5;-2\n0,5;NaN;-Infinity\n",
       {"--decimal", ","},
       {two, {1.5f, -2, NAN, -INFINITY}}},
      {"x [m]|y [V]\n1|2\n3|4\n", {"--delimiter", "|", "--rate", "2"}, {two, {1, 2, 3, 4}}},
      {"time [s],x [m],y [V]\n0,1,2\n0.5,3,4\n", {"--rate", "2"}, {two, {1, 2, 3, 4}}},
      // Times computed in float, and a rate that is not a whole number.
      {"time [s],x [m]\n0,1\n0.022675738,2\n0.045351475,3\n",
       {},
       {{.n_points = 3, .frequency = 44.1f, .channels = {{"x", "m"}}}, {1, 2, 3}}},
      {"time [s],x [m]\n0,1\n",
       {"--no-time", "--rate", "8"},
       {{.n_points = 1, .frequency = 8, .channels = {{"time", "s"}, {"x", "m"}}}, {0, 1}}},
      {"time [s]\n0\n1\n2\n", {}, {{.n_points = 3, .frequency = 1, .channels = {}}, {}}},
      {"x [m],y [V]\n",
       {"--rate", "5"},
       {{.n_points = 0, .frequency = 5, .channels = two.channels}, {}}},
      {"a]b [[u]],\"c\"\"d [e,f]\"\n1,2\n",
       {"--rate", "1"},
       {{.n_points = 1, .frequency = 1, .channels = {{"a]b", "[u]"}, {"c\"d", "e,f"}}}, {1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    scratch_dir dir;
    write_file(dir / "table", c.table);
    std::vector<std::string> args{"import", "table", "-o", "out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto result = chanlog_run(args, dir.path());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Comparing bytes makes the NaN case work, as a NaN never equals itself as a float. It also
    // requires the exact NaN that bytes_of writes for NAN.
    EXPECT_EQ(read_file(dir / "out"), bytes_of(c.expected));
  }
}

// Each refusal names the place and what was wrong, and leaves nothing behind: no file, no run
// number taken.
TEST(Import, RefusesWhatItCannotReadExactlyAndWritesNothing) {
  // The message is what follows the program's own prefix, without its newline. A place in it reads
  // file, line and column, both counted from 1: in "time [s],x [m]" the second heading starts at
  // column 10.
  struct refused {
    std::string table;
    std::vector<std::string> options;
    std::string message;
  };
  const refused cases[] = {
      {"", {}, "table:1:1: empty input: no heading row"},
      {"\n1\n", {}, "table:1:1: an empty heading row"},
      {"time [s],x [m]\n0,1\n",
       {"--units", "V"},
       "table:1:10: the heading \"x [m]\" of column 2 gives the unit \"m\", and --units \"V\""},
      {"time [s],x,y\n0,1,2\n",
       {"--units", "V"},
       "table:1:1: --units gives 1 unit for the 2 channel columns of the heading row"},
      {"x [m],[V]\n",
       {},
       "table:1:7: the heading \"[V]\" of column 2 has no name; --tidy-names rewrites it"},
      {"time [s],x []\n", {}, "table:1:10: an empty unit of column 2; --tidy-names rewrites it"},
      {"time [s],a b [m]\n",
       {},
       "table:1:10: the name \"a b\" of column 2 holds whitespace, which a data file cannot "
       "carry; --tidy-names rewrites it"},
      // A form feed and a vertical tab are whitespace too, shown escaped.
      {"time [s],a\fb [m]\n",
       {},
       "table:1:10: the name \"a\\x0cb\" of column 2 holds whitespace, which a data file cannot "
       "carry; --tidy-names rewrites it"},
      {"time [s],x [m\vs]\n",
       {},
       "table:1:10: the unit \"m\\x0bs\" of column 2 holds whitespace, which a data file cannot "
       "carry; --tidy-names rewrites it"},
      {"time [s],x [m]\n0,1\n0.5\n", {}, "table:3:4: only 1 field, where the heading row has 2"},
      {"time [s],x [m]\n0,1\n0.5,2,3\n",
       {},
       "table:3:7: more fields than the 2 of the heading "
       "row"},
      {"time [s],x [m]\n0,1\n0.5,two\n",
       {},
       "table:3:5: \"two\" is not a number (--na TEXT reads one as none)"},
      {"time [s],x [m]\n0,0x10\n",
       {},
       "table:2:3: \"0x10\" is not a number (--na TEXT reads one as none)"},
      {"time [s],x [m]\n0,1.5\n",
       {"--decimal", ","},
       "table:1:1: the name \"time [s],x\" of column 1 holds whitespace, which a data file "
       "cannot carry; --tidy-names rewrites it"},
      {"time [s];x [m]\n0;1.5\n",
       {"--decimal", ","},
       "table:2:3: \"1.5\" is not a number (the decimal separator is ,)"},
      {"time [s],x [m]\n0,3.5e38\n", {}, "table:2:3: \"3.5e38\" is too large for a float"},
      {"time [s],x [m]\n0,1e-46\n",
       {},
       "table:2:3: \"1e-46\" is too small for a float: it "
       "would become 0"},
      {"time [s],x [m]\n0,\n",
       {},
       "table:2:3: an empty field, where a number was expected (nan for none, or --na)"},
      {"time [s],x [m]\n0,1\n\n0.5,1\n", {}, "table:3:1: an empty line, where a row has 2 fields"},
      {"x [m]\n1\n\n2\n", {"--rate", "2"}, "table:3:1: an empty line, where a row has 1 field"},
      {"time [s],\"x [m]\n", {}, "table:1:10: a quote that is not closed on its line"},
      {"time [s],\"x [m]\" y\n", {}, "table:1:18: text after a closing quote"},
      {"x [m]\n1\n",
       {},
       "table: no rate: its first heading is not time [s] and there is no "
       "--rate"},
      {"time [s],x [m]\n0,1\n",
       {},
       "table: its time column gives no rate: that takes two rows or more, rising from 0, or a "
       "time heading time [s] (rate R); give --rate"},
      {"time [s] (rate 0),x [m]\n0,1\n",
       {},
       "table:1:1: the time heading \"time [s] (rate 0)\" gives no rate above 0: it is time [s] "
       "(rate R)"},
      {"time [s] (rate 2,x [m]\n",
       {},
       "table:1:1: the time heading \"time [s] (rate 2\" gives"
       " no rate above 0: it is time [s] (rate R)"},
      {"time [s] (rate 2),x [m]\n0,1\n1,1\n",
       {},
       "table:3:1: the time column is not uniform: 1 where 0.5 was expected at 2 samples/second "
       "(as its time heading gives); --no-time reads it as a channel"},
      // Rates that a data file's header (six decimals) would not give back.
      {"time [s],x [m]\n0,1\n1e7,1\n",
       {},
       "Can't write a rate of 1e-07 samples/second to a new run: its header would hold 0"},
      {"x [m]\n1\n",
       {"--rate", "1e-7", "--round-rate"},
       "Can't write a rate of 1e-07 samples/second to a new run: its header would hold 0"},
      {"x [m]\n1\n",
       {"--rate", "1.5e-6"},
       "Can't write a rate of 1.5e-06 samples/second to a new run: its header would hold 2e-06 "
       "(--round-rate writes that)"},
      {"time [s],x [m]\n0.5,1\n1,1\n2,1\n",
       {},
       "table:2:1: the time column starts at 0.5, not 0; --shift-time takes its start as 0, "
       "--no-time reads it as a channel"},
      {"time [s],x [m]\n0,1\n1,1\n2.5,1\n",
       {},
       "table:3:1: the time column is not uniform: 1 where 1.25 was expected at 0.8 "
       "samples/second (as its last row gives); --no-time reads it as a channel"},
      {"time [s],x [m]\n0,1\n1,1\n2.5,1\n",
       {"--rate", "1"},
       "table:4:1: the time column is not uniform: 2.5 where 2 was expected at 1 sample/second "
       "(--rate); --no-time reads it as a channel"},
      {"time [s],x [m]\n0,1\n0.1,1\n0.25,1\n0.3,1\n",
       {},
       "table:4:1: the time column is not uniform: 0.25 where 0.2 was expected at 10 "
       "samples/second (as its last row gives); --no-time reads it as a channel"},
      {"time [s],x [m]\n0,1\n0.5,1\n1.5,1\n",
       {"--rate", "2"},
       "table:4:1: the time column is not uniform: 1.5 where 1 was expected at 2 samples/second "
       "(--rate); --no-time reads it as a channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    scratch_dir dir;
    write_file(dir / "table", c.table);
    // No case gives -o, so a successful import would take its run number from this file. Finding 7
    // still in it afterwards shows that no number was used up.
    write_file(dir / "last_data", "7\n");
    std::vector<std::string> args{"import", "table"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    tool_test::expect_refused({args, 255, c.message + "\n"}, dir.path());
    // Compares the whole listing, so a temporary file left behind would fail the test as well as a
    // new run.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"last_data", "table"}));
    EXPECT_EQ(read_file(dir / "last_data"), "7\n");
  }
}

// Fewer than two times give no rate, so such a table carries its rate in its time heading, and
// comes back as the same data file.
TEST(Convert, RecordingsOfNoPointOrOneComeBackWithTheirRate) {
  // The first two have channels and the last two have none, where the time heading is the whole
  // table. A single point has time 0, which says nothing about the spacing.
  const recording cases[] = {
      {{.n_points = 0, .frequency = 500, .channels = {{"x", "m"}, {"f", "N"}}}, {}},
      {{.n_points = 1, .frequency = 44100, .channels = {{"x", "m"}}}, {0.25f}},
      {{.n_points = 1, .frequency = 0.5f, .channels = {}}, {}},
      {{.n_points = 0, .frequency = 12345.678f, .channels = {}}, {}},
  };
  for (const auto& r : cases) {
    for (const char* table : {"table.csv", "table.tsv"}) {
      SCOPED_TRACE(testing::Message()
                   << table << ", " << r.header.n_points << " points at " << r.header.frequency);
      scratch_dir dir;
      write_file(dir / "in", bytes_of(r));
      auto exported = chanlog_run({"export", "in", "-o", table}, dir.path());
      ASSERT_EQ(exported.exit_status, 0) << exported.err;
      // The rate follows the usual heading, as in "time [s] (rate 44100)", in its shortest form,
      // so that import reads back the same float.
      EXPECT_TRUE(read_file(dir / table)
                      .starts_with("time [s] (rate " + shortest(r.header.frequency) + ")"))
          << read_file(dir / table);
      auto imported = chanlog_run({"import", table, "-o", "back"}, dir.path());
      EXPECT_EQ(imported.exit_status, 0) << imported.err;
      EXPECT_EQ(read_file(dir / "back"), bytes_of(r));
    }
  }
}

// A rate that is no rate is a bad command line; one that the header would hold otherwise than
// given is refused (see above) unless --round-rate asks for what the header holds.
TEST(Import, RatesThatADataFileCannotHold) {
  // The last one, -0, is a valid number but not above 0, so it is refused like the others. These
  // end with status 2, unlike rates that are positive but cannot be held, which end with 255.
  for (const char* rate : {"0", "-5", "nan", "inf", "-0"}) {
    scratch_dir dir;
    write_file(dir / "table", "x [m]\n1\n");
    tool_test::expect_refused({{"import", "table", "--rate", rate},
                               2,
                               "--rate: not a rate above 0: " + std::string(rate)},
                              dir.path());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"table"});
  }
  scratch_dir dir;
  write_file(dir / "table", "x [m]\n1\n2\n");
  // In six decimals 1.5e-6 becomes 0.000002, and that is the rate the header must show after its
  // counts of 2 values, 1 channel and 2 points.
  auto rounded =
      chanlog_run({"import", "table", "--rate", "1.5e-6", "--round-rate", "-o", "-"}, dir.path());
  EXPECT_EQ(rounded.exit_status, 0) << rounded.err;
  EXPECT_TRUE(rounded.out.starts_with("2 1 2 0.000002\nx m\n")) << rounded.out;
}

TEST(Import, WritesTheNextRunOrStandardOutput) {
  scratch_dir dir;
  write_file(dir / "table.csv", "time [s],x [m]\n0,1\n0.01,2\n");
  write_file(dir / "last_data", "41\n");
  // With no -o the run number comes from last_data, here 41. The file is named with five digits
  // and its name is printed.
  auto result = chanlog_run({"import", "table.csv"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "d00041\n");
  std::string expected =
      bytes_of({{.n_points = 2, .frequency = 100, .channels = {{"x", "m"}}}, {1, 2}});
  EXPECT_EQ(read_file(dir / "d00041"), expected);
  // Standard input has no extension to go by, and without --format it is read as CSV. With -o -
  // the recording itself is printed in place of a run's name.
  result = chanlog_run({"import", "-", "-o", "-"}, dir.path(), read_file(dir / "table.csv"));
  EXPECT_EQ(result.out, expected);
}

// A failed export leaves an existing output as it was; a refused one names why.
TEST(Export, FailuresLeaveTheOutputAsItWasAndSayWhy) {
  scratch_dir dir;
  // The cut leaves fewer samples than the header promises, so export fails while reading the
  // samples.
  write_file(dir / "cut", test_support::example_bytes().substr(0, 50));
  // Known contents in both outputs, so that a file truncated or partly written by a failed export
  // would show.
  write_file(dir / "out.csv", "old");
  write_file(dir / "out.wav", "old");
  for (std::string out : {"out.csv", "out.wav"}) {
    auto result = chanlog_run({"export", "cut", "-o", out}, dir.path());
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "chanlog export: Sample block too short reading cut\n");
    EXPECT_EQ(read_file(dir / out), "old");
  }
  // Past the limit of a file's size (ulimit -f), with SIGXFSZ ignored so that the write fails
  // with EFBIG rather than the signal ending the program.
  constexpr std::int32_t n_long = 20000;  // 80 kB of samples, over the 8 or 16 KiB allowed
  write_file(dir / "long",
             bytes_of({{.n_points = n_long, .frequency = 100, .channels = {{"x", "m"}}},
                       std::vector<float>(n_long)}));
  for (std::string out : {"out.csv", "out.wav"}) {
    // The argument after the script is $0 and the rest become "$@". An ignored signal and a file
    // size limit both outlast exec, so they hold for the program that replaces the shell.
    auto result = test_support::run({"/bin/sh", "-c", "trap '' XFSZ && ulimit -f 16 && exec \"$@\"",
                                     "sh", tool_test::program, "export", "long", "-o", out},
                                    {.cwd = dir.path(), .extra_env = {}, .input = {}});
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "chanlog export: Couldn't write " + out + " file: File too large\n");
    EXPECT_EQ(read_file(dir / out), "old");
  }

  struct refused {
    recording input;
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  // The rates 44.1 and 0 fail as not whole and as below 1, and 1025 channels is one over the
  // limit. A recording with no channels fails as WAV and also as a table without time, which would
  // have no column left.
  const refused cases[] = {
      {{{.n_points = 1, .frequency = 44.1f, .channels = {{"x", "m"}}}, {1}},
       {"--format", "wav"},
       255,
       "Can't export in to WAV: its rate, 44.1 samples/second, is not a whole number from 1 to "
       "536870911, the rates a WAV of 1 channel can hold\n"},
      {{{.n_points = 1, .frequency = 0, .channels = {{"x", "m"}}}, {1}},
       {"-o", "x.wav"},
       255,
       "Can't export in to WAV: its rate, 0 samples/second, is not a whole number from 1 to "
       "536870911, the rates a WAV of 1 channel can hold\n"},
      {{{.n_points = 4, .frequency = 8, .channels = {}}, {}},
       {"--format", "wav"},
       255,
       "Can't export in to WAV: it has no channels\n"},
      {{{.n_points = 1,
         .frequency = 8,
         .channels = std::vector<chanlog::channel>(1025, {"c", "u"})},
        std::vector<float>(1025)},
       {"--format", "wav"},
       255,
       "Can't export in to WAV: it has 1025 channels, and libsndfile reads at most 1024\n"},
      {{{.n_points = 4, .frequency = 8, .channels = {}}, {}},
       {"--no-time"},
       255,
       "Can't export in without its time column: it has no channels\n"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the messages can all name it as in.
    write_file(dir / "in", bytes_of(c.input));
    std::vector<std::string> args{"export", "in"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    tool_test::expect_refused({args, c.status, c.message}, dir.path());
  }
  // One case above names this file as its output; being refused, it must not have created it.
  EXPECT_FALSE(test_support::exists(dir / "x.wav"));
  // An option of one format given for another is a bad command line.
  tool_test::expect_refused({{"export", "in", "--format", "wav", "--no-time"},
                             2,
                             "--no-time: is for csv and tsv, not wav\n"},
                            dir.path());
  // x.wav does not exist, as was just checked, yet the status is 2 and not 255: the extension
  // alone settles the format, and options are checked against it before the file is opened.
  tool_test::expect_refused(
      {{"import", "x.wav", "--rate", "5"}, 2, "--rate: is for csv and tsv, not wav\n"}, dir.path());
}

// The program in a locale with a decimal comma writes and reads full stops all the same.
TEST(Convert, ACommaLocaleChangesNothing) {
  scratch_dir dir;
  // At 2.5 samples a second the second point is at 0.4, so the times need a decimal separator as
  // well as the values. Written with a comma, each would split into two fields.
  recording r{{.n_points = 2, .frequency = 2.5f, .channels = {{"x", "m"}}}, {0.5f, -1.25e-7f}};
  write_file(dir / "d", bytes_of(r));
  // LC_ALL overrides the other locale variables, and LOCPATH tells the C library where to look for
  // the locale. The directory macro must be a string literal, as it is joined to the text before
  // it.
  const std::vector<std::string> locale = {"LC_ALL=de_DE.UTF-8", "LOCPATH=" COMMA_LOCALE_DIR};
  auto exported = run({program, "export", "d"},
                      {.cwd = dir.path(), .extra_env = locale, .input = std::nullopt});
  EXPECT_EQ(exported.exit_status, 0) << exported.err;
  EXPECT_EQ(exported.out, "time [s],x [m]\n0,0.5\n0.4,-1.25e-07\n");
  // Import runs in the same locale on the very text that export printed, so reading is tested as
  // well as writing.
  auto imported = run({program, "import", "-", "-o", "-"},
                      {.cwd = dir.path(), .extra_env = locale, .input = exported.out});
  EXPECT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_EQ(imported.out, bytes_of(r));
}

TEST(Convert, PipesBothWays) {
  scratch_dir dir;
  write_file(dir / "d", test_support::example_bytes());
  for (std::string format : {"csv", "tsv", "wav"}) {
    SCOPED_TRACE(format);
    // The shell reports the status of the last command in a pipeline, here import. A failure of
    // export has to show through the comparison of bytes below. Neither end of the pipe has an
    // extension, so both sides are given --format.
    auto result = shell(
        "$C export --format " + format + " d | $C import --format " + format + " - -o - > back",
        dir.path());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "back"), test_support::example_bytes());
  }
}

// A WAV from a program other than chanlog, as libsndfile writes it.
std::string sound(const scratch_dir& dir, int format, int channels, int rate,
                  const std::vector<double>& values) {
  // Each call overwrites the same file, so a sound must be imported before the next one is made.
  std::string path = dir / "made.wav";
  // Starts with every field zero; for a new file libsndfile needs the rate, channels and format
  // set below.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  (void)sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
  // Normalisation was turned off just above, so for the integer formats the values are sample
  // values such as -32768 and not fractions of full scale. The count is in frames, so the number
  // of values must be a multiple of the channels.
  sf_writef_double(file, values.data(), sf_count_t(values.size()) / channels);
  // Closing completes the file, so it has to come before the path is handed to a reader.
  sf_close(file);
  return path;
}

TEST(Import, SoundFilesFromElsewhere) {
  scratch_dir dir;
  // Returns the recording together with the error output, as an import can succeed and still print
  // a note there. The file out is written anew by each call.
  auto import = [&](const std::string& path) {
    auto result = chanlog_run({"import", path, "-o", "out"}, dir.path());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return std::make_pair(read_recording(read_file(dir / "out")), result.err);
  };
  // Such a file has no names or units for its channels, so import numbers them from ch0 and gives
  // each the unit 1.
  const std::vector<chanlog::channel> plain = {{"ch0", "1"}, {"ch1", "1"}};
  // 16-bit samples are divided by 32768: -32768 becomes -1 and 16384 becomes 0.5, while the
  // largest, 32767, stays just below 1.
  auto [pcm16, note16] =
      import(sound(dir, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, {-32768, 32767, 16384, 1}));
  EXPECT_EQ(pcm16.header,
            (chanlog::recording_header{.n_points = 2, .frequency = 8000, .channels = plain}));
  EXPECT_EQ(pcm16.values, (std::vector<float>{-1, 32767 / 32768.0f, 0.5f, 1 / 32768.0f}));
  EXPECT_EQ(note16, "");
  // The values given to libsndfile are signed here although the format stores unsigned bytes: -128
  // is the lowest level, and 64 / 128 gives 0.5.
  auto [pcm8, note8] = import(sound(dir, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 11025, {-128, 64}));
  EXPECT_EQ(pcm8.values, (std::vector<float>{-1, 0.5f}));
  // 24-bit samples are divided by 8388608, so a sample of 1 becomes the smallest step, which a
  // float holds exactly.
  auto [pcm24, note24] =
      import(sound(dir, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 96000, {-8388608, 1}));
  EXPECT_EQ(pcm24.values, (std::vector<float>{-1, 1 / 8388608.0f}));
  // 0.1 becomes the nearest float, and 1e300, beyond a float's range, becomes infinity. The import
  // succeeds and tells of the rounding in a note.
  auto [doubles, note] = import(sound(dir, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 1, {0.1, 1e300}));
  EXPECT_EQ(doubles.values, (std::vector<float>{0.1f, INFINITY}));
  EXPECT_EQ(note, "chanlog import: " + dir / "made.wav" +
                      " holds 64-bit floats: each is rounded to the nearest 32-bit float\n");
  // Float samples are taken as they are, neither scaled nor clipped to the range from -1 to 1.
  auto [rf64, note64] =
      import(sound(dir, SF_FORMAT_RF64 | SF_FORMAT_FLOAT, 2, 48000, {1.5, -7, 1e30, 0}));
  EXPECT_EQ(rf64.values, (std::vector<float>{1.5f, -7, 1e30f, 0}));
  EXPECT_EQ(rf64.header.channels, plain);

  // Cut short, or with a channel chunk that does not fit: refused, nothing written.
  std::filesystem::remove(dir / "out");
  // A frame is two floats, or 8 bytes, so dropping the last 8 bytes of the file leaves 1 frame of
  // the 2 in the header.
  std::string made = read_file(sound(dir, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 10, {1, 2, 3, 4}));
  write_file(dir / "cut.wav", made.substr(0, made.size() - 8));
  auto cut = chanlog_run({"import", "cut.wav", "-o", "out"}, dir.path());
  EXPECT_EQ(cut.exit_status, 255);
  EXPECT_EQ(cut.err,
            "chanlog import: cut.wav is cut short: 1 of the 2 frames its header gives are there\n");
  write_file(
      dir / "d",
      bytes_of({{.n_points = 1, .frequency = 5, .channels = {{"x", "m"}, {"y", "m"}}}, {1, 2}}));
  // This WAV is written by export, which stores the names and units as lines of text inside it;
  // the test needs those lines to damage them.
  ASSERT_EQ(chanlog_run({"export", "d", "-o", "two.wav"}, dir.path()).exit_status, 0);
  std::string two = read_file(dir / "two.wav");
  auto at = two.find("x m\ny m\n");
  // Replacing text at npos would throw, so the test stops here if the names are not found.
  ASSERT_NE(at, std::string::npos);
  // The new text is 8 bytes long like the old, so the chunk sizes in the file stay true. What
  // changes is the line break between the channels, which leaves one line for two channels.
  two.replace(at, 8, "x m y m\n");
  write_file(dir / "bad.wav", two);
  auto bad = chanlog_run({"import", "bad.wav", "-o", "out"}, dir.path());
  EXPECT_EQ(bad.exit_status, 255);
  EXPECT_EQ(bad.err, "chanlog import: bad.wav: its \"chlg\" chunk does not name its 2 channels\n");
  // Covers both refusals, since out was removed before the first of them.
  EXPECT_FALSE(test_support::exists(dir / "out"));
}

// sox, a reader that is not ours, sees the rate, channels and length that were written.
TEST(Export, SoxReadsTheWav) {
  const std::string sox = SOX_PROGRAM;
  // The skip returns from the test, so nothing below runs without a program to call.
  if (sox.empty()) GTEST_SKIP() << "sox is not installed";
  scratch_dir dir;
  // 1000 points of 3 channels take 3000 values.
  recording r{
      {.n_points = 1000, .frequency = 22050, .channels = {{"l", "Pa"}, {"r", "Pa"}, {"c", "Pa"}}},
      std::vector<float>(3000, 2.5f)};
  write_file(dir / "d", bytes_of(r));
  ASSERT_EQ(chanlog_run({"export", "d", "-o", "s.wav"}, dir.path()).exit_status, 0);
  // The options ask sox for the rate, the channels, the length and the encoding, one at a time.
  // The length is counted per channel, so it is 1000 and not 3000.
  for (auto [option, expected] : {std::pair{"-r", "22050\n"},
                                  {"-c", "3\n"},
                                  {"-s", "1000\n"},
                                  {"-e", "Floating Point PCM\n"}}) {
    auto info = test_support::run({sox, "--i", option, dir / "s.wav"});
    EXPECT_EQ(info.exit_status, 0) << info.err;
    EXPECT_EQ(info.out, expected) << option;
  }
}

}  // namespace
