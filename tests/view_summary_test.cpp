// The viewer's summaries: every bin of every level holds the smallest and largest finite sample
// of its points, whatever the shape of the recording, the size of the chunks and the number of
// threads that built it; a summary is used again only for the same version of its recording,
// and is there whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "chanlog/error.h"
#include "support.h"
#include "view/summary.h"

namespace {

using chanlog::view::build_progress;
using chanlog::view::open_summarised;
using chanlog::view::summarised_recording;
using chanlog::view::summary_geometry;
using chanlog::view::tile_bins;
using test_support::scratch_dir;

// Checks open_summarised() and the bins it serves against brute force over the same samples.
// text_part() and awkward_samples() supply the two halves of a recording file;
// expect_whole_summary() then reads each level back and compares it with expected_bins(). Other
// tests cover when a summary file is kept or replaced, told by its inode, what an open view does
// once its recording changes on disk, and what a stopped build leaves. The last test needs no
// files, just the size the geometry gives.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

std::string text_part(std::int64_t points, std::int64_t channels) {
  // The first line holds total samples, channels, points and rate: 3 points of 2 channels give "6
  // 2 3 1000.000000", followed by "c0 V", "c1 V" and two empty lines.
  std::string text = std::to_string(points * channels) + " " + std::to_string(channels) + " " +
                     std::to_string(points) + " 1000.000000\n";
  for (std::int64_t c = 0; c < channels; ++c) text += "c" + std::to_string(c) + " V\n";
  return text + "\n\n";
}

// Noise with what a summary must get right: a stretch of NaN, scattered NaN (one with a payload)
// and infinities, signed zeros, denormals, and one sample far above the rest.
std::vector<float> awkward_samples(std::int64_t points, std::int64_t channels, unsigned seed) {
  // The same seed repeats the same samples, and another seed gives other samples of the same
  // shape, which the test of reuse needs.
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> v(std::size_t(points * channels));
  for (auto& x : v) x = noise(random);
  auto at = [&](std::int64_t point, std::int64_t channel) -> float& {
    return v[std::size_t(point * channels + channel)];
  };
  // A fifth of the points is far longer than a bin of 16 in the larger shapes: of 70,000 points,
  // 28,000 to 41,999 become NaN, which leaves whole bins without a finite sample.
  for (std::int64_t p = points * 2 / 5; p < points * 3 / 5; ++p) at(p, 0) = nan;
  std::uniform_int_distribution<std::int64_t> any_point(0, points - 1),
      any_channel(0, channels - 1);
  const float specials[] = {nan, inf, -inf, -0.0f, 0.0f, 1e-42f, std::bit_cast<float>(0xffc01234u)};
  for (int k = 0; k < 40; ++k)
    for (float special : specials) at(any_point(random), any_channel(random)) = special;
  // Written last so that no special value lands on top of it. For a recording of 1 point, points /
  // 3 + 7 is 7, past the end, and the min brings it back to point 0.
  at(std::min(points - 1, points / 3 + 7), channels - 1) = 1e30f;
  return v;
}

struct bin {
  float min, max;
};

// Bins of `width` points by brute force: every finite sample of each, looked at once.
std::vector<bin> expected_bins(const std::vector<float>& v, std::int64_t points,
                               std::int64_t channels, std::int64_t width) {
  // Rounded up so that a short last bin counts: 2,049 points in bins of 16 give 2,064 / 16 = 129
  // bins, the last holding one point.
  const std::int64_t bins = (points + width - 1) / width;
  // Bounds the wrong way round mark a bin as empty; the first finite sample replaces both.
  std::vector<bin> out(std::size_t(bins * channels), bin{inf, -inf});
  for (std::int64_t p = 0; p < points; ++p)
    for (std::int64_t c = 0; c < channels; ++c) {
      float x = v[std::size_t(p * channels + c)];
      if (!std::isfinite(x)) continue;
      // The division comes first: point 37 in bins of 16 is in bin 2, so channel 1 of 3 goes to 2
      // * 3 + 1 = 7.
      bin& b = out[std::size_t(p / width * channels + c)];
      // std::min and std::max return their first argument on a tie, so of -0.0 and 0.0 as an
      // extreme the one read first stays, and same() tells them apart.
      b.min = std::min(b.min, x);
      b.max = std::max(b.max, x);
    }
  // Bounds still the wrong way round mean that no finite sample was seen, which a summary shows as
  // a pair of NaN.
  for (bin& b : out)
    if (b.min > b.max) b = {nan, nan};
  return out;
}

// NaN is unequal even to itself, so two NaNs are matched explicitly, whatever their payloads. The
// rest compare by bits, which separates -0.0 from 0.0.
bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

std::uint64_t file_size(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? std::uint64_t(status.st_size) : 0;
}

// Shows whether a path still names the same file, which is how the tests tell a summary kept from
// one replaced. A failed stat gives 0.
std::uint64_t inode(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? std::uint64_t(status.st_ino) : 0;
}

// Every bin of every level, a tile at a time, against brute force; level 0 bit for bit.
void expect_whole_summary(const summarised_recording& r, const std::vector<float>& v) {
  const summary_geometry& g = r.geometry();
  std::vector<std::int32_t> all;
  for (std::int32_t c = 0; c < g.channels; ++c) all.push_back(c);
  for (int level = 0; level <= g.levels; ++level) {
    auto expected = expected_bins(v, g.points, g.channels, summary_geometry::bin_points(level));
    for (std::int64_t first = 0; first < g.bins(level); first += tile_bins) {
      // The last tile of a level may be short, and the layout of pairs depends on the count asked
      // for.
      const std::int64_t count = std::min(tile_bins, g.bins(level) - first);
      std::vector<float> pairs(std::size_t(count * g.channels * 2));
      r.read_bins(level, first, count, all, pairs);
      for (std::int64_t c = 0; c < g.channels; ++c)
        for (std::int64_t b = 0; b < count; ++b) {
          // read_bins() lays its pairs out channel by channel, while the samples lie point by
          // point. With a count of 100, bin 3 of channel 1 has its min at 2 * (100 + 3) = 206 and
          // its max at 207.
          const float* got = &pairs[std::size_t(2 * (c * count + b))];
          const std::size_t at = std::size_t((first + b) * g.channels + c);
          // Level 0 is the samples themselves, so both halves of a pair must equal the sample, NaN
          // payloads and infinities included. A failed ASSERT leaves this function only; the
          // calling test goes on.
          if (level == 0) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[0]), std::bit_cast<std::uint32_t>(v[at]))
                << "point " << first + b << ", channel " << c;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[1]), std::bit_cast<std::uint32_t>(v[at]));
          } else {
            ASSERT_TRUE(same(got[0], expected[at].min) && same(got[1], expected[at].max))
                << "level " << level << ", bin " << first + b << ", channel " << c << ": " << got[0]
                << " " << got[1] << " where " << expected[at].min << " " << expected[at].max;
          }
        }
    }
  }
  // Bins as wide as the recording leave one bin a channel, which must match the extents.
  auto whole = expected_bins(v, g.points, g.channels, std::max<std::int64_t>(g.points, 1));
  for (std::int64_t c = 0; c < g.channels; ++c) {
    EXPECT_TRUE(same(r.extents()[std::size_t(c)].min, whole[std::size_t(c)].min)) << c;
    EXPECT_TRUE(same(r.extents()[std::size_t(c)].max, whole[std::size_t(c)].max)) << c;
  }
}

