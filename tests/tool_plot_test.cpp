// chanlog plot, run as the real program, its pictures read back: the strips of the shipped
// examples, and hand-made recordings whose shape says where their pixels must be.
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
using test_support::shaped_channel;
using test_support::write_file;
using test_support::write_shaped_recording;

using tool_test::chanlog_run;
using tool_test::program;
const std::string examples = EXAMPLES_DIR;

// Runs plot FILE ARGS... -o OUT and reads the picture back.
png_picture plot(const std::string& file, std::vector<std::string> args, const std::string& out) {
  // The options before the file and -o after it, as people type them: an option's list must
  // not take the file for one of its values.
  args.insert(args.begin(), "plot");
  args.insert(args.end(), {file, "-o", out});
  auto result = chanlog_run(args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  return png_picture::from_file(out);
}

// The rows of column x of `a` (0 at its top) that hold data.
std::vector<int> drawn_rows(const png_picture& p, const area& a, int x) {
  std::vector<int> rows;
  for (int y = a.y; y < a.bottom(); ++y)
    if (p.at(a.x + x, y).is_data()) rows.push_back(y - a.y);
  return rows;
}

// The columns of `a` with data in rows [from, to) of it.
std::vector<int> columns_drawn_in(const png_picture& p, const area& a, int from, int to) {
  std::vector<int> columns;
  for (int x = 0; x < a.width; ++x)
    for (int y = from; y < to; ++y)
      if (p.at(a.x + x, a.y + y).is_data() && !p.at(a.x + x, a.y + y).is_red()) {
        columns.push_back(x);
        break;
      }
  return columns;
}

bool has_red_bottom(const png_picture& p, const area& a, int x) {
  return p.at(a.x + x, a.bottom() - 1).is_red();
}

// The colour of frames and tick marks, tinted unlike any smoothed grey.
bool is_frame_colour(const test_support::pixel& p) {
  return p.red == p.green && p.blue > p.red + 10 && p.red > 80 && p.red < 110;
}

// Whether text stands in the left margin, in rows [from, to) of the picture.
bool margin_has_text(const png_picture& p, const area& a, int from, int to) {
  for (int y = std::max(0, from); y < std::min(to, p.height()); ++y)
    for (int x = 0; x < a.x - 6; ++x)
      if (p.at(x, y).lightness() < 100) return true;
  return false;
}

// The rows of `a` with a value tick beside it: a mark four pixels long, left of the frame.
std::vector<int> tick_rows(const png_picture& p, const area& a) {
  std::vector<int> rows;
  for (int y = a.y; y < a.bottom(); ++y) {
    bool mark = true;
    for (int x = a.x - 5; x < a.x - 1; ++x) mark = mark && is_frame_colour(p.at(x, y));
    if (mark) rows.push_back(y - a.y);
  }
  return rows;
}

// Ticks of `a` with their label beside them, the label's digits within 6 rows of the mark.
std::size_t labelled_ticks(const png_picture& p, const area& a) {
  std::size_t labelled = 0;
  for (int y : tick_rows(p, a)) labelled += margin_has_text(p, a, a.y + y - 6, a.y + y + 6);
  return labelled;
}

// Rows of `a` that a grid line crosses: more than half of them in the grid's light grey.
std::vector<int> grid_rows(const png_picture& p, const area& a) {
  std::vector<int> rows;
  for (int y = 0; y < a.height; ++y) {
    int grey = 0;
    for (int x = 0; x < a.width; ++x) {
      auto c = p.at(a.x + x, a.y + y);
      grey += c.is_grey() && c.red == 230;
    }
    if (grey > a.width / 2) rows.push_back(y);
  }
  return rows;
}

// The darkest lightness of a strip's label and of the range that follows it on the line above
// the strip, told apart by the wide gap between them.
std::pair<int, int> header_inks(const png_picture& p, const area& a) {
  int label = 255, range = 255, gap = 0;
  bool inked = false, past_label = false;
  for (int x = a.x; x < p.width(); ++x) {
    int darkest = 255;
    for (int y = a.y - 19; y < a.y - 1; ++y) darkest = std::min(darkest, p.at(x, y).lightness());
    if (darkest > 200) {
      ++gap;
      continue;
    }
    if (inked && gap >= 9) past_label = true;
    inked = true;
    gap = 0;
    int& ink = past_label ? range : label;
    ink = std::min(ink, darkest);
  }
  return {label, range};
}

TEST(Plot, ExamplesGetOneStripAChannelAtTheAskedSize) {
  scratch_dir dir;
  struct example {
    std::string name;
    std::vector<std::string> args;
    int width, height;
    std::size_t strips;
  };
  const example cases[] = {
      {"d00017", {}, 1200, 574, 3},  // the default size: 150 pixels a strip
      {"d00041", {"--width", "640", "--height", "300"}, 640, 300, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto picture = plot(examples + "/" + c.name, c.args, dir / (c.name + ".png"));
    EXPECT_EQ(picture.width(), c.width);
    EXPECT_EQ(picture.height(), c.height);
    auto areas = picture.areas();
    ASSERT_EQ(areas.size(), c.strips);
    for (const area& a : areas) {
      EXPECT_EQ(a.width, areas.front().width);  // one time axis for all
      // 100 points on fewer columns are a line: drawn across the whole width.
      for (int x : {0, a.width / 2, a.width - 12}) EXPECT_FALSE(drawn_rows(picture, a, x).empty());
      // The channel's name in the ink of the labels, its range after it in a quieter grey.
      auto [label, range] = header_inks(picture, a);
      EXPECT_LT(label, 50);
      EXPECT_NEAR(range, 89, 12);
    }
  }
}

TEST(Plot, PictureGoesBesideTheInputOrToStandardOutput) {
  scratch_dir dir;
  write_file(dir / "d00017", read_file(examples + "/d00017"));
  auto beside = chanlog_run({"plot", "d00017"}, dir.path());
  EXPECT_EQ(beside.exit_status, 0) << beside.err;
  EXPECT_EQ(beside.out + beside.err, "");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d00017", "d00017.png"}));
  EXPECT_EQ(png_picture::from_file(dir / "d00017.png").areas().size(), 3u);

  auto piped = chanlog_run({"plot", "-", "-o", "-"}, dir.path(), test_support::example_bytes());
  EXPECT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(png_picture::from_bytes(piped.out).areas().size(), 2u);
}

// Every sample counts: one sample among 200,000 still reaches the edge of its strip, in its own
// column, and nowhere else.
TEST(Plot, SingleSampleSpikeShowsInItsColumn) {
  scratch_dir dir;
  constexpr std::int64_t n = 200'000, up_at = 123'457, down_at = 45'678;
  write_shaped_recording(dir / "spikes", 1000, n,
                         {{"up", [](std::int64_t i) { return i == up_at ? 1.0f : 0.0f; }},
                          {"down", [](std::int64_t i) { return i == down_at ? -1.0f : 0.0f; }}});
  auto picture = plot(dir / "spikes", {"--width", "1000", "--height", "400"}, dir / "spikes.png");
  auto areas = picture.areas();
  ASSERT_EQ(areas.size(), 2u);
  const area &up = areas[0], &down = areas[1];
  auto column = [&](std::int64_t i) { return int(i * up.width / n); };

  auto reaching_top = columns_drawn_in(picture, up, 0, up.height / 4);
  ASSERT_EQ(reaching_top.size(), 1u);
  EXPECT_EQ(reaching_top[0], column(up_at));
  EXPECT_EQ(columns_drawn_in(picture, up, up.height / 2, up.height / 2 + 1), reaching_top);
  auto reaching_bottom = columns_drawn_in(picture, down, down.height * 3 / 4, down.height);
  ASSERT_EQ(reaching_bottom.size(), 1u);
  EXPECT_EQ(reaching_bottom[0], column(down_at));
}

// NaN stretches are gaps, not zeros, and are marked red along the bottom: in columns of many
// samples each, and between the points of a line. A channel of nothing but NaN is all gap, with
// no scale or grid made up for it.
TEST(Plot, NanStretchIsAGapMarkedAlongTheBottom) {
  scratch_dir dir;
  for (std::int64_t n : {100'000, 50}) {
    SCOPED_TRACE(n);
    auto sine = [n](std::int64_t i) {
      if (i >= n * 4 / 10 && i < n * 6 / 10) return NAN;
      return float(std::sin(2 * std::numbers::pi * 7 * double(i) / double(n)));
    };
    write_shaped_recording(dir / "gap", 1000, n,
                           {{"s", sine}, {"none", [](std::int64_t) { return NAN; }}});
    auto picture = plot(dir / "gap", {"--width", "1000", "--height", "300"}, dir / "gap.png");
    auto areas = picture.areas();
    ASSERT_EQ(areas.size(), 2u);
    const area &a = areas[0], &none = areas[1];
    EXPECT_FALSE(tick_rows(picture, a).empty());
    EXPECT_FALSE(grid_rows(picture, a).empty());
    EXPECT_EQ(tick_rows(picture, none), std::vector<int>{});
    EXPECT_FALSE(margin_has_text(picture, none, none.y - 6, none.bottom()));
    EXPECT_EQ(grid_rows(picture, none), std::vector<int>{});
    for (int x = 0; x < none.width; ++x) EXPECT_TRUE(has_red_bottom(picture, none, x)) << x;
    for (int x = 0; x < a.width; ++x) {
      double share = double(x) / a.width;
      if (share > 0.41 && share < 0.59) {
        EXPECT_TRUE(has_red_bottom(picture, a, x)) << x;
        for (int y : drawn_rows(picture, a, x))
          EXPECT_TRUE(picture.at(a.x + x, a.y + y).is_red()) << x << ", " << y;
      } else if (share < 0.39 || share > 0.61) {
        EXPECT_FALSE(has_red_bottom(picture, a, x)) << x;
      }
    }
    // Outside the gap, the sine is there, at a level other than the gap's.
    EXPECT_FALSE(drawn_rows(picture, a, a.width / 5).empty());
    EXPECT_FALSE(drawn_rows(picture, a, a.width * 4 / 5).empty());
  }
}

TEST(Plot, ConstantChannelIsALevelLineInTheMiddle) {
  scratch_dir dir;
  write_shaped_recording(dir / "flat", 1000, 10'000, {{"g", [](std::int64_t) { return 9.81f; }}});
  auto picture = plot(dir / "flat", {"--width", "800", "--height", "300"}, dir / "flat.png");
  auto areas = picture.areas();
  ASSERT_EQ(areas.size(), 1u);
  const area& a = areas[0];
  for (int x = 0; x < a.width; x += 7) {
    auto rows = drawn_rows(picture, a, x);
    ASSERT_EQ(rows.size(), 1u) << x;
    EXPECT_NEAR(rows[0], (a.height - 1) / 2.0, 1) << x;
    // Drawn in the band's dark blue: its deviation is none, and the band holds the mean.
    EXPECT_LT(picture.at(a.x + x, a.y + rows[0]).red, 100) << x;
  }
}

// Samples +1, -1, 0, 0 over and over: every column spans -1 to 1, and the band inside it is
// one root mean square (0.707) either side of the mean, also on a large offset, where sums of
// squares taken naively lose every digit of the variation.
TEST(Plot, BandInsideTheEnvelopeIsTheRootMeanSquareAboutTheMean) {
  scratch_dir dir;
  for (double offset : {0.0, 1000.0}) {
    SCOPED_TRACE(offset);
    const double scale = offset == 0 ? 1 : 0.01;
    write_shaped_recording(dir / "band", 1000, 400'000,
                           {{"b", [&](std::int64_t i) {
                               const double pattern[] = {1, -1, 0, 0};
                               return float(offset + scale * pattern[i % 4]);
                             }}});
    auto picture = plot(dir / "band", {"--width", "900", "--height", "400"}, dir / "band.png");
    auto areas = picture.areas();
    ASSERT_EQ(areas.size(), 1u);
    const area& a = areas[0];
    for (int x : {3, a.width / 2, a.width - 4}) {
      int envelope_top = a.height, envelope_bottom = -1, band_top = a.height, band_bottom = -1;
      for (int y : drawn_rows(picture, a, x)) {
        envelope_top = std::min(envelope_top, y);
        envelope_bottom = std::max(envelope_bottom, y);
        if (picture.at(a.x + x, a.y + y).red < 100) {  // the darker band
          band_top = std::min(band_top, y);
          band_bottom = std::max(band_bottom, y);
        }
      }
      double envelope = envelope_bottom - envelope_top, band = band_bottom - band_top;
      EXPECT_GT(envelope, a.height * 0.8) << x;
      EXPECT_NEAR(band / envelope, std::sqrt(0.5), 0.02) << x;
      EXPECT_NEAR((band_top + band_bottom) / 2.0, (envelope_top + envelope_bottom) / 2.0, 1) << x;
    }
  }
}

// Eighteen channels, each between c + 0.2 and c + 0.8, where the round step above the span of
// a low strip, 1, holds no tick. By default the picture grows until every strip is high enough
// for two labelled ticks; a --height too low for that still keeps one a strip.
TEST(Plot, EveryStripOfManyChannelsKeepsItsScale) {
  scratch_dir dir;
  std::vector<shaped_channel> channels;
  for (int c = 0; c < 18; ++c)
    channels.push_back({"c" + std::to_string(c), [c](std::int64_t i) {
                          return float(c + 0.5 + 0.3 * std::sin(double(i) / 100));
                        }});
  write_shaped_recording(dir / "many", 1000, 20'000, channels);
  struct size {
    std::vector<std::string> args;
    int height;
    std::size_t ticks;  // at least, on every strip
  };
  const size cases[] = {
      {{}, 4 + 48 + 18 * (20 + 64) + 17 * 6, 2},  // margins, 18 strips of 64 with their lines
      {{"--height", "900"}, 900, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    auto picture = plot(dir / "many", c.args, dir / "many.png");
    EXPECT_EQ(picture.height(), c.height);
    auto areas = picture.areas();
    ASSERT_EQ(areas.size(), 18u);
    for (const area& a : areas) EXPECT_GE(labelled_ticks(picture, a), c.ticks) << a.y;
  }
}

// Twelve channels, each with its spike at a time of its own, so that a strip shows which
// channel it drew: -c picks by exact name, in the order given.
TEST(Plot, ChannelsAreChosenByNameInTheOrderGiven) {
  scratch_dir dir;
  constexpr std::int64_t n = 14'000;
  std::vector<shaped_channel> channels;
  for (int c = 0; c < 12; ++c)
    channels.push_back({"c" + std::to_string(c),
                        [c](std::int64_t i) { return i == (c + 1) * 1000 ? 1.0f : 0.0f; }});
  write_shaped_recording(dir / "many", 1000, n, channels);
  struct choice {
    std::string names;
    std::vector<int> shown;
  };
  const choice cases[] = {{"c7,c2", {7, 2}},
                          {"c9", {9}},
                          {"c11,c1", {11, 1}},
                          {"", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    std::vector<std::string> args = {"--width", "1000"};
    if (!c.names.empty()) args.insert(args.end(), {"-c", c.names});
    auto picture = plot(dir / "many", args, dir / "many.png");
    auto areas = picture.areas();
    ASSERT_EQ(areas.size(), c.shown.size());
    for (std::size_t s = 0; s < areas.size(); ++s) {
      auto high = columns_drawn_in(picture, areas[s], 0, areas[s].height / 4);
      ASSERT_EQ(high.size(), 1u) << s;
      EXPECT_EQ(high[0], (c.shown[s] + 1) * 1000 * areas[s].width / n) << s;
    }
  }
}

// Fewer points than columns, of more channels than a block of rows holds: the line of each
// chosen channel peaks where its spike is.
TEST(Plot, FewPointsOfManyChannelsAreDrawnAsLines) {
  scratch_dir dir;
  constexpr std::int64_t n = 200;
  std::vector<shaped_channel> channels;
  for (int c = 0; c < 3000; ++c)
    channels.push_back(
        {"c" + std::to_string(c), [c](std::int64_t i) { return i == (c * 7) % n ? 1.0f : 0.0f; }});
  write_shaped_recording(dir / "wide", 1000, n, channels);
  auto picture = plot(dir / "wide", {"-c", "c2999,c10", "--width", "1000"}, dir / "wide.png");
  auto areas = picture.areas();
  ASSERT_EQ(areas.size(), 2u);
  for (auto [s, c] : {std::pair{0, 2999}, std::pair{1, 10}}) {
    const area& a = areas[std::size_t(s)];
    auto high = columns_drawn_in(picture, a, 0, a.height / 4);
    ASSERT_FALSE(high.empty()) << c;
    EXPECT_NEAR((high.front() + high.back()) / 2.0, double((c * 7) % n * a.width / n), 1) << c;
  }
}

// A spike at exactly 5 s in 10 s at 1000 points a second: --seconds is half-open and rounds
// to the nearest point.
TEST(Plot, SecondsSelectAHalfOpenStretchRoundedToTheNearestPoint) {
  scratch_dir dir;
  write_shaped_recording(dir / "spike", 1000, 10'000,
                         {{"s", [](std::int64_t i) { return i == 5000 ? 1.0f : 0.0f; }}});
  struct stretch {
    std::string seconds;
    std::int64_t spike, points;  // the spike's point within the stretch, of how many
  };
  const stretch cases[] = {
      {"4:6", 1000, 2000},      {"5:7", 0, 2000}, {"4.9996:7", 0, 2004}, {"3:5", -1, 2000},
      {"3:5.0006", 2000, 2001}, {":5", -1, 5000}, {"2.5:", 2500, 7500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto picture =
        plot(dir / "spike", {"--seconds", c.seconds, "--width", "1000"}, dir / "spike.png");
    auto areas = picture.areas();
    ASSERT_EQ(areas.size(), 1u);
    auto high = columns_drawn_in(picture, areas[0], 0, areas[0].height / 4);
    if (c.spike < 0) {
      EXPECT_TRUE(high.empty());
    } else {
      ASSERT_EQ(high.size(), 1u);
      EXPECT_EQ(high[0], c.spike * areas[0].width / c.points);
    }
  }
}

TEST(Plot, RefusedRunsLeaveThePictureAsItWas) {
  scratch_dir dir;
  write_file(dir / "rec", read_file(examples + "/d00017"));  // 100 points, 0.2 s
  write_file(dir / "still", "9 3 3 0.000000\nx m\ny m\nz m\n\n\n" + std::string(36, '\0'));
  write_shaped_recording(dir / "wide", 1000, 10,
                         std::vector<shaped_channel>(40, {"c", [](auto) { return 0.0f; }}));
  write_shaped_recording(dir / "wider", 1000, 10,
                         std::vector<shaped_channel>(178, {"c", [](auto) { return 0.0f; }}));
  write_shaped_recording(dir / "empty", 1000, 0, {{"a", [](auto) { return 0.0f; }}});
  const std::string outside = " lies outside rec, which has 100 points (0 to 0.2 seconds)\n";
  const tool_test::refusal cases[] = {
      {{"plot", "rec", "--seconds", "0.1:0.3"}, 255, "--seconds 0.1:0.3 (points 50:150)" + outside},
      {{"plot", "rec", "--seconds", "0.1:0.1"},
       255,
       "--seconds 0.1:0.1 (points 50:50) holds no point of rec: the end must come after the "
       "start\n"},
      {{"plot", "rec", "--seconds", "-0.01:"}, 255, "--seconds -0.01: (points -5:100)" + outside},
      {{"plot", "rec", "--points", "90:101"}, 255, "--points 90:101" + outside},
      {{"plot", "rec", "-c", "x,q"}, 255, "No channel q in rec\n"},
      {{"plot", "still"},
       255,
       "The rate of still is 0 samples/second: there is no time axis to draw\n"},
      {{"plot", "wide", "--height", "300"},
       255,
       "40 channels do not fit in a picture 300 pixels high: choose some with -c or give a "
       "larger --height\n"},
      {{"plot", "wider"},
       255,
       "178 channels do not fit in one picture: choose at most 177 with -c\n"},
      {{"plot", "wider", "--height", "8192"},
       255,
       "178 channels do not fit in one picture: choose at most 177 with -c\n"},
      {{"plot", "rec", "-o", "none/rec.png"},
       255,
       "Couldn't open none/rec.png file for write: No such file or directory\n"},
      {{"plot", "missing"},
       255,
       "Couldn't open missing file for read: No such file or directory\n"},
      {{"plot", "empty"}, 255, "empty holds no points to draw\n"},
      {{"plot", "rec", "--seconds", "1-2"}, 2, "--seconds: not A:B in seconds: 1-2\n"},
      {{"plot", "rec", "--width", "10"}, 2, "--width: "},
      {{"plot", "-"}, 2, "-o: standard input has no name for .png: give -o\n"},
      {{"plot", "rec", "-o", ""}, 2, "--output: an empty name names no file\n"},
  };
  for (const auto& c : cases) {
    write_file(dir / "rec.png", "old");
    tool_test::expect_refused(c, dir.path());
    EXPECT_EQ(read_file(dir / "rec.png"), "old");
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"empty", "rec", "rec.png", "still", "wide", "wider"}));
  }
}

}  // namespace
