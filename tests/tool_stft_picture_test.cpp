// chanlog spectrogram, run as the real program, its pictures read back: a sine of known
// frequency must be the brightest row where that frequency stands, in every time column.
#include <gtest/gtest.h>

#include <cmath>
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

// The frequency of the brightest pixel of column x, the area spanning 0 to rate / 2.
double brightest_frequency(const png_picture& p, const area& a, int x, double rate) {
  int brightest = 0;
  for (int y = 1; y < a.height; ++y)
    if (p.at(a.x + x, a.y + y).lightness() > p.at(a.x + x, a.y + brightest).lightness())
      brightest = y;
  // Row 0 is the top, so the centre of row y stands height - y - 0.5 rows above zero frequency.
  // With 400 rows at rate 1000 a row is 1.25 Hz, and row 319 gives 80.5 / 400 * 500 = 100.625 Hz.
  return (a.height - brightest - 0.5) / a.height * rate / 2;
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
  // Status 2 goes with arguments wrong in themselves, 255 with those that fail against the
  // recording. At 500 points a second the points are 0.002 s apart, so 0:0.001 holds point 0
  // alone.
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
  };
  for (const auto& c : cases) {
    // Put back before each case, so that one case overwriting it cannot fail the next.
    write_file(dir / "rec.png", "old");
    tool_test::expect_refused(c, dir.path());
    EXPECT_EQ(read_file(dir / "rec.png"), "old");
    // Also catches a temporary file left beside the picture.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"rec", "rec.png"}));
  }
}

}  // namespace
