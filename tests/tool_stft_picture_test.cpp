// chanlog spectrogram, run as the real program, its pictures read back: a sine of known
// frequency must be the brightest row where that frequency stands, in every time column, on
// every frequency axis; a change of frequency shows in the column of its time; the picture does
// not depend on the scale of the samples, and its title says what the colours are in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "png_picture.h"
#include "shaped_recording.h"
#include "support.h"
#include "tool_program.h"

namespace {

using test_support::area;
using test_support::png_picture;
using test_support::read_file;
using test_support::run;
using test_support::scratch_dir;
using test_support::write_file;
using test_support::write_shaped_recording;

using tool_test::chanlog_run;
using tool_test::program;
// The tests have the program draw a recording, load the PNG it wrote and read frequencies back
// from pixel positions. spectrogram() makes the picture, areas() finds the plot in it, and
// brightest_frequency() turns the lightest row of a column into hertz. Where the signal must be
// known, sine() feeds a recording built in a scratch directory; the other tests take an example
// recording. The last test checks that a refused run keeps the old picture and adds no files.
const std::string examples = EXAMPLES_DIR;

png_picture spectrogram(const std::string& file, std::vector<std::string> args,
                        const std::string& out) {
  // The file goes in front and the output at the end, so args holds just the options a test
  // varies.
  args.insert(args.begin(), {"spectrogram", file});
  args.insert(args.end(), {"-o", out});
  auto result = chanlog_run(args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  return png_picture::from_file(out);
}

// Where the brightest pixels of column x stand up the area, the middle of them where a bin
// spans several rows: 0 at its bottom edge, 1 at its top.
double brightest_share(const png_picture& p, const area& a, int x) {
  int top = 0, bottom = 0;
  for (int y = 1; y < a.height; ++y) {
    int lightness = p.at(a.x + x, a.y + y).lightness(), best = p.at(a.x + x, a.y + top).lightness();
    if (lightness > best) top = bottom = y;
    if (lightness == best) bottom = y;
  }
  return (a.height - (top + bottom) / 2.0 - 0.5) / a.height;
}

// The frequency of the brightest pixel of column x, the area spanning 0 to rate / 2.
double brightest_frequency(const png_picture& p, const area& a, int x, double rate) {
  return brightest_share(p, a, x) * rate / 2;
}

// The largest difference of a colour channel between the plotting areas of two pictures.
int largest_difference(const png_picture& p, const png_picture& q) {
  auto a = p.areas(), b = q.areas();
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 1u);
  if (a.size() != 1 || b.size() != 1) return 256;
  int largest = 0;
  for (int y = 0; y < a[0].height; ++y) {
    for (int x = 0; x < a[0].width; ++x) {
      auto u = p.at(a[0].x + x, a[0].y + y), v = q.at(b[0].x + x, b[0].y + y);
      largest = std::max({largest, std::abs(u.red - v.red), std::abs(u.green - v.green),
                          std::abs(u.blue - v.blue)});
    }
  }
  return largest;
}

float sine(double frequency, std::int64_t i, double rate) {
  // The phase is worked out in double, since at large i a float would lose the fraction of a turn.
  return float(std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
}

TEST(Spectrogram, BrightestRowIsTheSinesFrequency) {
  scratch_dir dir;
  for (double frequency : {123.4, 400.0, 31.25}) {
    SCOPED_TRACE(frequency);
    write_shaped_recording(dir / "sine", 1000, 20'000,
                           {{"s", [&](std::int64_t i) { return sine(frequency, i, 1000); }}});
    auto picture = spectrogram(dir / "sine", {"-c", "s"}, dir / "sine.png");
    EXPECT_EQ(picture.width(), 1200);  // the default size
    EXPECT_EQ(picture.height(), 600);
    auto areas = picture.areas();
    ASSERT_EQ(areas.size(), 1u);
    for (int x : {areas[0].width / 10, areas[0].width / 2, areas[0].width * 9 / 10})
      EXPECT_NEAR(brightest_frequency(picture, areas[0], x, 1000), frequency, 2) << x;
  }
}

// 400 s at 1000 points a second in windows of 256 points: 3,124 windows on 800 columns, so
// each column averages several. 100 Hz, then 300 Hz, with a NaN stretch in the second half.
TEST(Spectrogram, TimeColumnsFollowTheSignalAndGapsStayEmpty) {
  scratch_dir dir;
  constexpr std::int64_t n = 400'000;
  // The step is at point 200,000 and the gap runs from 240,000 to 279,999, so the shares sampled
  // below keep 5% of the width clear of each edge.
  write_shaped_recording(dir / "steps", 1000, n, {{"s", [](std::int64_t i) {
                                                     if (i >= n * 6 / 10 && i < n * 7 / 10)
                                                       return NAN;
                                                     return sine(i < n / 2 ? 100 : 300, i, 1000);
                                                   }}});
  auto picture = spectrogram(dir / "steps",
                             {"-c", "s", "--window", "256", "--width", "980", "--height", "400"},
                             dir / "steps.png");
  EXPECT_EQ(picture.width(), 980);
  EXPECT_EQ(picture.height(), 400);
  auto areas = picture.areas();
  ASSERT_EQ(areas.size(), 1u);
  const area& a = areas[0];
  // Frequencies in a 256-point window at 1000 points a second lie 1000 / 256 = 3.9 Hz apart, so a
  // tolerance of 4 allows about one step.
  for (double share : {0.05, 0.25, 0.45})
    EXPECT_NEAR(brightest_frequency(picture, a, int(share * a.width), 1000), 100, 4) << share;
  for (double share : {0.55, 0.75, 0.95})
    EXPECT_NEAR(brightest_frequency(picture, a, int(share * a.width), 1000), 300, 4) << share;
  for (int y = 0; y < a.height; ++y) {
    // Light grey is required in each row, so weak power drawn in a dark colour of the scale would
    // fail here too.
    auto gap = picture.at(a.x + int(0.65 * a.width), a.y + y);
    EXPECT_TRUE(gap.is_grey() && gap.lightness() > 200) << y;
  }
}

// The colour scale beside the picture: dark at the bottom (the weakest power) to bright at the
// top, so that the brightest pixel is the strongest power.
TEST(Spectrogram, ColourScaleRunsFromDarkToBright) {
  scratch_dir dir;
  auto picture = spectrogram(examples + "/d00041", {"-c", "force"}, dir / "force.png");
  auto areas = picture.areas();
  ASSERT_EQ(areas.size(), 1u);
  const area& a = areas[0];
  // Walk right from the plot at mid-height to the first data pixel. The width test comes first, so
  // at() is not asked for a column past the picture.
  int bar = a.right() + 1;
  while (bar < picture.width() && !picture.at(bar, a.y + a.height / 2).is_data()) ++bar;
  ASSERT_LT(bar, picture.width());
  int previous = -1;
  for (int step = 0; step <= 10; ++step) {
    // Eleven samples climb the full height - 1 rows, two columns in from the edge of the bar.
    // Starting previous at -1 lets a black bottom pixel pass the first comparison.
    int lightness = picture.at(bar + 2, a.bottom() - 1 - step * (a.height - 1) / 10).lightness();
    EXPECT_GT(lightness, previous) << step;
    previous = lightness;
  }
}

// A sine on a narrowed and on a log axis stands where that axis puts its frequency; 19.53125 Hz
// is a bin of the 512-point windows, so that no leakage moves it.
TEST(Spectrogram, FrequencyAxesPutTheSineWhereItsFrequencyIs) {
  scratch_dir dir;
  struct axis_case {
    double frequency;
    std::vector<std::string> options;
    double share;  // where the sine belongs, up the area
  };
  const double log_default_low = 1000.0 / 512;
  const axis_case cases[] = {
      {200, {"--frequencies", "150:250"}, 0.5},
      {19.53125, {"--frequencies", ":40"}, 19.53125 / 40},
      {19.53125, {"--log-frequency", "--frequencies", "2:200"}, std::log10(19.53125 / 2) / 2},
      {300, {"--log-frequency", "--frequencies", "10:"}, std::log(30.0) / std::log(50.0)},
      {19.53125,
       {"--log-frequency"},
       std::log(19.53125 / log_default_low) / std::log(500 / log_default_low)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    write_shaped_recording(dir / "sine", 1000, 20'000,
                           {{"s", [&](std::int64_t i) { return sine(c.frequency, i, 1000); }}});
    std::vector<std::string> args{"-c", "s", "--window", "512"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto picture = spectrogram(dir / "sine", args, dir / "sine.png");
    auto areas = picture.areas();
    ASSERT_EQ(areas.size(), 1u);
    for (int x : {areas[0].width / 4, areas[0].width * 3 / 4})
      EXPECT_NEAR(brightest_share(picture, areas[0], x), c.share, 0.01) << x;
  }
}

// A change of frequency at a known time shows in the column of that time: 1024-point windows at
// 100 points a pixel, so that a picture half a window off is 5 columns off.
TEST(Spectrogram, AChangeOfFrequencyShowsInTheColumnOfItsTime) {
  scratch_dir dir;
  constexpr std::int64_t n = 20'000, change = 12'000;
  write_shaped_recording(
      dir / "step", 1000, n,
      {{"s", [](std::int64_t i) { return sine(i < change ? 50 : 300, i, 1000); }}});
  // 200 columns: the width less the margins of the frequency axis and the colour scale.
  auto picture = spectrogram(dir / "step", {"-c", "s", "--window", "1024", "--width", "380"},
                             dir / "step.png");
  auto areas = picture.areas();
  ASSERT_EQ(areas.size(), 1u);
  const area& a = areas[0];
  ASSERT_EQ(a.width, 200);
  const int step_column = int(change * a.width / n);
  int drawn = 0;
  for (int x = 0; x < a.width; ++x) {
    if (std::abs(x - step_column) <= 2 || picture.at(a.x + x, a.y + a.height / 2).is_grey())
      continue;
    ++drawn;
    EXPECT_NEAR(brightest_frequency(picture, a, x, 1000), x < step_column ? 50 : 300, 3) << x;
  }
  EXPECT_GT(drawn, 180);
}

// The power is a one-sided density: the bins at 0 Hz and half the rate have no mirror image, so
// a DC of 1, or a wave of +-1 at half the rate, is as strong as a sine of the same power (an
// amplitude of the square root of 2) at a quarter of the rate: the same colour.
TEST(Spectrogram, FirstAndLastBinsAreAsStrongAsASineOfTheSamePower) {
  scratch_dir dir;
  auto quarter = [](std::int64_t i) { return std::numbers::sqrt2 * sine(250, i, 1000); };
  struct edge_case {
    std::string name;
    std::function<float(std::int64_t)> edge;
    bool top;  // the half-rate row, else the 0 Hz one
  };
  const edge_case cases[] = {
      {"dc", [](std::int64_t) { return 1.0f; }, false},
      {"nyquist", [](std::int64_t i) { return i % 2 == 0 ? 1.0f : -1.0f; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_shaped_recording(dir / c.name, 1000, 8'000,
                           {{"s", [&](std::int64_t i) { return float(c.edge(i) + quarter(i)); }}});
    // Eight windows at a time (64 points) and one at a time (60); a quarter of the rate is a
    // bin of both.
    for (std::string window : {"64", "60"}) {
      SCOPED_TRACE(window);
      auto picture = spectrogram(dir / c.name, {"-c", "s", "--window", window}, dir / "edge.png");
      auto areas = picture.areas();
      ASSERT_EQ(areas.size(), 1u);
      const area& a = areas[0];
      const int x = a.x + a.width / 2;
      auto edge = picture.at(x, c.top ? a.y : a.bottom() - 1);
      auto sine_row = picture.at(x, a.y + a.height / 2);
      EXPECT_NEAR(edge.lightness(), sine_row.lightness(), 1);
      EXPECT_GT(sine_row.lightness(), 200);  // both at the top of the scale
    }
  }
}

// Power is summed in double from windows brought to a magnitude near 1: samples scaled by a
// power of two give the very same pixels; at 1e-21 (a strain) the weak tone 80 dB down keeps its
// place, and at 3e38, near the largest float, nothing overflows into stripes.
TEST(Spectrogram, ThePictureIsTheSameAtAnyScale) {
  scratch_dir dir;
  auto signal = [](std::int64_t i) {
    return sine(123.4, i, 1000) + 1e-4f * sine(321, i, 1000) + 1e-6f * sine(17, i, 1000);
  };
  write_shaped_recording(dir / "base", 1000, 50'000, {{"s", signal}});
  struct scale_case {
    double factor;
    int tolerance;  // colour levels
  };
  const scale_case cases[] = {
      {std::ldexp(1.0, 64), 0}, {std::ldexp(1.0, -72), 0}, {1e-21, 2}, {3e38, 2}};
  // Windows of a power of two are transformed eight at a time, others one at a time.
  for (std::string window : {"256", "250"}) {
    SCOPED_TRACE(window);
    const std::vector<std::string> args{"-c", "s", "--window", window, "--width", "600"};
    auto base = spectrogram(dir / "base", args, dir / "base.png");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.factor);
      write_shaped_recording(dir / "scaled", 1000, 50'000,
                             {{"s", [&](std::int64_t i) { return float(signal(i) * c.factor); }}});
      auto scaled = spectrogram(dir / "scaled", args, dir / "scaled.png");
      EXPECT_LE(largest_difference(base, scaled), c.tolerance);
    }
  }
}

// What the colours are in, and the windows, as the picture's title says it (in the file's text
// too, for programs): the channel's unit squared per Hz, in brackets where it has parts, no
// square of a pure number, and durations to three digits.
TEST(Spectrogram, TitleSaysWhatThePowerIsIn) {
  scratch_dir dir;
  struct title_case {
    std::string unit;
    std::vector<std::string> options;
    std::string description;
  };
  const std::string hann = ", Hann, each half over the last";
  const title_case cases[] = {
      {"V", {}, "power in dB re 1 V\u00b2/Hz; windows of 1024 points (1.02 seconds)" + hann},
      {"1",
       {"--window", "256"},
       "power in dB re 1/Hz; windows of 256 points (0.256 seconds)" + hann},
      {"m/s",
       {"--window", "1000"},
       "power in dB re 1 (m/s)\u00b2/Hz; windows of 1000 points (1 second)" + hann},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    write_shaped_recording(dir / "rec", 1000, 5'000,
                           {{"s", [](std::int64_t i) { return sine(100, i, 1000); }, c.unit}});
    std::vector<std::string> args{"-c", "s"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto picture = spectrogram(dir / "rec", args, dir / "rec.png");
    EXPECT_EQ(picture.text("Title"), "s [" + c.unit + "]");
    EXPECT_EQ(picture.text("Description"), c.description);
  }
}

TEST(Spectrogram, StandardInputToStandardOutput) {
  // The picture's bytes arrive in result.out, so a message printed there would be mixed into the
  // PNG.
  auto result = chanlog_run({"spectrogram", "-", "-c", "torque", "-o", "-", "--width", "700"}, "",
                            read_file(examples + "/d00041"));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  auto picture = png_picture::from_bytes(result.out);
  EXPECT_EQ(picture.width(), 700);
  EXPECT_EQ(picture.areas().size(), 1u);
}

TEST(Spectrogram, RefusedRunsLeaveThePictureAsItWas) {
  scratch_dir dir;
  write_file(dir / "rec", read_file(examples + "/d00041"));  // 100 points at 500 a second
  const tool_test::refusal cases[] = {
      {{"spectrogram", "rec", "--window", "64"}, 2, "--channel is required\n"},
      {{"spectrogram", "rec", "-c", "force", "--window", "63"},
       2,
       "--window: an even number of points, not 63\n"},
      {{"spectrogram", "rec", "-c", "force", "--window", "2"}, 2, "--window: "},
      {{"spectrogram", "rec", "-c", "force", "--window", "128"},
       255,
       "--window 128 is longer than the 100 points drawn from rec\n"},
      {{"spectrogram", "rec", "-c", "force", "--seconds", "0:0.001"},
       255,
       "Too few points in rec for a spectrogram: 1\n"},
      {{"spectrogram", "rec", "-c", "force", "--points", "0:101"},
       255,
       "--points 0:101 lies outside rec, which has 100 points (0 to 0.2 seconds)\n"},
      {{"spectrogram", "rec", "-c", "nope"}, 255, "No channel nope in rec\n"},
      {{"spectrogram", "rec", "-c", "force", "--frequencies", "0:300"},
       2,
       "--frequencies: 0:300 reaches outside 0 to 250 Hz, half the rate of rec\n"},
      {{"spectrogram", "rec", "-c", "force", "--frequencies", "-1:"},
       2,
       "--frequencies: -1: reaches outside 0 to 250 Hz, half the rate of rec\n"},
      {{"spectrogram", "rec", "-c", "force", "--frequencies", "300:"},
       2,
       "--frequencies: 300: reaches outside 0 to 250 Hz, half the rate of rec\n"},
      {{"spectrogram", "rec", "-c", "force", "--frequencies", "100:50"},
       2,
       "--frequencies: 100:50 is an empty range of frequencies"},
      {{"spectrogram", "rec", "-c", "force", "--frequencies", "7:7"},
       2,
       "--frequencies: 7:7 is an empty range of frequencies"},
      {{"spectrogram", "rec", "-c", "force", "--frequencies", "1:x"},
       2,
       "--frequencies: not A:B in Hz: 1:x"},
      {{"spectrogram", "rec", "-c", "force", "--log-frequency", "--frequencies", "0:100"},
       2,
       "--log-frequency: the frequencies must start above 0 Hz, not at 0\n"},
  };
  for (const auto& c : cases) {
    write_file(dir / "rec.png", "old");
    tool_test::expect_refused(c, dir.path());
    EXPECT_EQ(read_file(dir / "rec.png"), "old");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"rec", "rec.png"}));
  }
}

}  // namespace
