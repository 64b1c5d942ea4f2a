// chanlog stats, run as the real program: its figures against a reference worked out here in long
// double, its three formats, and what it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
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

const std::string examples = EXAMPLES_DIR;

struct reference {
  std::int64_t count = 0, nan = 0, infinite = 0;
  long double min = 0, max = 0, mean = 0, rms = 0, std = 0;
};

// Two passes in long double: the mean first, then the squared deviations from it.
reference reference_of(const std::vector<float>& samples) {
  reference r;
  long double sum = 0, squares = 0;
  r.min = std::numeric_limits<long double>::infinity();
  r.max = -r.min;
  for (float x : samples) {
    if (std::isnan(x)) {
      ++r.nan;
    } else if (std::isinf(x)) {
      ++r.infinite;
    } else {
      ++r.count;
      sum += x;
      squares += static_cast<long double>(x) * x;
      r.min = std::min<long double>(r.min, x);
      r.max = std::max<long double>(r.max, x);
    }
  }
  if (r.count == 0) return r;
  r.mean = sum / r.count;
  long double deviations = 0;
  for (float x : samples)
    if (std::isfinite(x)) deviations += (x - r.mean) * (x - r.mean);
  r.std = std::sqrt(deviations / r.count);
  r.rms = std::sqrt(squares / r.count);
  return r;
}

// The figures are given to float precision: as near the reference as a float can be.
void expect_figures(const nlohmann::json& got, const std::vector<float>& samples) {
  reference r = reference_of(samples);
  EXPECT_EQ(got["count"], r.count);
  EXPECT_EQ(got["nan"], r.nan);
  EXPECT_EQ(got["inf"], r.infinite);
  if (r.count == 0) {
    for (const char* figure : {"min", "max", "mean", "rms", "std"})
      EXPECT_TRUE(got[figure].is_null()) << figure;
    return;
  }
  // A JSON number that reads back to the same float.
  EXPECT_EQ(got["min"].get<float>(), float(r.min));
  EXPECT_EQ(got["max"].get<float>(), float(r.max));
  const std::pair<const char*, long double> figures[] = {
      {"mean", r.mean}, {"rms", r.rms}, {"std", r.std}};
  for (auto [figure, expected] : figures) {
    long double bound = std::abs(expected) * std::numeric_limits<float>::epsilon();
    EXPECT_NEAR(got[figure].get<double>(), double(expected), double(bound)) << figure;
  }
}

std::vector<float> column(const std::vector<float>& rows, std::size_t width, std::size_t c) {
  std::vector<float> values;
  for (std::size_t i = c; i < rows.size(); i += width) values.push_back(rows[i]);
  return values;
}

TEST(Stats, FiguresAreThoseOfALongDoubleReference) {
  // Several blocks of reading, a row count that fills no whole vector of lanes, a signal far from
  // zero (where the mean of squares less the square of the mean loses every digit of the
  // variance), samples that are not finite in some blocks but not others (the first of them in
  // the first row), and a channel with no finite sample at all.
  constexpr std::size_t width = 3, n_points = 700001;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  std::vector<float> rows;
  rows.reserve(width * n_points);
  for (std::size_t p = 0; p < n_points; ++p) {
    rows.push_back(1e6f + float(int(p * 7919 % 2001) - 1000) * 0.01f);
    rows.push_back(float(p % 1000) * 0.5f - 100.0f);
    rows.push_back(std::sin(float(p) * 0.001f) * 1e-3f);
  }
  rows[1] = nan;
  rows[300000 * width + 1] = infinity;
  rows[300001 * width + 1] = -nan;
  rows[650000 * width + 1] = -infinity;
  scratch_dir dir;
  write_file(dir / "long",
             data_file(std::to_string(width * n_points) + " 3 " + std::to_string(n_points) +
                           " 1000.000000\noffset V\ngappy m\nsmall N\n\n\n",
                       rows));
  const std::vector<float> gaps = {nan, infinity, -nan, 1.5f, nan, -infinity};
  write_file(dir / "gaps", data_file("6 2 3 1.000000\nnone V\nsome V\n\n\n", gaps));

  auto result = chanlog_run({"stats", "--json", "long", "gaps"}, dir.path());

  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  auto document = nlohmann::json::parse(result.out);
  ASSERT_EQ(document.size(), 2u);
  EXPECT_EQ(document[0]["points"], n_points);
  const std::pair<const nlohmann::json&, const std::vector<float>&> files[] = {{document[0], rows},
                                                                               {document[1], gaps}};
  for (const auto& [report, samples] : files) {
    const auto& channels = report["channels"];
    const std::size_t n_channels = channels.size();
    for (std::size_t c = 0; c < n_channels; ++c) {
      SCOPED_TRACE(channels[c]["name"]);
      expect_figures(channels[c], column(samples, n_channels, c));
    }
  }
  EXPECT_EQ(document[1]["channels"][1]["mean"], 1.5);

  // The same figures to the digit from standard input (read ahead rather than by several
  // threads at offsets), and with text parts that leave the samples at every offset from a
  // four-byte boundary.
  auto same_as_long = [&](const test_support::run_result& other, const std::string& what) {
    ASSERT_EQ(other.exit_status, 0) << what << ": " << other.err;
    auto figures = nlohmann::json::parse(other.out)[0]["channels"];
    EXPECT_EQ(figures, document[0]["channels"]) << what;
  };
  same_as_long(
      chanlog_run({"stats", "--json", "-"}, dir.path(), test_support::read_file(dir / "long")),
      "standard input");
  // A range that starts and ends inside blocks: read at the offsets it gives.
  auto ranged = chanlog_run({"stats", "--json", "--points", "123457:654321", "long"}, dir.path());
  ASSERT_EQ(ranged.exit_status, 0) << ranged.err;
  auto ranged_channels = nlohmann::json::parse(ranged.out)[0]["channels"];
  const std::vector<float> in_range(rows.begin() + 123457 * width, rows.begin() + 654321 * width);
  for (std::size_t c = 0; c < width; ++c) {
    SCOPED_TRACE("points 123457:654321, channel " + std::to_string(c));
    expect_figures(ranged_channels[c], column(in_range, width, c));
  }
  for (const char* longer : {"1", "12", "123"}) {
    write_file(dir / "shifted",
               data_file(std::to_string(width * n_points) + " 3 " + std::to_string(n_points) +
                             " 1000.000000\noffset V\ngappy" + longer + " m\nsmall N\n\n\n",
                         rows));
    auto shifted = chanlog_run({"stats", "--json", "shifted"}, dir.path());
    ASSERT_EQ(shifted.exit_status, 0) << shifted.err;
    auto figures = nlohmann::json::parse(shifted.out)[0]["channels"];
    figures[1]["name"] = "gappy";
    EXPECT_EQ(figures, document[0]["channels"]) << "a name " << longer << " longer";
  }
}