// levels is the number expected above level 0: 2,048 points need none, 2,049 need one. A chunk of
// 64 bytes in one channel of 4-byte samples is 16 rows.
struct shape {
  std::int64_t points, channels;
  std::uint64_t chunk_bytes;
  unsigned threads;
  int levels;
};

// Chunks of one bin of 16 rows put every level above the first together across chunks; other
// cases have the chunks hold whole bins of every level, odd channel counts, bins cut short at
// the end, and a recording too short to need a summary at all.
const shape shapes[] = {
    {70'000, 3, chanlog::view::default_chunk_bytes, 4, 2},
    {300'001, 2, 1024, 7, 2},
    {1'100'000, 1, 64, 3, 3},
    {5'003, 17, 4096, 2, 1},
    {2'049, 1, chanlog::view::default_chunk_bytes, 2, 1},
    {2'048, 4, chanlog::view::default_chunk_bytes, 2, 0},
    {1, 5, chanlog::view::default_chunk_bytes, 1, 0},
};

TEST(view_summary, every_level_holds_the_extremes_of_its_bins) {
  for (const shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.points) + " points x " + std::to_string(s.channels) +
                 " channels, chunks of " + std::to_string(s.chunk_bytes) + " bytes, " +
                 std::to_string(s.threads) + " threads");
    scratch_dir dir;
    auto v = awkward_samples(s.points, s.channels, unsigned(s.points));
    test_support::write_file(dir / "rec",
                             test_support::data_file(text_part(s.points, s.channels), v));
    // New for each shape, so that rows_done counts this build alone.
    build_progress progress;
    auto r = open_summarised(dir / "rec", "rec", dir / "rec.summary", progress, s.threads,
                             s.chunk_bytes);
    EXPECT_EQ(r.geometry().levels, s.levels);
    expect_whole_summary(r, v);
    // With level 0 alone the recording itself answers, and no file may be written.
    if (s.levels == 0) {
      EXPECT_FALSE(test_support::exists(dir / "rec.summary"));
    } else {
      EXPECT_EQ(file_size(dir / "rec.summary"), r.geometry().file_bytes());
      EXPECT_LE(double(file_size(dir / "rec.summary")), 0.15 * double(file_size(dir / "rec")));
      EXPECT_EQ(progress.rows_done, s.points);
    }
  }
}

TEST(view_summary, is_used_again_only_for_the_same_version_of_the_recording) {
  scratch_dir dir;
  const std::int64_t points = 40'000, channels = 2;
  auto v = awkward_samples(points, channels, 1);
  test_support::write_file(dir / "rec", test_support::data_file(text_part(points, channels), v));
  build_progress progress;
  auto open = [&] { return open_summarised(dir / "rec", "rec", dir / "sum", progress, 3); };
  { auto r = open(); }
  const std::uint64_t built = inode(dir / "sum");
  {
    auto r = open();
    EXPECT_EQ(inode(dir / "sum"), built) << "an unchanged recording is summarised again";
  }
  // The same size and shape, other samples: a new summary, with the new extremes.
  auto w = awkward_samples(points, channels, 2);
  // Size and shape stay equal here, so neither can be what tells the two versions apart.
  test_support::write_file(dir / "rec", test_support::data_file(text_part(points, channels), w));
  {
    auto r = open();
    EXPECT_NE(inode(dir / "sum"), built);
    expect_whole_summary(r, w);
  }
  // A summary cut short, or written over, is not used.
  ASSERT_EQ(::truncate((dir / "sum").c_str(), off_t(file_size(dir / "sum") - 8)), 0);
  expect_whole_summary(open(), w);
  std::string damaged = test_support::read_file(dir / "sum");
  // One bit changes and the length does not, so checking the size alone would accept this summary.
  damaged[20] = char(damaged[20] ^ 1);  // the recording's inode
  test_support::write_file(dir / "sum", damaged);
  // Taken after the write, so that the comparison below sees what open() did and not what
  // write_file() did.
  const std::uint64_t written_over = inode(dir / "sum");
  expect_whole_summary(open(), w);
  EXPECT_NE(inode(dir / "sum"), written_over);
}

TEST(view_summary, a_recording_changed_while_viewed_is_refused) {
  scratch_dir dir;
  const std::int64_t points = 50'000, channels = 2;
  auto v = awkward_samples(points, channels, 3);
  const std::string bytes = test_support::data_file(text_part(points, channels), v);
  std::vector<std::int32_t> both = {0, 1};
  // Four floats a bin: a min and a max for each of two channels.
  std::vector<float> pairs(std::size_t(tile_bins) * 4);
  // The end of the recording is what a cut takes away: its samples fill 50,000 * 2 * 4 = 400,000
  // bytes, and the first change leaves 1,000 bytes of the file.
  auto read_last_tile = [&](const summarised_recording& r) {
    r.read_bins(0, points - tile_bins, tile_bins, both, pairs);
  };
  struct change {
    const char* what;
    // A plain function pointer, so the lambdas below can capture nothing and are handed the
    // directory and the bytes.
    void (*make)(const scratch_dir& dir, const std::string& bytes);
  };
  const change changes[] = {
      {"cut short in place",
       [](const scratch_dir& d, const std::string&) {
         ASSERT_EQ(::truncate((d / "rec").c_str(), 1000), 0);
       }},
      {"replaced by another file",
       [](const scratch_dir& d, const std::string& b) {
         // The new file holds the same bytes, so comparing contents would not show the change.
         test_support::write_file(d / "new", b);
         ASSERT_EQ(std::rename((d / "new").c_str(), (d / "rec").c_str()), 0);
       }},
      {"removed", [](const scratch_dir& d,
                     const std::string&) { ASSERT_EQ(::unlink((d / "rec").c_str()), 0); }},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    // Each change spoils or replaces the recording, so every round starts by writing it again.
    test_support::write_file(dir / "rec", bytes);
    build_progress progress;
    // The name given differs from the path, so the message checked below must come from the name.
    auto r = open_summarised(dir / "rec", "runs/rec", dir / "sum", progress, 2);
    // This read must succeed, so that the later failure can be laid to the change.
    read_last_tile(r);
    EXPECT_TRUE(r.is_current());
    c.make(dir, bytes);
    EXPECT_FALSE(r.is_current());
    auto failure = test_support::failure_of([&] { read_last_tile(r); });
    EXPECT_EQ(failure.kind(), chanlog::error_kind::mismatch);
    EXPECT_STREQ(failure.what(), "runs/rec changed while it was viewed: open it again");
    // Levels above 0 must be refused as well. One bin of two channels needs 1 * 2 * 2 = 4 floats.
    auto coarse = test_support::failure_of([&] {
      std::vector<float> one(4);
      r.read_bins(1, 0, 1, both, one);
    });
    EXPECT_EQ(coarse.kind(), chanlog::error_kind::mismatch);
  }
}

TEST(view_summary, a_build_given_up_leaves_no_summary) {
  scratch_dir dir;
  const std::int64_t points = 200'000, channels = 4;
  test_support::write_file(
      dir / "rec",
      test_support::data_file(text_part(points, channels), awkward_samples(points, channels, 4)));
  // A directory of its own for the summary, so that the check at the end sees just what the build
  // left, temporary files included.
  ASSERT_EQ(::mkdir((dir / "cache").c_str(), 0700), 0);
  build_progress progress;
  // Set before the build begins, so the outcome does not depend on timing. Chunks of 4,096 bytes
  // hold 256 rows of 4 channels, which leaves many chunks undone.
  progress.stop = true;
  auto failure = test_support::failure_of(
      [&] { open_summarised(dir / "rec", "rec", dir / "cache/sum", progress, 4, 4096); });
  EXPECT_NE(std::string(failure.what()).find("stopped"), std::string::npos) << failure.what();
  EXPECT_TRUE(scratch_dir::entries_of(dir / "cache").empty());
}

TEST(view_summary, geometry_stays_under_the_bound) {
  // The worst case: a level just past one tile, a header for every channel.
  for (std::int64_t channels : {1, 3, 1000})
    for (std::int64_t points : {2049, 2064, 4097, 40'000, 1'000'000}) {
      auto g = summary_geometry::of(points, channels);
      // A low estimate of the recording's size: 4 bytes a sample, 5 for a channel line such as "c0
      // V", and 20 for the rest. For 2,049 points of one channel that is 8,221 bytes, so the
      // summary may take 1,233.
      const double samples = double(points * channels) * 4 + double(channels) * 5 + 20;
      EXPECT_LE(double(g.file_bytes()), 0.15 * samples) << points << " x " << channels;
    }
}

}  // namespace