TEST(Stats, TextCsvAndJsonGiveTheSameFigures) {
  const std::string example = examples + "/d00017";
  auto text = chanlog_run({"stats", "-c", "z,x", "-"}, "", test_support::read_file(example));
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out,
            "-: 100 points, 3 channels, 500 samples/second\n"
            "  channel  unit  count          min      max     mean           rms           std  "
            "nan  inf\n"
            "  z        m       100            0  0.00396  0.00198  0.0022920733  0.0011546428    "
            "0    0\n"
            "  x        m       100  -0.09995066      0.1    0.001    0.07071068     0.0707036    "
            "0    0\n");

  scratch_dir dir;
  write_file(dir / "no,points", "0 2 0 500.000000\nx m\ny \"m\"\n\n\n");
  auto csv = chanlog_run({"stats", "--csv", example, "no,points"}, dir.path());
  EXPECT_EQ(csv.exit_status, 0) << csv.err;
  EXPECT_EQ(csv.out, "file,channel,unit,count,min,max,mean,rms,std,nan,inf\n" + example +
                         ",x,m,100,-0.09995066,0.1,0.001,0.07071068,0.0707036,0,0\n" + example +
                         ",y,m,100,0,0.1,0.06365674,0.07071068,0.030786674,0,0\n" + example +
                         ",z,m,100,0,0.00396,0.00198,0.0022920733,0.0011546428,0,0\n"
                         "\"no,points\",x,m,0,,,,,,0,0\n"
                         "\"no,points\",y,\"\"\"m\"\"\",0,,,,,,0,0\n");

  // The channel list is one argument: both files that follow it are files.
  auto json = chanlog_run({"stats", "--json", "-c", "z,x", example, example});
  EXPECT_EQ(json.exit_status, 0) << json.err;
  auto document = nlohmann::json::parse(json.out);
  ASSERT_EQ(document.size(), 2u);
  EXPECT_EQ(document[1], document[0]);
  const auto& z = document[0]["channels"][0];
  EXPECT_EQ(z["name"], "z");
  EXPECT_EQ(z["index"], 2);
  EXPECT_EQ(z["unit"], "m");
  // The JSON numbers print as the text does.
  EXPECT_EQ(z["max"].dump(), "0.00396");
  EXPECT_EQ(z["rms"].dump(), "0.0022920733");
  EXPECT_EQ(document[0]["channels"][1]["min"].dump(), "-0.09995066");
}

TEST(Stats, RefusalsNameWhatIsWrong) {
  const std::string example = examples + "/d00017";
  const tool_test::refusal cases[] = {
      {{"stats", "-c", "x,q", example}, 255, "No channel q in " + example + "\n"},
      {{"stats", "missing"},
       255,
       "Couldn't open missing file for read: No such file or directory\n"},
      {{"stats", "--points", "0:101", example},
       255,
       "--points 0:101 lies outside " + example + ", which has 100 points (0 to 0.2 seconds)\n"},
      {{"stats", "--json", "--csv", example}, 2, ""},
      {{"stats"}, 2, ""},
  };
  for (const auto& c : cases) tool_test::expect_refused(c);
}

}  // namespace
